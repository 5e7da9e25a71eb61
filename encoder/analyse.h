// Mode decision of one macroblock: the entry that sets the analysis up and runs the intra, P or B
// analysis by slice type. Its parts' headers come with it: the analysis record and the intra
// analysis, the helpers the inter analyses share, and the P and B analyses.
#ifndef OVIX_ENCODER_ANALYSE_H
#define OVIX_ENCODER_ANALYSE_H

#include "encoder/analyse-b.h"
#include "encoder/analyse-inter.h"
#include "encoder/analyse-intra.h"
#include "encoder/analyse-p.h"

// The mode decision of the current macroblock (cache loaded): type, modes, QP and the flags that
// steer its encoding, written into the macroblock state and the neighbour cache.
void ovix_macroblock_analyse(ovix_encoder *h);

#endif
