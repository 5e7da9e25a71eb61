#ifndef OVIX_COMMON_MC_H
#define OVIX_COMMON_MC_H

#include <cstdint>

struct ovix_mc_ops {};

#endif
