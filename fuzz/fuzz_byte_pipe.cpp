// Fuzz target: sequences of operations on the byte pipes (writes, word pushes, reads,
// failure), checked against a plain queue of bytes, with the ring's counters started near
// their wrap and the fill-level callbacks counted against the fill the model computes.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "input_bytes.h"
#include "streams/Pipe.h"

namespace {

// The input picks one of three targets: the bare ring PipeCore, a Pipe, or a PipeCbf with two
// fill-level callbacks. The bytes that follow are decoded into operations, and each is applied
// both to the target and to a deque that models its content. Any difference in accepted length,
// bytes read, load or callback count aborts, which the fuzzer reports as a crash. Calls holds the
// callback counts, once as really received and once as the model expects them.
struct Calls {
    int cbf1 = 0, cbf2 = 0;
};
void on_cbf1(void* priv) { ++static_cast<Calls*>(priv)->cbf1; }
void on_cbf2(void* priv) { ++static_cast<Calls*>(priv)->cbf2; }

// Serves both pipe types; a null calls switches the callback checks off. The input is taken by
// value and continues after the header bytes already consumed.
template <class P>
void run(fuzz::InputBytes in, P& pipe, Calls* calls) {
    std::deque<std::uint8_t> model;
    // The model is bounded by the capacity the pipe reports, not by the size that was requested.
    const std::uint64_t cap = pipe.capacity();
    bool failed = false;
    std::vector<std::uint8_t> out;
    // Expects at most one callback per write or push, judged by the fill afterwards: with a
    // capacity of 1000, 950 bytes expect cbf1 and 995 expect cbf2. It also runs when nothing was
    // stored, so a full pipe is expected to call cbf2 on every attempt. The division is done in
    // float and compared as double; changing either type can shift results right at the limits.
    auto fill_calls = [&](Calls expect) {
        if (!calls) return expect;
        const double fill = static_cast<float>(model.size()) / static_cast<float>(cap);
        if (fill > 0.9 && fill < 0.99)
            ++expect.cbf1;
        else if (fill > 0.99)
            ++expect.cbf2;
        return expect;
    };
    Calls expect;
    while (in.size() > 0) {
        const auto op = in.take<std::uint8_t>();
        switch (op % 6) {
        case 0: {  // write
            // Adding op / 6 yields lengths that are not multiples of four: op 12 and a byte of 10
            // give 42.
            const std::size_t len = in.take<std::uint8_t>() * 4u + op / 6;
            std::vector<std::uint8_t> bytes(len);
            for (std::size_t k = 0; k < len; ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + op);
            const std::size_t n = pipe.write(bytes.data(), len);
            // A write may be partial: 42 bytes offered with 24 free must store exactly the first
            // 24.
            if (n != std::min<std::uint64_t>(len, cap - model.size())) std::abort();
            model.insert(model.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            expect = fill_calls(expect);
            break;
        }
        case 1:
        case 2: {  // a word: whole or not at all
            const bool wide = op % 6 == 2;
            const std::uint64_t word = in.take<std::uint64_t>();
            const std::size_t w = wide ? 8 : 4;
            const bool fits = cap - model.size() >= w;
            const bool pushed = wide ? pipe.Push64(word) : pipe.Push32(static_cast<std::uint32_t>(word));
            if (pushed != fits) std::abort();
            if (fits)
                for (std::size_t k = 0; k < w; ++k) model.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
            expect = fill_calls(expect);
            break;
        }
        case 3:
        case 4: {  // read, without waiting
            // Between 1 and 766, so a zero-length read is not tried.
            const std::size_t len = in.take<std::uint8_t>() * 3u + 1;
            out.assign(len, 0);
            const int64_t r = pipe.read(out.data(), len, 0);
            // A failed pipe still hands out what is unread, then answers -90.
            if (failed && model.empty()) {
                if (r != -90) std::abort();
            } else if (model.empty()) {
                // An empty pipe that has not failed must answer -17 at once, as the timeout is 0.
                if (r != -17) std::abort();
            } else {
                if (r != static_cast<int64_t>(std::min(len, model.size()))) std::abort();
                for (int64_t k = 0; k < r; ++k) {
                    if (out[static_cast<std::size_t>(k)] != model.front()) std::abort();
                    model.pop_front();
                }
            }
            break;
        }
        default:
            // The extra byte makes failure rare, so long sequences usually run on a working pipe.
            // After it, writes and pushes are still expected to store as before, and failed is
            // never reset.
            if (in.take<std::uint8_t>() == 0x5A) {
                pipe.set_failure();
                failed = true;
            }
            break;
        }
        if (pipe.get_load() != model.size()) std::abort();
        if (calls && (calls->cbf1 != expect.cbf1 || calls->cbf2 != expect.cbf2)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputBytes in(data, size);
    const auto kind = in.take<std::uint8_t>();
    const std::size_t requested = in.take<std::uint16_t>() % 4096;
    const auto start = in.take<std::uint64_t>();

    // The ring alone: counters that wrap modulo 2^64 in the middle of the sequence.
    if (kind % 3 == 0) {
        PipeCore core(requested);
        // Equal counters mean an empty ring, whatever their value. From a start of 2^64 - 10, a
        // write of 20 bytes that fits wraps write_count to 10, and unread() must still answer 20.
        core.write_count = core.read_count = start;
        std::deque<std::uint8_t> model;
        std::vector<std::uint8_t> buf(1024);
        while (in.size() > 0) {
            const auto op = in.take<std::uint8_t>();
            // The low bit chooses the direction and the rest is the length: op 41 writes 20 bytes.
            // The length is at most 127, well inside buf, and may be 0.
            const std::size_t len = op >> 1;
            if (op & 1) {
                for (std::size_t k = 0; k < len; ++k) buf[k] = static_cast<std::uint8_t>(k + op);
                const std::size_t n = core.write(buf.data(), len);
                if (n != std::min<std::uint64_t>(len, core.capacity - model.size())) std::abort();
                model.insert(model.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                const std::size_t n = core.read(buf.data(), len);
                if (n != std::min(len, model.size())) std::abort();
                for (std::size_t k = 0; k < n; ++k) {
                    if (buf[k] != model.front()) std::abort();
                    model.pop_front();
                }
            }
            if (core.unread() != model.size()) std::abort();
        }
        return 0;
    }
    if (kind % 3 == 1) {
        Pipe pipe(requested);
        run(in, pipe, nullptr);
    } else {
        // Declared before the pipe so that it outlives it, since the callbacks hold its address.
        Calls calls;
        const zt_PipeCbf cbf1{on_cbf1, &calls}, cbf2{on_cbf2, &calls};
        PipeCbf pipe(requested, &cbf1, &cbf2);
        run(in, pipe, &calls);
    }
    return 0;
}
