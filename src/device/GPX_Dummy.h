#pragma once
// The simulated hardware: a GPX access that keeps everything it is given in register images,
// and an FPGA whose FIFO replays a text file of hexadecimal data words. While a measurement
// runs the board delivers the file's words endlessly, replaying it from its start at its end.
// It keeps no model of the decoding: the decoding says where it closed the measurement
// (measurement_closed), and the board puts its file position there (a seek to a file offset it
// kept when it first read the file, wherever the close is), so the next start continues with
// the word after the close and what was read past it is delivered again. How the running
// pipeline reads the recording it learns from that pipeline's own sign reader run over the
// file's words (learn_reading, from the decoding's description), for a recording of any length,
// once per recording and reading, and again whenever the reading or the file changes (a file
// rewritten or replaced is read again from its start): a recording that, read through, brings no
// end has its timer end the exposures of every measurement from the start; one that brings
// ends but no begin has the decoding told so at every start (recording_without_begins), and
// the exposures are begun at the start and at each end. No measurement judges the recording
// again. An exposure's time runs in wall time from its first delivered word, and no end comes
// with no word delivered since the last; ends are reported beside the words
// (take_exposure_end); the measurement's last end (the timer's or an interrupt's) falls where
// the decoding stands while the timer has ended none of its exposures (last_end_at_decoding).
// As a board does, an interrupt ends the running exposure and stops the delivery there. Where
// the decoding reads the stream as a board of device class 1 or 3 sends it (16-bit halves with
// escapes, stream_in_half_words), the board sends the held words so.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/EndingMutex.h"
#include "device/FPGA.h"
#include "device/GPX.h"
#include "dp/chain/HalfWordEscape.h"

namespace dp {
struct DecodingDescription;
struct SignReading;
struct RecordingReading;
}

namespace CGPX_Dummy_ {

class iFpgaIterationsListener {
public:
    virtual ~iFpgaIterationsListener() = default;
    virtual void resetIterations() = 0;
    // The exposure time the timer was set to, and an interrupt of the running exposure.
    virtual void setExposureTime(std::uint64_t ms) = 0;
    virtual void interruptExposure() = 0;
};

class iFpgaIterationsListenerAcceptor {
public:
    virtual ~iFpgaIterationsListenerAcceptor() = default;
    virtual void setListener(iFpgaIterationsListener* l) = 0;
    virtual void setIterationNumber(int n) = 0;
};

}  // namespace CGPX_Dummy_

class CGPX_Dummy : public iGpx, public CGPX_Dummy_::iFpgaIterationsListenerAcceptor {
public:
    class EmptyListener final : public CGPX_Dummy_::iFpgaIterationsListener {
    public:
        void resetIterations() override {}
        void setExposureTime(std::uint64_t) override {}
        void interruptExposure() override {}
    };

    class FpgaDummy;

    CGPX_Dummy(int index, const std::string& name);
    ~CGPX_Dummy() override;

    int SetMode(std::uint16_t tmode, std::uint8_t bits, std::uint32_t time_tag) override;
    void SetMode(std::uint16_t flags) override;
    int SetMode(std::uint16_t mode_word, std::uint16_t alu_timeout) override;
    bool WriteRegister(std::uint16_t address, std::uint32_t value) override;
    std::uint32_t ReadRegister(std::uint16_t address) override;
    std::uint32_t ReadFlags() override;
    int StartReading() override;
    int SetTimer(std::uint64_t milliseconds) override;
    bool ReadSegments(std::uint16_t* buffer, std::uint16_t count, bool alternate) override;
    bool FireStart() override;
    void InterruptTimer() override;
    bool SetCorrections(const std::vector<std::uint32_t>& values) override;
    bool GetCorrections(std::vector<std::uint32_t>& values) const override;
    bool SetLaserTimer(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint32_t d,
                       std::uint16_t e) override;
    int SetStartTimer(std::uint16_t t) override;
    int SetTimeRangeExtender(std::uint32_t period, std::uint32_t separation, std::uint16_t timer) override;
    int SetStartDivider(std::uint32_t divider) override;
    int GetStartPeriod(std::uint32_t& first, std::uint32_t& second) override;
    int GetTagPeriod(std::uint32_t& first, std::uint32_t& second) override;
    bool WriteFlags(std::uint16_t flags) override;
    std::uint32_t getStartMeasureCounter() override;

    void setListener(CGPX_Dummy_::iFpgaIterationsListener* l) override;
    void setIterationNumber(int n) override;

    // Inspection of the images (tests, diagnostics).
    std::uint16_t fpga_register(std::uint32_t r) const;
    std::uint16_t mode_word() const;
    int iteration_number() const { return iterations_.load(); }

private:
    void store(std::uint32_t r, std::uint32_t v) { fpga_[r] = static_cast<std::uint16_t>(v); }
    std::uint16_t load(std::uint32_t r) const;

    std::uint16_t mode_word_ = 0;
    std::uint16_t mode_flags_ = 0;
    std::map<std::uint32_t, std::uint16_t> fpga_;
    std::map<std::uint16_t, std::uint32_t> gpx_;
    std::size_t corrections_count_ = 0;
    std::atomic<int> iterations_{1};
    std::atomic<int> iterations_copy_{1};
    EmptyListener empty_;
    std::atomic<CGPX_Dummy_::iFpgaIterationsListener*> listener_{&empty_};
};

class CGPX_Dummy::FpgaDummy : public CFPGA, public CGPX_Dummy_::iFpgaIterationsListener {
public:
    class iFileReader {
    public:
        virtual ~iFileReader() = default;
        // The next 32-bit word, replaying the file from its start when it ends; false once a
        // whole pass over the file converted no word.
        virtual bool getNext(std::uint32_t& word) = 0;
        virtual void rewind() = 0;
        // Continues at a file offset after a conversion of the pass, skipping `conversions`
        // more; the next word starts there.
        virtual void seek(std::uint64_t offset, std::uint64_t conversions) = 0;
        // False while the high half of a 64-bit word is still to come.
        virtual bool at_word_start() const { return true; }
    };
    class iEmptySignGenerator {
    public:
        virtual ~iEmptySignGenerator() = default;
        virtual long generateEmptySign(unsigned char* buffer) = 0;
        virtual bool isBufferLenSufficient(long length) = 0;
    };
    class i0x1d_register_value {
    public:
        virtual ~i0x1d_register_value() = default;
        virtual std::uint32_t get_value() = 0;
    };

    class FileReader32;
    class FileReader64;
    class EmptySignGenerator32;
    class EmptySignGenerator64;

    FpgaDummy(CGPX_Dummy_::iFpgaIterationsListenerAcceptor& acceptor, const std::string& path);
    ~FpgaDummy() override;

    bool InitFPGA(const char* firmware) override;
    bool ResetFPGA() override;
    using CFPGA::GetRegister;
    using CFPGA::SetRegister;
    bool SetRegister(unsigned int address, Fpga_::RegData value) override;
    bool GetRegister(unsigned int address, Fpga_::RegData& value) override;
    std::uint64_t GetRequiredBufferSize() override;
    long ReadFromPipe(unsigned char* buffer, long length) override;
    virtual void resetIterations() override;
    void setExposureTime(std::uint64_t ms) override;
    void interruptExposure() override;
    ExposureEnd take_exposure_end() override;
    // Once the timer ends the exposures, as long as it has ended none of them: the exposure
    // under way holds what the replay read ahead of the decoding, untimed.
    bool last_end_at_decoding() override;
    bool begins_without_sign() override;
    void measurement_closed(std::uint64_t stream_bytes) override;
    bool stream_without_signs() override;
    bool recording_without_begins() override;
    // How the running decoding reads the signs (dp::sign_reading_for of its description): the
    // board reads its recording through with that reading (dp::read_recording_passes), the
    // words it holds or, for a recording too long to hold, the file converted piece by piece,
    // and keeps what it found until the reading or the file changes (a reading like the last
    // one, of a file that did not change, costs a look at the file's identity). A recording
    // that, read through, brings no end has the timer end the exposures of every measurement
    // from its start; one that brings ends but no begin has it begin them.
    void learn_reading(const dp::DecodingDescription& decoding);
    void learn_reading(const dp::SignReading& how);
    // The passes the last reading took (diagnostics, the benchmark).
    unsigned reading_passes() const;
    void stream_in_half_words() override;
    // Words enough for the decoding to work on while the reader tops them up.
    std::uint64_t read_ahead() override { return kReadAhead; }
    static constexpr std::uint64_t kReadAhead = 64 * 1024;
    // Whether the timer ends the exposures: the recording, as the running pipeline reads it
    // through, brings no end, or the file holds no word.
    bool ends_exposures_by_time() const;
    // The width of the file's words: 32 or 64 bits.
    unsigned word_bits() const { return wide_ ? 64 : 32; }
    const std::string& path() const { return path_; }

private:
    struct FileCloser {
        void operator()(std::FILE* f) const {
            if (f) std::fclose(f);
        }
    };

    // The word loop over the concrete reader chosen at construction: no virtual call per word.
    template <class Reader>
    long fill(unsigned char* buffer, long capacity_words);
    // The same for a stream of 16-bit halves: the halves written.
    long fill_halves(unsigned char* buffer, long capacity_halves);

    // A pass of the recording sent as 16-bit halves (dp::half_words::Encoder), from the sender's
    // state at its first word: nearly every word goes as its two halves, and a read may end
    // before it. The others are listed: a word sent short (the last of a five-half escape, or
    // one that cannot be sent there), and one before which a read must not end, the
    // re-assembler holding words there that what follows tells apart. Reads end only where it
    // holds nothing: whether the decoding starts afresh there (a start, the board's end) or goes
    // on, it reads the same words.
    struct HalfWordPass {
        struct Listed {
            std::uint32_t word;     // its index in the pass
            std::uint8_t halves;    // sent of it: 0, 1 or 2
            bool cut_before;        // a read may end before it
            std::uint64_t missing;  // halves not sent of the pass's words up to it, it included
        };
        std::vector<Listed> listed;
        std::uint64_t words = 0;
        // The first listed word at or after `word`.
        std::vector<Listed>::const_iterator from(std::uint64_t word) const;
        bool cut_before(std::uint64_t word) const;
        // Halves sent of the pass's words before `word`.
        std::uint64_t halves_before(std::uint64_t word) const;
        // The last word with at most `h` halves sent before it.
        std::uint64_t word_at(std::uint64_t h) const;
    };
    // Plans the passes from the held words (under lock_): the first after the board's start,
    // where the sender starts afresh at the recording's first word, and every later one, where
    // it comes from the pass before. Left null (plain words) where they cannot be planned.
    void plan_half_words();
    // Logs the first word the plan leaves out, and how many, where it leaves any out.
    void tell_words_left_out() const;
    bool halves_planned_ = false;  // under lock_
    // Whether the re-assembler reads the same words from `word` on (of the held ones, round the
    // pass) when the stream is cut before it as when it goes on, `sender` having sent those
    // before; and so at the replay position (under lock_).
    bool cut_alike(const dp::half_words::Encoder& sender, std::uint64_t word) const;
    bool cut_here() const;
    // The word after the close of a measurement that started at `start` in `pass` and consumed
    // `halves` of the stream, and the pass it falls in.
    std::pair<std::uint64_t, const HalfWordPass*> word_after(std::uint64_t start, const HalfWordPass* pass,
                                                             std::uint64_t halves) const;
    std::unique_ptr<HalfWordPass> first_pass_, next_pass_;
    // Under lock_, in a stream of halves: the pass under way and the one the running measurement
    // started in; the sender's state, and whether it follows the planned pass (a start after a
    // close may fall where the plan holds words: the sender starts afresh there and follows the
    // plan from the first place where both hold none).
    const HalfWordPass* pass_ = nullptr;
    const HalfWordPass* start_pass_ = nullptr;
    dp::half_words::Encoder sender_;
    bool in_plan_ = true;
    // The 32-bit slots after which the replay repeats: one pass of the file, or two.
    std::uint64_t count_pass_slots();
    // Puts the replay at a slot of its period (under lock_).
    void seek(std::uint64_t slot);
    static constexpr std::uint64_t kCheckpointEvery = 1024;
    long (FpgaDummy::*fill_)(unsigned char*, long) = nullptr;
    bool wide_ = false;  // 64-bit words

    CGPX_Dummy_::iFpgaIterationsListenerAcceptor& acceptor_;
    std::string path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<iFileReader> reader_;
    std::unique_ptr<iEmptySignGenerator> empty_;
    std::unique_ptr<i0x1d_register_value> reg29_;
    // The conversions of one pass, and the file offset before every kCheckpointEvery-th.
    std::uint64_t pass_conversions_ = 0;
    // The words of the replay's period, converted once where they are few enough
    // (kHeldSlots): a replay of a short file, read round and round, then costs a copy, not a
    // conversion, per word. Longer files are converted as they are read.
    static constexpr std::uint64_t kHeldSlots = std::uint64_t{1} << 22;
    std::vector<std::uint32_t> period_;
    void hold_period();
    std::vector<std::uint64_t> checkpoints_;
    // The file holds no sign (set with the pass, while no measurement runs).
    std::atomic<bool> signless_{false};
    // What the file at path_ was when the board last read it through: a start that finds it
    // changed (rewritten in place, or another file put there) reads it again from its start,
    // as a new recording (under lock_).
    struct FileIdentity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_s = 0, mtime_ns = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    FileIdentity identity_;
    static FileIdentity identity_of(const std::string& path);
    // Reads the file again where it changed since: answers whether it did.
    bool read_file_again();
    std::atomic<std::uint32_t> iterations_{1};
    mutable mt2::EndingMutex lock_;
    // Under lock_: a measurement runs (from a start to an interrupt, the decoding's close or
    // the timer's last end); the replay position (32-bit slots from the start of its period),
    // where the running measurement started and the slots of one period (count_pass_slots); the
    // timer ends the measurement's exposures; the timer's exposure time (none until it is set),
    // the running exposure's end and the exposures still to deliver; an end not yet handed to
    // the reader.
    bool running_ = false;
    std::uint64_t pos_ = 0;
    std::uint64_t start_pos_ = 0;
    std::uint64_t file_slots_ = 0;
    bool timed_ = false;
    bool timer_set_ = false;
    std::chrono::milliseconds exposure_time_{0};
    std::chrono::steady_clock::time_point exposure_end_{};
    std::uint32_t remaining_ = 0;
    ExposureEnd pending_end_ = ExposureEnd::kNone;
    // What learn_reading found of the recording read through, and the reading it read with
    // (none yet: nothing learnt): no end, or ends but no begin, in the passes that repeat.
    std::unique_ptr<dp::SignReading> learnt_how_;
    unsigned learnt_passes_ = 0;
    bool without_ends_ = false;
    bool without_begins_ = false;
    // The recording read through from the file, piece by piece (under lock_): no copy is held.
    dp::RecordingReading read_file_recording(const dp::SignReading& how);
    bool delivered_in_exposure_ = false;  // the running exposure has delivered a word
    bool timer_ended_ = false;            // the timer has ended an exposure of the measurement
};
