// Device exports: measurement, pipes and settings. Each looks its handle up and makes one
// facade call; the single-device forms pass the stored default handle to their `2` form.
#include "api/capi_common.h"

#include <cstdint>
#include <cstring>

using capi::default_handle;

namespace {
// The exports from zt_tdc_get_format2 to zt_tdc_get_device_properties2 use this form; those from
// zt_tdc_zero_master_reset_counter on use the bare one.
constexpr LogForm kLine = LogForm::Line;
constexpr LogForm kBare = LogForm::Bare;

// Bad arguments of a single-device call: -51, once the default device is found (-10 first).
int refuse_on_default() {
    // The frame is entered only for its handle lookup, and the facade it finds is left untouched.
    // Returning the code directly would hide a missing default device from the caller.
    return export_frame(default_handle(), kLine, [](iSuperFacade&) -> int { return kBadArguments; });
}
} // namespace

extern "C" {

// The pattern of the `2` forms: the frame turns the handle into a facade, the lambda makes the one
// call, and that call's answer becomes the export's result.
ZT_API int zt_tdc_get_format2(int dd, zt_tdc_format* format) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.get_format(format); });
}
ZT_API int zt_tdc_get_format(zt_tdc_format* format) {
    // The default handle is read anew on each call, so the call follows whichever device is stored
    // at that moment. Releasing the default device stores -10 there.
    return zt_tdc_get_format2(default_handle(), format);
}

// priv is only carried along with the callback; nothing here reads it or keeps a copy.
ZT_API int zt_tdc_set_complete_callback2(int dd, void* priv, zt_complete_cb_t cb) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.set_complete_callback(priv, cb); });
}
ZT_API int zt_tdc_set_complete_callback(void* priv, zt_complete_cb_t cb) {
    return zt_tdc_set_complete_callback2(default_handle(), priv, cb);
}

ZT_API int zt_tdc_get_binsize2(int dd, double* binsize) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.get_binsize(binsize); });
}
ZT_API int zt_tdc_get_binsize(double* binsize) {
    return zt_tdc_get_binsize2(default_handle(), binsize);
}

// A zero or negative ms is not refused here; it reaches the facade with its sign.
ZT_API int zt_tdc_start_measure2(int dd, int ms) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.start_measure(ms); });
}
ZT_API int zt_tdc_start_measure(int ms) {
    return zt_tdc_start_measure2(default_handle(), ms);
}

ZT_API int zt_tdc_interrupt2(int dd) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.interrupt(); });
}
ZT_API int zt_tdc_interrupt(void) {
    return zt_tdc_interrupt2(default_handle());
}

ZT_API int zt_tdc_get_status2(int dd, int* status) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.get_status(status); });
}
ZT_API int zt_tdc_get_status(int* status) {
    return zt_tdc_get_status2(default_handle(), status);
}

ZT_API int zt_twi_write2(int dd, int addr, const unsigned char* data, size_t len, int stop) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        // The cast keeps the low 8 bits of the address, so 0x150 goes out as 0x50. The length is
        // already a size_t in this form and needs no sign check.
        return f.twi_write(static_cast<uint8_t>(addr), data, len, stop);
    });
}
// The single-device TWI forms take int address and length: the address keeps its low 8 bits.
// A negative length would widen into a huge transfer over the caller's buffer: refused.
ZT_API int zt_twi_write(int addr, const unsigned char* data, int len, int stop) {
    // This has to come before the cast below: with a 64-bit size_t, a len of -1 would become
    // 18446744073709551615.
    if (len < 0) return refuse_on_default();
    // The mask gives the same address as the cast in the `2` form: 0x1A0 becomes 0xA0 and -1
    // becomes 0xFF.
    return zt_twi_write2(default_handle(), addr & 0xFF, data,
                         static_cast<size_t>(len), stop);
}

ZT_API int zt_twi_read2(int dd, int addr, unsigned char* buf, size_t len, int stop) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        return f.twi_read(static_cast<uint8_t>(addr), buf, len, stop);
    });
}
ZT_API int zt_twi_read(int addr, unsigned char* buf, int len, int stop) {
    // The same refusal as for writing, but here the length bounds what may be stored into buf. A
    // len of 0 is not refused and reaches the facade.
    if (len < 0) return refuse_on_default();
    return zt_twi_read2(default_handle(), addr & 0xFF, buf,
                        static_cast<size_t>(len), stop);
}

ZT_API int zt_twi_set_epot2(int dd, unsigned index, unsigned resistor, int value) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        // Only value is narrowed, to its low 8 bits: 255 stays 255, while 300 arrives as 44. The
        // index and resistor pass at full width.
        return f.twi_set_epot(index, resistor, static_cast<uint8_t>(value));
    });
}
ZT_API int zt_twi_set_epot(unsigned index, unsigned resistor, int value) {
    return zt_twi_set_epot2(default_handle(), index, resistor, value);
}

ZT_API int zt_pipe_open2(int dd, zt_pipe_type_t type, const void* params) {
    // A C caller may pass any int as the kind: its bytes are taken as one, and the facade checks
    // them before they are used as the enumeration, where a value outside it would be undefined.
    std::int32_t raw = 0;
    // If the enumeration had another size, the copy below would read past it or leave part of it
    // out; the build stops instead.
    static_assert(sizeof raw == sizeof type);
    std::memcpy(&raw, &type, sizeof raw);
    // raw is passed on rather than type, so the number reaches the facade's check without having
    // been used as the enumeration.
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.pipe_open(raw, params); });
}

ZT_API int zt_pipe_close2(int dd, int pd) {
    // The plain int is wrapped as a PipeDesc, which keeps a pipe number distinct from the device
    // number dd in the facade's interface.
    return export_frame(dd, kLine,
                        [&](iSuperFacade& f) -> int { return f.pipe_close(PipeDesc(pd)); });
}

ZT_API int zt_pipe_read2(int dd, int pd, void** buf, unsigned timeout_ms) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        // buf is a pointer to a pointer, so the facade can set the caller's pointer itself instead
        // of filling memory the caller provides.
        return f.pipe_read(PipeDesc(pd), buf, timeout_ms);
    });
}

// The first three numbers are unsigned short, so a larger value is reduced before the body runs:
// with 16 bits, 70000 lines would arrive as 4464.
ZT_API int zt_tdc_set_flim_scanner2(int dd, unsigned short first, unsigned short pixels_per_line,
                                    unsigned short lines, unsigned fourth, unsigned fifth,
                                    double* table) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        return f.set_flim_scanner(first, pixels_per_line, lines, fourth, fifth, table);
    });
}

ZT_API int zt_tdc_set_flim_scanner2ex(int dd, unsigned short first,
                                      unsigned short pixels_per_line, unsigned short lines,
                                      unsigned fourth, unsigned fifth, double* table,
                                      unsigned flags) {
    // A facade operation of its own, not the call above with a default: the arguments match in
    // order and flags is added last.
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        return f.set_flim_scanner_ex(first, pixels_per_line, lines, fourth, fifth, table, flags);
    });
}

ZT_API int zt_tdc_set_corrections2(int dd, int n, const int* values, const unsigned char* mask) {
    return export_frame(dd, kLine,
                        [&](iSuperFacade& f) -> int { return f.set_corrections(n, values, mask); });
}

ZT_API int zt_tdc_get_corrections2(int dd, int* count, int* values) {
    return export_frame(dd, kLine,
                        [&](iSuperFacade& f) -> int { return f.get_corrections(count, values); });
}

ZT_API int zt_tdc_set_common_shift2(int dd, int shift) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.set_common_shift(shift); });
}

ZT_API int zt_tdc_pipe_open2(int dd, size_t size, const zt_PipeCbf* cb1, const zt_PipeCbf* cb2) {
    // Opening and closing share one facade operation, told apart by the arguments;
    // zt_tdc_pipe_close2 is the other half.
    return export_frame(dd, kLine,
                        [&](iSuperFacade& f) -> int { return f.set_tdc_event_pipe(size, cb1, cb2); });
}

ZT_API int zt_tdc_pipe_close2(int dd) {
    // Size 0 with two null callbacks is how a close is expressed.
    return export_frame(dd, kLine,
                        [&](iSuperFacade& f) -> int { return f.set_tdc_event_pipe(0, nullptr, nullptr); });
}

ZT_API int64_t zt_tdc_pipe_read2(int dd, void* buf, size_t len, unsigned timeout_ms) {
    // The frame answers int; a byte count above INT_MAX is not possible through it, so the
    // count travels out through a local and the frame's answer carries only codes.
    int64_t count = 0;
    // The lambda writes count by reference and answers 0, so rc is negative only when the frame
    // itself reports a failure, such as -10 for an unknown handle.
    const int rc = export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        count = f.read_tdc_event_pipe(buf, len, timeout_ms);
        return 0;
    });
    // A failure code is widened to 64 bits with its sign kept; otherwise count is returned whole,
    // so 3000000000 bytes survive. A negative answer from the read also leaves through count,
    // since rc is 0 then.
    return rc < 0 ? rc : count;
}

ZT_API int zt_dld_set_hardware_binning(int dd, const zt3du_t* binning) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.set_binning(binning); });
}

ZT_API int zt_tdc_set_modulo2(int dd, unsigned modulo) {
    // No modulo value is singled out here; 0 is passed on like any other.
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.set_modulo(modulo); });
}

ZT_API int zt_tdc_get_modulo2(int dd, unsigned* modulo) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.get_modulo(modulo); });
}

ZT_API int zt_tdc_set_iteration_number2(int dd, int n) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        return f.set_iteration_number(n);
    });
}

ZT_API int zt_tdc_get_device_properties2(int dd, int kind, void* props) {
    // The kind is checked before the handle: an unknown kind answers -9000 on any handle.
    if (kind < 1 || kind > 5) return -9000;
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int {
        // The default branch serves kind 5 alone, because the range check has removed everything
        // outside 1 to 5. A new kind needs both a wider range and its own case, or it would be
        // cast to zt_DeviceProperties5.
        switch (kind) {
        case 1: return f.get_device_props(static_cast<zt_DeviceProperties1*>(props));
        case 2: return f.get_device_props(static_cast<zt_DeviceProperties2*>(props));
        case 3: return f.get_device_props(static_cast<zt_DeviceProperties3*>(props));
        case 4: return f.get_device_props(static_cast<zt_DeviceProperties4*>(props));
        default: return f.get_device_props(static_cast<zt_DeviceProperties5*>(props));
        }
    });
}

ZT_API int zt_tdc_get_device_properties(int dd, int kind, void* props) {
    // This form knows kinds 1 to 3, and a higher one is answered as kind 1: for kind 4 or 5, props
    // receives a zt_DeviceProperties1. Kinds below 1 are passed unchanged and get -9000 from the
    // `2` form.
    return zt_tdc_get_device_properties2(dd, kind > 3 ? 1 : kind, props);
}

ZT_API int zt_tdc_zero_master_reset_counter(int dd) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.zero_master_reset_counter(); });
}

ZT_API int zt_flim_get_counters(int dd, zt_flimTriggersCounters* counters) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.get_flim_counters(counters); });
}

ZT_API int zt_tdc_get_intens_cal_f(int dd, float* buf, size_t buf_bytes, size_t* bytes,
                                   unsigned* width) {
    // The buffer size goes in by value and the result size comes back through bytes, so the
    // caller's capacity is not overwritten.
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int {
        return f.get_intens_cal_f(buf, buf_bytes, bytes, width);
    });
}

ZT_API int zt_tdc_set_start_sim_params(int dd, unsigned start_count, unsigned start_period,
                                       unsigned start_delay, unsigned train_count,
                                       unsigned train_period, unsigned start_mask) {
    // All six values have the same type, so the compiler cannot notice two of them swapped; keep
    // this order in step with the facade and with the getter below.
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int {
        return f.set_start_sim_params(start_count, start_period, start_delay, train_count,
                                      train_period, start_mask);
    });
}

ZT_API int zt_tdc_get_start_sim_params(int dd, unsigned* start_count, unsigned* start_period,
                                       unsigned* start_delay, unsigned* train_count,
                                       unsigned* train_period, unsigned* start_mask) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int {
        f.get_start_sim_params(start_count, start_period, start_delay, train_count, train_period,
                               start_mask);
        // The getter's call yields no code to pass on, so reaching this line is the success; a
        // missing device is answered by the frame before the lambda runs.
        return 0;
    });
}

} // extern "C"
