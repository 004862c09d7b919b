"""The package's own build backend: builds the wheel (and an sdist) with the standard library
alone, so that `pip install --no-build-isolation` works wherever pip does, without a
package index and without setuptools or wheel installed (a fresh `python3 -m venv` has
neither wheel support nor a way to fetch it).

pyproject.toml names it (`build-backend = "zor_backend"`, `backend-path = ["_backend"]`,
`requires = []`). It reads the [project] table there and packs the `zor` folder: a wheel is
a zip of the package, a .dist-info folder with METADATA, WHEEL, entry_points.txt and a
RECORD of every file's sha256 and size.
"""

from __future__ import annotations

import ast
import base64
import hashlib
import io
import os
import tarfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "zor"
TAG = "py3-none-any"
# Files a wheel or sdist never carries, wherever they appear.
_SKIP_DIRS = {"__pycache__"}
_SKIP_SUFFIXES = (".pyc", ".pyo")


class BuildError(Exception):
    """pyproject.toml cannot be read or lacks what the package needs."""


# The metadata


def _read_toml_subset(text: str) -> dict:
    """Reads the part of TOML that pyproject.toml uses: [table] and [table.sub] headers,
    and `key = value` lines whose value is a string or a one-line list of strings.
    Python 3.9 and 3.10 have no tomllib; a line outside this subset is refused rather
    than guessed at."""
    data: dict = {}
    table = data
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]") and not line.startswith("[["):
            table = data
            for part in line[1:-1].strip().split("."):
                table = table.setdefault(part.strip().strip('"'), {})
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise BuildError("pyproject.toml:%d: expected key = value" % number)
        try:
            parsed = ast.literal_eval(value.strip())
        except (ValueError, SyntaxError):
            raise BuildError("pyproject.toml:%d: a value this backend cannot read "
                             "(a string or a one-line list of strings)" % number) from None
        ok = isinstance(parsed, str) or (isinstance(parsed, list)
                                         and all(isinstance(v, str) for v in parsed))
        if not ok:
            raise BuildError("pyproject.toml:%d: only strings and lists of strings" % number)
        table[key.strip().strip('"')] = parsed
    return data


def read_pyproject(root: Path = ROOT) -> dict:
    text = (root / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:
        return _read_toml_subset(text)
    return tomllib.loads(text)


def _project(root: Path = ROOT) -> dict:
    project = read_pyproject(root).get("project")
    if not isinstance(project, dict):
        raise BuildError("pyproject.toml has no [project] table")
    for key in ("name", "version"):
        if not isinstance(project.get(key), str) or not project[key]:
            raise BuildError("pyproject.toml: [project] needs %s" % key)
    return project


def _dist_name(project: dict) -> str:
    # The wheel's file and .dist-info names: the name with runs of -_. made one _.
    out, last = [], ""
    for ch in project["name"].lower():
        ch = "_" if ch in "-_." else ch
        if not (ch == "_" and last == "_"):
            out.append(ch)
        last = ch
    return "".join(out)


def metadata_text(project: dict, root: Path = ROOT) -> str:
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"],
             "Version: " + project["version"]]
    if project.get("description"):
        lines.append("Summary: " + project["description"])
    if project.get("requires-python"):
        lines.append("Requires-Python: " + project["requires-python"])
    for c in project.get("classifiers", []):
        lines.append("Classifier: " + c)
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str):
        body = (root / readme).read_text(encoding="utf-8")
        lines.append("Description-Content-Type: " + (
            "text/markdown" if readme.endswith(".md") else "text/plain"))
    return "\n".join(lines) + "\n\n" + body


def _entry_points(project: dict) -> str:
    scripts = project.get("scripts") or {}
    if not scripts:
        return ""
    return "[console_scripts]\n" + "".join(
        "%s = %s\n" % (k, v) for k, v in sorted(scripts.items()))


def _dist_info_files(project: dict, root: Path) -> dict:
    files = {
        "METADATA": metadata_text(project, root).encode("utf-8"),
        "WHEEL": ("Wheel-Version: 1.0\nGenerator: zor_backend\nRoot-Is-Purelib: true\n"
                  "Tag: %s\n" % TAG).encode("ascii"),
    }
    entry_points = _entry_points(project)
    if entry_points:
        files["entry_points.txt"] = entry_points.encode("utf-8")
    return files


# The archives


def _package_files(root: Path):
    """(path in the archive, file) for every file of the package, sorted."""
    base = root / PACKAGE
    if not (base / "__init__.py").is_file():
        raise BuildError("%s/__init__.py is missing" % base)
    found = []
    for folder, dirs, names in os.walk(base):
        dirs[:] = sorted(d for d in dirs if d not in _SKIP_DIRS)
        for name in names:
            if not name.endswith(_SKIP_SUFFIXES):
                path = Path(folder) / name
                found.append((path.relative_to(root).as_posix(), path))
    return sorted(found)


def _epoch() -> int:
    # SOURCE_DATE_EPOCH makes a build reproducible; zip cannot hold a date before 1980.
    try:
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    except ValueError:
        epoch = 0
    return max(epoch, 315532800)


def _timestamp():
    return time.gmtime(_epoch())[:6]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d\n" % (name, digest.decode("ascii"), len(data))


def _write_wheel(directory: str, project: dict, contents) -> str:
    """Writes DIST-VERSION-TAG.whl from (archive name, bytes) pairs plus the .dist-info
    files and the RECORD that lists them all; returns the file's name."""
    dist = _dist_name(project)
    info = "%s-%s.dist-info" % (dist, project["version"])
    wheel_name = "%s-%s-%s.whl" % (dist, project["version"], TAG)
    entries = list(contents) + [(info + "/" + k, v)
                                for k, v in sorted(_dist_info_files(project, ROOT).items())]
    stamp = _timestamp()
    record = io.StringIO()
    path = os.path.join(directory, wheel_name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries:
            entry = zipfile.ZipInfo(name, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(entry, data)
            record.write(_record_line(name, data))
        record.write("%s/RECORD,,\n" % info)
        entry = zipfile.ZipInfo(info + "/RECORD", stamp)
        entry.external_attr = 0o644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        zf.writestr(entry, record.getvalue())
    return wheel_name


# The hooks pip and other front ends call


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = "%s-%s.dist-info" % (_dist_name(project), project["version"])
    target = Path(metadata_directory) / info
    target.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files(project, ROOT).items():
        (target / name).write_bytes(data)
    return info


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    return _write_wheel(wheel_directory, project,
                        ((name, path.read_bytes()) for name, path in _package_files(ROOT)))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file that puts this source folder on sys.path: edits show without reinstalling.
    project = _project()
    _package_files(ROOT)  # the same check that the package is there
    pth = ("%s.pth" % _dist_name(project), (str(ROOT) + "\n").encode("utf-8"))
    return _write_wheel(wheel_directory, project, [pth])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (_dist_name(project), project["version"])
    files = [("pyproject.toml", ROOT / "pyproject.toml"),
             ("_backend/zor_backend.py", ROOT / "_backend" / "zor_backend.py")]
    readme = project.get("readme")
    if isinstance(readme, str):
        files.append((readme, ROOT / readme))
    files += _package_files(ROOT)
    stamp = _epoch()
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tf:
        pkg_info = metadata_text(project, ROOT).encode("utf-8")
        members = sorted(files) + [("PKG-INFO", None)]
        for arcname, path in members:
            data = pkg_info if path is None else path.read_bytes()
            entry = tarfile.TarInfo(base + "/" + arcname)
            entry.size, entry.mtime, entry.mode = len(data), stamp, 0o644
            tf.addfile(entry, io.BytesIO(data))
    return name

