"""Data shared by the detector tests of the algorithm package and of the block library."""
import numpy as np
import pytest


@pytest.fixture
def spiky():
    """Three correlated columns, 400 rows, one spike at row 250."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 3))
    X[:, 1] += 0.8 * X[:, 0]
    X[250] = [6.0, -6.0, 6.0]
    return X
