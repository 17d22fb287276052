/*
 * Turns the calls made on a pipe into lines of text in a log that the test owns. Each line starts
 * with the pipe's name, so several pipes can write into one log and the test can check the order
 * in which they were served. The pipe takes its id from the generator when built and gives it back
 * when destroyed; both the generator and the log are held by reference and must outlive it.
 */
#pragma once
// A pipe that writes every call it receives into a shared log, in order.
#include <memory>
#include <string>
#include <vector>

#include "common/GenId.h"
#include "udps/DataPipe.h"

class RecorderPipe : public iDataPipe {
public:
    // The id is taken here, so the order in which pipes are constructed decides the order in which
    // they ask the generator for ids.
    RecorderPipe(GenId& gen, std::vector<std::string>& log, std::string name = "p")
        : gen_(gen), id_(gen.take_id()), log_(log), name_(std::move(name)) {}
    ~RecorderPipe() override { gen_.ret_id(id_); }

    void push() override { rec("push"); }
    // A bool becomes a number in std::to_string, so the line reads "tick 1" or "tick 0".
    void millis_count_up(bool h) override { rec("tick " + std::to_string(h)); }
    void set_current_time_stamp(unsigned long long t) override { rec("stamp " + std::to_string(t)); }
    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { rec("dld " + std::to_string(e.time)); }
    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override {
        // The throw comes before the logging, so the failing event leaves no line. Zero means
        // switched off, which is why an event of time 0 cannot be made to fail.
        if (throw_on_tdc_ != 0 && e.time == throw_on_tdc_)
            throw std::runtime_error("pipe failure");
        rec("tdc " + std::to_string(e.time));
    }
    void push_statistics(statistics_t*) override { rec("stat"); }
    void push_statistics(zt_tdc_channel_statistics_t*, int n) override { rec("tdcstat " + std::to_string(n)); }
    void push_statistics(zt_dld_device_statistics_t*, int n) override { rec("dldstat " + std::to_string(n)); }
    void alloc() override { rec("alloc"); }
    // The factor is left out of the line, so a test can check where a correction went but not its
    // size.
    void flim_correct(int x, int y, double) override { rec("correct " + std::to_string(x) + " " + std::to_string(y)); }
    void flim_calibrate(int x, int y, unsigned) override { rec("calibrate " + std::to_string(x) + " " + std::to_string(y)); }
    void push_dld_pixel(int x, int y, int t, unsigned c) override {
        rec("pixel " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(t) + " " + std::to_string(c));
    }
    void push_dld_sum(int s, unsigned w) override { rec("sum " + std::to_string(s) + " " + std::to_string(w)); }
    void push_flim_eol() override { rec("eol"); }
    void push_flim_empty_pxls_16() override { rec("empty16"); }
    void push_cam_frame(udps::CamFrameEvent) override { rec("frame"); }
    void push_cam_blobs(udps::CamBlobs, unsigned s) override { rec("blobs " + std::to_string(s)); }
    int get_id() const override { return id_; }
    // Answers with an error code, leaves the caller's pointer as it was and writes no line.
    int read_data(void**, unsigned) override { return -9000; }

    // Makes push_tdc_event throw for an event of this time (0: never).
    void throw_on_tdc(uint64_t time) { throw_on_tdc_ = time; }

private:
    // With the default name an event of time 42 gives "p:tdc 42".
    void rec(const std::string& s) { log_.push_back(name_ + ":" + s); }

    GenId& gen_;
    int id_;
    std::vector<std::string>& log_;
    std::string name_;
    uint64_t throw_on_tdc_ = 0;
};
