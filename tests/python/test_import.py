import tovik


def test_constants():
    assert tovik.__version__ == "1.4.0"
    assert tovik.KRYLOV_TOL == 1e-8
    assert tovik.KRYLOV_MAX_ITER == 400
