"""The package installs with pip from its folder (setuptools, no build isolation, no index)
and works from where it was installed."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR


def test_pip_install_into_a_target_folder(tmp_dir, shared_host):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True,
                      timeout=60).returncode != 0:
        pytest.skip("pip is not installed for %s" % sys.executable)
    # A copy, so that the build leaves nothing in the source tree.
    source = tmp_dir / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    target = tmp_dir / "target"
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                        "--no-index", "--no-deps", "--target", str(target), str(source)],
                       capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(target)
    r = subprocess.run([sys.executable, "-m", "zor", "-a", shared_host.address, "call",
                        "echo.echo", "installed"], capture_output=True, text=True, timeout=30,
                       env=env, cwd=str(tmp_dir))
    assert (r.returncode, r.stdout) == (0, "installed\n"), r.stderr
    r = subprocess.run([sys.executable, "-c", "import zor; print(zor.__file__)"],
                       capture_output=True, text=True, timeout=30, env=env, cwd=str(tmp_dir))
    assert r.stdout.startswith(str(target))
