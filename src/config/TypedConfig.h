/*
 * Splits one device's settings into section interfaces and small value types. A reader starts at
 * the object returned by create, asks it for a section such as tdc() or flim(), and calls a const
 * accessor there; plain settings come back as numbers, flags, text or small records. A setting
 * from a closed set comes back as a reference to a value object, which calls the one visitor
 * overload that matches its own type. This double dispatch takes the place of a switch: a visitor
 * that leaves out a case stays abstract and cannot be instantiated.
 */
#pragma once
// Typed, validated view of one device's configuration. `create` reads every key of the
// vocabulary once; afterwards the view never touches the configuration again and never
// changes. A missing or unconvertible key gives its default and, for most keys, one Debug1
// line "Configuration check: <key> is undefined".
//
// Settings whose value is one of a closed set are handed out as references to value objects
// that a reader inspects only through the family's visitor, so every reader handles every
// value explicitly.

#include <cstddef>
#include <string>

#include "config/IConfiguration.h"

namespace config {

// ---- GPX mode ----
class GpxModeR;
class GpxModeI;
class GpxModeM;
class GpxModeG;
// Every overload is pure virtual, so adding a mode here stops each concrete acceptor from being
// instantiated until it handles the new one. The forward declarations above are enough because the
// overloads take references only. The value classes must be defined after this interface, since
// their inline bodies call its members.
class iGpxModeAcceptor {
public:
    virtual ~iGpxModeAcceptor() = default;
    virtual void accept(GpxModeR const&) = 0;
    virtual void accept(GpxModeI const&) = 0;
    virtual void accept(GpxModeM const&) = 0;
    virtual void accept(GpxModeG const&) = 0;
};
// The concrete type is the whole value: the classes derived from this one hold no data. A reader
// learns the mode from which overload runs, not from a number it could compare.
class iGpxMode {
public:
    virtual ~iGpxMode() = default;
    virtual void accept(iGpxModeAcceptor&) const = 0;
};
// Generates one value class of a family. The method names are parameters because the families
// differ in what they call the two halves of the dispatch. Inside the body *this has the static
// type Name, so overload resolution picks the visitor method for exactly that class; moving the
// body into the family base would lose this. The override keyword turns a wrong dispatch name into
// a compile error, and a visitor without an overload for Name fails to compile as well.
#define ZT_VALUE_CLASS(Name, Family, Visitor, dispatch, op)                                  \
    class Name final : public Family {                                                       \
    public:                                                                                  \
        void dispatch(Visitor& v) const override { v.op(*this); }                            \
    };
// Both halves are called accept here. If gpx_mode() refers to a GpxModeI, gpx_mode().accept(a)
// runs a.accept(GpxModeI const&) and nothing else.
ZT_VALUE_CLASS(GpxModeR, iGpxMode, iGpxModeAcceptor, accept, accept)
ZT_VALUE_CLASS(GpxModeI, iGpxMode, iGpxModeAcceptor, accept, accept)
ZT_VALUE_CLASS(GpxModeM, iGpxMode, iGpxModeAcceptor, accept, accept)
ZT_VALUE_CLASS(GpxModeG, iGpxMode, iGpxModeAcceptor, accept, accept)

// ---- device type: the value dispatches through visit, the visitor through accept ----
class DeviceType_TDC;
class DeviceType_SRM;
class DeviceType_1DDLD;
class DeviceType_2DDLD;
class DeviceType_3DDLD;
class DeviceType_8SDLD;
class DeviceType_4QDLD;
class DeviceType_FLIM;
class DeviceType_DCA;
class DeviceType_Counter1;
class DeviceType_2DDLDHR;
class DeviceType_Undefined;
// An acceptor returns nothing, so a reader that wants a result stores it in a member of its own
// acceptor object and fetches it after the visit call returns.
class iDeviceTypeAcceptor {
public:
    virtual ~iDeviceTypeAcceptor() = default;
    virtual void accept(DeviceType_TDC const&) = 0;
    virtual void accept(DeviceType_SRM const&) = 0;
    virtual void accept(DeviceType_1DDLD const&) = 0;
    virtual void accept(DeviceType_2DDLD const&) = 0;
    virtual void accept(DeviceType_3DDLD const&) = 0;
    virtual void accept(DeviceType_8SDLD const&) = 0;
    virtual void accept(DeviceType_4QDLD const&) = 0;
    virtual void accept(DeviceType_FLIM const&) = 0;
    virtual void accept(DeviceType_DCA const&) = 0;
    virtual void accept(DeviceType_Counter1 const&) = 0;
    virtual void accept(DeviceType_2DDLDHR const&) = 0;
    // The undefined type is an ordinary member of the set. The accessor returns a reference and so
    // has no null to report, which means each reader must decide here what to do without a known
    // type.
    virtual void accept(DeviceType_Undefined const&) = 0;
};
// The derived types are siblings with no inheritance among them. An overload for DeviceType_2DDLD
// therefore does not catch DeviceType_2DDLDHR; code that treats the two alike has to forward one
// overload to the other.
class iDeviceType {
public:
    virtual ~iDeviceType() = default;
    virtual void visit(iDeviceTypeAcceptor&) const = 0;
};
// The last two arguments are the value's method and then the visitor's method. With visit first,
// device_type().visit(a) ends in a.accept(...). Exchanging them would declare an accept that
// overrides nothing, and the build would stop.
ZT_VALUE_CLASS(DeviceType_TDC, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_SRM, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_1DDLD, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_2DDLD, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_3DDLD, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_8SDLD, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_4QDLD, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_FLIM, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_DCA, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_Counter1, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_2DDLDHR, iDeviceType, iDeviceTypeAcceptor, visit, accept)
ZT_VALUE_CLASS(DeviceType_Undefined, iDeviceType, iDeviceTypeAcceptor, visit, accept)

// ---- internal log level ----
class Log1LevelSilent;
class Log1LevelError;
class Log1LevelInfo;
class Log1LevelDebug1;
class Log1LevelDebug2;
class Log1LevelDebug3;
class Log1LevelDebug;
// The levels have no order that code can compare. A test such as "Info or more detailed" has to be
// spelled out by giving each overload its own answer, and Debug is a separate value beside Debug1,
// Debug2 and Debug3, not a group that contains them.
class iLog1LevelAcceptor {
public:
    virtual ~iLog1LevelAcceptor() = default;
    virtual void accept(Log1LevelSilent const&) = 0;
    virtual void accept(Log1LevelError const&) = 0;
    virtual void accept(Log1LevelInfo const&) = 0;
    virtual void accept(Log1LevelDebug1 const&) = 0;
    virtual void accept(Log1LevelDebug2 const&) = 0;
    virtual void accept(Log1LevelDebug3 const&) = 0;
    virtual void accept(Log1LevelDebug const&) = 0;
};
class iLog1Level {
public:
    virtual ~iLog1Level() = default;
    virtual void accept(iLog1LevelAcceptor&) const = 0;
};
ZT_VALUE_CLASS(Log1LevelSilent, iLog1Level, iLog1LevelAcceptor, accept, accept)
ZT_VALUE_CLASS(Log1LevelError, iLog1Level, iLog1LevelAcceptor, accept, accept)
ZT_VALUE_CLASS(Log1LevelInfo, iLog1Level, iLog1LevelAcceptor, accept, accept)
ZT_VALUE_CLASS(Log1LevelDebug1, iLog1Level, iLog1LevelAcceptor, accept, accept)
ZT_VALUE_CLASS(Log1LevelDebug2, iLog1Level, iLog1LevelAcceptor, accept, accept)
ZT_VALUE_CLASS(Log1LevelDebug3, iLog1Level, iLog1LevelAcceptor, accept, accept)
ZT_VALUE_CLASS(Log1LevelDebug, iLog1Level, iLog1LevelAcceptor, accept, accept)

// ---- trigger edge ----
class EdgeRising;
class EdgeFalling;
// With only two values this does the work of a flag, but the reader has to name both edges and
// cannot confuse which of true and false means rising.
class iEdgeAcceptor {
public:
    virtual ~iEdgeAcceptor() = default;
    virtual void accept(EdgeRising const&) = 0;
    virtual void accept(EdgeFalling const&) = 0;
};
class iEdge {
public:
    virtual ~iEdge() = default;
    virtual void accept(iEdgeAcceptor&) const = 0;
};
ZT_VALUE_CLASS(EdgeRising, iEdge, iEdgeAcceptor, accept, accept)
ZT_VALUE_CLASS(EdgeFalling, iEdge, iEdgeAcceptor, accept, accept)

// ---- FLIM pixel trigger mode ----
class PixelTriggerMode_OldStyleInternal;
class PixelTriggerMode_NoDataCorrection;
class PixelTriggerMode_TableFromDataFlow;
class PixelTriggerMode_TableFromDataFlowToUser;
class PixelTriggerMode_TableFromDataFlowToFile;
class PixelTriggerMode_TableFromFile;
class PixelTriggerMode_TableFromUser;
// The names share prefixes, but the types are unrelated. Handling
// PixelTriggerMode_TableFromDataFlow does not cover the ToUser and ToFile variants, which arrive
// through overloads of their own.
class iPixelTriggerModeAcceptor {
public:
    virtual ~iPixelTriggerModeAcceptor() = default;
    virtual void accept(PixelTriggerMode_OldStyleInternal const&) = 0;
    virtual void accept(PixelTriggerMode_NoDataCorrection const&) = 0;
    virtual void accept(PixelTriggerMode_TableFromDataFlow const&) = 0;
    virtual void accept(PixelTriggerMode_TableFromDataFlowToUser const&) = 0;
    virtual void accept(PixelTriggerMode_TableFromDataFlowToFile const&) = 0;
    virtual void accept(PixelTriggerMode_TableFromFile const&) = 0;
    virtual void accept(PixelTriggerMode_TableFromUser const&) = 0;
};
// To add a mode, extend four places together: the forward declaration, the acceptor overload, the
// ZT_VALUE_CLASS line, and the code that selects the object to return.
class iPixelTriggerMode {
public:
    virtual ~iPixelTriggerMode() = default;
    virtual void accept(iPixelTriggerModeAcceptor&) const = 0;
};
ZT_VALUE_CLASS(PixelTriggerMode_OldStyleInternal, iPixelTriggerMode, iPixelTriggerModeAcceptor, accept, accept)
ZT_VALUE_CLASS(PixelTriggerMode_NoDataCorrection, iPixelTriggerMode, iPixelTriggerModeAcceptor, accept, accept)
ZT_VALUE_CLASS(PixelTriggerMode_TableFromDataFlow, iPixelTriggerMode, iPixelTriggerModeAcceptor, accept, accept)
ZT_VALUE_CLASS(PixelTriggerMode_TableFromDataFlowToUser, iPixelTriggerMode, iPixelTriggerModeAcceptor, accept,
               accept)
ZT_VALUE_CLASS(PixelTriggerMode_TableFromDataFlowToFile, iPixelTriggerMode, iPixelTriggerModeAcceptor, accept,
               accept)
ZT_VALUE_CLASS(PixelTriggerMode_TableFromFile, iPixelTriggerMode, iPixelTriggerModeAcceptor, accept, accept)
ZT_VALUE_CLASS(PixelTriggerMode_TableFromUser, iPixelTriggerMode, iPixelTriggerModeAcceptor, accept, accept)

// ---- camera sensor type: the value dispatches through accept, the visitor through visit ----
class CMOS_VITA1300;
class CMOS_IMX174;
class CMOS_IMX426;
class CMOS_IMX421;
class CMOS_NONE;
// The method names are the reverse of the device type family: a caller writes
// cmosType().accept(v), and v.visit(...) receives the sensor. Mixing up the two conventions gives
// a compile error, not a wrong branch.
class iCMOSVisitor {
public:
    virtual ~iCMOSVisitor() = default;
    virtual void visit(CMOS_VITA1300 const&) = 0;
    virtual void visit(CMOS_IMX174 const&) = 0;
    virtual void visit(CMOS_IMX426 const&) = 0;
    virtual void visit(CMOS_IMX421 const&) = 0;
    // CMOS_NONE takes part in the dispatch like the other types, so a reader has to supply a
    // branch for it and needs no separate test beforehand.
    virtual void visit(CMOS_NONE const&) = 0;
};
class iCMOSType {
public:
    virtual ~iCMOSType() = default;
    virtual void accept(iCMOSVisitor&) const = 0;
};
// Here accept is the value's method and visit the visitor's, so the last two arguments stand the
// other way round from the device type lines.
ZT_VALUE_CLASS(CMOS_VITA1300, iCMOSType, iCMOSVisitor, accept, visit)
ZT_VALUE_CLASS(CMOS_IMX174, iCMOSType, iCMOSVisitor, accept, visit)
ZT_VALUE_CLASS(CMOS_IMX426, iCMOSType, iCMOSVisitor, accept, visit)
ZT_VALUE_CLASS(CMOS_IMX421, iCMOSType, iCMOSVisitor, accept, visit)
ZT_VALUE_CLASS(CMOS_NONE, iCMOSType, iCMOSVisitor, accept, visit)

// ---- read/write windows ----
class ReadWriteR1;
class ReadWriteR2;
class ReadWriteW1;
class ReadWriteW2;
// This family and the ReadWriteValueType enum name the same four windows in two ways. A change to
// the set of windows has to be made in both, because nothing in the language ties them together.
class iReadWriteValueVisitor {
public:
    virtual ~iReadWriteValueVisitor() = default;
    virtual void visit(ReadWriteR1 const&) = 0;
    virtual void visit(ReadWriteR2 const&) = 0;
    virtual void visit(ReadWriteW1 const&) = 0;
    virtual void visit(ReadWriteW2 const&) = 0;
};
class iReadWriteValue {
public:
    virtual ~iReadWriteValue() = default;
    virtual void accept(iReadWriteValueVisitor&) const = 0;
};
ZT_VALUE_CLASS(ReadWriteR1, iReadWriteValue, iReadWriteValueVisitor, accept, visit)
ZT_VALUE_CLASS(ReadWriteR2, iReadWriteValue, iReadWriteValueVisitor, accept, visit)
ZT_VALUE_CLASS(ReadWriteW1, iReadWriteValue, iReadWriteValueVisitor, accept, visit)
ZT_VALUE_CLASS(ReadWriteW2, iReadWriteValue, iReadWriteValueVisitor, accept, visit)

// The four read/write windows by number: R1 (RDN1Start/Stop), R2, W1 (WRN1Start/Stop), W2.
enum ReadWriteValueType : int { R1 = 0, R2 = 1, W1 = 2, W2 = 3 };

// ---- TDC sub-objects ----
// The reference channel of each TDC channel c, 0 to kReferenceChannels - 1, is the key
// reference_channel_key(c) ("TDC:ReferenceChannel" followed by c). Every key is read on its own:
// a channel without one has no reference, and the channels after it keep theirs.
inline constexpr int kReferenceChannels = 16;
// For channel 5 the key is "TDC:ReferenceChannel5", and the highest valid channel, 15, gives
// "TDC:ReferenceChannel15". Code that reads or writes these keys should build them here so that
// the spelling cannot drift apart. The string is returned by value and belongs to the caller.
std::string reference_channel_key(int channel);

// Gaps are possible. With keys for channels 0 and 2 but none for 1, the reference of channel 2 is
// kept, so a loop must skip an entry of -1 and not stop at it. Test for -1 before using the result
// as an array index or a shift count.
class iRefMeasure {
public:
    virtual ~iRefMeasure() = default;
    virtual bool is_active() const = 0;
    // Channel recorded for index i, -1 when there is none.
    virtual int pair(int i) const = 0;
    // The result is unsigned. Convert it before comparing it with an int index, because a negative
    // int would turn into a very large number in the comparison.
    virtual std::size_t size() const = 0;
};
// Activity and depth are separate answers, and the interface states no link between them. Ask
// is_active() instead of inferring it from a depth of 0.
class iChronoStack {
public:
    virtual ~iChronoStack() = default;
    virtual bool is_active() const = 0;
    virtual int depth() const = 0;
};
class iBurstValue {
public:
    virtual ~iBurstValue() = default;
    virtual int value() const = 0;
    virtual int shift() const = 0;
    virtual int max_period() const = 0;
};

// ---- records of the DLD section ----
struct QuadParams {
    // The first six fields form three pairs of lower and upper limits. The record is a plain
    // aggregate without default values: "QuadParams q;" leaves a local one uninitialised, while
    // "QuadParams q{};" sets every field to zero.
    int TimeDif1Min;
    int TimeDif1Max;
    int TimeDif2Min;
    int TimeDif2Max;
    int SumDifMin;
    int SumDifMax;
    int ShiftX;
    int ShiftY;
};
// All five fields are doubles, so a positional initialiser with two of them exchanged still
// compiles. Keep the field order, or change each such initialiser along with it.
struct PhysParams {
    double pix_size_x;
    double pix_size_y;
    double det_size_x;
    double det_size_y;
    double det_size_t;
};
struct TransformationParams {
    double StretchX;
    double StretchY;
    // The only integer in this record. A brace initialiser that passes a double variable here is
    // rejected as a narrowing conversion, which can reveal a list that has slipped by one place.
    int RStrength;
    double RFactor;
    double RMin;
    double ROffsetX;
    double ROffsetY;
    double RotationPhi;
    double RCut;
    double StretchXScaled;
    double StretchYScaled;
    double StretchBoost;
    double StretchBoostAsy;
    // Sixteen doubles follow in four runs of four: Stretch at 0, Stretch at 45, Offset at 0 and
    // Offset at 45, each run in the order Xo, Xu, Yl, Yr. Code that copies them by position relies
    // on this order, and the compiler would not notice two runs being swapped.
    double Stretch_Xo_0;
    double Stretch_Xu_0;
    double Stretch_Yl_0;
    double Stretch_Yr_0;
    double Stretch_Xo_45;
    double Stretch_Xu_45;
    double Stretch_Yl_45;
    double Stretch_Yr_45;
    double Offset_Xo_0;
    double Offset_Xu_0;
    double Offset_Yl_0;
    double Offset_Yr_0;
    double Offset_Xo_45;
    double Offset_Xu_45;
    double Offset_Yl_45;
    double Offset_Yr_45;
    double Smear;
};

// The root and its sections are abstract, and the section accessors return const references.
// Callers therefore need no null test and cannot change a setting through them. Code that needs
// one section should take just that interface, for example iDca const&, which also keeps a test
// double small.
class iIniFileStaticTypedConfig {
public:
    class iTdc {
    public:
        // These eight classes are only declared here. Their definitions follow the enclosing
        // class, because a nested class can be defined outside only once the outer one is
        // complete.
        class RAdjNumber0;
        class RAdjNumber1;
        class RAdjNumber2;
        class RAdjNumber3;
        class RAdjNumber4;
        class RAdjNumber5;
        class RAdjNumber6;
        class RAdjNumber7;
        class iRAdjNumberVisitor {
        public:
            virtual ~iRAdjNumberVisitor() = default;
            virtual void visit(RAdjNumber0 const&) = 0;
            virtual void visit(RAdjNumber1 const&) = 0;
            virtual void visit(RAdjNumber2 const&) = 0;
            virtual void visit(RAdjNumber3 const&) = 0;
            virtual void visit(RAdjNumber4 const&) = 0;
            virtual void visit(RAdjNumber5 const&) = 0;
            virtual void visit(RAdjNumber6 const&) = 0;
            virtual void visit(RAdjNumber7 const&) = 0;
        };
        // Here the value object is an argument, not a result. The caller picks one of the eight
        // types and the implementation dispatches on it, so an index outside 0 to 7 cannot be
        // expressed at a call.
        class iRAdjNumber {
        public:
            virtual ~iRAdjNumber() = default;
            virtual void accept(iRAdjNumberVisitor&) const = 0;
        };

        virtual ~iTdc() = default;
        virtual bool external_gpx_start() const = 0;
        virtual bool start_counter() const = 0;
        virtual iRefMeasure const& ref_measure() const = 0;
        virtual iGpxMode const& gpx_mode() const = 0;
        virtual int gpx_count() const = 0;
        virtual int subdevice_mask() const = 0;
        virtual bool ttl_inputs() const = 0;
        virtual iChronoStack const& chrono_stack() const = 0;
        virtual bool data_flow_off() const = 0;
        // Raw character pointers do not own their text. A caller that needs the name for longer
        // than the view lives should copy it into a std::string.
        virtual char const* firmware() const = 0;
        virtual char const* simulation_filename() const = 0;
        virtual char const* bulk_filename() const = 0;
        // The window is selected by the enum and not by an iReadWriteValue. An int does not
        // convert to the enum without a cast, so a number from elsewhere must be checked to lie in
        // 0 to 3 before it is cast.
        virtual int read_write_start(ReadWriteValueType) const = 0;
        virtual int read_write_stop(ReadWriteValueType) const = 0;
        virtual bool quiet_mode() const = 0;
        virtual bool resolution_adjust() const = 0;
        virtual int rd_format() const = 0;
        // Takes one of the RAdjNumber objects, as in r_adj(RAdjNumber3{}) with the name suitably
        // qualified; passing a plain 3 does not compile. A temporary will do for the duration of
        // the call.
        virtual int r_adj(iRAdjNumber const&) const = 0;
        virtual int start_offset1() const = 0;
        virtual int ref_clock_divider() const = 0;
        virtual int hs_div() const = 0;
        virtual int m_set() const = 0;
        virtual int m_channel_mask() const = 0;
        virtual int alu_timeout() const = 0;
        virtual int rst_timeout() const = 0;
        virtual int start_timer() const = 0;
        virtual bool extended_time_range() const = 0;
        virtual bool measurement_to_start_sync() const = 0;
        virtual int separation_number_I() const = 0;
        virtual int separation_number_G() const = 0;
        virtual int separation_number_R() const = 0;
        virtual int separation_timer() const = 0;
        virtual int start_period() const = 0;
        virtual int start_stop_rule() const = 0;
        virtual iBurstValue const& burst_value() const = 0;
        // The answer is delivered through result, not as a return value, so that no ordinary
        // number such as 0 has to double as the sign for a missing entry. The caller supplies the
        // receiving object and keeps ownership of it.
        virtual void channel_shift(int channel, iOptionalResult<int>& result) const = 0;
        virtual void channel_mask(int index, iOptionalResult<unsigned int>& result) const = 0;
        virtual int common_shift() const = 0;
        virtual int soft_time_binning() const = 0;
        virtual bool start_falling_edge() const = 0;
        virtual int start_divider() const = 0;
        virtual int modulo() const = 0;
        virtual bool new_signs() const = 0;
        virtual int n_bytes() const = 0;
        virtual int time_tag() const = 0;
        virtual bool milliseconds_to_flow() const = 0;
        virtual bool statistics_to_flow() const = 0;
        // Both edge masks are long long, wider than int on the usual platforms. Test a high bit
        // with a shift of the same width, such as 1LL << 40, since 1 << 40 is undefined for a
        // 32-bit int.
        virtual long long stop_rising_edge_mask() const = 0;
        virtual long long stop_falling_edge_mask() const = 0;
        // This is unsigned, so multiplying it by a signed channel converts the channel first. A
        // channel of -1 would become 4294967295 with 32-bit integers; rule out negative channels
        // before the arithmetic.
        virtual unsigned int subdev_to_channel_stride() const = 0;
    };

    class iDevice {
    public:
        virtual ~iDevice() = default;
        virtual char const* package_sn() const = 0;
        virtual int device_count() const = 0;
        virtual int device_class() const = 0;
        // The type is read through the visitor, while device_class() is a plain int. They are two
        // settings, and neither can be derived from the other through this interface.
        virtual iDeviceType const& device_type() const = 0;
        virtual char const* serial_num() const = 0;
        virtual bool eeprom_conf() const = 0;
    };

    class iControl {
    public:
        virtual ~iControl() = default;
        virtual bool ext_trigger() const = 0;
        virtual int iterations() const = 0;
        virtual int counter_read() const = 0;
        virtual int debug_level() const = 0;
        virtual bool simulation() const = 0;
        virtual bool save_bulk() const = 0;
        virtual int dp_type() const = 0;
        // This is separate from debug_level(): that one is a number which can be compared, this
        // one has to be visited.
        virtual iLog1Level const& log1level() const = 0;
        virtual bool keep_open() const = 0;
    };

    class iDld {
    public:
        virtual ~iDld() = default;
        virtual int sd_format() const = 0;
        virtual QuadParams quad_params() const = 0;
        virtual PhysParams phys_params() const = 0;
        virtual int hardware_binning_x() const = 0;
        virtual int hardware_binning_y() const = 0;
        virtual int hardware_binning_z() const = 0;
        // Returned by value, so each call copies thirty fields. Fetch the record once before a
        // loop over events; the local copy can then be altered without touching the view.
        virtual TransformationParams transformation_params() const = 0;
        virtual bool quad_detector() const = 0;
        virtual bool rawdata_mode_falling_edge_workaround() const = 0;
        virtual bool auto_adapt_rmode_to_gmode() const = 0;
        virtual int rawdata_mode_startctr_tolerance() const = 0;
        virtual int multihit_depth() const = 0;
        virtual bool stretch_old() const = 0;
        virtual int timeout() const = 0;
        virtual int hardware_modulo() const = 0;
        virtual int hardware_roi_offset_x() const = 0;
        virtual int hardware_roi_offset_y() const = 0;
        virtual int hardware_roi_offset_z() const = 0;
        virtual int hardware_roi_size_x() const = 0;
        virtual int hardware_roi_size_y() const = 0;
        virtual int hardware_roi_size_z() const = 0;
        virtual int tdc_channel_for_x1() const = 0;
        virtual int tdc_channel_for_x2() const = 0;
        virtual int tdc_channel_for_y1() const = 0;
        virtual int tdc_channel_for_y2() const = 0;
        virtual bool hardware_binning_old() const = 0;
    };

    class iDca {
    public:
        virtual ~iDca() = default;
        virtual double single_delay() const = 0;
        virtual double max_delay() const = 0;
    };

    class iFlim {
    public:
        virtual ~iFlim() = default;
        // The three trigger edges share one family, so one iEdgeAcceptor class can serve them all.
        // The acceptor is told the edge but not which trigger it belongs to, so use a separate
        // object for each call or read out its result in between.
        virtual iEdge const& frame_trigger_edge() const = 0;
        virtual iEdge const& line_trigger_edge() const = 0;
        virtual iEdge const& pixel_trigger_edge() const = 0;
        virtual iPixelTriggerMode const& pixel_trigger_mode() const = 0;
        virtual bool xy_swap() const = 0;
        virtual bool both_way_scan() const = 0;
    };

    class iI2C {
    public:
        virtual ~iI2C() = default;
        virtual int clock_divider() const = 0;
        virtual int hv_module_address() const = 0;
    };

    class iHistograms {
    public:
        virtual ~iHistograms() = default;
        // The interface states no range for this number. Code that uses it as the right operand of
        // % must deal with 0 first, because the remainder by zero is undefined.
        virtual int time_modulo() const = 0;
        virtual int time_offset() const = 0;
    };

    class iCMOS {
    public:
        virtual ~iCMOS() = default;
        virtual iCMOSType const& cmosType() const = 0;
    };

    // The caller receives a raw pointer to this base from create and ends up deleting the object
    // through it, which is defined only because the destructor is virtual. Put the pointer into a
    // std::unique_ptr at once so that an exception cannot leak the view.
    virtual ~iIniFileStaticTypedConfig() = default;
    virtual iTdc const& tdc() const = 0;
    virtual iDevice const& device() const = 0;
    virtual iControl const& control() const = 0;
    virtual iDld const& dld() const = 0;
    virtual iDca const& dca() const = 0;
    virtual iFlim const& flim() const = 0;
    virtual iI2C const& i2c() const = 0;
    virtual iHistograms const& histograms() const = 0;
    virtual iCMOS const& cmos() const = 0;

    // Reads every key of the vocabulary from cfg and returns the view; the caller owns it.
    static iIniFileStaticTypedConfig* create(IConfiguration& cfg);
};

// Does the work of ZT_VALUE_CLASS for classes nested in iTdc, whose definitions need the qualified
// name. The ## operator joins the number to the name, so N = 3 defines RAdjNumber3. Both macros
// are undefined at the end so that they do not reach the code that includes this header.
#define ZT_RADJ_CLASS(N)                                                                     \
    class iIniFileStaticTypedConfig::iTdc::RAdjNumber##N final                               \
        : public iIniFileStaticTypedConfig::iTdc::iRAdjNumber {                              \
    public:                                                                                  \
        void accept(iRAdjNumberVisitor& v) const override { v.visit(*this); }                \
    };
// The numbers must match the declarations inside iTdc. A line for 8 would not compile without a
// declaration there, and a declared number without its line would stay an incomplete type that
// nobody can create.
ZT_RADJ_CLASS(0)
ZT_RADJ_CLASS(1)
ZT_RADJ_CLASS(2)
ZT_RADJ_CLASS(3)
ZT_RADJ_CLASS(4)
ZT_RADJ_CLASS(5)
ZT_RADJ_CLASS(6)
ZT_RADJ_CLASS(7)
#undef ZT_RADJ_CLASS
#undef ZT_VALUE_CLASS

} // namespace config
