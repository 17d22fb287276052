#pragma once
// Shared handles of a camera frame buffer and of a blob-list buffer. Decoding, the camera pipes
// and the images all hold shares of one buffer; the last holder frees it. Only the handle part
// lives here; the frame and blob pipes add what they need around it.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace udps {

class SharedWords {
public:
    SharedWords() = default;
    SharedWords(std::shared_ptr<uint64_t[]> words, size_t count) : words_(std::move(words)), count_(count) {}

    bool empty() const noexcept { return !words_; }
    uint64_t* buffer() noexcept { return words_.get(); }
    const uint64_t* buffer() const noexcept { return words_.get(); }
    size_t word_count() const noexcept { return count_; }

protected:
    std::shared_ptr<uint64_t[]> words_;
    size_t count_ = 0;
};

class CamFrameEvent : public SharedWords {
public:
    using SharedWords::SharedWords;
};

class CamBlobs : public SharedWords {
public:
    using SharedWords::SharedWords;
};

} // namespace udps
