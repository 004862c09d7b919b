#!/usr/bin/env bash
# installed_host_test.sh BUILD_DIR: install into a temporary prefix and serve the examples
# with the installed files alone: a bare installed zorhost (it must find the installed
# lists), then the installed system unit's ExecStart line with its EnvironmentFile, run by
# hand (PID 1 need not be systemd); each example is called with the installed zorctl. The
# installed units must pass systemd-analyze verify.
set -euo pipefail
build=$1
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }

"$CMAKE" --install "$build" --prefix "$prefix" >/dev/null
for f in bin/zorhost bin/zorctl lib/zor/plugins/libzor_echo.so lib/zor/plugins/libzor_calc.so \
         lib/zor/plugins/libzor_cecho.so etc/zor/plugins.xml etc/zor/stubs.xml etc/default/zorhost \
         lib/systemd/system/zorhost.service lib/systemd/user/zorhost.service; do
    [ -e "$prefix/$f" ] || fail "missing after install: $f"
done
# Every module the lists name is the installed one, by its absolute path.
paths=$(sed -n 's:.*<path>\(.*\)</path>.*:\1:p' "$prefix/etc/zor/plugins.xml" "$prefix/etc/zor/stubs.xml")
[ "$(wc -l <<<"$paths")" = 3 ] || fail "the lists name $(wc -l <<<"$paths") modules, expected 3"
while read -r p; do
    case $p in "$prefix"/lib/zor/plugins/*) ;; *) fail "a list names '$p', not an installed module";; esac
    [ -f "$p" ] || fail "a list names '$p', which is not there"
done <<<"$paths"

# start_host NAME CMD...: starts CMD with its own runtime folder (so its default socket is
# private to this test) and waits for its "listening on" line.
start_host() {
    local name=$1; shift
    mkdir -m 0700 "$work/$name"
    XDG_RUNTIME_DIR=$work/$name "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pids+=($!)
    local pid=$! deadline=$((SECONDS + 60))
    until grep -q '^listening on unix:' "$work/$name.out"; do
        kill -0 "$pid" 2>/dev/null || fail "$name: zorhost exited: $(cat "$work/$name.err")"
        [ $SECONDS -lt $deadline ] || fail "$name: zorhost did not listen within 60 s"
        sleep 0.05
    done
}

# call_examples NAME: every example through the installed zorctl on NAME's socket.
call_examples() {
    local name=$1 out
    local zorctl=("$prefix/bin/zorctl" --address "unix:$work/$name/zor/zorhost.sock")
    out=$("${zorctl[@]}" list) || fail "$name: zorctl list: $out"
    for iface in echo calc cecho; do
        grep -qw "$iface" <<<"$out" || fail "$name: zorctl list shows no $iface: $out"
    done
    local cases=("echo.echo|hello installed|hello installed"
                 "calc.add|a=2,b=3;|sum=5;"
                 "calc.mul|a=6,b=7;|product=42;"
                 "cecho.echo|from C|from C")
    for c in "${cases[@]}"; do
        IFS='|' read -r method text want <<<"$c"
        out=$("${zorctl[@]}" call "$method" "$text" 2>&1) || fail "$name: $method: $out"
        [ "$out" = "$want" ] || fail "$name: $method '$text' answered '$out', expected '$want'"
    done
    # The host loaded the installed modules, none from the build.
    grep -q "from $prefix/lib/zor/plugins/libzor_cecho.so" "$work/$name.err" ||
        fail "$name: the host did not load the installed cecho: $(cat "$work/$name.err")"
    ! grep -q "$build" "$work/$name.err" || fail "$name: the host used the build: $(cat "$work/$name.err")"
}

# 1. A bare zorhost serves the installed lists.
start_host bare "$prefix/bin/zorhost"
call_examples bare

# 2. The installed service as its manager would start it: the EnvironmentFile's assignments,
# then ExecStart with $ZORHOST_OPTIONS split into words.
unit=$prefix/lib/systemd/system/zorhost.service
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$env_file" = "$prefix/etc/default/zorhost" ] || fail "the unit reads '$env_file'"
read -r -a words <<<"$exec_line"
[ "${words[0]}" = "$prefix/bin/zorhost" ] || fail "the unit starts '${words[0]}'"
options=$(set -a; . "$env_file"; printf '%s' "$ZORHOST_OPTIONS")
[ -n "$options" ] || fail "$env_file sets no ZORHOST_OPTIONS"
argv=()
for w in "${words[@]}"; do
    if [ "$w" = '$ZORHOST_OPTIONS' ]; then
        read -r -a opts <<<"$options"
        argv+=("${opts[@]}")
    else
        argv+=("$w")
    fi
done
start_host service "${argv[@]}"
call_examples service

# 3. The installed units as a service manager reads them.
if [ ! -x /usr/bin/systemd-analyze ]; then
    echo "SKIP systemd-analyze verify: systemd-analyze is not installed (Debian package systemd)"
else
    mkdir -m 0700 "$work/xdg"
    for scope in system user; do
        flag=(); [ $scope = user ] && flag=(--user)
        dir=$prefix/lib/systemd/$scope
        out=$(MANPATH=$prefix/share/man XDG_RUNTIME_DIR=$work/xdg /usr/bin/systemd-analyze "${flag[@]}" \
              verify "$dir/zorhost.socket" "$dir/zorhost.service" 2>&1) && rc=0 || rc=$?
        if grep -q "Failed to initialize manager" <<<"$out"; then
            echo "SKIP systemd-analyze verify ($scope): it cannot run a manager here: $out"
            continue
        fi
        [ $rc = 0 ] && [ -z "$out" ] || fail "systemd-analyze verify ($scope units): $out"
    done
fi
# 4. A staged install (DESTDIR, as packages are built) names the final paths, not the stage.
DESTDIR=$work/stage "$CMAKE" --install "$build" --prefix /opt/zor >/dev/null
staged=$work/stage/opt/zor
grep -qx '      <path>/opt/zor/lib/zor/plugins/libzor_calc.so</path>' "$staged/etc/zor/stubs.xml" ||
    fail "the staged stub list does not name /opt/zor/lib/zor/plugins: $(grep '<path>' "$staged/etc/zor/stubs.xml")"
grep -qx 'ExecStart=/opt/zor/bin/zorhost $ZORHOST_OPTIONS' "$staged/lib/systemd/system/zorhost.service" ||
    fail "the staged unit: $(grep '^ExecStart=' "$staged/lib/systemd/system/zorhost.service")"
grep -q -- '--stubs /opt/zor/etc/zor/stubs.xml"$' "$staged/etc/default/zorhost" ||
    fail "the staged options: $(cat "$staged/etc/default/zorhost")"
echo "installed host: ok"
