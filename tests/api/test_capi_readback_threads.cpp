// Read-backs on one thread beside the settings they read on another (the configuration read
// again at a start among them), and a process ending by exit() while another thread is inside an
// export or initialising a device, all through the public header. Run under the thread sanitizer
// these show any field a setting writes while a read-back reads it, and anything an export
// touches that the process exit tears down under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_device.h"
#include "support/child.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using capitest::SimDevice;
using capitest::exposure_file;
using testcap::TempDir;

constexpr int kSettings = 200;

// A simulated device of `det_type` over one exposure, idle.
std::string device_ini(const TempDir& dir, const char* det_type) {
    dir.write("sim.txt", exposure_file());
    dir.write("device.ini", std::string("[device]\ndev_count=1\ndet_type=") + det_type +
                                "\n[control]\nSimulation=YES\nReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" +
                                dir.file("sim.txt") + "\n");
    return dir.file("device.ini");
}

// Runs `read` over and over on a second thread while `set` runs kSettings times on this one;
// the reader has answered at least once before the first setting. Answers the read-backs'
// verdicts that were false (at most a few) and how many reads ran.
struct ReadBeside {
    std::vector<std::string> wrong;
    unsigned reads = 0;
};
ReadBeside read_beside_settings(const std::function<std::string()>& read, const std::function<void(int)>& set,
                                int settings = kSettings) {
    ReadBeside r;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> reads{0};
    std::vector<std::string> wrong;
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string verdict = read();
            if (!verdict.empty() && wrong.size() < 4) wrong.push_back(verdict);
            ++reads;
        }
    });
    const bool reading = testwait::eventually([&] { return reads.load() > 0; });
    for (int k = 0; reading && k < settings; ++k) set(k);
    stop = true;
    reader.join();
    r.wrong = std::move(wrong);
    r.reads = reads.load();
    return r;
}

// The FLIM set-up changes the device type, which both read-backs look at.
TEST(CapiReadBackThreads, FlimScannerSetUpBesideBinSizeAndCorrectionsReadBacks) {
    TempDir dir;
    Handle h(zt_tdc_init_inifile(device_ini(dir, "TDC").c_str()));
    ASSERT_GE(h.dd, 0);
    double idle_binsize = 0;
    ASSERT_EQ(zt_tdc_get_binsize2(h.dd, &idle_binsize), 0);
    int count = -1;
    ASSERT_EQ(zt_tdc_get_corrections2(h.dd, &count, nullptr), 0);
    const ReadBeside r = read_beside_settings(
        [&]() -> std::string {
            double binsize = 0;
            int n = -1;
            if (zt_tdc_get_binsize2(h.dd, &binsize) != 0 || binsize != idle_binsize) return "bin size";
            if (zt_tdc_get_corrections2(h.dd, &n, nullptr) != 0 || n != count) return "corrections";
            return "";
        },
        [&](int k) {
            EXPECT_EQ(zt_tdc_set_flim_scanner2(h.dd, 0, static_cast<unsigned short>(8 + k % 8), 8, 0, 2, nullptr), 0);
        });
    EXPECT_THAT(r.wrong, ::testing::IsEmpty());
    EXPECT_GT(r.reads, 0u);
    EXPECT_EQ(h.release(), 0);
}

// Each setting writes every channel's correction with one value: a read-back answers one
// setting's values, never part of one and part of the next.
TEST(CapiReadBackThreads, CorrectionsSetBesideTheirReadBack) {
    TempDir dir;
    Handle h(zt_tdc_init_inifile(device_ini(dir, "TDC").c_str()));
    ASSERT_GE(h.dd, 0);
    int count = 0;
    ASSERT_EQ(zt_tdc_get_corrections2(h.dd, &count, nullptr), 0);
    ASSERT_GT(count, 1);
    ASSERT_EQ(zt_tdc_set_corrections2(h.dd, count, std::vector<int>(count, 0).data(), nullptr), 0);
    const ReadBeside r = read_beside_settings(
        [&]() -> std::string {
            std::vector<int> values(static_cast<std::size_t>(count), -1);
            int n = 0;
            if (zt_tdc_get_corrections2(h.dd, &n, values.data()) != 0 || n != count) return "answer";
            const std::set<int> distinct(values.begin(), values.end());
            return distinct.size() == 1 ? "" : "mixed values";
        },
        [&](int k) {
            const std::vector<int> values(static_cast<std::size_t>(count), 10 * (k % 2 + 1));
            EXPECT_EQ(zt_tdc_set_corrections2(h.dd, count, values.data(), nullptr), 0);
        });
    EXPECT_THAT(r.wrong, ::testing::IsEmpty());
    EXPECT_GT(r.reads, 0u);
    EXPECT_EQ(h.release(), 0);
}

// The bin size of a delay-line detector follows its time binning: a read-back answers the bin
// size of one binning or the other. A binning is a short call, so many are made for the two
// calls to meet often.
TEST(CapiReadBackThreads, HardwareBinningBesideBinSizeReadBack) {
    for (const char* det_type : {"1DDLD", "2DDLD"}) {
        SCOPED_TRACE(det_type);
        TempDir dir;
        Handle h(zt_tdc_init_inifile(device_ini(dir, det_type).c_str()));
        ASSERT_GE(h.dd, 0);
        const zt3du_t fine{0, 0, 0}, coarse{1, 1, 1};
        double sizes[2] = {0, 0};
        ASSERT_EQ(zt_dld_set_hardware_binning(h.dd, &fine), 0);
        ASSERT_EQ(zt_tdc_get_binsize2(h.dd, &sizes[0]), 0);
        ASSERT_EQ(zt_dld_set_hardware_binning(h.dd, &coarse), 0);
        ASSERT_EQ(zt_tdc_get_binsize2(h.dd, &sizes[1]), 0);
        ASSERT_EQ(sizes[1], 2 * sizes[0]);
        const ReadBeside r = read_beside_settings(
            [&]() -> std::string {
                double b = 0;
                if (zt_tdc_get_binsize2(h.dd, &b) != 0) return "answer";
                return b == sizes[0] || b == sizes[1] ? "" : "bin size " + std::to_string(b);
            },
            [&](int k) { EXPECT_EQ(zt_dld_set_hardware_binning(h.dd, k % 2 ? &coarse : &fine), 0); }, 5000);
        EXPECT_THAT(r.wrong, ::testing::IsEmpty());
        EXPECT_GT(r.reads, 0u);
        EXPECT_EQ(h.release(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Read-backs beside starts that read the configuration again (control:DebugLevel 2)

// Standard output goes to /dev/null while the object lives: at a debug level the device prints
// a line for some read-backs, and thousands of them would bury the test's own report.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// A read-back export and its answer as text: its code and what it wrote. A stable answer is the
// same at every call, since each start reads the same values again (the file's edits change the
// convolution mask only); the status follows the measurements, and the camera's parameters and
// temperatures are not held to one answer.
struct ReadBack {
    const char* name;
    std::function<std::string(int dd)> read;
    bool stable = true;
};

template <class... V>
std::string answer(int rc, const V&... values) {
    std::string text = std::to_string(rc);
    ((text += " " + std::to_string(values)), ...);
    return text;
}

std::vector<ReadBack> read_backs() {
    return {
        {"zt_tdc_get_format2",
         [](int dd) {
             zt_tdc_format f{};
             const int rc = zt_tdc_get_format2(dd, &f);
             return answer(rc, f.total_bits_length);
         }},
        {"zt_tdc_get_binsize2",
         [](int dd) {
             double b = 0;
             const int rc = zt_tdc_get_binsize2(dd, &b);
             return answer(rc, b);
         }},
        {"zt_tdc_get_status2",
         [](int dd) {
             int status = -1;
             const int rc = zt_tdc_get_status2(dd, &status);
             return rc == 0 && (status == 0 || status == 1) ? std::string("0") : answer(rc, status);
         },
         false},
        {"zt_tdc_get_corrections2",
         [](int dd) {
             int values[64] = {};
             int n = 0;
             const int counted = zt_tdc_get_corrections2(dd, &n, nullptr);
             if (counted != 0 || n < 0 || n > 64) return answer(counted, n);
             const int rc = zt_tdc_get_corrections2(dd, &n, values);
             std::string text = answer(rc, n);
             for (int k = 0; k < n; ++k) text += " " + std::to_string(values[k]);
             return text;
         }},
        {"zt_tdc_get_modulo2",
         [](int dd) {
             unsigned modulo = 0;
             const int rc = zt_tdc_get_modulo2(dd, &modulo);
             return answer(rc, modulo);
         }},
        {"zt_tdc_get_device_properties2 kind 1",
         [](int dd) {
             zt_DeviceProperties1 p{};
             const int rc = zt_tdc_get_device_properties2(dd, 1, &p);
             return answer(rc, p.det_size_x, p.det_size_y, p.det_size_t, p.pix_size_x, p.pix_size_y, p.pix_size_t);
         }},
        {"zt_tdc_get_device_properties2 kind 2",
         [](int dd) {
             zt_DeviceProperties2 p{};
             const int rc = zt_tdc_get_device_properties2(dd, 2, &p);
             return answer(rc, p.tdc_channels);
         }},
        {"zt_tdc_get_device_properties2 kind 3",
         [](int dd) {
             zt_DeviceProperties3 p{};
             const int rc = zt_tdc_get_device_properties2(dd, 3, &p);
             return answer(rc, p.dld_pixel_size, p.tdc_event_size, p.dld_event_size);
         }},
        {"zt_tdc_get_device_properties2 kind 4",
         [](int dd) {
             zt_DeviceProperties4 p{};
             const int rc = zt_tdc_get_device_properties2(dd, 4, &p);
             return answer(rc, p.auto_start_period, p.auto_start_period_aux);
         }},
        {"zt_tdc_get_device_properties2 kind 5",
         [](int dd) {
             zt_DeviceProperties5 p{};
             const int rc = zt_tdc_get_device_properties2(dd, 5, &p);
             return answer(rc, p.auto_tag_period);
         }},
        {"zt_tdc_get_start_sim_params",
         [](int dd) {
             unsigned v[6] = {};
             const int rc = zt_tdc_get_start_sim_params(dd, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
             return answer(rc, v[0], v[1], v[2], v[3], v[4], v[5]);
         }},
        {"zt_tdc_config_get_key",
         [](int dd) {
             char text[32] = {};
             const int rc = zt_tdc_config_get_key(dd, "TDC:SoftTimeBinning", text, sizeof text, "none");
             return answer(rc) + " " + text;
         }},
        {"zt_tdc_get_intens_cal_f",
         [](int dd) {
             std::size_t bytes = 0;
             unsigned width = 0;
             const int rc = zt_tdc_get_intens_cal_f(dd, nullptr, 0, &bytes, &width);
             return answer(rc, bytes, width);
         }},
        // The camera: the stand-in of every simulated device, whose smoothers each start sets
        // from the convolution mask the edited file gives.
        {"zt_tdc_cam_get_roi",
         [](int dd) {
             unsigned v[4] = {};
             const int rc = zt_tdc_cam_get_roi(dd, &v[0], &v[1], &v[2], &v[3]);
             return answer(rc, v[0], v[1], v[2], v[3]);
         }},
        {"zt_tdc_cam_get_supported_features",
         [](int dd) {
             unsigned features = 0;
             const int rc = zt_tdc_cam_get_supported_features(dd, &features);
             return answer(rc, features);
         }},
        {"zt_tdc_cam_get_maxsize",
         [](int dd) {
             unsigned width = 0, height = 0;
             const int rc = zt_tdc_cam_get_maxsize(dd, &width, &height);
             return answer(rc, width, height);
         }},
        {"zt_tdc_cam_get_temperatures",
         [](int dd) {
             double first = 0, second = 0;
             return answer(zt_tdc_cam_get_temperatures(dd, &first, &second));
         },
         false},
        {"zt_tdc_cam_get_parameter",
         [](int dd) {
             char text[64] = {};
             std::size_t len = sizeof text;
             const int rc = zt_tdc_cam_get_parameter(dd, "Gain", text, &len);
             return answer(rc) + " " + text;
         }},
        {"zt_tdc_cam_get_properties",
         [](int dd) {
             zt_CamProperties1 one{};
             zt_CamProperties2 two{};
             const int rc1 = zt_tdc_cam_get_properties(dd, 1, &one);
             const int rc2 = zt_tdc_cam_get_properties(dd, 2, &two);
             return answer(rc1, one.blob_finder, one.upscaling, one.adc) + " " + answer(rc2, two.convolution_mask);
         }},
        {"zt_tdc_get_cmos_and_smoothers_params",
         [](int dd) {
             zt_CmosSmootherParameters p{};
             return answer(zt_tdc_get_cmos_and_smoothers_params(dd, &p));
         },
         false},
        {"zt_tdc_get_blob_parameters",
         [](int dd) {
             zt_BlobParameters p{};
             const int rc = zt_tdc_get_blob_parameters(dd, &p);
             return answer(rc, p.unbinning, p.blob_dif_min_top, p.blob_dif_min_bottom, p.z_scale_factor);
         }},
        {"zt_tdc_get_blob",
         [](int dd) {
             char name[64] = {};
             std::size_t count = 0;
             const int rc = zt_tdc_get_blob(dd, name, sizeof name, &count);
             return answer(rc, count) + " " + name;
         }},
        {"zt_flim_get_counters",
         [](int dd) {
             zt_flimTriggersCounters c{};
             const int rc = zt_flim_get_counters(dd, &c);
             return answer(rc, c.pixel_triggers, c.line_triggers, c.frame_triggers);
         }},
    };
}

// The read-backs run one after another, over and over, on a second thread while this one makes
// kSettings starts, each waited for, of a device that reads its ini file again at every start.
// Each answers as on the idle device; the thread sanitizer reports any field the re-read writes
// while a read-back reads it.
TEST(CapiReadBackThreads, EveryReadBackBesideStartsThatReadTheConfigurationAgain) {
    const std::vector<ReadBack> rows = read_backs();
    for (const char* det_type : {"TDC", "2DDLD"}) {
        SCOPED_TRACE(det_type);
        TempDir dir;
        dir.write("sim.txt", exposure_file());
        // The file as edited between starts: a convolution mask that changes every time, so
        // that each start sets the camera's smoothers again.
        auto edit = [&](int k) {
            dir.write("device.ini", std::string("[device]\ndev_count=1\ndet_type=") + det_type +
                                        "\n[control]\nSimulation=YES\nReaderPipeSize=1048576\nDebugLevel=2\n"
                                        "[CMOS]\nConvolutionMask=\"" +
                                        (k % 2 ? "1 0|0 1" : "0 1|1 0") + "\"\n[TDC]\nSoftTimeBinning=2\n"
                                        "SimulationDataFile=" + dir.file("sim.txt") + "\n");
        };
        edit(0);
        // Checked once standard output is back, so that a failure's report is seen.
        int opened = -1, released = -1;
        std::vector<int> refused;
        ReadBeside r;
        std::vector<std::string> idle;
        [&] {
            const QuietStdout quiet;
            Completions done;
            Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
            opened = h.dd;
            if (h.dd < 0 || zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb) != 0) return;
            for (const ReadBack& rb : rows) idle.push_back(rb.read(h.dd));
            r = read_beside_settings(
                [&]() -> std::string {
                    for (std::size_t k = 0; k < rows.size(); ++k) {
                        const std::string now = rows[k].read(h.dd);
                        if (rows[k].stable && now != idle[k])
                            return std::string(rows[k].name) + ": " + now + ", idle " + idle[k];
                    }
                    return "";
                },
                [&](int k) {
                    edit(k + 1);
                    const int rc = zt_tdc_start_measure2(h.dd, 10);
                    if (rc != 0 || !done.wait_for(static_cast<std::size_t>(k) + 1)) refused.push_back(rc);
                });
            released = h.release();
        }();
        ASSERT_GE(opened, 0);
        EXPECT_THAT(refused, ::testing::IsEmpty());
        EXPECT_THAT(r.wrong, ::testing::IsEmpty());
        EXPECT_GT(r.reads, 0u);
        EXPECT_EQ(released, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// exit() while another thread is inside an export

enum class ExitFrom { CompletionCallback, MainThread };

// The exports a polling application keeps calling: a status, a read-back and a pipe read, on
// both devices.
void poll_once(int tdc, int dld, int pipe) {
    int status = 0;
    unsigned modulo = 0;
    void* buf = nullptr;
    zt_tdc_get_status2(tdc, &status);
    zt_tdc_get_status2(dld, &status);
    zt_tdc_get_modulo2(dld, &modulo);
    zt_pipe_read2(dld, pipe, &buf, 1);
}

// Opens a TDC device whose measurement completes and a delay-line detector measuring until it
// is interrupted, with an image pipe open, then polls both devices on one thread while the
// process ends with exit(3): from the TDC's completion callback, or from the main thread once
// the polling runs. Never returns.
std::atomic<unsigned> g_polls{0};
std::atomic<bool> g_polling{false};

void exit_when_polled() {
    testwait::eventually([] { return g_polling.load() && g_polls.load() > 200; });
    std::exit(3);
}

void poll_until_exit(ExitFrom from, const std::string& tdc_ini, const std::string& dld_ini) {
    const int tdc = zt_tdc_init_inifile(tdc_ini.c_str());
    const int dld = zt_tdc_init_inifile(dld_ini.c_str());
    zt_pipe_dld_image_xy_params_t image{};
    image.bitsize = BS32;
    image.binning = {1, 1, 1};
    image.roi.size = {64, 64, 1ull << 30};
    const int pipe = zt_pipe_open2(dld, DLD_IMAGE_XY, &image);
    if (tdc < 0 || dld < 0 || pipe < 0) _exit(1);
    if (from == ExitFrom::CompletionCallback)
        zt_tdc_set_complete_callback2(tdc, nullptr, [](void*, int) { exit_when_polled(); });
    if (zt_tdc_start_measure2(dld, -1) != 0 || zt_tdc_start_measure2(tdc, 10) != 0) _exit(2);
    auto poll = [=] {
        g_polling = true;
        for (;;) {
            poll_once(tdc, dld, pipe);
            ++g_polls;
        }
    };
    if (from == ExitFrom::MainThread) {
        std::thread(poll).detach();
        exit_when_polled();
    }
    poll();
}

// The devices are released by the exit while the polling goes on, and the process ends with
// the status given to exit().
TEST(CapiExitBesideExportsThreads, ExitWhileAnotherThreadIsInsideAnExport) {
    for (ExitFrom from : {ExitFrom::CompletionCallback, ExitFrom::MainThread}) {
        SCOPED_TRACE(from == ExitFrom::MainThread ? "from the main thread" : "from a completion callback");
        TempDir tdc_dir, dld_dir;
        const std::string tdc_ini = device_ini(tdc_dir, "TDC");
        const std::string dld_ini = device_ini(dld_dir, "2DDLD");
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(poll_until_exit(from, tdc_ini, dld_ini), ::testing::ExitedWithCode(3),
                    ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
    }
}

// ---------------------------------------------------------------------------------------------
// Initialisations on another thread while exit() releases the devices

// The child's state; plain storage, since static destructors run during the exit.
char g_init_ini[4096];
int g_first_device = -1;
std::atomic<unsigned> g_inits{0};
std::atomic<bool> g_release_over{false};
std::atomic<unsigned> g_open_after_release{0};
std::atomic<bool> g_stop_initialising{false};
std::atomic<bool> g_initialiser_gone{false};

// Runs after the library's own exit handler (it was registered before the library's): the
// release of the exit is over. Ends the process with 4 when an initialisation on this thread,
// and 5 when one begun on the other thread after this point, left a device open; 6 when the
// release had not run.
void check_after_exit_release() {
    int status = 0;
    if (zt_tdc_get_status2(g_first_device, &status) != -10) _exit(6);
    g_release_over = true;
    if (zt_tdc_init_inifile(g_init_ini) != -10) _exit(4);
    // Two more initialisations on the other thread: one of them began after this point.
    const unsigned seen = g_inits.load();
    testwait::eventually([&] { return g_inits.load() >= seen + 2; }, std::chrono::milliseconds(60000));
    g_stop_initialising = true;
    testwait::eventually([] { return g_initialiser_gone.load(); }, std::chrono::milliseconds(60000));
    if (g_open_after_release.load() != 0) _exit(5);
}

// Opens a device, then initialises devices over and over on a second thread while the main
// thread ends the process with exit(3). Never returns.
void initialise_during_exit(const std::string& ini) {
    std::snprintf(g_init_ini, sizeof g_init_ini, "%s", ini.c_str());
    std::atexit(check_after_exit_release);
    g_first_device = zt_tdc_init_inifile(g_init_ini);
    if (g_first_device < 0) _exit(1);
    std::thread([] {
        while (!g_stop_initialising.load()) {
            const int dd = zt_tdc_init_inifile(g_init_ini);
            int status = 0;
            // A device released by the exit answers -10; one that escaped it does not.
            if (dd >= 0 && g_release_over.load() && zt_tdc_get_status2(dd, &status) != -10) ++g_open_after_release;
            ++g_inits;
        }
        g_initialiser_gone = true;
    }).detach();
    testwait::eventually([] { return g_inits.load() > 0; }, std::chrono::milliseconds(60000));
    std::exit(3);
}

// Once the exit's release has begun, an initialisation answers -10 and tears down what it
// built, on any thread: no device outlives the release, and the process ends with the status
// given to exit().
TEST(CapiExitBesideExportsThreads, InitialisationsDuringTheExitAnswerMinusTenAndKeepNoDevice) {
    TempDir dir;
    const std::string ini = device_ini(dir, "TDC");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(initialise_during_exit(ini), ::testing::ExitedWithCode(3),
                ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
}

}  // namespace
