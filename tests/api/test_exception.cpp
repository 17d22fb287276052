/*
 * Checks the text lookup zt_get_err_msg and the error classes against two fixed tables. The text
 * tests mostly go through msg(), which passes a prefilled buffer and returns what was written into
 * it. The class test throws each listed class through a stored callable, catches it as Exception
 * and hands it a visitor that records which overload was reached. The tables do not mirror each
 * other: -95 and -9001 have a class but no text, while codes such as -2 appear only with a text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api/Exception.h"

#include "ztTDC.h"

namespace {

struct CodeText {
    int code;
    const char* text;
};

// The numbering has gaps, such as -19 and -66, which CodesWithoutTextAreUnknown probes. A new row
// also needs the count in EveryCodeOfTheTable raised.
const CodeText kTexts[] = {
    {0, "Success"},
    {1, "Measurement complete"},
    {2, "User interrupt"},
    {3, "Buffer full"},
    {-1, "Initialization file not found"},
    {-2, "Unexpected initialization value"},
    {-3, "Could not open TDC"},
    {-4, "Could not allocate buffer"},
    {-5, "Device with a given serial number is not found or already open"},
    {-6, "No open TDC"},
    {-7, "Wrong initialization parameter"},
    {-8, "Too small buffer size"},
    {-9, "Bad configuration file"},
    {-10, "Not initialized"},
    {-11, "Not ready"},
    {-12, "Could not load device class module"},
    {-13, "Device class module has wrong version"},
    {-14, "Initialization of device class module interface failed"},
    {-15, "Could not initialize FPGA"},
    {-16, "Already initialized"},
    {-17, "Timeout"},
    {-18, "Simulation data file is not found"},
    {-21, "GPX could not be reset"},
    {-22, "GPX PLL not locked"},
    {-30, "USB communication failed"},
    {-41, "Could not set Binning"},
    {-42, "Could not set ROI"},
    {-43, "Could not set Transfer Format"},
    {-44, "Unsupported Transfer Format"},
    {-45, "Invalid ROI"},
    {-46, "ROI exceeds fields length specified by format"},
    {-47, "Invalid buffer size"},
    {-48, "Unsupported GPX format"},
    {-49, "Could not set GPX format"},
    {-50, "The format is not defined"},
    {-51, "Bad arguments in function call"},
    {-60, "Unable to set fifo reading address"},
    {-61, "Unable to set mode"},
    {-62, "Unable to start reading"},
    {-63, "Unable to set timer"},
    {-64, "Unable to set time range extender"},
    {-65, "Unable to set start frequency divider"},
    {-67, "Unable to get start frequency period"},
    {-68, "Invalid start frequency period"},
    {-69, "Unable to set modulo"},
    {-70, "TWI module is not available"},
    {-71, "Unable to operate TWI module"},
    {-72, "No acknowledge received from TWI slave"},
    {-73, "Digital potentiometer is not available"},
    {-74, "Cannot set digital potentiometer"},
    {-80, "Cannot set FLIM scanner parameters"},
    {-81, "Cannot open line_cor.txt file"},
    {-82, "Wrong line_cor.txt file"},
    {-90, "Connection lost. Restart required."},
    {-96, "Could not load library"},
    {-97, "Could not find library symbol"},
    {-98, "No device found"},
    {-99, "A non-existent resource handle was specified"},
    {-110, "No intensity calibration available"},
    {-120, "Unable to get TAG input period"},
    {-1000, "System has not enough resources"},
    {-9000, "Feature is not implemented"},
};

// The 'Z' fill leaves no zero byte in the buffer, so the returned string ends where zt_get_err_msg
// put its terminator, not at a zero that happened to be there.
std::string msg(int code) {
    char buf[128];
    std::memset(buf, 'Z', sizeof buf);
    zt_get_err_msg(code, buf);
    return buf;
}

} // namespace

TEST(ErrorText, EveryCodeOfTheTable) {
    // Pins the number of rows, so a deleted row fails here instead of quietly narrowing the loop
    // below.
    ASSERT_EQ(sizeof(kTexts) / sizeof(kTexts[0]), 62u);
    // msg() returns a std::string, so this compares contents and not pointers.
    for (const auto& e : kTexts) EXPECT_EQ(msg(e.code), e.text) << "code " << e.code;
}

// Covers gaps inside the table, values beyond it and both ends of int. The lowest is written as
// -2147483647 - 1 because 2147483648 does not fit a 32-bit int before the minus is applied.
TEST(ErrorText, CodesWithoutTextAreUnknown) {
    // -9001 and -95 have error classes but no text; 4 is a completion reason.
    for (int code : {-9001, -95, 4, 99, -19, -66, -100, 1000, -2147483647 - 1, 2147483647})
        EXPECT_EQ(msg(code), "Unknown error") << "code " << code;
}

// The text of -5 has 62 characters, so its terminator lands at index 62 and 63 bytes are written.
// Bytes 63 to 79 must keep the fill, which also rules out zero padding behind the text.
TEST(ErrorText, LongestTextFillsExactly63Bytes) {
    char buf[80];
    std::memset(buf, 0x5A, sizeof buf);
    zt_get_err_msg(-5, buf);
    EXPECT_EQ(std::strlen(buf), 62u);
    EXPECT_EQ(buf[62], '\0');
    for (std::size_t i = 63; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << "guard byte " << i;
}

namespace {

// Records which visitor operation an exception dispatched to.
struct NameVisitor : error::iExceptionVisitor {
    // Empty until accept() reaches an overload, so a dispatch that reached none differs from every
    // expected name.
    std::string seen;
// Expanded once per entry of ZT_ERROR_CLASSES, so the visitor follows that list without edits
// here. The entry NotReady yields an override that stores "NotReady"; the code argument is not
// used.
#define ZT_TEST_VISIT(name, code) \
    void visit(const error::name&) override { seen = #name; }
    ZT_ERROR_CLASSES(ZT_TEST_VISIT)
#undef ZT_TEST_VISIT
};

struct ClassCase {
    const char* name;
    int code;
    // Type-erased, so cases that throw unrelated types fit into one array.
    std::function<void()> raise;
};

// The class must be a template argument because throw uses the static type of its operand; E also
// has to be constructible from a string literal.
template <class E>
std::function<void()> raiser() {
    return [] { throw E("text of the raise site"); };
}

} // namespace

TEST(ErrorClasses, CodesVisitorAndCatchThroughBase) {
    const ClassCase cases[] = {
        {"Default", -1, raiser<error::Default>()},
        {"Parameter", -7, raiser<error::Parameter>()},
        {"SmallBuffer", -8, raiser<error::SmallBuffer>()},
        {"BadConfigurationFile", -9, raiser<error::BadConfigurationFile>()},
        {"NotInitialized", -10, raiser<error::NotInitialized>()},
        {"NotReady", -11, raiser<error::NotReady>()},
        {"DeviceClassLoad", -12, raiser<error::DeviceClassLoad>()},
        {"DeviceClassVersion", -13, raiser<error::DeviceClassVersion>()},
        {"DeviceClassInit", -14, raiser<error::DeviceClassInit>()},
        {"FpgaInit", -15, raiser<error::FpgaInit>()},
        {"NoSimFile", -18, raiser<error::NoSimFile>()},
        {"GpxReset", -21, raiser<error::GpxReset>()},
        {"GpxPLLNotLocked", -22, raiser<error::GpxPLLNotLocked>()},
        {"BinningSet", -41, raiser<error::BinningSet>()},
        {"RoiSet", -42, raiser<error::RoiSet>()},
        {"RoiBad", -45, raiser<error::RoiBad>()},
        {"TwiNoModule", -70, raiser<error::TwiNoModule>()},
        {"TwiFailure", -71, raiser<error::TwiFailure>()},
        {"TwiNak", -72, raiser<error::TwiNak>()},
        {"PotNo", -73, raiser<error::PotNo>()},
        {"PotSet", -74, raiser<error::PotSet>()},
        {"FlimParamSet", -80, raiser<error::FlimParamSet>()},
        {"OpenLineCorrectionFile", -81, raiser<error::OpenLineCorrectionFile>()},
        {"ConnectionLost", -90, raiser<error::ConnectionLost>()},
        {"System", -1000, raiser<error::System>()},
        {"NotImplemented", -9000, raiser<error::NotImplemented>()},
        {"NotSupported", -9001, raiser<error::NotSupported>()},
        {"CmosReg", -95, raiser<error::CmosReg>()},
        {"NoLibrary", -96, raiser<error::NoLibrary>()},
        {"NoLibrarySym", -97, raiser<error::NoLibrarySym>()},
        {"NoDeviceFound", -98, raiser<error::NoDeviceFound>()},
        {"NoResourceFound", -99, raiser<error::NoResourceFound>()},
    };
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), 32u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks sit inside the handler, so without this flag a callable that threw nothing
        // would pass unnoticed.
        bool caught = false;
        try {
            c.raise();
        } catch (const Exception& e) {
            caught = true;
            EXPECT_EQ(e.code(), c.code);
            EXPECT_STREQ(e.what(), "text of the raise site");
            // The handler takes a reference, which keeps the dynamic type this cast and accept()
            // depend on. The assertion ends the whole test on null, before the pointer is used.
            auto* ie = dynamic_cast<const error::iException*>(&e);
            ASSERT_NE(ie, nullptr);
            // A fresh visitor per case, so a name from the previous case cannot satisfy the
            // comparison.
            NameVisitor v;
            ie->accept(v);
            EXPECT_EQ(v.seen, c.name);
        }
        EXPECT_TRUE(caught);
    }
}

TEST(ErrorClasses, CopyKeepsTextAndCode) {
    error::NotReady original("x");
    error::NotReady copy = original;
    // Only the Exception part is copied here, so the text and the code must both be available from
    // the base alone.
    Exception sliced = original;
    EXPECT_STREQ(copy.what(), "x");
    EXPECT_EQ(copy.code(), -11);
    EXPECT_STREQ(sliced.what(), "x");
    EXPECT_EQ(sliced.code(), -11);
    // The copy owns its text.
    auto heap = std::make_unique<error::NotReady>("temporary");
    // The copy is made first and its source destroyed before the text is read; a copy that merely
    // pointed into the source would be left dangling.
    error::NotReady kept = *heap;
    heap.reset();
    EXPECT_STREQ(kept.what(), "temporary");
}
