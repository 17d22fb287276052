#include "device/GPX_Dummy.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "api/Exception.h"
#include "api/Log.h"
#include "dp/SubdeviceEnds.h"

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

    void rewind() {
        std::fseek(f_, 0, SEEK_SET);
        std::clearerr(f_);
        pos_ = len_ = 0;
    }

    bool next8(std::uint32_t& out) {
        int c;
        while ((c = peek()) >= 0 && is_space(c)) ++pos_;
        int width = 8;
        bool negative = false;
        if (c == '-' || c == '+') {
            negative = c == '-';
            ++pos_;
            --width;
            c = peek();
        }
        std::uint32_t v = 0;
        int digits = 0;
        if (c == '0') {
            // The 0 of a prefix is a digit of its own: "0x" alone converts to 0.
            ++pos_;
            --width;
            ++digits;
            c = peek();
            if (width > 0 && (c == 'x' || c == 'X')) {
                ++pos_;
                --width;
            }
        }
        while (width > 0 && (c = peek()) >= 0) {
            const int d = hex_value(c);
            if (d < 0) break;
            v = v << 4 | static_cast<std::uint32_t>(d);
            ++pos_;
            --width;
            ++digits;
        }
        if (digits == 0) return false;
        out = negative ? 0u - v : v;
        return true;
    }

private:
    static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static int hex_value(int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    int peek() {
        if (pos_ == len_) {
            len_ = std::fread(buf_, 1, sizeof buf_, f_);
            pos_ = 0;
            if (len_ == 0) return -1;
        }
        return buf_[pos_];
    }

    std::FILE* f_;
    unsigned char buf_[1 << 16];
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

private:
    HexSource src_;
    bool produced_ = false;
};

constexpr std::uint32_t kSubdeviceFollows = 0xFFFFFFF2u;
constexpr std::uint32_t kStatBegin = 0xFFFFFFFBu;
// Words of a statistics block; each is a value, whatever its form.
constexpr unsigned kStatWords = 64;
constexpr std::uint32_t kRamBegin = 0xFFFFFFFDu;
constexpr std::uint32_t kExposureBegin = 0xFFFFFFFCu;
constexpr std::uint32_t kExposureEndNew = 0xFFFFFFF0u;
constexpr std::uint32_t kExposureEndOld = 0xFFFFFFFFu;

}  // namespace

class CGPX_Dummy::FpgaDummy::FileReader32 final : public iFileReader {
public:
    explicit FileReader32(std::FILE* f) : replay_(f) {}
    bool getNext(std::uint32_t& word) override { return replay_.next(word); }
    void rewind() override { replay_.rewind(); }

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
    bool at_word_start() const override { return !have_high_; }

private:
    Replay replay_;
    std::uint32_t high_ = 0;
    bool have_high_ = false;
};

namespace {

// The framing both decoders give a word: a block's values, a sub-device number, the words
// after a FLIM mark or a pulse-identifier sign are taken whole, whatever their form, and an
// exposure is complete by the decoders' sub-device rule.
class FramedSearch {
public:
    using Framing = CGPX_Dummy::FpgaDummy::Framing;
    void set(const Framing& f) { f_ = f; }

    // Whether the next word is one where the board may put a sign of its own.
    bool at_sign_position() const { return !number_follows_ && taken_ == 0; }

    // Word w (a 32-bit word, or the low and high halves of a 64-bit one); true when it
    // completes an exposure.
    bool word(std::uint32_t w, std::uint32_t high, bool wide) {
        if (number_follows_) {
            number_follows_ = false;
            subdevice_ = w;
            return false;
        }
        if (taken_) {
            --taken_;
            return false;
        }
        // In 64-bit streams a sign is the whole word, except the board's sub-device sign,
        // which carries the number in its high half.
        const bool sign = (w & 0xFFFFFFF0u) == 0xFFFFFFF0u && (!wide || high == 0xFFFFFFFFu || w == kSubdeviceFollows);
        if (!sign) return false;
        switch (w) {
        case kSubdeviceFollows:
            if (wide && high != 0xFFFFFFFFu)
                subdevice_ = high;
            else
                number_follows_ = true;
            return false;
        case kStatBegin:
            taken_ = wide ? f_.stat_words64 : kStatWords;
            return false;
        case kRamBegin:
            if (f_.ram_blocks) taken_ = wide ? kRamValues / 2 : kRamValues;
            return false;
        case kExposureBegin:
            begun_ |= bit();
            return false;
        case kExposureEndNew:
            return end();
        case kExposureEndOld:
            return !wide && f_.end_ff && end();
        case 0xFFFFFFF6u:
            if (f_.flim_durations) {
                if (!wide) taken_ = 2;  // a most-significant-part mark: a high and a low word
            } else if (f_.pulse_id) {
                taken_ = wide ? 1 : 3;  // a skipped word, then the identifier's two halves
            }
            return false;
        case 0xFFFFFFF9u:
            if (f_.flim_durations && !wide) taken_ = 2;
            return false;
        case 0xFFFFFFF7u:
        case 0xFFFFFFF8u:
            if (f_.flim_durations && !wide) taken_ = 1;
            return false;
        default:
            return false;
        }
    }

private:
    static constexpr unsigned kRamValues = 2048;
    std::uint32_t bit() const { return f_.subdevices ? dp::subdevice_bit(subdevice_) : 1u; }
    bool end() {
        begun_ |= bit();
        ended_ |= bit();
        if (!dp::exposure_complete(begun_, ended_, f_.subdevices ? f_.subdevice_mask : 1u)) return false;
        begun_ = ended_ = 0;
        return true;
    }

    Framing f_;
    std::uint32_t subdevice_ = 0;
    std::uint32_t begun_ = 0;
    std::uint32_t ended_ = 0;
    unsigned taken_ = 0;  // words still to come that are taken whole
    bool number_follows_ = false;
};

}  // namespace

class CGPX_Dummy::FpgaDummy::EndOfStreamFinder32 final : public iEndOfStreamFinder {
public:
    bool isAtEnd(std::uint32_t w) override { return search_.word(w, 0, false); }
    bool at_sign_position() const override { return search_.at_sign_position(); }
    void set_framing(const Framing& f) override { search_.set(f); }

private:
    FramedSearch search_;
};

// Sees the halves of 64-bit words, low half first, and judges a word at its high half.
class CGPX_Dummy::FpgaDummy::EndOfStreamFinder64 final : public iEndOfStreamFinder {
public:
    bool isAtEnd(std::uint32_t w) override {
        if (low_next_) {
            low_ = w;
            low_next_ = false;
            return false;
        }
        low_next_ = true;
        return search_.word(low_, w, true);
    }
    bool at_sign_position() const override { return low_next_ && search_.at_sign_position(); }
    void set_framing(const Framing& f) override { search_.set(f); }
    // The reader starts again with a low half after a rewind.
    void realign() { low_next_ = true; }

private:
    FramedSearch search_;
    std::uint32_t low_ = 0;
    bool low_next_ = true;
};

namespace {

// Whether one pass of the replay, as far as it converts, ends an exposure. The file position
// is left at the start.
template <class Finder>
bool replay_ends_an_exposure(std::FILE* f, bool wide) {
    auto src = std::make_unique<HexSource>(f);
    Finder finder;
    bool found = false;
    std::uint32_t high = 0, low = 0;
    while (!found) {
        if (!wide) {
            if (!src->next8(low)) break;
            found = finder.isAtEnd(low);
        } else {
            if (!src->next8(high) || !src->next8(low)) break;
            found = finder.isAtEnd(low);
            found = finder.isAtEnd(high) || found;
        }
    }
    std::rewind(f);
    return found;
}

}  // namespace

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
    : acceptor_(acceptor) {
    file_.reset(std::fopen(path.c_str(), "r"));
    if (!file_) throw error::NoSimFile("src/GPX_Dummy[333]: FpgaDummy");
    char token[17] = {};
    if (std::fscanf(file_.get(), "%16s", token) != 1) throw error::NoSimFile("src/GPX_Dummy[361]: FpgaDummy");
    std::rewind(file_.get());
    const std::size_t len = std::strlen(token);
    if (len == 8) {
        reader_ = std::make_unique<FileReader32>(file_.get());
        finder_ = std::make_unique<EndOfStreamFinder32>();
        empty_ = std::make_unique<EmptySignGenerator32>();
        reg29_ = std::make_unique<Register29>(0);
        fill_ = &FpgaDummy::fill<FileReader32, EndOfStreamFinder32>;
        timed_ = !replay_ends_an_exposure<EndOfStreamFinder32>(file_.get(), false);
    } else if (len == 16) {
        reader_ = std::make_unique<FileReader64>(file_.get());
        finder_ = std::make_unique<EndOfStreamFinder64>();
        empty_ = std::make_unique<EmptySignGenerator64>();
        reg29_ = std::make_unique<Register29>(0x5A);
        fill_ = &FpgaDummy::fill<FileReader64, EndOfStreamFinder64>;
        wide_ = true;
        timed_ = !replay_ends_an_exposure<EndOfStreamFinder64>(file_.get(), true);
    } else {
        throw error::NoSimFile("src/GPX_Dummy[358]: FpgaDummy");
    }
    acceptor_.setListener(this);
}

CGPX_Dummy::FpgaDummy::~FpgaDummy() = default;

bool CGPX_Dummy::FpgaDummy::InitFPGA(const char*) { return true; }

bool CGPX_Dummy::FpgaDummy::ResetFPGA() {
    std::lock_guard<std::mutex> g(lock_);
    reader_->rewind();
    if (wide_) static_cast<EndOfStreamFinder64&>(*finder_).realign();
    return true;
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

void CGPX_Dummy::FpgaDummy::set_framing_source(std::function<Framing()> source) {
    std::lock_guard<std::mutex> g(lock_);
    framing_source_ = std::move(source);
}

void CGPX_Dummy::FpgaDummy::resetIterations() {
    std::lock_guard<std::mutex> g(lock_);
    if (framing_source_) finder_->set_framing(framing_source_());
    remaining_.store(iterations_.load());
    interrupted_ = false;
    // Without a timer (never set) the file replays as it is.
    begin_due_ = timed_ && timer_set_;
    exposure_end_ = std::chrono::steady_clock::now() + exposure_time_;
}

void CGPX_Dummy::FpgaDummy::setExposureTime(std::uint64_t ms) {
    // A negative time set as unsigned: far beyond any measurement, without overflowing the clock.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
    std::lock_guard<std::mutex> g(lock_);
    exposure_time_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest)));
    timer_set_ = true;
}

void CGPX_Dummy::FpgaDummy::interruptExposure() {
    std::lock_guard<std::mutex> g(lock_);
    interrupted_ = true;
}

long CGPX_Dummy::FpgaDummy::write_sign(unsigned char* buffer, std::uint32_t sign) {
    finder_->isAtEnd(sign);
    if (!wide_) {
        std::memcpy(buffer, &sign, sizeof sign);
        return 4;
    }
    const std::uint64_t w = 0xFFFFFFFF00000000ull | sign;
    std::memcpy(buffer, &w, sizeof w);
    finder_->isAtEnd(0xFFFFFFFFu);
    return 8;
}

template <class Reader, class Finder>
long CGPX_Dummy::FpgaDummy::fill(unsigned char* buffer, long capacity) {
    auto& reader = static_cast<Reader&>(*reader_);
    auto& finder = static_cast<Finder&>(*finder_);
    long written = 0;
    std::uint32_t remaining = remaining_.load();
    while (written < capacity && remaining != 0) {
        std::uint32_t w = 0;
        if (!reader.getNext(w)) break;
        std::memcpy(buffer + 4 * written, &w, sizeof w);
        ++written;
        if (finder.isAtEnd(w)) remaining = remaining_.fetch_sub(1) - 1;
    }
    return written;
}

long CGPX_Dummy::FpgaDummy::ReadFromPipe(unsigned char* buffer, long length) {
    std::lock_guard<std::mutex> g(lock_);
    if (!empty_->isBufferLenSufficient(length)) return 0;
    if (remaining_.load() == 0) {
        // Nothing runs: an interrupt has nothing left to end.
        interrupted_ = false;
        return empty_->generateEmptySign(buffer);
    }
    // A sign goes in between words only, never between the halves of a 64-bit word, nor
    // between a sign and its number or into a block.
    if (reader_->at_word_start() && finder_->at_sign_position()) {
        if (interrupted_) {
            // The board stops at an interrupt: the running exposure ends, no other follows.
            interrupted_ = false;
            remaining_.store(0);
            return write_sign(buffer, kExposureEndNew);
        }
        if (begin_due_) {
            begin_due_ = false;
            return write_sign(buffer, kExposureBegin);
        }
        if (timed_ && timer_set_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= exposure_end_) {
                exposure_end_ = now + exposure_time_;
                begin_due_ = remaining_.fetch_sub(1) > 1;
                return write_sign(buffer, kExposureEndNew);
            }
        }
    }
    return 4 * (this->*fill_)(buffer, length / 4);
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
