/*
 * Demo: one simulated TDC measurement through the public interface only. Initialises a device
 * from an ini file (which names the recorded stream it replays), opens a TDC histogram pipe,
 * runs a measurement, reads the histogram, plots it in the terminal and writes it as CSV (the
 * bin, its start in TDC bins and in nanoseconds, and its count).
 *
 * usage: zt_demo [--log] [INI [CSV [MS]]]   (defaults: demo.ini, histogram.csv, 100)
 *   --log   plot the counts on a logarithmic axis, so a decay shows as a falling line and a
 *           small background beside a high peak stays visible
 */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ztTDC.h"

enum { BINS = 600, PLOT_COLUMNS = 60, PLOT_ROWS = 12 };

static atomic_int completion_reason;

/* Runs on the library's callback thread. */
static void on_complete(void* priv, int reason) {
    (void)priv;
    atomic_store(&completion_reason, reason);
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int fail(const char* what, int code) {
    char text[64];
    zt_get_err_msg(code, text);
    fprintf(stderr, "zt_demo: %s failed: %d (%s)\n", what, code, text);
    return 1;
}

/* The rows a column fills: linear in its count, or with a log axis its count's share of the
 * peak's decades, so a column of one count fills one row and the peak fills them all. */
static unsigned column_rows(uint64_t count, uint64_t peak, int log_axis) {
    if (count == 0) return 0;
    if (!log_axis) return (unsigned)(count * PLOT_ROWS / peak);
    if (peak == 1) return PLOT_ROWS;
    return 1 + (unsigned)((PLOT_ROWS - 1) * log((double)count) / log((double)peak) + 0.5);
}

/* Each column shows the highest count of its bins, so the plot's peak is the CSV's highest
 * count. `bin_ns` is the length of one TDC bin in nanoseconds. */
static void plot(const uint32_t* bins, unsigned count, uint32_t binning, double bin_ns, int log_axis) {
    uint64_t columns[PLOT_COLUMNS] = {0};
    uint64_t peak = 0, total = 0;
    const unsigned per_column = count / PLOT_COLUMNS;
    unsigned c, r, i;
    for (i = 0; i < count; ++i) {
        if (bins[i] > columns[i / per_column]) columns[i / per_column] = bins[i];
        total += bins[i];
    }
    for (c = 0; c < PLOT_COLUMNS; ++c)
        if (columns[c] > peak) peak = columns[c];
    printf("\nHistogram: %llu hits in %u bins of %u TDC bins (a TDC bin is %.1f ps, so a bin is %.1f ns)\n",
           (unsigned long long)total, count, binning, bin_ns * 1000.0, bin_ns * binning);
    printf("One column = the highest of %u bins; peak %llu hits in one bin%s\n", per_column,
           (unsigned long long)peak, log_axis ? "; log count axis from 1" : "");
    for (r = PLOT_ROWS; r > 0; --r) {
        printf("  |");
        for (c = 0; c < PLOT_COLUMNS; ++c) putchar(column_rows(columns[c], peak, log_axis) >= r ? '#' : ' ');
        putchar('\n');
    }
    printf("  +");
    for (c = 0; c < PLOT_COLUMNS; ++c) putchar('-');
    printf("\n   0%*.0f ns\n", PLOT_COLUMNS - 3, count * binning * bin_ns);
}

static int write_csv(const char* path, const uint32_t* bins, unsigned count, uint32_t binning, double bin_ns) {
    unsigned i;
    FILE* f = fopen(path, "w");
    if (!f) return -1;
    fprintf(f, "bin,time_from_tdc_bins,time_from_ns,count\n");
    for (i = 0; i < count; ++i)
        fprintf(f, "%u,%llu,%.3f,%u\n", i, (unsigned long long)i * binning, i * binning * bin_ns, bins[i]);
    return fclose(f);
}

int main(int argc, char** argv) {
    const int log_axis = argc > 1 && strcmp(argv[1], "--log") == 0;
    const int first = 1 + log_axis; /* the positional arguments follow the option */
    const char* ini = argc > first ? argv[first] : "demo.ini";
    const char* csv = argc > first + 1 ? argv[first + 1] : "histogram.csv";
    const int ms = argc > first + 2 ? atoi(argv[first + 2]) : 100;
    /* 600 bins of 256 cover TDC times up to 153599, just past those ./run demo simulates (below 150000) */
    const uint32_t binning = 256;
    int version[3], dd, pd, rc, status = 0, waited;
    double bin_ns = 0; /* one TDC bin, in nanoseconds */
    void* buf = NULL;
    uint32_t* copy;
    zt_pipe_tdc_histo_params_t params;

    zt_tdc_config_get_library_version(version);
    printf("ztTDC %d.%d.%d: simulated TDC measurement from %s\n", version[0], version[1], version[2], ini);

    dd = zt_tdc_init_inifile(ini);
    if (dd < 0) return fail("zt_tdc_init_inifile", dd);
    zt_tdc_set_complete_callback2(dd, NULL, on_complete);
    rc = zt_tdc_get_binsize2(dd, &bin_ns);
    if (rc < 0) {
        zt_tdc_deinit2(dd);
        return fail("zt_tdc_get_binsize2", rc);
    }

    memset(&params, 0, sizeof params);
    params.bitsize = BS32;
    params.channel = 0xFFFFFFFFu; /* every channel */
    params.binning = binning;
    params.size = BINS;
    pd = zt_pipe_open2(dd, TDC_HISTO, &params);
    if (pd < 0) {
        zt_tdc_deinit2(dd);
        return fail("zt_pipe_open2", pd);
    }

    rc = zt_tdc_start_measure2(dd, ms);
    if (rc < 0) {
        zt_tdc_deinit2(dd);
        return fail("zt_tdc_start_measure2", rc);
    }
    /* The buffer is handed over at the end of the exposure. */
    rc = zt_pipe_read2(dd, pd, &buf, 10000);
    if (rc < 0) {
        zt_tdc_deinit2(dd);
        return fail("zt_pipe_read2", rc);
    }
    /* The pipe's own buffer stays valid until the next read; keep a copy. */
    copy = malloc(BINS * sizeof *copy);
    if (!copy) return 1;
    memcpy(copy, buf, BINS * sizeof *copy);

    for (waited = 0; atomic_load(&completion_reason) == 0 && waited < 10000; waited += 10) sleep_ms(10);
    zt_tdc_get_status2(dd, &status);
    printf("Measurement of %d ms: completion reason %d, device %s\n", ms, atomic_load(&completion_reason),
           status == 1 ? "idle" : "busy");

    zt_pipe_close2(dd, pd);
    zt_tdc_deinit2(dd);

    plot(copy, BINS, binning, bin_ns, log_axis);
    if (write_csv(csv, copy, BINS, binning, bin_ns) != 0) {
        free(copy);
        fprintf(stderr, "zt_demo: cannot write %s\n", csv);
        return 1;
    }
    printf("\nHistogram written to %s\n", csv);
    free(copy);
    return 0;
}
