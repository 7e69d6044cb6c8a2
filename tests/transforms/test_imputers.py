"""The seventeen preset imputers and the catalogue that builds, filters and names them."""
import copy
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone

import velora_ts_libs.transforms.imputers as presets
from velora_ts_libs.transforms.imputers import VeloraTSImputer

ORDER = ["previous", "fill", "next", "pca", "kernel_pca", "truncated_svd", "incremental_pca", "flatten_iterative",
         "flatten_knn", "predictive", "polynomial", "spline", "cubic", "akima", "linear", "barycentric", "quadratic"]
MODEL = ORDER[3:]


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(0)
    t = np.arange(100)
    truth = np.c_[np.sin(t / 5), np.cos(t / 7), t / 50.0]
    masked = truth.copy()
    masked[rng.random(masked.shape) < 0.1] = np.nan
    return truth, masked


def test_default_list_and_module_namespace():
    imputers = VeloraTSImputer.get_default_imputer_list()
    assert [type(i).__name__ for i in imputers] == ORDER
    assert presets.next is type(imputers[2]) and presets.next.__module__ == "velora_ts_libs.transforms.imputers"
    for name in ("List", "copy", "np", "RandomForestRegressor", "KNNImputer", "NMFImputer", "PreMLImputer",
                 "ExtendedIterativeImputer", "PelMoraInterpolator"):
        assert hasattr(presets, name)
    assert list(presets.IMPUTER_DISPLAY_NAMES)[:4] == ["previous", "fill", "next", "flatten_iterative"]
    assert len(presets.IMPUTER_DISPLAY_NAMES) == 17


@pytest.mark.parametrize("name", ORDER)
def test_every_preset_cloned_fills_every_gap(series, name):
    truth, masked = series
    imputer = clone(getattr(presets, name)())
    out = imputer.fit_transform(masked)
    assert out.shape == masked.shape and not np.isnan(out).any()
    seen = ~np.isnan(masked)
    np.testing.assert_array_equal(out[seen], masked[seen])


def test_keyword_routing():
    caller = {"missing_val_identifier": [np.nan], "default_value": 1, "ts_ocol_loc": 2, "imputer_fill_value": 5}
    before = copy.deepcopy(caller)
    imputers = VeloraTSImputer.get_default_imputer_list(**caller)
    assert caller.keys() == before.keys() and caller["missing_val_identifier"] is not None
    previous, fill, nxt = imputers[:3]
    assert fill.imputer_fill_value == 5 and previous.imputer_fill_value is None
    assert (previous.default_value, previous.ts_ocol_loc, nxt.default_value, fill.default_value) == (1, 2, 1, 1)
    marker = caller["missing_val_identifier"]
    assert fill.missing_val_identifier == marker and fill.missing_val_identifier is not marker
    assert all(i.missing_val_identifier is marker for n, i in zip(ORDER, imputers) if n != "fill")
    assert all(i.ts_icol_loc == 0 for i in VeloraTSImputer.get_default_imputer_list(ts_icol_loc=0))
    with pytest.raises(TypeError, match="previous.__init__"):
        VeloraTSImputer.get_default_imputer_list(order=3)
    with pytest.raises(TypeError, match="pca.__init__"):
        VeloraTSImputer.get_default_imputer_list(append_tranform=True)
    with pytest.raises(TypeError):
        VeloraTSImputer.get_default_imputer_list({})


def test_filter_and_names():
    imputers = VeloraTSImputer.get_default_imputer_list()
    picked = VeloraTSImputer.filtered_imputer_list(imputers, ["spline", "pca"])
    assert [type(i).__name__ for i in picked] == ["pca", "spline"]
    assert VeloraTSImputer.filtered_imputer_list(imputers, ["PCA"]) == []
    assert VeloraTSImputer().filtered_imputer_list([], ["pca"]) == []
    sig = inspect.signature(VeloraTSImputer.filtered_imputer_list)
    assert str(sig) == "(available_imputers: List, valid_imputers: List[str]) -> List"
    assert VeloraTSImputer.filtered_imputer_list.__doc__.startswith("Filter the imputer list to pick only a subset")
    assert VeloraTSImputer.get_display_name(presets.barycentric()) == "Barycentric"
    assert VeloraTSImputer.get_display_name(presets.flatten_knn()) == "FlattenKNN"
    with pytest.raises(KeyError, match="PCAImputer"):
        VeloraTSImputer.get_display_name(presets.PCAImputer())
    assert VeloraTSImputer.get_imputer_name(presets.kernel_pca()) == "kernel_pca_imputer"
    assert VeloraTSImputer.get_imputer_name(3) == "int_imputer"


def test_what_presets_hand_their_bases():
    p = presets.previous()
    assert (p.interpolator_type, p.append_tranform, p.ts_icol_loc, p.ts_ocol_loc, p.default_value) == (
        "prev", False, -1, -1, 0.0)
    assert type(p.default_value) is float and p.imputer_fill_type is None
    assert type(presets.previous(default_value=0).default_value) is int
    f = presets.fill()
    assert (f.interpolator_type, f.imputer_fill_type, f.imputer_fill_value) == ("fill", "value", 0.0)
    assert presets.next().interpolator_type == "next"
    pca = presets.pca(0, -999)
    assert (pca.time_column, pca.missing_values, pca.ts_icol_loc, pca.missing_val_identifier) == (0, -999, 0, -999)
    assert (pca.random_state, pca.svd_solver, pca.n_components, pca.order) == (42, "auto", 3, 5)
    assert presets.spline().order == 3 and presets.polynomial().order == 5
    assert "order" not in inspect.signature(presets.cubic).parameters
    assert "random_state" not in inspect.signature(presets.truncated_svd).parameters
    assert presets.flatten_iterative().order == 5
    assert presets.kernel_pca().kernel == "linear"
    for bad in (lambda: presets.cubic(order=2), lambda: presets.truncated_svd(random_state=0),
                lambda: presets.previous(enable_fillna=False)):
        with pytest.raises(TypeError):
            bad()


def test_default_objects_are_one_per_class():
    assert presets.pca().base_imputer is presets.pca().base_imputer
    assert presets.pca().base_imputer is not presets.kernel_pca().base_imputer
    assert presets.flatten_iterative().model_imputer is presets.flatten_iterative().model_imputer
    assert presets.flatten_iterative().model_imputer.random_state == 1
    forest = presets.predictive().base_model
    assert forest is presets.predictive().base_model
    assert (forest.n_estimators, forest.n_jobs, forest.random_state) == (10, -1, 33)
    assert presets.flatten_iterative().model_imputer is not presets.FlattenIterativeImputer().model_imputer


def test_fitting_a_preset_leaves_the_shared_defaults_alone(series):
    _, masked = series
    a, b = presets.predictive(), presets.predictive()
    a.fit(masked)
    assert not hasattr(b.base_model, "estimators_") and a.base_model is b.base_model
    c = presets.flatten_knn().fit(masked)
    assert not hasattr(c.model_imputer, "n_features_in_")


def test_presets_restore_in_a_fresh_interpreter(series, fresh_python, tmp_path):
    _, masked = series
    fitted = [clone(getattr(presets, name)()).fit(masked) for name in ORDER]
    path = tmp_path / "presets.pkl"
    path.write_bytes(pickle.dumps((fitted, masked, [f.transform(masked) for f in fitted])))
    assert b"velora_ts_libs.transforms.imputers" in path.read_bytes()
    fresh_python(f"""
        import pickle, numpy as np
        fitted, masked, want = pickle.loads(open({str(path)!r}, 'rb').read())
        assert [type(f).__module__ for f in fitted] == ['velora_ts_libs.transforms.imputers'] * 17
        for f, w in zip(fitted, want):
            assert np.allclose(f.transform(masked), w), type(f).__name__
    """)
