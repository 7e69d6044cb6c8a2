import multiprocessing
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest

from velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model import SlidingWindowAnomalyModel

SERIES = np.sin(np.arange(200) / 5.0) + np.random.default_rng(0).normal(scale=0.1, size=200)


class MeanModel:
    """Tiny detector: scores are distances from the training mean."""

    def __init__(self, fail_on=None):
        self.fail_on = fail_on

    def fit(self, X):
        if self.fail_on is not None and np.isclose(X[0, 0], self.fail_on):
            raise ValueError("bad window")
        self.mean_ = X.mean(0)
        return self

    def predict(self, X):
        return np.abs(X - self.mean_).sum(1)

    def get_params(self, deep=False):
        return {"fail_on": self.fail_on}


def small_model(**kw):
    settings = dict(base_learner=MeanModel(), train_window_size=10, buffer_window_size=2, test_window_size=3,
                    min_size=5, n_jobs=2)
    settings.update(kw)
    return SlidingWindowAnomalyModel(**settings)


def test_defaults():
    m = SlidingWindowAnomalyModel()
    p = m.get_params()
    assert p["n_jobs"] == multiprocessing.cpu_count()
    assert isinstance(p["base_learner"], IsolationForest)
    assert (p["train_window_size"], p["buffer_window_size"], p["test_window_size"], p["jump"], p["min_size"]) == (100, 7, 30, 1, 10)
    assert p["prediction_score"] is True and p["fit_once"] is False
    # every model has its own default detector
    assert SlidingWindowAnomalyModel().base_learner is not m.base_learner


def test_window_values_and_prefix():
    m = small_model()
    out = m.predict(SERIES[:40])
    assert len(out) == 40 and all(np.isnan(v) for v in out[:15])
    train, test = SERIES[0:10], SERIES[12:15]
    assert out[15] == pytest.approx(np.abs(test - train.mean()).mean())


def test_default_detector_window():
    m = SlidingWindowAnomalyModel(base_learner=IsolationForest(n_estimators=10, random_state=0), n_jobs=2)
    out = m.predict(SERIES)
    assert len(out) == 200 and all(np.isnan(v) for v in out[:137])
    forest = IsolationForest(n_estimators=10, random_state=0).fit(SERIES[0:100].reshape(-1, 1))
    assert out[137] == pytest.approx(forest.predict(SERIES[107:137].reshape(-1, 1)).mean())


@pytest.mark.parametrize("n", [137, 50])
def test_too_short_series(n):
    out = SlidingWindowAnomalyModel(base_learner=MeanModel()).predict(SERIES[:n])
    assert len(out) == 137 and all(np.isnan(v) for v in out)


def test_jump():
    out = SlidingWindowAnomalyModel(base_learner=MeanModel(), jump=5, n_jobs=1).predict(SERIES)
    assert len(out) == 41 and sum(np.isnan(v) for v in out[:28]) == 28 and not np.isnan(out[28])


def test_short_and_failing_windows_give_none():
    data = np.column_stack([SERIES[:40], SERIES[:40]])
    data[1:6, 1] = np.nan  # the first window keeps 5 complete training rows
    out = small_model(min_size=6).predict(data)
    assert out[15] is None and out[21] is not None
    out = small_model(base_learner=MeanModel(fail_on=SERIES[3])).predict(SERIES[:40])
    assert out[18] is None and out[17] is not None and out[19] is not None


def test_scoring_method_choice():
    forest = IsolationForest(n_estimators=5, random_state=0)
    m = SlidingWindowAnomalyModel(base_learner=forest, train_window_size=20, buffer_window_size=0, test_window_size=5,
                                  prediction_score=False, n_jobs=1)
    out = m.predict(SERIES[:30])
    ref = IsolationForest(n_estimators=5, random_state=0).fit(SERIES[:20].reshape(-1, 1))
    assert out[25] == pytest.approx(ref.decision_function(SERIES[20:25].reshape(-1, 1)).mean())


def test_fit_once():
    m = SlidingWindowAnomalyModel(base_learner=IsolationForest(n_estimators=5), fit_once=True, train_window_size=20,
                                  buffer_window_size=0, test_window_size=5, n_jobs=1)
    assert all(v is None for v in m.predict(SERIES[:40])[25:])
    m.fit(SERIES[:40].reshape(-1, 1))
    assert all(v is not None for v in m.predict(SERIES[:40])[25:])


def test_errors():
    with pytest.raises(RuntimeError, match="You must have model for training!"):
        SlidingWindowAnomalyModel(base_learner=None).fit(SERIES)
    with pytest.raises(RuntimeError, match="You must have provided base learner for prediction!"):
        SlidingWindowAnomalyModel(base_learner=None).predict(SERIES)

    class NoScores:
        def fit(self, X):
            return self
    m = SlidingWindowAnomalyModel(base_learner=NoScores())
    with pytest.raises(Exception, match="Base learner does not have predict method"):
        m.predict(SERIES)
    assert not hasattr(m, "DataP")
    with pytest.raises(Exception, match="Base learner does not have required function for anomaly score"):
        SlidingWindowAnomalyModel(base_learner=NoScores(), prediction_score=False).predict(SERIES)
    with pytest.raises(ValueError):
        small_model(jump=0).predict(SERIES)
    with pytest.raises(TypeError):
        SlidingWindowAnomalyModel(n_jobs=None)


def test_set_params_sets_own_and_nested_parameters():
    m = SlidingWindowAnomalyModel(base_learner=IsolationForest())
    assert m.set_params(train_window_size=50, jump=5, base_learner__n_estimators=50) is m
    assert (m.train_window_size, m.jump, m.base_learner.n_estimators) == (50, 5, 50)
    m.set_params(n_jobs=-1)
    assert m.n_jobs == multiprocessing.cpu_count()
    forest = IsolationForest()
    m.set_params(base_learner=forest, base_learner__n_estimators=7)
    assert m.base_learner is forest and forest.n_estimators == 7
    with pytest.raises(ValueError, match="train_window"):
        m.set_params(train_window=5)


def test_grid_search_reaches_the_window_parameters():
    from sklearn.model_selection import ParameterGrid
    base = small_model(n_jobs=1)
    outputs = []
    for params in ParameterGrid({"train_window_size": [6, 10], "jump": [1, 2]}):
        m = clone(base).set_params(**params)
        assert (m.train_window_size, m.jump) == (params["train_window_size"], params["jump"])
        outputs.append(len(m.predict(SERIES[:40])))
    assert len(set(outputs)) > 1


@pytest.mark.parametrize("size", [10 ** 19, 2 ** 40])
def test_absurd_window_is_refused_at_once(size, fresh_python):
    out = fresh_python(f"""
        import numpy as np
        from velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model import SlidingWindowAnomalyModel
        try:
            SlidingWindowAnomalyModel(train_window_size={size}).predict(np.arange(300.0))
        except ValueError as e:
            print("refused:", e)
    """).stdout
    assert "refused:" in out and "longer than the data (300 rows)" in out


def test_worker_processes_give_the_values_of_one_thread():
    # 50 windows of a 100-tree forest: worth worker processes
    series = np.sin(np.arange(100) / 5.0) + np.random.default_rng(1).normal(scale=0.1, size=100)
    forest = IsolationForest(random_state=3)
    sizes = dict(train_window_size=40, buffer_window_size=2, test_window_size=8)
    one = SlidingWindowAnomalyModel(base_learner=forest, n_jobs=1, **sizes).predict(series)
    model = SlidingWindowAnomalyModel(base_learner=forest, n_jobs=2, **sizes)
    many = model.predict(series)
    assert len(one) == len(many) == 100
    assert all(np.isnan(a) and np.isnan(b) for a, b in zip(one[:50], many[:50]))
    assert one[50:] == many[50:]
    assert not hasattr(forest, "estimators_") and model.DataP is series


def test_windows_do_not_touch_the_detector():
    learner = MeanModel()
    small_model(base_learner=learner, n_jobs=4).predict(SERIES[:60])
    assert not hasattr(learner, "mean_")


def test_clone_and_pickle(tmp_path, fresh_python):
    m = SlidingWindowAnomalyModel(base_learner=IsolationForest(n_estimators=5, random_state=1), n_jobs=1)
    c = clone(m)
    assert c.base_learner is not m.base_learner and c.base_learner.n_estimators == 5
    path = tmp_path / "sw.pkl"
    path.write_bytes(pickle.dumps(m))
    out = fresh_python(f"""
        import pickle, numpy as np
        m = pickle.loads(open({str(path)!r}, 'rb').read())
        print(len(m.predict(np.arange(150.0))))
    """).stdout
    assert int(out.strip().splitlines()[-1]) == 150
