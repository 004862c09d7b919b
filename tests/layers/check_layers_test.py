#!/usr/bin/env python3
"""The layer check fails where it should: each case copies the real tree into a temporary
directory, adds one fault to the copy and expects check_layers.py to exit 1 and name the
faulty file and line. The unchanged copy has to pass first, so that a case fails for its
own fault and not for one the tree already had.

Usage: check_layers_test.py [--root DIR]   (DIR: the source tree, by default ../..)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check_layers.py")
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
COPIED = ("src", "include", "tools")


def run_check(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True,
                       text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


def line_count(path):
    with open(path, encoding="utf-8") as f:
        return sum(1 for _ in f)


def append(root, rel, text):
    """Appends text to root/rel (made when missing); the line number of its first line."""
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    first = line_count(path) + 1 if os.path.exists(path) else 1
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)
    return first


class layer_check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zor-layers-")
        cls.clean = os.path.join(cls.tmp, "clean")
        for top in COPIED:
            shutil.copytree(os.path.join(ROOT, top), os.path.join(cls.clean, top),
                            ignore=shutil.ignore_patterns("build*", "*.o"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def copy(self, name):
        dst = os.path.join(self.tmp, name)
        shutil.copytree(self.clean, dst)
        return dst

    def test_real_tree_passes(self):
        rc, out = run_check(self.clean)
        self.assertEqual(rc, 0, out)
        self.assertIn("none points up", out)

    def test_each_fault_fails_and_names_its_file(self):
        # (what, file to change, text added to its end, expected words of the fault line)
        cases = [
            ("private header of a layer above", "src/protocol/msg_hdr.cpp",
             '#include "server/connection.h"\n',
             'includes "server/connection.h" of layer server above its own layer protocol'),
            ("public header of a layer above", "src/frame/frame_reader.cpp",
             "#include <zor/client.h>\n",
             "includes <zor/client.h> of layer client above its own layer frame"),
            ("tls back on the server's header", "src/tls/tls.h",
             "#include <zor/server.h>\n",
             "includes <zor/server.h> of layer server above its own layer tls"),
            ("the platform on the runtime", "src/platform/strings.cpp",
             "  #  include <zor/runtime.h>\n",
             "includes <zor/runtime.h> of layer runtime above its own layer platform"),
            ("a public header on one above it", "include/zor/protocol.h",
             "#include <zor/dispatch.h>\n",
             "includes <zor/dispatch.h> of layer dispatch above its own layer protocol"),
            ("a public header on a private one", "include/zor/frame.h",
             '#include "frame/buffer.h"\n',
             "a public header includes only <zor/...>"),
            ("an include of a header no table lists", "src/net/address.cpp",
             "#include <zor/unlisted.h>\n",
             "<zor/unlisted.h>, which has no layer in the table"),
            ("a tool on the library's inside", "tools/zorctl/main.cpp",
             '#include "server/connection.h"\n',
             '"server/connection.h", which is no file of tools/'),
            ("a tool on a src path", "tools/zorhost/host.cpp",
             '#include "../../src/server/connection.h"\n',
             "which is no file of tools/"),
            ("a tool on a private header in brackets", "tools/zorhost/main.cpp",
             "#include <server/connection.h>\n",
             "includes <server/connection.h> of the library's inside"),
        ]
        for i, (what, rel, text, expected) in enumerate(cases):
            with self.subTest(what):
                root = self.copy(f"case{i}")
                line = append(root, rel, text)
                rc, out = run_check(root)
                self.assertEqual(rc, 1, out)
                self.assertIn(f"{rel}:{line}: ", out)
                fault = [l for l in out.splitlines() if l.startswith(f"{rel}:{line}: ")]
                self.assertEqual(len(fault), 1, out)
                self.assertIn(expected, fault[0])
                # Only the added fault: nothing else of the copy is reported.
                self.assertEqual(sum(1 for l in out.splitlines() if ": " in l
                                     and l.split(":")[0].startswith(COPIED)), 1, out)

    def test_files_without_a_place_fail(self):
        # A public header the table does not list, and a folder the order does not list.
        cases = [
            ("include/zor/extra.h", "#ifndef X\n#define X\n#endif\n",
             "public header zor/extra.h has no layer in the table"),
            ("src/extra/thing.cpp", "#include <zor/types.h>\n",
             "src/extra is no layer of src/README.md"),
        ]
        for i, (rel, text, expected) in enumerate(cases):
            with self.subTest(rel):
                root = self.copy(f"place{i}")
                append(root, rel, text)
                rc, out = run_check(root)
                self.assertEqual(rc, 1, out)
                self.assertIn(f"{rel}: {expected}", out)

    def test_an_include_of_its_own_layer_or_below_passes(self):
        root = self.copy("allowed")
        append(root, "src/server/tasks.cpp",
               '#include "tls/tls.h"\n#include <zor/frame.h>\n#include "tasks.h"\n')
        append(root, "src/platform/strings.cpp", "#include <zor/types.h>\n")
        rc, out = run_check(root)
        self.assertEqual(rc, 0, out)

    def test_the_order_comes_from_the_readme(self):
        # Swapping two layers in src/README.md turns their includes into upward ones.
        root = self.copy("order")
        readme = os.path.join(root, "src", "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        swapped = text.replace("`tls`", "`@`").replace("`server`", "`tls`").replace(
            "`@`", "`server`")
        self.assertNotEqual(swapped, text)
        with open(readme, "w", encoding="utf-8") as f:
            f.write(swapped)
        rc, out = run_check(root)
        self.assertEqual(rc, 1, out)
        self.assertIn("of layer tls above its own layer server", out)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--root":
        ROOT = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)
