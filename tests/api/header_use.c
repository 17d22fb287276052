/* Compiled as C and as C++ by the header tests: the public header alone must be enough to
 * use every record and to take the address of every kind of export. */
#include "ztTDC.h"

/* The signature must match zt_complete_cb_t, to which it is assigned below: C++ rejects any other
   function type there. */
static void on_complete(void* priv, int reason) { (void)priv; (void)reason; }
static void on_fill(void* priv) { (void)priv; }
static int alloc_buf(void* priv, void** buf) { (void)priv; *buf = 0; return 0; }

/* A prototype ahead of the definition satisfies compilers that warn about external functions
   without one. */
int header_use(void);
int header_use(void) {
    /* The initialiser is positional, so moving a member of the record in the header shifts these
       values; alloc_buf has to land on the callback member. */
    zt_pipe_tdc_histo_params_t histo = {BS32, 0xFFFFFFFFu, 0, 1, 0, 1024, 0, 0, alloc_buf};
    zt_pipe_dld_image_xy_params_t xy;
    zt_pipe_dld_image_xy_ext_t ext = {0, {0}, 2};
    zt_pipe_dld_image_xy_ext_params_t xy_ext;
    zt_PipeCbf fill = {on_fill, 0};
    /* The init call takes no count, so the all-null entry marks the end of the lines. */
    zt_ConfigLine lines[2] = {{"device", "dev_count", "1"}, {0, 0, 0}};
    zt_tdc_format format;
    statistics_t stats;
    zt_CmosSmootherParameters cmos;
    zt_BlobParameters blob;
    zt_DeviceProperties1 props;
    zt_flimTriggersCounters counters;
    ZT_Cmos_ConvGain gain = ZT_CMOS_CONV_GAIN_1;
    zt_cam_pixelformat_t pf = ZT_CAM_PIXELFORMAT_16BIT;
    zt_pipe_type_t kind = DLD_IMAGE_XY_EXT;
    zt_complete_cb_t cb = on_complete;
    char text[63];
    int version[3];

    xy.roi.size.x = 512;
    xy.binning.t = 1;
    xy_ext.ext = &ext;
    format.flow_flags = ZT_FORMAT_FLOW_MILLISECONDS;
    /* Index 255 needs an array of at least 256 counters. */
    stats.counters[255] = 0;
    cmos.smoother_pixel_mask2[7][7] = 1;
    blob.z_scale_factor = 1.0;
    props.det_size_t = 0;
    counters.frame_triggers = 0;
    zt_get_err_msg(-5, text);
    zt_tdc_config_get_library_version(version);
    (void)gain; (void)pf;
    /* Summing uses every result in one expression. zt_pipe_open2() receives three different record
       types through the same parameter, which compiles as C++ only because that parameter is an
       untyped pointer. */
    return zt_tdc_set_complete_callback2(0, 0, cb) + (int)zt_tdc_pipe_read2(0, 0, 0, 0) +
           zt_tdc_init_with_config_lines(lines) + zt_tdc_pipe_open2(0, 4096, &fill, 0) +
           zt_pipe_open2(0, TDC_HISTO, &histo) + zt_pipe_open2(0, DLD_IMAGE_XY, &xy) +
           zt_pipe_open2(0, kind, &xy_ext) + zt_tdc_get_format2(0, &format) +
           zt_tdc_get_statistics2(0, &stats) + zt_tdc_set_cmos_and_smoothers_params(0, &cmos) +
           zt_tdc_set_blob_parameters(0, &blob) + zt_tdc_get_device_properties2(0, 1, &props) +
           zt_flim_get_counters(0, &counters);
}
