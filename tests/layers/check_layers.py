#!/usr/bin/env python3
"""Fails on an include that points up the library's layers.

The order of the layers is read from src/README.md, its one home: the numbered list of
folders there, from the ground up. This script adds only what the README cannot say: the
layer of each public header (PUBLIC_HEADERS below). It checks

  - every #include of src/ (.h and .cpp): a private header "folder/x.h" belongs to the
    layer of its folder, a public <zor/x.h> to the layer of the table; neither may be of a
    layer above the including file's own;
  - every public header of include/zor/: it is in the table, and the public headers it
    includes are of its own layer or below;
  - every file under tools/: it includes only <zor/...> headers of the library and its
    own files, nothing of src/.

Usage: check_layers.py [--root DIR]   (DIR: the source tree, by default this script's
../..). Prints one line per fault, "file:line: ...", and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

# The layer of every public header. A header of include/zor/ that is missing here is a
# fault in itself: a new header has to say where it stands.
PUBLIC_HEADERS = {
    "types.h": "platform",
    "base.h": "platform",
    "protocol.h": "protocol",
    "param_text.h": "protocol",
    "frame.h": "frame",
    "address.h": "net",
    "peer.h": "net",
    "dispatch.h": "dispatch",
    "meta.h": "dispatch",
    "plugin.h": "plugin",
    "runtime.h": "runtime",
    "cplugin.h": "runtime",
    "zor.h": "runtime",
    "tls.h": "tls",
    "server.h": "server",
    "later_reply.h": "server",
    "monitor.h": "server",
    "client.h": "client",
    "reconnect.h": "client",
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LAYER_LINE_RE = re.compile(r"^\d+\.\s+`([a-z_]+)`")


def read_layers(root):
    """The layers of src/README.md, from the ground up, or raises ValueError."""
    path = os.path.join(root, "src", "README.md")
    with open(path, encoding="utf-8") as f:
        layers = [m.group(1) for m in map(LAYER_LINE_RE.match, f) if m]
    if not layers:
        raise ValueError(f"{path}: no numbered list of layers (1. `folder`: ...)")
    if len(set(layers)) != len(layers):
        raise ValueError(f"{path}: a layer is listed twice")
    return layers


def includes(path):
    """(line number, '<' or '"', name) for every #include of the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield n, m.group(1), m.group(2).strip()


def files_under(top):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


class checker:
    def __init__(self, root):
        self.root = root
        self.layers = read_layers(root)
        self.rank = {name: i for i, name in enumerate(self.layers)}
        self.faults = []
        self.checked = 0

    def fault(self, path, line, text):
        rel = os.path.relpath(path, self.root)
        self.faults.append(f"{rel}:{line}: {text}" if line else f"{rel}: {text}")

    def public_layer(self, path, line, name):
        """The layer of public header zor/name, or None (a fault) when it has none."""
        layer = PUBLIC_HEADERS.get(name)
        if layer is None:
            self.fault(path, line, f"includes <zor/{name}>, which has no layer in the "
                       "table of tests/layers/check_layers.py")
        return layer

    def upward(self, path, line, what, layer, own):
        self.checked += 1
        if self.rank[layer] > self.rank[own]:
            self.fault(path, line, f"includes {what} of layer {layer} above its own layer {own}")

    def check_public_headers(self):
        top = os.path.join(self.root, "include", "zor")
        for path in files_under(top):
            name = os.path.relpath(path, top)
            own = PUBLIC_HEADERS.get(name)
            if own is None:
                self.fault(path, 0, f"public header zor/{name} has no layer in the table "
                           "of tests/layers/check_layers.py")
                continue
            if own not in self.rank:
                self.fault(path, 0, f"the table gives zor/{name} layer {own}, which "
                           "src/README.md does not list")
                continue
            for line, kind, inc in includes(path):
                if kind == '"':
                    self.fault(path, line, f'includes "{inc}": a public header includes '
                               "only <zor/...> and system headers")
                elif inc.startswith("zor/"):
                    layer = self.public_layer(path, line, inc[4:])
                    if layer in self.rank:
                        self.upward(path, line, f"<{inc}>", layer, own)

    def check_sources(self):
        src = os.path.join(self.root, "src")
        for path in files_under(src):
            parts = os.path.relpath(path, src).split(os.sep)
            if len(parts) < 2:
                continue  # nothing of a layer lives at the top of src/
            own = parts[0]
            if own not in self.rank:
                self.fault(path, 0, f"src/{parts[0]} is no layer of src/README.md")
                continue
            for line, kind, inc in includes(path):
                if kind == "<":
                    if inc.startswith("zor/"):
                        layer = self.public_layer(path, line, inc[4:])
                        if layer in self.rank:
                            self.upward(path, line, f"<{inc}>", layer, own)
                    elif inc.split("/")[0] in self.rank:
                        self.fault(path, line, f"includes <{inc}>: a private header is "
                                   'included by its folder in quotes ("folder/x.h")')
                    continue
                if "/" in inc:
                    layer = inc.split("/")[0]
                else:
                    layer = own  # beside the including file
                if layer not in self.rank:
                    self.fault(path, line, f'includes "{inc}" of no layer of src/README.md')
                    continue
                self.upward(path, line, f'"{inc}"', layer, own)

    def check_tools(self):
        tools = os.path.join(self.root, "tools")
        for path in files_under(tools):
            tool_root = os.path.join(tools, os.path.relpath(path, tools).split(os.sep)[0])
            for line, kind, inc in includes(path):
                self.checked += 1
                if kind == "<":
                    if inc.startswith("zor/"):
                        self.public_layer(path, line, inc[4:])
                    elif inc.split("/")[0] in self.rank:
                        self.fault(path, line, f"includes <{inc}> of the library's "
                                   "inside: tools use only <zor/...> headers")
                    continue
                # A tool's own header: beside the file, or by its path under tools/.
                here = os.path.join(os.path.dirname(path), inc)
                under = os.path.join(tools, inc)
                found = [os.path.realpath(p) for p in (here, under) if os.path.isfile(p)]
                inside = [p for p in found
                          if p.startswith(os.path.realpath(tool_root) + os.sep)
                          or p.startswith(os.path.realpath(tools) + os.sep)]
                if not inside:
                    self.fault(path, line, f'includes "{inc}", which is no file of tools/: '
                               "tools use only <zor/...> headers of the library")

    def run(self):
        self.check_public_headers()
        self.check_sources()
        self.check_tools()
        return self.faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_root = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--root", default=default_root, help="the source tree")
    args = parser.parse_args()
    try:
        c = checker(os.path.abspath(args.root))
        faults = c.run()
    except (OSError, ValueError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    for f in faults:
        print(f)
    if faults:
        print(f"check_layers: {len(faults)} fault(s); layers from the ground up: "
              + " < ".join(c.layers), file=sys.stderr)
        return 1
    print(f"check_layers: {c.checked} includes checked, none points up ("
          + " < ".join(c.layers) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
