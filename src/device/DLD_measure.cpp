// Device core: measurement start, interrupt and status, the completion callback, the board's
// end-of-exposure callback, the buffer-full signaliser and the hand-over of a lost board.
#include <atomic>
#include <cstring>
#include <mutex>

#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/GPX_Dummy.h"
#include "dp/RecordingReading.h"
#include "udps/iProcessorDataOutput.h"

int CDLD::StartExposure(int ms) {
    const std::lock_guard<std::mutex> one_start(start_mutex_);
    if (connection_lost.load()) throw error::ConnectionLost("src/DLD[532]: Connection lost");
    if (!control) throw error::NotInitialized("src/DLD: the device has no measurement control");
    // Settings the external access library queued since the last start; a refused start runs
    // them too (the shifts the decoding reads are stored whole).
    run_external_commands();
    // A start that the control thread would refuse must leave the running measurement's
    // counts, statistics and buffer index alone.
    if (!control->accepts_start()) throw error::NotReady("src/ControlThread[150]: Not ready");
    if (dp_links.common) dp_links.common->buffer_count.store(0);
    dp_state.clear_for_measurement();
    // At a non-zero debug level the configuration is read again at every start.
    if (settings.debug_level == 0) {
        ms = camera_start(ms);
    } else {
        configuration.reset();
        ms = camera_start(ms);
        reapply_configuration();
    }
    // The statistics record is the decoding's alone: it clears it where the new measurement
    // begins in the stream.
    if (dp_links.common && dp_links.index < DLDCommonData::kMaxDeviceCores)
        dp_links.common->eom_done[dp_links.index].store(false);
    if (settings.iterations > 1 && settings.keep_open) EnableStopInputs(true);
    buffer_full->rearm();
    learn_recording_reading();
    control->start_req(ms);
    return 0;
}

void CDLD::learn_recording_reading() {
    auto* sim = dynamic_cast<CGPX_Dummy::FpgaDummy*>(m_fpga.get());
    // No pipeline runs: nothing reads the recording.
    if (!sim || decoding_pipeline.load() == dp::Pipeline::kNone) return;
    sim->learn_reading(decoding_description());
}

int CDLD::InterruptExposure() {
    if (connection_lost.load()) return -90;
    if (!control) throw error::NotInitialized("src/DLD: the device has no measurement control");
    control->interrupt(iControlRunningIdle::InterruptedByUser);
    return 0;
}

int CDLD::GetStatus() { return control && control->is_running() ? 0 : 1; }

int CDLD::SetCompleteCallback(void* priv, void (*cb)(void*, int)) {
    std::lock_guard<std::mutex> g(complete_cb_mutex_);
    complete_cb_priv_ = priv;
    complete_cb_ = cb;
    return 0;
}

int CDLD::SetIterations(unsigned short n) {
    // No exposure would ever be counted down.
    if (n == 0) return 0;
    if (control) control->set_iter_num(n);
    settings.iterations = n;
    try {
        return m_fpga && m_fpga->SetRegister(23u, static_cast<unsigned int>(n)) ? 1 : 0;
    } catch (const Exception&) {
        return 0;
    }
}

void CDLD::default_fpga_cbf(void* device, int code) {
    // Runs inside the module's FIFO read, with the register lock held: it only queues.
    if (code != 4) return;
    auto* d = static_cast<CDLD*>(device);
    if (d->control) d->control->cb4();
}

statistics_t* CDLD::tdc_statistics() const { return dp_links.common ? &dp_links.common->statistics : nullptr; }

void CDLD::BufferFullSignalizer::StateAction::signalize(BufferFullSignalizer& s) {
    try {
        control_.interrupt(iControlRunningIdle::BufferFull);
        s.set_state(s.ignore_state());
    } catch (const error::NotReady&) {
        // Refused: the next full buffer asks again.
    }
}

void CDLD::accept_fpga_error(int) {
    if (state_control) state_control->set_state_connection_lost();
    if (connection_lost.exchange(true)) return;
    // The decoding input closes before the reader pipe does, so no decoding thread waits on
    // a pipe that nobody fills; the pipe itself stays until teardown.
    dp_links.input.store(&closed_source);
    if (reader_pipe) reader_pipe->setTerminated();
    if (dp_links.output) dp_links.output->set_failure_state();
    cbf_thread.push_last(-90);
    if (IBytesConsumer* pipe = std::atomic_ref<IBytesConsumer*>(dp_legacy.pipe).load()) pipe->set_failure();
}
