#!/bin/sh
# Builds simdprobe and runs it; arguments go to the program (a seed, --bench [seed]).
set -e
cd "$(dirname "$0")"
sh scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target simdprobe -j"$(nproc)" >/dev/null
exec build/simdprobe "$@"
