"""The type stub against the runtime: mypy's stubtest over the package, mypy
--strict over a script that uses the package as the README does, and that
script run for real."""

import os
import subprocess
import sys

import pytest

import tovik
import typed_usage

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tovik.__file__)))


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    # Both checkers take several seconds; they run side by side.
    tmp = tmp_path_factory.mktemp("typing")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    env["PYTHONPATH"] = PACKAGE_ROOT
    # stubtest checks the package and, through it, the extension module beside it.
    stubtest = subprocess.Popen(
        [sys.executable, "-m", "mypy.stubtest", "--strict-type-check-only", "tovik"],
        cwd=tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    env["MYPYPATH"] = PACKAGE_ROOT
    mypy = subprocess.Popen(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp / "cache"),
         os.path.join(HERE, "typed_usage.py")],
        cwd=tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return {"stubtest": stubtest.communicate(timeout=300), "mypy": mypy.communicate(timeout=300),
            "codes": {"stubtest": stubtest.returncode, "mypy": mypy.returncode}}


def test_stubtest_finds_the_stub_and_the_runtime_in_agreement(checks):
    out, _ = checks["stubtest"]
    assert checks["codes"]["stubtest"] == 0, out
    assert "no issues found in 2 modules" in out, out


def test_mypy_strict_accepts_the_readme_usage(checks):
    out, _ = checks["mypy"]
    assert checks["codes"]["mypy"] == 0, out


def test_readme_usage_runs():
    typed_usage.main()


def test_package_lists_its_names_for_type_checkers():
    # __all__ is written out for static readers; it must stay the module's
    # names in the module's order, and the internal-failure class.
    assert tovik.__all__ == [*tovik._tovik.__all__, "InternalFailure"]
    assert all(hasattr(tovik, name) for name in tovik.__all__)
