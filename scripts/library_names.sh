#!/bin/sh
# Checks that the static library embeds cleanly: every name it defines for the linker carries the
# ovix_ prefix, so that none can collide with a name of the application it is linked into. Names
# of the standard library's templates and those the compiler and the sanitizers make (reserved
# names, beginning with two underscores) are the toolchain's.
# Usage: library_names.sh path/to/libovix.a
set -e
[ -f "$1" ] || { echo "usage: $0 libovix.a" >&2; exit 2; }
bad=$(nm -C --defined-only "$1" | awk '$2 ~ /^[A-Zuv]$/ && $2 != "U" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    sed -E 's/^[A-Za-z_][A-Za-z0-9_:*&]* (ovix_|std::|__gnu_cxx::)/\1/' |
    grep -Ev '^(ovix_|std::|__gnu_cxx::|__|DW\.ref\.)' | sort -u || true)
if [ -n "$bad" ]; then
    echo "names of $1 without the ovix_ prefix:"
    echo "$bad"
    exit 1
fi
