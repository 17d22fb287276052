// Fuzz target: a device's camera settings read from an ini file: the blob and camera records
// of the C interface, and every named camera parameter taken from its "CMOS:" key.
#include <cstdint>
#include <memory>

#include "api/Exception.h"
#include "cam/Blob.h"
#include "cam/CCMOS.h"
#include "cam/ConfigToCMOSBLOBParams.h"
#include "cam/imx426.h"
#include "config/IniFileConfiguration.h"
#include "input_file.h"
#include "support/fake_fpga.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::InputFile file;
    const std::string& path = file.write(data, size);
    std::unique_ptr<IniFileConfiguration> ini;
    try {
        ini = std::make_unique<IniFileConfiguration>(path.c_str());
    } catch (const Exception&) {
        return 0;  // a malformed file is refused with its code
    }
    zt_BlobParameters blob_record{};
    read_config(*ini, blob_record);
    zt_CmosSmootherParameters camera_record{};
    try {
        read_config(*ini, camera_record);
    } catch (const Exception&) {
        // an unknown shutter mode
    }
    static IConfiguration empty;
    static cam::CBlob blob(empty);
    cam::CCMOS channel(std::make_shared<fake::FakeFpga>());
    cam::CIMX426::ParamCache pc(&blob, &channel);
    pc.InitFromConfig(*ini);
    return 0;
}
