"""Iterative imputer whose fitted sequence rests as plain dictionaries."""
import pickle

import numpy as np
import pytest
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer
from sklearn.impute._iterative import _ImputerTriplet
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from velora_ts_libs.qarn.imputers.extended_iterative_imputer import ExtendedIterativeImputer


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(150, 4))
    X[:, 3] = X[:, 0] + X[:, 1]
    X[rng.random(X.shape) < 0.15] = np.nan
    return X


def at_rest(imputer):
    return imputer.imputation_sequence_ == [] and all(type(r) is dict for r in imputer.new_imputation_sequence_)


def test_class_shape():
    assert ExtendedIterativeImputer.__bases__ == (IterativeImputer,)
    own = [k for k, v in vars(ExtendedIterativeImputer).items() if callable(v)]
    assert own == ["_forward_conversion", "_back_to_original", "fit", "transform", "fit_transformform",
                   "fit_transform"]


def test_fit_leaves_records_sharing_the_estimators(data):
    imputer = ExtendedIterativeImputer(random_state=0)
    base = IterativeImputer(random_state=0)
    base.fit(data)
    assert imputer.fit(data) is imputer and at_rest(imputer)
    records = imputer.new_imputation_sequence_
    assert len(records) == len(base.imputation_sequence_)
    assert list(records[0]) == list(_ImputerTriplet._fields)
    out = imputer.transform(data)
    np.testing.assert_array_equal(out, base.transform(data))
    assert at_rest(imputer) and imputer.new_imputation_sequence_ is not records
    assert [r["estimator"] for r in imputer.new_imputation_sequence_] == [r["estimator"] for r in records]


def test_fit_transform_and_fit_transformform(data):
    expected = IterativeImputer(random_state=0).fit_transform(data)
    for method in ("fit_transform", "fit_transformform"):
        imputer = ExtendedIterativeImputer(random_state=0)
        np.testing.assert_array_equal(getattr(imputer, method)(data, None), expected)
        assert at_rest(imputer)
        np.testing.assert_array_equal(imputer.transform(data),
                                      IterativeImputer(random_state=0).fit(data).transform(data))
    with pytest.raises(TypeError):
        ExtendedIterativeImputer().fit_transformform(data)


def test_in_a_pipeline_a_refit_uses_its_own_records(data):
    pipe = make_pipeline(StandardScaler(), ExtendedIterativeImputer(random_state=0))
    first = pipe.fit_transform(data)
    imputer = pipe[-1]
    assert at_rest(imputer)
    np.testing.assert_allclose(pipe.transform(data), first)
    other = data[::-1].copy()
    pipe.fit_transform(other)
    np.testing.assert_allclose(pipe.transform(other), make_pipeline(
        StandardScaler(), IterativeImputer(random_state=0)).fit(other).transform(other))


def test_failed_transform_leaves_the_object_at_rest(data):
    imputer = ExtendedIterativeImputer(random_state=0).fit(data)
    records = [dict(r) for r in imputer.new_imputation_sequence_]
    with pytest.raises(ValueError):
        imputer.transform(np.ones((3, 2)))  # wrong column count
    assert at_rest(imputer) and len(imputer.new_imputation_sequence_) == len(records)
    assert b"_ImputerTriplet" not in pickle.dumps(imputer)
    imputer.transform(data)


def test_pickle_holds_no_private_records(data, fresh_python, tmp_path):
    imputer = ExtendedIterativeImputer(random_state=0).fit(data)
    blob = pickle.dumps(imputer)
    assert b"_ImputerTriplet" not in blob
    restored = pickle.loads(blob)
    assert restored.imputation_sequence_ == [] and len(restored.new_imputation_sequence_) == len(
        imputer.new_imputation_sequence_)
    (tmp_path / "eii.pkl").write_bytes(blob)
    np.save(tmp_path / "data.npy", data)
    np.save(tmp_path / "want.npy", imputer.transform(data))
    fresh_python(f"""
        import pickle, numpy as np
        imputer = pickle.loads(open({str(tmp_path / 'eii.pkl')!r}, 'rb').read())
        out = imputer.transform(np.load({str(tmp_path / 'data.npy')!r}))
        assert np.array_equal(out, np.load({str(tmp_path / 'want.npy')!r}))
        assert imputer.imputation_sequence_ == []
    """)


def test_unfitted_and_bad_records(data):
    with pytest.raises(AttributeError, match="new_imputation_sequence_"):
        ExtendedIterativeImputer().transform(data)
    imputer = ExtendedIterativeImputer(random_state=0).fit(data)
    imputer.new_imputation_sequence_ = [None]
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        imputer._back_to_original()
    assert imputer.imputation_sequence_ == []
    imputer.new_imputation_sequence_ = [{"feat_idx": 0}]
    with pytest.raises(TypeError):
        imputer._back_to_original()
