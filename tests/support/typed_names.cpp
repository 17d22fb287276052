/*
 * Turns a polymorphic configuration value into the name of its concrete type, as text that tests
 * can compare. Each name_of passes a fresh visitor to the value, the value calls back the overload
 * for its own type, and that overload stores the name, which is then returned. The name stays
 * empty if no overload is called.
 */
#include "support/typed_names.h"

namespace typed_test {
namespace {

// #T turns the bare argument into text, so the stored name has no "config::": NAME(EdgeRising)
// stores "EdgeRising". The override keyword makes a type that the acceptor interface does not list
// fail to compile.
#define NAME(T) \
    void accept(config::T const&) override { name = #T; }
// Same as NAME, for the interface whose callbacks are called visit instead of accept.
#define VNAME(T) \
    void visit(config::T const&) override { name = #T; }

struct Gpx final : config::iGpxModeAcceptor {
    std::string name;
    NAME(GpxModeR) NAME(GpxModeI) NAME(GpxModeM) NAME(GpxModeG)
};
struct Dev final : config::iDeviceTypeAcceptor {
    std::string name;
    NAME(DeviceType_TDC) NAME(DeviceType_SRM) NAME(DeviceType_1DDLD) NAME(DeviceType_2DDLD) NAME(DeviceType_3DDLD)
    NAME(DeviceType_8SDLD) NAME(DeviceType_4QDLD) NAME(DeviceType_FLIM) NAME(DeviceType_DCA)
    NAME(DeviceType_Counter1) NAME(DeviceType_2DDLDHR) NAME(DeviceType_Undefined)
};
struct Lvl final : config::iLog1LevelAcceptor {
    std::string name;
    NAME(Log1LevelSilent) NAME(Log1LevelError) NAME(Log1LevelInfo) NAME(Log1LevelDebug1) NAME(Log1LevelDebug2)
    NAME(Log1LevelDebug3) NAME(Log1LevelDebug)
};
struct Edg final : config::iEdgeAcceptor {
    std::string name;
    NAME(EdgeRising) NAME(EdgeFalling)
};
struct Ptm final : config::iPixelTriggerModeAcceptor {
    std::string name;
    NAME(PixelTriggerMode_OldStyleInternal) NAME(PixelTriggerMode_NoDataCorrection)
    NAME(PixelTriggerMode_TableFromDataFlow) NAME(PixelTriggerMode_TableFromDataFlowToUser)
    NAME(PixelTriggerMode_TableFromDataFlowToFile) NAME(PixelTriggerMode_TableFromFile)
    NAME(PixelTriggerMode_TableFromUser)
};
struct Cms final : config::iCMOSVisitor {
    std::string name;
    VNAME(CMOS_VITA1300) VNAME(CMOS_IMX174) VNAME(CMOS_IMX426) VNAME(CMOS_IMX421) VNAME(CMOS_NONE)
};

} // namespace

std::string name_of(config::iGpxMode const& v) { Gpx a; v.accept(a); return a.name; }
// Here the value's entry point is visit, while the visitor's callbacks are accept.
std::string name_of(config::iDeviceType const& v) { Dev a; v.visit(a); return a.name; }
std::string name_of(config::iLog1Level const& v) { Lvl a; v.accept(a); return a.name; }
std::string name_of(config::iEdge const& v) { Edg a; v.accept(a); return a.name; }
std::string name_of(config::iPixelTriggerMode const& v) { Ptm a; v.accept(a); return a.name; }
std::string name_of(config::iCMOSType const& v) { Cms a; v.accept(a); return a.name; }

} // namespace typed_test
