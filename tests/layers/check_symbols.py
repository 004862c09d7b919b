#!/usr/bin/env python3
"""Fails when a layer's object code uses a function or object that a higher layer defines.

The include test (check_layers.py) sees what a file includes; a bare declaration of a
higher layer's function hides from it, and the linker of the one libzor.so accepts it.
This check reads the layers' object files instead: every symbol an object leaves undefined
that a higher layer defines is a fault. Inline functions and templates (weak symbols,
emitted wherever they are used) have no home layer and are not counted.

Usage: check_symbols.py --nm NM LIST
LIST has a line per layer, from the ground up: the layer's name, a tab, its object files
separated by ';' (the build writes it). Prints one line per fault and exits 1 when there
is any.
"""

import argparse
import subprocess
import sys

# Strong definitions: code, data, read-only data, zero-filled data, small data.
DEFINED = set("TDBRGS")


def read_list(path):
    layers = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            name, sep, objs = line.partition("\t")
            if not sep or not name:
                raise ValueError(f"{path}:{n}: expected 'layer<TAB>objects'")
            layers.append((name, [o for o in objs.split(";") if o]))
    if not layers:
        raise ValueError(f"{path}: no layers")
    return layers


def symbols(nm, objs):
    """{object: (defined, undefined)} of the objects, names demangled."""
    out = {}
    for obj in objs:
        p = subprocess.run([nm, "-C", obj], capture_output=True, text=True)
        if p.returncode != 0:
            raise OSError(f"{nm} {obj} failed: {p.stderr.strip()}")
        defined, undefined = set(), set()
        for line in p.stdout.splitlines():
            # "ADDRESS KIND NAME", or "KIND NAME" behind blanks for an undefined symbol.
            fields = line.split(None, 2) if not line.startswith(" ") else [""] + line.split(None, 1)
            if len(fields) < 3:
                continue
            kind, name = fields[1], fields[2]
            if kind == "U":
                undefined.add(name)
            elif kind in DEFINED:
                defined.add(name)
        out[obj] = (defined, undefined)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("list")
    args = parser.parse_args()
    try:
        layers = read_list(args.list)
        syms = [symbols(args.nm, objs) for _, objs in layers]
    except (OSError, ValueError) as e:
        print(f"check_symbols: {e}", file=sys.stderr)
        return 2

    home = {}  # symbol -> (layer index, object) of its strong definition
    for i, per_obj in enumerate(syms):
        for obj, (defined, _) in per_obj.items():
            for s in defined:
                home.setdefault(s, (i, obj))

    faults = []
    used = 0
    for i, per_obj in enumerate(syms):
        for obj in sorted(per_obj):
            for s in sorted(per_obj[obj][1]):
                if s not in home:
                    continue  # outside the library: the C++ runtime, the system, OpenSSL
                used += 1
                j, where = home[s]
                if j > i:
                    faults.append(f"{obj}: uses {s} of layer {layers[j][0]} above its own "
                                  f"layer {layers[i][0]} (defined in {where})")
    for f in faults:
        print(f)
    if faults:
        print(f"check_symbols: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print(f"check_symbols: {used} uses between the library's objects, none points up "
          "(" + " < ".join(name for name, _ in layers) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
