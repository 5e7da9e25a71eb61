#!/bin/sh
# Builds the library, simdprobe and every test, and runs the tests.
# --sanitize builds and runs them under AddressSanitizer and UndefinedBehaviorSanitizer.
# --tsan builds the stream, B-frame, call-sequence and frame-estimate tests under ThreadSanitizer and
# runs the encodes with frame threads and the estimates their helper threads share.
# Without an option it also checks that a clean clone of the committed tree passes on its own,
# and runs the fuzz targets for a bounded time (scripts/fuzz.sh).
set -e
cd "$(dirname "$0")"
dir=build opts=""
if [ "$1" = "--sanitize" ]; then
    dir=build-asan opts="-DOVIX_SANITIZE=ON"
elif [ "$1" = "--tsan" ]; then
    sh scripts/deps.sh
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVIX_SANITIZE_THREAD=ON >/dev/null
    cmake --build build-tsan -j"$(nproc)" --target test_stream test_bframes test_calls test_slicetype
    for t in test_stream:'ThreadedEncode.*' test_bframes:'ThreadedEncode.*' test_calls:'ThreadedCalls*' \
        test_slicetype:'LowresEstimates.*'; do
        TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}" \
            build-tsan/tests/${t%%:*} --gtest_filter="${t#*:}"
    done
    exit
fi
sh scripts/deps.sh --decoders
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release $opts >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && ctest --output-on-failure -j"$(nproc)")
[ "$1" = "--sanitize" ] || sh scripts/standalone.sh
[ "$1" = "--sanitize" ] || sh scripts/fuzz.sh
