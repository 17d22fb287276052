// The real device-class modules (classes 6 and 8) against virtual boards of the USB board
// library stand-in.
#include <gtest/gtest.h>

// These tests need the stand-in board library; a build against the real one leaves them out.
#ifdef ZT_HAVE_FP_STANDIN

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../devclass/module_iface.h"
#include "device/Library.h"
#include "fp_control.h"

using namespace modiface;

namespace {

// One loaded module with typed access to its exports and tables.
struct Module {
    // Calls both entry functions at once, so the tables are fetched a single time and both exports
    // must exist.
    explicit Module(int cls) : lib("ztDeviceClass" + std::to_string(cls)) {
        version = reinterpret_cast<zt_module_version_fn>(lib.sym("module_version"));
        idx = reinterpret_cast<zt_module_entry_fn>(lib.sym("module_entry"))();
        hnd = reinterpret_cast<zt_module_entry_fn>(lib.sym("module_entry1"))();
    }
    // The pointers below lead into this library and hold good only while it stays loaded.
    Library lib;
    zt_module_version_fn version = nullptr;
    // Slots carry no type. Each wrapper below pairs a slot number with the function type to cast
    // to, and the compiler cannot tell when the two disagree.
    const zt_module_slot* idx = nullptr;
    const zt_module_slot* hnd = nullptr;

    // index table
    int init(const char* s) { return from_slot<index_fn::init_t>(idx[SlotInit])(s); }
    int exit(int i) { return from_slot<index_fn::exit_t>(idx[SlotExit])(i); }
    int fpga_init(int i, const char* f) { return from_slot<index_fn::fpga_init_t>(idx[SlotFpgaInit])(i, f); }
    int reset(int i) { return from_slot<index_fn::fpga_reset_t>(idx[SlotFpgaReset])(i); }
    int set(int i, unsigned a, unsigned v) { return from_slot<index_fn::register_set_t>(idx[SlotRegisterSet])(i, a, v); }
    int get(int i, unsigned a, unsigned* v) { return from_slot<index_fn::register_get_t>(idx[SlotRegisterGet])(i, a, v); }
    long bufsize(int i) { return from_slot<index_fn::fifo_request_buffer_size_t>(idx[SlotFifoRequestBufferSize])(i); }
    long read(int i, unsigned char* b, long n) { return from_slot<index_fn::fifo_read_t>(idx[SlotFifoRead])(i, b, n); }

    // handle table
    int hinit(const char* s, void** h) { return from_slot<handle_fn::init_t>(hnd[SlotInit])(s, h); }
    int hexit(void* h) { return from_slot<handle_fn::exit_t>(hnd[SlotExit])(h); }
    int hfpga_init(void* h, const char* f) { return from_slot<handle_fn::fpga_init_t>(hnd[SlotFpgaInit])(h, f); }
    int hset(void* h, unsigned a, unsigned v) { return from_slot<handle_fn::register_set_t>(hnd[SlotRegisterSet])(h, a, v); }
    int hget(void* h, unsigned a, unsigned* v) { return from_slot<handle_fn::register_get_t>(hnd[SlotRegisterGet])(h, a, v); }
    long hbufsize(void* h) { return from_slot<handle_fn::fifo_request_buffer_size_t>(hnd[SlotFifoRequestBufferSize])(h); }
    long hread(void* h, unsigned char* b, long n) { return from_slot<handle_fn::fifo_read_t>(hnd[SlotFifoRead])(h, b, n); }
    int cbf(void* h, void* priv, zt_module_cbf f, int flags) {
        return from_slot<handle_fn::register_cbf_t>(hnd[SlotRegisterCbf])(h, priv, f, flags);
    }
};

constexpr const char* kSerial = "1731000ABC";

// Every board call made on a board, summed: "touches no board" means this stays put.
int board_calls(const char* serial) {
    int n = 0;
    for (int c = 0; c < FPSIM_CALL_COUNT; ++c) n += fpsim_count(serial, static_cast<fpsim_call>(c));
    return n;
}

// Returns the trigger-ins as (endpoint, bit) pairs in the order recorded, so a test can compare
// the whole sequence. The bound of 64 keeps the loop inside the arrays if the reported count is
// larger.
std::vector<std::pair<int, int>> trigger_ins(const char* serial) {
    int eps[64], bits[64];
    const int n = fpsim_trigger_ins(serial, eps, bits, 64);
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < n && i < 64; ++i) out.emplace_back(eps[i], bits[i]);
    return out;
}

// The private pointer must be a std::vector<int>. Registering a different vector each time shows
// which registration received the code.
void record_cbf(void* priv, int code) { static_cast<std::vector<int>*>(priv)->push_back(code); }

// The parameter is the class number, so each test runs once per class, with a newly loaded module
// and a newly reset simulator.
class DevClassModule : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The simulator is reset before the board is added; the other way round, the board would
        // be lost and no test could open it.
        fpsim_reset();
        fpsim_add_board(kSerial, 0);
        m = std::make_unique<Module>(GetParam());
    }
    void TearDown() override {
        m.reset();  // unloading closes whatever a test left open
        // Counted after the unload, so a module that leaves a board handle behind fails here
        // whatever the test itself checked.
        EXPECT_EQ(fpsim_live_handles(), 0);
    }
    // An opened device through the handle table.
    void* open() {
        // Starts as null, and a failed open is reported without ending the test, so the caller may
        // go on with a null handle.
        void* h = nullptr;
        EXPECT_EQ(m->hinit(kSerial, &h), 0);
        return h;
    }
    std::unique_ptr<Module> m;
};

TEST_P(DevClassModule, VersionAndTableLayout) {
    int32_t v[4] = {-1, -1, -1, 12345};
    EXPECT_EQ(m->version(v), 0);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 3);
    EXPECT_EQ(v[3], 12345);  // three integers written, no more
    EXPECT_EQ(m->lib.sym("module_entry2"), nullptr);
    for (const zt_module_slot* t : {m->idx, m->hnd}) {
        for (int s = SlotInit; s <= SlotFifoRead; ++s) EXPECT_NE(t[s], nullptr) << s;
        // The version function is reachable both as an export and through either table, and must
        // be the same function.
        EXPECT_EQ(t[SlotVersion], reinterpret_cast<zt_module_slot>(m->version));
        for (int s = SlotGetStatus; s < kSlotCount; ++s) EXPECT_EQ(t[s], nullptr) << s;
    }
    // Callback registration is offered by the handle table but not by the index table.
    EXPECT_EQ(m->idx[SlotRegisterCbf], nullptr);
    EXPECT_NE(m->hnd[SlotRegisterCbf], nullptr);
}

TEST_P(DevClassModule, IndexTableHoldsSixteenDevicesAndReusesTheLowestFree) {
    // The same serial is opened sixteen times: an entry belongs to one opening, not to one board.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m->init(kSerial), i);
    const int opens = fpsim_count(kSerial, FPSIM_OPEN_BY_SERIAL);
    EXPECT_EQ(m->init(kSerial), -11);
    EXPECT_EQ(fpsim_count(kSerial, FPSIM_OPEN_BY_SERIAL), opens);  // full table: no board touched
    EXPECT_EQ(m->exit(9), 0);
    EXPECT_EQ(m->exit(4), 0);
    // The second exit of entry 4 finds it empty and answers -2.
    EXPECT_EQ(m->exit(4), -2);
    // Entries were freed in the order 9, 4 and come back as 4, 9, so the entry freed first is not
    // the one reused first.
    EXPECT_EQ(m->init(kSerial), 4);
    EXPECT_EQ(m->init(kSerial), 9);
    EXPECT_EQ(fpsim_live_handles(), 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m->exit(i), 0);
    EXPECT_EQ(fpsim_live_handles(), 0);
}

TEST_P(DevClassModule, EmptyOrOutOfRangeIndexTouchesNoBoard) {
    // Opening and closing entry 0 makes it a used and emptied one. The loop then covers that, the
    // unused entries 1 and 15, and indexes outside 0 to 15.
    ASSERT_EQ(m->init(kSerial), 0);
    ASSERT_EQ(m->exit(0), 0);
    // Taken after the open and close above, whose own board calls would otherwise spoil the
    // comparison.
    const int before = board_calls(kSerial);
    unsigned v = 7;
    unsigned char buf[1024];
    for (int i : {0, 1, 15, 16, -1, 1000, -100000}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m->exit(i), -2);
        EXPECT_EQ(m->fpga_init(i, "x.bit"), -2);
        EXPECT_EQ(m->reset(i), -2);
        EXPECT_EQ(m->set(i, 1, 2), -2);
        EXPECT_EQ(m->get(i, 1, &v), -2);
        EXPECT_EQ(m->bufsize(i), -2);
        EXPECT_EQ(m->read(i, buf, sizeof buf), -2);
    }
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(board_calls(kSerial), before);
}

TEST_P(DevClassModule, UnknownSerialReleasesItsHandle) {
    EXPECT_EQ(m->init("NOPE"), -10);
    EXPECT_EQ(fpsim_live_handles(), 0);
    EXPECT_EQ(m->init(kSerial), 0);  // the failed attempt kept no entry

    // The marker value shows that a failed init leaves the caller's handle variable as it was.
    void* h = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(m->hinit("NOPE", &h), -10);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
    // A board that was known but is now unplugged gives the same -10 as an unknown serial.
    fpsim_unplug(kSerial);
    EXPECT_EQ(m->hinit(kSerial, &h), -10);
    EXPECT_EQ(fpsim_live_handles(), 1);  // only the index-table device
    EXPECT_EQ(m->exit(0), 0);
}

TEST_P(DevClassModule, HandleExitOfNullIsAccepted) {
    // Null has no device behind it, so exit answers 0 as it does for a real handle.
    EXPECT_EQ(m->hexit(nullptr), 0);
    void* h = open();
    EXPECT_EQ(fpsim_live_handles(), 1);
    EXPECT_EQ(m->hexit(h), 0);
    EXPECT_EQ(fpsim_live_handles(), 0);
    EXPECT_EQ(fpsim_count(kSerial, FPSIM_DESTRUCT), 1);
}

TEST_P(DevClassModule, FpgaInitPerProductAndClass) {
    const bool class6 = GetParam() == 6;
    // Class 6 loads the default PLL for products 0 and 7 but not for 21 and 43; class 8 loads it
    // for none. With product 0 and a PLL result of -1, class 6 therefore answers -3 and stops,
    // while class 8 configures and answers 0. A configure result of -5 becomes -4 in both.
    const struct {
        int product;
        int pll_rc;
        int configure_rc;
        int expect6, expect8;
        bool pll6;  // class 6 loads the default PLL
    } cases[] = {
        {0, 0, 0, 0, 0, true},    {7, 0, 0, 0, 0, true},      {21, 0, 0, 0, 0, false},
        {43, 0, 0, 0, 0, false},  {0, -1, 0, -3, 0, true},    {21, -1, 0, 0, 0, false},
        {0, 0, -5, -4, -4, true}, {43, 0, -5, -4, -4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("product " + std::to_string(c.product) + " pll " + std::to_string(c.pll_rc) +
                     " configure " + std::to_string(c.configure_rc));
        // Adding the board again starts its call counts anew, which the exact counts of 1 below
        // depend on.
        fpsim_add_board(kSerial, c.product);
        fpsim_set_pll_result(kSerial, c.pll_rc);
        fpsim_set_configure_result(kSerial, c.configure_rc);
        void* h = open();
        EXPECT_EQ(m->hfpga_init(h, "/opt/fw/dld.bit"), class6 ? c.expect6 : c.expect8);
        EXPECT_EQ(fpsim_count(kSerial, FPSIM_GET_DEVICE_INFO), 1);
        EXPECT_EQ(fpsim_count(kSerial, FPSIM_LOAD_DEFAULT_PLL), class6 && c.pll6 ? 1 : 0);
        const bool configured = !(class6 && c.pll6 && c.pll_rc != 0);  // a failed PLL stops there
        EXPECT_EQ(fpsim_count(kSerial, FPSIM_CONFIGURE_FPGA), configured ? 1 : 0);
        // The path is checked for a failing configure too, since the file name reaches the board
        // library before the result comes back.
        if (configured) {
            char path[64];
            fpsim_last_bitfile(kSerial, path, sizeof path);
            EXPECT_STREQ(path, "/opt/fw/dld.bit");
        }
        EXPECT_EQ(m->hexit(h), 0);
    }
}

TEST_P(DevClassModule, FailedDeviceInfoCountsAsProductZero) {
    // Product 43 makes the fallback visible: had the number been read, class 6 would skip the PLL.
    // With the query failing it loads the PLL, as it does for product 0.
    fpsim_add_board(kSerial, 43);
    fpsim_fail(kSerial, FPSIM_GET_DEVICE_INFO, -1, 0, 1);
    void* h = open();
    EXPECT_EQ(m->hfpga_init(h, "f.bit"), 0);
    EXPECT_EQ(fpsim_count(kSerial, FPSIM_LOAD_DEFAULT_PLL), GetParam() == 6 ? 1 : 0);
    m->hexit(h);
}

TEST_P(DevClassModule, ResetPulsesThenWritesRegisterFF) {
    const int i = m->init(kSerial);
    // A nonzero start value proves that the reset itself writes the 0 checked below.
    fpsim_set_register(kSerial, 0xFF, 0x55);
    EXPECT_EQ(m->reset(i), 0);
    // Bit 15 of endpoint 0x40 is the reset pulse; bit 0 is the strobe that carries out the
    // register write.
    EXPECT_EQ(trigger_ins(kSerial), (std::vector<std::pair<int, int>>{{0x40, 15}, {0x40, 0}}));
    EXPECT_EQ(fpsim_register(kSerial, 0xFF), 0u);
    // Wire-in 0x00 carries the register address and 0x01 the value, and both keep what was last
    // set.
    EXPECT_EQ(fpsim_wire_in(kSerial, 0x00), 0xFFu);
    EXPECT_EQ(fpsim_wire_in(kSerial, 0x01), 0u);
}

struct StepFailure {
    fpsim_call call;
    int skip;      // calls of that kind that still pass
    int expected;  // module code
    int trigger_ins_made;
};

TEST_P(DevClassModule, ResetStopsAtTheFirstFailingStep) {
    // The rows follow the reset's four steps: pulse, address wire, value wire, write strobe. A
    // skip of 1 lets the first call of a kind pass, so row three fails the value wire and row four
    // the strobe. A failed pulse gives -6 and the later steps -7; a failed trigger is not
    // recorded, hence one trigger-in in row four.
    const StepFailure cases[] = {
        {FPSIM_ACTIVATE_TRIGGER_IN, 0, -6, 0},
        {FPSIM_SET_WIRE_IN, 0, -7, 1},
        {FPSIM_SET_WIRE_IN, 1, -7, 1},
        {FPSIM_ACTIVATE_TRIGGER_IN, 1, -7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.call) + "/" + std::to_string(c.skip));
        fpsim_reset();
        fpsim_add_board(kSerial, 0);
        const int i = m->init(kSerial);
        fpsim_fail(kSerial, c.call, -1, c.skip, 1);
        EXPECT_EQ(m->reset(i), c.expected);
        EXPECT_EQ(trigger_ins(kSerial).size(), static_cast<size_t>(c.trigger_ins_made));
        // Closed before the next round resets the simulator, so no device stays open across that
        // reset.
        EXPECT_EQ(m->exit(i), 0);
    }
}

TEST_P(DevClassModule, RegistersRoundTripThroughTheStrobes) {
    void* h = open();
    EXPECT_EQ(m->hset(h, 23, 0xCAFEF00D), 0);
    EXPECT_EQ(fpsim_register(kSerial, 23), 0xCAFEF00Du);
    fpsim_set_register(kSerial, 10, 512);
    unsigned v = 0;
    EXPECT_EQ(m->hget(h, 10, &v), 0);
    EXPECT_EQ(v, 512u);
    // The write strobes bit 0 of endpoint 0x40, the read bit 1.
    EXPECT_EQ(trigger_ins(kSerial), (std::vector<std::pair<int, int>>{{0x40, 0}, {0x40, 1}}));
    m->hexit(h);
}

TEST_P(DevClassModule, RegisterFailuresAndTheirCodes) {
    const struct {
        bool read;
        StepFailure f;
    } cases[] = {
        {false, {FPSIM_SET_WIRE_IN, 0, -7, 0}},
        {false, {FPSIM_SET_WIRE_IN, 1, -7, 0}},
        {false, {FPSIM_ACTIVATE_TRIGGER_IN, 0, -7, 0}},
        {true, {FPSIM_SET_WIRE_IN, 0, -8, 0}},
        {true, {FPSIM_ACTIVATE_TRIGGER_IN, 0, -7, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.read ? "get " : "set ") + std::to_string(c.f.call) + "/" +
                     std::to_string(c.f.skip));
        fpsim_reset();
        fpsim_add_board(kSerial, 0);
        // The old value differs from the 0x22 written below, so a write that got through in spite
        // of the failure would show.
        fpsim_set_register(kSerial, 3, 0x11);
        void* h = open();
        fpsim_fail(kSerial, c.f.call, -1, c.f.skip, 1);
        unsigned v = 0xABCD;
        EXPECT_EQ(c.read ? m->hget(h, 3, &v) : m->hset(h, 3, 0x22), c.f.expected);
        EXPECT_EQ(v, 0xABCDu);                          // untouched by a failed read
        EXPECT_EQ(fpsim_register(kSerial, 3), 0x11u);   // nor was anything written
        // Wire-outs are fetched after the read strobe has passed, so none of these failures gets
        // that far.
        EXPECT_EQ(fpsim_count(kSerial, FPSIM_UPDATE_WIRE_OUTS), 0);
        m->hexit(h);
    }
}

TEST_P(DevClassModule, FifoReadLengthFollowsTheFillLevel) {
    // The request is fill x 128, rounded down to a multiple of 1024, raised to at least 1024,
    // capped at 0x800000 and last of all cut to the caller's length. Fill 17 is 2176 bytes and
    // asks for 2048; fill 7 is 896 and asks for 1024; length 5000 stays 5000, unrounded. Fill
    // 0x02000000 would wrap to 0 in 32 bits and ask for 1024 instead of the cap.
    const struct {
        unsigned fill;  // wire-out 0x22, in 128-byte units
        long length;
        long asked;
    } cases[] = {
        {0, 0x800000, 1024},      {7, 0x800000, 1024},          {8, 0x800000, 1024},
        {9, 0x800000, 1024},      {16, 0x800000, 2048},         {17, 0x800000, 2048},
        {0xFFFF, 0x800000, 0x7FFC00}, {0x10000, 0x800000, 0x800000}, {0x10000, 0x1000000, 0x800000},
        {0xFFFFFFFFu, 0x1000000, 0x800000}, {0x02000000, 0x1000000, 0x800000},  // w x 128 overflows 32 bits
        {0, 100, 100},      {0x10000, 5000, 5000},
    };
    void* h = open();
    EXPECT_EQ(m->hbufsize(h), 0x800000);
    // As large as the greatest length in the table, so each length passed is backed by real
    // memory.
    std::vector<unsigned char> buf(0x1000000);
    for (const auto& c : cases) {
        SCOPED_TRACE("fill " + std::to_string(c.fill) + " length " + std::to_string(c.length));
        // The level is set by hand and puts nothing in the FIFO, so the length asked for can be
        // tested apart from the bytes delivered.
        fpsim_set_wire_out(kSerial, 0x22, c.fill);
        EXPECT_EQ(m->hread(h, buf.data(), c.length), 0);  // the virtual FIFO is empty
        EXPECT_EQ(fpsim_last_read_length(kSerial), c.asked);
        EXPECT_EQ(fpsim_last_read_block(kSerial), 1024);
        EXPECT_EQ(fpsim_last_read_endpoint(kSerial), 0xA0);
    }
    m->hexit(h);
}

TEST_P(DevClassModule, FifoReadDeliversTheBoardsBytes) {
    void* h = open();
    std::vector<unsigned char> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    fpsim_push_fifo(kSerial, data.data(), data.size());
    std::vector<unsigned char> buf(0x800000);
    // 3000 bytes are 23 units of 128: 2944 bytes, rounded down to 2048.
    ASSERT_EQ(m->hread(h, buf.data(), static_cast<long>(buf.size())), 2048);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), 2048), 0);
    // 3000 - 2048 = 952 bytes stay queued for a later read instead of being dropped.
    EXPECT_EQ(fpsim_fifo_size(kSerial), 952u);
    m->hexit(h);
}

TEST_P(DevClassModule, EndOfExposureCallbackAfterEachSuccessfulRead) {
    void* h = open();
    std::vector<int> first, second;
    unsigned char buf[2048];

    // Fired before anyone registers. Had the read below kept this notice, the first read after
    // registering would deliver it and the check for an empty vector would fail.
    fpsim_fire_trigger_out(kSerial, 0x6A, 1);
    EXPECT_EQ(m->hread(h, buf, sizeof buf), 0);  // nobody registered: the notice is dropped

    EXPECT_EQ(m->cbf(h, &first, record_cbf, 0), 0);
    EXPECT_EQ(m->hread(h, buf, sizeof buf), 0);
    EXPECT_TRUE(first.empty());  // not fired since the last poll
    fpsim_fire_trigger_out(kSerial, 0x6A, 1);
    EXPECT_EQ(m->hread(h, buf, sizeof buf), 0);  // zero bytes still poll
    EXPECT_EQ(first, std::vector<int>{4});

    // Nonzero flags are refused with -1; the checks that follow show that the earlier registration
    // still receives its codes.
    for (int flags : {1, 2}) EXPECT_EQ(m->cbf(h, &second, record_cbf, flags), -1);
    fpsim_fire_trigger_out(kSerial, 0x6A, 2);  // another bit: not the end of exposure
    EXPECT_EQ(m->hread(h, buf, sizeof buf), 0);
    fpsim_fire_trigger_out(kSerial, 0x6A, 1);
    EXPECT_EQ(m->hread(h, buf, sizeof buf), 0);
    EXPECT_EQ(first, (std::vector<int>{4, 4}));  // the refused registration kept the old one
    EXPECT_TRUE(second.empty());

    // An accepted registration replaces the old one: the new vector gets the code and the first
    // stays at two entries.
    EXPECT_EQ(m->cbf(h, &second, record_cbf, 0), 0);
    fpsim_fire_trigger_out(kSerial, 0x6A, 1);
    EXPECT_EQ(m->hread(h, buf, sizeof buf), 0);
    EXPECT_EQ(second, std::vector<int>{4});
    EXPECT_EQ(first.size(), 2u);
    m->hexit(h);
}

TEST_P(DevClassModule, FailedReadNeitherPollsNorCallsBack) {
    // A board result of -2 has a code of its own, -12; the other failures here become -1.
    const struct {
        int board_rc;
        long expected;
    } cases[] = {{-2, -12}, {-5, -1}, {-1, -1}};
    void* h = open();
    std::vector<int> codes;
    ASSERT_EQ(m->cbf(h, &codes, record_cbf, 0), 0);
    unsigned char buf[1024];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board_rc);
        // A notice is pending before the read fails, so an empty vector shows that the callback
        // was held back and not that there was nothing to report.
        fpsim_fire_trigger_out(kSerial, 0x6A, 1);
        fpsim_fail(kSerial, FPSIM_READ_BLOCK_PIPE_OUT, c.board_rc, 0, 1);
        EXPECT_EQ(m->hread(h, buf, sizeof buf), c.expected);
        EXPECT_EQ(fpsim_count(kSerial, FPSIM_UPDATE_TRIGGER_OUTS), 0);
        EXPECT_TRUE(codes.empty());
    }
    fpsim_unplug(kSerial);
    EXPECT_EQ(m->hread(h, buf, sizeof buf), -1);
    m->hexit(h);
}

TEST_P(DevClassModule, NonPositiveLengthReadsNothing) {
    void* h = open();
    // Taken after the open, so the comparison covers the reads alone; even the fill level must not
    // be fetched for these lengths.
    const int before = board_calls(kSerial);
    unsigned char buf[8];
    for (long n : {0L, -1L, -0x800000L}) EXPECT_EQ(m->hread(h, buf, n), 0);
    EXPECT_EQ(board_calls(kSerial), before);
    m->hexit(h);
}

TEST_P(DevClassModule, ExhaustedMemoryInInitAnswersMinusOne) {
    // Fails the next two handle constructions, one for each table's init, and lets the third
    // succeed. No serial is given because a handle under construction has no board yet.
    fpsim_fail(nullptr, FPSIM_CONSTRUCT, FPSIM_BAD_ALLOC, 0, 2);
    EXPECT_EQ(m->init(kSerial), -1);
    void* h = nullptr;
    EXPECT_EQ(m->hinit(kSerial, &h), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(m->init(kSerial), 0);  // the failed attempt took no entry
    EXPECT_EQ(m->exit(0), 0);
    // A board library that cannot make a handle at all: nothing to open.
    fpsim_fail(nullptr, FPSIM_CONSTRUCT, 1, 0, 1);
    // Answers like a board that cannot be opened, -10, and not like the exhausted memory above,
    // -1.
    EXPECT_EQ(m->hinit(kSerial, &h), -10);
}

// The values are class numbers that become part of the library name, so a module must be loadable
// for each. The name function makes the tests show up as class6 and class8.
INSTANTIATE_TEST_SUITE_P(Classes, DevClassModule, ::testing::Values(6, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return "class" + std::to_string(i.param); });

}  // namespace

#endif  // ZT_HAVE_FP_STANDIN
