#!/bin/sh
# Builds the fuzz targets of tests/fuzz with clang and libFuzzer, under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz, and runs each for a bounded time (OVIX_FUZZ_SECONDS,
# 10 by default) from its seed corpus. A crash, leak or sanitizer report fails, the input left in
# build-fuzz/tests/fuzz/<target>/artifacts: mend the fault, add the input to
# tests/fuzz/corpus/<target> and its case to the unit tests of its area. Without clang's libFuzzer
# the step reports itself skipped.
set -e
cd "$(dirname "$0")/.."
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
    ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    echo "fuzz: skipped: clang++ with libFuzzer is not installed (Debian packages clang and libclang-rt-14-dev)"
    exit 0
fi
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DOVIX_FUZZ=ON \
    -DOVIX_FUZZ_SECONDS="${OVIX_FUZZ_SECONDS:-10}" >/dev/null
cmake --build build-fuzz -j"$(nproc)"
cd build-fuzz
ctest --output-on-failure -j"$(nproc)"
