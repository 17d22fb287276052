#include "device/GPX_Dummy.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>

#include "api/Exception.h"
#include "api/Log.h"
#include "api/SetupMistake.h"
#include "dp/RecordingReading.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Hexadecimal tokens from a file through a large buffer: the replay runs at the reader
// thread's full rate, so no formatted read per word. A conversion accepts what "%08x" accepts
// for these files: blanks, then at most 8 characters of an optional sign, an optional 0x or
// 0X after a leading 0, and hexadecimal digits; a '-' negates modulo 2^32. A token of 16
// digits is two conversions.
class HexSource {
public:
    explicit HexSource(std::FILE* f) : f_(f) {}

    void rewind() { seek(0); }
    // Continues at a file offset that offset() gave after a conversion.
    void seek(std::uint64_t offset) {
        std::fseek(f_, static_cast<long>(offset), SEEK_SET);
        std::clearerr(f_);
        base_ = offset;
        pos_ = len_ = 0;
        buf_[0] = kEnd;
    }
    // The file offset of the next character to convert.
    std::uint64_t offset() const { return base_ + pos_; }

    bool next8(std::uint32_t& out) {
        // The token is converted on a local pointer, with no check of the buffer's end per
        // character: the buffer holds the most a conversion looks at, or the file's last
        // characters and the stop after them.
        for (;;) {
            const unsigned char* p = buf_ + pos_;
            const unsigned char* const end = buf_ + len_;
            while (p != end && is_space(*p)) ++p;
            pos_ = static_cast<std::size_t>(p - buf_);
            const std::size_t left = len_ - pos_;
            if (left >= kLongest) break;
            if (!refill()) {
                if (left == 0) return false;
                break;
            }
        }
        const unsigned char* p = buf_ + pos_;
        if (len_ - pos_ >= 8 && eight_digits(p, out)) {
            pos_ += 8;
            return true;
        }
        int width = 8;
        bool negative = false;
        if (*p == '-' || *p == '+') {
            negative = *p == '-';
            ++p;
            --width;
        }
        std::uint32_t v = 0;
        int digits = 0;
        if (*p == '0') {
            // The 0 of a prefix is a digit of its own: "0x" alone converts to 0. A sign and
            // the 0 leave room for the x.
            ++p;
            --width;
            ++digits;
            if (*p == 'x' || *p == 'X') {
                ++p;
                --width;
            }
        }
        for (int d; width > 0 && (d = hex_value(*p)) >= 0; ++p, --width) {
            v = v << 4 | static_cast<std::uint32_t>(d);
            ++digits;
        }
        pos_ = static_cast<std::size_t>(p - buf_);
        if (digits == 0) return false;
        out = negative ? 0u - v : v;
        return true;
    }

private:
    // The characters a conversion may look at: 8 and the one that ends it.
    static constexpr std::size_t kLongest = 9;
    // After the last character read: no blank, sign or digit, so a token stops there.
    static constexpr unsigned char kEnd = 0;
    static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static int hex_value(int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // The recordings' common token, eight hexadecimal digits, converted from its eight
    // characters at once (the first the most significant) rather than one by one. They are
    // taken from the two aligned 8-byte words that hold them: a race detector checks each of
    // those as one access, an unaligned one byte by byte.
    bool eight_digits(const unsigned char* p, std::uint32_t& out) const {
        static_assert(std::endian::native == std::endian::little, "the first character is the load's low byte");
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHigh = 0x80 * kOnes;
        const std::size_t at = static_cast<std::size_t>(p - buf_);
        const unsigned shift = 8 * static_cast<unsigned>(at % 8);
        const unsigned char* const word = std::assume_aligned<8>(buf_ + (at - at % 8));
        std::uint64_t first, second;
        std::memcpy(&first, word, sizeof first);
        std::memcpy(&second, word + 8, sizeof second);
        const std::uint64_t x = shift == 0 ? first : first >> shift | second << (64 - shift);
        if ((x & kHigh) != 0) return false;
        // With every byte below 0x80, adding a constant to each carries into no other byte:
        // the high bit of b + (0x80 - lo) says b >= lo, that of b + (0x7F - hi) says b > hi.
        const auto within = [x](std::uint64_t lo, std::uint64_t hi) {
            return (x + (0x80 - lo) * kOnes) & ~(x + (0x7F - hi) * kOnes) & kHigh;
        };
        const std::uint64_t letters = within('A', 'F') | within('a', 'f');
        if ((within('0', '9') | letters) != kHigh) return false;
        // A digit's value is its low nibble, a letter's that and 9.
        std::uint64_t v = (x & 0x0F * kOnes) + (letters >> 7) * 9;
        v = (v & 0x000F000F000F000Fu) << 4 | (v & 0x0F000F000F000F00u) >> 8;
        v = (v & 0x000000FF000000FFu) << 8 | (v & 0x00FF000000FF0000u) >> 16;
        out = static_cast<std::uint32_t>((v & 0xFFFF) << 16 | (v >> 32 & 0xFFFF));
        return true;
    }
    // Keeps the characters not yet converted and reads more after them; false when the file
    // gave none.
    bool refill() {
        const std::size_t left = len_ - pos_;
        std::memmove(buf_, buf_ + pos_, left);
        base_ += pos_;
        pos_ = 0;
        const std::size_t n = std::fread(buf_ + left, 1, kSize - left, f_);
        len_ = left + n;
        buf_[len_] = kEnd;
        return n > 0;
    }

    static constexpr std::size_t kSize = 1 << 16;
    std::FILE* f_;
    // Room for the stop after the last character, and for the aligned word after the one
    // that holds it (eight_digits).
    alignas(8) unsigned char buf_[kSize + 16] = {kEnd};
    std::uint64_t base_ = 0;  // the file offset of buf_[0]
    std::size_t pos_ = 0, len_ = 0;
};

// Replays the file endlessly: a failed conversion rewinds it. When a whole pass from the
// start converted nothing, there is no word to give; without that stop a file of tokens that
// never convert would keep the FIFO read, and with it the device teardown, spinning forever.
// Such a pass rewinds too: a failed conversion may have taken a sign, and the next call must
// not start after it.
class Replay {
public:
    explicit Replay(std::FILE* f) : src_(f) {}
    bool next(std::uint32_t& w) {
        for (;;) {
            if (src_.next8(w)) {
                produced_ = true;
                return true;
            }
            const bool again = produced_;
            rewind();
            if (!again) return false;
        }
    }
    void rewind() {
        src_.rewind();
        produced_ = false;
    }
    // Continues at `offset` (after a conversion of this pass, which then has words), skipping
    // `conversions` more.
    void seek(std::uint64_t offset, std::uint64_t conversions) {
        src_.seek(offset);
        produced_ = true;
        for (std::uint32_t w = 0; conversions > 0 && src_.next8(w); --conversions) {
        }
    }

private:
    HexSource src_;
    bool produced_ = false;
};

}  // namespace

class CGPX_Dummy::FpgaDummy::FileReader32 final : public iFileReader {
public:
    explicit FileReader32(std::FILE* f) : replay_(f) {}
    bool getNext(std::uint32_t& word) override { return replay_.next(word); }
    void rewind() override { replay_.rewind(); }
    void seek(std::uint64_t offset, std::uint64_t conversions) override { replay_.seek(offset, conversions); }

private:
    Replay replay_;
};

class CGPX_Dummy::FpgaDummy::FileReader64 final : public iFileReader {
public:
    explicit FileReader64(std::FILE* f) : replay_(f) {}
    bool getNext(std::uint32_t& word) override {
        if (have_high_) {
            have_high_ = false;
            word = high_;
            return true;
        }
        std::uint32_t hi = 0, lo = 0;
        if (!replay_.next(hi) || !replay_.next(lo)) return false;
        high_ = hi;
        have_high_ = true;
        word = lo;
        return true;
    }
    void rewind() override {
        replay_.rewind();
        have_high_ = false;
    }
    void seek(std::uint64_t offset, std::uint64_t conversions) override {
        replay_.seek(offset, conversions);
        have_high_ = false;
    }
    bool at_word_start() const override { return !have_high_; }

private:
    Replay replay_;
    std::uint32_t high_ = 0;
    bool have_high_ = false;
};

class CGPX_Dummy::FpgaDummy::EmptySignGenerator32 final : public iEmptySignGenerator {
public:
    long generateEmptySign(unsigned char* buffer) override {
        const std::uint32_t w = 0xFFFFFFFEu;
        std::memcpy(buffer, &w, sizeof w);
        return sizeof w;
    }
    bool isBufferLenSufficient(long length) override { return length > 3; }
};

class CGPX_Dummy::FpgaDummy::EmptySignGenerator64 final : public iEmptySignGenerator {
public:
    long generateEmptySign(unsigned char* buffer) override {
        const std::uint64_t w = 0xFFFFFFFFFFFFFFFEull;
        std::memcpy(buffer, &w, sizeof w);
        return sizeof w;
    }
    bool isBufferLenSufficient(long length) override { return length > 7; }
};

namespace {
class Register29 final : public CGPX_Dummy::FpgaDummy::i0x1d_register_value {
public:
    explicit Register29(std::uint32_t v) : v_(v) {}
    std::uint32_t get_value() override { return v_; }

private:
    std::uint32_t v_;
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// FpgaDummy

CGPX_Dummy::FpgaDummy::FpgaDummy(CGPX_Dummy_::iFpgaIterationsListenerAcceptor& acceptor, const std::string& path)
    : acceptor_(acceptor), path_(path) {
    // The code's text is the same for every way the file fails; the line logged beside it says
    // which file was tried and what is wrong with it.
    file_.reset(std::fopen(path.c_str(), "r"));
    if (!file_) {
        const int reason = errno;
        log_setup_mistake("Cannot read the simulation data file (TDC:SimulationDataFile) %s: %s\n",
                          path_as_tried(path).c_str(), std::strerror(reason));
        throw error::NoSimFile("src/GPX_Dummy[333]: FpgaDummy");
    }
    char token[17] = {};
    if (std::fscanf(file_.get(), "%16s", token) != 1) {
        log_setup_mistake("The simulation data file %s holds no word\n", path_as_tried(path).c_str());
        throw error::NoSimFile("src/GPX_Dummy[361]: FpgaDummy");
    }
    std::rewind(file_.get());
    const std::size_t len = std::strlen(token);
    if (len == 8) {
        reader_ = std::make_unique<FileReader32>(file_.get());
        empty_ = std::make_unique<EmptySignGenerator32>();
        reg29_ = std::make_unique<Register29>(0);
        fill_ = &FpgaDummy::fill<FileReader32>;
    } else if (len == 16) {
        reader_ = std::make_unique<FileReader64>(file_.get());
        empty_ = std::make_unique<EmptySignGenerator64>();
        reg29_ = std::make_unique<Register29>(0x5A);
        fill_ = &FpgaDummy::fill<FileReader64>;
        wide_ = true;
    } else {
        log_setup_mistake("The simulation data file %s begins with the token \"%s\" of %zu characters; its words "
                          "are tokens of 8 hexadecimal digits (32-bit words) or 16 (64-bit words)\n",
                          path_as_tried(path).c_str(), token, len);
        throw error::NoSimFile("src/GPX_Dummy[358]: FpgaDummy");
    }
    identity_ = identity_of(path_);
    file_slots_ = count_pass_slots();
    timed_ = file_slots_ == 0;
    hold_period();
    acceptor_.setListener(this);
}

CGPX_Dummy::FpgaDummy::FileIdentity CGPX_Dummy::FpgaDummy::identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

bool CGPX_Dummy::FpgaDummy::read_file_again() {
    // A file gone or unreadable leaves the recording as the board read it last.
    const FileIdentity now = identity_of(path_);
    if (now == identity_ || now == FileIdentity{}) return false;
    identity_ = now;
    // Another file put at the path is read where it holds words of the same width; one rewritten
    // in place is read through the file the board has open.
    std::unique_ptr<std::FILE, FileCloser> other(std::fopen(path_.c_str(), "r"));
    char token[17] = {};
    if (other && std::fscanf(other.get(), "%16s", token) == 1 && std::strlen(token) == (wide_ ? 16u : 8u)) {
        std::rewind(other.get());
        file_ = std::move(other);
        if (wide_)
            reader_ = std::make_unique<FileReader64>(file_.get());
        else
            reader_ = std::make_unique<FileReader32>(file_.get());
    }
    log<Log1::Info>("src/GPX_Dummy: The simulation data file %s changed: it is read again from its start\n",
                    path_.c_str());
    // The recording starts afresh: its period, the words held of it, the halves planned for it
    // and what was learnt of it.
    file_slots_ = count_pass_slots();
    period_.clear();
    hold_period();
    pos_ = start_pos_ = 0;
    first_pass_.reset();
    next_pass_.reset();
    pass_ = start_pass_ = nullptr;
    if (halves_planned_) plan_half_words();
    learnt_how_.reset();
    without_ends_ = without_begins_ = false;
    return true;
}

void CGPX_Dummy::FpgaDummy::hold_period() {
    if (file_slots_ == 0 || file_slots_ > kHeldSlots) return;
    period_.resize(file_slots_);
    for (std::uint32_t& w : period_) {
        if (!reader_->getNext(w)) {
            period_.clear();  // the file changed under the count: it is read as it comes
            break;
        }
    }
    reader_->rewind();
}

CGPX_Dummy::FpgaDummy::~FpgaDummy() = default;

bool CGPX_Dummy::FpgaDummy::InitFPGA(const char*) { return true; }

bool CGPX_Dummy::FpgaDummy::ResetFPGA() {
    std::lock_guard<std::mutex> g(lock_);
    reader_->rewind();
    pos_ = 0;
    if (first_pass_) {
        pass_ = first_pass_.get();
        sender_ = {};
        in_plan_ = true;
    }
    return true;
}

std::uint64_t CGPX_Dummy::FpgaDummy::count_pass_slots() {
    // One pass of the file: the conversions up to the first that fails, one 32-bit slot each.
    // A 64-bit word is two conversions, so after an odd number of them a word takes its high
    // half from the pass's end and its low half from the next pass's start: the replay then
    // repeats only after two passes.
    // Every kCheckpointEvery conversions the file offset is kept, so that a close seeks there.
    auto src = std::make_unique<HexSource>(file_.get());
    src->rewind();
    checkpoints_.clear();
    std::uint64_t conversions = 0;
    bool signless = true;
    for (std::uint32_t w = 0;; ++conversions) {
        if (conversions % kCheckpointEvery == 0) checkpoints_.push_back(src->offset());
        if (!src->next8(w)) break;
        // Every sign, of 32 or 64 bits or escaped in a stream of 16-bit halves, holds a half of
        // all ones.
        if ((w >> 16) == 0xFFFFu || (w & 0xFFFFu) == 0xFFFFu) signless = false;
    }
    signless_.store(signless);
    pass_conversions_ = conversions;
    src->rewind();
    reader_->rewind();
    return wide_ && (conversions & 1) ? 2 * conversions : conversions;
}

void CGPX_Dummy::FpgaDummy::measurement_closed(std::uint64_t stream_bytes) {
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    if (file_slots_ == 0) return;
    // What was read past the close is delivered again by the next start.
    if (pass_) {
        const auto [word, pass] = word_after(start_pos_, start_pass_, stream_bytes / 2);
        pos_ = word;
        pass_ = pass;
        sender_ = {};
        in_plan_ = pass->cut_before(word);
        return;
    }
    std::uint64_t slots = stream_bytes / 4;
    if (wide_) slots &= ~std::uint64_t{1};
    const std::uint64_t target = (start_pos_ + slots % file_slots_) % file_slots_;
    seek(target);
}

void CGPX_Dummy::FpgaDummy::seek(std::uint64_t slot) {
    // Whatever the position in the file, a close costs a seek and at most kCheckpointEvery
    // conversions: it runs under the control thread's state lock. In a 64-bit file the slot is
    // at a word's start, where the conversions taken are the slots delivered.
    pos_ = slot;
    if (!period_.empty()) return;
    const std::uint64_t conversion = slot % pass_conversions_;
    const std::uint64_t k = conversion / kCheckpointEvery;
    reader_->seek(checkpoints_[k], conversion - k * kCheckpointEvery);
}

bool CGPX_Dummy::FpgaDummy::ends_exposures_by_time() const {
    std::lock_guard<std::mutex> g(lock_);
    return file_slots_ == 0 || without_ends_;
}

bool CGPX_Dummy::FpgaDummy::last_end_at_decoding() {
    // What was read ahead before the timer ran is the first timed exposure's; the exposures the
    // timer ended since hold the words of their time each, read or not yet read, and so does the
    // one under way: their ends stay where the board made them.
    std::lock_guard<std::mutex> g(lock_);
    return timed_ && !timer_ended_;
}

bool CGPX_Dummy::FpgaDummy::SetRegister(unsigned int address, Fpga_::RegData value) {
    if (address == 23) {
        // Outside our lock: the acceptor takes its own, and its StartReading reaches us.
        acceptor_.setIterationNumber(static_cast<int>(value.value));
        iterations_.store(value.value);
    }
    return true;
}

bool CGPX_Dummy::FpgaDummy::GetRegister(unsigned int address, Fpga_::RegData& value) {
    std::lock_guard<std::mutex> g(lock_);
    value = address == 29 ? reg29_->get_value() : 0u;
    return true;
}

std::uint64_t CGPX_Dummy::FpgaDummy::GetRequiredBufferSize() { return 512; }

void CGPX_Dummy::FpgaDummy::resetIterations() {
    std::lock_guard<std::mutex> g(lock_);
    running_ = true;
    remaining_ = iterations_.load();
    pending_end_ = ExposureEnd::kNone;
    // A recording that, read through, brings no end as the pipeline reads it (learn_reading) is
    // timed from every start on, and so is a file of no word.
    timed_ = file_slots_ == 0 || without_ends_;
    start_pos_ = pos_;
    start_pass_ = pass_;
    exposure_end_ = std::chrono::steady_clock::now() + exposure_time_;
    delivered_in_exposure_ = false;
    timer_ended_ = false;
}

void CGPX_Dummy::FpgaDummy::setExposureTime(std::uint64_t ms) {
    // The board's timer holds 32 bits: a negative time is its low 32 bits, some seven weeks.
    std::lock_guard<std::mutex> g(lock_);
    exposure_time_ = std::chrono::milliseconds(static_cast<std::int64_t>(ms & 0xFFFFFFFFu));
    timer_set_ = true;
}

void CGPX_Dummy::FpgaDummy::interruptExposure() {
    std::lock_guard<std::mutex> g(lock_);
    // Nothing runs: an interrupt has nothing to end.
    if (!running_) return;
    running_ = false;
    pending_end_ = ExposureEnd::kFinal;
}

CFPGA::ExposureEnd CGPX_Dummy::FpgaDummy::take_exposure_end() {
    std::lock_guard<std::mutex> g(lock_);
    const ExposureEnd e = pending_end_;
    pending_end_ = ExposureEnd::kNone;
    return e;
}

bool CGPX_Dummy::FpgaDummy::stream_without_signs() { return signless_.load(); }

bool CGPX_Dummy::FpgaDummy::recording_without_begins() {
    std::lock_guard<std::mutex> g(lock_);
    return without_begins_;
}

void CGPX_Dummy::FpgaDummy::learn_reading(const dp::DecodingDescription& decoding) {
    learn_reading(dp::sign_reading_for(decoding));
}

void CGPX_Dummy::FpgaDummy::learn_reading(const dp::SignReading& how) {
    std::lock_guard<std::mutex> g(lock_);
    read_file_again();
    if (learnt_how_ && *learnt_how_ == how) return;
    dp::RecordingReading r;
    if (!period_.empty())
        r = dp::read_recording(period_.data(), period_.size(), wide_, how);
    else if (file_slots_ != 0)
        r = read_file_recording(how);
    learnt_how_ = std::make_unique<dp::SignReading>(how);
    learnt_passes_ = r.passes;
    without_ends_ = !r.ends;
    without_begins_ = r.ends && !r.begins;
}

unsigned CGPX_Dummy::FpgaDummy::reading_passes() const {
    std::lock_guard<std::mutex> g(lock_);
    return learnt_passes_;
}

dp::RecordingReading CGPX_Dummy::FpgaDummy::read_file_recording(const dp::SignReading& how) {
    // The period's slots converted piece by piece, a pass at a time: the reading costs a
    // conversion of the file per pass it reads and a piece's memory, whatever the length.
    auto src = std::make_unique<HexSource>(file_.get());
    constexpr std::size_t kPiece = std::size_t{1} << 16;  // even: whole 64-bit words
    std::vector<std::uint32_t> piece(kPiece);
    const auto pass = [&](auto& visit) {
        src->rewind();
        std::uint64_t left = file_slots_;
        bool converted = true;
        while (left > 0) {
            std::size_t n = 0;
            while (n < kPiece && left > 0) {
                std::uint32_t w = 0;
                if (src->next8(w)) {
                    piece[n++] = w;
                    --left;
                    converted = true;
                    continue;
                }
                // The file ends (a 64-bit file of an odd count repeats after two passes of
                // it); one that converts nothing from its start changed under the count.
                if (!converted) left = 0;
                converted = false;
                src->rewind();
            }
            if (wide_) n &= ~std::size_t{1};
            visit(piece.data(), n);
        }
    };
    const dp::RecordingReading r = dp::read_recording_passes(pass, wide_, how);
    // The replay goes on where it stood.
    seek(pos_);
    return r;
}

bool CGPX_Dummy::FpgaDummy::begins_without_sign() {
    std::lock_guard<std::mutex> g(lock_);
    return timed_ && timer_set_;
}

template <class Reader>
long CGPX_Dummy::FpgaDummy::fill(unsigned char* buffer, long capacity) {
    auto& reader = static_cast<Reader&>(*reader_);
    if (file_slots_ == 0) return 0;  // nothing converts: no word, and no pass to tell of
    long written = 0;
    while (written < capacity) {
        if (pos_ == file_slots_) {
            // The recording starts again. A held period is replayed from memory: its file stays
            // rewound, and a pass of a short file costs no seek (a system call per pass, which
            // a file of a few words would make hundreds of thousands of times a second).
            if (period_.empty()) reader.rewind();
            pos_ = 0;
        }
        if (!period_.empty()) {
            const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(capacity - written), file_slots_ - pos_);
            std::memcpy(buffer + 4 * written, period_.data() + pos_, 4 * n);
            written += static_cast<long>(n);
            pos_ += n;
            continue;
        }
        std::uint32_t w = 0;
        if (!reader.getNext(w)) break;
        std::memcpy(buffer + 4 * written, &w, sizeof w);
        ++written;
        ++pos_;
    }
    return written;
}

void CGPX_Dummy::FpgaDummy::stream_in_half_words() {
    std::lock_guard<std::mutex> g(lock_);
    if (halves_planned_) return;
    halves_planned_ = true;
    plan_half_words();
}

void CGPX_Dummy::FpgaDummy::plan_half_words() {
    // A recording too long to hold is sent as it is converted, in plain halves; so is one in
    // which every word has the escape as its low half: no place of it has the sender in the
    // same state in every pass. (README: what it does not do.) Either replay is not the
    // recording as written, and the user hears of it once.
    if (wide_ || file_slots_ == 0) return;
    const char* plain_because = nullptr;
    const auto plain_low = [](std::uint32_t w) { return static_cast<std::uint16_t>(w) != dp::half_words::kEscape; };
    if (period_.empty())
        plain_because = file_slots_ > kHeldSlots ? "it holds more than 4194304 words" : "it changed while it was read";
    else if (std::none_of(period_.begin(), period_.end(), plain_low))
        plain_because = "the low half of every word is FFFF";
    if (plain_because) {
        log<Log1::Info>("src/GPX_Dummy: The simulation data file %s goes to the 16-bit stream as plain halves (%s): "
                        "runs of FFFFFFFF and words whose low half is FFFF are read out of step\n",
                        path_.c_str(), plain_because);
        return;
    }
    const auto plan = [this](dp::half_words::Encoder& sender) {
        auto pass = std::make_unique<HalfWordPass>();
        pass->words = period_.size();
        std::uint64_t missing = 0;
        for (std::size_t i = 0; i < period_.size(); ++i) {
            const bool cut = cut_alike(sender, i);
            const unsigned halves = sender.halves(period_[i]);
            missing += 2 - halves;
            if (halves != 2 || !cut)
                pass->listed.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(halves), cut, missing});
        }
        return pass;
    };
    dp::half_words::Encoder sender;
    first_pass_ = plan(sender);
    // From the pass's last word with a plain low half on, the sender goes the same way in every
    // pass: it comes into every later pass in the state it left the first in.
    next_pass_ = plan(sender);
    pass_ = start_pass_ = first_pass_.get();
    sender_ = {};
    in_plan_ = pass_->cut_before(pos_);
    tell_words_left_out();
}

void CGPX_Dummy::FpgaDummy::tell_words_left_out() const {
    const auto left_out = [](const HalfWordPass& pass) {
        std::uint64_t n = 0;
        const HalfWordPass::Listed* first = nullptr;
        for (const auto& l : pass.listed) {
            if (l.halves != 0) continue;
            if (!first) first = &l;
            ++n;
        }
        return std::make_pair(n, first);
    };
    const auto [in_first, first_of_first] = left_out(*first_pass_);
    const auto [in_later, first_of_later] = left_out(*next_pass_);
    const HalfWordPass::Listed* first = first_of_first ? first_of_first : first_of_later;
    if (!first) return;
    // Counted from 1, as a user counts the file's words.
    log<Log1::Info>("src/GPX_Dummy: The 16-bit stream cannot carry word %llu of %llu (%08X) of the simulation data "
                    "file %s: the board leaves it out; words left out: %llu of the first pass, %llu of every later "
                    "one\n",
                    static_cast<unsigned long long>(first->word) + 1, static_cast<unsigned long long>(file_slots_),
                    static_cast<unsigned>(period_[first->word]), path_.c_str(),
                    static_cast<unsigned long long>(in_first), static_cast<unsigned long long>(in_later));
}

std::vector<CGPX_Dummy::FpgaDummy::HalfWordPass::Listed>::const_iterator
CGPX_Dummy::FpgaDummy::HalfWordPass::from(std::uint64_t word) const {
    return std::lower_bound(listed.begin(), listed.end(), word,
                            [](const Listed& l, std::uint64_t w) { return l.word < w; });
}

bool CGPX_Dummy::FpgaDummy::HalfWordPass::cut_before(std::uint64_t word) const {
    const auto it = from(word);
    return it == listed.end() || it->word != word || it->cut_before;
}

std::uint64_t CGPX_Dummy::FpgaDummy::HalfWordPass::halves_before(std::uint64_t word) const {
    const auto it = from(word);
    return 2 * word - (it == listed.begin() ? 0 : std::prev(it)->missing);
}

std::uint64_t CGPX_Dummy::FpgaDummy::HalfWordPass::word_at(std::uint64_t h) const {
    std::uint64_t lo = 0, hi = words;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (halves_before(mid) <= h)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

std::pair<std::uint64_t, const CGPX_Dummy::FpgaDummy::HalfWordPass*> CGPX_Dummy::FpgaDummy::word_after(
    std::uint64_t start, const HalfWordPass* pass, std::uint64_t halves) const {
    // The sender started afresh at `start`; until it meets the plan it may have sent other
    // halves than planned. A word not wholly consumed is sent again.
    dp::half_words::Encoder sender;
    std::uint64_t pos = start;
    for (;;) {
        if (pos == file_slots_) {
            pos = 0;
            pass = next_pass_.get();
        }
        if (pass->cut_before(pos) && cut_alike(sender, pos)) break;
        const unsigned k = sender.halves(period_[pos]);
        if (k > halves) return {pos, pass};
        halves -= k;
        ++pos;
    }
    std::uint64_t base = pass->halves_before(pos);
    const std::uint64_t rest = pass->halves_before(pass->words) - base;
    if (halves >= rest) {
        halves -= rest;
        pass = next_pass_.get();
        base = 0;
        halves %= pass->halves_before(pass->words);
    }
    return {pass->word_at(base + halves), pass};
}

bool CGPX_Dummy::FpgaDummy::cut_alike(const dp::half_words::Encoder& sender, std::uint64_t word) const {
    // Both senders send the same halves up to where neither holds a word: the re-assembler then
    // reads the same words whether the stream is cut here (it hands on the words it holds and
    // starts afresh) or goes on. A word held before a word of a plain low half is such a place:
    // the end of a pass whose last word is 0xFFFFFFFF, before a begin.
    dp::half_words::Encoder going_on = sender, afresh;
    for (std::uint64_t k = 0; k <= period_.size(); ++k) {
        if (going_on.at_cut() && afresh.at_cut()) return true;
        const std::uint32_t w = period_[(word + k) % period_.size()];
        if (going_on.halves(w) != afresh.halves(w)) return false;
    }
    return false;
}

bool CGPX_Dummy::FpgaDummy::cut_here() const {
    if (sender_.at_cut()) return true;
    if (pos_ == file_slots_) return in_plan_ ? next_pass_->cut_before(0) : cut_alike(sender_, 0);
    return in_plan_ ? pass_->cut_before(pos_) : cut_alike(sender_, pos_);
}

long CGPX_Dummy::FpgaDummy::fill_halves(unsigned char* buffer, long capacity) {
    // A read ends only where the re-assembler reads the same words whether the stream is cut
    // there or goes on: what was taken after the last such place is taken back and sent by the
    // next read.
    struct Cut {
        long written;
        std::uint64_t pos;
        const HalfWordPass* pass;
        dp::half_words::Encoder sender;
        bool in_plan;
    };
    long written = 0;
    Cut cut{0, pos_, pass_, sender_, in_plan_};
    for (;;) {
        if (pos_ == file_slots_) {
            pos_ = 0;
            pass_ = next_pass_.get();
        }
        if (cut_here()) {
            cut = {written, pos_, pass_, sender_, in_plan_};
            // A sender that started afresh where the plan holds words follows it from the first
            // place where both may be cut.
            if (!in_plan_) in_plan_ = pass_->cut_before(pos_);
        }
        const auto next = pass_->from(pos_);
        const std::uint64_t listed_at = next == pass_->listed.end() ? file_slots_ : next->word;
        if (in_plan_ && listed_at > pos_) {
            // The words up to the next listed one go whole, as they are held: a copy. A read may
            // end before each; the sender then stands as one that starts afresh at the last.
            const auto n = std::min<std::uint64_t>(listed_at - pos_, static_cast<std::uint64_t>(capacity - written) / 2);
            if (n == 0) break;
            std::memcpy(buffer + 2 * written, period_.data() + pos_, 4 * n);
            written += static_cast<long>(2 * n);
            pos_ += n;
            sender_ = {};
            cut = {written - 2, pos_ - 1, pass_, sender_, true};
            sender_.halves(period_[pos_ - 1]);
            continue;
        }
        const std::uint32_t w = period_[pos_];
        dp::half_words::Encoder after = sender_;
        const unsigned h = after.halves(w);
        if (written + static_cast<long>(h) > capacity) break;
        std::memcpy(buffer + 2 * written, &w, 2 * h);  // the low half first
        written += static_cast<long>(h);
        ++pos_;
        sender_ = after;
    }
    if (!cut_here()) {
        written = cut.written;
        pos_ = cut.pos;
        pass_ = cut.pass;
        sender_ = cut.sender;
        in_plan_ = cut.in_plan;
    }
    return written;
}

long CGPX_Dummy::FpgaDummy::ReadFromPipe(unsigned char* buffer, long length) {
    std::lock_guard<std::mutex> g(lock_);
    if (!empty_->isBufferLenSufficient(length)) return 0;
    if (!running_) return empty_->generateEmptySign(buffer);
    // An exposure's time runs in wall time from its first delivered word, as a board's timer
    // runs while a slow reader keeps its words waiting: one that has delivered none yet (a
    // reader that came late to its first read, or one held on a full pipe right after the last
    // end) has not begun, so no end comes with no word since the last.
    if (timed_ && timer_set_ && pending_end_ == ExposureEnd::kNone && delivered_in_exposure_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= exposure_end_) {
            // The exposure's time has passed: its end goes to the decoding after the words
            // delivered so far.
            exposure_end_ = now + exposure_time_;
            delivered_in_exposure_ = false;
            if (remaining_ > 1) {
                --remaining_;
                pending_end_ = ExposureEnd::kNextBegins;
                timer_ended_ = true;
            } else {
                remaining_ = 0;
                running_ = false;
                pending_end_ = ExposureEnd::kFinal;
            }
            return 0;
        }
    }
    // Whole words only: an end reported between two reads never falls inside a 64-bit word.
    const long slots = wide_ ? length / 8 * 2 : length / 4;
    const long bytes = pass_ ? 2 * fill_halves(buffer, length / 2) : 4 * (this->*fill_)(buffer, slots);
    if (bytes > 0 && !delivered_in_exposure_) {
        // The exposure's time counts from its first word on.
        delivered_in_exposure_ = true;
        exposure_end_ = std::chrono::steady_clock::now() + exposure_time_;
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// CGPX_Dummy

CGPX_Dummy::CGPX_Dummy(int, const std::string& name) : iGpx(name) {}

CGPX_Dummy::~CGPX_Dummy() = default;

std::uint16_t CGPX_Dummy::load(std::uint32_t r) const {
    auto it = fpga_.find(r);
    return it == fpga_.end() ? 0 : it->second;
}

std::uint16_t CGPX_Dummy::fpga_register(std::uint32_t r) const {
    Guard g(access_lock());
    return load(r);
}

std::uint16_t CGPX_Dummy::mode_word() const {
    Guard g(access_lock());
    return mode_word_;
}

int CGPX_Dummy::SetMode(std::uint16_t tmode, std::uint8_t bits, std::uint32_t time_tag) {
    Guard g(access_lock());
    mode_word_ = build_mode_word(mode_word_, tmode, bits, time_tag);
    return 0;
}

void CGPX_Dummy::SetMode(std::uint16_t flags) {
    Guard g(access_lock());
    mode_flags_ = flags;
}

int CGPX_Dummy::SetMode(std::uint16_t, std::uint16_t) { return 0; }

bool CGPX_Dummy::WriteRegister(std::uint16_t address, std::uint32_t value) {
    Guard g(access_lock());
    if (value > 0x0FFFFFFFu || address > 31) return false;
    if (address == 15) {
        store(30, value & 0xFF);
        if (value & 2)
            for (auto& e : gpx_) e.second = 0;
        return true;
    }
    if (address == 8 || address == 9) {
        log_message("GPX", "ERROR - Invalid address.");
        return false;
    }
    gpx_[address] = value;
    return true;
}

std::uint32_t CGPX_Dummy::ReadRegister(std::uint16_t address) {
    Guard g(access_lock());
    if (address == 13 || address == 14 || address == 15) return 0;
    if ((address & 0xF) == 0) return 0x80;
    auto it = gpx_.find(address);
    return it == gpx_.end() ? 0 : it->second;
}

std::uint32_t CGPX_Dummy::ReadFlags() {
    Guard g(access_lock());
    return load(30);
}

bool CGPX_Dummy::WriteFlags(std::uint16_t flags) {
    Guard g(access_lock());
    store(30, flags);
    return true;
}

int CGPX_Dummy::StartReading() {
    Guard g(access_lock());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    store(20, 9);
    store(22, static_cast<std::uint16_t>(mode_word_ + mode_flags_));
    store(21, 4);
    listener_.load()->resetIterations();
    return 0;
}

int CGPX_Dummy::SetTimer(std::uint64_t ms) {
    Guard g(access_lock());
    store(32, ms & 0xFFFF);
    store(33, (ms >> 16) & 0xFFFF);
    listener_.load()->setExposureTime(ms);
    return 0;
}

int CGPX_Dummy::SetStartTimer(std::uint16_t t) {
    Guard g(access_lock());
    store(44, t);
    return 0;
}

bool CGPX_Dummy::FireStart() {
    Guard g(access_lock());
    store(21, 64);
    return true;
}

bool CGPX_Dummy::SetLaserTimer(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint32_t d,
                               std::uint16_t e) {
    Guard g(access_lock());
    store(50, a);
    store(51, b);
    store(52, c);
    store(53, d & 0xFFFF);
    store(54, d >> 16);
    store(55, e);
    return true;
}

int CGPX_Dummy::SetTimeRangeExtender(std::uint32_t period, std::uint32_t separation, std::uint16_t timer) {
    Guard g(access_lock());
    store(59, period & 0xFFFF);
    store(60, period >> 16);
    store(61, separation & 0xFFFF);
    store(62, separation >> 16);
    store(63, timer);
    return 0;
}

void CGPX_Dummy::InterruptTimer() { listener_.load()->interruptExposure(); }

int CGPX_Dummy::SetStartDivider(std::uint32_t) { return 0; }

bool CGPX_Dummy::SetCorrections(const std::vector<std::uint32_t>& values) {
    Guard g(access_lock());
    corrections_count_ = values.size();
    for (std::size_t j = 0; j < values.size(); ++j) {
        const auto r = static_cast<std::uint32_t>(64 + 2 * j);
        store(r, values[j] & 0xFFFF);
        store(r + 1, (values[j] >> 16) & 127);
    }
    return true;
}

bool CGPX_Dummy::GetCorrections(std::vector<std::uint32_t>& values) const {
    Guard g(access_lock());
    values.resize(corrections_count_);
    for (std::size_t j = 0; j < corrections_count_; ++j) {
        const auto r = static_cast<std::uint32_t>(64 + 2 * j);
        values[j] = static_cast<std::uint32_t>(load(r)) | static_cast<std::uint32_t>(load(r + 1)) << 16;
    }
    return true;
}

bool CGPX_Dummy::ReadSegments(std::uint16_t* buffer, std::uint16_t count, bool alternate) {
    Guard g(access_lock());
    const std::uint32_t base = alternate ? 96 : 64;
    for (std::uint32_t k = 0; k < 2u * count; ++k) buffer[k] = load(base + k);
    return true;
}

int CGPX_Dummy::GetStartPeriod(std::uint32_t& first, std::uint32_t& second) {
    first = 1;
    second = 0;
    return 0;
}

int CGPX_Dummy::GetTagPeriod(std::uint32_t& first, std::uint32_t& second) {
    first = 1;
    second = 0;
    return 0;
}

std::uint32_t CGPX_Dummy::getStartMeasureCounter() { return 0xFFFFFFFFu; }

void CGPX_Dummy::setListener(CGPX_Dummy_::iFpgaIterationsListener* l) { listener_.store(l ? l : &empty_); }

void CGPX_Dummy::setIterationNumber(int n) {
    iterations_.store(n);
    iterations_copy_.store(n);
}
