"""The built-in meta interface (slot 1): its method ids, and the interface description that
its method "msgs" answers, read into plain dataclasses."""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

from .errors import ZorProtocolError

IFID = 1
INUM, INAME, FINDI, MNUM, MNAME, MDESC, FINDM, EXEC, EXIT, REMIND, MSGS = range(1, 12)

#: the meta interface's own table as every host answers it: id, name, description
METHODS = (
    (INUM, "inum", ";num=%d"),
    (INAME, "iname", "ifid=%d;name=%s"),
    (FINDI, "findi", "name=%s;ifid=%d"),
    (MNUM, "mnum", "ifid=%d;num=%d"),
    (MNAME, "mname", "ifid=%d,funid=%d;name=%s"),
    (MDESC, "mdesc", "ifid=%d,funid=%d;desc=%s"),
    (FINDM, "findm", "ifid=%d,name=%s;funid=%d"),
    (EXEC, "exec", "if_name.method_name:method_param;"),
    (EXIT, "exit", "exit system"),
    (REMIND, "remind", ""),
    (MSGS, "msgs", ""),
)


@dataclass
class MethodInfo:
    id: int
    name: str
    desc: str = ""


@dataclass
class InterfaceInfo:
    ifid: int
    name: str
    #: method ids as the interface counts them, the unused id 0 included
    mcount: int
    methods: list = field(default_factory=list)
    #: True for a stub (its plugin is loaded on first use); None when learnt without "msgs"
    stub: bool | None = None
    loaded: bool | None = None
    plugin: str | None = None

    def method(self, name: str) -> MethodInfo | None:
        for m in self.methods:
            if m.name == name:
                return m
        return None


def _int_attr(node, name: str) -> int:
    value = node.get(name)
    if value is None:
        raise ZorProtocolError("<%s> without the attribute '%s'" % (node.tag, name))
    try:
        number = int(value)
    except ValueError:
        raise ZorProtocolError("<%s> has the non-numeric %s=\"%s\"" % (node.tag, name, value)) \
            from None
    if not -(2**31) <= number < 2**31:
        raise ZorProtocolError("<%s> has %s=\"%s\" out of range" % (node.tag, name, value))
    return number


def parse_description(xml: str) -> list:
    """The interfaces of a "msgs" answer. Raises ZorProtocolError for malformed XML,
    another top element, or a missing or non-numeric ifno, mcount or idx."""
    try:
        top = ElementTree.fromstring(xml)
    except ElementTree.ParseError as e:
        raise ZorProtocolError("malformed XML: %s" % e) from None
    if top.tag != "messages":
        raise ZorProtocolError("expected the element <messages>, found <%s>" % top.tag)
    out = []
    for m in top.findall("msgif"):
        info = InterfaceInfo(ifid=_int_attr(m, "ifno"), name=m.get("name", ""),
                             mcount=_int_attr(m, "mcount"))
        loaded = m.get("loaded")
        info.stub = loaded is not None
        if loaded is not None:
            if loaded not in ("0", "1"):
                raise ZorProtocolError("interface %s has loaded=\"%s\" (expected 0 or 1)"
                                       % (info.name, loaded))
            info.loaded = loaded == "1"
            info.plugin = m.get("plugin", "")
        for f in m.findall("method"):
            info.methods.append(MethodInfo(_int_attr(f, "idx"), f.get("name", ""),
                                           f.get("desc", "")))
        out.append(info)
    return out


def _attr(value: str) -> str:
    out = []
    for c in value:
        o = ord(c)
        if c == "&":
            out.append("&amp;")
        elif c == "<":
            # '>' stays as it is, as the library's XML writer leaves it in attributes.
            out.append("&lt;")
        elif c == '"':
            out.append("&quot;")
        elif o < 0x20:
            # Only tab, newline and return are XML characters; the rest are replaced.
            out.append("&#%d;" % o if c in "\t\n\r" else "\ufffd")
        elif 0xD800 <= o <= 0xDFFF or o in (0xFFFE, 0xFFFF):
            out.append("\ufffd")
        else:
            out.append(c)
    return "".join(out)


def description_xml(interfaces) -> str:
    """The "msgs" answer for interfaces, in the layout zorhost writes: one element a line,
    indented by two spaces, attributes ifno, name, mcount (and loaded, plugin for stubs)."""
    lines = ["<messages>"]
    for info in interfaces:
        head = '  <msgif ifno="%d" name="%s" mcount="%d"' % (info.ifid, _attr(info.name),
                                                           info.mcount)
        if info.stub:
            head += ' loaded="%d" plugin="%s"' % (1 if info.loaded else 0,
                                                  _attr(info.plugin or ""))
        if not info.methods:
            lines.append(head + " />")
            continue
        lines.append(head + ">")
        for m in info.methods:
            lines.append('    <method idx="%d" name="%s" desc="%s" />'
                         % (m.id, _attr(m.name), _attr(m.desc)))
        lines.append("  </msgif>")
    lines.append("</messages>")
    return "\n".join(lines) + "\n"
