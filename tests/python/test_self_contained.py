"""The repository stands alone: its tests, benchmarks and demo read their
matrices from tests/data, and no file names a location outside the clone
(a folder beside it, a path of one machine)."""

import os
import re
import shutil
import subprocess

import pytest
import scipy.io

from supernodal_cases import MATRICES

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
HERE = os.path.relpath(os.path.abspath(__file__), ROOT)

# A folder beside the clone (the parent folder's "shared", as a path or
# joined from parts), the old name of the matrices' folder, or an absolute
# path of a machine used as a place for files.
OUTSIDE = re.compile(
    r"\.\.[/\\]+shared\b"
    r"|[\"']\.\.[\"']\s*,\s*[\"']shared[\"']"
    r"|shared[/\\]+matrices|[\"']shared[\"']\s*(?:,|/)\s*[\"']matrices[\"']"
    r"|(?<![\w.~$-])/(?:work|root|home|tmp)/"
)
SKIPPED_DIRS = {".git", ".venv", ".venv-bench", "dist", "__pycache__", ".pytest_cache"}


def tracked_files():
    git = shutil.which("git")
    if git and os.path.exists(os.path.join(ROOT, ".git")):
        out = subprocess.run([git, "-C", ROOT, "ls-files", "-z"], capture_output=True, check=False)
        if out.returncode == 0:
            return [f for f in out.stdout.decode().split("\0") if f]
    # A copy without git (an unpacked archive): every file but builds and environments.
    found = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
        found += [os.path.relpath(os.path.join(top, f), ROOT) for f in files]
    return found


def test_no_file_refers_to_a_path_outside_the_repository():
    files = tracked_files()
    assert "tests/data/west0479.mtx" in {f.replace(os.sep, "/") for f in files}
    hits = []
    for name in files:
        if os.path.normpath(name) == HERE:
            continue
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            continue  # deleted in the work tree, not yet committed
        with open(path, "rb") as f:
            data = f.read()
        if b"\0" in data:
            continue
        for number, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
            if OUTSIDE.search(line):
                hits.append(f"{name}:{number}: {line.strip()[:120]}")
    assert not hits, "paths outside the repository:\n" + "\n".join(hits)


# The lines the pattern must catch are put together from parts, so that this
# file itself names no place outside the repository.
UP, S = "..", "/"
LINES = [
    (f'MATRICES = "{S}work{S}shared{S}matrices"', True),
    ('default=os.path.join(HERE, "..", "..", "shared", "matrices")', True),
    (f"get_filename_component(D ${{PROJECT_SOURCE_DIR}}{S}{UP}{S}shared{S}matrices ABSOLUTE)", True),
    (f'p.add_argument("--out", default="{S}tmp{S}results.csv")', True),
    (f"cp a.mtx {S}home{S}me{S}data{S}", True),
    ('default=os.path.join(HERE, "..", "tests", "data")', False),
    ('#include "../../../bench/mtx.hpp"', False),
    ("std::make_shared<const AutoSymbolic>(std::move(*s))", False),
    ("see https://example.org/work/notes", False),
]


@pytest.mark.parametrize("line,outside", LINES)
def test_the_pattern_tells_outside_paths_from_inside_ones(line, outside):
    assert bool(OUTSIDE.search(line)) == outside


# The table of tests/data/README.md: order and nonzeros of each matrix.
@pytest.mark.parametrize("name,n,nnz", [
    ("west0479", 479, 1888),
    ("mahindas", 1258, 7682),
    ("bcsstk15", 3948, 117816),
])
def test_the_test_matrices_are_part_of_the_repository(name, n, nnz):
    path = os.path.join(MATRICES, f"{name}.mtx")
    root = os.path.realpath(ROOT)
    assert os.path.commonpath([os.path.realpath(path), root]) == root
    a = scipy.io.mmread(path)
    assert a.shape == (n, n) and a.nnz == nnz
