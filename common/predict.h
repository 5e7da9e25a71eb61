#ifndef OVIX_COMMON_PREDICT_H
#define OVIX_COMMON_PREDICT_H

#include <cstdint>

typedef void (*ovix_predict_fn)(uint8_t *src);
typedef void (*ovix_predict8x8_fn)(uint8_t *src, uint8_t edge[33]);

#endif
