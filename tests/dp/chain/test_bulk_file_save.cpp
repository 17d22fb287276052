// The bulk-file saver: the words it writes per element, what it passes on, and a recorded
// stream read back through the unpacker giving the same elements.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "device/DLD.h"
#include "device/Capabilities.h"
#include "device/GPX_Dummy.h"
#include "device/SignPacker.h"
#include "dp/chain/DecoBulkFileSave.h"
#include "dp/chain/FpgaStreamUnpacker.h"
#include "support/capture.h"
#include "support/element_recorder.h"
#include "support/stream_gen.h"
#include "support/unpacker_rig.h"

namespace {

using dptest::AnyElement;
using dptest::ElementRecorder;
using Saver = dp::DataElementAcceptorUniversal<dp2::DataElementAcceptorDecoBulkFileSave>;

zt_tdc_format tdc_layout(unsigned bits)
{
    zt_tdc_format f{};
    f.total_bits_length = static_cast<std::uint8_t>(bits);
    f.channel_offset = static_cast<std::uint8_t>(bits - 6), f.channel_length = 6;
    f.time_data_offset = 0, f.time_data_length = static_cast<std::uint8_t>(bits - 6);
    return f;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct SaverRig {
    testcap::TempDir dir;
    zt_tdc_format layout;
    dptest::DecoratorRig<Saver> rig;

    explicit SaverRig(unsigned bits, bool new_signs = false)
        : layout(tdc_layout(bits)),
          rig([&](Saver::InitParam& p) {
              p.file_name = dir.file("bulk.txt");
              p.input_format = &layout;
              p.sign_packer_ctor = Fpga_::get_sign_packer_ctor(bits == 32, new_signs);
          })
    {
    }
    template <class E>
    void feed(E e) { rig.deco->accept_element(e); }
    std::vector<std::string> lines()
    {
        rig.deco.reset();  // closes the file
        return lines_of(dir.read("bulk.txt"));
    }
};

TEST(BulkFileSave, OneHitExposureWithoutNewSigns)
{
    SaverRig s(32);
    s.feed(dp::ControlSignExposureBegin{});
    s.feed(dp::TdcDataElement{0, 3, 4096, 0});
    s.feed(dp::ControlSignExposureEnd{{1, 2, 3, 4}});
    EXPECT_EQ(s.rig.rec->elements, (std::vector<AnyElement>{dp::ControlSignExposureBegin{},
                                                           dp::TdcDataElement{0, 3, 4096, 0},
                                                           dp::ControlSignExposureEnd{{1, 2, 3, 4}}}));
    EXPECT_EQ(s.rig.deco->get_description(), "[bulk save] -> [data element acceptor]");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"fffffffc", "0c001000", "ffffffff"}));
}

TEST(BulkFileSave, WordsOfEveryElementKind)
{
    struct Case {
        unsigned bits;
        bool new_signs;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {32, true,
         {"fffffffb", "00000011", "fffffffd", "fffffff0", "fffffffa", "fffffff1", "fffffff5", "fffffff4", "fffffff2",
          "00000005", "00000009", "fffffff9", "ffffff01", "fffffff8", "ffffff2a", "fffffff6", "ffffff03", "fffffff7",
          "ffffff04", "fffffff3", "fffffffd", "fffffff8"}},
        {64, false,
         {"fffffffffffffffb", "0000000000000011", "fffffffffffffffd", "ffffffffffffffff", "fffffffffffffffa",
          "fffffffffffffff1", "fffffffffffffff5", "fffffffffffffff4", "00000005fffffff2",
          "0000000000000009", "fffffffffffffff9", "00000000ffffff01", "fffffffffffffff8", "00000000ffffff2a",
          "fffffffffffffff6", "00000000ffffff03", "fffffffffffffff7", "00000000ffffff04", "fffffffffffffff3",
          "fffffffffffffffd", "fffffffffffffff8"}},
    };
    for (const auto& c : cases) {
        SaverRig s(c.bits, c.new_signs);
        s.feed(dp::ControlSignStatBegin{});
        s.feed(dp::StatDataElement{7, 0x11});
        s.feed(dp::ControlSignRamBegin{});
        s.feed(dp::ControlSignExposureEnd{});
        s.feed(dp::ControlSignMillisecondTick{});
        s.feed(dp::ControlSignMasterRst{});
        s.feed(dp::ControlSignCounterFallingEdge{});
        s.feed(dp::ControlSignCounterRisingEdge{});
        s.feed(dp::ControlSignSubdeviceNumFollow{});
        s.feed(dp::SubdeviceNumber{5});
        s.feed(dp::DldPixelElement{0, 1, 2, 9});
        s.feed(dp::flim::PixelBeginWithMSB{1});
        s.feed(dp::flim::PixelBeginWithLSB{0x2A});
        s.feed(dp::flim::LineEndWithMSB{3});
        s.feed(dp::flim::LineEndWithLSB{4});
        s.feed(dp::flim::PixelTimerOverflow{});
        s.feed(dp::flim::FrameSign{});
        s.feed(dp::flim::EmptyPixel16{});
        // These write nothing.
        s.feed(dp::ControlSignNop{});
        s.feed(dp::ControlSignDummyNop{});
        s.feed(dp::ErrorDataElement{});
        s.feed(dp::ControlSignFrameStart{});
        s.feed(dp::ControlSignFrameEnd{});
        s.feed(dp::ControlSignLineStart{});
        s.feed(dp::ControlSignLineEnd{});
        s.feed(dp::LineDataElement{0x1234});
        s.feed(dp::flim::Calibrate{1, 2, 3});
        s.feed(dp::flim::Correct{1, 2, 0.5});
        s.feed(dp::flim::EndOfLine{});
        EXPECT_EQ(s.rig.rec->elements.size(), 29u);
        EXPECT_EQ(s.lines(), c.want) << c.bits;
    }
}

TEST(BulkFileSave, RamValuesPairUpIn64BitWords)
{
    SaverRig s(64);
    s.feed(dp::ControlSignRamBegin{});
    s.feed(dp::RamDataElement{0, 0x11111111});
    s.feed(dp::RamDataElement{1, 0x22222222});
    s.feed(dp::RamDataElement{2, 0x33333333});
    s.feed(dp::ControlSignExposureEnd{});  // a block cut short: the lone half goes first
    s.feed(dp::RamDataElement{0, 0x44444444});
    EXPECT_EQ(s.rig.rec->only<dp::RamDataElement>().size(), 4u);
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"fffffffffffffffd", "2222222211111111", "0000000033333333",
                                                   "ffffffffffffffff", "0000000044444444"}));

    SaverRig t(32);
    t.feed(dp::RamDataElement{0, 0x11111111});
    t.feed(dp::RamDataElement{1, 0x22222222});
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"11111111", "22222222"}));
}

TEST(BulkFileSave, AppendsToAnExistingFile)
{
    testcap::TempDir dir;
    dir.write("bulk.txt", "0000abcd\n");
    const zt_tdc_format layout = tdc_layout(32);
    for (int run = 0; run < 2; ++run) {
        Saver saver(std::make_unique<ElementRecorder>(), [&](Saver::InitParam& p) {
            p.file_name = dir.file("bulk.txt");
            p.input_format = &layout;
            p.sign_packer_ctor = Fpga_::get_sign_packer_ctor(true, false);
        });
        dp::ControlSignMillisecondTick m;
        saver.accept_element(m);
    }
    EXPECT_EQ(dir.read("bulk.txt"), "0000abcd\nfffffffa\nfffffffa\n");
}

TEST(BulkFileSave, MissingDirectoryFailsWithNoSimFile)
{
    testcap::TempDir dir;
    zt_tdc_format layout = tdc_layout(32);
    try {
        Saver s(std::make_unique<ElementRecorder>(), [&](Saver::InitParam& p) {
            p.file_name = dir.file("none/bulk.txt");
            p.input_format = &layout;
            p.sign_packer_ctor = Fpga_::get_sign_packer_ctor(true, false);
        });
        FAIL();
    } catch (const error::NoSimFile& e) {
        EXPECT_EQ(e.code(), -18);
    }
}

// A stream through the unpacker and the saver, then the file through the simulation source
// and a second unpacker: both give the same elements.
// The data words are TDC hits unless `sd` says how sum-and-difference words come.
struct SdWords {
    zt_tdc_format layout;
    const Fpga_::iCapabilities& caps;  // the firmware's sd form
    int sd_format;
};

template <class T>
void round_trip(const streamgen::StreamBuilder& stream, const SdWords* sd = nullptr)
{
    const bool new_signs = stream.new_signs();
    constexpr unsigned bits = sizeof(T) * 8;
    testcap::TempDir dir;
    const zt_tdc_format layout = sd ? sd->layout : tdc_layout(bits);
    dptest::NoSignCaps tdc_caps;
    const Fpga_::iCapabilities& caps = sd ? sd->caps : tdc_caps;
    auto data = dp::build_data_sign_acceptor<T>(layout, sd ? DEVTYPE_2DDLD : 0, sd ? sd->sd_format : 0, caps);
    auto signs = dp::build_control_sign_table(0, new_signs, caps);

    auto rec = std::make_unique<ElementRecorder>();
    ElementRecorder* first = rec.get();
    auto saver = std::make_unique<Saver>(std::move(rec), [&](Saver::InitParam& p) {
        p.file_name = dir.file("bulk.txt");
        p.input_format = &layout;
        p.sign_packer_ctor = Fpga_::get_sign_packer_ctor(bits == 32, new_signs);
        p.sd_secondary = sd && caps.sd_type() == 1;
    });
    {
        dp::Unpacker<T> u(*saver, signs, *data);
        const auto bytes = stream.bytes();
        ASSERT_EQ(u.unpack_and_process(bytes.data(), bytes.size()), bytes.size());
    }
    const auto recorded = first->elements;
    saver.reset();

    const auto lines = lines_of(dir.read("bulk.txt"));
    for (const auto& line : lines) ASSERT_EQ(line.size(), bits / 4) << line;
    // The simulation source replays the file as the reader pipe would get it: one pass of it.
    std::vector<unsigned char> replay_bytes;
    {
        CGPX_Dummy gpx(0, "sim");
        CGPX_Dummy::FpgaDummy sim(gpx, dir.file("bulk.txt"));
        sim.SetRegister(23u, 2u);
        gpx.StartReading();
        const std::size_t pass = lines.size() * sizeof(T);
        std::vector<unsigned char> buf(1 << 16);
        while (replay_bytes.size() < pass) {
            const long n = sim.ReadFromPipe(buf.data(), static_cast<long>(std::min(buf.size(), pass - replay_bytes.size())));
            ASSERT_GT(n, 0);
            replay_bytes.insert(replay_bytes.end(), buf.begin(), buf.begin() + n);
        }
    }
    ElementRecorder second;
    dp::Unpacker<T> replay(second, signs, *data);
    replay.unpack_and_process(replay_bytes.data(), replay_bytes.size());
    // Fillers and dummy signs stand for no element of the stream: they are not recorded.
    auto without_fillers = [](std::vector<AnyElement> v) {
        std::erase_if(v, [](const AnyElement& a) {
            return std::holds_alternative<dp::ControlSignNop>(a) || std::holds_alternative<dp::ControlSignDummyNop>(a);
        });
        return v;
    };
    EXPECT_GT(recorded.size(), 100u);
    const auto want = without_fillers(recorded);
    ASSERT_EQ(second.elements.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(second.elements[k], want[k]) << "element " << k;
}

// 64-bit recordings end their exposures with the newer sign, the one the simulation source
// looks for in 64-bit words.
streamgen::StreamBuilder recording(unsigned bits)
{
    streamgen::StreamBuilder s(bits, bits == 64);
    s.filler(2).exposure(3, 5, true, 100);
    // In 64-bit words the number travels in the sign's own high half, as the FPGA sends it.
    s.subdevice_in_sign(3);
    s.master_reset();
    s.begin().millis().data(streamgen::data_pattern(7, bits));
    // The end sign follows a RAM block directly.
    if (bits == 64) {
        // A full RAM block: 1024 words of two values each.
        s.sign(13);
        for (std::uint64_t k = 0; k < 1024; ++k) s.word((k * 2 + 1) << 32 | (k * 2));
    } else {
        std::vector<std::uint32_t> ram(2048);
        for (std::uint32_t k = 0; k < ram.size(); ++k) ram[k] = k * 3;
        s.ram(ram);
    }
    s.end();
    return s;
}

TEST(BulkFileSave, RecordingReplaysToTheSameElements32)
{
    round_trip<unsigned int>(recording(32));
}

TEST(BulkFileSave, RecordingReplaysToTheSameElements64)
{
    round_trip<unsigned long long>(recording(64));
}

// Firmware that sends sum-and-difference words in the secondary form (sd format 0: dif1 and
// dif2 of 9 bits, a 13-bit low part of the sum below the flag bit 31): a word without the
// flag carries the high part for the flagged words after it. The recording must carry the
// high parts too, also for sums whose bit 31 would come out clear.
class SecondarySdCaps final : public Fpga_::CapabilitiesBase {
public:
    SecondarySdCaps() { sd_type_ = 1; }
};

TEST(BulkFileSave, SecondarySdRecordingReplaysToTheSameElements)
{
    zt_tdc_format layout{};
    layout.total_bits_length = 32;
    layout.dif1_offset = 0, layout.dif1_length = 9;
    layout.dif2_offset = 9, layout.dif2_length = 9;
    layout.sum_offset = 18, layout.sum_length = 14;
    SecondarySdCaps caps;
    const SdWords sd{layout, caps, 0};
    auto flagged = [](std::uint32_t dif1, std::uint32_t dif2, std::uint32_t low) {
        return 0x80000000u | low << 18 | dif2 << 9 | dif1;
    };
    streamgen::StreamBuilder s(32, false);
    // An exposure of data words of every form, then sums 40963, 40964 and 16393.
    s.filler(2).exposure(4, 12, true, 100);
    s.begin();
    for (std::uint32_t k = 0; k < 40; ++k) {
        if (k % 7 == 0) s.data(k * 11);
        s.data(flagged(k, 2 * k, k * 613 % 8192));
    }
    s.data(5).data(flagged(1, 2, 3)).data(flagged(4, 5, 4)).millis();
    s.data(2).data(flagged(6, 7, 9)).end();
    ElementRecorder probe;
    {
        auto data = dp::build_data_sign_acceptor<unsigned int>(layout, DEVTYPE_2DDLD, 0, caps);
        auto signs = dp::build_control_sign_table(0, false, caps);
        dp::Unpacker<unsigned int> u(probe, signs, *data);
        const auto bytes = s.bytes();
        u.unpack_and_process(bytes.data(), bytes.size());
    }
    std::vector<std::uint64_t> sums;
    for (const auto& e : probe.only<dp::DldDataElement>()) sums.push_back(e.time);
    ASSERT_GE(sums.size(), 3u);
    EXPECT_EQ(std::vector<std::uint64_t>(sums.end() - 3, sums.end()), (std::vector<std::uint64_t>{40963, 40964, 16393}));
    round_trip<unsigned int>(s, &sd);
}

}  // namespace
