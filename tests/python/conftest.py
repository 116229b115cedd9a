"""Fixtures shared by the Python tests: the four dtypes and the three
factorization backends with handles of their own."""

from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pytest

import tovik
from supernodal_cases import DTYPES


@pytest.fixture(params=DTYPES, ids=lambda d: np.dtype(d).name)
def dtype(request):
    return request.param


@dataclass
class Backend:
    """One factorization backend: its functions and class, the matrix it
    factors (the lower triangle for LDL^T) and what its handles add."""

    name: str
    factor: Callable[..., Any]
    analyze: Callable[..., Any]
    symbolic: type
    symbolic_doc: str
    matrix: Callable[..., Any]  # (n, seed, dtype) -> the scipy matrix the backend takes
    factor_kwargs: dict = field(default_factory=dict)
    extra_methods: dict = field(default_factory=dict)  # handle method -> signature
    # Concurrent solves: size, matrix seed and solves per thread.
    n: int = 600
    seed: int = 13
    rounds: int = 15


def _backends():
    from test_klu import circuit
    from test_ldlt import lower, symmetric
    from test_lu import unsymmetric

    return {
        "ldlt": Backend(
            "ldlt",
            tovik.ldlt_factor,
            tovik.analyze_ldlt,
            tovik.LdltSymbolic,
            "Analysis of a symmetric pattern",
            lambda n, seed, dtype=np.float64: lower(symmetric(n, seed, dtype)),
            factor_kwargs={"threads": 4},
            seed=9,
        ),
        "lu": Backend(
            "lu",
            tovik.lu_factor,
            tovik.analyze_lu,
            tovik.LuSymbolic,
            "Analysis of a general pattern for the supernodal LU path",
            lambda n, seed, dtype=np.float64: unsymmetric(n, seed, dtype),
            factor_kwargs={"threads": 4},
        ),
        "klu": Backend(
            "klu",
            tovik.klu_factor,
            tovik.analyze_klu,
            tovik.KluSymbolic,
            "Analysis of a general pattern for the KLU path",
            lambda n, seed, dtype=np.float64: circuit(n, seed, dtype),
            extra_methods={"refactor": "(data)"},
            n=400,
            rounds=20,
        ),
    }


@pytest.fixture(params=["ldlt", "lu", "klu"])
def backend(request):
    return _backends()[request.param]
