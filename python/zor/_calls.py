"""What the blocking and the asyncio client share: replies, call names, and the meta
conversations (resolving names, describing interfaces) written once as generators. A
generator yields (ifid, method, text) requests and is sent back each Reply; the clients
drive it over their own connection."""

from __future__ import annotations

from typing import NamedTuple

from . import codes, meta, wire
from .errors import TextError, ZorError, ZorProtocolError
from .text import NAME_MAX, answer_int, answer_str, is_name, quote, read_params, well_formed

#: interface slots a dispatcher may fill
MAX_SLOT = 127
#: the most method ids a header can name
MAX_METHOD_IDS = 65536


class Reply(NamedTuple):
    """One reply: its result code, its text (without the NUL; "" for none) and the ids it
    carries (a reply through meta "exec" carries the target's ids)."""

    hret: int
    text: str = ""
    ifid: int = 0
    method: int = 0

    @property
    def ok(self) -> bool:
        return self.hret >= 0

    @property
    def name(self) -> str | None:
        return codes.result_name(self.hret)

    @property
    def reason(self) -> str:
        """An error reply's reason: the value of its "reason" pair when the text is a
        parameter text with one, else the whole text ("" for none)."""
        return reason_of(self.text)

    def check(self) -> str:
        """The text of a successful reply; raises ZorError for an error reply (its reason
        as the error's reason)."""
        if self.hret < 0:
            raise ZorError(self.hret, self.reason, ifid=self.ifid, method=self.method)
        return self.text


def reason_of(text: str) -> str:
    if not text:
        return ""
    try:
        values, stop = read_params(text, strs=("reason",))
    except Exception:  # noqa: BLE001 - a reason is shown, never relied on
        return text
    return values["reason"] if "reason" in values and well_formed(text, stop) else text


def split_name(name: str) -> tuple[str, str]:
    """"iface.method" as its two names; ValueError for anything else."""
    iface, dot, method = name.partition(".")
    if not dot or not is_name(iface) or not is_name(method) or len(iface) > NAME_MAX \
            or len(method) > NAME_MAX:
        raise ValueError("expected IF.METHOD (names of at most %d letters, digits, '_' and "
                         "'~'), not %r" % (NAME_MAX, name))
    return iface, method


def exec_body(name: str, text) -> bytes:
    """The encoded text of a meta "exec" command calling name with text."""
    split_name(name)
    data = text if isinstance(text, bytes) else (text or "").encode("utf-8", "surrogateescape")
    return wire.encode_text(name.encode("ascii") + b":" + data)


class NameCache:
    """Interface and method ids learnt with findi and findm, for one connection."""

    def __init__(self):
        self.ifids = {}    # interface name -> ifid
        self.methods = {}  # (ifid, method name) -> method id

    def clear(self):
        self.ifids.clear()
        self.methods.clear()

    def lookup(self, iface: str, method: str):
        ifid = self.ifids.get(iface)
        if ifid is None:
            return None
        mid = self.methods.get((ifid, method))
        return None if mid is None else (ifid, mid)

    def forget(self, iface: str):
        ifid = self.ifids.pop(iface, None)
        if ifid is not None:
            for key in [k for k in self.methods if k[0] == ifid]:
                del self.methods[key]


def _meta_answer(reply: Reply, what: str, key: str, as_int: bool):
    if reply.hret < 0:
        raise ZorError(reply.hret, reply.text or 'meta "%s"' % what)
    try:
        return answer_int(reply.text, key) if as_int else answer_str(reply.text, key)
    except TextError as e:
        raise ZorProtocolError('malformed answer to meta "%s": %s' % (what, e)) from None


def resolve(cache: NameCache, iface: str, method: str):
    """Generator: the ids of iface.method from the cache, else by findi and findm."""
    for attempt in range(2):
        ifid = cache.ifids.get(iface)
        if ifid is None:
            r = yield (meta.IFID, meta.FINDI, "name=%s;" % quote(iface))
            ifid = _meta_answer(r, "findi", "ifid", True)
            if ifid < 0:
                raise ZorError(codes.ERR_NOT_FOUND, "no interface named '%s'" % iface)
            cache.ifids[iface] = ifid
        mid = cache.methods.get((ifid, method))
        if mid is not None:
            return ifid, mid
        r = yield (meta.IFID, meta.FINDM, "ifid=%d,name=%s;" % (ifid, quote(method)))
        if r.hret == codes.ERR_NO_INTERFACE and attempt == 0:
            # The slot was emptied since findi: learn where the interface is now.
            cache.forget(iface)
            continue
        mid = _meta_answer(r, "findm", "funid", True)
        if mid < 0 or mid > 0xFFFF:
            raise ZorError(codes.ERR_NOT_FOUND, "interface %s has no method %s" % (iface, method))
        cache.methods[(ifid, method)] = mid
        return ifid, mid
    raise ZorError(codes.ERR_NO_INTERFACE, "interface %s moved while it was looked up" % iface)


def _methods_of(info):
    """Generator: fills info.mcount and info.methods by mnum, mname and mdesc."""
    ifid = "ifid=%d" % info.ifid
    r = yield (meta.IFID, meta.MNUM, ifid + ";")
    info.mcount = _meta_answer(r, "mnum", "num", True)
    for mid in range(min(info.mcount, MAX_METHOD_IDS)):
        req = "%s,funid=%d;" % (ifid, mid)
        name = _meta_answer((yield (meta.IFID, meta.MNAME, req)), "mname", "name", False)
        if not name:
            continue
        # "mdesc" answers under the key "name" as well.
        desc = _meta_answer((yield (meta.IFID, meta.MDESC, req)), "mdesc", "name", False)
        info.methods.append(meta.MethodInfo(mid, name, desc))


def describe_all(with_methods: bool = True):
    """Generator: every interface, from "msgs" or, when the peer answers it with an error,
    slot by slot (stub, loaded and plugin then stay None)."""
    r = yield (meta.IFID, meta.MSGS, None)
    if r.hret >= 0:
        return meta.parse_description(r.text)
    count = _meta_answer((yield (meta.IFID, meta.INUM, None)), "inum", "num", True)
    out = []
    for slot in range(1, MAX_SLOT + 1):
        if len(out) >= count:
            break
        r = yield (meta.IFID, meta.INAME, "ifid=%d;" % slot)
        if r.hret == codes.ERR_NOT_FOUND:
            continue
        info = meta.InterfaceInfo(slot, _meta_answer(r, "iname", "name", False), 0)
        if with_methods:
            yield from _methods_of(info)
        else:
            r = yield (meta.IFID, meta.MNUM, "ifid=%d;" % slot)
            info.mcount = _meta_answer(r, "mnum", "num", True)
        out.append(info)
    return out


def describe_one(name: str):
    """Generator: the interface named name; ZorError ERR_NOT_FOUND when there is none."""
    r = yield (meta.IFID, meta.MSGS, None)
    if r.hret >= 0:
        for info in meta.parse_description(r.text):
            if info.name == name:
                return info
        raise ZorError(codes.ERR_NOT_FOUND, "no interface named '%s'" % name)
    r = yield (meta.IFID, meta.FINDI, "name=%s;" % quote(name))
    ifid = _meta_answer(r, "findi", "ifid", True)
    if ifid < 0:
        raise ZorError(codes.ERR_NOT_FOUND, "no interface named '%s'" % name)
    info = meta.InterfaceInfo(ifid, name, 0)
    yield from _methods_of(info)
    return info
