"""Iris and two-by-two stages whose classifiers record where they were fitted."""
import numpy as np
import pytest
from engine_probes import WhereClassifier
from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import MinMaxScaler, StandardScaler
from sklearn.tree import DecisionTreeClassifier


@pytest.fixture(scope="session")
def iris():
    return load_iris(return_X_y=True)


def plain_stages():
    return [[("std", StandardScaler()), ("mm", MinMaxScaler())],
            [("lr", LogisticRegression(max_iter=500)), ("dt", DecisionTreeClassifier(random_state=0))]]


def probe_stages(log_dir):
    """plain_stages with each classifier wrapped in a probe writing to log_dir."""
    scalers, classifiers = plain_stages()
    return [scalers, [(name, WhereClassifier(est, str(log_dir))) for name, est in classifiers]]


@pytest.fixture(scope="session")
def iris_scores(iris):
    """scikit-learn's cross_val_score (cv=3) of every path of plain_stages, in path order."""
    X, y = iris
    scalers, classifiers = plain_stages()
    return [cross_val_score(Pipeline([s, c]), X, y, cv=3).mean() for s in scalers for c in classifiers]


@pytest.fixture
def log_dir(tmp_path):
    path = tmp_path / "fits"
    path.mkdir()
    return path


def assert_scores(pipeline, expected):
    np.testing.assert_allclose(pipeline.best_scores, expected, rtol=0, atol=1e-12)
    assert pipeline.best_score == max(expected)
