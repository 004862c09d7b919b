#!/usr/bin/env bash
# python_test.sh BUILD_DIR PYTHON PACKAGE_DIR VERSION ECHO_SERVER: installs into a temporary
# prefix and uses the Python package from there alone, with PYTHONPATH=PREFIX/PACKAGE_DIR
# as the README says: the import, its version, and a Python server from the installed
# package answering the installed zorctl, the installed package's own client and the
# installed zor-py.
set -euo pipefail
build=$1 python=$2 dir=$3 version=$4 echo_server=$5
work=$(mktemp -d)
server=""
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
fail() { echo "install_python: $*" >&2; exit 1; }

"$CMAKE" --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/$dir/zor/__init__.py" ] || fail "no $dir/zor/__init__.py under the prefix"
[ -z "$(find "$prefix/$dir" -name '__pycache__' -o -name '*.pyc')" ] || fail "compiled files were installed"

# Only the installed package: no PYTHONPATH from outside, run from an empty folder.
unset PYTHONPATH PYTHONHOME
export PYTHONPATH=$prefix/$dir PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1
cd "$work"
where=$("$python" -c 'import zor; print(zor.__file__, zor.__version__)')
[ "$where" = "$prefix/$dir/zor/__init__.py $version" ] || fail "import gave '$where'"

# The example server runs on the installed package (a copy, away from the checkout it would
# fall back to); wait for its "listening on" line.
cp "$echo_server" "$work/echo_server.py"
socket=$work/pyecho.sock
coproc echo_proc { exec "$python" "$work/echo_server.py" --listen "unix:$socket" 2>"$work/server.err"; }
# shellcheck disable=SC2154  # coproc sets echo_proc_PID
server=$echo_proc_PID
line=""
read -r -t 60 line <&"${echo_proc[0]}" || true
[[ $line == "listening on unix:$socket"* ]] || fail "the echo server did not start: '$line' $(cat "$work/server.err")"

out=$("$python" -m zor -a "unix:$socket" call pyecho.echo "from the prefix")
[ "$out" = "from the prefix" ] || fail "python3 -m zor call answered '$out'"
out=$(LD_LIBRARY_PATH=$prefix/lib "$prefix/bin/zorctl" -a "unix:$socket" call pyecho.echo hello)
[ "$out" = "hello" ] || fail "the installed zorctl got '$out'"
# The installed zor-py finds its package without PYTHONPATH.
out=$(env -u PYTHONPATH "$prefix/bin/zor-py" -a "unix:$socket" call pyecho.echo "by zor-py")
[ "$out" = "by zor-py" ] || fail "the installed zor-py answered '$out'"
echo "install python: ok ($prefix/$dir)"
