#ifndef OVIX_COMMON_PIXEL_H
#define OVIX_COMMON_PIXEL_H

#include <cstdint>

struct ovix_pixel_ops {};

#endif
