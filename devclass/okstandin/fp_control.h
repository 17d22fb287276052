#pragma once
/* Test control of the virtual USB boards behind the board-library stand-in.
 * Boards are named by serial number; a call on an unknown serial does nothing (or answers 0). */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The board-library calls, for counting and for failure injection. */
typedef enum fpsim_call {
    FPSIM_CONSTRUCT,
    FPSIM_OPEN_BY_SERIAL,
    FPSIM_DESTRUCT,
    FPSIM_GET_DEVICE_INFO,
    FPSIM_LOAD_DEFAULT_PLL,
    FPSIM_CONFIGURE_FPGA,
    FPSIM_SET_WIRE_IN,
    FPSIM_UPDATE_WIRE_INS,
    FPSIM_ACTIVATE_TRIGGER_IN,
    FPSIM_UPDATE_WIRE_OUTS,
    FPSIM_GET_WIRE_OUT,
    FPSIM_READ_BLOCK_PIPE_OUT,
    FPSIM_UPDATE_TRIGGER_OUTS,
    FPSIM_IS_TRIGGERED,
    FPSIM_CALL_COUNT
} fpsim_call;

/* Forgets every board, failure and counter. Handles still open stay valid but find no board. */
void fpsim_reset(void);
/* Attaches a board; product_id lands at byte 172 of the device information. */
void fpsim_add_board(const char* serial, int product_id);
/* Results of the PLL load and of the FPGA configuration (default 0). */
void fpsim_set_pll_result(const char* serial, int rc);
void fpsim_set_configure_result(const char* serial, int rc);
/* Makes the board vanish: every later call on it fails (-1), opening it too. */
void fpsim_unplug(const char* serial);

/* Makes a call fail with code: the first `skip` matching calls pass, then `times` calls fail
 * (times < 0: every call from then on). serial NULL matches every board and Construct. */
void fpsim_fail(const char* serial, fpsim_call call, int code, int skip, int times);
/* As the code of a Construct failure: the call throws std::bad_alloc, as memory running out
 * while a device is made would. */
#define FPSIM_BAD_ALLOC 0x7fff0001
/* Number of calls of one kind made on the board (Construct: with serial NULL only). */
int fpsim_count(const char* serial, fpsim_call call);
/* Handles constructed and not yet destructed. */
int fpsim_live_handles(void);

/* Wire-in value as the board last received it (after an update). */
unsigned int fpsim_wire_in(const char* serial, int ep);
/* Fixes the value a wire-out reports (0x22 then no longer follows the FIFO). */
void fpsim_set_wire_out(const char* serial, int ep, unsigned int value);
void fpsim_clear_wire_out(const char* serial, int ep);
/* Trigger-ins received: fills up to max (endpoint, bit) pairs, answers their total number. */
int fpsim_trigger_ins(const char* serial, int* eps, int* bits, int max);

/* Register file served by the write (bit 0) and read (bit 1) strobes of trigger-in 0x40. */
void fpsim_set_register(const char* serial, unsigned int address, unsigned int value);
unsigned int fpsim_register(const char* serial, unsigned int address);

/* FIFO byte queue: reported in 128-byte units on wire-out 0x22, read through pipe-out 0xA0. */
void fpsim_push_fifo(const char* serial, const unsigned char* data, size_t n);
size_t fpsim_fifo_size(const char* serial);
/* How long a block read waits for data when the FIFO is empty (default 0: answers at once). */
void fpsim_set_read_wait_ms(int ms);
/* Length and block size asked by the last block read, and the last bitstream path. */
long fpsim_last_read_length(const char* serial);
int fpsim_last_read_block(const char* serial);
int fpsim_last_read_endpoint(const char* serial);
size_t fpsim_last_bitfile(const char* serial, char* out, size_t n);

/* Raises trigger-out bits; the next trigger-out update reports and clears them. */
void fpsim_fire_trigger_out(const char* serial, int ep, unsigned int bits);

#ifdef __cplusplus
}
#endif
