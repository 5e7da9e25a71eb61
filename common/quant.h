#ifndef OVIX_COMMON_QUANT_H
#define OVIX_COMMON_QUANT_H

#include <cstdint>

struct ovix_quant_ops {};

#endif
