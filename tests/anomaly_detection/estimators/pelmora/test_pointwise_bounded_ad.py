import numpy as np
import pytest

from velora_ts_libs.anomaly_detection.estimators.pelmora.pointwise_bounded_ad import (
    PointwiseBoundedAnomalyDetector,
)


@pytest.fixture
def seasonal():
    rng = np.random.default_rng(2)
    t = np.arange(400)
    X = np.column_stack([np.sin(2 * np.pi * t / 20) + 0.05 * rng.standard_normal(400),
                         np.cos(2 * np.pi * t / 20) + 0.05 * rng.standard_normal(400)])
    return X



@pytest.mark.parametrize("algorithm", ["hw", "arima", "autoforecaster"])
def test_pointwise_bounds_flag_a_spike(seasonal, algorithm):
    det = PointwiseBoundedAnomalyDetector(confidence_interval=0.999, algorithm=algorithm)
    assert det.fit(seasonal[:300]) is det
    new = seasonal[300:].copy()
    new[50, 0] += 3.0
    labels = det.predict(new)
    assert labels.shape == (100,) and labels[50] == -1
    assert (labels == -1).sum() <= 5
    assert np.nanargmax(det.anomaly_score(new)) == 50
    np.testing.assert_array_equal(det.predict(new), labels)  # predict leaves the models alone



def test_pointwise_bounds_settings_and_errors(seasonal):
    det = PointwiseBoundedAnomalyDetector(algorithm="bogus", extra=1)
    assert det.get_model_params() == {"extra": 1}
    with pytest.raises(ValueError, match="unknown algorithm"):
        det.fit(seasonal)
    with pytest.raises(Exception):
        PointwiseBoundedAnomalyDetector().predict(seasonal)
    fitted = PointwiseBoundedAnomalyDetector(target_column_indices=[1]).fit(seasonal)
    with pytest.raises(ValueError, match="X Cannot be None"):
        fitted.predict(None)
    assert fitted.predict(seasonal[:3]).shape == (3,)
    exog = np.column_stack([seasonal[:, 0], seasonal[:, 0] * 2 + 0.01])
    ax = PointwiseBoundedAnomalyDetector(algorithm="arimax", target_column_indices=[1], feature_column_indices=[0, 1])
    labels = ax.fit(exog[:300]).predict(exog[300:])
    assert labels.shape == (100,) and (labels == -1).mean() < 0.2



def test_fitted_pointwise_detectors_kept_in_globals_are_released_at_exit(fresh_python):
    # the engine models of detectors still referenced when the interpreter ends are freed
    # with them: nothing (no leak report) is written at exit
    proc = fresh_python("""
        import copy, pickle
        import numpy as np
        from velora_ts_libs.anomaly_detection.estimators.pelmora.pointwise_bounded_ad import (
            PointwiseBoundedAnomalyDetector as Streamed)
        from velora_ts_libs.deps.qivo.sklearn_wrappers.ad.pointwise_bounded_ad import (
            PointwiseBoundedAnomalyDetector as Wrapped)

        class Subclassed(Wrapped):
            pass

        X = np.sin(np.arange(260) / 5.0)[:, None] + 2 + 0.1 * np.random.default_rng(0).normal(size=(260, 1))
        det = Streamed().fit(X[:200])
        kept = {"wrapped": Wrapped(samples_per_season=31).fit(X[:200]), "arima": Streamed(algorithm="arima").fit(X[:200]),
                "subclassed": Subclassed(algorithm="arima").fit(X[:200])}
        for d in [det, *kept.values()]:
            d.predict(X[200:])
        copies = [pickle.loads(pickle.dumps(det)), copy.deepcopy(kept["wrapped"])]
        models = det.models_ + kept["wrapped"].models_
        print("fitted")
    """)
    assert proc.stdout.strip() == "fitted" and proc.stderr == ""



def test_pointwise_bounds_check_the_width_they_were_fitted_on(seasonal):
    det = PointwiseBoundedAnomalyDetector(target_column_indices=[0]).fit(seasonal[:300])
    assert det.n_features_in_ == 2
    wider = np.c_[seasonal[300:], seasonal[300:, :1]]
    with pytest.raises(ValueError, match="^X has 3 features, but PointwiseBoundedAnomalyDetector is expecting 2 "
                                         "features as input.$"):
        det.predict(wider)
    del det.n_features_in_  # fitted before the width was recorded: no check, as before
    np.testing.assert_array_equal(det.predict(wider), det.predict(seasonal[300:]))
