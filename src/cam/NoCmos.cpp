/*
 * Keeps the frame count and the blob-finder flag for a camera without a sensor, and reports
 * success from each of its calls.
 */
#include "cam/NoCmos.h"

namespace cam {

NoCmos::NoCmos(IConfiguration& configuration) : BlobCamera(configuration) {}

int NoCmos::SetFrameCount(unsigned frames) {
    frame_count_.store(frames, std::memory_order_relaxed);
    return 0;
}

int NoCmos::GetFrameCount(unsigned& frames) {
    frames = frame_count_.load(std::memory_order_relaxed);
    return 0;
}

int NoCmos::SetBlobFinder(unsigned top, unsigned bottom) {
    // Either threshold turns the flag on, whereas CIMX174 goes by the top one alone.
    blob_finder_enabled_.store(top != 0 || bottom != 0, std::memory_order_relaxed);
    return 0;
}

// The longer forms go through the interface, so that a derived camera's two-argument form
// decides.
int NoCmos::SetBlobFinder(unsigned top, unsigned bottom, unsigned) {
    SetBlobFinder(top, bottom);
    return 0;
}

int NoCmos::SetBlobFinder(unsigned top, unsigned bottom, unsigned, bool) {
    SetBlobFinder(top, bottom);
    return 0;
}

int NoCmos::GetTemperature(double& first, double& second) {
    first = 0.0;
    second = 0.0;
    return 0;
}

int NoCmos::GetParameter(const std::string&, std::string& value) const {
    // Succeeds with an empty text whatever the name, instead of answering -9000 for an unknown
    // one.
    value.clear();
    return 0;
}

}  // namespace cam
