#!/bin/sh
# Checks that the repository stands alone: clones the committed tree into an empty temporary
# folder (nothing beside it), configures, builds and runs every test there but the long simdprobe
# one; then removes a table and checks that its test program fails cleanly, naming it. Fails
# when a test fails, or is skipped for anything but a decoder this machine lacks (those
# skips are announced when the build is configured, and are the same in the working tree).
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git clone --quiet --no-hardlinks "$root" "$tmp/ovix"
else
    # Not a git checkout (an exported tree): copy it without its build products.
    mkdir "$tmp/ovix"
    (cd "$root" && tar cf - --exclude='./build*' --exclude='node_modules' .) | (cd "$tmp/ovix" && tar xf -)
fi
cd "$tmp/ovix"
sh scripts/deps.sh --decoders
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
allowed="$(sed -n 's/^\([a-z0-9_]*\) will be skipped: .*/\1/p' "$tmp/configure.log")"
cmake --build build -j"$(nproc)" >"$tmp/build.log" 2>&1 || { tail -50 "$tmp/build.log"; exit 1; }
cd build
status=0
ctest --output-on-failure -j"$(nproc)" -E '^test_simdprobe$' >"$tmp/ctest.log" 2>&1 || status=1
skipped="$(sed -n 's/^ *[0-9]* *- *\([a-z0-9_]*\) (Skipped)$/\1/p' "$tmp/ctest.log")"
for t in $skipped; do
    if ! printf '%s\n' $allowed | grep -qx "$t"; then
        echo "standalone: $t was skipped in the clone" >&2
        status=1
    fi
done
if [ "$status" -ne 0 ]; then
    cat "$tmp/ctest.log"
    echo "standalone: the tests of a clean clone did not all pass" >&2
    exit 1
fi
# A table that can't be read fails its test program, naming the file, and crashes nothing.
rm ../tests/data/h264-tables/deblock_tc0.txt
rc=0
tests/test_deblock >"$tmp/missing.log" 2>&1 || rc=$?
if [ "$rc" -ne 1 ] || ! grep -q "h264-tables/deblock_tc0.txt" "$tmp/missing.log"; then
    cat "$tmp/missing.log"
    echo "standalone: a missing table gave status $rc instead of a failure that names it" >&2
    exit 1
fi
echo "standalone: a clean clone with nothing beside it builds and passes its tests"
