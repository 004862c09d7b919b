"""python3 -m zor: the command line of the package, mirroring zorctl.

Exit status: 0 success, 1 the peer answered with an error, 2 usage error, 3 connection or
protocol failure.
"""

from __future__ import annotations

import argparse
import json
import sys

from . import codes
from ._calls import split_name
from .address import default_socket_path, resolve
from .client import Client
from .errors import (AddressError, TextError, ZorConnectionError, ZorError, ZorProtocolError,
                     ZorTimeout)
from .text import answer_int, answer_str, parse_pairs, quote

EXIT_OK, EXIT_ERROR_REPLY, EXIT_USAGE, EXIT_FAILURE = 0, 1, 2, 3

_COMMANDS = {
    # name: (least, most arguments, synopsis)
    "list": (0, 0, "list"),
    "introspect": (0, 1, "introspect [IF]"),
    "call": (1, 2, "call IF.METHOD [TEXT]"),
    "send": (2, 3, "send IFID METHOD [TEXT]"),
}

_EPILOG = """commands:
  list                     the interfaces: id, name, number of callable methods,
                           and for stubs whether their plugin is loaded
  introspect [IF]          the methods of interface IF, or of every interface
  call IF.METHOD [TEXT]    calls METHOD of IF by name (through meta "exec") and
                           prints the answer text
  send IFID METHOD [TEXT]  sends a command by ids and prints the reply's result
                           code and text

The default address is $ZOR_ADDRESS, else unix:%s (used only when its folder is
private to this user).

exit status: 0 success, 1 error reply, 2 usage error, 3 connection or protocol failure
""" % default_socket_path()


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)


def _parser():
    p = _Parser(prog="python3 -m zor", description="Talks to a process that serves the zor "
                "message protocol through its meta interface.", epilog=_EPILOG,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-a", "--address", help="unix:PATH, tcp:HOST:PORT, tls:HOST:PORT, srv:NAME "
                   "or srv+tls:NAME")
    p.add_argument("-t", "--timeout", metavar="MS", default="5000",
                   help="time limit in milliseconds for the connect and each reply "
                        "(default 5000)")
    p.add_argument("--json", action="store_true", help="output for scripts, as JSON")
    p.add_argument("command", nargs="?", help="list, introspect, call or send")
    p.add_argument("args", nargs="*")
    return p


def _cell(s: str) -> str:
    # Control characters would break the table or drive the terminal.
    return "".join("?" if ord(c) < 0x20 or c == "\x7f" else c for c in s)


def _table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("".join(c.ljust(w + 2) for c, w in zip(r[:-1], widths)) + r[-1])


def _fail(message: str) -> int:
    print("zor: " + message, file=sys.stderr)
    return EXIT_FAILURE


def _error_reply(code: int, what: str = "") -> int:
    line = "error: " + codes.describe(code)
    if what:
        line += " (" + what + ")"
    print(line, file=sys.stderr)
    return EXIT_ERROR_REPLY


def _json(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def _info_json(info, with_methods):
    out = {"ifid": info.ifid, "name": info.name, "mcount": info.mcount,
           "callable": _callable(info), "stub": info.stub,
           "loaded": info.loaded if info.stub else None,
           "plugin": info.plugin if info.stub else None}
    if with_methods:
        out["methods"] = [{"id": m.id, "name": m.name, "desc": m.desc} for m in info.methods]
    return out


def _callable(info) -> int:
    # The method ids counted by mcount include id 0, which no interface serves.
    return info.mcount - 1 if info.mcount > 1 else 0


def _print_description(infos, with_methods):
    source = "msgs" if infos and infos[0].stub is not None else "queries"
    print(_json({"source": source, "interfaces": [_info_json(i, with_methods) for i in infos]}))


def _cmd_list(c, o):
    infos = c.interfaces()
    if o.json:
        _print_description(infos, False)
        return EXIT_OK
    rows = [["IFID", "NAME", "METHODS", "LOADED", "PLUGIN"]]
    for i in infos:
        loaded = plugin = "?"
        if i.stub is not None:
            loaded = ("yes" if i.loaded else "no") if i.stub else "-"
            plugin = _cell(i.plugin or "") if i.stub else "-"
        rows.append([str(i.ifid), _cell(i.name), str(_callable(i)), loaded, plugin])
    _table(rows)
    if infos and infos[0].stub is None:
        print("(the peer gave no description; loaded and plugin are unknown)")
    return EXIT_OK


def _cmd_introspect(c, o):
    infos = [c.introspect(o.args[0])] if o.args else c.interfaces()
    if o.json:
        _print_description(infos, True)
        return EXIT_OK
    for n, i in enumerate(infos):
        if n:
            print()
        head = "interface %s (ifid %d, %d method ids)" % (_cell(i.name), i.ifid, i.mcount)
        if i.stub:
            head += ": stub for plugin %s, %s" % (_cell(i.plugin or ""),
                                                 "loaded" if i.loaded else "not loaded")
        print(head)
        _table([["ID", "NAME", "DESCRIPTION"]] +
               [[str(m.id), _cell(m.name), _cell(m.desc)] for m in i.methods])
    return EXIT_OK


def _print_reply(r, o, raw, detail=""):
    if o.json:
        pairs = None
        if r.text:
            try:
                pairs = {k: v for k, v, _ in parse_pairs(r.text)}
            except TextError:
                pairs = None
        out = {"ok": r.hret >= 0, "hret": r.hret, "code": codes.result_name(r.hret),
               "message": codes.result_text(r.hret), "ifid": r.ifid, "method": r.method,
               "text": r.text}
        if detail:
            out["detail"] = detail
        out["pairs"] = pairs
        print(_json(out))
        return EXIT_ERROR_REPLY if r.hret < 0 else EXIT_OK
    if raw:
        print("hret: " + (str(r.hret) if r.hret >= 0 else codes.describe(r.hret)))
        print("text: " + r.text)
        if detail:
            print("zor: " + detail, file=sys.stderr)
        return EXIT_ERROR_REPLY if r.hret < 0 else EXIT_OK
    if r.hret < 0:
        if r.text:
            print(r.text)
        # The peer's reason says what went wrong in this call, the code's text only what
        # the code means in general: the reason comes first.
        reason = ""
        try:
            reason = {k: v for k, v, _ in parse_pairs(r.text)}.get("reason", "") if r.text else ""
        except TextError:
            pass
        if not reason:
            return _error_reply(r.hret, detail)
        line = "error: " + _cell(reason) + "\n  " + codes.describe(r.hret)
        if detail:
            line += " (" + detail + ")"
        print(line, file=sys.stderr)
        return EXIT_ERROR_REPLY
    print(r.text)
    return EXIT_OK


_MISSING = (codes.ERR_NOT_FOUND, codes.ERR_NO_ENTRY, codes.ERR_NO_INTERFACE)


def _ask(c, method, text):
    """A meta request whose answer only explains an error: None when it fails."""
    try:
        return c.call_ids(1, method, text)
    except (ZorError, ValueError):
        return None


def _explain_missing_name(c, iface, method):
    """Which half of IF.METHOD is missing, after exec said ERR_NOT_FOUND ("" when both are
    there: the method itself answered the code)."""
    r = _ask(c, 3, "name=" + quote(iface) + ";")
    try:
        if r is None or r.hret < 0:
            return ""
        ifid = answer_int(r.text, "ifid")
        # A name that no interface has is answered with a negative id.
        if ifid < 0:
            return "no interface named '%s'" % _cell(iface)
        r = _ask(c, 7, "ifid=%d,name=%s;" % (ifid, quote(method)))
        if r is None:
            return ""
        if r.hret in _MISSING:
            return "interface '%s' was in slot %d and is gone" % (_cell(iface), ifid)
        if r.hret < 0 or answer_int(r.text, "funid") >= 0:
            return ""
        return "interface '%s' has no method '%s'" % (_cell(iface), _cell(method))
    except TextError:
        return ""


def _explain_missing_ids(c, ifid, method):
    """What is missing of the ids ifid and method, after an answer of _MISSING."""
    slot = "ifid=%d" % ifid
    try:
        r = _ask(c, 2, slot + ";")
        if r is None:
            return ""
        if r.hret in _MISSING:
            return "no interface in slot %d" % ifid
        if r.hret < 0:
            return ""
        who = "interface '%s' (ifid %d)" % (_cell(answer_str(r.text, "name")), ifid)
        r = _ask(c, 4, slot + ";")
        if r is None or r.hret < 0:
            return ""
        count = answer_int(r.text, "num")
        span = (" (its methods are ids 1 to %d)" % (count - 1) if count > 1
                else " (it has no methods)")
        if method == 0 or method >= count:
            return "%s has no method %d%s" % (who, method, span)
        r = _ask(c, 5, "%s,funid=%d;" % (slot, method))
        if r is None:
            return ""
        if r.hret in _MISSING or (r.hret >= 0 and answer_str(r.text, "name") == ""):
            return "%s has no method %d%s" % (who, method, span)
        return ""
    except TextError:
        return ""


def _expected_form(c, iface, method):
    """The form the method's description gives ("a=%d,b=%d;sum=%d"), after an answer
    ERR_BAD_PARAM; "" when it has none or the peer cannot tell."""
    try:
        r = _ask(c, 3, "name=" + quote(iface) + ";")
        if r is None or r.hret < 0 or answer_int(r.text, "ifid") < 0:
            return ""
        ifid = answer_int(r.text, "ifid")
        r = _ask(c, 7, "ifid=%d,name=%s;" % (ifid, quote(method)))
        if r is None or r.hret < 0 or answer_int(r.text, "funid") < 0:
            return ""
        r = _ask(c, 6, "ifid=%d,funid=%d;" % (ifid, answer_int(r.text, "funid")))
        if r is None or r.hret < 0:
            return ""
        return answer_str(r.text, "name")
    except TextError:
        return ""


def _cmd_call(c, o):
    r = c.exec(o.args[0], o.args[1] if len(o.args) > 1 else "")
    detail = ""
    # exec answers one code for a missing interface and a missing method alike.
    if r.hret == codes.ERR_NOT_FOUND:
        detail = _explain_missing_name(c, *split_name(o.args[0]))
    if r.hret == codes.ERR_BAD_PARAM:
        # The method's description is the one place that tells the form it reads.
        form = _expected_form(c, *split_name(o.args[0]))
        if form:
            detail = "%s expects its text as its description gives it: %s" % (o.args[0],
                                                                             _cell(form))
    return _print_reply(r, o, False, detail)


def _cmd_send(c, o):
    r = c.call_ids(o.ifid, o.method, o.args[2] if len(o.args) > 2 else None)
    detail = _explain_missing_ids(c, o.ifid, o.method) if r.hret in _MISSING else ""
    return _print_reply(r, o, True, detail)


def _check(o):
    least, most, synopsis = _COMMANDS[o.command]
    if not least <= len(o.args) <= most:
        raise _Usage("usage: python3 -m zor " + synopsis)
    t = o.timeout
    if not t.isascii() or not t.isdigit() or not 1 <= int(t) <= 86400000:
        raise _Usage("the timeout must be a number of milliseconds from 1 to 86400000, not '%s'"
                     % t)
    if o.command == "call":
        try:
            split_name(o.args[0])
        except ValueError as e:
            raise _Usage(str(e)) from None
    if o.command == "send":
        for what, value in (("IFID", o.args[0]), ("METHOD", o.args[1])):
            if not value.isascii() or not value.isdigit() or int(value) > 65535:
                raise _Usage("%s must be a number from 0 to 65535, not '%s'" % (what, value))
        o.ifid, o.method = int(o.args[0]), int(o.args[1])


def main(argv=None) -> int:
    try:
        argv = list(sys.argv[1:] if argv is None else argv)
        # After "--" everything is an argument, also what begins with '-'.
        rest = []
        if "--" in argv:
            cut = argv.index("--")
            argv, rest = argv[:cut], argv[cut + 1:]
        o = _parser().parse_intermixed_args(argv)
        words = ([o.command] if o.command is not None else []) + o.args + rest
        if not words:
            raise _Usage("no command given")
        o.command, o.args = words[0], words[1:]
        if o.command not in _COMMANDS:
            raise _Usage("unknown command '%s'" % o.command)
        _check(o)
        try:
            address = resolve(o.address)
        except AddressError as e:
            # An empty -a is no address given, as in zorctl: the default's folder failed.
            if not o.address and "ZOR_ADDRESS" not in str(e):
                return _fail(str(e))
            raise _Usage(str(e)) from None
    except _Usage as e:
        print("python3 -m zor: %s\nTry 'python3 -m zor --help' for more information." % e,
              file=sys.stderr)
        return EXIT_USAGE
    handler = {"list": _cmd_list, "introspect": _cmd_introspect, "call": _cmd_call,
               "send": _cmd_send}[o.command]
    try:
        with Client(address, timeout=int(o.timeout) / 1000.0) as c:
            return handler(c, o)
    except ValueError as e:
        print("python3 -m zor: %s" % e, file=sys.stderr)
        return EXIT_USAGE
    except ZorError as e:
        # No reply came (a refused TLS handshake carries ERR_FAILED): a connection failure.
        if isinstance(e, (ZorTimeout, ZorConnectionError, ZorProtocolError)) or e.code in (
                codes.ERR_TIMEOUT, codes.ERR_CLOSED, codes.ERR_RECV, codes.ERR_BAD_HEADER):
            return _fail(str(e.reason or e))
        return _error_reply(e.code, e.reason)


if __name__ == "__main__":
    try:
        code = main()
        sys.stdout.flush()
    except BrokenPipeError:
        code = EXIT_FAILURE
    sys.exit(code)
