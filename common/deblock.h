#ifndef OVIX_COMMON_DEBLOCK_H
#define OVIX_COMMON_DEBLOCK_H

#include <cstdint>

struct ovix_deblock_ops {};

#endif
