// Fuzz target: the camera's named parameters and the convolution-mask text. The input is
// NUL-separated texts taken two at a time as (name, value): each value is parsed as a mask,
// set under its name, read back, and at the end the changed groups are written to a camera
// controller on the FPGA register model.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cam/Blob.h"
#include "cam/CCMOS.h"
#include "cam/ConfigToCMOSBLOBParams.h"
#include "cam/imx426.h"
#include "config/IConfiguration.h"
#include "support/fake_fpga.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            texts.emplace_back();
        else
            texts.back().push_back(static_cast<char>(data[i]));
    }
    static IConfiguration cfg;
    static cam::CBlob blob(cfg);
    cam::CCMOS channel(std::make_shared<fake::FakeFpga>());
    cam::CIMX426::ParamCache pc(&blob, &channel);
    pc.SetStandbyFunction([](bool) {});
    pc.SetCmosRegSetter([](unsigned, unsigned) { return 0; });
    pc.SetBlobFinderEnabledSetter([](bool) {});

    unsigned char mask[8][8] = {};
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        parse_convolution_mask(mask, texts[i + 1]);
        pc.SetParameter(texts[i], texts[i + 1]);
        std::string back;
        pc.GetParameter(texts[i], back);
    }
    if (texts.size() % 2) parse_convolution_mask(mask, texts.back());
    pc.SetChangedParametersHW(&channel);
    return 0;
}
