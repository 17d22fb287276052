#pragma once
// The device core a facade switches to once the board is unreachable: it touches no hardware,
// reports the lost connection (raised or answered as -90, fixed per operation), and keeps
// only the six start-simulation values so that an application can read back what it set.
//
// Thread rules: used from the application's threads only; the six values are its only state.
#include "device/iDLD.h"

class BadDLD : public iDLD {
public:
    BadDLD() = default;
    ~BadDLD() override = default;

    int GetFormat(zt_tdc_format* format) override;
    int GetEventsCount(int* events, int* buffered) override;
    int SetCompleteCallback(void* priv, void (*cb)(void*, int)) override;
    int StartExposure(int ms) override;
    int InterruptExposure() override;
    int GetBinsize(double* size) override;
    int GetStatus() override;
    statistics_t* tdc_statistics() const override;
    CI2C* get_i2c() override;
    cam::ICMOS* get_cmos() override;
    int Set_TWI_Pot(unsigned index, unsigned number, unsigned char value) override;
    int SetFlimScanner(unsigned short first, unsigned short pixels_per_line, unsigned short lines, unsigned fourth,
                       unsigned fifth, double* table) override;
    int SetFlimScannerEx(unsigned short first, unsigned short pixels_per_line, unsigned short lines,
                         unsigned fourth, unsigned fifth, double* table, unsigned flags) override;
    int getDetectorSize(zt3du_t* size) override;
    int getROI(roi_t* roi) override;
    int setROI(const roi_t* roi) override;
    int getBinning(zt3du_t* bin) override;
    int SetBinning(const zt3du_t* bin) override;
    void SetOutputPipe(IBytesConsumer* pipe) override;
    int GetTdcChannelNumber() override;
    int SetCorrections(const std::vector<int>& shifts, const unsigned char* masks) override;
    int GetCorrections(std::vector<int>& shifts) const override;
    int SetCommonShift(int shift) override;
    int SetModulo(unsigned modulo) override;
    int GetAutoStartPeriod(unsigned* period, unsigned* modulo) override;
    int GetAutoTagPeriod(unsigned* period) override;
    int ConfigureStartPeriod(unsigned* period, unsigned* modulo) override;
    int GetModulo(unsigned* modulo) override;
    int SetIterations(unsigned short n) override;
    int SetTdcBuffer(unsigned* buffer, int words) override;
    void setBlob(const std::string& name) override;
    std::string getBlob() override;
    int PutMasterRstCtrZeroRequest() override;
    int SetPulseIdConfig(bool to_stream, int latency) override;
    zt_flimTriggersCounters getFlimCounters() const override;
    int SetStartSimulation(unsigned start_count, unsigned start_period, unsigned start_delay, unsigned train_count,
                           unsigned train_period, unsigned start_mask) override;
    int GetStartSimulation(unsigned& start_count, unsigned& start_period, unsigned& start_delay,
                           unsigned& train_count, unsigned& train_period, unsigned& start_mask) override;

private:
    unsigned start_sim_[6] = {0, 0, 0, 0, 0, 0};
};
