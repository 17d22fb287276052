// A stand-in for the USB board library: virtual boards kept in memory, driven by the tests
// through fp_control.h. It implements just the behaviour the device-class module relies on.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fp_api.h"
#include "fp_control.h"

// Virtual boards live in one process-wide World, and a single mutex guards all of it. A handle
// stores only a serial number, so each library call looks its board up again by name. Most library
// calls pass through enter(), which counts the call, applies injected failures and rejects a
// missing or unplugged board. The test side changes the same boards through the fpsim_ functions,
// possibly while a block read is waiting on the condition variable. Wires and trigger-outs are
// two-stage: values are staged first and become visible to the other side only after the matching
// update call.
#define FPSIM_EXPORT __attribute__((visibility("default")))

struct fp_board {
    std::string serial;  // empty until opened
};

namespace {

struct Board {
    int product_id = 0;
    int pll_rc = 0;
    int configure_rc = 0;
    bool unplugged = false;
    // Kept after an update, so a later masked set changes only its own bits of the earlier value.
    std::map<int, unsigned> wire_in_staged;
    std::map<int, unsigned> wire_in;
    std::map<int, unsigned> wire_out;           // last update
    std::map<int, unsigned> wire_out_fixed;     // set by the test
    std::map<unsigned, unsigned> registers;
    // Filled by the read strobe and shown on wire-out 0x21 at the next wire-out update.
    unsigned read_latch = 0;
    std::deque<unsigned char> fifo;
    std::map<int, unsigned> trigger_pending;
    std::map<int, unsigned> trigger_seen;       // last update
    std::vector<std::pair<int, int>> trigger_ins;
    int counts[FPSIM_CALL_COUNT] = {};
    long last_read_length = -1;
    int last_read_block = -1;
    int last_read_endpoint = -1;
    std::string last_bitfile;
};

// One injected failure rule. skip and times are used up by matching calls: skip 2 with times 1
// lets two calls pass, fails the third and then stays inert at times 0.
struct Failure {
    std::string serial;  // empty: any
    fpsim_call call;
    int code;
    int skip;
    int times;
};

struct World {
    std::mutex m;
    std::condition_variable fifo_cv;
    std::map<std::string, Board> boards;
    std::vector<Failure> failures;
    int constructs = 0;
    // Counts open handles across fpsim_reset, because handles made before a reset are still
    // destructed after it.
    int live = 0;
    int read_wait_ms = 0;
};

World& world() {
    static World w;
    return w;
}

// The pointer is valid only while the mutex is held, since a reset erases the boards.
Board* find(World& w, const char* serial) {
    if (serial == nullptr) return nullptr;
    auto it = w.boards.find(serial);
    return it == w.boards.end() ? nullptr : &it->second;
}

// Counts the call and answers the injected failure code, or 0 when it goes through.
int injected(World& w, const std::string& serial, Board* b, fpsim_call call) {
    // Counted before the rules are tried, so a call that is made to fail still shows in
    // fpsim_count.
    if (b) ++b->counts[call];
    for (auto& f : w.failures) {
        // An empty rule serial matches every call. Construct passes an empty serial itself, so a
        // rule that names a board never matches it.
        if (f.call != call || (!f.serial.empty() && f.serial != serial) || f.times == 0) continue;
        if (f.skip > 0) {
            // A skipped rule does not end the search: a later rule may still fail this same call.
            // Once a rule fails the call, the rules after it keep their counters unchanged.
            --f.skip;
            continue;
        }
        // A negative times is never decremented, so that rule keeps failing calls until a reset.
        if (f.times > 0) --f.times;
        return f.code;
    }
    return 0;
}

// Common entry of the calls on an opened handle: the board, or an error code for the call.
struct Access {
    Board* board = nullptr;
    int rc = 0;
};

// An injected code takes precedence over the -1 for a board that is unknown, unplugged or not yet
// opened. When rc is 0, board is non-null, so callers must test rc before using it.
Access enter(World& w, fp_handle h, fpsim_call call) {
    Access a;
    a.board = (h && !h->serial.empty()) ? find(w, h->serial.c_str()) : nullptr;
    const int rc = injected(w, h ? h->serial : std::string(), a.board, call);
    if (rc != 0)
        a.rc = rc;
    else if (a.board == nullptr || a.board->unplugged)
        a.rc = -1;
    return a;
}

}  // namespace

extern "C" {

FPSIM_EXPORT fp_handle okFrontPanel_Construct(void) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ++w.constructs;
    const int rc = injected(w, std::string(), nullptr, FPSIM_CONSTRUCT);
    // Thrown before live is incremented, so neither kind of Construct failure leaves a handle to
    // account for. The lock guard releases the mutex as the exception leaves.
    if (rc == FPSIM_BAD_ALLOC) throw std::bad_alloc();
    if (rc != 0) return nullptr;
    ++w.live;
    return new fp_board;
}

FPSIM_EXPORT void okFrontPanel_Destruct(fp_handle h) {
    if (h == nullptr) return;
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    // The board may be gone after a reset, or the handle never opened. Then only the live count
    // changes.
    if (Board* b = find(w, h->serial.c_str())) ++b->counts[FPSIM_DESTRUCT];
    --w.live;
    delete h;
}

FPSIM_EXPORT int okFrontPanel_OpenBySerial(fp_handle h, const char* serial) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    const std::string s = serial ? serial : "";
    Board* b = find(w, s.c_str());
    const int rc = injected(w, s, b, FPSIM_OPEN_BY_SERIAL);
    if (rc != 0) return rc;
    if (b == nullptr || b->unplugged) return -1;
    // Set only on success, so a failed open leaves the handle as it was.
    h->serial = s;
    return 0;
}

FPSIM_EXPORT int okFrontPanel_GetDeviceInfoWithSize(fp_handle h, void* info, unsigned int size) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_GET_DEVICE_INFO);
    if (a.rc != 0) return a.rc;
    // The four-byte id occupies bytes 172 to 175, hence the minimum of 176. A smaller buffer is
    // left untouched and the call still answers 0.
    if (size >= 176) std::memcpy(static_cast<char*>(info) + 172, &a.board->product_id, 4);
    return 0;
}

FPSIM_EXPORT int okFrontPanel_LoadDefaultPLLConfiguration(fp_handle h) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_LOAD_DEFAULT_PLL);
    // pll_rc is the lasting result of a load that went through; an injected failure replaces it
    // for that call only.
    return a.rc != 0 ? a.rc : a.board->pll_rc;
}

FPSIM_EXPORT int okFrontPanel_ConfigureFPGA(fp_handle h, const char* bitfile) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_CONFIGURE_FPGA);
    if (a.rc != 0) return a.rc;
    a.board->last_bitfile = bitfile ? bitfile : "";
    return a.board->configure_rc;
}

FPSIM_EXPORT int okFrontPanel_SetWireInValue(fp_handle h, int ep, unsigned int value, unsigned int mask) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_SET_WIRE_IN);
    if (a.rc != 0) return a.rc;
    unsigned& v = a.board->wire_in_staged[ep];
    // Only bits in the mask change: staged 0xFF with value 0x12 and mask 0x0F becomes 0xF2. An
    // endpoint not set before starts from 0.
    v = (v & ~mask) | (value & mask);
    return 0;
}

FPSIM_EXPORT int okFrontPanel_UpdateWireIns(fp_handle h) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_UPDATE_WIRE_INS);
    if (a.rc != 0) return a.rc;
    for (auto& [ep, v] : a.board->wire_in_staged) a.board->wire_in[ep] = v;
    return 0;
}

FPSIM_EXPORT int okFrontPanel_ActivateTriggerIn(fp_handle h, int ep, int bit) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_ACTIVATE_TRIGGER_IN);
    if (a.rc != 0) return a.rc;
    Board& b = *a.board;
    b.trigger_ins.emplace_back(ep, bit);
    // The write strobe takes address and data from the updated wire-ins 0x00 and 0x01, not the
    // staged ones. The caller must therefore update the wires before the trigger.
    if (ep == 0x40 && bit == 0) b.registers[b.wire_in[0x00]] = b.wire_in[0x01];
    if (ep == 0x40 && bit == 1) {
        auto it = b.registers.find(b.wire_in[0x00]);
        // Captures the value at the strobe, so a register change after it is not seen until
        // another read strobe. An unset register reads as 0.
        b.read_latch = it == b.registers.end() ? 0 : it->second;
    }
    return 0;
}

FPSIM_EXPORT int okFrontPanel_UpdateWireOuts(fp_handle h) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_UPDATE_WIRE_OUTS);
    if (a.rc != 0) return a.rc;
    Board& b = *a.board;
    b.wire_out[0x21] = b.read_latch;
    // Whole units only: 300 queued bytes report 2, and fewer than 128 report 0.
    b.wire_out[0x22] = static_cast<unsigned>(b.fifo.size() / 128);
    // Applied last so that values fixed by the test override the computed 0x21 and 0x22.
    for (auto& [ep, v] : b.wire_out_fixed) b.wire_out[ep] = v;
    return 0;
}

FPSIM_EXPORT unsigned int okFrontPanel_GetWireOutValue(fp_handle h, int ep) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_GET_WIRE_OUT);
    // The return value is the wire itself, so an error code is not passed on and shows as 0.
    if (a.rc != 0) return 0;
    auto it = a.board->wire_out.find(ep);
    return it == a.board->wire_out.end() ? 0 : it->second;
}

FPSIM_EXPORT long okFrontPanel_ReadFromBlockPipeOut(fp_handle h, int ep, int block_size, long length,
                                                    unsigned char* buffer) {
    World& w = world();
    std::unique_lock<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_READ_BLOCK_PIPE_OUT);
    if (a.rc != 0) return a.rc;
    // Recorded before the wait, so a test can see the request while the read is still blocked.
    a.board->last_read_length = length;
    a.board->last_read_block = block_size;
    a.board->last_read_endpoint = ep;
    const std::string serial = h->serial;
    if (a.board->fifo.empty() && w.read_wait_ms > 0) {
        // The wait releases the mutex, letting the test push data, unplug or reset. Each of those
        // notifies, and the predicate ends the wait early; otherwise it runs out after
        // read_wait_ms. a.board must not be used from here on, because a reset may have erased it.
        w.fifo_cv.wait_for(lk, std::chrono::milliseconds(w.read_wait_ms), [&] {
            Board* b = find(w, serial.c_str());
            return b == nullptr || b->unplugged || !b->fifo.empty();
        });
    }
    Board* b = find(w, serial.c_str());  // the test may have reset or unplugged meanwhile
    if (b == nullptr || b->unplugged) return -1;
    // A short read is normal: with 300 bytes queued, a length of 256 returns 256 and leaves 44. A
    // negative length counts as 0 instead of converting to a huge size, and an empty FIFO after
    // the wait returns 0.
    const size_t n = std::min(b->fifo.size(), static_cast<size_t>(std::max(length, 0L)));
    std::copy_n(b->fifo.begin(), n, buffer);
    b->fifo.erase(b->fifo.begin(), b->fifo.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<long>(n);
}

FPSIM_EXPORT int okFrontPanel_UpdateTriggerOuts(fp_handle h) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_UPDATE_TRIGGER_OUTS);
    if (a.rc != 0) return a.rc;
    // Replaces the whole earlier snapshot, so a fired bit is reported for one update only. The
    // clear that follows is needed because a moved-from map has no specified content.
    a.board->trigger_seen = std::move(a.board->trigger_pending);
    a.board->trigger_pending.clear();
    return 0;
}

FPSIM_EXPORT int okFrontPanel_IsTriggered(fp_handle h, int ep, unsigned int mask) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Access a = enter(w, h, FPSIM_IS_TRIGGERED);
    if (a.rc != 0) return 0;
    auto it = a.board->trigger_seen.find(ep);
    // Testing does not clear the bits, so repeated calls agree until the next trigger-out update.
    return (it != a.board->trigger_seen.end() && (it->second & mask) != 0) ? 1 : 0;
}

// ---- control interface ----

FPSIM_EXPORT void fpsim_reset(void) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    w.boards.clear();
    w.failures.clear();
    w.constructs = 0;
    w.read_wait_ms = 0;
    // Wakes a blocked read, which then finds no board and answers -1.
    w.fifo_cv.notify_all();
}

FPSIM_EXPORT void fpsim_add_board(const char* serial, int product_id) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    Board& b = w.boards[serial];
    // Adding a serial that exists gives a fresh, plugged-in board with zeroed counters. Failure
    // rules for that serial stay in force.
    b = Board{};
    b.product_id = product_id;
}

// Declares w, lk and b in the calling function, so use it once per function and declare results
// before it. The lock is held until that function returns. Commas in body must stand inside
// parentheses, or the preprocessor splits the argument.
#define FPSIM_WITH_BOARD(serial, body)            \
    World& w = world();                           \
    std::lock_guard<std::mutex> lk(w.m);          \
    if (Board* b = find(w, serial)) { body; }

FPSIM_EXPORT void fpsim_set_pll_result(const char* serial, int rc) { FPSIM_WITH_BOARD(serial, b->pll_rc = rc) }

FPSIM_EXPORT void fpsim_set_configure_result(const char* serial, int rc) {
    FPSIM_WITH_BOARD(serial, b->configure_rc = rc)
}

FPSIM_EXPORT void fpsim_unplug(const char* serial) {
    FPSIM_WITH_BOARD(serial, b->unplugged = true; w.fifo_cv.notify_all())
}

FPSIM_EXPORT void fpsim_fail(const char* serial, fpsim_call call, int code, int skip, int times) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    w.failures.push_back(Failure{serial ? serial : "", call, code, skip, times});
}

FPSIM_EXPORT int fpsim_count(const char* serial, fpsim_call call) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (serial == nullptr) return call == FPSIM_CONSTRUCT ? w.constructs : 0;
    Board* b = find(w, serial);
    return b ? b->counts[call] : 0;
}

FPSIM_EXPORT int fpsim_live_handles(void) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    return w.live;
}

FPSIM_EXPORT unsigned int fpsim_wire_in(const char* serial, int ep) {
    unsigned v = 0;
    FPSIM_WITH_BOARD(serial, v = b->wire_in[ep])
    return v;
}

FPSIM_EXPORT void fpsim_set_wire_out(const char* serial, int ep, unsigned int value) {
    FPSIM_WITH_BOARD(serial, b->wire_out_fixed[ep] = value)
}

FPSIM_EXPORT void fpsim_clear_wire_out(const char* serial, int ep) {
    FPSIM_WITH_BOARD(serial, b->wire_out_fixed.erase(ep))
}

// The total may exceed max: with 5 triggers and max 2, two pairs are filled and 5 is returned. A
// max of 0 just counts and touches neither array.
FPSIM_EXPORT int fpsim_trigger_ins(const char* serial, int* eps, int* bits, int max) {
    int n = 0;
    FPSIM_WITH_BOARD(serial, {
        n = static_cast<int>(b->trigger_ins.size());
        for (int i = 0; i < n && i < max; ++i) {
            eps[i] = b->trigger_ins[static_cast<size_t>(i)].first;
            bits[i] = b->trigger_ins[static_cast<size_t>(i)].second;
        }
    })
    return n;
}

FPSIM_EXPORT void fpsim_set_register(const char* serial, unsigned int address, unsigned int value) {
    FPSIM_WITH_BOARD(serial, b->registers[address] = value)
}

FPSIM_EXPORT unsigned int fpsim_register(const char* serial, unsigned int address) {
    unsigned v = 0;
    FPSIM_WITH_BOARD(serial, {
        auto it = b->registers.find(address);
        if (it != b->registers.end()) v = it->second;
    })
    return v;
}

FPSIM_EXPORT void fpsim_push_fifo(const char* serial, const unsigned char* data, size_t n) {
    // The notify lets a waiting block read return this data at once instead of sitting out its
    // wait.
    FPSIM_WITH_BOARD(serial, b->fifo.insert(b->fifo.end(), data, data + n); w.fifo_cv.notify_all())
}

FPSIM_EXPORT size_t fpsim_fifo_size(const char* serial) {
    size_t n = 0;
    FPSIM_WITH_BOARD(serial, n = b->fifo.size())
    return n;
}

FPSIM_EXPORT void fpsim_set_read_wait_ms(int ms) {
    World& w = world();
    std::lock_guard<std::mutex> lk(w.m);
    w.read_wait_ms = ms;
}

FPSIM_EXPORT long fpsim_last_read_length(const char* serial) {
    long v = -1;
    FPSIM_WITH_BOARD(serial, v = b->last_read_length)
    return v;
}

FPSIM_EXPORT int fpsim_last_read_block(const char* serial) {
    int v = -1;
    FPSIM_WITH_BOARD(serial, v = b->last_read_block)
    return v;
}

FPSIM_EXPORT int fpsim_last_read_endpoint(const char* serial) {
    int v = -1;
    FPSIM_WITH_BOARD(serial, v = b->last_read_endpoint)
    return v;
}

FPSIM_EXPORT size_t fpsim_last_bitfile(const char* serial, char* out, size_t n) {
    size_t len = 0;
    FPSIM_WITH_BOARD(serial, {
        len = b->last_bitfile.size();
        if (n > 0) {
            // Leaves room for the terminator. A path of 5 characters with n 4 is cut to 3, while
            // the return value stays 5 so the caller can notice.
            const size_t c = std::min(len, n - 1);
            std::memcpy(out, b->last_bitfile.data(), c);
            out[c] = '\0';
        }
    })
    return len;
}

FPSIM_EXPORT void fpsim_fire_trigger_out(const char* serial, int ep, unsigned int bits) {
    // Bits fired before an update add up: 0x1 and then 0x4 are reported together as 0x5.
    FPSIM_WITH_BOARD(serial, b->trigger_pending[ep] |= bits)
}

}  // extern "C"
