#pragma once
// The device core as the device facade drives it (implemented by CDLD and by the placeholder
// of a lost device), and the facade's side that the device core tells about a lost board.
// Operations run on the application's threads; an operation may fail by raising an error::
// exception, otherwise an int result is 0 or a count on success and a negative code on
// failure.
#include <string>
#include <vector>

#include "ztTDC.h"

class CI2C;
class IBytesConsumer;
namespace cam {
class ICMOS;
}

class iDLD {
public:
    virtual ~iDLD() = default;

    virtual int GetFormat(zt_tdc_format* format) = 0;                  // -10 while no format is defined
    virtual int GetEventsCount(int* events, int* buffered) = 0;        // answers *buffered
    virtual int SetCompleteCallback(void* priv, void (*cb)(void*, int)) = 0;
    virtual int StartExposure(int ms) = 0;
    virtual int InterruptExposure() = 0;
    virtual int GetBinsize(double* size) = 0;
    virtual int GetStatus() = 0;                                       // 1 idle, 0 measuring
    virtual statistics_t* tdc_statistics() const = 0;                  // the live shared record
    virtual CI2C* get_i2c() = 0;                                       // null: no I2C master
    virtual cam::ICMOS* get_cmos() = 0;                                // null: no camera
    virtual int Set_TWI_Pot(unsigned index, unsigned number, unsigned char value) = 0;
    virtual int SetFlimScanner(unsigned short first, unsigned short pixels_per_line, unsigned short lines,
                               unsigned fourth, unsigned fifth, double* table) = 0;
    virtual int SetFlimScannerEx(unsigned short first, unsigned short pixels_per_line, unsigned short lines,
                                 unsigned fourth, unsigned fifth, double* table, unsigned flags) = 0;
    virtual int getDetectorSize(zt3du_t* size) = 0;
    virtual int getROI(roi_t* roi) = 0;
    virtual int setROI(const roi_t* roi) = 0;
    virtual int getBinning(zt3du_t* bin) = 0;
    virtual int SetBinning(const zt3du_t* bin) = 0;
    virtual void SetOutputPipe(IBytesConsumer* pipe) = 0;
    virtual int GetTdcChannelNumber() = 0;
    virtual int SetCorrections(const std::vector<int>& shifts, const unsigned char* masks) = 0;
    virtual int GetCorrections(std::vector<int>& shifts) const = 0;
    virtual int SetCommonShift(int shift) = 0;
    virtual int SetModulo(unsigned modulo) = 0;
    virtual int GetAutoStartPeriod(unsigned* period, unsigned* modulo) = 0;
    virtual int GetAutoTagPeriod(unsigned* period) = 0;
    virtual int ConfigureStartPeriod(unsigned* period, unsigned* modulo) = 0;
    // The modulo the decoding uses now; measures, stores and programs nothing.
    virtual int GetModulo(unsigned* modulo) = 0;
    virtual int SetIterations(unsigned short n) = 0;                   // 1 written, 0 not
    virtual int SetTdcBuffer(unsigned* buffer, int words) = 0;
    virtual void setBlob(const std::string& name) = 0;
    virtual std::string getBlob() = 0;
    virtual int PutMasterRstCtrZeroRequest() = 0;
    virtual int SetPulseIdConfig(bool to_stream, int latency) = 0;
    virtual zt_flimTriggersCounters getFlimCounters() const = 0;
    virtual int SetStartSimulation(unsigned start_count, unsigned start_period, unsigned start_delay,
                                   unsigned train_count, unsigned train_period, unsigned start_mask) = 0;
    virtual int GetStartSimulation(unsigned& start_count, unsigned& start_period, unsigned& start_delay,
                                   unsigned& train_count, unsigned& train_period, unsigned& start_mask) = 0;
};

// Told by the device core, on its reader thread, that the board is gone; from then on the
// facade sends device calls to the placeholder.
class iDLDStateControl {
public:
    virtual ~iDLDStateControl() = default;
    virtual void set_state_connection_lost() = 0;
};
