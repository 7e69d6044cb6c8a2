import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer, MinMaxScaler, StandardScaler

import velora_ts_libs.deps.qarn.utils.custom_function_estimator as cfe_module
from velora_ts_libs.deps.qarn.utils.custom_function_estimator import (
    CustomFunctionEstimator,
    TransformerPipelineDeployer,
)

SIZE_ERROR = "Size of column_names must be equal to n_features in the input"


class Spy:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, X, **kwargs):
        self.calls.append((X, kwargs))
        kwargs["injected"] = True  # must not reach the stored mapping
        return self.result


def test_module_names_and_bases():
    names = [n for n in vars(cfe_module) if not n.startswith("__")]
    assert names == ["np", "pd", "BaseEstimator", "CustomFunctionEstimator", "TransformerPipelineDeployer"]
    assert CustomFunctionEstimator.__bases__ == (BaseEstimator,)
    assert TransformerPipelineDeployer.__bases__ == (BaseEstimator,)
    assert "custom_function_args" in CustomFunctionEstimator.__doc__
    assert "predict_params" in TransformerPipelineDeployer.__doc__


@pytest.mark.parametrize("args", [None, {}, [], 0])
def test_empty_arguments_store_a_dict(args):
    spy = Spy()
    est = CustomFunctionEstimator(spy, args)
    assert est.custom_function_args == {} and isinstance(est.custom_function_args, dict)
    est.predict([[1, 2]])
    assert spy.calls[0][1] == {"injected": True} and est.custom_function_args == {}


def test_none_arguments_get_a_fresh_dict_per_object():
    assert CustomFunctionEstimator(len).custom_function_args is not CustomFunctionEstimator(len).custom_function_args


def test_predict_builds_frame_and_passes_keywords():
    spy = Spy(result=np.array([5.0]))
    mapping = {"scale": 2}
    est = CustomFunctionEstimator(spy, mapping)
    assert est.custom_function_args is mapping
    out = est.predict([[1, 2], [3, 4]])
    np.testing.assert_array_equal(out, [5.0])
    frame, kwargs = spy.calls[0]
    pd.testing.assert_frame_equal(frame, pd.DataFrame([[1, 2], [3, 4]]))
    assert list(frame.columns) == [0, 1]
    assert kwargs == {"scale": 2, "injected": True}
    assert mapping == {"scale": 2}


def test_column_names_applied_to_arrays_and_lists():
    spy = Spy()
    est = CustomFunctionEstimator(spy, column_names=["a", "b", "c"])
    est.predict(np.zeros((2, 3)))
    est.predict([[1, 2, 3]])
    assert [list(call[0].columns) for call in spy.calls] == [["a", "b", "c"]] * 2


def test_other_input_passes_unchanged():
    spy = Spy()
    frame = pd.DataFrame({"x": [1.0], "y": [2.0], "z": [3.0]})
    CustomFunctionEstimator(spy, column_names=["a", "b"]).predict(frame)
    CustomFunctionEstimator(spy, column_names=["a"]).predict((1, 2))
    assert spy.calls[0][0] is frame and list(frame.columns) == ["x", "y", "z"]
    assert spy.calls[1][0] == (1, 2)


def test_column_count_mismatch():
    with pytest.raises(Exception) as info:
        CustomFunctionEstimator(Spy(), column_names=["a", "b"]).predict(np.zeros((2, 3)))
    assert type(info.value) is Exception and str(info.value) == SIZE_ERROR
    pipe = Pipeline([("scale", StandardScaler())])
    result = TransformerPipelineDeployer(pipe, column_names=["a", "b"]).predict(np.zeros((2, 3)))
    assert list(result) == [SIZE_ERROR]
    assert result[SIZE_ERROR] == repr(Exception(SIZE_ERROR))


def test_dataframe_result_becomes_label_row_array():
    def labelled(X):
        return pd.DataFrame({"low": X[0] * 1.5, "high": X[1] + 10})

    out = CustomFunctionEstimator(labelled).predict([[1, 2], [3, 4]])
    assert out.shape == (3, 2)
    assert out.tolist() == [["low", "high"], [1.5, 12], [4.5, 14]]


@pytest.mark.parametrize("result", [np.arange(3), pd.Series([1, 2]), 7, "text"])
def test_other_results_unchanged(result):
    assert CustomFunctionEstimator(lambda X: result).predict([[1]]) is result


def test_function_errors_and_none_arguments():
    def broken(X):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        CustomFunctionEstimator(broken).predict([[1]])
    est = CustomFunctionEstimator(Spy()).set_params(custom_function_args=None)
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        est.predict([[1]])


@pytest.mark.parametrize("cls, first", [(CustomFunctionEstimator, len),
                                        (TransformerPipelineDeployer, Pipeline([("s", StandardScaler())]))])
def test_fit_learns_nothing_and_ignores_y(cls, first):
    est = cls(first)
    assert est.fit([[1.0]]) is est and est.fit([[1.0]], [1.0]) is est
    assert est.__sklearn_is_fitted__()  # a pipeline ending with it predicts without fitting it


def test_deployer_storage():
    pipe = Pipeline([("scale", StandardScaler())])
    params = {"scale__with_mean": True}
    dep = TransformerPipelineDeployer(pipe, params, ["a"])
    assert list(vars(dep)) == ["pipeline", "predict_params", "column_names"]
    assert dep.pipeline is pipe and dep.predict_params is params and dep.sk_pipeline is pipe
    assert TransformerPipelineDeployer(pipe).predict_params == {}


def test_deployer_fits_on_every_call():
    dep = TransformerPipelineDeployer(Pipeline([("scale", MinMaxScaler())]))
    np.testing.assert_allclose(dep.predict(np.array([[0.0], [2.0], [4.0]])), [[0.0], [0.5], [1.0]])
    np.testing.assert_allclose(dep.score([[10.0], [20.0]]), [[0.0], [1.0]])
    np.testing.assert_allclose(dep.pipeline.named_steps["scale"].data_max_, [20.0])


def test_deployer_dataframe_and_tuple_results():
    pandas_pipe = Pipeline([("scale", MinMaxScaler())]).set_output(transform="pandas")
    out = TransformerPipelineDeployer(pandas_pipe, column_names=["u", "v"]).predict([[0.0, 1.0], [2.0, 3.0]])
    assert out.tolist() == [["u", "v"], [0.0, 0.0], [1.0, 1.0]]

    class TupleStep:
        def fit_transform(self, X, **kwargs):
            return X, "y-part"

    frame = pd.DataFrame({"a": [1, 2]})
    assert TransformerPipelineDeployer(TupleStep()).predict(frame) is frame


class Scale(TransformerMixin, BaseEstimator):
    def fit(self, X, y=None, factor=1.0):
        self.factor_ = factor
        return self

    def transform(self, X):
        return X * self.factor_


def test_deployer_passes_predict_params():
    dep = TransformerPipelineDeployer(Pipeline([("f", Scale())]), {"f__factor": 3})
    out = dep.predict(np.array([[1.0, 2.0]]))
    # The step scales the prepared data frame, whose columns are labelled 0 and 1.
    assert out.tolist() == [[0, 1], [3.0, 6.0]] and dep.pipeline.named_steps["f"].factor_ == 3
    assert dep.predict_params == {"f__factor": 3}


def test_deployer_failures_become_logged_dict(caplog):
    dep = TransformerPipelineDeployer(Pipeline([("scale", StandardScaler())]))
    with caplog.at_level(logging.ERROR, logger=cfe_module.__name__):
        result = dep.predict([["not", "numbers"]])
    (key, value), = result.items()
    assert "could not convert" in key and value.startswith("ValueError(")
    assert caplog.records and value in caplog.records[0].getMessage()
    dep.set_params(predict_params=None)
    (key, value), = dep.score([[1.0]]).items()
    assert key.endswith("argument after ** must be a mapping, not NoneType") and value.startswith("TypeError(")


def test_deployer_lets_interrupts_through():
    class Interrupting:
        def fit_transform(self, X):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        TransformerPipelineDeployer(Interrupting()).predict([[1]])


def test_deployer_params_clone_repr_set_params():
    pipe = Pipeline([("scale", StandardScaler())])
    dep = TransformerPipelineDeployer(pipe, column_names=["a"])
    params = dep.get_params(deep=False)
    assert params == {"column_names": ["a"], "predict_params": {}, "sk_pipeline": pipe}
    assert dep.get_params()["sk_pipeline__scale__with_mean"] is True
    copy = clone(dep)
    assert copy.pipeline is not pipe and isinstance(copy.pipeline, Pipeline)
    assert copy.column_names == ["a"] and copy.predict_params == {}
    assert list(vars(copy)) == ["pipeline", "predict_params", "column_names"]
    assert repr(dep).startswith("TransformerPipelineDeployer(") and "StandardScaler()" in repr(dep)
    other = Pipeline([("minmax", MinMaxScaler())])
    dep.set_params(sk_pipeline=other, sk_pipeline__minmax__clip=True)
    assert dep.pipeline is other and other.named_steps["minmax"].clip is True


def test_estimator_params_clone_repr():
    est = CustomFunctionEstimator(np.cumsum, {"axis": 0}, ["a", "b"])
    assert est.get_params() == {"custom_function": np.cumsum, "custom_function_args": {"axis": 0},
                                "column_names": ["a", "b"]}
    copy = clone(est)
    assert copy.custom_function is np.cumsum and copy.custom_function_args == {"axis": 0}
    assert clone(CustomFunctionEstimator(len)).custom_function_args == {}
    assert repr(CustomFunctionEstimator(len)) == "CustomFunctionEstimator(custom_function=<built-in function len>,\n" \
                                                 "                        custom_function_args={})"


def test_pickle_in_fresh_process(fresh_python, tmp_path):
    est = CustomFunctionEstimator(np.cumsum, {"axis": 0}, ["a", "b"])
    dep = TransformerPipelineDeployer(Pipeline([("scale", MinMaxScaler())]), column_names=["a", "b"])
    path = tmp_path / "objs.pkl"
    path.write_bytes(pickle.dumps((est, dep)))
    proc = fresh_python(f"""
        import pickle
        est, dep = pickle.loads(open({str(path)!r}, "rb").read())
        print(sorted(vars(dep)), est.predict([[1, 2], [3, 4]]).tolist(), dep.predict([[0, 2], [4, 6]]).tolist())
    """)
    assert proc.stdout.strip() == ("['column_names', 'pipeline', 'predict_params'] "
                                   "[['a', 'b'], [1, 2], [4, 6]] [[0.0, 0.0], [1.0, 1.0]]")
