// User-callback pipes: batches of public event records, and gathered event columns.
#include "udps/CallbackPipes.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "common/NumConvert.h"

namespace {

void fill(zt_tdc_event_t& d, const iProcessorDataOutput::TdcEvent& e) noexcept {
    d.subdevice = e.subdevice;
    d.channel = e.channel;
    d.start_counter = e.start_counter;
    d.time_tag = e.time_tag;
    d.time = e.time;
    d.master_rst_counter = e.master_rst_counter;
}

// Writes the fields only, so that padding zeroed once stays zero.
void fill(zt_dld_event_t& d, const iProcessorDataOutput::DldEvent& e) noexcept {
    d.start_counter = e.start_counter;
    d.time_tag = e.time_tag;
    d.subdevice = e.subdevice;
    d.channel = e.channel;
    d.time = e.time;
    // Positions and adc are cut to their low 16 bits, not clamped: an x of 65541 reaches the user
    // as 5.
    d.x = static_cast<uint16_t>(e.x);
    d.y = static_cast<uint16_t>(e.y);
    d.master_rst_counter = e.master_rst_counter;
    d.adc = static_cast<int16_t>(e.adc);
    d.flag_bit = e.flag_bit;
}

} // namespace

zt_tdc_event_t copy(const iProcessorDataOutput::TdcEvent& e) noexcept {
    zt_tdc_event_t d;
    std::memset(&d, 0, sizeof d);
    fill(d, e);
    return d;
}

zt_dld_event_t copy(const iProcessorDataOutput::DldEvent& e) noexcept {
    zt_dld_event_t d;
    std::memset(&d, 0, sizeof d);
    fill(d, e);
    return d;
}

// ---- USER_CALLBACKS ----

UserPipeCallbacks::UserPipeCallbacks(const zt_pipe_callbacks& cb) noexcept : cb_(cb) {
    // Both batches are cleared only here. Later fills overwrite fields and leave the padding
    // alone, so the records handed to the user keep zero padding however often a batch is reused.
    std::memset(dld_, 0, sizeof dld_);
    std::memset(tdc_, 0, sizeof tdc_);
}

// Each count is reset even when its callback is not set. The order between the two kinds is not
// kept: DLD events go out before TDC events that arrived earlier.
void UserPipeCallbacks::flush() {
    if (const size_t n = std::exchange(dld_count_, 0); cb_.dld_event && n != 0)
        cb_.dld_event(cb_.priv, dld_, n);
    if (const size_t n = std::exchange(tdc_count_, 0); cb_.tdc_event && n != 0)
        cb_.tdc_event(cb_.priv, tdc_, n);
}

void UserPipeCallbacks::signalize_start_of_measure() {
    if (!cb_.start_of_measure)
        return;
    // Events received before the mark go out first, so the user sees events and marks in the order
    // they happened. Without a callback for the mark there is no order to keep, and the batch goes
    // on filling.
    flush();
    cb_.start_of_measure(cb_.priv);
}

void UserPipeCallbacks::signalize_end_of_measure() {
    // Flushed even without an end callback: a last batch of, say, 5 events would otherwise wait
    // for events of a later exposure.
    flush();
    if (cb_.end_of_measure)
        cb_.end_of_measure(cb_.priv);
}

void UserPipeCallbacks::signalize_millisecond_countup() {
    if (!cb_.millisecond_countup)
        return;
    flush();
    cb_.millisecond_countup(cb_.priv);
}

void UserPipeCallbacks::signalize_statistics(const statistics_t& s) {
    if (!cb_.statistics)
        return;
    flush();
    cb_.statistics(cb_.priv, &s);
}

void UserPipeCallbacks::signalize_tdc_event(const iProcessorDataOutput::TdcEvent& e) {
    if (!cb_.tdc_event)
        return;
    fill(tdc_[tdc_count_], e);
    // A full TDC batch also sends the DLD events gathered so far, since flush() empties both.
    if (++tdc_count_ == batch_size)
        flush();
}

void UserPipeCallbacks::signalize_dld_event(const iProcessorDataOutput::DldEvent& e) {
    if (!cb_.dld_event)
        return;
    fill(dld_[dld_count_], e);
    // The 128th event goes to index 127 and triggers the flush. The count is back at 0 before the
    // user is called, so the next event starts at index 0 even if that call fails.
    if (++dld_count_ == batch_size)
        flush();
}

DataPipeCallback::DataPipeCallback(GenId& gen, const UserPipeCallbacks& cb)
    : gen_(gen), id_(-1), cb_(std::make_unique<UserPipeCallbacks>(cb)) {
    // The destructor does not run for an object whose constructor throws, so an id taken before
    // the allocation could be lost for good.
    id_ = gen.take_id(); // last: nothing after it throws
}

DataPipeCallback::~DataPipeCallback() { gen_.ret_id(id_); }

void DataPipeCallback::push_statistics(statistics_t* s) {
    if (s)
        cb_->signalize_statistics(*s);
}

void DataPipeCallback::push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) {
    for (size_t i = 0; i < n; ++i)
        cb_->signalize_tdc_event(e[i]);
}

void DataPipeCallback::push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) {
    for (size_t i = 0; i < n; ++i)
        cb_->signalize_dld_event(e[i]);
}

// Delivers nothing by itself. The frame's header fields are kept in blob_ and go out with every
// blob pushed until the next frame, so a frame has to be pushed before its blobs. An empty handle
// leaves the previous frame's values in place.
void DataPipeCallback::push_cam_frame(udps::CamFrameEvent f) {
    if (f.empty())
        return;
    const udps::CamFrameHeader& h = *f.header();
    blob_.time_tag = h.frame_tag;
    blob_.time = h.frame_number;
    blob_.adc = h.reserved0; // the header's 16-bit field at byte 24
}

// Turns each blob into one DLD event that shares the batch and callback of ordinary DLD events.
// Only x and y change from blob to blob.
void DataPipeCallback::push_cam_blobs(udps::CamBlobs b, unsigned shift) {
    const uint32_t n = b.pair_count();
    if (n == 0)
        return;
    // Positions are scaled by 2^shift, with the shift taken modulo 32: a shift of 3 gives 8, so a
    // blob at 12.5 lands at 100, while a shift of 32 gives 1 and leaves positions unscaled.
    const float scale = std::ldexp(1.0f, static_cast<int>(shift % 32));
    for (uint32_t k = 0; k < n; ++k) {
        float bx, by;
        b.pair(k, bx, by);
        blob_.x = static_cast<int32_t>(static_cast<uint32_t>(numconv::sat_i64(bx * scale)));
        blob_.y = static_cast<int32_t>(static_cast<uint32_t>(numconv::sat_i64(by * scale)));
        cb_->signalize_dld_event(blob_);
    }
}

// ---- BUFFERED_DATA_CALLBACKS ----

DataPipeCallback2Priv::DataPipeCallback2Priv(const zt_pipe_buf_callbacks_params_t& p)
    : p_(p), threshold_(p.max_buffered_data_len == 0 ? 1 : p.max_buffered_data_len) {
    // Room for a whole delivery, so that gathering allocates nothing until a delivery.
    const uint32_t m = p.field_mask;
    // With a length of 0 nothing is reserved and the threshold is 1, so each event is delivered as
    // soon as it is gathered.
    const size_t n = p.max_buffered_data_len;
    const bool dld = gathers_dld();
    if (m & ZT_BUF_FIELD_SUBDEVICE) subdevice_.reserve(n);
    if (m & ZT_BUF_FIELD_CHANNEL) channel_.reserve(n);
    if (m & ZT_BUF_FIELD_START_COUNTER) start_counter_.reserve(n);
    if (m & ZT_BUF_FIELD_TIME_TAG) time_tag_.reserve(n);
    if (dld && (m & ZT_BUF_FIELD_X)) x_.reserve(n);
    if (dld && (m & ZT_BUF_FIELD_Y)) y_.reserve(n);
    if (m & ZT_BUF_FIELD_TIME) time_.reserve(n);
    if (m & ZT_BUF_FIELD_MASTER_RST) master_rst_counter_.reserve(n);
    if (dld && (m & ZT_BUF_FIELD_ADC)) adc_.reserve(n);
    if (dld && (m & ZT_BUF_FIELD_FLAG_BIT)) flag_bit_.reserve(n);
    // Only a starting size, one mark per 1024 events (4096 events reserve 4); the vector grows if
    // more milliseconds pass.
    ms_.reserve(n / 1024);
}

// Each selected column gets exactly one entry per event, so index i means the same event in all of
// them. gathered_one() has to come last: it may deliver and clear the columns, which would split
// an event between two deliveries.
void DataPipeCallback2Priv::gather_tdc(const iProcessorDataOutput::TdcEvent& e) {
    const uint32_t m = p_.field_mask;
    if (m & ZT_BUF_FIELD_SUBDEVICE) subdevice_.push_back(e.subdevice);
    if (m & ZT_BUF_FIELD_CHANNEL) channel_.push_back(e.channel);
    if (m & ZT_BUF_FIELD_START_COUNTER) start_counter_.push_back(e.start_counter);
    if (m & ZT_BUF_FIELD_TIME_TAG) time_tag_.push_back(static_cast<uint32_t>(e.time_tag));
    if (m & ZT_BUF_FIELD_TIME) time_.push_back(e.time);
    if (m & ZT_BUF_FIELD_MASTER_RST) master_rst_counter_.push_back(static_cast<uint32_t>(e.master_rst_counter));
    gathered_one();
}

void DataPipeCallback2Priv::gather_dld(const iProcessorDataOutput::DldEvent& e) {
    const uint32_t m = p_.field_mask;
    if (m & ZT_BUF_FIELD_SUBDEVICE) subdevice_.push_back(e.subdevice);
    if (m & ZT_BUF_FIELD_CHANNEL) channel_.push_back(e.channel);
    if (m & ZT_BUF_FIELD_START_COUNTER) start_counter_.push_back(e.start_counter);
    // The buffered column is 32 bits wide, so only the low half of a longer time tag is kept.
    if (m & ZT_BUF_FIELD_TIME_TAG) time_tag_.push_back(static_cast<uint32_t>(e.time_tag));
    if (m & ZT_BUF_FIELD_X) x_.push_back(static_cast<uint32_t>(e.x));
    if (m & ZT_BUF_FIELD_Y) y_.push_back(static_cast<uint32_t>(e.y));
    if (m & ZT_BUF_FIELD_TIME) time_.push_back(e.time);
    if (m & ZT_BUF_FIELD_MASTER_RST) master_rst_counter_.push_back(e.master_rst_counter);
    if (m & ZT_BUF_FIELD_ADC) adc_.push_back(e.adc);
    if (m & ZT_BUF_FIELD_FLAG_BIT) flag_bit_.push_back(e.flag_bit);
    gathered_one();
}

void DataPipeCallback2Priv::mark_start_of_measure() {
    in_exposure_ = true;
    // The sizes are saved before the start mark is added, so that drop_exposure() removes the mark
    // together with the events.
    gathered_before_ = gathered_;
    som_before_ = som_.size();
    ms_before_ = ms_.size();
    // Marks count events over the pipe's whole life, not within one delivery. With 1000 delivered
    // and 24 gathered the mark is 1024; the user subtracts event_index, 1000, to find column
    // position 24.
    som_.push_back(delivered_ + gathered_);
}

void DataPipeCallback2Priv::end_of_measure() {
    // Cleared first, so a later drop_exposure() leaves this finished exposure alone. If the user's
    // function is absent or answers 0, its events stay and are delivered with those of later
    // exposures.
    in_exposure_ = false;
    // Also with nothing gathered, so that the marks reach the user.
    if (p_.end_of_measure && p_.end_of_measure(p_.priv))
        invoke_callback();
}

void DataPipeCallback2Priv::drop_exposure() noexcept {
    if (!in_exposure_)
        return;
    in_exposure_ = false;
    // Shrinking allocates nothing.
    auto keep = [](auto& v, size_t n) {
        if (v.size() > n)
            v.resize(n);
    };
    // Columns that were not selected are empty and stay so. With 24 events gathered before the
    // exposure and 40 now, the selected ones go back to 24.
    for (auto* v : {&subdevice_, &channel_, &time_tag_, &x_, &y_, &master_rst_counter_})
        keep(*v, gathered_before_);
    keep(start_counter_, gathered_before_);
    keep(time_, gathered_before_);
    keep(adc_, gathered_before_);
    keep(flag_bit_, gathered_before_);
    keep(som_, som_before_);
    keep(ms_, ms_before_);
    // delivered_ stays as it is, so the next events take over the indices of the dropped ones.
    gathered_ = gathered_before_;
}

void DataPipeCallback2Priv::invoke_callback() {
    const uint32_t m = p_.field_mask;
    const bool dld = gathers_dld();
    // Columns a TDC event has no field for are null, never pointers to nothing.
    auto col = [m](uint32_t bit, const auto& v, bool applies = true) { return (m & bit) && applies ? v.data() : nullptr; };
    zt_pipe_buf_callback_data_t d;
    std::memset(&d, 0, sizeof d);
    d.event_index = delivered_;
    d.som_indices = som_.data();
    d.ms_indices = ms_.data();
    d.subdevice = col(ZT_BUF_FIELD_SUBDEVICE, subdevice_);
    d.channel = col(ZT_BUF_FIELD_CHANNEL, channel_);
    d.start_counter = col(ZT_BUF_FIELD_START_COUNTER, start_counter_);
    d.time_tag = col(ZT_BUF_FIELD_TIME_TAG, time_tag_);
    d.x = col(ZT_BUF_FIELD_X, x_, dld);
    d.y = col(ZT_BUF_FIELD_Y, y_, dld);
    d.time = col(ZT_BUF_FIELD_TIME, time_);
    d.master_rst_counter = col(ZT_BUF_FIELD_MASTER_RST, master_rst_counter_);
    d.adc = col(ZT_BUF_FIELD_ADC, adc_, dld);
    d.flag_bit = col(ZT_BUF_FIELD_FLAG_BIT, flag_bit_, dld);
    d.som_indices_len = static_cast<uint32_t>(som_.size());
    d.ms_indices_len = static_cast<uint32_t>(ms_.size());
    d.data_len = static_cast<uint32_t>(gathered_);
    // Emptied on every way out: a delivery whose call fails is not made again with the next.
    struct Delivered {
        DataPipeCallback2Priv& p;
        ~Delivered() {
            // Runs after the user's function returns or throws. Clearing keeps the vectors'
            // capacity, so the room reserved at construction serves the next delivery too.
            p.delivered_ += p.gathered_;
            p.gathered_ = 0;
            for (auto* v : {&p.subdevice_, &p.channel_, &p.time_tag_, &p.x_, &p.y_, &p.master_rst_counter_})
                v->clear();
            p.start_counter_.clear();
            p.time_.clear();
            p.adc_.clear();
            p.flag_bit_.clear();
            p.som_.clear();
            p.ms_.clear();
            // If the exposure is still running, its remaining events now start at column position
            // 0, and a drop must take back everything gathered from here on.
            p.gathered_before_ = 0;
            p.som_before_ = p.ms_before_ = 0;
        }
    } delivered{*this};
    // The pointers in d lead straight into the columns, which are cleared right after this call;
    // the user has to copy what is needed later.
    p_.data(p_.priv, &d);
}

DataPipeCallback2::DataPipeCallback2(GenId& gen, const zt_pipe_buf_callbacks_params_t& p)
    : id_(-1), priv_(std::make_unique<DataPipeCallback2Priv>(p)) {
    id_ = gen.take_id(); // last: nothing after it throws, and the id is never given back
}

// A pipe gathers one kind of event, chosen by dld_events, and ignores the other, so rows of the
// two kinds never mix in the columns.
void DataPipeCallback2::push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) {
    if (priv_->gathers_dld())
        return;
    for (size_t i = 0; i < n; ++i)
        priv_->gather_tdc(e[i]);
}

void DataPipeCallback2::push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) {
    if (!priv_->gathers_dld())
        return;
    // Deliveries can happen in the middle of the array: 250 events with a threshold of 100 and
    // nothing gathered before give two deliveries and leave 50 waiting.
    for (size_t i = 0; i < n; ++i)
        priv_->gather_dld(e[i]);
}
