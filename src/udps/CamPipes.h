#pragma once
// Camera frame and blob pipes (kinds CAM_FRAMES, CAM_BLOBS): every frame or blob list the
// registry passes is queued as a shared handle, and a read hands out the buffer's address.
// The queues have no length limit: a user who stops reading makes them grow without end.
//
// Threads: pushes come from the decoding thread under the registry's pipe-list lock; reads
// from user threads. The queue and the handed-out handle are guarded by the queue lock.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "common/EndingMutex.h"
#include "common/GenId.h"
#include "common/Semaphore.h"
#include "udps/CamFrameEvent.h"
#include "udps/DataPipe.h"

namespace udps {

template <class Handle>
class CamQueuePipe : public iDataPipe {
public:
    explicit CamQueuePipe(GenId& gen);
    ~CamQueuePipe() override;

    // Exposure begin and end do not concern these pipes.
    void push() override {}
    void alloc() override {}
    int get_id() const override { return id_; }
    // The buffer address (null for an empty handle), valid until the next read or the close;
    // answers the entries still queued, -17 on time-out, -10 while closing.
    int read_data(void** buf, unsigned timeout_ms) override;
    void shutdown() override;

    size_t queued() const;

protected:
    void enqueue(Handle h);

private:
    GenId& gen_;
    std::shared_ptr<std::atomic<bool>> alive_;
    int id_;
    Semaphore ready_{0};
    mutable mt2::EndingMutex queue_lock_;
    std::deque<Handle> queue_;
    Handle handed_out_;
};

class CamFramesPipe final : public CamQueuePipe<CamFrameEvent> {
public:
    using CamQueuePipe::CamQueuePipe;
    void push_cam_frame(CamFrameEvent f) override { enqueue(std::move(f)); }
};

class CamBlobsPipe final : public CamQueuePipe<CamBlobs> {
public:
    using CamQueuePipe::CamQueuePipe;
    void push_cam_blobs(CamBlobs b, unsigned /*shift*/) override { enqueue(std::move(b)); }
};

extern template class CamQueuePipe<CamFrameEvent>;
extern template class CamQueuePipe<CamBlobs>;

} // namespace udps
