#pragma once
// User-callback pipes: USER_CALLBACKS calls the user at exposure marks and with batches of up
// to 128 public event records; BUFFERED_DATA_CALLBACKS gathers chosen event fields in columns
// and hands them over when enough have gathered. Neither has anything to read (-9000).
//
// Threads: every operation runs on the decoding thread inside the registry's broadcast, with
// the pipe-list lock held (on the reader thread at a connection loss); the user's functions are
// called there. The pipes take no lock of their own.
#include <cstdint>
#include <vector>

#include "common/GenId.h"
#include "udps/DataPipe.h"

// The public records made from the internal ones. The DLD record is reordered and narrowed;
// its 4 padding bytes are zero.
zt_tdc_event_t copy(const iProcessorDataOutput::TdcEvent& e) noexcept;
zt_dld_event_t copy(const iProcessorDataOutput::DldEvent& e) noexcept;

class UserPipeCallbacks {
public:
    static constexpr size_t batch_size = 128;

    explicit UserPipeCallbacks(const zt_pipe_callbacks& cb) noexcept;

    void signalize_start_of_measure();
    void signalize_end_of_measure();
    void signalize_millisecond_countup();
    void signalize_statistics(const statistics_t& s);
    void signalize_tdc_event(const iProcessorDataOutput::TdcEvent& e);
    void signalize_dld_event(const iProcessorDataOutput::DldEvent& e);
    // The batches not yet delivered are never delivered.
    void drop() noexcept {
        dld_count_ = 0;
        tdc_count_ = 0;
    }

private:
    // The DLD batch first, then the TDC batch. A batch is taken before its call: one whose call
    // fails is not delivered again.
    void flush();

    zt_pipe_callbacks cb_;
    zt_dld_event_t dld_[batch_size];
    size_t dld_count_ = 0;
    zt_tdc_event_t tdc_[batch_size];
    size_t tdc_count_ = 0;
};

class DataPipeCallback final : public iDataPipe {
public:
    DataPipeCallback(GenId& gen, const UserPipeCallbacks& cb);
    ~DataPipeCallback() override;

    void alloc() override { cb_->signalize_start_of_measure(); }
    void push() override { cb_->signalize_end_of_measure(); }
    void millis_count_up(bool) override { cb_->signalize_millisecond_countup(); }
    using iDataPipe::push_statistics;
    void push_statistics(statistics_t* s) override;
    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override { cb_->signalize_tdc_event(e); }
    void push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) override;
    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { cb_->signalize_dld_event(e); }
    void push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) override;
    void push_cam_frame(udps::CamFrameEvent f) override;
    void push_cam_blobs(udps::CamBlobs b, unsigned shift) override;
    int get_id() const override { return id_; }
    int read_data(void**, unsigned) override { return -9000; }
    void drop_pending() override { cb_->drop(); }

private:
    GenId& gen_;
    int id_;
    std::unique_ptr<UserPipeCallbacks> cb_;
    iProcessorDataOutput::DldEvent blob_{}; // camera header fields, then each blob's position
};

class DataPipeCallback2Priv {
public:
    explicit DataPipeCallback2Priv(const zt_pipe_buf_callbacks_params_t& p);

    void gather_tdc(const iProcessorDataOutput::TdcEvent& e);
    void gather_dld(const iProcessorDataOutput::DldEvent& e);
    void mark_start_of_measure();
    void mark_millisecond() { ms_.push_back(delivered_ + gathered_); }
    void end_of_measure();
    bool gathers_dld() const noexcept { return p_.dld_events != 0; }
    // One delivery of everything gathered, with the marks since the last one; a delivery whose
    // call fails is dropped all the same.
    void invoke_callback();
    // The exposure under way is given up: its events and marks not yet delivered go, those of
    // the exposures before it stay for the next delivery.
    void drop_exposure() noexcept;

private:
    void gathered_one() {
        if (++gathered_ >= threshold_)
            invoke_callback();
    }

    zt_pipe_buf_callbacks_params_t p_;
    uint64_t threshold_; // max_buffered_data_len, at least 1
    std::vector<uint32_t> subdevice_, channel_, time_tag_, x_, y_, master_rst_counter_;
    std::vector<uint64_t> start_counter_, time_;
    std::vector<int32_t> adc_;
    std::vector<uint16_t> flag_bit_;
    std::vector<uint64_t> som_, ms_;
    uint64_t delivered_ = 0;
    uint64_t gathered_ = 0;
    // Since the exposure under way began (and the last delivery): what was gathered and marked
    // before it.
    bool in_exposure_ = false;
    uint64_t gathered_before_ = 0;
    size_t som_before_ = 0, ms_before_ = 0;
};

// Its id is never given back: a closed pipe's id is not used again while the device lives.
class DataPipeCallback2 final : public iDataPipe {
public:
    DataPipeCallback2(GenId& gen, const zt_pipe_buf_callbacks_params_t& p);

    void alloc() override { priv_->mark_start_of_measure(); }
    void push() override { priv_->end_of_measure(); }
    void millis_count_up(bool) override { priv_->mark_millisecond(); }
    void drop_pending() override { priv_->drop_exposure(); }
    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override { push_tdc_events(&e, 1); }
    void push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) override;
    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { push_dld_events(&e, 1); }
    void push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) override;
    int get_id() const override { return id_; }
    int read_data(void**, unsigned) override { return -9000; }

private:
    int id_;
    std::unique_ptr<DataPipeCallback2Priv> priv_;
};
