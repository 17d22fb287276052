/*
 * Builds the library's error types from one table of names and codes. ZT_ERROR_CLASSES is expanded
 * three times, in an order the code depends on: forward declarations, then the visitor's
 * overloads, then the classes themselves. Each generated class joins Exception, which holds the
 * text and the code, with iException, whose accept leads back to the matching visit overload. A
 * row added to the table therefore reaches all three places at once.
 */
#pragma once
// Errors travel inside the library as exceptions carrying a negative code and a text; the
// export frame turns them into return codes (see ExportFrame.h).
#include <exception>
#include <string>

// The type export_guard catches to log what() and return code(). Anything thrown that does not
// derive from it loses its own code there and becomes -4 for std::bad_alloc or -1 otherwise.
class Exception : public std::exception {
public:
    // A null text becomes an empty one, since building a std::string from a null pointer is
    // undefined. The text is copied, so the caller's buffer may go away once the constructor
    // returns.
    Exception(const char* text, int code) : msg_(text ? text : ""), code_(code) {}
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override = default;

    // Never null, but the pointer lives only as long as this exception object and its unchanged
    // text; copy the text to keep it beyond the handler.
    const char* what() const noexcept override { return msg_.c_str(); }
    // The number alone does not prove which class was thrown: export_frame also answers -10 for an
    // unknown handle, without any NotInitialized exception.
    int code() const noexcept { return code_; }

private:
    std::string msg_;
    int code_;
};

// The error classes, in visitor order, with their fixed codes.
#define ZT_ERROR_CLASSES(X)                                                                       \
    X(Default, -1)                                                                                \
    X(Parameter, -7)                                                                              \
    X(SmallBuffer, -8)                                                                            \
    X(BadConfigurationFile, -9)                                                                   \
    X(NotInitialized, -10)                                                                        \
    X(NotReady, -11)                                                                              \
    X(DeviceClassLoad, -12)                                                                       \
    X(DeviceClassVersion, -13)                                                                    \
    X(DeviceClassInit, -14)                                                                       \
    X(FpgaInit, -15)                                                                              \
    X(NoSimFile, -18)                                                                             \
    X(GpxReset, -21)                                                                              \
    X(GpxPLLNotLocked, -22)                                                                       \
    X(BinningSet, -41)                                                                            \
    X(RoiSet, -42)                                                                                \
    X(RoiBad, -45)                                                                                \
    X(TwiNoModule, -70)                                                                           \
    X(TwiFailure, -71)                                                                            \
    X(TwiNak, -72)                                                                                \
    X(PotNo, -73)                                                                                 \
    X(PotSet, -74)                                                                                \
    X(FlimParamSet, -80)                                                                          \
    X(OpenLineCorrectionFile, -81)                                                                \
    X(ConnectionLost, -90)                                                                        \
    X(System, -1000)                                                                              \
    X(NotImplemented, -9000)                                                                      \
    X(NotSupported, -9001)                                                                        \
    X(CmosReg, -95)                                                                               \
    X(NoLibrary, -96)                                                                             \
    X(NoLibrarySym, -97)                                                                          \
    X(NoDeviceFound, -98)                                                                         \
    X(NoResourceFound, -99)

namespace error {

// The visitor takes these classes by reference before they are defined, so their names must be
// declared first. The code argument goes unused in this expansion.
#define ZT_ERROR_FWD(name, code) class name;
ZT_ERROR_CLASSES(ZT_ERROR_FWD)
#undef ZT_ERROR_FWD

// Lets a caller tell the error classes apart without a chain of catches.
class iExceptionVisitor {
public:
    virtual ~iExceptionVisitor() = default;
// One pure overload for each row, such as visit(const Parameter&). A new row thus stops every
// concrete visitor from compiling until it handles the new class.
#define ZT_ERROR_VISIT(name, code) virtual void visit(const name&) = 0;
    ZT_ERROR_CLASSES(ZT_ERROR_VISIT)
#undef ZT_ERROR_VISIT
};

// Kept apart from Exception, so a plain Exception has no accept. A handler holding an Exception&
// has to reach this interface with a dynamic_cast, which fails for such an object.
class iException {
public:
    virtual ~iException() = default;
    virtual void accept(iExceptionVisitor& v) const = 0;
};

// For the row Parameter, -7 this yields a class whose kCode and code() are both -7. The accept
// body has to be repeated in each class: only there does *this have the exact type that selects
// visit(const Parameter&).
#define ZT_ERROR_CLASS(name, errcode)                                                             \
    class name : public Exception, public iException {                                           \
    public:                                                                                       \
        static constexpr int kCode = errcode;                                                     \
        explicit name(const char* text) : Exception(text, errcode) {}                             \
        void accept(iExceptionVisitor& v) const override { v.visit(*this); }                      \
    };
// Expanded after the visitor is complete, because the inline accept bodies call its visit
// overloads.
ZT_ERROR_CLASSES(ZT_ERROR_CLASS)
#undef ZT_ERROR_CLASS

} // namespace error

// A null or unusable argument of an export: the code that spots it answers this directly,
// no exception carries it.
inline constexpr int kBadArguments = -51;

// Fixed English text of a code; "Unknown error" for a code without one. Never null.
const char* zt_error_text(int code) noexcept;
