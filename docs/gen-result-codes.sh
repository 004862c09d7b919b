#!/usr/bin/env bash
# Writes the result-code table of docs/wire-protocol.md from the one code list in
# include/zor/types.h (ZOR_RESULT_CODES), between the lines
#   <!-- result-codes:begin -->  and  <!-- result-codes:end -->
# Run it after changing the list; the tools tests fail while the two disagree.
#   docs/gen-result-codes.sh           rewrite docs/wire-protocol.md
#   docs/gen-result-codes.sh --print   print the table only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
types=$root/include/zor/types.h
doc=$root/docs/wire-protocol.md

table() {
    echo "| name | value | as signed 32-bit | meaning |"
    echo "|---|---|---|---|"
    # XX(ERR_NAME, 0x8002000Au, "text")
    sed -n 's/^ *XX(\([A-Z_]*\), *0x\([0-9A-Fa-f]*\)u, *"\(.*\)") *\\\{0,1\}$/\1 \2 \3/p' "$types" |
        while read -r name hex text; do
            text=${text//\\\"/\"}
            printf '| `%s` | 0x%s | %d | %s |\n' "$name" "$hex" $((0x$hex - 0x100000000)) "$text"
        done
}

if [ "${1:-}" = "--print" ]; then
    table
    exit 0
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
awk -v table="$(table)" '
    /<!-- result-codes:end -->/ { skip = 0 }
    !skip { print }
    /<!-- result-codes:begin -->/ { print table; skip = 1 }
' "$doc" >"$tmp"
cat "$tmp" >"$doc"
