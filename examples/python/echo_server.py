#!/usr/bin/env python3
"""A zor server in Python: interface "pyecho" with method "echo", which answers every text
with the same text.

    PYTHONPATH=python python3 examples/python/echo_server.py --listen unix:/tmp/pyecho.sock
    build/bin/zorctl -a unix:/tmp/pyecho.sock call pyecho.echo hello      # -> hello

Without --listen it listens on $ZOR_ADDRESS or the default socket. It prints one line
"listening on ADDR" per listener, as zorhost does, and stops on SIGINT or SIGTERM,
removing its socket files.
"""

import argparse
import os
import sys

try:
    import zor
except ImportError:  # run from a checkout without PYTHONPATH
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import zor

pyecho = zor.Interface("pyecho")


@pyecho.method(1, desc="text;text (answers with the text it got)")
def echo(text):
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--listen", action="append", metavar="ADDRESS",
                        help="unix:PATH or tcp:IP:PORT (repeatable)")
    parser.add_argument("--allow-exit", action="store_true",
                        help="let a peer stop the server with meta.exit")
    args = parser.parse_args()
    server = zor.Server([pyecho], allow_exit=args.allow_exit)
    try:
        server.run(args.listen or [None],
                   on_listening=lambda a: print("listening on %s" % a, flush=True))
    except (zor.AddressError, OSError) as e:
        print("echo_server: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
