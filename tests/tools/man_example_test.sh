#!/bin/bash
# Builds and serves the C plugin that zor-plugins(5) shows in its EXAMPLES section, as a
# reader would copy it from the rendered page: the code is taken from man's output (so a
# roff escape that renders wrong breaks the build here), compiled with the build's C
# compiler against the source headers and the build's libzor, declared as a stub, and
# called through the build's zorhost and zorctl, with the stub list the page gives.
#
# usage: man_example_test.sh PAGE INCLUDEDIR LIBDIR BINDIR CC
set -euo pipefail
page=$1 incdir=$2 libdir=$3 bindir=$4 cc=$5
[ -x /usr/bin/man ] || { echo "man is not installed (Debian package man-db)"; exit 77; }

work=$(mktemp -d)
host_pid=
cleanup() {
    if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# The page as text, wide enough that no code line wraps; the example's lines are indented
# by man's usual 7 columns.
MANWIDTH=200 /usr/bin/man -l "$page" 2> man.err | col -bx > page.txt
[ -s page.txt ] || { echo "man rendered nothing:"; cat man.err; exit 1; }
awk '
    /^EXAMPLES$/ { ex = 1; next }
    /^[A-Z][A-Z ]*$/ { ex = 0 }
    ex && /^       #include <string.h>/ { code = 1 }
    code && /^[^ ]/ { exit }
    code { print }
    code && /^       ZOR_API int32_t [a-z_]*getinfo/ { last = 1 }
    last && /^       }$/ { exit }
' page.txt | sed 's/^       //' > cecho.c
grep -q 'zor_c_register' cecho.c || { echo "no C plugin found in the EXAMPLES of $page"; exit 1; }
echo "--- the example as copied from the page:"
cat cecho.c
echo "---"

"$cc" -std=c99 -Wall -Wextra -Werror -shared -fPIC -fvisibility=hidden -I"$incdir" \
    -o libzor_cecho.so cecho.c -L"$libdir" -lzor -Wl,-rpath,"$libdir"

# The stub list the page declares it in, as printed (its module path is relative: beside
# the list).
awk '
    /^EXAMPLES$/ { ex = 1; next }
    ex && /^       <stubs>/ { x = 1 }
    x { print }
    x && /^       <\/stubs>/ { exit }
' page.txt | sed 's/^       //' > my-stubs.xml
grep -q '<stub name="cecho">' my-stubs.xml || { echo "no stub list for cecho in the EXAMPLES of $page"; exit 1; }

"$bindir/zorhost" --listen "unix:$work/try.sock" --stubs my-stubs.xml > host.out 2> host.log &
host_pid=$!
for _ in $(seq 200); do
    grep -q '^listening on ' host.out && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^listening on ' host.out || { echo "zorhost did not start:"; cat host.out host.log; exit 1; }

fail=0
got=$("$bindir/zorctl" -a "unix:$work/try.sock" call cecho.echo 'from C') || fail=1
[ "$got" = "from C" ] || { echo "FAIL: cecho.echo answered '$got', wanted 'from C'"; fail=1; }
# Loaded from the copied module, not from anywhere else.
"$bindir/zorctl" -a "unix:$work/try.sock" plugins > plugins.txt || fail=1
grep -q "$work/libzor_cecho.so" plugins.txt || { echo "FAIL: the plugin is not the example's"; cat plugins.txt; fail=1; }
[ $fail = 0 ] && echo "ok: the page's C plugin builds and answers"
[ $fail = 0 ] || cat host.log
exit $fail
