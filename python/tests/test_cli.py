"""python3 -m zor beside zorctl: the same output and exit codes against the same host."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, build_file


def run_py(*args, env=None):
    full_env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "zor", *args], capture_output=True, text=True,
                          timeout=30, env=full_env)


def run_ctl(*args):
    return subprocess.run([str(build_file("bin", "zorctl")), *args], capture_output=True,
                          text=True, timeout=30)


@pytest.mark.parametrize("args", [
    ("list",), ("introspect",), ("introspect", "calc"), ("call", "calc.add", "a=2,b=3;"),
    ("call", "echo.echo", "two words"), ("--", "call", "echo.echo", "-x"),
    ("send", "1", "2", "ifid=2;"), ("send", "1", "2", "ifid=99;"),
    ("call", "calc.add", "a=x;"), ("call", "calc.add", "a=2147483647,b=1;"),
    ("call", "nosuch.add"), ("--json", "list"),
    ("--json", "call", "calc.add", "a=1,b=1;"), ("--json", "send", "1", "2", "ifid=99;"),
    ("--json", "introspect", "echo"),
])
def test_same_output_and_exit_code_as_zorctl(shared_host, args):
    ours = run_py("-a", shared_host.address, *args)
    theirs = run_ctl("-a", shared_host.address, *args)
    assert (ours.returncode, ours.stdout) == (theirs.returncode, theirs.stdout), ours.stderr
    if theirs.stderr.startswith("error:"):
        assert ours.stderr.splitlines()[:2] == theirs.stderr.splitlines()[:2]


@pytest.mark.parametrize("args", [
    (), ("bogus",), ("list", "extra"), ("call",), ("call", "nodot"), ("send", "1"),
    ("send", "x", "1"), ("send", "1", "70000"), ("-t", "0", "list"), ("-t", "abc", "list"),
    ("-a", "udp:1.2.3.4:5", "list"), ("--nosuch", "list"),
])
def test_usage_errors_exit_2(shared_host, args):
    r = run_py(*args)
    assert r.returncode == 2, (args, r.stdout, r.stderr)
    assert r.stderr


def test_failures_exit_3(tmp_dir, fake_peer):
    r = run_py("-a", "unix:%s/none.sock" % tmp_dir, "list")
    assert r.returncode == 3 and "cannot connect" in r.stderr

    def never_answers(peer, conn):
        peer.read_message(conn)
        conn.recv(1)  # until the client gives up and closes
    peer = fake_peer(never_answers)
    r = run_py("-a", peer.address, "-t", "200", "send", "2", "1", "x")
    assert r.returncode == 3 and "no reply" in r.stderr
    peer.finish()


def test_address_from_the_environment(shared_host):
    r = run_py("call", "echo.echo", "via env", env={"ZOR_ADDRESS": shared_host.address})
    assert (r.returncode, r.stdout) == (0, "via env\n")
    r = run_py("list", env={"ZOR_ADDRESS": "nonsense"})
    assert r.returncode == 2 and "ZOR_ADDRESS" in r.stderr


def test_an_empty_address_option_means_zor_address_else_the_default(shared_host, tmp_dir):
    os.mkdir(tmp_dir / "zor", 0o700)
    os.symlink(shared_host.path, tmp_dir / "zor" / "zorhost.sock")
    env = {k: v for k, v in os.environ.items() if k != "ZOR_ADDRESS"}
    env["XDG_RUNTIME_DIR"] = str(tmp_dir)
    none = "unix:%s/none.sock" % tmp_dir
    for extra, status in (({}, 0), ({"ZOR_ADDRESS": ""}, 0), ({"ZOR_ADDRESS": none}, 3)):
        r = subprocess.run([sys.executable, "-m", "zor", "-a", "", "call", "echo.echo", "x"],
                           capture_output=True, text=True, timeout=30,
                           env=dict(env, PYTHONPATH=str(PYTHON_DIR), **extra))
        assert r.returncode == status, (extra, r.stderr)
        if status == 0:
            assert r.stdout == "x\n"
        else:
            assert none in r.stderr
    # A default folder open to others is a failure to reach the peer, not a usage error.
    os.chmod(tmp_dir / "zor", 0o755)
    r = subprocess.run([sys.executable, "-m", "zor", "-a", "", "list"], capture_output=True,
                       text=True, timeout=30, env=dict(env, PYTHONPATH=str(PYTHON_DIR)))
    assert r.returncode == 3 and "will not use the default socket" in r.stderr, r.stderr


def test_json_reply_fields(shared_host):
    r = run_py("-a", shared_host.address, "--json", "call", "calc.add", "a=2,b=3;")
    assert json.loads(r.stdout) == {"ok": True, "hret": 0, "code": None, "message": None,
                                    "ifid": 3, "method": 1, "text": "sum=5;",
                                    "pairs": {"sum": "5"}}
