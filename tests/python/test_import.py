import pathlib
import re

import tovik


def project_version():
    # Written once, in the top CMakeLists.txt.
    text = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"project\(tovik VERSION ([0-9.]+)", text).group(1)


def test_constants():
    assert tovik.__version__ == project_version()
    assert tovik.KRYLOV_TOL == 1e-8
    assert tovik.KRYLOV_MAX_ITER == 400


def test_package_names():
    # The package shows the module's names in its order, and the
    # internal-failure exception by name.
    assert tovik.__all__ == [*tovik._tovik.__all__, "InternalFailure"]
    for name in tovik.__all__:
        assert hasattr(tovik, name), name
    assert issubclass(tovik.InternalFailure, BaseException)
    assert not issubclass(tovik.InternalFailure, Exception)
    assert tovik.InternalFailure is tovik._tovik.InternalFailure
