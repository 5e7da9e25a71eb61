#ifndef OVIX_COMMON_DCT_H
#define OVIX_COMMON_DCT_H

#include <cstdint>

struct ovix_dct_ops {};
struct ovix_zigzag_ops {};

#endif
