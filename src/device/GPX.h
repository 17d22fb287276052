#pragma once
// Access to the GPX time-measurement chips behind the FPGA. The device core never talks to a
// chip: it writes FPGA registers that the firmware turns into GPX register accesses, a TDC flag
// word, a mode word and start, timer and read commands.
//
// Every iGpx object has one access lock. A GPX register access, the start sequence, a timer
// write, a corrections write and a period read are series of FPGA register accesses; the lock
// is held for the whole series so that the reader thread and the caller's thread never
// interleave them. It is recursive because the device core holds it across a read-modify-write
// of the TDC flag word and calls WriteFlags inside. It is always taken before the register lock
// of the FPGA access.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/EndingMutex.h"

class CFPGA;
class IConfiguration;
struct TdcParams;

class iGpx {
public:
    // Stream layouts of the mode word.
    enum TMODE : std::uint16_t {
        TMODE_TDC = 0,
        TMODE_DLD = 1,
        TMODE_2 = 2,
        TMODE_RAW = 3,
        TMODE_1DDLD = 4,
    };

    explicit iGpx(std::string name) : name_(std::move(name)) {}
    virtual ~iGpx() = default;
    iGpx(const iGpx&) = delete;
    iGpx& operator=(const iGpx&) = delete;

    // Mode word of the stream layout; 0.
    virtual int SetMode(std::uint16_t tmode, std::uint8_t bits, std::uint32_t time_tag) = 0;
    // Mode flags added to the mode word at read start.
    virtual void SetMode(std::uint16_t flags) = 0;
    // GPX operating mode word and ALU time-out; 0 or -49.
    virtual int SetMode(std::uint16_t mode_word, std::uint16_t alu_timeout) = 0;
    virtual bool WriteRegister(std::uint16_t address, std::uint32_t value) = 0;
    virtual std::uint32_t ReadRegister(std::uint16_t address) = 0;
    virtual std::uint32_t ReadFlags() = 0;
    virtual int StartReading() = 0;
    virtual int SetTimer(std::uint64_t milliseconds) = 0;
    virtual bool ReadSegments(std::uint16_t* buffer, std::uint16_t count, bool alternate) = 0;
    virtual bool FireStart() = 0;
    virtual void InterruptTimer() = 0;
    virtual bool SetCorrections(const std::vector<std::uint32_t>& values) = 0;
    virtual bool GetCorrections(std::vector<std::uint32_t>& values) const = 0;
    virtual bool SetLaserTimer(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint32_t d,
                               std::uint16_t e) = 0;
    virtual int SetStartTimer(std::uint16_t t) = 0;
    virtual int SetTimeRangeExtender(std::uint32_t period, std::uint32_t separation, std::uint16_t timer) = 0;
    virtual int SetStartDivider(std::uint32_t divider) = 0;
    // Measured start counter and frozen timer value.
    virtual int GetStartPeriod(std::uint32_t& first, std::uint32_t& second) = 0;
    virtual int GetTagPeriod(std::uint32_t& first, std::uint32_t& second) = 0;
    virtual bool WriteFlags(std::uint16_t flags) = 0;
    virtual std::uint32_t getStartMeasureCounter() = 0;

    const std::string& name() const { return name_; }
    std::recursive_mutex& access_lock() const { return access_; }

protected:
    // Mode word from the stream layout; an unknown tmode keeps `previous`.
    static std::uint16_t build_mode_word(std::uint16_t previous, std::uint16_t tmode, std::uint8_t bits,
                                         std::uint32_t time_tag);

private:
    std::string name_;
    mutable mt2::EndingRecursiveMutex access_;
};

// Boards with 16-bit FPGA registers and one group of chips.
class CGPX : public iGpx {
public:
    class iStartMeasureCounterExtractor {
    public:
        virtual ~iStartMeasureCounterExtractor() = default;
        virtual std::uint32_t get(CFPGA& fpga) = 0;
    };
    // Firmware without the counter.
    class NoSupportImpl final : public iStartMeasureCounterExtractor {
    public:
        std::uint32_t get(CFPGA&) override { return 0xFFFFFFFFu; }
    };
    // Reads register 46; a failed read is a lost connection.
    class Impl final : public iStartMeasureCounterExtractor {
    public:
        std::uint32_t get(CFPGA& fpga) override;
    };

    // The name is `device:sn`; the counter extractor follows `firmware_features:measurement_counter`.
    CGPX(std::shared_ptr<CFPGA> fpga, IConfiguration& cfg);
    ~CGPX() override;

    int SetMode(std::uint16_t tmode, std::uint8_t bits, std::uint32_t time_tag) override;
    void SetMode(std::uint16_t flags) override;
    int SetMode(std::uint16_t mode_word, std::uint16_t alu_timeout) override;
    bool WriteRegister(std::uint16_t address, std::uint32_t value) override;
    std::uint32_t ReadRegister(std::uint16_t address) override;
    std::uint32_t ReadFlags() override;
    int StartReading() override;
    int SetTimer(std::uint64_t milliseconds) override;
    bool ReadSegments(std::uint16_t* buffer, std::uint16_t count, bool alternate) override;
    bool FireStart() override;
    void InterruptTimer() override;
    bool SetCorrections(const std::vector<std::uint32_t>& values) override;
    bool GetCorrections(std::vector<std::uint32_t>& values) const override;
    bool SetLaserTimer(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint32_t d,
                       std::uint16_t e) override;
    int SetStartTimer(std::uint16_t t) override;
    int SetTimeRangeExtender(std::uint32_t period, std::uint32_t separation, std::uint16_t timer) override;
    int SetStartDivider(std::uint32_t divider) override;
    int GetStartPeriod(std::uint32_t& first, std::uint32_t& second) override;
    int GetTagPeriod(std::uint32_t& first, std::uint32_t& second) override;
    bool WriteFlags(std::uint16_t flags) override;
    std::uint32_t getStartMeasureCounter() override;

    // Reads registers r and r + 1 until two successive readings agree.
    virtual int GetXPeriod(std::uint32_t& first, std::uint32_t& second, std::uint64_t r, const char* name,
                           int error);

    std::uint16_t mode_word() const { return mode_word_; }
    std::uint16_t mode_flags() const { return mode_flags_; }

protected:
    bool set(unsigned int reg, std::uint32_t value);
    bool get(unsigned int reg, std::uint32_t& value);

    std::uint16_t mode_word_ = 0;
    std::uint16_t mode_flags_ = 0;
    std::shared_ptr<CFPGA> fpga_;
    std::unique_ptr<iStartMeasureCounterExtractor> counter_;
    std::unique_ptr<std::vector<std::uint32_t>> corrections_;
};

// Boards with 32-bit FPGA registers and several sub-devices of chips.
class Gpx32Reg : public CGPX {
public:
    struct Counts {
        std::uint32_t gpx_per_subdevice = 1;
        std::uint32_t channels_per_subdevice = 2;
        std::uint32_t subdevice_count = 1;
        std::uint32_t channel_duplication = 1;
    };
    static Counts CalcGPXCountPerSubdevice(IConfiguration& cfg);

    Gpx32Reg(std::shared_ptr<CFPGA> fpga, IConfiguration& cfg);

    bool WriteRegister(std::uint16_t address, std::uint32_t value) override;
    std::uint32_t ReadRegister(std::uint16_t address) override;
    bool SetCorrections(const std::vector<std::uint32_t>& values) override;
    bool WriteFlags(std::uint16_t flags) override;
    int SetTimer(std::uint64_t milliseconds) override;
    int SetTimeRangeExtender(std::uint32_t period, std::uint32_t separation, std::uint16_t timer) override;

    const Counts& counts() const { return counts_; }

    static constexpr std::uint32_t kWrite = 0x80000000u;
    static constexpr std::uint32_t kData = 0x10, kAddress = 0x14, kCommand = 0x15, kFlags = 0x1E,
                                   kCorrections = 0x40;
    static constexpr std::uint32_t kTdcFlags = 0xFF1E;

private:
    Counts counts_;
};

// Register images of every chip below gpx_count, per GPX mode.
void tdc_params_to_gpx_register(TdcParams& p);
