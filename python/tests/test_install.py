"""The package installs with pip from its folder (its own build backend, no build isolation,
no index) into a folder and into a bare venv, and works from where it was installed; the
wheel the backend writes is one that any installer accepts."""

from __future__ import annotations

import base64
import csv
import hashlib
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import PYTHON_DIR, TEST_LIMIT_S

import zor


def _backend():
    found = importlib.util.spec_from_file_location(
        "zor_backend", PYTHON_DIR / "_backend" / "zor_backend.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def _source_copy(tmp_dir):
    # A copy, so that a build leaves nothing in the source tree.
    source = tmp_dir / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    return source


def _package_sources():
    return sorted(p.relative_to(PYTHON_DIR).as_posix() for p in (PYTHON_DIR / "zor").rglob("*.py")
                  if "__pycache__" not in p.parts)


def test_pip_install_into_a_target_folder(tmp_dir, shared_host):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True,
                      timeout=60).returncode != 0:
        pytest.skip("pip is not installed for %s" % sys.executable)
    source = _source_copy(tmp_dir)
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


def test_pip_install_into_a_bare_venv_without_an_index(tmp_dir, shared_host):
    # No system site packages: the venv has only the pip that venv bundles, no setuptools
    # with wheel support and no way to fetch one.
    venv = tmp_dir / "venv"
    r = subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True,
                       text=True, timeout=TEST_LIMIT_S)
    assert r.returncode == 0, ("python3 -m venv failed (Debian: apt-get install python3-venv; "
                               "scripts/setup does): " + r.stdout + r.stderr)
    python = venv / "bin" / "python"
    source = _source_copy(tmp_dir)
    # Nothing from outside to find packages in: no PIP_FIND_LINKS, no index settings.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and not k.startswith("PIP_")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    r = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                        "--no-index", str(source)], capture_output=True, text=True,
                       timeout=TEST_LIMIT_S, env=env, cwd=str(tmp_dir))
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([str(python), "-c",
                        "import importlib.metadata as m, zor; "
                        "print(zor.__file__); print(zor.__version__); print(m.version('zor'))"],
                       capture_output=True, text=True, timeout=60, env=env, cwd=str(tmp_dir))
    assert r.returncode == 0, r.stderr
    where, version, dist_version = r.stdout.split()
    assert where.startswith(str(venv)), where
    assert version == dist_version == zor.__version__
    # The command the install adds runs from the venv and talks to a real host.
    r = subprocess.run([str(venv / "bin" / "zor-py"), "-a", shared_host.address, "call",
                        "echo.echo", "from the venv"], capture_output=True, text=True,
                       timeout=60, env=env, cwd=str(tmp_dir))
    assert (r.returncode, r.stdout) == (0, "from the venv\n"), r.stderr


def _check_record(zf, info):
    """RECORD lists every file of the wheel once, with its true sha256 and size."""
    names = zf.namelist()
    assert len(names) == len(set(names))
    rows = list(csv.reader(io.StringIO(zf.read(info + "RECORD").decode())))
    assert sorted(r[0] for r in rows) == sorted(names)
    for path, digest, size in rows:
        if path == info + "RECORD":
            assert (digest, size) == ("", "")
            continue
        data = zf.read(path)
        expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        assert (digest, int(size)) == ("sha256=" + expected.decode(), len(data)), path


def test_the_wheel_holds_the_package_and_a_true_record(tmp_dir):
    backend = _backend()
    name = backend.build_wheel(str(tmp_dir))
    assert name == "zor-%s-py3-none-any.whl" % zor.__version__
    info = "zor-%s.dist-info/" % zor.__version__
    with zipfile.ZipFile(tmp_dir / name) as zf:
        names = zf.namelist()
        assert sorted(n for n in names if not n.startswith(info)) == _package_sources()
        assert sorted(n for n in names if n.startswith(info)) == [
            info + f for f in ("METADATA", "RECORD", "WHEEL", "entry_points.txt")]
        _check_record(zf, info)
        for path in _package_sources():
            assert zf.read(path) == (PYTHON_DIR / path).read_bytes(), path
        wheel = zf.read(info + "WHEEL").decode()
        assert "Root-Is-Purelib: true\n" in wheel and "Tag: py3-none-any\n" in wheel
        metadata = zf.read(info + "METADATA").decode()
        head, _, body = metadata.partition("\n\n")
        assert "Name: zor" in head.splitlines()
        assert "Version: " + zor.__version__ in head.splitlines()
        assert "Requires-Python: >=3.9" in head.splitlines()
        assert body == (PYTHON_DIR / "README.md").read_text(encoding="utf-8")
        assert "zor-py = zor.__main__:main" in zf.read(info + "entry_points.txt").decode()


def test_the_editable_wheel_points_at_the_source_folder(tmp_dir):
    backend = _backend()
    name = backend.build_editable(str(tmp_dir))
    info = "zor-%s.dist-info/" % zor.__version__
    with zipfile.ZipFile(tmp_dir / name) as zf:
        _check_record(zf, info)
        assert [n for n in zf.namelist() if not n.startswith(info)] == ["zor.pth"]
        assert zf.read("zor.pth").decode() == str(PYTHON_DIR.resolve()) + "\n"


def test_the_wheel_is_the_same_from_every_build(tmp_dir, monkeypatch):
    backend = _backend()
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    (tmp_dir / "a").mkdir()
    (tmp_dir / "b").mkdir()
    name = backend.build_wheel(str(tmp_dir / "a"))
    assert backend.build_wheel(str(tmp_dir / "b")) == name
    assert (tmp_dir / "a" / name).read_bytes() == (tmp_dir / "b" / name).read_bytes()


def test_an_sdist_builds_the_same_wheel_again(tmp_dir):
    backend = _backend()
    sdist = backend.build_sdist(str(tmp_dir))
    with tarfile.open(tmp_dir / sdist) as tf:
        tf.extractall(tmp_dir / "unpacked")
    root = tmp_dir / "unpacked" / sdist[:-len(".tar.gz")]
    assert (root / "PKG-INFO").is_file()
    (tmp_dir / "wheel").mkdir()
    # The unpacked sdist builds with its own copy of the backend.
    r = subprocess.run([sys.executable, "-c",
                        "import sys; sys.path.insert(0, '_backend'); import zor_backend; "
                        "print(zor_backend.build_wheel(sys.argv[1]))", str(tmp_dir / "wheel")],
                       capture_output=True, text=True, timeout=60, cwd=str(root))
    assert r.returncode == 0, r.stderr
    with zipfile.ZipFile(tmp_dir / "wheel" / r.stdout.strip()) as zf:
        assert sorted(n for n in zf.namelist() if n.startswith("zor/")) == _package_sources()


def test_the_metadata_reader_without_tomllib_agrees_with_tomllib():
    tomllib = pytest.importorskip("tomllib")
    backend = _backend()
    text = (PYTHON_DIR / "pyproject.toml").read_text(encoding="utf-8")
    assert backend._read_toml_subset(text) == tomllib.loads(text)
    # The version pip installs is the one the package says it is.
    assert tomllib.loads(text)["project"]["version"] == zor.__version__


def test_the_metadata_reader_refuses_what_it_cannot_read():
    backend = _backend()
    cases = [
        ("[project]\nname\n", "expected key = value"),
        ("[project]\nversion = 1\n", "only strings"),
        ("[project]\nurls = {home = 'x'}\n", "cannot read"),
        ("[project]\nclassifiers = [\n", "cannot read"),
    ]
    for text, message in cases:
        with pytest.raises(backend.BuildError, match=message):
            backend._read_toml_subset(text)


def test_a_project_without_its_name_or_version_is_refused(tmp_dir):
    backend = _backend()
    cases = [
        ('[build-system]\nrequires = []\n', "no \\[project\\] table"),
        ('[project]\nversion = "1"\n', "needs name"),
        ('[project]\nname = "zor"\nversion = ""\n', "needs version"),
    ]
    for text, message in cases:
        (tmp_dir / "pyproject.toml").write_text(text, encoding="utf-8")
        with pytest.raises(backend.BuildError, match=message):
            backend._project(tmp_dir)
