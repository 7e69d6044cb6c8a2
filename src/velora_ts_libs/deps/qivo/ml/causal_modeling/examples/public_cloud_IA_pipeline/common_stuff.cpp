// Shared pieces for code that consumes feature files: dataset keys, model-input
// definitions from an encoding description, and 3-D scatter plots.
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {


// Walks descr once and takes one item from embed_dims per "discrete" entry and one from proj_dims
// per "vector" entry, so dimensions are matched by order of appearance within their kind, not by
// position in descr. With descr [("discrete", 10), ("vector", 5), ("discrete", 7)], embed_dims [4,
// 3] and no proj_dims the result is [("emb", 10, 4), ("vec", 5, None), ("emb", 7, 3)].
nb::object generate_data_definition(nb::object descr, nb::object embed_dims, nb::object proj_dims) {
    nb::list out;
    // None cannot be iterated, so an absent proj_dims is replaced by an empty list and the vector
    // entries then get None as their projection.
    nb::object proj = truthy(proj_dims) ? proj_dims : nb::object(nb::list());
    nb::object embed_it = nb::iter(embed_dims), proj_it = nb::iter(proj);
    nb::object next = global("next");
    for (nb::handle entry : descr) {
        std::size_t k = nb::len(entry);
        // A third element is accepted but not read here.
        check_assert(k == 2 || k == 3);
        nb::object kind = entry[nb::int_(0)], size = entry[nb::int_(1)];
        check_assert(is_str(kind) && is_int(size));
        if (eq(kind, nb::str("discrete"))) {
            // The None default turns an exhausted iterator into a value that can be tested:
            // running short of embedding dims ends in the error below, while running short of
            // projection dims is allowed.
            nb::object dim = next(embed_it, none());
            if (dim.is_none()) {
                // Both arguments are walked a second time for the message, so they should be
                // sequences and not one-shot iterators.
                nb::list dims, entries;
                for (nb::handle d : embed_dims) dims.append(global("str")(d));
                for (nb::handle e : descr)
                    entries.append(nb::str("{}/{}").attr("format")(e[nb::int_(0)], e[nb::int_(1)]));
                raise(PyExc_RuntimeError, "ERROR: count of embedding dims (" +
                                              nb::cast<std::string>(nb::str(",").attr("join")(dims)) +
                                              ") does not match source data '" +
                                              nb::cast<std::string>(nb::str(", ").attr("join")(entries)) + "'");
            }
            out.append(nb::make_tuple(nb::str("emb"), size, dim));
        } else if (eq(kind, nb::str("vector"))) {
            out.append(nb::make_tuple(nb::str("vec"), size, next(proj_it, none())));
        }
    }
    return out;
}

// Takes the three-element tuples that generate_data_definition builds: ("emb", 10, 4) and ("emb",
// 7, 3) give 7, and an empty list gives 0. Each third element has to be a number, since adding the
// None of an unprojected vector to an integer raises a TypeError.
nb::object get_total_input_dim(nb::object raw_input_def) {
    nb::object total = nb::int_(0);
    for (nb::handle entry : raw_input_def) {
        total = total + unpack(entry, 3)[2];
    }
    return total;
}

/// New figure of size (10, 8), cleared, with 3-D axes.
nb::object axes3d() {
    nb::object plt = global("plt");
    // The size has to be set before the figure is made, because pyplot reads the default size at
    // creation. The setting is process-wide and stays in force for later figures.
    plt.attr("rcParams")["figure.figsize"] = nb::make_tuple(10, 8);
    nb::object fig = plt.attr("figure")();
    plt.attr("clf")();
    // 111 means a grid of one row and one column, first cell, so the axes fill the figure.
    return fig.attr("add_subplot")(111, nb::arg("projection") = "3d");
}

// Indexes with a (rows, column) pair, so X must support two-axis indexing as a NumPy array does; a
// list of lists would fail.
nb::object column(nb::handle X, int c) {
    return X[nb::make_tuple(all_rows(), nb::int_(c))];
}

// Columns go to the axes in reverse order, 2 on x, 1 on y and 0 on z, so X needs at least three
// columns.
void show_3D_scatter(nb::object X, nb::object title, nb::object which_norm, nb::object dotsize) {
    nb::object plt = global("plt");
    nb::object ax = axes3d();
    plt.attr("gca")().attr("patch").attr("set_facecolor")("white");
    nb::object colors = global("matplotlib").attr("colors");
    // None is tested before the comparison with "log". Any value other than "log" selects the
    // linear Normalize; the chosen class is instantiated in the scatter call.
    nb::object norm =
        (!which_norm.is_none() && eq(which_norm, nb::str("log"))) ? colors.attr("LogNorm") : colors.attr("Normalize");
    ax.attr("scatter")(column(X, 2), column(X, 1), column(X, 0), nb::arg("cmap") = plt.attr("jet")(),
                       nb::arg("marker") = "s", nb::arg("s") = dotsize, nb::arg("norm") = norm());
    // Opaque light grey as red, green, blue and alpha, applied to the background pane of each of
    // the three axes.
    nb::object pane = nb::make_tuple(0.8, 0.8, 0.8, 1.0);
    for (const char* axis : {"xaxis", "yaxis", "zaxis"}) ax.attr(axis).attr("set_pane_color")(pane);
    plt.attr("title")(title);
    plt.attr("show")();
}

/// One colour per label value 0 .. max(labels), the largest label included.
void show_3D_scatter_color(nb::object X, nb::object labels, nb::object title, nb::object dotsize) {
    nb::object plt = global("plt"), np = global("np");
    nb::object ax = axes3d();
    nb::object colours = plt.attr("rcParams")["axes.prop_cycle"].attr("by_key")()["color"];
    // np.max raises on an empty array, so empty labels give -1: the loop body is skipped and bare
    // axes are shown.
    long long top = nb::len(labels) ? nb::cast<long long>(global("int")(np.attr("max")(labels))) : -1;
    for (long long v = 0; v <= top; ++v) {
        // np.where returns one index array per dimension; element 0 holds the row numbers of a
        // one-dimensional labels array. For labels [0, 2, 0] the rows are [0, 2] at v = 0, none at
        // v = 1 and [1] at v = 2.
        nb::object rows = np.attr("where")(np.attr("equal")(labels, v))[nb::int_(0)];
        nb::object sel = X[rows];
        // The label itself indexes the colour cycle, so a label keeps its colour even when lower
        // labels are absent from the data.
        ax.attr("scatter")(column(sel, 2), column(sel, 1), column(sel, 0), nb::arg("color") = colours[nb::int_(v)],
                           nb::arg("marker") = ".", nb::arg("s") = dotsize);
    }
    plt.attr("title")(title);
    plt.attr("show")();
}

}  // namespace

VELORA_MODULE(m) {
    // The functions above fetch matplotlib, plt and np by these names through global(), so a
    // renamed binding here has to be renamed there too.
    m.import("matplotlib.colors");
    m.import("matplotlib.pyplot", "plt");
    m.import("numpy", "np");
    static const char* keys[][2] = {{"TRAINSET_X_KEY", "X_train"},
                                    {"TRAINSET_Y_KEY", "Y_train"},
                                    {"TRAINSET_Y_ORIG_KEY", "Y_train_original"},
                                    {"TRAINSET_FILENAMES", "trainset_filenames"},
                                    {"TRAINSET_DESCR_KEY", "X_train_descr"},
                                    {"TRAINSET_Y_DESCR_KEY", "Y_train_descr"},
                                    {"TRAINSET_SIMID", "trainset_simid"},
                                    {"TRAINSET_JID", "trainset_jrnlid"},
                                    {"DEVSET_X_KEY", "X_dev"},
                                    {"DEVSET_Y_KEY", "Y_dev"},
                                    {"DEVSET_Y_ORIG_KEY", "Y_dev_original"},
                                    {"DEVSET_FILENAMES", "devset_filenames"},
                                    {"DEVSET_SIMID", "devset_simid"},
                                    {"DEVSET_JID", "devset_jrnlid"},
                                    {"METASET_X_KEY", "X_meta"},
                                    {"METASET_Y_KEY", "Y_meta"},
                                    {"METASET_Y_ORIG_KEY", "Y_meta_original"},
                                    {"METASET_FILENAMES", "metaset_filenames"},
                                    {"METASET_SIMID", "metaset_simid"},
                                    {"METASET_JID", "metaset_jrnlid"},
                                    {"TESTSET_X_KEY", "X_test"},
                                    {"TESTSET_Y_KEY", "Y_test"},
                                    {"TESTSET_Y_ORIG_KEY", "Y_test_original"},
                                    {"TESTSET_FILENAMES", "testset_filenames"},
                                    {"TESTSET_SIMID", "testset_simid"},
                                    {"TESTSET_JID", "testset_jrnlid"},
                                    {"X_STDSCALER", "x_stdscalerobj"},
                                    {"INP_STDSCALER", "inp_stdscalerobj"},
                                    {"INP_STDDIMS", "inp_stddims"},
                                    {"WORD_EMBED_LOOKUP", "word_embed_lookup"},
                                    {"W2V_WEMB_INDEX", "w2v_index"},
                                    {"W2V_WEMB_DATA", "w2v_data"}};
    // Publishes each pair as a module-level string constant, the first element being the
    // constant's name and the second its value.
    for (auto& k : keys) m.set(k[0], nb::str(k[1]));
    m.set("ZEROPAD_TOKEN", nb::int_(-1));
    m.def("generate_data_definition", generate_data_definition, {"descr", "embed_dims", arg("proj_dims") = none()},
          "Model-input definitions of an encoding description: (\"emb\", size, embedding dim) per "
          "\"discrete\" entry, (\"vec\", size, projection dim or None) per \"vector\" entry. The "
          "definitions feed an encoder-decoder model graph builder (build_model_graph).");
    m.def("get_total_input_dim", get_total_input_dim, {"raw_input_def"},
          "Sum of the third elements of the definitions.");
    m.def("show_3D_scatter", show_3D_scatter, {"X", arg("title") = "", arg("which_norm") = none(), arg("dotsize") = 20},
          "3-D scatter plot of the rows of X (columns 2, 1, 0 on the x, y, z axes).");
    m.def("show_3D_scatter_color", show_3D_scatter_color, {"X", "labels", arg("title") = "", arg("dotsize") = 20},
          "3-D scatter plot of the rows of X, one colour per label value.");
}
