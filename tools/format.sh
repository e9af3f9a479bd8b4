#!/usr/bin/env bash
# format.sh CLANG_FORMAT fix|check: formats the project's C++ sources, or checks that they are formatted.
set -euo pipefail
ClangFormat=$1
Mode=$2
cd "$(dirname "$0")/.."
mapfile -t Files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | while read -r F; do [ -f "$F" ] && echo "$F"; done)
[ ${#Files[@]} -eq 0 ] && exit 0
if [ "$Mode" = fix ]; then
    "$ClangFormat" -i "${Files[@]}"
else
    "$ClangFormat" --dry-run --Werror "${Files[@]}"
fi
