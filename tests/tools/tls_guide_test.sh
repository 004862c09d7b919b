#!/bin/bash
# Runs the commands of docs/tls-certificates.md as a reader would: every ```sh block in
# order, in one shell, in an empty folder, with the build's zorhost and zorctl first on
# PATH. The guide's zorhost line runs in the background on a free port (port 0 in place of
# the guide's), and every later line that names the guide's address gets the real one.
# Afterwards the result is checked beyond "it exited 0": the host's certificate names the
# address, the host refuses a client without a certificate, and one the CA never signed;
# the guide's second host, admitting by a URI name, takes the certificate that carries it
# and turns away the one that does not.
#
# usage: tls_guide_test.sh GUIDE BINDIR
set -euo pipefail
guide=$1
bindir=$2
[ -r "$guide" ] || { echo "cannot read $guide" >&2; exit 1; }
if [ ! -x "$bindir/zorhost" ] || [ ! -x "$bindir/zorctl" ]; then
    echo "no zorhost/zorctl in $bindir" >&2
    exit 1
fi
command -v openssl >/dev/null || { echo "openssl is not installed"; exit 77; }

work=$(mktemp -d)
host_pids=()
hosts=()  # where each host the guide started listens, in order
cleanup() {
    for pid in "${host_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export PATH="$bindir:$PATH"
unset ZOR_ADDRESS ZOR_TLS_CA ZOR_TLS_CERT ZOR_TLS_KEY

guide_addr='tls:127.0.0.1:7411'

# The guide's commands, one per line (continuations joined), from its sh blocks.
awk '
    /^```sh[[:space:]]*$/ { inblock = 1; next }
    /^```/ { inblock = 0; next }
    inblock {
        line = $0
        if (line ~ /\\$/) { sub(/\\$/, "", line); pending = pending line; next }
        print pending line
        pending = ""
    }
' "$guide" > commands
grep -q '^zorhost ' commands || { echo "the guide has no zorhost command" >&2; exit 1; }
grep -q "$guide_addr" commands || { echo "the guide does not use $guide_addr" >&2; exit 1; }

# start_host ARGS...: runs zorhost in the background and sets $addr to where it listens.
start_host() {
    local n=${#hosts[@]}
    "$@" > "host$n.out" 2> "host$n.log" &
    local host_pid=$!
    host_pids+=("$host_pid")
    for _ in $(seq 200); do
        addr=$(sed -n 's/^listening on \(tls:.*\)$/\1/p' "host$n.out" | head -n 1)
        if [ -n "$addr" ]; then
            hosts+=("$addr")
            return 0
        fi
        kill -0 "$host_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "zorhost did not start:" >&2
    cat "host$n.out" "host$n.log" >&2
    return 1
}

addr=
{
    while IFS= read -r line; do
        case "$line" in
        zorhost\ *) echo "start_host ${line//$guide_addr/tls:127.0.0.1:0}" ;;
        *) echo "${line//$guide_addr/\$addr}" ;;
        esac
    done < commands
} > steps.sh
echo "--- the guide's commands, as run:"
cat steps.sh
echo "---"
# shellcheck disable=SC1091
source steps.sh
[ "${#hosts[@]}" = 2 ] || { echo "the guide started ${#hosts[@]} hosts, not 2" >&2; exit 1; }
addr=${hosts[0]}

fail=0
check() {  # check WHAT STATUS-WANTED COMMAND...
    local what=$1 want=$2
    shift 2
    local got=0
    "$@" > out.txt 2>&1 || got=$?
    if [ "$got" != "$want" ]; then
        echo "FAIL: $what: exit $got, wanted $want"
        cat out.txt
        fail=1
    else
        echo "ok: $what"
    fi
}

# The files the guide promised.
for f in ca.pem host.pem host.key client.pem client.key; do
    [ -s "$f" ] || { echo "FAIL: the guide made no $f"; fail=1; }
done
openssl x509 -in host.pem -noout -ext subjectAltName > san.txt
grep -q 'IP Address:127.0.0.1' san.txt || { echo "FAIL: host.pem names no IP 127.0.0.1"; cat san.txt; fail=1; }
openssl verify -CAfile ca.pem host.pem client.pem > /dev/null ||
    { echo "FAIL: the CA does not verify its certificates"; fail=1; }
[ "$(stat -c %a host.key)" = 600 ] || { echo "FAIL: host.key is not mode 600"; fail=1; }

# The call the guide makes works and answers something...
check "the guide's client lists the interfaces" 0 \
    zorctl -a "$addr" --tls-ca ca.pem --tls-cert client.pem --tls-key client.key list
grep -q meta out.txt || { echo "FAIL: list shows no meta"; cat out.txt; fail=1; }
# ...and the host really requires a certificate of this CA: without one, or with one that
# another CA signed, the client is refused (exit 3).
check "a client without a certificate is refused" 3 \
    zorctl -a "$addr" --tls-ca ca.pem call meta.inum
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key \
    -out other.pem -days 30 -subj '/O=org/CN=app' 2> /dev/null
check "a client certificate of another CA is refused" 3 \
    zorctl -a "$addr" --tls-ca ca.pem --tls-cert other.pem --tls-key other.key call meta.inum
# The client checks the host against the CA it is given: another CA does not vouch for it.
check "a client with the wrong CA file refuses the host" 3 \
    zorctl -a "$addr" --tls-ca other.pem --tls-cert client.pem --tls-key client.key call meta.inum

# The host that admits by a URI name: the certificate with that name is served, the
# guide's first client certificate (a subject, no such name) is turned away.
openssl x509 -in app.pem -noout -ext subjectAltName | grep -q 'URI:spiffe://example.org/app' ||
    { echo "FAIL: app.pem names no URI:spiffe://example.org/app"; fail=1; }
check "the URI name is admitted" 0 \
    zorctl -a "${hosts[1]}" --tls-ca ca.pem --tls-cert app.pem --tls-key app.key call meta.inum
check "a certificate without the URI name is refused" 3 \
    zorctl -a "${hosts[1]}" --tls-ca ca.pem --tls-cert client.pem --tls-key client.key \
    call meta.inum

exit $fail
