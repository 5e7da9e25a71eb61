#!/bin/sh
# Rewrites tests/data/rd_baseline.txt, the rate-distortion baseline of tests/test_rdguard.cpp, from
# this tree: builds the guard in build/ and codes every row of its table. Prints each row's figures
# beside the old ones with its BD-rate against them, for the commit message of an intended change
# of compression, which updates the baseline in the same commit.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target test_rdguard >/dev/null
OVIX_RD_BASELINE_WRITE=1 build/tests/test_rdguard --gtest_filter=RdGuard.BaselineHoldsEveryRowOfTheTable \
    --gtest_brief=1
