#!/bin/sh
# Installs what the build needs and this machine lacks (Debian; apt-get only as root). With
# --decoders also the two independent H.264 decoders of the stream tests: Chromium, OpenH264's
# decoder library and, through npm, playwright-core to drive Chromium; and clang with libFuzzer for
# the fuzz targets. Without root a missing decoder or fuzzer is only reported: its tests are then
# skipped.
set -e
with_decoders=0
[ "$1" = "--decoders" ] && with_decoders=1
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
decoders=""
[ "$with_decoders" -eq 0 ] || [ -n "$OVIX_CHROMIUM" ] || [ -x /usr/bin/chromium ] || command -v chromium >/dev/null 2>&1 ||
    decoders="$decoders chromium"
[ "$with_decoders" -eq 0 ] || [ -f /usr/include/wels/codec_api.h ] || decoders="$decoders libopenh264-dev"
[ "$with_decoders" -eq 0 ] || command -v clang++ >/dev/null 2>&1 || decoders="$decoders clang"
[ "$with_decoders" -eq 0 ] || ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    decoders="$decoders libclang-rt-14-dev"
if [ "$(id -u)" -eq 0 ]; then
    need="$need$decoders"
elif [ -n "$decoders" ]; then
    echo "the decoder or fuzz tests will be skipped without:$decoders; install with: sudo apt-get install$decoders" >&2
fi
if [ -n "$need" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
    else
        echo "missing:$need; install them with: sudo apt-get install$need" >&2
        exit 1
    fi
fi
[ "$with_decoders" -eq 1 ] || exit 0
harness="$(dirname "$0")/../tests/decoders"
if [ ! -f "$harness/node_modules/playwright-core/package.json" ]; then
    if command -v npm >/dev/null 2>&1; then
        (cd "$harness" && npm ci --no-audit --no-fund)
    else
        echo "the WebCodecs decoder tests will be skipped without Node.js 20 and npm" >&2
    fi
fi
