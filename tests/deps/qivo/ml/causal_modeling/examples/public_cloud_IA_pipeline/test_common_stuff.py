import matplotlib

matplotlib.use("Agg")

import matplotlib.colors
import matplotlib.pyplot as plt
import numpy as np
import pytest

from velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline import common_stuff as cs


def test_constants():
    assert (cs.TRAINSET_X_KEY, cs.TRAINSET_JID, cs.W2V_WEMB_DATA, cs.ZEROPAD_TOKEN) == ("X_train", "trainset_jrnlid",
                                                                                       "w2v_data", -1)


@pytest.mark.parametrize("descr, embed, proj, expected", [
    ([("discrete", 5), ("vector", 3), ("discrete", 7)], [4, 6], None, [("emb", 5, 4), ("vec", 3, None), ("emb", 7, 6)]),
    ([("discrete", 5)], [8, 16], None, [("emb", 5, 8)]),
    ([["discrete", 5, "x"], ("other", 2), ("discrete", 3)], [1, 2], [], [("emb", 5, 1), ("emb", 3, 2)]),
    ([("vector", 3), ("vector", 4)], [], [9], [("vec", 3, 9), ("vec", 4, None)]),
])
def test_data_definition(descr, embed, proj, expected):
    assert cs.generate_data_definition(descr, embed, proj) == expected


def test_data_definition_errors():
    with pytest.raises(RuntimeError) as e:
        cs.generate_data_definition([("discrete", 10), ("discrete", 20), ("discrete", 5)], [8, 8])
    assert str(e.value) == ("ERROR: count of embedding dims (8,8) does not match source data "
                            "'discrete/10, discrete/20, discrete/5'")
    for bad in ([("discrete",)], [("discrete", 1, 2, 3)], [("discrete", 1.0)], [("discrete", np.int64(3))]):
        with pytest.raises(AssertionError):
            cs.generate_data_definition(bad, [1])


def test_total_input_dim():
    assert cs.get_total_input_dim([("emb", 5, 4), ("emb", 7, 6)]) == 10 and cs.get_total_input_dim([]) == 0
    with pytest.raises(TypeError):
        cs.get_total_input_dim([("vec", 3, None)])
    with pytest.raises(ValueError):
        cs.get_total_input_dim([("emb", 3)])


@pytest.mark.parametrize("which_norm, norm", [("log", matplotlib.colors.LogNorm), (None, matplotlib.colors.Normalize),
                                              ("lin", matplotlib.colors.Normalize)])
@pytest.mark.filterwarnings("ignore:No data for colormapping")
def test_scatter(which_norm, norm, monkeypatch):
    from mpl_toolkits.mplot3d import Axes3D
    seen = {}
    monkeypatch.setattr(plt, "show", lambda: seen.setdefault("fig", plt.gcf()))
    scatter = Axes3D.scatter
    monkeypatch.setattr(Axes3D, "scatter", lambda self, *a, **k: seen.setdefault("call", (a, k)) and scatter(self, *a, **k))
    X = np.random.default_rng(0).uniform(1, 2, (20, 3))
    cs.show_3D_scatter(X, "pts", which_norm=which_norm)
    ax = seen["fig"].axes[0]
    args, kwargs = seen["call"]
    np.testing.assert_array_equal(args[0], X[:, 2])
    assert ax.get_title() == "pts" and type(kwargs["norm"]) is norm and kwargs["marker"] == "s" and kwargs["s"] == 20
    assert plt.rcParams["figure.figsize"] == [10.0, 8.0] and plt.get_cmap().name == "jet"
    np.testing.assert_allclose(ax.xaxis.get_pane_color() if hasattr(ax.xaxis, "get_pane_color") else
                               ax.xaxis.pane.get_facecolor(), (0.8, 0.8, 0.8, 1.0))
    plt.close("all")


def test_scatter_colour_draws_every_label(monkeypatch):
    seen = {}
    monkeypatch.setattr(plt, "show", lambda: seen.setdefault("fig", plt.gcf()))
    X = np.arange(18, dtype=float).reshape(6, 3)
    cs.show_3D_scatter_color(X, np.array([0, 2, 2, 1, 0, 2]), title="c")
    ax = seen["fig"].axes[0]
    assert [len(c.get_offsets()) for c in ax.collections] == [2, 1, 3]
    plt.close("all")
    with pytest.raises(IndexError):
        cs.show_3D_scatter_color(X, np.array([0, 1, 2, 3, 4, 12]))
    plt.close("all")
