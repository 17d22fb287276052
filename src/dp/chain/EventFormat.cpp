// Building the object model of an event-word layout.
#include "dp/chain/EventFormat.h"

#include <cstdint>

#include "api/Exception.h"

namespace format {

namespace {

// The end of every chain.
template <class T>
class End final : public iField<T> {
public:
    // Each node's accept calls next->accept without a null test, so the chain needs this last node
    // that visits nothing and stops the walk.
    void accept(iFieldAcceptor<T>&) override {}
};

template <template <class> class Kind, class T>
void prepend_field(std::unique_ptr<iField<T>>& head, std::uint8_t offset, std::uint8_t length)
{
    // A length of 0 means the word lacks the field: no node is made and a visitor gets no call for
    // it. Otherwise the old head becomes the new node's next; offset 8 with length 4 gives mask
    // 0xF.
    if (length != 0) head = std::make_unique<Kind<T>>(offset, length, std::move(head));
}

template <template <class> class Kind, class T>
void prepend_flag(std::unique_ptr<iField<T>>& head, bool set)
{
    if (set) head = std::make_unique<Kind<T>>(std::move(head));
}

}  // namespace

template <class T>
LengthOf<T>::LengthOf(const zt_tdc_format& f) : head_(std::make_unique<End<T>>())
{
    // The order of these calls fixes the visiting order, since each new node goes in front.
    prepend_field<FieldChannel>(head_, f.channel_offset, f.channel_length);
    prepend_field<FieldTimeData>(head_, f.time_data_offset, f.time_data_length);
    prepend_field<FieldTimeTag>(head_, f.time_tag_offset, f.time_tag_length);
    prepend_field<FieldStartCounter>(head_, f.start_counter_offset, f.start_counter_length);
    prepend_field<FieldDif1>(head_, f.dif1_offset, f.dif1_length);
    prepend_field<FieldDif2>(head_, f.dif2_offset, f.dif2_length);
    prepend_field<FieldSum>(head_, f.sum_offset, f.sum_length);
    prepend_field<FieldSignCounter>(head_, f.sign_counter_offset, f.sign_counter_length);
    prepend_flag<FlagSeparatorsToFlow>(head_, (f.flow_flags & ZT_FORMAT_FLOW_SEPARATORS) != 0);
    prepend_flag<FlagStatToFlow>(head_, (f.flow_flags & ZT_FORMAT_FLOW_STATISTICS) != 0);
    prepend_flag<FlagMillisecondsToFlow>(head_, (f.flow_flags & ZT_FORMAT_FLOW_MILLISECONDS) != 0);
}

// The constructor is defined only here and the header declares both instantiations extern, so
// other sources link against these two.
template class LengthOf<unsigned int>;
template class LengthOf<unsigned long long>;

void action(const zt_tdc_format& fmt, iBitLengthAcceptor& acceptor)
{
    if (fmt.total_bits_length == 32) {
        Length32 length(fmt);
        // The nodes die with this local, so an acceptor must copy what it wants to keep.
        acceptor.accept(length);
    } else if (fmt.total_bits_length == 64) {
        Length64 length(fmt);
        acceptor.accept(length);
    } else {
        throw error::NotImplemented("src/iFormatAcceptor[190]: requested total bit length is not supported");
    }
}

}  // namespace format
