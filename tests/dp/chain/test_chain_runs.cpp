// Runs of data elements through the configurable pipeline: the unpacker hands consecutive
// data words on as one run, and every chain member that takes a run whole must leave the
// same events, in the same order among the signs, as when each element passes alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/GenId.h"
#include "device/Capabilities.h"
#include "device/DLD.h"
#include "dp/chain/ChainBuilder.h"
#include "dp/chain/ControlSignAcceptors.h"
#include "dp/ControlSigns.h"
#include "dp/chain/DataSignAcceptor.h"
#include "dp/chain/DecoArithmetic.h"
#include "dp/chain/DecoCalibration.h"
#include "dp/chain/DecoStartCounter.h"
#include "dp/chain/DecoTransformation.h"
#include "dp/chain/FpgaStreamUnpacker.h"
#include "support/output_recorder.h"
#include "udps/BufferPipe.h"
#include "udps/DataPipe.h"

namespace {

// The families that take runs whole, and one that leaves them to its single form.
static_assert(dp::declares_batch<dp2::DataElementAcceptorDecoShift<dp::DataElementAcceptorUniversalAdapter>,
                                 dp::DldDataElement>);
// The same class declares a batch form for DLD elements and none for TDC elements, so a run taken
// whole is a matter of member and element type together.
static_assert(!dp::declares_batch<dp2::DataElementAcceptorDecoShift<dp::DataElementAcceptorUniversalAdapter>,
                                  dp::TdcDataElement>);
static_assert(dp::declares_batch<dp2::DataElementAcceptorDecoModuloApplier<dp::DataElementAcceptorUniversalAdapter>,
                                 dp::TdcDataElement>);
static_assert(
    dp::declares_batch<dp2::DataElementAcceptorDecoStartCounterSCL0<dp::DataElementAcceptorUniversalAdapter>,
                       dp::TdcDataElement>);

// Events are compared as text, so two events count as equal when the fields written here agree; a
// field left out of the line cannot make a case fail.
std::string text(const iProcessorDataOutput::TdcEvent& e)
{
    return "tdc " + std::to_string(e.subdevice) + " " + std::to_string(e.channel) + " " +
           std::to_string(e.start_counter) + " " + std::to_string(e.time_tag) + " " + std::to_string(e.time) + " " +
           std::to_string(e.master_rst_counter);
}

std::string text(const iProcessorDataOutput::DldEvent& e)
{
    return "dld " + std::to_string(e.subdevice) + " " + std::to_string(e.channel) + " " +
           std::to_string(e.start_counter) + " " + std::to_string(e.time_tag) + " " + std::to_string(e.x) + " " +
           std::to_string(e.y) + " " + std::to_string(e.time);
}

// Everything the registry hands its pipes, in order.
class LogPipe final : public iDataPipe {
public:
    // The id comes from the registry's own GenId and goes back to it in the destructor, so the
    // registry must still be alive then. In decode the log is declared after the registry and dies
    // before it, so the destructor must not write to log_.
    LogPipe(GenId& gen, std::vector<std::string>& log) : gen_(gen), id_(gen.take_id()), log_(log) {}
    ~LogPipe() override { gen_.ret_id(id_); }
    void push() override { log_.push_back("push"); }
    void alloc() override { log_.push_back("alloc"); }
    void millis_count_up(bool h) override { log_.push_back("tick " + std::to_string(h)); }
    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override { log_.push_back(text(e)); }
    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { log_.push_back(text(e)); }
    void push_dld_pixel(int x, int y, int t, unsigned c) override
    {
        log_.push_back("pixel " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(t) + " " +
                       std::to_string(c));
    }
    // Logs that a statistics record came and where it stands among the events, not what it holds.
    void push_statistics(statistics_t*) override { log_.push_back("stat"); }
    int get_id() const override { return id_; }
    int read_data(void**, unsigned) override { return -9000; }

private:
    GenId& gen_;
    int id_;
    std::vector<std::string>& log_;
};

class NullEom final : public dp::EOMAcceptor {
public:
    void eom(const dp::EomReport&) override {}
};

// Hands every element of a run on alone, so that the chain behind it sees single elements only.
class OneByOne final : public dp::DataElementAcceptorDeco {
public:
    using DataElementAcceptorDeco::DataElementAcceptorDeco;
    // No accept method is overridden here: the splitting of runs is what the base decorator does
    // for a member that declares no batch form of its own.
    std::string get_description() override { return "[one by one] -> " + next().get_description(); }
};

class Caps final : public Fpga_::CapabilitiesBase {
};

// Each case starts from a fresh set of these records and changes only what its chain needs; decode
// then reads them as const, so all decodes of a case see the same settings.
struct Records {
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    BurstParams burst;
    FlimParams flim;
    dp::RefMeasurementData refs;
    Records()
    {
        refs.fill(-1);
        // Goes into build_control_sign_table in decode and so has to fit the sign words that
        // sign() puts into the stream.
        tdc.new_signs = true;
    }
};

// The sign is made at the width of the stream and only then widened to the common 64-bit type;
// bytes_of later writes just the low bits that belong to the stream.
std::uint64_t sign(unsigned bits, unsigned index)
{
    return bits == 64 ? dp::control_sign_word<std::uint64_t>(index) : dp::control_sign_word<std::uint32_t>(index);
}

// An exposure of long runs of data words (across the run length and the registry's cache)
// between every kind of sign that changes what an event carries or when it is pushed.
std::vector<std::uint64_t> stream(unsigned bits, const std::function<std::uint64_t(std::mt19937&)>& data)
{
    // The fixed seed gives the same words on every call, so a failure repeats.
    std::mt19937 rnd(7);
    std::vector<std::uint64_t> w;
    auto run = [&](std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) w.push_back(data(rnd));
    };
    // The second exposure meets whatever state the first left in the chain, such as sub-device 3
    // and a falling counter edge as the last one seen. Each exposure has 1121 data words and 9
    // words of signs and sub-device number, so the stream is 2260 words long.
    for (int exposure = 0; exposure < 2; ++exposure) {
        w.push_back(sign(bits, dp::SignExposureBegin));
        run(300);
        w.push_back(sign(bits, dp::SignMillisecond));
        run(1);
        w.push_back(sign(bits, dp::SignCounterFalling));
        run(129);
        w.push_back(sign(bits, dp::SignMasterRst));
        w.push_back(sign(bits, dp::SignCounterRising));
        run(127);
        w.push_back(sign(bits, dp::SignSubDeviceFollow));
        // The sub-device number has to be the very next word after its sign; a data word put
        // between them would be taken for the number.
        w.push_back(3);
        run(500);
        w.push_back(sign(bits, dp::SignCounterFalling));
        run(64);
        w.push_back(sign(bits, dp::SignEndOfMeasure));
    }
    return w;
}

// Writes each word lowest byte first and drops what lies above the stream's width: 0x01020304 at
// 32 bits becomes 04 03 02 01.
std::vector<unsigned char> bytes_of(unsigned bits, const std::vector<std::uint64_t>& words)
{
    std::vector<unsigned char> b;
    for (std::uint64_t x : words)
        for (unsigned k = 0; k < bits / 8; ++k) b.push_back(static_cast<unsigned char>(x >> (8 * k)));
    return b;
}

// Registry sends the output through BufferPipeList to a LogPipe, so its caching is part of what is
// compared; Recorder takes the chain's output calls directly.
enum class Output { Registry, Recorder };

// The stream through the chain the records describe, batched in reads of odd sizes or with
// every element alone; answers all the output saw.
template <class T>
std::vector<std::string> decode(const Records& r, const std::vector<unsigned char>& bytes, Output to, bool alone)
{
    BufferPipeList reg;
    std::vector<std::string> log;
    reg.add_pipe(std::make_shared<LogPipe>(reg.gen_id(), log));
    dptest::OutputRecorder rec;
    NullEom eom;
    // The cast gives both branches the interface as their common type; the two classes are
    // otherwise unrelated operands.
    iProcessorDataOutput& out = to == Output::Registry ? static_cast<iProcessorDataOutput&>(reg) : rec;
    dp::bulk_file::NoBulkFile bulk;
    FlimParams flim;
    const std::uint32_t scans = 1;
    Caps caps;
    // The transformation draws its dither table from rand() when it is built.
    std::srand(1);
    auto chain = dp::create_chain(dp::ChainInputs{r.tdc, r.dev, r.dld, r.burst, false, out, eom, r.refs, 0, bulk, flim, scans});
    // Put at the head, the wrapper splits runs before the first real member; the unpacker in front
    // of it works the same way in both modes.
    if (alone) chain = std::make_unique<OneByOne>(std::move(chain));
    auto signs = dp::build_control_sign_table(r.dev.device_type, r.tdc.new_signs, caps);
    auto data = dp::build_data_sign_acceptor<T>(r.tdc.stream_format, r.dev.device_type, r.dld.iFormat, caps);
    // The grammar holds addresses of fields in r, so r has to outlive the unpacker and keep its
    // place.
    dp::Unpacker<T> unpacker(*chain, signs, *data,
                             dp::ChainGrammar{r.dev.device_type, &r.flim.table_from_data_flow,
                                              &r.tdc.pulse_id_to_stream, &r.tdc.pulse_id_latency});
    if (alone) {
        EXPECT_EQ(unpacker.unpack_and_process(bytes.data(), bytes.size()), bytes.size());
    } else {
        const std::size_t reads[] = {333, 5, 1000, 1};
        std::size_t pos = 0;
        for (std::size_t k = 0; pos < bytes.size(); ++k) {
            // Sizes count whole words, so no read cuts a word, but reads do cut runs: the first
            // 333 words end 29 words into the run of 129. For 2260 words the loop makes seven
            // reads, the last cut down from 1000 to the 583 words left.
            const std::size_t n = std::min(reads[k % 4] * sizeof(T), bytes.size() - pos);
            EXPECT_EQ(unpacker.unpack_and_process(bytes.data() + pos, n), n);
            pos += n;
        }
    }
    // Makes the registry hand over events it may still hold, so the log is complete before it is
    // returned.
    reg.Push();
    if (to == Output::Registry) return log;
    // The recorder's calls name each event without its fields but in order among the signs; the
    // fields are added behind them, TDC events first, then DLD events.
    for (const auto& e : rec.tdc) rec.calls.push_back(text(e));
    for (const auto& e : rec.dld) rec.calls.push_back(text(e));
    return rec.calls;
}

struct Case {
    const char* name;
    unsigned bits;
    std::function<void(Records&)> set;
    std::function<std::uint64_t(std::mt19937&)> data;
    const char* chain;  // the members the words pass, to show the case builds what it means to
};

// Time starts at bit 0, the start counter follows it, and the channel takes bits 27 to 30. The two
// lengths may add up to 27 at most, or they run into the channel: 20 and 7 give time in bits 0 to
// 19 and start counter in bits 20 to 26.
void time_layout(Records& r, unsigned time_bits, unsigned start_counter_bits)
{
    zt_tdc_format& f = r.tdc.stream_format;
    f.total_bits_length = 32;
    f.time_data_offset = 0, f.time_data_length = static_cast<std::uint8_t>(time_bits);
    f.start_counter_offset = static_cast<std::uint8_t>(time_bits);
    f.start_counter_length = static_cast<std::uint8_t>(start_counter_bits);
    f.channel_offset = 27, f.channel_length = 4;
    CDLD::SetFormatMasks(r.tdc);
}

// Packs dif1 into bits 0 to 11, dif2 into 12 to 23 and the sum into 24 to 30, which are just the
// 31 bits that time_word fills.
void dif_layout(Records& r, unsigned bits)
{
    zt_tdc_format& f = r.tdc.stream_format;
    f.total_bits_length = static_cast<std::uint8_t>(bits);
    f.dif1_offset = 0, f.dif1_length = 12;
    f.dif2_offset = 12, f.dif2_length = 12;
    f.sum_offset = 24, f.sum_length = 7;
    CDLD::SetFormatMasks(r.tdc);
    r.dev.device_type = DEVTYPE_2DDLD;
    // Repeats the three lengths set in the stream format above; change them together.
    r.dld.formatFieldLength = {12, 12, 7};
    r.dld.formatSplitter = {100, 200, 30};
    // Offsets, shifts and stretches differ from the neutral 0 and 1 and between x and y, so a run
    // treated unlike its single elements shows in the positions.
    r.dld.offset_x = 64, r.dld.shift_y = -32;
    r.dld.roiZeroOffset = {5, 7, 0};
    r.dld.stretch_x = 1.25, r.dld.stretch_y = 0.75;
    r.dld.r_strength = 2, r.dld.r_min = 0.5, r.dld.r_factor = 30.0, r.dld.pix_size_x = r.dld.pix_size_y = 0.001;
    r.dld.rotation_phi = 0.3;
}

// Clearing bit 31 keeps random data from looking like a control sign, whose 32-bit words have all
// their upper bits set: 0xFFFFFFFC becomes 0x7FFFFFFC, plain data.
std::uint64_t time_word(std::mt19937& rnd) { return rnd() & 0x7FFFFFFFu; }

const Case kCases[] = {
    {"TdcTimeWidenedByCounterEdges", 32, [](Records& r) { time_layout(r, 27, 0); }, time_word,
     "[start counter 0] -> [data element acceptor]"},
    {"TdcModuloBinningAndStartCounter", 32,
     [](Records& r) {
         time_layout(r, 20, 7);
         r.tdc.rd_format = 4;
         r.tdc.modulo = 1000003;
         r.tdc.soft_binning_shift = 2;
     },
     time_word, "[start counter 1] -> [soft time binning] -> [modulo] -> [data element acceptor]"},
    {"TdcStartCounterEpochs", 32,
     [](Records& r) {
         time_layout(r, 19, 8);
         r.tdc.rd_format = -1;
         r.tdc.start_period = 1000;
     },
     time_word, "[start counter 2] -> [data element acceptor]"},
    {"OneDimensionalPairs", 32,
     [](Records& r) {
         time_layout(r, 20, 7);
         r.tdc.rd_format = 4;
         r.tdc.stream_format.channel_length = 1;
         r.dev.device_type = DEVTYPE_1DDLD;
         // The times drawn below are under 2000, so two of them differ by at most 1999 and fit
         // this window.
         r.dld.aperture[0].dif1_min = -4000, r.dld.aperture[0].dif1_max = 4000;
     },
     // Hits of both channels close enough to pair, all on start counter 0.
     [](std::mt19937& rnd) { return std::uint64_t{rnd() % 2000} | (rnd() % 2 == 0 ? 0u : 1u << 27); },
     "[start counter 1] -> [pair finder] -> [shift] -> [dld pixel from ram data] -> [data element acceptor]"},
    {"DifWordsToPositions", 32, [](Records& r) { dif_layout(r, 32); }, time_word,
     "[format splitter] -> [start counter dif] -> [shift] -> [transform] -> [shift] -> [xy calib] -> [time calib] -> "
     "[data element acceptor]"},
    {"DifWordsBinned64", 64,
     [](Records& r) {
         // The dif fields keep their places in the low 31 bits; the random upper half of each word
         // lies outside them.
         dif_layout(r, 64);
         // Adds the soft time binning member behind the time calibration, which the 32-bit case
         // does without.
         r.tdc.soft_binning_shift = 1;
     },
     [](std::mt19937& rnd) { return std::uint64_t{rnd() & 0x7FFFFFFFu} | std::uint64_t{rnd()} << 32; },
     "[format splitter] -> [start counter dif] -> [shift] -> [transform] -> [shift] -> [xy calib] -> [time calib] -> "
     "[soft time binning] -> [data element acceptor]"},
};

class ChainRuns : public ::testing::TestWithParam<Case> {};

TEST_P(ChainRuns, RunsGiveWhatSingleElementsGive)
{
    const Case& c = GetParam();
    Records r;
    c.set(r);
    {
        // This chain has its own recorder and is gone after the check, so nothing it does reaches
        // the outputs compared below.
        dptest::OutputRecorder rec;
        NullEom eom;
        dp::bulk_file::NoBulkFile bulk;
        const std::uint32_t scans = 1;
        EXPECT_EQ(dp::create_chain(dp::ChainInputs{r.tdc, r.dev, r.dld, r.burst, false, rec, eom, r.refs, 0, bulk,
                                                   r.flim, scans})
                      ->get_description(),
                  c.chain);
    }
    const auto bytes = bytes_of(c.bits, stream(c.bits, c.data));
    for (Output to : {Output::Registry, Output::Recorder}) {
        SCOPED_TRACE(to == Output::Registry ? "registry" : "recorder");
        // The word type must have the width bytes_of wrote, or the unpacker would join or split
        // words.
        const auto decode_with = c.bits == 64 ? decode<unsigned long long> : decode<unsigned int>;
        const auto alone = decode_with(r, bytes, to, true);
        const auto runs = decode_with(r, bytes, to, false);
        // Two empty logs would be equal too; this makes sure that the chain let a good number of
        // events through.
        EXPECT_GT(alone.size(), 500u);
        EXPECT_EQ(runs, alone);
    }
}

// The case name becomes the end of the test name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Chains, ChainRuns, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
