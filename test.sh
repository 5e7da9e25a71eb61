#!/bin/sh
# Builds the library, simdprobe and every test, and runs the tests.
# --sanitize builds and runs them under AddressSanitizer and UndefinedBehaviorSanitizer.
set -e
cd "$(dirname "$0")"
dir=build opts=""
if [ "$1" = "--sanitize" ]; then
    dir=build-asan opts="-DOVIX_SANITIZE=ON"
fi
sh scripts/deps.sh --decoders
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release $opts >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(nproc)"
