// Loading the calibration tables of the XY and time calibration decorators.
#include "dp/chain/DecoCalibration.h"

#include "api/Log.h"
#include "dp/calib/CalXY.h"
#include "dp/calib/TiffImage.h"

namespace dp2 {

void load_xy_calibration(const std::string& x_map, const std::string& y_map, XYCalibTable& table)
{
    // Receives the merged shifts; error() ends the load by throwing the text to log.
    class M final : public iXYCalibLoadResult {
    public:
        explicit M(XYCalibTable& t) : t_(t) {}
        void value(int x, int y, int dx, int dy) override { t_[KeyValue{x, y}] = KeyValue{dx, dy}; }
        void error() override { throw std::string("wrong xy calibration file!\n"); }

    private:
        XYCalibTable& t_;
    };
    M m(table);
    try {
        xy_calib_load(x_map.c_str(), y_map.c_str(), m);
    } catch (const std::string& text) {
        // The loader delivers only after both maps were read, so nothing half-loaded stays.
        table.clear();
        log<Log1::Info>("%s", text.c_str());
    }
}

void load_time_calibration(const std::string& image, TimeCalibTable& table)
{
    class M final : public imgops::iImgDataAcceptor<unsigned short> {
    public:
        explicit M(TimeCalibTable& t) : t_(t) {}
        void value(unsigned x, unsigned y, unsigned short v) override
        {
            // A scanline may be wider than the image: never write outside width x height.
            if (x < t_.width && y < t_.height) t_.offsets[static_cast<std::size_t>(y) * t_.width + x] = v;
        }
        void error() override { throw std::string("wrong time calibration file!\n"); }
        void size(unsigned w, unsigned h) override
        {
            if (static_cast<std::int32_t>(w) < 0 || static_cast<std::int32_t>(h) < 0) error();
            t_.offsets.assign(static_cast<std::size_t>(w) * h, 0);
            t_.width = w;
            t_.height = h;
        }

    private:
        TimeCalibTable& t_;
    };
    M m(table);
    try {
        imgops::TiffImage tiff(image.c_str());
        tiff.readGrayScale(m);
    } catch (const std::string& text) {
        log<Log1::Info>("%s", text.c_str());
    }
}

}  // namespace dp2
