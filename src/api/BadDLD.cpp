/*
 * Stands in for a device with no hardware behind it, so calls end at once in one of three ways: an
 * exception raised through one helper, a returned error code, or a neutral value such as null or
 * zero. Failing calls leave their arguments unread and unwritten. Only the start-simulation pair
 * carries data from one call to the next, through an array whose index order both methods must
 * share.
 */
#include "api/BadDLD.h"

#include "api/Exception.h"

namespace {
// Taken from the exception type, so the returned code cannot drift from the one declared there.
constexpr int kLost = error::ConnectionLost::kCode;

// The noreturn mark lets non-void methods end with this call and no return statement; if it ever
// returned, they would run off their end, which is undefined behaviour.
[[noreturn]] void lost(const char* text) { throw error::ConnectionLost(text); }
} // namespace

int BadDLD::GetFormat(zt_tdc_format*) { lost("src/BadDLD[16]: Connection lost"); }
int BadDLD::GetEventsCount(int*, int*) { lost("src/BadDLD[21]: Connection lost"); }
// Raises before the callback is stored, so this object never calls it.
int BadDLD::SetCompleteCallback(void*, void (*)(void*, int)) { lost("src/BadDLD[26]: Connection lost"); }
int BadDLD::StartExposure(int) { lost("src/BadDLD[31]: Connection lost"); }
int BadDLD::InterruptExposure() { return kLost; }
// The target is not written; callers must test the result before reading their variable.
int BadDLD::GetBinsize(double*) { return kLost; }
int BadDLD::GetStatus() { lost("src/BadDLD[46]: Connection lost"); }
statistics_t* BadDLD::tdc_statistics() const { lost("src/BadDLD[52]: Connection lost"); }
// Null is the only sign of failure here, with no code or exception.
CI2C* BadDLD::get_i2c() { return nullptr; }
cam::ICMOS* BadDLD::get_cmos() { return nullptr; }
int BadDLD::Set_TWI_Pot(unsigned, unsigned, unsigned char) { return kLost; }
int BadDLD::SetFlimScanner(unsigned short, unsigned short, unsigned short, unsigned, unsigned, double*) {
    lost("src/BadDLD[75]: Connection to the device lost");
}
int BadDLD::SetFlimScannerEx(unsigned short, unsigned short, unsigned short, unsigned, unsigned, double*,
                             unsigned) {
    lost("src/BadDLD[84]: Connection to the device lost");
}
int BadDLD::getDetectorSize(zt3du_t*) { return kLost; }
int BadDLD::getROI(roi_t*) { return kLost; }
int BadDLD::setROI(const roi_t*) { lost("src/BadDLD[99]: Connection to the device lost"); }
int BadDLD::getBinning(zt3du_t*) { return kLost; }
int BadDLD::SetBinning(const zt3du_t*) { return kLost; }
void BadDLD::SetOutputPipe(IBytesConsumer*) { lost("src/BadDLD[114]: Connection lost"); }
int BadDLD::GetTdcChannelNumber() { lost("src/BadDLD[119]: Connection lost"); }
int BadDLD::SetCorrections(const std::vector<int>&, const unsigned char*) { return kLost; }
int BadDLD::GetCorrections(std::vector<int>&) const { return kLost; }
int BadDLD::SetCommonShift(int) { return kLost; }
int BadDLD::SetModulo(unsigned) { return kLost; }
int BadDLD::GetAutoStartPeriod(unsigned*, unsigned*) { return kLost; }
int BadDLD::GetAutoTagPeriod(unsigned*) { return kLost; }
int BadDLD::ConfigureStartPeriod(unsigned*, unsigned*) { return kLost; }
int BadDLD::GetModulo(unsigned*) { return kLost; }
// Answers 0 instead of the error code, although the count is dropped.
int BadDLD::SetIterations(unsigned short) { return 0; }
int BadDLD::SetTdcBuffer(unsigned*, int) { return kLost; }
void BadDLD::setBlob(const std::string&) { lost("src/BadDLD[170]: Connection lost"); }
std::string BadDLD::getBlob() { lost("src/BadDLD[174]: Connection lost"); }
int BadDLD::PutMasterRstCtrZeroRequest() { lost("src/BadDLD[178]: Connection lost"); }
int BadDLD::SetPulseIdConfig(bool, int) { return kLost; }
zt_flimTriggersCounters BadDLD::getFlimCounters() const { return zt_flimTriggersCounters{}; }

int BadDLD::SetStartSimulation(unsigned start_count, unsigned start_period, unsigned start_delay,
                               unsigned train_count, unsigned train_period, unsigned start_mask) {
    // The order here fixes each slot's meaning: a start_period of 100 goes to index 1.
    const unsigned v[6] = {start_count, start_period, start_delay, train_count, train_period, start_mask};
    for (int i = 0; i < 6; ++i) start_sim_[i] = v[i];
    return 1;
}

int BadDLD::GetStartSimulation(unsigned& start_count, unsigned& start_period, unsigned& start_delay,
                               unsigned& train_count, unsigned& train_period, unsigned& start_mask) {
    // Must list the outputs in the setter's order, so index 1 returns that 100 as start_period.
    // Before any set, all six read as zero.
    unsigned* out[6] = {&start_count, &start_period, &start_delay, &train_count, &train_period, &start_mask};
    for (int i = 0; i < 6; ++i) *out[i] = start_sim_[i];
    return 0;
}
