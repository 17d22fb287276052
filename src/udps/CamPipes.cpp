// Camera frame and blob pipes: queues of shared handles for the user.
#include "udps/CamPipes.h"

#include <new>

namespace udps {

template <class Handle>
CamQueuePipe<Handle>::CamQueuePipe(GenId& gen)
    : gen_(gen), alive_(std::make_shared<std::atomic<bool>>(true)), id_(gen.take_id()) {}

template <class Handle>
CamQueuePipe<Handle>::~CamQueuePipe() {
    shutdown();
    gen_.ret_id(id_);
}

template <class Handle>
void CamQueuePipe<Handle>::shutdown() {
    if (alive_->exchange(false))
        ready_.post(); // each woken read posts again, so every waiter wakes in turn
}

template <class Handle>
void CamQueuePipe<Handle>::enqueue(Handle h) {
    std::lock_guard lock(queue_lock_);
    queue_.push_back(std::move(h));
    ready_.post();
}

template <class Handle>
int CamQueuePipe<Handle>::read_data(void** buf, unsigned timeout_ms) {
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    if (!ready_.wait_until(Semaphore::deadline_after(timeout_ms)))
        return -17;
    if (!alive->load()) {
        ready_.post();
        return -10;
    }
    void* address;
    size_t left;
    {
        std::lock_guard lock(queue_lock_);
        handed_out_ = std::move(queue_.front()); // drops the share of the previous read's buffer
        queue_.pop_front();
        left = queue_.size();
        address = handed_out_.buffer();
    }
    *buf = address;
    return static_cast<int>(left);
}

template <class Handle>
size_t CamQueuePipe<Handle>::queued() const {
    std::lock_guard lock(queue_lock_);
    return queue_.size();
}

template class CamQueuePipe<CamFrameEvent>;
template class CamQueuePipe<CamBlobs>;

} // namespace udps
