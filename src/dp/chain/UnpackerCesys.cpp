// The half-word machine of the 16-bit re-assembler and its trace.
#include "dp/chain/UnpackerCesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/Log.h"
#include "dp/SubdeviceEnds.h"
#include "dp/chain/HalfWordEscape.h"

namespace dp {

namespace {

using half_words::kEscape;
using half_words::sign_half;
using half_words::word_of;

const char* kind_of(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "no regular file";
}

// The trace goes only into a regular file of its own name, created or emptied: never through a
// symbolic link (the file it names would be overwritten) nor into a FIFO or a device (a write
// there could wait for ever). The file is emptied only once it is known to be regular.
std::FILE* open_trace(const char* name)
{
    // Without O_NONBLOCK the open of a FIFO would wait for a reader.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    const int open_error = errno;
    struct stat st{};
    const bool known = fd >= 0 ? ::fstat(fd, &st) == 0 : ::lstat(name, &st) == 0;
    if (known && !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        log<Log1::Error>("src/UnpackerCesys: %s is %s, not a regular file: the 16-bit stream is not traced\n", name,
                         kind_of(st.st_mode));
        return nullptr;
    }
    if (fd < 0) {
        log<Log1::Info>("%s cannot be created (%s), the 16-bit stream is not traced\n", name,
                        std::strerror(open_error));
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* f = nullptr;
    if (flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && ::ftruncate(fd, 0) == 0)
        f = ::fdopen(fd, "w");
    if (!f) {
        log<Log1::Info>("%s cannot be created (%s), the 16-bit stream is not traced\n", name, std::strerror(errno));
        ::close(fd);
    }
    return f;
}

}  // namespace

template <template <class> class U, class T>
UnpackerCesys<U, T>::StateIdle::StateIdle(iDataElementAcceptor& output) : out_(output)
{
    for (unsigned i = 0; i < kControlSignCount; ++i) {
        if (i == SignExposureBegin) {
            ControlSignNames::StartMeasure name;
            signs_[i] = create_sign_acceptor(name);
        } else if (i == SignSubDeviceFollow) {
            // The sub-device of the begin to come: its sign and number may precede the begin.
            ControlSignNames::SubDeviceNumberFollow name;
            signs_[i] = create_sign_acceptor(name);
        } else {
            ControlSignNames::Nop name;
            signs_[i] = create_sign_acceptor(name);
        }
    }
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::StateBegin::operate(const unsigned short& h, iUnpackerControl2& c)
{
    if (h == kEscape)
        c.setStateFF1();
    else
        c.setStateDataFirst(h);
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::StateDataFirst::operate(const unsigned short& h, iUnpackerControl2& c)
{
    c.push(word_of(h, first));
    c.setStateBegin();
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::StateFF1::operate(const unsigned short& h, iUnpackerControl2& c)
{
    if (sign_half(h)) {
        c.setStateFX1(h);
    } else {
        c.push(word_of(h, kEscape));
        c.setStateBegin();
    }
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::StateFX1::operate(const unsigned short& h, iUnpackerControl2& c)
{
    if (h == kEscape) {
        c.setStateFF2(v);
    } else {
        c.push(word_of(v, kEscape));
        c.setStateDataFirst(h);
    }
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::StateFF2::operate(const unsigned short& h, iUnpackerControl2& c)
{
    if (sign_half(h)) {
        c.setStateFX2(h, v);
    } else {
        c.push(word_of(v, kEscape));
        c.push(word_of(h, kEscape));
        c.setStateBegin();
    }
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::StateFX2::operate(const unsigned short& h, iUnpackerControl2& c)
{
    if (h == kEscape) {
        c.push(half_words::escaped_first(v));
        c.push(half_words::escaped_second(u));
        c.push(half_words::kEscapedThird);
        c.setStateBegin();
    } else {
        c.push(word_of(v, kEscape));
        c.push(word_of(u, kEscape));
        c.setStateDataFirst(h);
    }
}

template <template <class> class U, class T>
UnpackerCesys<U, T>::UnpackerCesys(iDataElementAcceptor& output, ControlSignAcceptorTable& signs,
                                   iDataSignAcceptor<T>& data, std::size_t trace_cap, std::uint32_t subdevice_mask,
                                   const ChainGrammar& grammar)
    : Base(output, signs, data, grammar), state_idle_(output), trace_cap_(trace_cap), subdevice_mask_(subdevice_mask)
{
    trace_ = open_trace(kTraceFile);
    if (trace_) trace_buf_ = std::make_unique_for_overwrite<char[]>(kTraceBlock);
    trace("started\n");
    this->current = &state_idle_;
}

template <template <class> class U, class T>
UnpackerCesys<U, T>::~UnpackerCesys()
{
    trace("finish\n");
    if (!trace_) return;
    flush_trace();
    std::fclose(trace_);
}

template <template <class> class U, class T>
std::size_t UnpackerCesys<U, T>::unpack_and_process(const unsigned char* bytes, std::size_t length)
{
    const std::size_t n = length / 2;
    StreamCursor& at = *this->cursor;  // held for the block, as in the word unpacker
    const ExposureGate* gate = this->gate;
    const auto half_at = [bytes](std::size_t i) {
        return static_cast<unsigned short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (half_ == &begin_ && this->current == &this->state_data && !this->due_.pending() &&
            !this->due_.after_ram() && !(gate && gate->closed())) {
            // Nearly every word of an exposure: two halves, the first no escape, that make a data
            // word. Such a word is its two halves' bytes as they stand, so a run of them goes to
            // the chain in one call, as the word unpacker hands its runs; each word's steps are
            // traced as the states would trace them. A data word never closes the measurement.
            const std::size_t first = i;
            while (i + 1 < n) {
                const unsigned short low = half_at(i);
                if (low == kEscape) break;
                const unsigned int word = word_of(half_at(i + 1), low);
                if (!this->is_data_word(word)) break;
                trace_data_word(low, word);
                i += 2;
            }
            if (i != first && this->counts_data()) this->state_data.operate_run(bytes + 2 * first, (i - first) / 2);
            if (i == n) break;
        }
        const unsigned short h = half_at(i);
        if (half_ == &begin_ && h != kEscape && i + 1 < n) {
            // Nearly every word: a first half that is no escape and the half after it, taken
            // here as the two states would take them, in the same steps.
            setStateDataFirst(h);
            at.word_end = 2 * (++i + 1);
            push(word_of(half_at(i), h));
            setStateBegin();
        } else {
            at.word_end = 2 * (i + 1);
            half_->operate(h, *this);
        }
        // The rest of the block after the measurement's close goes nowhere: neither rebuilt
        // nor traced.
        if (gate && gate->closed()) break;
    }
    return n * 2;
}

// After an end sign: idle where no exposure of the measurement is under way. With a measurement
// (a gate) that is the gate's to say, once the end has passed the chain: the sink keeps the one
// rule of when the last sub-device has ended, a measurement that waited for the rest of a cut
// exposure opens the next one at its end, a stream without begin signs has the next exposure
// under way from the end on, and where the board's timer ends the exposures an end ends none.
// Fed directly, it keeps the sub-devices' rule itself: until the last one has ended the others'
// words are still data of this exposure.
template <template <class> class U, class T>
void UnpackerCesys<U, T>::set_state_idle()
{
    if (this->gate) {
        if (this->gate->in_exposure())
            this->current = &this->state_data;
        else
            this->current = &state_idle_;
        return;
    }
    begun_ |= subdevice_bit_;
    ended_ |= subdevice_bit_;
    if (!exposure_complete(begun_, ended_, subdevice_mask_)) {
        this->current = &this->state_data;
        return;
    }
    begun_ = ended_ = 0;
    this->current = &state_idle_;
}

template <template <class> class U, class T>
std::size_t UnpackerCesys<U, T>::held_bytes() const
{
    const std::size_t sign = this->current == &this->state_subdevice ? sizeof(T) : 0;
    const std::size_t half = half_ == &data_first_ || half_ == &ff1_ ? sizeof(unsigned short) : 0;
    return sign + half;
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::drop_partial(bool exposure_open)
{
    // The stream is cut after the halves read: an escape half and the half after it are then a
    // whole word (the half to come would only have told it apart from a longer escape run). The
    // board's old end sign is such a pair, often the last of a read; dropped, the exposure it
    // ends would run on, for the measurement and for the gate, into the stream's next one.
    flushing_ = true;
    pushed_in_step_ = 0;
    if (half_ == &fx1_) {
        push(word_of(fx1_.v, kEscape));
    } else if (half_ == &ff2_) {
        push(word_of(ff2_.v, kEscape));
    } else if (half_ == &fx2_) {
        push(word_of(fx2_.v, kEscape));
        push(word_of(fx2_.u, kEscape));
    }
    flushing_ = false;
    Base::drop_partial(exposure_open);
    half_ = &begin_;
    begun_ = exposure_open ? subdevice_bit_ : 0;
    ended_ = 0;
    number_while_idle_ = false;
    if (!this->stat_block->inside) this->quiet_block = false;
    // The rest of the stream's statistics block is read as its rest: the end it supplies ends
    // the stream's exposure, and leaves the re-assembler idle.
    if (this->stat_block->inside) return;
    if (exposure_open)
        this->current = &this->state_data;
    else
        this->current = &state_idle_;
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::setStateBegin()
{
    pushed_in_step_ = 0;
    half_ = &begin_;
    trace("begin\n");
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::setStateDataFirst(unsigned short first)
{
    pushed_in_step_ = 0;
    data_first_.first = first;
    half_ = &data_first_;
    if (char* at = trace_line()) trace_done(put(put_hex<4>(put(at, "data first with "), first), "\n"));
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::setStateFF1()
{
    pushed_in_step_ = 0;
    half_ = &ff1_;
    trace("ff1\n");
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::setStateFX1(unsigned short v)
{
    pushed_in_step_ = 0;
    fx1_.v = v;
    half_ = &fx1_;
    if (char* at = trace_line()) trace_done(put(put_hex<4>(put(at, "fx1 with "), v), "\n"));
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::setStateFF2(unsigned short v)
{
    pushed_in_step_ = 0;
    ff2_.v = v;
    half_ = &ff2_;
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::setStateFX2(unsigned short u, unsigned short v)
{
    pushed_in_step_ = 0;
    fx2_.v = v;
    fx2_.u = u;
    half_ = &fx2_;
    if (char* at = trace_line()) trace_done(put(put_hex<4>(put(put_hex<4>(put(at, "fx2 with "), u), " "), v), "\n"));
}

// A word the half states held ends in the stream before the halves read after it, which told it
// apart: the measurement's close after it, and with it the board's next start, falls there, and
// those halves are read again.
template <template <class> class U, class T>
void UnpackerCesys<U, T>::push(unsigned int word)
{
    const unsigned k = pushed_in_step_++;
    std::size_t back = 0;
    if (half_ == &fx1_)
        back = flushing_ ? 0 : 2;
    else if (half_ == &ff2_)
        back = k == 0 ? (flushing_ ? 2 : 4) : 0;
    else if (half_ == &fx2_)
        back = k == 0 ? (flushing_ ? 4 : 6) : k == 1 && !flushing_ ? 2 : 0;
    this->cursor->word_end -= back;
    push_word(word);
    this->cursor->word_end += back;
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::push_word(unsigned int word)
{
    // The words a sign takes whole come first, in every state, idle included: the grammar's,
    // as the word unpacker takes them.
    if (this->due_.pending() && !(this->gate && this->gate->closed())) {
        this->take_due(word);
        trace_push(word);
        return;
    }
    if (this->due_.after_ram() && !(this->gate && this->gate->closed())) {
        // A RAM block read while idle ends no exposure the measurement has: its missing end is
        // the gate's to weigh, as an end read while idle.
        if (this->current != &state_idle_) {
            this->after_ram_block(word);
        } else {
            this->due_.ram_followed();
            const bool end = is_control_sign(word) && this->state_data.sign_acceptor(sign_index(word)).ends_exposure();
            if (!end && this->gate) this->supply_end();
        }
    }
    if (this->quiet_block && this->current == &this->state_stat_end && !(this->gate && this->gate->closed()))
        return idle_block_end(word);
    if (this->current == &this->state_stat_end && !(this->gate && this->gate->closed()) &&
        !this->closes_block(word)) {
        // The end a block read in an exposure lacks comes before the word, which is then read as
        // anywhere: where the end leaves the re-assembler idle, as a word read while idle (a
        // statistics block's begin among them).
        this->current = &this->state_data;
        this->stat_block->leave();
        this->supply_end();
        return push_word(word);
    }
    const bool number = this->current == &this->state_subdevice;
    const bool idle = this->current == &state_idle_;
    if (word == control_sign_word<unsigned int>(SignExposureBegin) && (idle || this->current == &this->state_data))
        begun_ |= subdevice_bit_;
    // Every end sign of the stream passes the chain as the word unpacker passes it, idle or not:
    // the gate alone decides what it ends (the measurement's exposure, the rest of one a start
    // cut, the stream's exposure a measurement waits out, or nothing), and the state after it
    // follows the gate (set_state_idle).
    if (idle && this->gate && is_control_sign(word) && this->state_data.sign_acceptor(sign_index(word)).ends_exposure())
        return idle_end(word);
    // While idle a statistics block is read as anywhere, though none of its values reaches the
    // chain: none of them is taken for a sign (a begin), and the end after it, its sign or the
    // one a full block supplies, passes the chain as any end read while idle.
    if (idle && !(this->gate && this->gate->closed()) && is_control_sign(word) &&
        this->state_data.sign_acceptor(sign_index(word)).begins_stat_block()) {
        this->operate_word(word);  // a Nop, as every sign but a begin while idle
        this->quiet_block = true;
        this->set_state_stat();
        trace_push(word);
        return;
    }
    this->operate_word(word);
    if (number) {
        subdevice_bit_ = subdevice_bit(word);
        // A number taken while idle leaves the decoder idle, waiting for the begin.
        if (number_while_idle_) this->current = &state_idle_;
        number_while_idle_ = false;
    } else if (idle && this->current == &this->state_subdevice) {
        number_while_idle_ = true;
    }
    trace_push(word);
}

// An end sign read while idle goes to its acceptor as in the data state. Without a measurement
// (fed directly) an idle re-assembler passes it on as a Nop, as every sign but a begin.
template <template <class> class U, class T>
void UnpackerCesys<U, T>::idle_end(unsigned int word)
{
    if (this->gate) {
        if (!this->gate->closed())
            this->state_data.sign_acceptor(sign_index(word)).accept_sign(this->state_data.output(), *this);
    } else {
        this->operate_word(word);
    }
    trace_push(word);
}

// The word after a statistics block read while idle: the exposure's end, its sign or the one a
// full block supplies before another word, is an end read while idle; a word other than the end
// is then read again.
template <template <class> class U, class T>
void UnpackerCesys<U, T>::idle_block_end(unsigned int word)
{
    this->quiet_block = false;
    // An exposure the board began at a mark inside the block (its timer's) is under way: the
    // block's end is its end, read as after any block.
    if (this->gate && this->gate->in_exposure()) return push_word(word);
    this->stat_block->leave();
    this->current = &state_idle_;
    if (is_control_sign(word) && this->state_data.sign_acceptor(sign_index(word)).ends_exposure()) return idle_end(word);
    if (this->gate && !this->gate->closed()) {
        this->cursor->word_end -= sizeof(T);
        this->state_data.sign_acceptor(SignEndOfMeasure).accept_sign(this->state_data.output(), *this);
        this->cursor->word_end += sizeof(T);
    }
    push_word(word);
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::trace_done(const char* end)
{
    const auto n = static_cast<std::size_t>(end - (trace_buf_.get() + trace_held_));
    trace_held_ += n;
    trace_bytes_ += n;
    if (trace_bytes_ >= trace_cap_) {
        flush_trace();
        std::fclose(trace_);
        trace_ = nullptr;
        log<Log1::Info>("cesys.txt reached its size limit, the 16-bit stream is no longer traced\n");
    }
}

template <template <class> class U, class T>
void UnpackerCesys<U, T>::flush_trace()
{
    if (trace_held_ != 0) std::fwrite(trace_buf_.get(), 1, trace_held_, trace_);
    trace_held_ = 0;
}

template class UnpackerCesys<Unpacker, unsigned int>;

}  // namespace dp
