/*
 * Streams coordinate records as bracketed text; a region with offset 1, 2, 3 and size 4, 5, 6
 * gives [1, 2, 3; 4, 5, 6].
 */
#include "device/Printers.h"

std::ostream& operator<<(std::ostream& os, const zt3d_t& v) {
    // The casts select the integer overloads, so a field prints as a number whatever its declared
    // width.
    return os << '[' << static_cast<int>(v.x) << ", " << static_cast<int>(v.y) << ", "
              << static_cast<long long>(v.t) << ']';
}

std::ostream& operator<<(std::ostream& os, const zt3du_t& v) {
    return os << '[' << static_cast<unsigned>(v.x) << ", " << static_cast<unsigned>(v.y) << ", "
              << static_cast<unsigned long long>(v.t) << ']';
}

std::ostream& operator<<(std::ostream& os, const roi_t& r) {
    return os << '[' << static_cast<int>(r.offset.x) << ", " << static_cast<int>(r.offset.y)
              << ", " << static_cast<long long>(r.offset.t) << "; "
              << static_cast<unsigned>(r.size.x) << ", " << static_cast<unsigned>(r.size.y)
              << ", " << static_cast<unsigned long long>(r.size.t) << ']';
}
