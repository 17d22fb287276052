/*
 * ztTDC.h - public C interface of libztTDC.so.1
 *
 * The library drives time-measurement hardware (TDCs, delay-line detectors, FLIM set-ups,
 * CMOS-camera detectors) on an FPGA board over USB, or replays recorded data in simulation.
 *
 * Conventions
 * - Every function answers an int: 0 (or a handle, or a count) on success, a negative error
 *   code on failure. zt_get_err_msg() turns a code into a text.
 * - A NULL pointer argument answers -51 (after the handle check), unless the function's comment
 *   says it may be NULL or answers otherwise (zt_tdc_cam_get_maxsize() and
 *   zt_tdc_cam_get_temperatures() answer 0 and leave a NULL out).
 * - Device handles (`dd`) and pipe handles (`pd`) are small non-negative ints. Every call on a
 *   handle that names no open device answers -10; zt_tdc_get_device_properties2() (and its
 *   form without 2) and zt_tdc_cam_get_properties() check their `kind` first, so an unknown
 *   kind answers -9000 on any handle.
 * - Functions whose name ends in 2 take the device handle first. The same name without the 2
 *   works on the single default device opened by zt_tdc_init() (legacy interface) and answers
 *   -10 while none is open.
 * - Threads: the completion callback runs on the library's callback thread; pipe callbacks
 *   (zt_pipe_callbacks, zt_pipe_buf_callbacks_params_t, used-memory callbacks, user buffer
 *   allocators) and byte-stream fill callbacks (zt_PipeCbf) run on the device's decoding
 *   thread. No callback may release a device, its own or another (such a release is refused
 *   with -11 on every thread the library runs, see zt_tdc_deinit2()); a callback may end the
 *   process with exit(). Callbacks must return quickly: the decoding thread does not read new
 *   data while a callback runs. A release (zt_tdc_deinit2() and the other forms) and the
 *   process exit wait for a pipe or fill callback that has not returned.
 * - Inside a pipe or fill callback a program may read pipes and event streams (of any device;
 *   a read waits at most its time-out, and its own device decodes nothing meanwhile), query the
 *   status, read settings back, set the completion callback, start (-11: the measurement still
 *   runs) and interrupt. Opening or closing a pipe, an event stream, a legacy histogram pipe or
 *   the legacy event buffer (zt_tdc_alloc_buffer(), zt_tdc_alloc_buffer_v(),
 *   zt_tdc_dealloc_buffer()), of any device, is refused there with -11 and changes nothing: it
 *   would wait for a lock held while the callback runs. Do it from another thread.
 * - Calls for different devices may run in parallel. Initialisations, releases and the
 *   override-set calls are made one at a time. A release of a device waits for the calls on it
 *   that are in progress (also those its own callbacks make) to return, after ending their
 *   waiting reads on that device with -10; calls on it that begin after the release has begun
 *   answer -10. On one device, settings, pipe opens and closes and the event stream's open and
 *   close are made from one thread at a time and not during a start; reads, status queries and
 *   interrupts may run beside them on other threads.
 * - Settings and measurements: the FLIM scanner set-up replaces what the decoding works with,
 *   and so is taken only between measurements (-11 while one runs); the hardware binning and
 *   the modulo may be set while a measurement runs and are then used from the next exposure
 *   begin on. Read-backs (zt_tdc_get_events_count2(), ...) report the value in effect and never
 *   store or program anything; zt_tdc_get_modulo2() is one during a measurement only.
 * - No exception leaves the library.
 */
#ifndef ZTTDC_H
#define ZTTDC_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#endif

#if defined(__GNUC__)
#define ZT_API __attribute__((visibility("default")))
#else
#define ZT_API
#endif

#ifdef __cplusplus
#define ZT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/* Coordinate records                                                                          */
/* ------------------------------------------------------------------------------------------ */

/** Signed triple (x, y, t). */
typedef struct zt3d_t {
    int32_t x;
    int32_t y;
    int64_t t;
} zt3d_t;

/** Unsigned triple (x, y, t): sizes and binning. */
typedef struct zt3du_t {
    uint32_t x;
    uint32_t y;
    uint64_t t;
} zt3du_t;

/** Region of interest: offset, then size. */
typedef struct roi_t {
    zt3d_t offset;
    zt3du_t size;
} roi_t;

/* ------------------------------------------------------------------------------------------ */
/* Event word format                                                                           */
/* ------------------------------------------------------------------------------------------ */

/** Flow flags of zt_tdc_format.flow_flags. */
#define ZT_FORMAT_FLOW_SEPARATORS   0x01u /* exposure separators are written into the output */
#define ZT_FORMAT_FLOW_STATISTICS   0x02u /* statistics go into the flow */
#define ZT_FORMAT_FLOW_MILLISECONDS 0x04u /* millisecond marks go into the flow */

/**
 * Bit layout of an event word (32 bytes). A field sits at bit `..._offset` of the word and is
 * `..._length` bits wide; a length of 0 means the field is absent. `total_bits_length` is 32 or
 * 64 (0: no format defined).
 */
typedef struct zt_tdc_format {
    uint8_t total_bits_length;
    uint8_t channel_offset;
    uint8_t channel_length;
    uint8_t time_data_offset;
    uint8_t time_data_length;
    uint8_t time_tag_offset;
    uint8_t time_tag_length;
    uint8_t start_counter_offset;
    uint8_t start_counter_length;
    uint8_t dif1_offset;
    uint8_t dif1_length;
    uint8_t dif2_offset;
    uint8_t dif2_length;
    uint8_t sum_offset;
    uint8_t sum_length;
    uint8_t sign_counter_offset;
    uint8_t sign_counter_length;
    uint8_t reserved[14];
    uint8_t flow_flags;
} zt_tdc_format;

/* ------------------------------------------------------------------------------------------ */
/* Statistics and counters                                                                     */
/* ------------------------------------------------------------------------------------------ */

/**
 * Per-exposure statistics: 256 unsigned 32-bit words (1024 bytes). For the device the facade
 * builds (index 0): words 0-15 FPGA stat words 0-15, words 64-67 channel hit counts, word 128
 * stat word 17, word 132 stat word 16, word 136 event count of the exposure, words 140-148 stat
 * words 20-28; every other word 0.
 */
typedef struct statistics_t {
    uint32_t counters[256];
} statistics_t;

/** Opaque 64-byte per-channel statistics record. */
typedef struct zt_tdc_channel_statistics_t {
    uint64_t data[8];
} zt_tdc_channel_statistics_t;

/** Opaque 64-byte per-device statistics record. */
typedef struct zt_dld_device_statistics_t {
    uint64_t data[8];
} zt_dld_device_statistics_t;

/** FLIM scanner trigger counters. Frames are counted on FLIM devices only. */
typedef struct zt_flimTriggersCounters {
    uint64_t pixel_triggers;
    uint64_t line_triggers;
    uint64_t frame_triggers;
} zt_flimTriggersCounters;

/* ------------------------------------------------------------------------------------------ */
/* Configuration                                                                               */
/* ------------------------------------------------------------------------------------------ */

/**
 * One configuration entry for zt_tdc_init_with_config_lines(). An array of them ends with a
 * record whose `section` is NULL. The texts are copied; the first entry of a key wins.
 */
typedef struct zt_ConfigLine {
    const char* section;
    const char* key;
    const char* value;
} zt_ConfigLine;

/* ------------------------------------------------------------------------------------------ */
/* Logging                                                                                     */
/* ------------------------------------------------------------------------------------------ */

/** User logger sink: fn(priv, first text, second text). */
typedef struct zt_Logger {
    void* priv;
    void (*fn)(void* priv, const char* first, const char* second);
} zt_Logger;

/** Filter argument of zt_dbg_set_logger_filter*(); no value is interpreted. */
typedef int zt_LoggerFacility;

/* ------------------------------------------------------------------------------------------ */
/* Callbacks                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/**
 * Completion reasons passed to the completion callback. A measurement whose decoding failed (an
 * Error line names it: a pipe callback or an allocator callback that threw, memory that ran out)
 * is cut short and completes with ZT_COMPLETE_INTERRUPTED, never ZT_COMPLETE_FINISHED (a full
 * legacy buffer before the failure keeps ZT_COMPLETE_BUFFER_FULL). It ends where its decoding
 * stood, as an interrupt ends it. An exposure whose end the decoding had taken is the failed
 * measurement's, also when the failure came while that end was being handed to the pipes; the
 * next measurement begins at the exposure after the last one the failed measurement took or cut
 * short, so no exposure comes in two measurements.
 * What a failed measurement's pipes may still hold: the buffers of the exposures it ended; of an
 * exposure whose end was being handed over, the buffers of the pipes served before the call that
 * failed (pipes are served in no set order; the others, the event batch whose call failed and a
 * USER_CALLBACKS end_of_measure after it give nothing more of it); of the exposure it cut short,
 * the buffers a pipe handed over at its own interval (accu_ms) before the failure, and whatever
 * callbacks were given before it. The rest of that exposure (a partly filled buffer, a batch of
 * events not yet delivered, the events a BUFFERED_DATA_CALLBACKS pipe gathered in it) is
 * dropped. The events such a pipe gathered in the exposures before stay for its next delivery,
 * which may come in the next measurement.
 */
#define ZT_COMPLETE_FINISHED      1   /* measurement complete */
#define ZT_COMPLETE_INTERRUPTED   2   /* interrupted by zt_tdc_interrupt*(), cut short by a
                                         decoding failure, or ended by the board's timer before
                                         it had all its exposures (zt_tdc_start_measure2()) */
#define ZT_COMPLETE_BUFFER_FULL   3   /* legacy event buffer full */
#define ZT_COMPLETE_EXPOSURE_END  4   /* hardware end of one exposure (one per exposure) */
#define ZT_COMPLETE_CONNECTION_LOST (-90)

/**
 * Completion callback: called on the library's callback thread with the private pointer and
 * a completion reason (ZT_COMPLETE_*). It must not release a device (-11).
 */
typedef void (*zt_complete_cb_t)(void* priv, int reason);

/**
 * Fill-level callback of an event byte stream (zt_tdc_pipe_open2()). Called on the decoding
 * thread, outside the stream's lock. The record is not copied: it must stay valid as long as
 * the stream is open.
 */
typedef struct zt_PipeCbf {
    void (*cb)(void* priv); /* NULL: no notification */
    void* priv;
} zt_PipeCbf;

/**
 * User buffer allocator of the pipe parameter records: fills *buf with a buffer of the pipe's
 * buffer size (element count x element size). Called on the decoding thread. Buffers from it
 * belong to the caller and are never freed or cleared by the library. The return value is not
 * used. The library cannot check the size of such a buffer: one that is too small is
 * overwritten past its end.
 */
typedef int (*zt_pipe_allocator_cb_t)(void* priv, void** buf);

/* ------------------------------------------------------------------------------------------ */
/* Pipes                                                                                       */
/* ------------------------------------------------------------------------------------------ */

/** Pipe kinds of zt_pipe_open2(); other values are refused. */
typedef enum zt_pipe_type_t {
    TDC_HISTO = 0,               /* zt_pipe_tdc_histo_params_t */
    DLD_IMAGE_XY = 1,            /* zt_pipe_dld_image_xy_params_t */
    DLD_IMAGE_XT = 2,            /* zt_pipe_dld_image_xt_params_t */
    DLD_IMAGE_YT = 3,            /* zt_pipe_dld_image_yt_params_t */
    DLD_IMAGE_3D = 4,            /* zt_pipe_dld_image_3d_params_t */
    DLD_SUM_HISTO = 5,           /* zt_pipe_dld_sum_histo_params_t */
    STATISTICS = 6,              /* zt_pipe_statistics_params_t */
    TDC_HISTO_TIMESTAMP = 7,     /* zt_pipe_tdc_histo_params_t */
    USER_CALLBACKS = 10,         /* zt_pipe_callback_params_t */
    DLD_IMAGE_XY_EXT = 11,       /* zt_pipe_dld_image_xy_ext_params_t */
    BUFFERED_DATA_CALLBACKS = 12,/* zt_pipe_buf_callbacks_params_t */
    CAM_FRAMES = 13,             /* no record: the pointer is not read; queue without limit */
    CAM_BLOBS = 14,              /* no record: the pointer is not read; queue without limit */
    USED_MEM_CALLBACKS = 100     /* zt_pipe_used_mem_callbacks_params_t */
} zt_pipe_type_t;

/** Element type of a histogram or image buffer. */
typedef enum bitsize_t {
    BS8 = 0,   /* uint8_t */
    BS16 = 1,  /* uint16_t */
    BS32 = 2,  /* uint32_t */
    BS64 = 3,  /* uint64_t */
    BSF32 = 4, /* float */
    BSF64 = 5  /* double */
} bitsize_t;

/**
 * TDC histogram (kinds TDC_HISTO and TDC_HISTO_TIMESTAMP). Buffer: `size` elements; with the
 * time stamp kind the first 8 bytes hold the time stamp and the bins follow. Integer elements
 * only: BSF32 and BSF64 are refused with -7.
 */
typedef struct zt_pipe_tdc_histo_params_t {
    bitsize_t bitsize;
    uint32_t channel;        /* 0xFFFFFFFF counts every channel */
    uint64_t modulo;         /* 0 = none */
    uint32_t binning;        /* power of two; 0 counts as 1 */
    uint64_t offset;         /* first bin, after binning */
    uint32_t size;           /* buffer elements */
    uint32_t accu_ms;        /* hand-over interval, 0 = at the end of the exposure only */
    void* allocator_priv;
    zt_pipe_allocator_cb_t allocator_cb; /* NULL = the pipe's own pool */
} zt_pipe_tdc_histo_params_t;

/**
 * DLD images, 3D cube and sum histogram (kinds 1 to 5, one layout). Buffer elements: xy
 * roi.size.x*y; xt x*t; yt y*t; 3D x*y*t; sum histogram t. An xy, xt or yt image (the ext
 * xy image too) with a negative roi.offset component counts nothing. The sum histogram (and
 * the ext xy image) take integer elements only: BSF32 and BSF64 are refused with -7.
 */
typedef struct zt_pipe_dld_image_xy_params_t {
    bitsize_t bitsize;
    int32_t channel;         /* negative counts every channel */
    uint64_t modulo;         /* 0 = none; xt and yt use the low 32 bits */
    zt3du_t binning;
    roi_t roi;
    uint32_t accu_ms;        /* hand-over interval, 0 = at the end of the exposure only */
    void* allocator_priv;
    zt_pipe_allocator_cb_t allocator_cb; /* NULL = the pipe's own pool */
} zt_pipe_dld_image_xy_params_t;

typedef zt_pipe_dld_image_xy_params_t zt_pipe_dld_image_xt_params_t;
typedef zt_pipe_dld_image_xy_params_t zt_pipe_dld_image_yt_params_t;
typedef zt_pipe_dld_image_xy_params_t zt_pipe_dld_image_3d_params_t;
typedef zt_pipe_dld_image_xy_params_t zt_pipe_dld_sum_histo_params_t;

/** Extension of the ext xy image (read during the open only). */
typedef struct zt_pipe_dld_image_xy_ext_t {
    uint32_t version;        /* must be 0 */
    uint8_t reserved[12];
    uint32_t source;         /* 0 DLD events only, 1 pixel input only, other: both */
} zt_pipe_dld_image_xy_ext_t;

/** Ext xy image (kind DLD_IMAGE_XY_EXT): an xy record, then the extension pointer. */
typedef struct zt_pipe_dld_image_xy_ext_params_t {
    bitsize_t bitsize;
    int32_t channel;
    uint64_t modulo;
    zt3du_t binning;
    roi_t roi;
    uint32_t accu_ms;
    void* allocator_priv;
    zt_pipe_allocator_cb_t allocator_cb;
    const zt_pipe_dld_image_xy_ext_t* ext;
} zt_pipe_dld_image_xy_ext_params_t;

/** Statistics pipe (kind STATISTICS): one statistics_t per buffer. */
typedef struct zt_pipe_statistics_params_t {
    void* allocator_priv;
    zt_pipe_allocator_cb_t allocator_cb; /* NULL = pool of 3 buffers of 1024 bytes */
} zt_pipe_statistics_params_t;

typedef struct zt_pipe_tdc_stat_params_t {
    void* allocator_priv;
    zt_pipe_allocator_cb_t allocator_cb;
    uint32_t channel_count;
    uint32_t padding;
} zt_pipe_tdc_stat_params_t;

typedef struct zt_pipe_dld_stat_params_t {
    void* allocator_priv;
    zt_pipe_allocator_cb_t allocator_cb;
    int32_t device_count;
    uint32_t padding;
} zt_pipe_dld_stat_params_t;

/** Public TDC event record (40 bytes). */
typedef struct zt_tdc_event_t {
    uint32_t subdevice;
    uint32_t channel;
    uint64_t start_counter;
    uint64_t time_tag;
    uint64_t time;           /* TDC bins */
    uint64_t master_rst_counter;
} zt_tdc_event_t;

/** Public DLD event record (48 bytes; the last 4 bytes are padding). */
typedef struct zt_dld_event_t {
    uint64_t start_counter;
    uint64_t time_tag;
    uint32_t subdevice;
    uint32_t channel;
    uint64_t time;
    uint16_t x;
    uint16_t y;
    uint32_t master_rst_counter;
    int16_t adc;
    uint16_t flag_bit;
} zt_dld_event_t;

/**
 * Callbacks of the USER_CALLBACKS pipe. Each may be NULL. All run on the decoding thread;
 * the pointers they receive are valid during the call only. Event batches hold up to 128
 * records.
 */
typedef struct zt_pipe_callbacks {
    void* priv;
    void (*start_of_measure)(void* priv);
    void (*end_of_measure)(void* priv);
    void (*millisecond_countup)(void* priv);
    void (*statistics)(void* priv, const statistics_t* stats);
    void (*tdc_event)(void* priv, const zt_tdc_event_t* events, uint64_t count);
    void (*dld_event)(void* priv, const zt_dld_event_t* events, uint64_t count);
} zt_pipe_callbacks;

/** Parameters of the USER_CALLBACKS pipe; the callbacks record is copied at the open. */
typedef struct zt_pipe_callback_params_t {
    const zt_pipe_callbacks* callbacks; /* must not be NULL */
} zt_pipe_callback_params_t;

/** Field bits of zt_pipe_buf_callbacks_params_t.field_mask. */
#define ZT_BUF_FIELD_SUBDEVICE     0x001u
#define ZT_BUF_FIELD_CHANNEL       0x002u
#define ZT_BUF_FIELD_START_COUNTER 0x004u
#define ZT_BUF_FIELD_TIME_TAG      0x008u
#define ZT_BUF_FIELD_X             0x010u
#define ZT_BUF_FIELD_Y             0x020u
#define ZT_BUF_FIELD_TIME          0x040u
#define ZT_BUF_FIELD_MASTER_RST    0x080u
#define ZT_BUF_FIELD_ADC           0x100u
#define ZT_BUF_FIELD_FLAG_BIT      0x200u

/**
 * Gathered events handed to the `data` callback of a BUFFERED_DATA_CALLBACKS pipe (decoding
 * thread). Every pointer is valid during the call only; columns of unset field bits are NULL.
 */
typedef struct zt_pipe_buf_callback_data_t {
    uint64_t event_index;
    const uint64_t* som_indices;
    const uint64_t* ms_indices;
    const uint32_t* subdevice;
    const uint32_t* channel;
    const uint64_t* start_counter;
    const uint32_t* time_tag;
    const uint32_t* x;
    const uint32_t* y;
    const uint64_t* time;
    const uint32_t* master_rst_counter;
    const int32_t* adc;
    const uint16_t* flag_bit;
    uint32_t som_indices_len;
    uint32_t ms_indices_len;
    uint32_t data_len;
    uint32_t reserved[3];
} zt_pipe_buf_callback_data_t;

/** Parameters of the BUFFERED_DATA_CALLBACKS pipe. */
typedef struct zt_pipe_buf_callbacks_params_t {
    void* priv;
    void (*data)(void* priv, const zt_pipe_buf_callback_data_t* data); /* must not be NULL */
    bool (*end_of_measure)(void* priv); /* true: deliver what was gathered at once; may be NULL */
    uint32_t field_mask;                /* ZT_BUF_FIELD_* */
    uint32_t max_buffered_data_len;
    uint32_t dld_events;                /* 0 gathers TDC events, other values DLD events */
    uint32_t version;                   /* must be 0 */
    uint8_t reserved[24];
} zt_pipe_buf_callbacks_params_t;

/** Parameters of the USED_MEM_CALLBACKS pipe (decoding thread calls used_mem_cb). */
typedef struct zt_pipe_used_mem_callbacks_params_t {
    void* priv;
    void (*used_mem_cb)(void* priv, unsigned kb);
} zt_pipe_used_mem_callbacks_params_t;

/* ------------------------------------------------------------------------------------------ */
/* Cameras                                                                                     */
/* ------------------------------------------------------------------------------------------ */

/**
 * Pixel format of a camera frame (byte 26 of the frame header).
 * A CAM_FRAMES buffer is: u32 header_size (32) at 0, u32 frame_number at 4, u64 frame_tag at 8,
 * u16 width at 16, u16 height at 18, u16 window_x at 20, u16 window_y at 22, u8 pixel_format at
 * 26, u8 flags at 27 (bit 0 pixels present, bit 1 last frame of the exposure), then the pixels
 * row by row from byte 32. A frame has the size of the camera's window (zt_tdc_cam_get_roi()); a
 * camera that reports none (a simulated device's) gives each frame the size its own pixels reach:
 * as wide as its longest line, as high as its rows up to the last that holds a pixel (a shorter
 * line padded with zeros), at most 1965 x 1465; a frame of the blob finder without pixels has the
 * extent its blobs reach. With bit 0 set, width x height pixels follow the header; without it the
 * buffer is the 32-byte header alone, and its width and height are 0 (a frame end that the stream
 * sends with no frame begun hands such a buffer over), but for a frame of the blob finder, whose
 * size is that of the frame its blobs lie in. In a camera stream the word FFFFFFFF is empty, with
 * "TDC:NewSigns" or without: it is dropped and ends no exposure, so four saturated 8-bit pixels
 * sent as that word (or a word of saturated 12-bit ones) are lost and the line's later words move
 * up by one (at 8 bits, its later pixels by four places; at 12 bits the later words are read from
 * other bits than their pixels were sent in, so the line's later pixels are wrong, not only
 * moved). The configurable pipeline (dpType 1) assembles no frames: there these pipes open and
 * get no buffer. A CAM_BLOBS buffer is: u32
 * pairs_offset at 0, u32 pair_count at 4, then pair_count (float x, float y) pairs from
 * pairs_offset. A read returns the buffer's address (NULL for a frame without blobs), valid until
 * the next read of the pipe or its close. Frames and blob lists are queued without limit until
 * read: a pipe that is not read grows without end.
 */
typedef enum zt_cam_pixelformat_t {
    ZT_CAM_PIXELFORMAT_8BIT = 0,  /* one byte per pixel */
    ZT_CAM_PIXELFORMAT_16BIT = 1  /* unsigned 16-bit little-endian */
} zt_cam_pixelformat_t;

/** Sensor conversion gain. */
typedef enum ZT_Cmos_ConvGain {
    ZT_CMOS_CONV_GAIN_0 = 0,
    ZT_CMOS_CONV_GAIN_1 = 1
} ZT_Cmos_ConvGain;

/** Blob-finder settings (24 bytes). */
typedef struct zt_BlobParameters {
    uint32_t unbinning;
    uint32_t blob_dif_min_top;
    uint32_t blob_dif_min_bottom;
    double z_scale_factor;
} zt_BlobParameters;

/**
 * Sensor, smoother and white-pixel settings (184 bytes). A pixel mask holds one byte per cell
 * of an 8 x 8 neighbourhood, row by row.
 */
typedef struct zt_CmosSmootherParameters {
    uint32_t shutter_mode;           /* 0 to 5 */
    uint32_t single_slope_us;
    uint32_t dual_slope_us;
    uint32_t triple_slope_us;
    uint32_t frame_count;
    uint32_t analog_gain;
    double digital_gain;
    uint32_t black_offset;
    int32_t black_cal_offset;
    uint32_t smoother_shift;
    uint8_t smoother_pixel_mask[8][8];
    uint32_t smoother_shift2;
    uint8_t smoother_pixel_mask2[8][8];
    uint8_t white_pixel_min;
} zt_CmosSmootherParameters;

/** Camera properties, kind 1 of zt_tdc_cam_get_properties(). */
typedef struct zt_CamProperties1 {
    uint32_t blob_finder;
    uint32_t upscaling;
    uint32_t adc;
} zt_CamProperties1;

/** Camera properties, kind 2 of zt_tdc_cam_get_properties(). */
typedef struct zt_CamProperties2 {
    uint32_t convolution_mask;
} zt_CamProperties2;

/* ------------------------------------------------------------------------------------------ */
/* Device properties (zt_tdc_get_device_properties2(), kinds 1 to 5)                           */
/* ------------------------------------------------------------------------------------------ */

typedef struct zt_DeviceProperties1 {
    int det_size_x;
    int det_size_y;
    int64_t det_size_t;
    double pix_size_x;
    double pix_size_y;
    double pix_size_t;
} zt_DeviceProperties1;

typedef struct zt_DeviceProperties2 {
    int tdc_channels;
} zt_DeviceProperties2;

typedef struct zt_DeviceProperties3 {
    uint64_t dld_pixel_size;   /* 48 */
    uint64_t tdc_event_size;   /* 40 */
    uint64_t dld_event_size;   /* 56 */
} zt_DeviceProperties3;

typedef struct zt_DeviceProperties4 {
    unsigned auto_start_period;
    unsigned auto_start_period_aux;
} zt_DeviceProperties4;

typedef struct zt_DeviceProperties5 {
    unsigned auto_tag_period;
} zt_DeviceProperties5;

/* ------------------------------------------------------------------------------------------ */
/* Library, errors, logging                                                                    */
/* ------------------------------------------------------------------------------------------ */

/** Writes the library version (1, 3017, 6) into v[0..2]; needs no device. Answers 0 (-51 for NULL). */
ZT_API int zt_tdc_config_get_library_version(int v[3]);

/**
 * Copies the text of `code` with its terminating NUL into `buf`; unknown codes give
 * "Unknown error", and so do -40, -9001 and -95, which some calls answer but which have no
 * text of their own. No length is passed: `buf` MUST hold at least 63 bytes (the longest
 * text has 62 characters). A NULL `buf` receives nothing.
 */
ZT_API void zt_get_err_msg(int code, char* buf);

/** Installs the user logger sink (copied; NULL restores the default). Answers 0. The library
 *  passes no messages to this sink. */
ZT_API int zt_dbg_set_logger(zt_Logger* logger);
/** As zt_dbg_set_logger(); the handle is not looked at. */
ZT_API int zt_dbg_set_logger2(int dd, zt_Logger* logger);
/** Not supported: answer -9000. */
ZT_API int zt_dbg_set_logger_filter(zt_LoggerFacility facility);
ZT_API int zt_dbg_set_logger_filter2(int dd, zt_LoggerFacility facility);

/* ------------------------------------------------------------------------------------------ */
/* Initialisation, release, configuration                                                      */
/* ------------------------------------------------------------------------------------------ */

/**
 * Opens a device from an ini file; answers its handle or a negative code. Counts the hardware
 * cannot make are taken as the nearest it can, with a logged line: control:iterations outside
 * 1 to 65535 as 1 or 65535, an I2C:ResCount above 128 (the bus's addresses) as 128, also when
 * the configuration is read again at a measurement start.
 */
ZT_API int zt_tdc_init_inifile(const char* path);
/** As zt_tdc_init_inifile() with the entries of override set `overrides` (negative: none). */
ZT_API int zt_tdc_init_inifile_override(const char* path, int overrides);
/** Opens a device from configuration lines (terminated by a NULL section). */
ZT_API int zt_tdc_init_with_config_lines(const zt_ConfigLine* lines);
/** Legacy: opens the single default device; -16 when one is open. */
ZT_API int zt_tdc_init(const char* path);
/**
 * Releases device `dd`. Answers 0; -10 when `dd` names no open device; -11 when called on one
 * of the library's threads, that is from a completion, pipe or byte-stream fill callback of
 * any device, whether it names that callback's own device or another
 * one: such a release could wait for the thread it runs on, or for a callback that releases
 * this device in turn. Refused, it changes nothing and the device stays open and usable;
 * release it from an application thread. A read waiting on one of the device's pipes or its
 * event stream (zt_pipe_read2(), zt_tdc_pipe_read2(), also one made from a callback) ends with
 * -10 as the release begins, so the release does not wait for the read's time-out; any other
 * call in progress on the device (also from its callbacks) is waited for, and calls begun
 * after the release began answer -10. A read that a callback of this device makes on ANOTHER
 * device is not ended: the release waits for it to return, up to that read's time-out, since
 * the callback's thread is joined; give such reads short time-outs. Releasing the default device (zt_tdc_init())
 * this way also ends it being the default. A pipe or fill callback of the device that has not
 * returned is waited for, by this call, by the exit and by the calls on other threads that
 * close or replace one of the device's pipes or open or close its event stream:
 * zt_pipe_close2(), zt_tdc_pipe_open2() (also with a size of 0, which closes the stream),
 * zt_tdc_pipe_close2(), zt_tdc_open_pipe(), zt_tdc_close_pipe(), zt_tdc_alloc_buffer(),
 * zt_tdc_alloc_buffer_v(), zt_tdc_dealloc_buffer() and zt_tdc_close_histo_pipe() return only
 * once it has, without bound for a callback that never returns. Devices still open when the process exits are released
 * then, as by this call, also when a callback calls exit() while other threads are inside calls
 * of the library: the exit waits for those calls and for callbacks on other threads that have
 * not returned, calls begun afterwards answer -10 (an initialisation too, also one under way
 * when the release began: it answers -10 after releasing the device it built), and the process
 * ends with the status given to exit(), its output flushed.
 */
ZT_API int zt_tdc_deinit2(int dd);
/** Releases the default device (as zt_tdc_deinit2() on its handle). */
ZT_API int zt_tdc_deinit(void);

/** Creates an empty override set; answers its handle (smallest free number) or -4. */
ZT_API int zt_tdc_overrides_create(void);
/** Stores section:key = value in set `h` (replacing); 0 or -99. */
ZT_API int zt_tdc_overrides_add_entry(int h, const char* section, const char* key,
                                      const char* value);
/** Destroys set `h`; 0 or -99. */
ZT_API int zt_tdc_overrides_close(int h);

/**
 * Reads the configuration value of the full key ("section:name") of device `dd`, or `def`.
 * At most `len` bytes are written and the last of them is always NUL, so a value of `len` or
 * more characters is cut to len - 1. Nothing is written when `len` is 0 (`buf` may then be
 * NULL). Without `def`, an absent key answers -51.
 */
ZT_API int zt_tdc_config_get_key(int dd, const char* key, char* buf, size_t len,
                                 const char* def);

/* ------------------------------------------------------------------------------------------ */
/* Measurement, pipes and settings                                                             */
/* ------------------------------------------------------------------------------------------ */

ZT_API int zt_tdc_get_format2(int dd, zt_tdc_format* format);
ZT_API int zt_tdc_get_format(zt_tdc_format* format);

/** Sets the completion callback (runs on the library's callback thread; NULL: none). */
ZT_API int zt_tdc_set_complete_callback2(int dd, void* priv, zt_complete_cb_t cb);
ZT_API int zt_tdc_set_complete_callback(void* priv, zt_complete_cb_t cb);

ZT_API int zt_tdc_get_binsize2(int dd, double* binsize);
ZT_API int zt_tdc_get_binsize(double* binsize);

/**
 * Starts a measurement of `ms` milliseconds; -11 while one runs. The board's timer takes the
 * low 32 bits of `ms`: a negative `ms` (-1 and below) is a time of some seven weeks, so the
 * measurement runs until zt_tdc_interrupt2() ends it. A simulated board's timer ends exposures
 * only where its file, of any length, read through as the running pipeline reads it with the
 * settings of this start, brings no end (and begins them where it brings no begin), each
 * lasting `ms` in wall time from its first word; the
 * file's own ends end them wherever they come, in a timed measurement too, and measurements one
 * after the other take the file read through (README, "Without hardware"). A measurement the
 * board's timer ends before it has all its exposures completes with ZT_COMPLETE_INTERRUPTED,
 * never ZT_COMPLETE_FINISHED. A start after a setting that reading depends on changed (README,
 * "Without hardware": a FLIM scanner set up, pulse-identifier keys reloaded), or after the word
 * file changed, has the board read its file through again inside this call, before it returns:
 * for a file of 32 M words some half a second to two seconds a pass, and a process that exits
 * meanwhile waits for it too. Of
 * two threads starting one device at once, one start is taken and the other answers -11
 * without touching the device. A start refused with -11 still applies the settings the
 * external access library queued.
 */
ZT_API int zt_tdc_start_measure2(int dd, int ms);
ZT_API int zt_tdc_start_measure(int ms);

/**
 * Interrupts the running measurement: 0 whenever zt_tdc_get_status2() reports it running
 * (also right after the start returned, and while its last data drain); -11 while idle; -90
 * after a connection loss. The measurement then completes with reason 2 (3 when its buffer
 * filled first) at the end of its data, once the words read from the board before the interrupt
 * have been decoded. That is what bounds the end, and no fixed time does: about a second when
 * the decoding keeps up, but the decoding of those words pays their pipe callbacks, an
 * end_of_measure for each exposure among them. A simulated board is read up to some 128 KiB
 * ahead of the decoding (64 KiB in the reader pipe, and as much again that the decoding took
 * from it at one read and has not decoded yet): with exposures of three words and an
 * end_of_measure callback of 5 ms, an interrupt completes about a minute later (some 10,000
 * exposures read ahead). A board over USB is read up to its reader pipe's size ahead
 * (control:ReaderPipeSize, 128 MiB by default), which may take far longer. Where the end has not
 * come a second after the interrupt (the data never bring it: a broken block, a board that
 * stopped sending; or the decoding is that far behind), an Error line is logged, the board is
 * read no more, and the measurement completes once the data read before have been decoded,
 * whatever those data leave open (an exposure without its end, a statistics or RAM block short
 * of its values, a sub-device sign without its number). Until the decoding has closed the
 * measurement, the status stays running and a start answers -11; then a new start is taken.
 */
ZT_API int zt_tdc_interrupt2(int dd);
ZT_API int zt_tdc_interrupt(void);

/** *status = 1 when idle, 0 while a measurement runs or is pending. */
ZT_API int zt_tdc_get_status2(int dd, int* status);
ZT_API int zt_tdc_get_status(int* status);

/** I2C write/read through the board's I2C master (low 8 bits of addr; stop != 0 ends with a
 *  stop condition). -70 without I2C master, -71/-72 from the bus. */
ZT_API int zt_twi_write2(int dd, int addr, const unsigned char* data, size_t len, int stop);
ZT_API int zt_twi_write(int addr, const unsigned char* data, int len, int stop);
ZT_API int zt_twi_read2(int dd, int addr, unsigned char* buf, size_t len, int stop);
ZT_API int zt_twi_read(int addr, unsigned char* buf, int len, int stop);
/** Sets a digital potentiometer of the configured table. */
ZT_API int zt_twi_set_epot2(int dd, unsigned index, unsigned resistor, int value);
ZT_API int zt_twi_set_epot(unsigned index, unsigned resistor, int value);

/**
 * Opens a pipe of kind `type` with its parameter record (copied; not referenced after the
 * call). Only while idle: -11 during a measurement and inside a pipe or fill callback, before
 * `type` is looked at. Answers the pipe handle; -9000 for a `type` that is none of
 * zt_pipe_type_t and -7 for a record's `bitsize` that is none of bitsize_t (both are taken as
 * integers, so a C caller may pass any value).
 */
ZT_API int zt_pipe_open2(int dd, zt_pipe_type_t type, const void* params);
/**
 * Closes pipe `pd`: 0, also when `pd` names no pipe open through zt_pipe_open2(); such a
 * handle closes nothing (a handle closed already acts on nothing, whatever the library
 * registered since: the legacy event buffer's pipe, the event stream's pipe and the legacy
 * histogram pipe are not open through it and stay open). -11 inside a pipe or fill callback
 * (the pipe stays open).
 */
ZT_API int zt_pipe_close2(int dd, int pd);
/**
 * Waits up to `timeout_ms` for the next filled buffer of pipe `pd` and stores its address in
 * *buf. Answers the number of buffers still queued, -17 on time-out, -10 for an unknown or
 * closing pipe or a device released meanwhile (and for the legacy histogram pipe, which is not
 * open through zt_pipe_open2(), and for a USED_MEM_CALLBACKS pipe, which reports through its
 * callback and is no pipe a read finds), -90 after a device failure, -51 when `buf` is NULL,
 * -9000 for a USER_CALLBACKS or BUFFERED_DATA_CALLBACKS pipe (it delivers through its callbacks
 * and has no buffers to read). A buffer of the pipe's
 * own pool stays valid until the next read on that pipe (or its close); one from the
 * caller's allocator is the caller's.
 */
ZT_API int zt_pipe_read2(int dd, int pd, void** buf, unsigned timeout_ms);

/**
 * FLIM scanner set-up; `table` may be NULL (no pixel table). Makes the device a FLIM device
 * from then on, whatever its configured type (a delay-line detector then decodes as a FLIM
 * device). A device whose stream words carry no time (sum-and-difference delay-line words)
 * cannot place photons: the call answers -80 there and changes nothing. Only between measurements: -11 while one runs, inside a pipe or fill callback, or
 * when the decoding has not finished the last measurement's data within 2 s; the call waits
 * until that data is decoded, so the set-up applies from the next measurement on.
 */
ZT_API int zt_tdc_set_flim_scanner2(int dd, unsigned short first, unsigned short pixels_per_line,
                                    unsigned short lines, unsigned fourth, unsigned fifth,
                                    double* table);
ZT_API int zt_tdc_set_flim_scanner2ex(int dd, unsigned short first,
                                      unsigned short pixels_per_line, unsigned short lines,
                                      unsigned fourth, unsigned fifth, double* table,
                                      unsigned flags);

/** Per-channel time corrections: the first n values (none for n of 0 or less), and a mask
 *  passed on unchanged, which must hold one byte per GPX chip of the device (no length is
 *  passed). -40 when the number of values is not the device's number of TDC channels
 *  (zt_DeviceProperties2; nothing is changed) or the chips could not be written; -51 when
 *  `values` is NULL and n > 0; -11 during a measurement; `mask` may be NULL (the channel masks
 *  stay as they are). */
ZT_API int zt_tdc_set_corrections2(int dd, int n, const int* values, const unsigned char* mask);
/** Writes the number of corrections into *count and the values into `values` (each may be
 *  NULL). No length is passed: `values` must hold all of them, so ask for the count first
 *  with `values` NULL. -40 (nothing written) on a delay-line device whose chips were given no
 *  corrections yet. */
ZT_API int zt_tdc_get_corrections2(int dd, int* count, int* values);
ZT_API int zt_tdc_set_common_shift2(int dd, int shift);

/**
 * Opens the event byte stream of the device (one per device, -16 when open): every event as a
 * packed event word (zt_tdc_get_format2()). cb1 is called after a write that leaves the stream
 * more than 90 % and less than 99 % full, cb2 above 99 %; both on the decoding thread, outside
 * the stream's lock; the records must outlive the stream. Either may be NULL, and so may a
 * record's function: no notification for it. -11 inside a pipe or fill callback, whether a
 * stream is open or not.
 * A `size` of 0 opens nothing: it closes the open stream as zt_tdc_pipe_close2() does (0, or
 * -10 when none is open; cb1 and cb2 are not looked at).
 */
ZT_API int zt_tdc_pipe_open2(int dd, size_t size, const zt_PipeCbf* cb1, const zt_PipeCbf* cb2);
/** Closes the event byte stream; -10 when none is open, -11 inside a pipe or fill callback (the
 *  stream stays open). A read waiting on it ends with -10. */
ZT_API int zt_tdc_pipe_close2(int dd);
/**
 * Reads up to `len` bytes; answers the count, -17 time-out, -10 closed/none, -90 after a
 * connection loss (once the words written before it have been read), -51 when `buf` is NULL
 * and `len` is not 0. Words are never split in the stream: a word, or a statistics word with
 * its block, that finds the stream full is dropped whole. A read answers as soon as there are
 * bytes for it; one that finds none (also when a read on another thread took them) waits for
 * them up to its time-out, so it answers no bytes (0) only for a `len` of 0.
 */
ZT_API int64_t zt_tdc_pipe_read2(int dd, void* buf, size_t len, unsigned timeout_ms);

/** x, y and t binning of a delay-line detector (its decoding and bin size use it; on other
 *  device types only the board's register changes). Each value is a shift exponent: a value
 *  of n divides that axis by 2^n. Both decodings (control:dpType 0 and 1) take it at every
 *  exposure begin: a binning set between measurements, or while one runs, is used from the
 *  next exposure begin on. */
ZT_API int zt_dld_set_hardware_binning(int dd, const zt3du_t* binning);
/** The modulo of devices with an external GPX start (-69 without one); also while a
 *  measurement runs, used from the next exposure begin on. The device's start-period set-up
 *  (at initialisation) replaces it with the configured or measured one. A modulo M other than
 *  0 (in 1/32 of a time unit) folds the time t of every TDC event of a TDC, FLIM or camera
 *  device, and of a FLIM device's pixel events, to ((t << 5) mod M) >> 5, in both decodings
 *  (control:dpType 0 and 1) alike. */
ZT_API int zt_tdc_set_modulo2(int dd, unsigned modulo);
/** While the device is idle: runs the start-period set-up (measuring the start period where
 *  the board has a start divider, storing the period and modulo and programming the time
 *  range extender) and answers the modulo it gives, or the set-up's code (-67 no start
 *  counted yet). During a measurement: the modulo in effect, and nothing is stored or
 *  programmed. */
ZT_API int zt_tdc_get_modulo2(int dd, unsigned* modulo);
/**
 * Exposures per measurement, 1 to 65535. Answers 1 when written, 0 when not; any other count
 * could never be counted down, so it is refused (0) and nothing is written.
 */
ZT_API int zt_tdc_set_iteration_number2(int dd, int n);

/**
 * Fills zt_DeviceProperties<kind> (kind 1 to 5; -9000 for any other kind, checked before the
 * handle, so on any handle). Kinds 4 and 5 are
 * measured by the board: when there is nothing to measure they answer its code and write
 * nothing (-67 no start counted yet, -68 no start divider, -120 no tag period, -90 after a
 * connection loss).
 */
ZT_API int zt_tdc_get_device_properties2(int dd, int kind, void* props);
/** As zt_tdc_get_device_properties2() with kinds above 3 replaced by 1. */
ZT_API int zt_tdc_get_device_properties(int dd, int kind, void* props);

ZT_API int zt_tdc_zero_master_reset_counter(int dd);
ZT_API int zt_flim_get_counters(int dd, zt_flimTriggersCounters* counters);
/**
 * Float intensity calibration: *width the table width, *bytes its size in bytes, buf receives
 * at most buf_bytes / 4 values (each pointer may be NULL). -110 when none is available.
 */
ZT_API int zt_tdc_get_intens_cal_f(int dd, float* buf, size_t buf_bytes, size_t* bytes,
                                   unsigned* width);
/** Start simulation; -61 when refused. */
ZT_API int zt_tdc_set_start_sim_params(int dd, unsigned start_count, unsigned start_period,
                                       unsigned start_delay, unsigned train_count,
                                       unsigned train_period, unsigned start_mask);
/** Each pointer may be NULL. */
ZT_API int zt_tdc_get_start_sim_params(int dd, unsigned* start_count, unsigned* start_period,
                                       unsigned* start_delay, unsigned* train_count,
                                       unsigned* train_period, unsigned* start_mask);

/* ------------------------------------------------------------------------------------------ */
/* Camera, CMOS and blob finder                                                               */
/* ------------------------------------------------------------------------------------------ */
/* Every simulated device has a camera: a stand-in without sensor, whatever CMOS:CmosType says.
 * A board has one when its configuration names the sensor its firmware reports. On a device
 * without camera the camera calls answer -9001, except zt_tdc_cam_get_properties(), which makes
 * no camera check; zt_tdc_set_blob() and zt_tdc_get_blob() make none either, and the device
 * answers them with -9001 (no library is looked for). */

/** Window x min, x max, y min, y max; a window the sensor refuses gives its code (-45). */
ZT_API int zt_tdc_cam_set_roi(int dd, unsigned a, unsigned b, unsigned c, unsigned d);
/** -51 when a pointer is NULL. */
ZT_API int zt_tdc_cam_get_roi(int dd, unsigned* a, unsigned* b, unsigned* c, unsigned* d);
/** -51 when features is NULL. */
ZT_API int zt_tdc_cam_get_supported_features(int dd, unsigned* features);
/** A value of 0 is applied as 1. */
ZT_API int zt_tdc_cam_set_exposure(int dd, unsigned first, unsigned second);
/** Either pointer may be NULL: that value is not written, and the answer is still 0. */
ZT_API int zt_tdc_cam_get_maxsize(int dd, unsigned* width, unsigned* height);
/** Either pointer may be NULL: that value is not written, and the answer is still 0. */
ZT_API int zt_tdc_cam_get_temperatures(int dd, double* first, double* second);
ZT_API int zt_tdc_cam_set_fanspeed(int dd, int speed);
/** Named camera parameter: 0, -95 bad value, -9000 unknown name. */
ZT_API int zt_tdc_cam_set_parameter(int dd, const char* name, const char* value);
/**
 * Named camera parameter as text. buf NULL: *len = text length + 1. Otherwise at most *len
 * bytes, NUL-terminated (cut to *len - 1 characters). -51 when len is NULL or *len is 0.
 */
ZT_API int zt_tdc_cam_get_parameter(int dd, const char* name, char* buf, size_t* len);
/** kind 1: zt_CamProperties1, kind 2: zt_CamProperties2 (the firmware's camera flags; zeros on
 *  a device whose firmware has none, with or without camera; a NULL record is left alone and
 *  answers 0); -9000 for any other kind, checked before the handle. */
ZT_API int zt_tdc_cam_get_properties(int dd, int kind, void* props);
/** -7 when a gain or offset is out of the sensor's range (nothing applied). */
ZT_API int zt_tdc_set_cmos_and_smoothers_params(int dd, const zt_CmosSmootherParameters* p);
/** Answers the configured values (a set call does not change them). */
ZT_API int zt_tdc_get_cmos_and_smoothers_params(int dd, zt_CmosSmootherParameters* p);
ZT_API int zt_tdc_set_blob_parameters(int dd, const zt_BlobParameters* p);
ZT_API int zt_tdc_get_blob_parameters(int dd, zt_BlobParameters* p);
/** Selects the blob algorithm library by name (-96 cannot load, -97 no symbol, -9001 on a board
 *  without camera). */
ZT_API int zt_tdc_set_blob(int dd, const char* name);
/**
 * Current blob library name. buf NULL: *count = name length + 1. Otherwise at most len - 1
 * bytes and a NUL are written and *count is the number of bytes copied. -51 (nothing written)
 * when `count` is NULL or `len` is 0.
 */
ZT_API int zt_tdc_get_blob(int dd, char* buf, size_t len, size_t* count);

/* ------------------------------------------------------------------------------------------ */
/* Legacy single-device interface (works on the device opened by zt_tdc_init())               */
/* ------------------------------------------------------------------------------------------ */

/** Event marker types of zt_tdc_is_event(). */
#define ZT_EVENT_EXPOSURE_BEGIN 0 /* 0xFFFFFFFC */
#define ZT_EVENT_MILLISECOND    1 /* 0xFFFFFFFA */
#define ZT_EVENT_STATISTICS     2 /* 0xFFFFFFFB */

/**
 * Allocates the legacy event buffer of `count` event words (the library's; valid until it is
 * replaced, deallocated or the device released) and stores its address in *buf.
 * -10 without a default device; -11 inside a pipe or fill callback, of that device or another,
 * whatever the arguments and the format; -50 when the format width is not 8, 16, 32 or 64 bits;
 * -51 for a negative count or a NULL `buf` (a count of 0 deallocates and needs none); -9000 for
 * a width of 8 or 16 bits, for which no buffer is made; -8 for a buffer with no room beyond the
 * statistics item it always keeps free.
 */
ZT_API int zt_tdc_alloc_buffer(int count, void** buf);
/** As zt_tdc_alloc_buffer() with a size in bytes, the format not looked at first: -10, -11, -51
 *  (a negative size, a NULL `buf`) and -8 as there, and -9000 for every width other than 32 or
 *  64 bits (an empty format too). */
ZT_API int zt_tdc_alloc_buffer_v(int bytes, void** buf);
/** Deallocates the legacy event buffer (as zt_tdc_alloc_buffer() with a count of 0). Answers 0,
 *  also when there is none; -10 without a default device; -11 inside a pipe or fill callback,
 *  of that device or another, where the buffer stays in place and goes on filling. */
ZT_API int zt_tdc_dealloc_buffer(void);
/** Words in the legacy event buffer since the current (or last) exposure began; may be read
 *  while a measurement runs (it counts whole batches of events). This call and
 *  zt_tdc_get_statistics2() serve the device opened by zt_tdc_init() only, where they answer
 *  -51 for a NULL pointer and -10 while it has no legacy event buffer; on every other device
 *  they answer -9000, whatever the pointer (NULL too). */
ZT_API int zt_tdc_get_events_count2(int dd, int* count);
ZT_API int zt_tdc_get_events_count(int* count);
ZT_API int zt_tdc_get_statistics2(int dd, statistics_t* stats);
ZT_API int zt_tdc_get_statistics(statistics_t* stats);
/** Opens the event byte stream of the default device (no fill callbacks); -51 for a negative size
 *  (-10 first while no default device is open); a size of 0 closes it (as zt_tdc_pipe_open2()). */
ZT_API int zt_tdc_open_pipe(int size);
/** Closes it; opening and closing answer -11 inside a pipe or fill callback, as their 2 forms. */
ZT_API int zt_tdc_close_pipe(void);
/**
 * Reads one event word into `word`, which must have room for total_bits_length / 8 bytes of the
 * default device's format (zt_tdc_format): that many bytes are written. Answers the bytes still
 * queued after the read, -1 when nothing is available, -2 when the stream was closed, -10 when
 * no stream is open, -90 after a connection loss (once the words queued before it were read;
 * the word is then not written), -51 when `word` is NULL. The _b form waits until a word
 * arrives.
 */
ZT_API int zt_tdc_get_next_data(void* word);
ZT_API int zt_tdc_get_next_data_b(void* word);
/** 1 when the 4- or 8-byte word is the marker of `type` (ZT_EVENT_*), else 0. No device needed. */
ZT_API int zt_tdc_is_event(int type, const void* word, int size);
/** Legacy histogram pipe without allocator (see zt_tdc_open_histo_pipe_b, C++). The legacy
 *  histogram calls act only on the pipe they opened on the current default device: releasing
 *  that device closes it, after which they answer -10 and a new one may be opened. The open
 *  answers -11 while a measurement runs (and while a legacy histogram pipe is open). */
ZT_API int zt_tdc_open_histo_pipe(uint64_t offset, uint32_t bins, uint64_t channel_mask,
                                  uint32_t interval);
ZT_API int zt_tdc_close_histo_pipe(void);
/** Reads the next legacy histogram buffer; as zt_pipe_read2(). */
ZT_API int zt_tdc_get_next_histo_b(uint32_t** buf, int timeout_ms);
ZT_API int zt_tdc_get_next_histo(uint32_t** buf);

#ifdef __cplusplus
} /* extern "C" */

/**
 * Legacy histogram pipe with a user allocator (C++ only: exported under its C++ symbol).
 * channel_mask 0: all channels in one histogram of `bins` entries; otherwise one histogram per
 * enabled channel, in channel order. `alloc` (may be NULL) fills a buffer pointer and runs on
 * the decoding thread. -11 when a legacy histogram pipe is open.
 */
ZT_API int zt_tdc_open_histo_pipe_b(uint64_t offset, uint32_t bins, uint64_t channel_mask,
                                    uint32_t interval, void* priv,
                                    int (*alloc)(void* priv, uint32_t** buf));
#endif

/* ------------------------------------------------------------------------------------------ */
/* Layout checks of the records whose layout is part of the interface                          */
/* ------------------------------------------------------------------------------------------ */

ZT_STATIC_ASSERT(sizeof(zt3d_t) == 16 && offsetof(zt3d_t, t) == 8, "zt3d_t layout");
ZT_STATIC_ASSERT(sizeof(zt3du_t) == 16 && offsetof(zt3du_t, t) == 8, "zt3du_t layout");
ZT_STATIC_ASSERT(sizeof(roi_t) == 32 && offsetof(roi_t, size) == 16, "roi_t layout");
ZT_STATIC_ASSERT(sizeof(zt_tdc_format) == 32, "zt_tdc_format size");
ZT_STATIC_ASSERT(offsetof(zt_tdc_format, sign_counter_length) == 16, "zt_tdc_format fields");
ZT_STATIC_ASSERT(offsetof(zt_tdc_format, flow_flags) == 31, "zt_tdc_format flags");
ZT_STATIC_ASSERT(sizeof(statistics_t) == 1024, "statistics_t size");
ZT_STATIC_ASSERT(sizeof(zt_tdc_channel_statistics_t) == 64, "channel statistics size");
ZT_STATIC_ASSERT(sizeof(zt_dld_device_statistics_t) == 64, "device statistics size");
ZT_STATIC_ASSERT(sizeof(zt_flimTriggersCounters) == 24, "zt_flimTriggersCounters size");
ZT_STATIC_ASSERT(sizeof(zt_ConfigLine) == 24, "zt_ConfigLine size");
ZT_STATIC_ASSERT(sizeof(zt_Logger) == 16 && offsetof(zt_Logger, fn) == 8, "zt_Logger layout");
ZT_STATIC_ASSERT(sizeof(zt_PipeCbf) == 16 && offsetof(zt_PipeCbf, priv) == 8, "zt_PipeCbf");
ZT_STATIC_ASSERT(sizeof(zt_pipe_type_t) == 4 && sizeof(bitsize_t) == 4, "enumeration width");
ZT_STATIC_ASSERT(sizeof(zt_pipe_tdc_histo_params_t) == 56, "tdc histo params size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, channel) == 4, "tdc histo channel");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, modulo) == 8, "tdc histo modulo");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, binning) == 16, "tdc histo binning");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, offset) == 24, "tdc histo offset");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, size) == 32, "tdc histo size field");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, accu_ms) == 36, "tdc histo accu_ms");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, allocator_priv) == 40, "tdc histo priv");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_histo_params_t, allocator_cb) == 48, "tdc histo cb");
ZT_STATIC_ASSERT(sizeof(zt_pipe_dld_image_xy_params_t) == 88, "dld params size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_params_t, modulo) == 8, "dld modulo");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_params_t, binning) == 16, "dld binning");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_params_t, roi) == 32, "dld roi");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_params_t, accu_ms) == 64, "dld accu_ms");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_params_t, allocator_priv) == 72, "dld priv");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_params_t, allocator_cb) == 80, "dld cb");
ZT_STATIC_ASSERT(sizeof(zt_pipe_dld_image_xy_ext_params_t) == 96, "ext params size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_ext_params_t, roi) == 32, "ext params roi");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_ext_params_t, allocator_cb) == 80, "ext cb");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_ext_params_t, ext) == 88, "ext pointer");
ZT_STATIC_ASSERT(sizeof(zt_pipe_dld_image_xy_ext_t) == 20, "ext record size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_image_xy_ext_t, source) == 16, "ext source");
ZT_STATIC_ASSERT(sizeof(zt_pipe_statistics_params_t) == 16, "statistics params size");
ZT_STATIC_ASSERT(sizeof(zt_pipe_tdc_stat_params_t) == 24, "tdc stat params size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_tdc_stat_params_t, channel_count) == 16, "channel_count");
ZT_STATIC_ASSERT(sizeof(zt_pipe_dld_stat_params_t) == 24, "dld stat params size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_dld_stat_params_t, device_count) == 16, "device_count");
ZT_STATIC_ASSERT(sizeof(zt_tdc_event_t) == 40, "zt_tdc_event_t size");
ZT_STATIC_ASSERT(offsetof(zt_tdc_event_t, start_counter) == 8, "tdc event start counter");
ZT_STATIC_ASSERT(offsetof(zt_tdc_event_t, master_rst_counter) == 32, "tdc event mrc");
ZT_STATIC_ASSERT(sizeof(zt_dld_event_t) == 48, "zt_dld_event_t size");
ZT_STATIC_ASSERT(offsetof(zt_dld_event_t, subdevice) == 16, "dld event subdevice");
ZT_STATIC_ASSERT(offsetof(zt_dld_event_t, time) == 24, "dld event time");
ZT_STATIC_ASSERT(offsetof(zt_dld_event_t, x) == 32, "dld event x");
ZT_STATIC_ASSERT(offsetof(zt_dld_event_t, master_rst_counter) == 36, "dld event mrc");
ZT_STATIC_ASSERT(offsetof(zt_dld_event_t, adc) == 40, "dld event adc");
ZT_STATIC_ASSERT(offsetof(zt_dld_event_t, flag_bit) == 42, "dld event flag bit");
ZT_STATIC_ASSERT(sizeof(zt_pipe_callbacks) == 56, "zt_pipe_callbacks size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_callbacks, dld_event) == 48, "zt_pipe_callbacks dld");
ZT_STATIC_ASSERT(sizeof(zt_pipe_callback_params_t) == 8, "callback params size");
ZT_STATIC_ASSERT(sizeof(zt_pipe_buf_callbacks_params_t) == 64, "buf callbacks params size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_buf_callbacks_params_t, field_mask) == 24, "field_mask");
ZT_STATIC_ASSERT(offsetof(zt_pipe_buf_callbacks_params_t, version) == 36, "buf version");
ZT_STATIC_ASSERT(offsetof(zt_pipe_buf_callbacks_params_t, reserved) == 40, "buf reserved");
ZT_STATIC_ASSERT(sizeof(zt_pipe_buf_callback_data_t) == 128, "buf callback data size");
ZT_STATIC_ASSERT(offsetof(zt_pipe_buf_callback_data_t, flag_bit) == 96, "buf data flag_bit");
ZT_STATIC_ASSERT(offsetof(zt_pipe_buf_callback_data_t, som_indices_len) == 104, "som len");
ZT_STATIC_ASSERT(offsetof(zt_pipe_buf_callback_data_t, data_len) == 112, "data_len");
ZT_STATIC_ASSERT(sizeof(zt_pipe_used_mem_callbacks_params_t) == 16, "used mem params size");
ZT_STATIC_ASSERT(sizeof(zt_BlobParameters) == 24, "zt_BlobParameters size");
ZT_STATIC_ASSERT(offsetof(zt_BlobParameters, z_scale_factor) == 16, "z_scale_factor");
ZT_STATIC_ASSERT(sizeof(zt_CmosSmootherParameters) == 184, "zt_CmosSmootherParameters size");
ZT_STATIC_ASSERT(offsetof(zt_CmosSmootherParameters, digital_gain) == 24, "digital_gain");
ZT_STATIC_ASSERT(offsetof(zt_CmosSmootherParameters, black_cal_offset) == 36, "black cal");
ZT_STATIC_ASSERT(offsetof(zt_CmosSmootherParameters, smoother_pixel_mask) == 44, "mask 1");
ZT_STATIC_ASSERT(offsetof(zt_CmosSmootherParameters, smoother_shift2) == 108, "shift 2");
ZT_STATIC_ASSERT(offsetof(zt_CmosSmootherParameters, smoother_pixel_mask2) == 112, "mask 2");
ZT_STATIC_ASSERT(offsetof(zt_CmosSmootherParameters, white_pixel_min) == 176, "white pixel");
ZT_STATIC_ASSERT(sizeof(zt_CamProperties1) == 12 && sizeof(zt_CamProperties2) == 4,
                 "camera properties size");
ZT_STATIC_ASSERT(sizeof(zt_DeviceProperties1) == 40, "zt_DeviceProperties1 size");
ZT_STATIC_ASSERT(offsetof(zt_DeviceProperties1, det_size_t) == 8, "det_size_t");
ZT_STATIC_ASSERT(offsetof(zt_DeviceProperties1, pix_size_t) == 32, "pix_size_t");
ZT_STATIC_ASSERT(sizeof(zt_DeviceProperties2) == 4, "zt_DeviceProperties2 size");
ZT_STATIC_ASSERT(sizeof(zt_DeviceProperties3) == 24, "zt_DeviceProperties3 size");
ZT_STATIC_ASSERT(sizeof(zt_DeviceProperties4) == 8, "zt_DeviceProperties4 size");
ZT_STATIC_ASSERT(sizeof(zt_DeviceProperties5) == 4, "zt_DeviceProperties5 size");

#endif /* ZTTDC_H */
