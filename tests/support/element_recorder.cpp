// Printing, replaying and sample sets of data elements for the chain tests.
#include "support/element_recorder.h"

#include <sstream>
#include <type_traits>

namespace dptest {

// The name of an element type without its namespace prefix "dp::". Not file-local, so that
// the names only the generic printer uses are not reported as unused.
namespace element_names {
// The fallback name, which describe gives for an empty AnyElement (std::monostate); the macro
// below specializes it for each type in ZT_DP_ELEMENTS.
template <class E>
inline constexpr const char* kName = "none";
#define ZT_DPTEST_NAME(T) \
    template <>           \
    inline constexpr const char* kName<dp::T> = #T;
ZT_DP_ELEMENTS(ZT_DPTEST_NAME)
#undef ZT_DPTEST_NAME
}  // namespace element_names

namespace {

// Joins several lambdas into one visitor by inheriting all their call operators. Where a generic
// lambda and one for a specific type match equally well, overload resolution takes the specific
// one, so the generic one serves as the default.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas it is given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;


}  // namespace

// The list is kept by hand, while AnyElement is generated from ZT_DP_ELEMENTS. A type added there
// without a line here still compiles, but all_but and expect_others_pass then never try it. The
// order must follow the slots, as the header promises it to callers.
std::vector<AnyElement> one_of_each()
{
    std::vector<AnyElement> v;
    v.emplace_back(dp::ControlSignNop{});
    v.emplace_back(dp::ControlSignExposureBegin{});
    v.emplace_back(dp::ControlSignStatBegin{});
    v.emplace_back(dp::ControlSignRamBegin{});
    v.emplace_back(dp::ControlSignExposureEnd{{1, 2, 3, 4}});
    v.emplace_back(dp::ControlSignMillisecondTick{});
    v.emplace_back(dp::ControlSignMasterRst{});
    v.emplace_back(dp::ControlSignDummyNop{});
    v.emplace_back(dp::ControlSignCounterFallingEdge{});
    v.emplace_back(dp::ControlSignCounterRisingEdge{});
    v.emplace_back(dp::ControlSignSubdeviceNumFollow{});
    v.emplace_back(dp::SubdeviceNumber{7});
    v.emplace_back(dp::TdcDataElement{11, 3, 123456789, 9});
    v.emplace_back(dp::DldDataElement{12, 0, 4000, -5, 6, 8});
    v.emplace_back(dp::StatDataElement{17, 0xFFFFFFFC});
    v.emplace_back(dp::RamDataElement{2047, 0xABCD});
    v.emplace_back(dp::ErrorDataElement{});
    v.emplace_back(dp::ControlSignFrameStart{});
    v.emplace_back(dp::ControlSignFrameEnd{});
    v.emplace_back(dp::ControlSignLineStart{});
    v.emplace_back(dp::ControlSignLineEnd{});
    v.emplace_back(dp::LineDataElement{0x1234});
    v.emplace_back(dp::DldPixelElement{77, -1, 2, 3});
    v.emplace_back(dp::flim::PixelBeginWithMSB{1});
    v.emplace_back(dp::flim::PixelBeginWithLSB{2});
    v.emplace_back(dp::flim::LineEndWithMSB{3});
    v.emplace_back(dp::flim::LineEndWithLSB{4});
    v.emplace_back(dp::flim::PixelTimerOverflow{});
    v.emplace_back(dp::flim::FrameSign{});
    v.emplace_back(dp::flim::EmptyPixel16{});
    v.emplace_back(dp::flim::Calibrate{5, 6, 700});
    v.emplace_back(dp::flim::Correct{7, 8, 0.5});
    v.emplace_back(dp::flim::EndOfLine{});
    return v;
}

// An empty AnyElement holds nothing to pass on, so it is skipped. For any other, the visitor knows
// the concrete type, and the call reaches the accept_element overload of that type.
void replay(dp::iDataElementAcceptor& a, const AnyElement& e)
{
    std::visit(Overloaded{[](const std::monostate&) {},
                          [&a](const auto& x) {
                              // accept_element takes a non-const reference and a chain member may
                              // rewrite the element. The copy keeps the recorded one intact, which
                              // expect_others_pass relies on when it compares its samples with the
                              // recorder's afterwards.
                              auto copy = x;
                              a.accept_element(copy);
                          }},
               e);
}

// Types without a lambda of their own print as their bare name from kName; those with fields worth
// seeing print them in braces. The PrintTo functions in the header call this, so the text is what
// a failed gtest comparison shows.
std::string describe(const AnyElement& e)
{
    // The stream is local to the call, so std::hex set for one element does not carry over to the
    // next. Within an element the index is written before std::hex and stays decimal:
    // LineDataElement{0x1234} prints as Line{0x1234}, while a Stat or Ram index prints in base
    // ten.
    std::ostringstream os;
    // The unsigned(...) conversions in the flim lambdas make the value print as a number even
    // where the field is of a character-sized type, which a stream would write as a character.
    std::visit(
        Overloaded{
            [&os](const auto& x) { os << element_names::kName<std::decay_t<decltype(x)>>; },
            [&os](const dp::ControlSignExposureEnd& x) {
                os << "ControlSignExposureEnd{" << x.counts[0] << "," << x.counts[1] << "," << x.counts[2] << ","
                   << x.counts[3] << "}";
            },
            [&os](const dp::SubdeviceNumber& x) { os << "SubdeviceNumber{" << x.number << "}"; },
            [&os](const dp::TdcDataElement& x) {
                os << "Tdc{sc " << x.start_counter << ", ch " << x.channel << ", t " << x.time << ", tag "
                   << x.time_tag << "}";
            },
            [&os](const dp::DldDataElement& x) {
                os << "Dld{sc " << x.start_counter << ", ch " << x.channel << ", t " << x.time << ", x " << x.x
                   << ", y " << x.y << ", tag " << x.time_tag << "}";
            },
            [&os](const dp::StatDataElement& x) { os << "Stat{" << x.index << ", 0x" << std::hex << x.value << "}"; },
            [&os](const dp::RamDataElement& x) { os << "Ram{" << x.index << ", 0x" << std::hex << x.word << "}"; },
            [&os](const dp::LineDataElement& x) { os << "Line{0x" << std::hex << x.word << "}"; },
            [&os](const dp::DldPixelElement& x) {
                os << "Pixel{t " << x.time << ", x " << x.x << ", y " << x.y << ", n " << x.count << "}";
            },
            [&os](const dp::flim::PixelBeginWithMSB& x) { os << "PixelBeginWithMSB{" << unsigned(x.value) << "}"; },
            [&os](const dp::flim::PixelBeginWithLSB& x) { os << "PixelBeginWithLSB{" << unsigned(x.value) << "}"; },
            [&os](const dp::flim::LineEndWithMSB& x) { os << "LineEndWithMSB{" << unsigned(x.value) << "}"; },
            [&os](const dp::flim::LineEndWithLSB& x) { os << "LineEndWithLSB{" << unsigned(x.value) << "}"; },
            [&os](const dp::flim::Calibrate& x) { os << "Calibrate{" << x.x << ", " << x.y << ", " << x.time << "}"; },
            [&os](const dp::flim::Correct& x) { os << "Correct{" << x.x << ", " << x.y << ", " << x.factor << "}"; },
        },
        e);
    return os.str();
}

}  // namespace dptest
