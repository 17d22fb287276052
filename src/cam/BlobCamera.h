#pragma once
// What every camera shares: it owns a blob finder and answers the blob queries from it, and
// its range checks accept values up to a limit.
#include "cam/Blob.h"
#include "cam/ICMOS.h"

namespace cam {

class BlobCamera : public ICMOS {
public:
    int GetBlobFineOffset(unsigned index) override { return blob_.fine_offset(index); }
    double GetBlobFineOffsetF(unsigned index) override { return blob_.fine_offset_f(index); }
    int GetBlobZ(unsigned i, unsigned j) override { return blob_.GetZ(i, j); }
    double GetBlobError(unsigned index) override { return blob_.error(index); }
    int GetUnbinningShift() override { return static_cast<int>(blob_.getUnbinningShift()); }
    std::string getBlob() override { return blob_.getBlob(); }

protected:
    // Raises the blob finder's library errors (-96, -97).
    explicit BlobCamera(IConfiguration& configuration) : blob_(configuration) {}

    static void accept_up_to(unsigned value, unsigned limit, iResult& r) {
        if (value <= limit)
            r.range_ok();
        else
            r.range_failure();
    }

    CBlob blob_;
};

}  // namespace cam
