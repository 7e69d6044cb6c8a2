// SRU causal discovery: one statistical-recurrent-unit network per node of a vector-valued
// series, trained with sparsity-inducing proximal steps; the input-weight blocks of the trained
// networks give a weighted causal graph. Also the input adapter, the per-node model files and
// the prediction deviations on new data.
#include "support/integers.h"
#include "support/velora.h"

#include <string>
#include <vector>

using namespace velora;

namespace {

// Python modules and classes are fetched by name on each call. The names used in this way (np, pd,
// os, torch, srunet, SRUNet) are the ones VELORA_MODULE registers at the bottom, so a new global()
// call needs a matching import there unless it names a builtin such as range or sum.
nb::object pd() {
    return global("pd");
}
// Goes through the Python class rather than the C++ functions, so from_data and the 'sizes' branch
// call the registered methods with their Python signatures and defaults.
nb::object adapter() {
    return global("SRUInputDatatypeAdapter");
}

/// (T, n) = data.shape, with the interpreter's unpacking errors.
std::pair<nb::object, nb::object> rows_cols(nb::handle data) {
    auto shape = unpack(data.attr("shape"), 2);
    return {shape[0], shape[1]};
}

// Compares as Python objects because n comes straight from data.shape and is not a C++ integer.
bool len_is(nb::handle seq, nb::handle n) {
    return eq(nb::int_(nb::len(seq)), n);
}

// Both column levels carry these names whichever labels_kind is used, so a frame looks the same
// whether it came from an array or a DataFrame.
nb::list level_names() {
    nb::list names;
    names.append(nb::str("nodes"));
    names.append(nb::str("features"));
    return names;
}

// Rows are time points numbered 0 to T - 1. The index and the columns are both given explicitly,
// so pandas raises if either length disagrees with the array.
nb::object input_frame(nb::object data, nb::object T, nb::object columns) {
    nb::list index(global("range")(T));
    return pd().attr("DataFrame")(data, nb::arg("index") = index, nb::arg("columns") = columns);
}

// ---- SRUInputDatatypeAdapter ------------------------------------------------------------------

nb::object from_array(nb::object data, nb::object labels, nb::object labels_kind) {
    nb::object MultiIndex = pd().attr("MultiIndex");
    // labels is (nodes, features) and the last level varies fastest. Nodes a, b with features x, y
    // name four columns (a,x), (a,y), (b,x), (b,y), so an array with n other than 2 * 2 = 4 fails
    // the assertion. This order also keeps the columns of a node adjacent, which fit requires.
    if (eq(labels_kind, nb::str("product"))) {
        check_assert(nb::len(labels) == 2);
        nb::object n_nodes = nb::int_(nb::len(nb::object(labels[0]))),
                   n_features = nb::int_(nb::len(nb::object(labels[1])));
        auto [T, n] = rows_cols(data);
        check_assert(eq(n, n_nodes * n_features));
        nb::object columns = MultiIndex.attr("from_product")(labels, nb::arg("names") = level_names());
        return input_frame(data, T, columns);
    }
    if (eq(labels_kind, nb::str("tuples"))) {
        // Every label must be a (node, feature) pair; this is tested before pandas sees the list,
        // so a label of another length fails here and not inside from_tuples.
        bool pairs = true;
        for (nb::handle label : labels) pairs = pairs && nb::len(label) == 2;
        check_assert(pairs);
        nb::object columns = MultiIndex.attr("from_tuples")(labels, nb::arg("names") = level_names());
        auto [T, n] = rows_cols(data);
        check_assert(len_is(labels, n));
        return input_frame(data, T, columns);
    }
    // labels holds two parallel lists, the node of each column and the feature of each column.
    // Only their equal length is asserted; a mismatch with the number of data columns is raised by
    // the DataFrame constructor.
    if (eq(labels_kind, nb::str("arrays"))) {
        check_assert(nb::len(labels) == 2);
        check_assert(nb::len(nb::object(labels[0])) == nb::len(nb::object(labels[1])));
        nb::object columns = MultiIndex.attr("from_arrays")(labels, nb::arg("names") = level_names());
        auto [T, n] = rows_cols(data);
        return input_frame(data, T, columns);
    }
    // One label per column, each becoming a node with the sole feature feature_1, the same naming
    // from_dataframe gives to flat columns.
    if (eq(labels_kind, nb::str("single_feature"))) {
        auto [T, n] = rows_cols(data);
        check_assert(len_is(labels, n));
        nb::list features;
        features.append(nb::str("feature_1"));
        nb::object columns =
            MultiIndex.attr("from_product")(nb::make_tuple(labels, features), nb::arg("names") = level_names());
        return input_frame(data, T, columns);
    }
    // labels[k] is the number of features of node k + 1. Sizes [2, 1] need three columns and
    // produce (node_1, feature_1), (node_1, feature_2), (node_2, feature_1). A size of 0 adds no
    // column but still uses up a number, so [1, 0, 1] yields node_1 and node_3. Unequal sizes make
    // a valid frame here, though fit accepts only nodes with identical features.
    if (eq(labels_kind, nb::str("sizes"))) {
        auto [T, n] = rows_cols(data);
        check_assert(eq(global("sum")(labels), n));
        nb::list pairs;
        long long i = 0;
        for (nb::handle k : labels) {
            ++i;
            long long f = 0;
            for (nb::handle _ : global("range")(k)) {
                (void)_;
                ++f;
                pairs.append(nb::make_tuple(nb::str(("node_" + std::to_string(i)).c_str()),
                                            nb::str(("feature_" + std::to_string(f)).c_str())));
            }
        }
        // The generated pairs take the 'tuples' route, so its checks and frame construction are
        // not duplicated.
        return adapter().attr("from_array")(data, pairs, nb::arg("labels_kind") = "tuples");
    }
    raise(PyExc_ValueError,
          "labels_kind must be one of 'product', 'tuples', 'arrays', 'single_feature', 'sizes', not " +
              nb::cast<std::string>(nb::repr(labels_kind)));
}

// labels and labels_kind are not read: a DataFrame describes itself through its columns. They
// exist so that the signature lines up with the other two converters.
nb::object from_dataframe(nb::object data, nb::object labels, nb::object labels_kind) {
    if (is_instance(data.attr("columns"), pd().attr("MultiIndex"))) {
        nb::object copy = data.attr("copy")();
        // Two names are given, so set_names raises unless the columns have exactly two levels.
        // Whatever the levels were called before, they become nodes and features.
        copy.attr("columns").attr("set_names")(level_names(), nb::arg("inplace") = true);
        return copy;
    }
    // Flat columns: each column is a node with one feature, so columns a, b become (a, feature_1),
    // (b, feature_1).
    nb::list features;
    features.append(nb::str("feature_1"));
    nb::object nodes = data.attr("columns").attr("to_numpy")().attr("tolist")();
    nb::object columns =
        pd().attr("MultiIndex").attr("from_product")(nb::make_tuple(nodes, features), nb::arg("names") = level_names());
    nb::object copy = data.attr("copy")();
    // The new columns are assigned to the copy, so the caller's frame keeps its flat ones.
    nb::setattr(copy, "columns", columns);
    return copy;
}

// Dispatches on the type of data, subclasses included. For a DataFrame the labels are dropped; for
// an array they are required in practice, since a labels_kind of None matches no branch of
// from_array and ends in its ValueError.
nb::object from_data(nb::object data, nb::object labels, nb::object labels_kind) {
    if (is_instance(data, pd().attr("DataFrame"))) return adapter().attr("from_dataframe")(data);
    if (is_instance(data, global("np").attr("ndarray"))) return adapter().attr("from_array")(data, labels, labels_kind);
    nb::object class_name = data.type().attr("__name__");
    raise(PyExc_TypeError, "SRUInputDatatypeAdapter.from_data converts a pandas DataFrame or a numpy ndarray, not " +
                               nb::cast<std::string>(class_name));
}

// ---- SRU --------------------------------------------------------------------------------------

void sru_init(nb::object self, nb::object num_nodes, nb::object num_features, nb::object dim_stats, nb::object A,
              nb::object dim_iid_stats, nb::object dim_rec_stats, nb::object dim_final_stats,
              nb::object dim_rec_stats_feedback, nb::object mu1, nb::object mu2, nb::object batch_size,
              nb::object block_size, nb::object max_iters, nb::object learning_rate, nb::object learning_rate_gamma,
              nb::object learning_rate_update_gap, nb::object staggering_train_window, nb::object stopping_threshold,
              nb::object train_verbosity_level) {
    nb::setattr(self, "num_nodes", num_nodes);
    nb::setattr(self, "num_features", num_features);
    // Each network reads the features of all nodes but predicts those of one. With 3 nodes and 2
    // features that is 6 input channels and 2 output channels.
    nb::setattr(self, "n_inp_channels", num_nodes * num_features);
    nb::setattr(self, "n_out_channels", num_features);
    nb::setattr(self, "dim_stats", dim_stats);
    nb::setattr(self, "A", A);
    // Only None falls back to dim_stats; an explicit 0 is kept as given.
    auto or_stats = [&](nb::object v) { return eq(v, nb::none()) ? dim_stats : v; };
    nb::setattr(self, "dim_iid_stats", or_stats(dim_iid_stats));
    nb::setattr(self, "dim_rec_stats", or_stats(dim_rec_stats));
    nb::setattr(self, "dim_final_stats", or_stats(dim_final_stats));
    nb::setattr(self, "dim_rec_stats_feedback", or_stats(dim_rec_stats_feedback));
    nb::setattr(self, "mu1", mu1);
    nb::setattr(self, "mu2", mu2);
    nb::setattr(self, "batch_size", batch_size);
    nb::setattr(self, "block_size", block_size);
    nb::setattr(self, "max_iters", max_iters);
    nb::setattr(self, "learning_rate", learning_rate);
    nb::setattr(self, "learning_rate_gamma", learning_rate_gamma);
    nb::setattr(self, "learning_rate_update_gap", learning_rate_update_gap);
    nb::setattr(self, "staggering_train_window", staggering_train_window);
    nb::setattr(self, "stopping_threshold", stopping_threshold);
    nb::setattr(self, "train_verbosity_level", train_verbosity_level);
    // None marks the estimator as not fitted; fitted_nodes tests for it before models are saved or
    // loaded.
    nb::setattr(self, "nodename_list", nb::none());
}

/// Every block the training schedule can draw must lie inside the series (else training would
/// stop at a random iteration with an index error, or read from the wrong end).
void check_schedule(long long T, long long num_batches, nb::handle batch_size_obj, nb::handle block_size_obj,
                    bool stagger, nb::handle max_iters_obj) {
    const long long max_iters = to_index(max_iters_obj, "max_iters");
    // With no iterations no block is drawn, so the batch and block sizes are not examined at all.
    if (max_iters <= 0) return;
    const long long batch = to_index(batch_size_obj, "batch_size"), block = to_index(block_size_obj, "block_size");
    if (block < 2)
        raise(PyExc_ValueError,
              "block_size must be at least 2 (a block of k time points makes k - 1 predictions), got " +
                  std::to_string(block));
    // batches 1 .. last_batch are visited; without a whole batch every block comes from the first
    const long long last_batch = num_batches >= 1 ? std::min(num_batches, max_iters) : 1;
    // Without staggering each block starts exactly at its batch's start, so both offset bounds
    // stay 0.
    long long off_lo = 0, off_hi = 0;
    if (stagger) {
        const long long span = batch - block;  // offset = floor(u * span), 0 <= u < 1
        // A block longer than its batch gives a negative span, and the floor can then reach span
        // itself: batch 10 and block 20 allow offsets from -10 to 0. With a positive span u stays
        // below 1, so the largest offset is span - 1: batch 50 and block 20 allow 0 to 29.
        off_lo = span < 0 ? span : 0;
        off_hi = span > 0 ? span - 1 : 0;
    }
    long long lo = 0, hi = 0;
    // Block positions grow linearly with b, so the first and the last batch hold the extremes and
    // those between need no check. With batch 50, block 20, staggering and two batches, the first
    // covers 0 to 48 and the second 50 to 29 + 50 + 19 = 98. When last_batch is 1 the loop just
    // computes the same bounds twice.
    for (long long b : {1LL, last_batch}) {
        const long long first = (b - 1) * batch + off_lo, last = (b - 1) * batch + off_hi + block - 1;
        lo = b == 1 ? first : std::min(lo, first);
        hi = b == 1 ? last : std::max(hi, last);
    }
    // Both ends are inclusive time points. In the example above a series of 99 points passes with
    // hi = 98. A series of 30 points has no whole batch, yet its single batch can still reach 48,
    // so it is refused.
    if (lo < 0 || hi > T - 1)
        raise(PyExc_ValueError, "the series is too short for the training schedule: blocks of " +
                                    std::to_string(block) + " time points in batches of " + std::to_string(batch) +
                                    " can reach time points " + std::to_string(lo) + " to " + std::to_string(hi) +
                                    ", but the series has " + std::to_string(T) + " (0 to " + std::to_string(T - 1) +
                                    ")");
}

// Converts the data, validates its column layout, checks the schedule, then trains one network per
// node in column order. All validation comes before the first network is built, so bad input fails
// before any training time is spent.
nb::object sru_fit(nb::object self, nb::object data, nb::object labels, nb::object labels_kind) {
    nb::object torch = global("torch");
    nb::object frame = adapter().attr("from_data")(data, labels, labels_kind);

    // nodes in order of first appearance; the columns of one node must be adjacent
    nb::list dataframe_labels(nb::object(frame.attr("columns")));
    nb::list nodename_list;
    long long nodename_count = 0;
    nb::object previous;
    for (nb::handle pair : dataframe_labels) {
        nb::object node = pair[0];
        // Counts runs of equal neighbours, while nodename_list collects distinct labels. The two
        // agree only if no node returns after another: columns a, a, b, a give 3 runs but 2 labels
        // and fail the assertion below. previous is null only for the first column.
        if (!previous.is_valid() || !eq(node, previous)) ++nodename_count;
        if (!contains(nodename_list, node)) nodename_list.append(node);
        previous = node;
    }
    check_assert(nodename_count == (long long)nb::len(nodename_list));
    nb::dict feature_dict;
    for (nb::handle node : nodename_list) feature_dict[node] = nb::list();
    for (nb::handle pair : dataframe_labels) feature_dict[pair[0]].attr("append")(pair[1]);
    nb::object distinct = global("set")();
    // Tuples are hashable and ordered, so the set has one element only when every node has the
    // same features in the same order; (x, y) and (y, x) count as different. A frame without
    // columns leaves the set empty and fails too, so nodename_list[0] exists further down.
    for (nb::handle node : nodename_list) distinct.attr("add")(global("tuple")(feature_dict[node]));
    check_assert(nb::len(distinct) == 1);
    nb::setattr(self, "nodename_list", nodename_list);

    // Train on a contiguous float64 copy: the frame may hold ints or objects or be a read-only view.
    nb::object values =
        global("np").attr("array")(frame.attr("to_numpy")(), nb::arg("dtype") = global("np").attr("float64"),
                                   nb::arg("order") = "C", nb::arg("copy") = true);
    // The transpose makes rows channels and columns time points. compute_prediction_deviations
    // takes its tensor the other way round, with time in the rows.
    nb::object train_data = torch.attr("from_numpy")(values).attr("T");

    nb::object learning_rate = self.attr("learning_rate"), learning_rate_gamma = self.attr("learning_rate_gamma"),
               learning_rate_update_gap = self.attr("learning_rate_update_gap"),
               staggering_train_window = self.attr("staggering_train_window"),
               stopping_threshold = self.attr("stopping_threshold"),
               train_verbosity_level = self.attr("train_verbosity_level"), batch_size = self.attr("batch_size"),
               block_size = self.attr("block_size"), max_iters = self.attr("max_iters"), mu1 = self.attr("mu1"),
               mu2 = self.attr("mu2");

    nb::object device = torch.attr("device")(truthy(torch.attr("cuda").attr("is_available")()) ? "cuda" : "cpu");

    const std::size_t n_nodes = nb::len(nodename_list);
    const std::size_t n_features = nb::len(nb::object(feature_dict[nodename_list[0]]));
    nb::object n_inp_channels = self.attr("n_inp_channels"), n_out_channels = self.attr("n_out_channels");
    // The network sizes come from the constructor, the counts from the data. Together the two
    // assertions force num_nodes and num_features each to match the frame, not just their product.
    check_assert(eq(n_inp_channels, nb::int_(n_nodes * n_features)));
    check_assert(eq(n_out_channels, nb::int_(n_features)));

    nb::object T = values.attr("shape")[0];
    // The quotient is truncated to whole batches: 120 time points with batch size 50 give 2.
    nb::object num_batches = to_int(T / batch_size);
    check_schedule(nb::cast<long long>(T), nb::cast<long long>(num_batches), batch_size, block_size,
                   !eq(staggering_train_window, nb::int_(0)), max_iters);
    if (!eq(device.attr("type"), nb::str("cpu"))) train_data = train_data.attr("to")(device);

    nb::object srunet = global("srunet");
    nb::dict weight_dict, loss_pairs_dict, model_state_dict_dict, hidden_state_dict;
    // The first n_inp_channels columns of the input layer's weights belong to the series'
    // channels; later columns are cut off so that only these enter the causal graph.
    nb::object inputs = nb::slice(nb::none(), n_inp_channels, nb::none());
    nb::object all = all_rows();
    // Position of the node in column order, which tells train_SRUNet which node's channels are the
    // target. It must advance in step with nodename_list.
    long long predicted_nodeidx = 0;
    for (nb::handle node : nodename_list) {
        nb::object model = srunet
                               .attr("SRUNet")(n_inp_channels, n_out_channels, self.attr("dim_iid_stats"),
                                               self.attr("dim_rec_stats"), self.attr("dim_rec_stats_feedback"),
                                               self.attr("dim_final_stats"), self.attr("A"), device)
                               .attr("to")(device);
        std::vector<nb::object> trained =
            unpack(srunet.attr("train_SRUNet")(model, train_data, device, num_batches, batch_size, block_size,
                                               nb::int_(predicted_nodeidx), n_out_channels, max_iters, mu1, mu2,
                                               learning_rate, learning_rate_gamma, learning_rate_update_gap,
                                               staggering_train_window, stopping_threshold, train_verbosity_level),
                   2);
        // Everything stored below is read from the network that training returned, not from the
        // one built above.
        model = trained[0];
        nb::object weight = model.attr("lin_xr2phi").attr("weight")[nb::make_tuple(all, inputs)];
        // NumPy accepts only tensors that are on the CPU and detached from the gradient graph. The
        // clone gives the array storage of its own, separate from the live parameter.
        weight_dict[node] = weight.attr("detach")().attr("cpu")().attr("clone")().attr("numpy")();
        loss_pairs_dict[node] = trained[1];
        model_state_dict_dict[node] = model.attr("state_dict")();
        // The recurrent state is kept in its own dictionary because save_models writes it beside
        // the state_dict, and the 'model' mode of compute_prediction_deviations starts from it.
        hidden_state_dict[node] = model.attr("u_t_prev").attr("clone")();
        ++predicted_nodeidx;
    }
    // The device and the dictionaries are published only after every node has been trained, so an
    // exception during the loop leaves no half-filled dictionaries on the estimator.
    nb::setattr(self, "device", device);
    nb::setattr(self, "weight_dict", weight_dict);
    nb::setattr(self, "loss_pairs_dict", loss_pairs_dict);
    nb::setattr(self, "model_state_dict_dict", model_state_dict_dict);
    nb::setattr(self, "hidden_state_dict", hidden_state_dict);
    return self;
}

// Row i comes from the network that predicts node i: entry (i, j) is the norm of the weights
// through which node j's features enter it. Rows and columns both follow nodename_list. Needs the
// weight_dict set by fit.
nb::object sru_compute_weighted_graph(nb::object self) {
    nb::object nodename_list = self.attr("nodename_list");
    const std::size_t N = nb::len(nodename_list);
    nb::object F = self.attr("n_out_channels");
    const long long Fi = to_index(F, "n_out_channels");
    nb::object graph = global("np").attr("zeros")(nb::make_tuple(N, N));
    nb::object weight_dict = self.attr("weight_dict"), norm = global("np").attr("linalg").attr("norm");
    nb::object all = all_rows();
    std::size_t i = 0;
    for (nb::handle nodename : nodename_list) {
        nb::object NF = nb::int_(N) * F;
        std::string message = "Node:" + nb::cast<std::string>(nb::str(nodename)) +
                              ", expected weight matrix shape: " + nb::cast<std::string>(nb::str(F)) + " x " +
                              nb::cast<std::string>(nb::str(NF));
        nb::object W = weight_dict[nodename];
        nb::object shape = W.attr("shape");
        // rows: the outputs of the input layer; columns: every channel of every node
        check_assert(nb::len(shape) == 2 && eq(shape[0], self.attr("dim_iid_stats")) && eq(shape[1], NF),
                     message.c_str());
        for (std::size_t j = 0; j < N; ++j) {
            // Node j owns F adjacent columns, an arrangement fit has verified. With F = 2, node 1
            // owns columns 2 and 3. The norm of such a 2-D block is the Frobenius norm, so it is 0
            // exactly when every weight of the block is 0.
            nb::object block = W[nb::make_tuple(
                all, nb::slice(nb::int_((long long)j * Fi), nb::int_((long long)(j + 1) * Fi), nb::none()))];
            graph[nb::make_tuple(i, j)] = norm(block);
        }
        ++i;
    }
    // One divisor serves the whole matrix, so entries stay comparable across rows: with a largest
    // norm of 4, a norm of 1 becomes 0.25.
    return graph / global("np").attr("max")(graph);
}

/// The file of a node's model. Labels become file names, so a label that could name another
/// directory is refused.
nb::object model_path(nb::handle directory, nb::handle label) {
    // Labels need not be strings, so the check runs on their text; the integer label 7 leads to
    // model_7.pickle.
    std::string text = nb::cast<std::string>(nb::str(label));
    if (text == "." || text == ".." || text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
        text.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "node label " + nb::cast<std::string>(nb::repr(label)) +
                                    " cannot name a model file: it holds a path separator or NUL, or is '.' or '..'");
    return global("os").attr("path").attr("join")(directory, nb::str("model_{}.pickle").attr("format")(label));
}

/// The node labels of a fitted estimator (fit sets them, with the device and the trained states).
nb::object fitted_nodes(nb::object self, const char* method) {
    nb::object nodes = self.attr("nodename_list");
    if (nodes.is_none())
        raise(PyExc_TypeError, std::string("SRU.") + method +
                                   " needs a fitted estimator (its nodename_list, device and trained networks); "
                                   "nodename_list is None: call fit first");
    return nodes;
}

// Paths come in nodename_list order, and both callers walk that same list with a running index, so
// paths[i] belongs to the i-th label. One refused label raises before the caller touches any file.
nb::list model_paths(nb::object self, nb::object trained_model_dir, const char* method) {
    nb::list paths;
    for (nb::handle label : fitted_nodes(self, method)) paths.append(model_path(trained_model_dir, label));
    return paths;
}

void sru_save_models(nb::object self, nb::object trained_model_dir) {
    nb::list paths =
        model_paths(self, trained_model_dir, "save_models");  // every label checked before anything is written
    nb::object os = global("os");
    if (!truthy(os.attr("path").attr("exists")(trained_model_dir))) os.attr("makedirs")(trained_model_dir);
    nb::object states = self.attr("model_state_dict_dict"), hidden = self.attr("hidden_state_dict");
    std::size_t i = 0;
    for (nb::handle label : self.attr("nodename_list")) {
        // load_models reads back these same two keys, so renaming one here means changing it there
        // and losing the ability to read existing files.
        nb::dict model_data;
        model_data["state_dict"] = states[label];
        model_data["hidden_state"] = hidden[label];
        global("torch").attr("save")(model_data, paths[i++]);
    }
}

void sru_load_models(nb::object self, nb::object trained_model_dir) {
    nb::list paths = model_paths(self, trained_model_dir, "load_models");
    nb::object torch = global("torch");
    // The device is not stored in the files; it comes from the estimator, as do the node labels
    // and all network sizes. An instance fresh from the constructor therefore cannot load models.
    nb::object device = self.attr("device");
    nb::dict model_dict, hidden_state_dict;
    std::size_t i = 0;
    for (nb::handle label : self.attr("nodename_list")) {
        nb::object model =
            global("SRUNet")(self.attr("n_inp_channels"), self.attr("n_out_channels"), self.attr("dim_iid_stats"),
                             self.attr("dim_rec_stats"), self.attr("dim_rec_stats_feedback"),
                             self.attr("dim_final_stats"), self.attr("A"), device);
        // The files hold tensors only: load them without running pickled code.
        nb::object model_data =
            torch.attr("load")(paths[i++], nb::arg("map_location") = device, nb::arg("weights_only") = true);
        // Loading is strict by default: parameter names and shapes must match, so the estimator
        // needs the same dimensions as the one that saved the files.
        model.attr("load_state_dict")(model_data["state_dict"]);
        model.attr("eval")();
        if (!eq(device.attr("type"), nb::str("cpu"))) model.attr("to")(device);
        model_dict[label] = model;
        hidden_state_dict[label] = model_data["hidden_state"];
    }
    // Replaces both dictionaries only once every file has been read. fit does not fill model_dict,
    // so load_models must run before compute_prediction_deviations even on an estimator that has
    // just been trained.
    nb::setattr(self, "model_dict", model_dict);
    nb::setattr(self, "hidden_state_dict", hidden_state_dict);
}

// Returns one value per transition from step i to i + 1, so T rows give T - 1 values and fewer
// than two rows give an empty list. Steps run in time order because in 'keep' mode each prediction
// builds on the state left by the previous one.
nb::object sru_compute_prediction_deviations(nb::object self, nb::object test_data, nb::object concurrent_lists,
                                             nb::object hidden_state) {
    nb::object torch = global("torch"), linalg_norm = global("np").attr("linalg").attr("norm");
    nb::object services = self.attr("nodename_list");
    nb::dict service_to_idx;
    long long position = 0;
    for (nb::handle label : services) service_to_idx[label] = nb::int_(position++);
    const long long F = to_index(self.attr("n_out_channels"), "n_out_channels");
    nb::object device = self.attr("device");
    const bool on_host = eq(device.attr("type"), nb::str("cpu"));
    nb::list diff_norm_mean_list;
    const long long T = nb::cast<long long>(test_data.attr("shape")[0]);
    nb::object all = all_rows();
    for (long long i = 0; i + 1 < T; ++i) {
        // concurrent_lists[i] names the nodes scored at step i, so the list needs an entry for
        // each of the T - 1 steps, and its labels must be among the fitted ones. A node left out
        // does not run its network at that step. An empty entry yields nan, numpy's mean of an
        // empty list.
        nb::object current_services = concurrent_lists.is_none() ? services : nb::object(concurrent_lists[nb::int_(i)]);
        nb::list diff_norm_list;
        for (nb::handle label : current_services) {
            // The node's features sit at start to start + F - 1 of the full vector: position 2
            // with F = 2 selects entries 4 and 5.
            const long long start = nb::cast<long long>(service_to_idx[label]) * F;
            nb::object next_vector = test_data[nb::make_tuple(nb::int_(i + 1), all)]
                                              [nb::slice(nb::int_(start), nb::int_(start + F), nb::none())];
            next_vector = next_vector.attr("cpu")().attr("numpy")();
            nb::object model = self.attr("model_dict")[label];
            nb::object model_hidden_state = self.attr("hidden_state_dict")[label];
            // The state is reset inside the step loop, so 'model' and 'zero' make every prediction
            // from the same starting point. The clone keeps forward from working on the stored
            // state itself. With 'keep', or any other value, neither branch runs and u_t_prev
            // stays as the last forward left it, even across separate calls.
            if (eq(hidden_state, nb::str("model")))
                nb::setattr(model, "u_t_prev", model_hidden_state.attr("clone")());
            else if (eq(hidden_state, nb::str("zero")))
                nb::setattr(model, "u_t_prev", torch.attr("zeros_like")(model_hidden_state));
            model.attr("eval")();
            // The input is the full vector of all nodes, also when only some nodes are scored.
            nb::object x = test_data[nb::make_tuple(nb::int_(i), all)];
            if (!on_host) x = x.attr("to")(device);
            // The result is brought to the CPU and flattened so that it subtracts elementwise from
            // the observed slice of length F.
            nb::object predicted =
                model.attr("forward")(x).attr("detach")().attr("clone")().attr("cpu")().attr("numpy")().attr("ravel")();
            // Euclidean distance over the node's features: predicted (1, 2) against observed (4,
            // 6) gives sqrt(9 + 16) = 5.
            diff_norm_list.append(linalg_norm(next_vector - predicted));
        }
        diff_norm_mean_list.append(global("np").attr("mean")(diff_norm_list));
    }
    return diff_norm_mean_list;
}

}  // namespace

// The imports come first because the functions above look these names up when called, and because
// the SRU class below needs CausalityEstimator as its base while it is being defined.
VELORA_MODULE(m) {
    m.set("__doc__", nb::str("\nSRU algorithm implementation and interface classes\n"));
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import("os");
    m.import("torch");
    m.import("velora_ts_libs.deps.qivo");
    m.import_from("velora_ts_libs.deps.qivo.multi_time_series", {"multi_time_series"});
    m.import_from("velora_ts_libs.deps.qivo.time_series", {"time_series"});
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.datamodel", {"tes"});
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.estimators", {"CausalityEstimator"});
    m.import("velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet", "srunet");
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet", {"SRUNet", "train_SRUNet"});

    // from_dataframe is registered with def, unlike its two neighbours, so it is to be called on
    // the class, as from_data does; there the first argument is data itself.
    Class(m, "SRUInputDatatypeAdapter", {})
        .def_staticmethod("from_array", from_array, {"data", "labels", "labels_kind"},
                          "The SRU input frame of a 2-D array whose columns `labels` describes as `labels_kind` "
                          "('product', 'tuples', 'arrays', 'single_feature' or 'sizes').")
        .def("from_dataframe", from_dataframe, {"data", arg("labels") = none(), arg("labels_kind") = none()},
             "The SRU input frame of a DataFrame with two-level (node, feature) columns or one column per node.")
        .def_staticmethod("from_data", from_data, {"data", "labels", "labels_kind"},
                          "The SRU input frame of a DataFrame or of an array with its labels.")
        .finish();

    // Built as a Python list of floats because it serves as the default value of the A argument
    // and is handed unchanged to SRUNet.
    nb::list default_A;
    for (double a : {0.0, 0.01, 0.05, 0.1, 0.99}) default_A.append(nb::float_(a));
    Class(m, "SRU", {global("CausalityEstimator")},
          "Neural Granger causal discovery with statistical recurrent units.\n\n"
          "One SRU network per node predicts the node's feature vector at t+1 from the feature vectors of\n"
          "all nodes at t; entrywise (mu1) and group (mu2) soft-thresholding drive input weights that do\n"
          "not help the prediction to zero, and the norms of each node's input-weight block give the\n"
          "weighted causal graph.\n\n"
          "Parameters\n----------\n"
          "num_nodes : number of nodes N.\n"
          "num_features : values per node and time point F.\n"
          "dim_stats : dimension of every statistics vector whose own dimension is None (20).\n"
          "A : decay factors of the time scales of the recurrent statistics.\n"
          "dim_iid_stats, dim_rec_stats, dim_final_stats, dim_rec_stats_feedback : dimensions of the\n"
          "    statistics, per-scale summary, final feature and feedback vectors.\n"
          "mu1, mu2 : weights of the entrywise l1 penalty and of the group penalty on the input weights.\n"
          "batch_size, block_size : time points per batch, and per training block within a batch.\n"
          "max_iters : training iterations per node.\n"
          "learning_rate, learning_rate_gamma, learning_rate_update_gap : Adam's rate and its step decay.\n"
          "staggering_train_window : 0 starts every block at its batch's start; otherwise at a random offset.\n"
          "stopping_threshold : training stops after 10 iterations that moved the parameters less than this.\n"
          "train_verbosity_level : 0 prints nothing during training.\n\n"
          "Attributes\n----------\n"
          "nodename_list : node labels in column order.\n"
          "device : the torch device the networks were built for.\n"
          "weight_dict : node -> input-layer weights, ndarray of shape (dim_iid_stats, N * F).\n"
          "loss_pairs_dict : node -> loss record, tensor of shape (max_iters, 2).\n"
          "model_state_dict_dict : node -> state_dict of the trained network.\n"
          "hidden_state_dict : node -> recurrent state at the end of training.\n"
          "model_dict : node -> network rebuilt by load_models.")
        .def("__init__", sru_init,
             {"self",
              "num_nodes",
              "num_features",
              arg("dim_stats") = 20,
              arg("A") = default_A,
              arg("dim_iid_stats") = none(),
              arg("dim_rec_stats") = none(),
              arg("dim_final_stats") = none(),
              arg("dim_rec_stats_feedback") = none(),
              arg("mu1") = 0.0,
              arg("mu2") = 0.0,
              arg("batch_size") = 50,
              arg("block_size") = 20,
              arg("max_iters") = 1000,
              arg("learning_rate") = 0.001,
              arg("learning_rate_gamma") = 0.99,
              arg("learning_rate_update_gap") = 4,
              arg("staggering_train_window") = 1,
              arg("stopping_threshold") = 1e-05,
              arg("train_verbosity_level") = 0})
        .def("fit", sru_fit, {"self", "data", arg("labels") = none(), arg("labels_kind") = none()},
             "Train one network per node on data (a DataFrame, or an array described by labels and "
             "labels_kind); returns self.")
        .def("compute_weighted_graph", sru_compute_weighted_graph, {"self"},
             "The (N, N) causal graph: entry (i, j) is the influence of node j on node i, the largest entry 1.")
        .def("save_models", sru_save_models, {"self", "trained_model_dir"},
             "Write each node's network to trained_model_dir/model_<node>.pickle.")
        .def("load_models", sru_load_models, {"self", "trained_model_dir"},
             "Rebuild each node's network from trained_model_dir into model_dict and hidden_state_dict.")
        .def("compute_prediction_deviations", sru_compute_prediction_deviations,
             {"self", "test_data", arg("concurrent_lists") = none(), arg("hidden_state") = "keep"},
             "For every step of test_data (tensor of shape (T, N * F)), the mean over the scored nodes of the\n"
             "distance between the predicted and the observed next vector. hidden_state: 'keep' carries each\n"
             "network's state along, 'zero' predicts from a zero state, 'model' from the state at the end of\n"
             "training.")
        .finish();
}
