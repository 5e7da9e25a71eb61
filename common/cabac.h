#ifndef OVIX_COMMON_CABAC_H
#define OVIX_COMMON_CABAC_H

#include <cstdint>

struct ovix_cabac {};

#endif
