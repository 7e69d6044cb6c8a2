/*
 * Walks the objects reachable from a freshly loaded root and raises pickle's UnpicklingError when
 * the stored state of a scikit-learn or scipy.sparse object contradicts itself.
 * check_sklearn_state drives the walk: kind_of turns a type into a bit mask from the names along
 * its MRO, and check_one sends the object to the matching checkers. Checkers for estimators mostly
 * compare widths and counts across the parts they hold, while nodes inside a held tree are checked
 * when the walk reaches that tree. State is read from instance dicts, from attributes of compiled
 * objects or from __getstate__, then compared as shapes, indices and links. A normal return means
 * that nothing was refused.
 */
#include "support/sklearn_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velora {

namespace {

// ---- reading state without running it ---------------------------------------------

std::string type_text(PyTypeObject* type, const char* attr) {
    // A failed lookup leaves a Python error pending, which has to be cleared before any further C
    // API call. Both a missing attribute and one that is not a string come back as "", so callers
    // need no error path.
    nb::object value = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attr));
    if (!value.is_valid()) {
        PyErr_Clear();
        return "";
    }
    return PyUnicode_Check(value.ptr()) ? nb::cast<std::string>(value) : std::string();
}

// The names are read from the type, not the instance, giving text such as
// "sklearn.tree._tree.Tree" for the refusal message.
std::string class_name(nb::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return type_text(type, "__module__") + "." + type_text(type, "__qualname__");
}

// Control does not come back from here. The checkers rely on that: code after a refusal uses the
// value as already checked, and members() ends on this call without a return statement.
[[noreturn]] void refuse(nb::handle obj, const std::string& why) {
    nb::object error = nb::module_::import_("pickle").attr("UnpicklingError");
    raise(error, nb::str(("Refusing to load '" + class_name(obj) + "': " + why).c_str()));
}

std::string num(long long v) {
    return std::to_string(v);
}

/// An attribute restored into the instance dict (invalid when absent); properties never run.
nb::object stored(nb::handle obj, const char* name) {
    // A zero tp_dictoffset means the instances carry no dict, so there is nothing to look up and
    // the result is invalid. A stored None is different: it comes back as a valid object, so
    // callers that accept None test for it separately.
    if (!Py_TYPE(obj.ptr())->tp_dictoffset) return nb::object();
    nb::dict d = instance_dict(obj);
    return d.contains(name) ? nb::object(d[name]) : nb::object();
}

/// An attribute of a compiled object (its own properties); invalid when absent.
nb::object compiled_attr(nb::handle obj, const char* name) {
    // Unlike stored(), this is a real attribute lookup, needed because a compiled object keeps its
    // fields outside any dict. A failure becomes an invalid object, which required_int and
    // integers then refuse.
    nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
    if (!value.is_valid()) PyErr_Clear();
    return value;
}

/// An integer (int, numpy integer; not bool-like floats) that fits a long long.
bool integer(nb::handle v, long long& out) {
    // Floats are turned away even when whole, and anything else must support __index__. A Python
    // bool passes, being an int subclass, and comes out as 0 or 1.
    if (!v.is_valid() || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return false;
    nb::object i = nb::steal(PyNumber_Index(v.ptr()));
    if (!i.is_valid()) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is both a legal value and the error marker, so the pending error tells them apart. A
    // value such as 2**63 sets the overflow flag instead.
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The bound `least` is inclusive: with least 1, a stored 0 is refused as "is 0, below 1". An
// invalid `v` counts as not an integer, so a missing attribute can be passed straight in.
long long required_int(nb::handle owner, nb::handle v, const char* what, long long least) {
    long long out = 0;
    if (!integer(v, out)) refuse(owner, std::string(what) + " is not an integer");
    if (out < least) refuse(owner, std::string(what) + " is " + num(out) + ", below " + num(least));
    return out;
}

// An invalid handle gives false, which lets callers pass the result of stored() without testing it
// first.
bool is_array(nb::handle v) {
    return v.is_valid() && is_instance(v, numpy().attr("ndarray"));
}

// Needs an object already known to have a shape, so callers test is_array first in the same
// condition or in an earlier step.
std::vector<long long> shape_of(nb::handle arr) {
    std::vector<long long> shape;
    for (nb::handle s : nb::object(arr.attr("shape"))) shape.push_back(nb::cast<long long>(s));
    return shape;
}

// Follows Python's tuple notation: {5} becomes "(5,)" and {2, 7, 4} becomes "(2, 7, 4)".
std::string shape_text(const std::vector<long long>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + num(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

/// An integer array's values as int64 (refused when it holds anything but integers).
I64View integers(nb::handle owner, nb::handle arr, const char* what) {
    // Kinds "i" and "u" are numpy's signed and unsigned integers, so float, bool and object arrays
    // stop here. The number of dimensions is not tested, which is why callers look at ndim
    // themselves.
    if (!is_array(arr)) refuse(owner, std::string(what) + " is not an array");
    std::string kind = nb::cast<std::string>(nb::object(arr.attr("dtype")).attr("kind"));
    if (kind != "i" && kind != "u") refuse(owner, std::string(what) + " does not hold integers");
    return as_i64(arr);
}

/// Records of a structured array, read field by field at their offsets.
struct Records {
    // `owner` is a borrowed handle used for refusal messages, so the object must outlive this
    // struct. `fields` is the dtype's mapping from a field name to its dtype and byte offset.
    RowsView rows;
    nb::handle owner;
    nb::object fields;

    // A plain dtype has None for `fields`, and a dtype holding Python objects would make the bytes
    // pointers instead of numbers. Both are refused before the rows are viewed as raw bytes.
    Records(nb::handle owner_, nb::handle arr, const char* what) : owner(owner_) {
        if (!is_array(arr) || shape_of(arr).size() != 1) refuse(owner, std::string(what) + " is not a 1-D record array");
        nb::object dtype = arr.attr("dtype");
        fields = dtype.attr("fields");
        if (fields.is_none() || truthy(dtype.attr("hasobject")))
            refuse(owner, std::string(what) + " is not a record array of numbers");
        rows = as_rows(arr);
        what_ = what;
    }
    std::size_t size() const { return rows.rows; }
    /// The byte offset of `name`, whose numpy type must be `type` ("<i8", "<u4", "|u1", "<f8").
    std::size_t offset(const char* name, const char* type) const {
        // The dtype string must match exactly, byte order and size included, because get() copies
        // raw bytes without converting them. If "left_child" is "<i8" at 0 and "right_child" is
        // "<i8" at 8, asking for the latter returns 8.
        if (!contains(fields, nb::str(name))) refuse(owner, what_ + " has no field '" + name + "'");
        nb::object f = fields[name];
        std::string t = nb::cast<std::string>(nb::object(f[0]).attr("str"));
        if (t != type) refuse(owner, what_ + " field '" + name + "' is " + t + ", not " + type);
        return nb::cast<std::size_t>(f[1]);
    }
    // `at` must come from offset() with a type string that matches T, and `i` must be below
    // size(), as neither is tested here. With 64-byte records, i = 2 and at = 8 reads from byte
    // 136. The copy goes through memcpy because a packed record may leave the field unaligned for
    // T.
    template <class T> T get(std::size_t i, std::size_t at) const {
        T v;
        std::memcpy(&v, rows.data + i * rows.row_bytes + at, sizeof v);
        return v;
    }

  private:
    std::string what_;
};

// ---- tree links --------------------------------------------------------------------

/// Whether nodes 0..n-1 form one tree under node 0: `split(i, left, right)` gives the children
/// of a split node (false for a leaf). Every node must be reached exactly once; `depth` is the
/// deepest level. Returns the reason it is not a tree, empty when it is.
template <class Split> std::string tree_links(std::size_t n, Split split, std::size_t& depth) {
    // Uses an explicit stack of (node, level) pairs, so a very deep tree does not deepen the call
    // stack. Nodes are marked when pushed. For 3 nodes with 0 linking to 1 and 2, both leaves,
    // `reached` ends at 3 and `depth` at 1.
    if (n == 0) return "it has no nodes";
    std::vector<unsigned char> seen(n, 0);
    std::vector<std::pair<std::size_t, std::size_t>> todo{{0, 0}};
    // The root counts as reached from the start, so a link back to node 0 is reported as a cycle.
    seen[0] = 1;
    std::size_t reached = 1;
    depth = 0;
    while (!todo.empty()) {
        auto [i, d] = todo.back();
        todo.pop_back();
        depth = std::max(depth, d);
        long long children[2];
        if (!split(i, children[0], children[1])) continue;
        for (long long c : children) {
            // This range test has to come before `seen[c]` is indexed. The sign is tested first
            // because a negative child would turn into a huge number in the unsigned comparison.
            if (c < 0 || static_cast<unsigned long long>(c) >= n)
                return "node " + num(i) + " links to node " + num(c) + " outside its " + num(n) + " nodes";
            if (seen[c]) return "node " + num(c) + " is reached twice (a cycle or a shared node)";
            seen[c] = 1;
            ++reached;
            todo.push_back({static_cast<std::size_t>(c), d + 1});
        }
    }
    // Catches nodes that no link leads to: if the root of a 5-node array has two leaves as
    // children, 2 nodes are left over. Repeats were already rejected, so `reached` counts distinct
    // nodes.
    if (reached != n) return num(n - reached) + " of its " + num(n) + " nodes are not reached from the root";
    return "";
}

/// The nodes of `owner` checked with tree_links (refused when they are not one tree), then
/// `each(i)` for every split node, which must split on a feature in [0, width) (width -1: any
/// feature from 0). Returns the depth.
template <class Split, class Feature, class Each>
std::size_t check_splits(nb::handle owner, std::size_t n, Split split, Feature feature, long long width, Each each) {
    // The links are proved to form a tree before any feature is looked at. Each split's feature is
    // then range-checked before `each(i)` runs, so the callback may use that feature as an index.
    std::size_t depth = 0;
    std::string why = tree_links(n, split, depth);
    if (!why.empty()) refuse(owner, why);
    for (std::size_t i = 0; i < n; ++i) {
        long long l, r;
        if (!split(i, l, r)) continue;
        long long f = feature(i);
        // With width 4 the features 0 to 3 pass and 4 is refused. A width of -1 switches off the
        // upper bound only.
        if (f < 0 || (width >= 0 && f >= width))
            refuse(owner, "node " + num(i) + " splits on feature " + num(f) + " of " + num(width));
        each(i);
    }
    return depth;
}

// ---- decision trees ----------------------------------------------------------------

/// sklearn.tree._tree.Tree: node links, split features below its n_features, thresholds,
/// class counts and depth. The value array's shape is checked by the class itself.
void check_tree(nb::handle tree) {
    // The counts come from the compiled object's own attributes, and the arrays from __getstate__
    // are then measured against them. An attribute that is missing or below its least value is
    // refused before any array is read.
    long long n_features = required_int(tree, compiled_attr(tree, "n_features"), "n_features", 1);
    long long n_outputs = required_int(tree, compiled_attr(tree, "n_outputs"), "n_outputs", 1);
    long long max_n_classes = required_int(tree, compiled_attr(tree, "max_n_classes"), "max_n_classes", 1);
    long long node_count = required_int(tree, compiled_attr(tree, "node_count"), "node_count", 1);
    long long max_depth = required_int(tree, compiled_attr(tree, "max_depth"), "max_depth", 0);
    I64View classes = integers(tree, compiled_attr(tree, "n_classes"), "n_classes");
    if (classes.ndim != 1 || static_cast<long long>(classes.rows) != n_outputs)
        refuse(tree, "n_classes holds " + num(classes.rows) + " counts for " + num(n_outputs) + " outputs");
    // The largest class count must equal max_n_classes, since that number sizes the last axis of
    // the value array. Counts {2, 3} need max_n_classes 3, and with 7 nodes the values must then
    // have shape (7, 2, 3).
    long long most = 0;
    for (std::size_t k = 0; k < classes.rows; ++k) {
        if (classes.data[k] < 1) refuse(tree, "output " + num(k) + " has " + num(classes.data[k]) + " classes");
        most = std::max<long long>(most, classes.data[k]);
    }
    if (most != max_n_classes) refuse(tree, "max_n_classes " + num(max_n_classes) + " differs from n_classes");
    nb::object state = tree.attr("__getstate__")();
    nb::object values = state["values"];
    std::vector<long long> want{node_count, n_outputs, max_n_classes};
    if (!is_array(values) || shape_of(values) != want)
        refuse(tree, "its value array is not of shape " + shape_text(want));
    // The record count is compared with node_count before any node is read, so the links below are
    // tested against the same number that the value array was.
    Records nodes(tree, state["nodes"], "its node array");
    if (static_cast<long long>(nodes.size()) != node_count)
        refuse(tree, "its node array holds " + num(nodes.size()) + " nodes, not " + num(node_count));
    std::size_t left = nodes.offset("left_child", "<i8"), right = nodes.offset("right_child", "<i8"),
                feature = nodes.offset("feature", "<i8"), threshold = nodes.offset("threshold", "<f8");
    auto split = [&](std::size_t i, long long& l, long long& r) {
        l = nodes.get<long long>(i, left), r = nodes.get<long long>(i, right);
        return !(l == -1 && r == -1);  // the leaf marker; one child alone fails the range test
    };
    auto feature_of = [&](std::size_t i) { return nodes.get<long long>(i, feature); };
    // The callback sees split nodes only, so a leaf may hold any threshold.
    std::size_t depth = check_splits(tree, nodes.size(), split, feature_of, n_features, [&](std::size_t i) {
        if (!std::isfinite(nodes.get<double>(i, threshold)))
            refuse(tree, "node " + num(i) + " has a threshold that is not finite");
    });
    // The recorded max_depth may exceed the measured depth but not fall below it, and node_count
    // caps it. With 15 nodes and a measured depth of 3, a max_depth of 5 passes while 2 or 16 is
    // refused.
    if (static_cast<long long>(depth) > max_depth || max_depth > node_count)
        refuse(tree, "max_depth " + num(max_depth) + " does not match its depth " + num(depth));
}

// Each value is its own bit because one class can match several table rows, or one row can set two
// bits, as the ball-tree rows do.
enum Kind : unsigned {
    kTree = 1u << 0,           // sklearn.tree._tree.Tree
    kBinaryTree = 1u << 1,     // KDTree / BallTree
    kBallTree = 1u << 2,       //   ... of the ball-tree module
    kMetric = 1u << 3,         // DistanceMetric
    kPredictor = 1u << 4,      // histogram gradient boosting TreePredictor
    kDecisionTree = 1u << 5,   // BaseDecisionTree estimators
    kForest = 1u << 6,         // BaseForest
    kIsolation = 1u << 7,      // IsolationForest
    kBoosting = 1u << 8,       // BaseGradientBoosting
    kHistBoosting = 1u << 9,   // BaseHistGradientBoosting
    kNeighbors = 1u << 10,     // NeighborsBase
    kDummyRegressor = 1u << 11,
    kDummyClassifier = 1u << 12,
    kSparse = 1u << 13,        // scipy.sparse compressed matrices
    kCoo = 1u << 14,           // scipy.sparse coordinate matrices
    kLibSVM = 1u << 15,        // BaseLibSVM (the libsvm-backed estimators)
    kKMeans = 1u << 16,        // _BaseKMeans
};

/// What a class is, from the names along its MRO (the classes a file can name are admitted by
/// module and name, so names identify them).
unsigned kind_of(PyTypeObject* type) {
    // Both names must match exactly. Subclasses are still recognised because their base appears in
    // the MRO: DecisionTreeClassifier is not listed, but its base BaseDecisionTree is.
    static const struct {
        const char *module, *qualname;
        unsigned kind;
    } known[] = {
        {"sklearn.tree._tree", "Tree", kTree},
        {"sklearn.neighbors._kd_tree", "BinaryTree64", kBinaryTree},
        {"sklearn.neighbors._kd_tree", "BinaryTree32", kBinaryTree},
        {"sklearn.neighbors._ball_tree", "BinaryTree64", kBinaryTree | kBallTree},
        {"sklearn.neighbors._ball_tree", "BinaryTree32", kBinaryTree | kBallTree},
        {"sklearn.metrics._dist_metrics", "DistanceMetric", kMetric},
        {"sklearn.ensemble._hist_gradient_boosting.predictor", "TreePredictor", kPredictor},
        {"sklearn.tree._classes", "BaseDecisionTree", kDecisionTree},
        {"sklearn.ensemble._forest", "BaseForest", kForest},
        {"sklearn.ensemble._iforest", "IsolationForest", kIsolation},
        {"sklearn.ensemble._gb", "BaseGradientBoosting", kBoosting},
        {"sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "BaseHistGradientBoosting", kHistBoosting},
        {"sklearn.neighbors._base", "NeighborsBase", kNeighbors},
        {"sklearn.dummy", "DummyRegressor", kDummyRegressor},
        {"sklearn.dummy", "DummyClassifier", kDummyClassifier},
        {"scipy.sparse._compressed", "_cs_matrix", kSparse},
        {"scipy.sparse._coo", "_coo_base", kCoo},
        {"sklearn.svm._base", "BaseLibSVM", kLibSVM},
        {"sklearn.cluster._kmeans", "_BaseKMeans", kKMeans},
    };
    unsigned kind = 0;
    PyObject* mro = type->tp_mro;
    if (!mro) return 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        std::string module = type_text(t, "__module__");
        // A cheap prefix filter: classes from other modules, such as object, skip the second
        // attribute lookup and the table scan.
        if (module.rfind("sklearn.", 0) != 0 && module.rfind("scipy.sparse", 0) != 0) continue;
        std::string qualname = type_text(t, "__qualname__");
        // Bits are collected over the whole MRO with no early exit, so a class that inherits from
        // two listed bases gets both.
        for (const auto& k : known)
            if (module == k.module && qualname == k.qualname) kind |= k.kind;
    }
    return kind;
}

/// The width of X a fitted estimator validates at predict (its n_features_in_).
long long fitted_width(nb::handle est) {
    // Called once a fitted attribute has been found, so a missing width is a contradiction here
    // and not a sign of an unfitted estimator.
    nb::object n = stored(est, "n_features_in_");
    if (!n.is_valid()) refuse(est, "it is fitted but records no n_features_in_");
    return required_int(est, n, "n_features_in_", 1);
}

/// A fitted decision tree: its Tree is as wide as the X it validates.
void check_decision_tree(nb::handle est) {
    nb::object tree = stored(est, "tree_");
    if (!tree.is_valid()) return;  // not fitted
    // The kind is tested before n_features is read, so the attribute is taken from a real Tree and
    // not from some other object with the same attribute.
    if (!(kind_of(Py_TYPE(tree.ptr())) & kTree)) refuse(est, "its tree_ is not a tree");
    long long width = fitted_width(est);
    // Together with check_tree, which keeps split features below n_features, this equality keeps
    // them within the columns of X. Neither check gives that alone.
    long long n_features = required_int(tree, compiled_attr(tree, "n_features"), "n_features", 1);
    if (n_features != width)
        refuse(est, "its tree_ splits " + num(n_features) + " features, its input has " + num(width));
}

/// The members of an ensemble, as a list (a list, tuple or object array).
nb::list members(nb::handle est, nb::handle value, const char* what) {
    // An object array is flattened, so a (100, 3) array of trees yields 300 members in one list.
    // Arrays without Python objects fall through to the refusal.
    if (is_list(value) || is_tuple(value)) return nb::list(nb::object(nb::borrow(value)));
    if (is_array(value) && nb::cast<bool>(nb::object(value.attr("dtype")).attr("hasobject")))
        return nb::list(nb::object(value.attr("ravel")()));
    refuse(est, std::string(what) + " is not a list of estimators");
}

/// The n_features_in_ of a member tree an ensemble calls without checking X.
long long member_width(nb::handle est, nb::handle member) {
    // Only the width that the member records is read. Whether its tree_ agrees with that width is
    // settled by check_decision_tree when the walk reaches the member itself.
    if (!(kind_of(Py_TYPE(member.ptr())) & kDecisionTree)) refuse(est, "a member is not a decision tree");
    return fitted_width(member);
}

/// Forests hand each tree their own validated X: every tree is exactly as wide.
void check_forest(nb::handle est) {
    // A forest without estimators_ is not fitted and passes. Once the attribute exists, the width
    // must exist too.
    nb::object trees = stored(est, "estimators_");
    if (!trees.is_valid()) return;
    long long width = fitted_width(est);
    for (nb::handle t : members(est, trees, "estimators_"))
        if (member_width(est, t) != width) refuse(est, "a member tree's width differs from " + num(width));
}

/// Isolation forests hand tree i the columns estimators_features_[i] (or all of X).
void check_isolation_forest(nb::handle est) {
    nb::object trees = stored(est, "estimators_");
    if (!trees.is_valid()) return;
    long long width = fitted_width(est);
    nb::list ts = members(est, trees, "estimators_");
    nb::object features = stored(est, "estimators_features_");
    // The lengths must agree because tree i is paired with column list i in the loop below.
    if (!features.is_valid() || !(is_list(features) || is_tuple(features)) || nb::len(features) != nb::len(ts))
        refuse(est, "estimators_features_ does not give one column list per tree");
    for (std::size_t i = 0; i < nb::len(ts); ++i) {
        nb::object cols = nb::borrow(features[i]);
        if (!is_array(cols) || shape_of(cols).size() != 1) refuse(est, "estimators_features_ holds a non-array");
        long long n = shape_of(cols)[0];
        // The smaller of the two numbers covers both ways a tree can be called. With 3 listed
        // columns and an X of width 10, a member may be at most 3 wide. A narrower one passes,
        // since its features still fall inside the columns.
        if (member_width(est, ts[i]) > std::min(n, width))
            refuse(est, "tree " + num(i) + " is wider than the " + num(std::min(n, width)) + " columns it is given");
    }
}

/// Gradient boosting: a (stages, K) array of regression trees of X's width, summed into
/// initial predictions that are K wide.
void check_boosting(nb::handle est) {
    nb::object trees = stored(est, "estimators_");
    if (!trees.is_valid()) return;
    if (!is_array(trees) || shape_of(trees).size() != 2 ||
        !nb::cast<bool>(nb::object(trees.attr("dtype")).attr("hasobject")))
        refuse(est, "estimators_ is not a 2-D array of trees");
    // K is the number of trees per stage. The cases below each derive the width of the initial
    // predictions in their own way and require it to equal K.
    long long K = shape_of(trees)[1];
    long long width = fitted_width(est);
    for (nb::handle t : members(est, trees, "estimators_"))
        if (member_width(est, t) != width) refuse(est, "a member tree's width differs from " + num(width));
    nb::object init = stored(est, "init_");
    if (!init.is_valid()) refuse(est, "it records no init_");
    long long per_iteration = required_int(est, stored(est, "n_trees_per_iteration_"), "n_trees_per_iteration_", 1);
    // With "zero" there is no estimator to measure, so n_trees_per_iteration_ is taken as the
    // width of the starting predictions. required_int has already held it at 1 or more, so an
    // array with K = 0 fails here as well.
    if (is_str(init)) {
        if (nb::cast<std::string>(init) != "zero") refuse(est, "init_ is an unknown string");
        if (per_iteration != K) refuse(est, "n_trees_per_iteration_ differs from the " + num(K) + " trees per stage");
        return;
    }
    unsigned kind = kind_of(Py_TYPE(init.ptr()));
    // A dummy regressor on one output predicts a single column, so only K = 1 fits it.
    if (kind & kDummyRegressor) {
        if (K != 1 || required_int(init, stored(init, "n_outputs_"), "n_outputs_", 1) != 1)
            refuse(est, "a regressor's stages must hold one tree on one output");
        return;
    }
    // For the two dummy estimators the prediction width follows from their stored attributes. Any
    // other init_ is refused because no width is derived for it here.
    if (!(kind & kDummyClassifier)) refuse(est, "its init_ estimator's predictions cannot be checked");
    if (required_int(init, stored(init, "n_outputs_"), "n_outputs_", 1) != 1)
        refuse(est, "its init_ estimator has several outputs");
    if (K == 1) return;  // one column: the positive class' probability
    nb::object loss = stored(est, "_loss");
    // For K above 1 the loss must be multiclass and both the class count and the prior must have K
    // entries: K = 3 needs n_classes_ 3 and class_prior_ of shape (3,). A loss without
    // is_multiclass counts as not multiclass.
    long long n_classes = required_int(init, stored(init, "n_classes_"), "n_classes_", 1);
    nb::object prior = stored(init, "class_prior_");
    if (!loss.is_valid() || !truthy(nb::getattr(loss, "is_multiclass", nb::bool_(false))) || n_classes != K ||
        !is_array(prior) || shape_of(prior) != std::vector<long long>{K})
        refuse(est, "its initial predictions are not as wide as its " + num(K) + " trees per stage");
}

// ---- histogram gradient boosting -------------------------------------------------

/// A TreePredictor's nodes: links, feature indices below `width` (when known), category
/// bitsets. `categorical` (when given) marks the features its estimator bins as categories.
void check_predictor(nb::handle pred, long long width, const std::vector<bool>* categorical) {
    nb::object raw = stored(pred, "raw_left_cat_bitsets"), binned = stored(pred, "binned_left_cat_bitsets");
    // -1 means that no array has been measured yet. After the loop it holds the smaller row count
    // of the two, so an accepted index fits both: with 4 and 3 rows, index 3 is refused.
    long long bitsets = -1;
    for (nb::handle b : {nb::handle(raw), nb::handle(binned)}) {
        // Each row is one set of 8 words of 32 bits, 256 bits in all. The exact dtype and second
        // axis are required, and the row count is left to the index test below.
        if (!is_array(b) || shape_of(b).size() != 2 || shape_of(b)[1] != 8 ||
            nb::cast<std::string>(nb::object(b.attr("dtype")).attr("str")) != "<u4")
            refuse(pred, "its category bitsets are not (n, 8) arrays of uint32");
        long long rows = shape_of(b)[0];
        bitsets = bitsets < 0 ? rows : std::min(bitsets, rows);
    }
    nb::object arr = stored(pred, "nodes");
    if (!arr.is_valid()) refuse(pred, "it has no nodes");
    Records nodes(pred, arr, "its node array");
    std::size_t left = nodes.offset("left", "<u4"), right = nodes.offset("right", "<u4"),
                leaf = nodes.offset("is_leaf", "|u1"), feature = nodes.offset("feature_idx", "<i8"),
                is_cat = nodes.offset("is_categorical", "|u1"), bitset = nodes.offset("bitset_idx", "<u4");
    // is_leaf alone decides whether a node splits, so the links of a leaf are ignored. The
    // unsigned links widen to long long and cannot be negative, which leaves the upper bound as
    // the test that matters.
    auto split = [&](std::size_t i, long long& l, long long& r) {
        l = nodes.get<std::uint32_t>(i, left), r = nodes.get<std::uint32_t>(i, right);
        return nodes.get<std::uint8_t>(i, leaf) == 0;
    };
    auto feature_of = [&](std::size_t i) { return nodes.get<long long>(i, feature); };
    check_splits(pred, nodes.size(), split, feature_of, width, [&](std::size_t i) {
        // Numeric splits return here, since bitset_idx only has to be valid where a node splits by
        // category.
        if (nodes.get<std::uint8_t>(i, is_cat) == 0) return;
        if (nodes.get<std::uint32_t>(i, bitset) >= static_cast<unsigned long long>(bitsets))
            refuse(pred, "node " + num(i) + " names category bitset " + num(nodes.get<std::uint32_t>(i, bitset)) +
                             " of " + num(bitsets));
        std::size_t f = static_cast<std::size_t>(feature_of(i));
        // A null pointer means the flags are unknown and skips this test. An empty vector is
        // different: every feature lies past its end, so any categorical split is refused. The
        // cast above relies on check_splits having already rejected negative features.
        if (categorical && (f >= categorical->size() || !(*categorical)[f]))
            refuse(pred, "node " + num(i) + " splits feature " + num(f) + " by category, which is not categorical");
    });
}

/// Histogram gradient boosting: every predictor against the estimator's width and binning.
void check_hist_boosting(nb::handle est) {
    nb::object predictors = stored(est, "_predictors");
    if (!predictors.is_valid()) return;
    long long width = fitted_width(est);
    // Stays empty when the estimator has no bin mapper or no flags, in which case check_predictor
    // accepts no categorical split.
    std::vector<bool> categorical;
    nb::object mapper = stored(est, "_bin_mapper");
    nb::object flags = mapper.is_valid() ? stored(mapper, "is_categorical_") : nb::object();
    if (flags.is_valid() && !flags.is_none()) {
        I64View v = integers(est, flags, "_bin_mapper.is_categorical_");
        if (v.ndim != 1 || static_cast<long long>(v.rows) != width)
            refuse(est, "_bin_mapper.is_categorical_ does not hold one flag per feature");
        for (std::size_t i = 0; i < v.rows; ++i) categorical.push_back(v.data[i] != 0);
    }
    if (!is_list(predictors)) refuse(est, "_predictors is not a list");
    for (nb::handle stage : predictors) {
        if (!is_list(stage) && !is_tuple(stage)) refuse(est, "_predictors holds a stage that is not a list");
        for (nb::handle pred : stage) {
            if (!(kind_of(Py_TYPE(pred.ptr())) & kPredictor)) refuse(est, "_predictors holds a non-predictor");
            // The walk later reaches the same predictor by itself and checks it again without a
            // width. Only this call ties its features and categories to the estimator.
            check_predictor(pred, width, &categorical);
        }
    }
}

// ---- neighbours --------------------------------------------------------------------

/// A distance metric's parameter arrays against the `width` of the data it measures (-1 when
/// not known: internal consistency only).
void check_metric(nb::handle metric, long long width) {
    nb::object state = metric.attr("__getstate__")();
    if (!is_tuple(state) || nb::len(state) < 3) refuse(metric, "its state is not (p, vec, mat)");
    nb::object vec = nb::borrow(state[1]), mat = nb::borrow(state[2]);
    if (!is_array(vec) || !is_array(mat) || shape_of(vec).size() != 1 || shape_of(mat).size() != 2)
        refuse(metric, "its parameters are not a vector and a matrix");
    long long n = shape_of(vec)[0];
    std::vector<long long> m = shape_of(mat);
    // Matching by prefix accepts names with a suffix such as "MahalanobisDistance64". The stem has
    // to start the name, so "EuclideanDistance64" does not match "SEuclideanDistance".
    std::string name = type_text(Py_TYPE(metric.ptr()), "__name__");
    auto named = [&](const char* stem) { return name.rfind(stem, 0) == 0; };
    if (named("MahalanobisDistance")) {
        // Squareness is required even when the width is unknown. With a width of 4, only a 4 by 4
        // matrix passes.
        if (m[0] != m[1]) refuse(metric, "its matrix " + shape_text(m) + " is not square");
        if (width >= 0 && m[0] != width)
            refuse(metric, "it measures " + num(m[0]) + " features, the data has " + num(width));
    } else if (named("SEuclideanDistance") || (named("MinkowskiDistance") && n > 0)) {
        // The vector holds one weight per feature. An empty one on a Minkowski metric means no
        // weights, so that case does not enter this branch.
        if (width >= 0 && n != width) refuse(metric, "it weighs " + num(n) + " features, the data has " + num(width));
    } else if (named("HaversineDistance") && width >= 0 && width != 2) {
        refuse(metric, "it measures 2 features, the data has " + num(width));
    }
}

/// A k-d or ball tree: index permutation, node ranges, bounds and its metric.
void check_binary_tree(nb::handle tree, bool ball) {
    // The state is a plain tuple read by position, so its length is checked up front to make
    // indexes up to 12 valid.
    nb::object state = tree.attr("__getstate__")();
    if (!is_tuple(state) || nb::len(state) < 13) refuse(tree, "its state is not that of a binary tree");
    nb::object data = nb::borrow(state[0]);
    if (!is_array(data) || shape_of(data).size() != 2) refuse(tree, "its data is not a 2-D array");
    long long n_samples = shape_of(data)[0], n_features = shape_of(data)[1];
    I64View idx = integers(tree, state[1], "idx_array");
    if (idx.ndim != 1 || static_cast<long long>(idx.rows) != n_samples)
        refuse(tree, "idx_array does not hold one index per sample");
    // Equal length, values in range and no repeats together prove a permutation: for 3 samples {2,
    // 0, 1} passes, while {2, 0, 2} stops at the second 2. The range test comes first because it
    // guards `seen[j]`.
    std::vector<unsigned char> seen(n_samples, 0);
    for (std::size_t i = 0; i < idx.rows; ++i) {
        long long j = idx.data[i];
        if (j < 0 || j >= n_samples || seen[j]) refuse(tree, "idx_array is not a permutation of the samples");
        seen[j] = 1;
    }
    long long n_levels = required_int(tree, state[5], "n_levels", 1);
    long long n_nodes = required_int(tree, state[6], "n_nodes", 1);
    // A full binary tree of 3 levels has 7 nodes. The limit of 62 is tested first because shifting
    // by 63 or more would overflow the signed 64-bit value.
    if (n_levels > 62 || n_nodes != (1LL << n_levels) - 1)
        refuse(tree, num(n_nodes) + " nodes do not fill " + num(n_levels) + " levels");
    Records nodes(tree, state[2], "node_data");
    if (static_cast<long long>(nodes.size()) != n_nodes) refuse(tree, "node_data does not hold its nodes");
    std::size_t start = nodes.offset("idx_start", "<i8"), end = nodes.offset("idx_end", "<i8"),
                leaf = nodes.offset("is_leaf", "<i8");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        long long a = nodes.get<long long>(i, start), b = nodes.get<long long>(i, end);
        // Ranges are half-open, so an empty one with a equal to b is allowed, and b may equal
        // n_samples.
        if (a < 0 || a > b || b > n_samples)
            refuse(tree, "node " + num(i) + " covers samples [" + num(a) + ", " + num(b) + ") of " + num(n_samples));
        // Children are found by position, at 2i+1 and 2i+2. With 7 nodes, node 2 has children 5
        // and 6, while node 3 would need node 8 and so must be marked as a leaf.
        if (nodes.get<long long>(i, leaf) == 0 && static_cast<long long>(2 * i + 2) >= n_nodes)
            refuse(tree, "node " + num(i) + " is not a leaf but has no children");
    }
    nb::object bounds = nb::borrow(state[3]);
    // A ball tree has one block of per-node bounds and a k-d tree has two. A k-d tree with 7 nodes
    // over 4 features therefore needs shape (2, 7, 4).
    std::vector<long long> want{ball ? 1 : 2, n_nodes, n_features};
    if (!is_array(bounds) || shape_of(bounds) != want)
        refuse(tree, "node_bounds is not of shape " + shape_text(want));
    nb::object metric = nb::borrow(state[11]);
    if (!(kind_of(Py_TYPE(metric.ptr())) & kMetric)) refuse(tree, "its metric is not a distance metric");
    // The walk follows containers and instance dicts, not the tuple that __getstate__ returns, so
    // the tree's metric is measured here, where the data width is also known.
    check_metric(metric, n_features);
    nb::object weights = nb::borrow(state[12]);
    if (!weights.is_none() && (!is_array(weights) || shape_of(weights) != std::vector<long long>{n_samples}))
        refuse(tree, "sample_weight does not hold one weight per sample");
}

/// Neighbour models: the fitted data and tree are as wide as the X they validate.
void check_neighbors(nb::handle est) {
    // Both a missing _fit_X and a stored None end the check early, before a width is required.
    nb::object fit_x = stored(est, "_fit_X");
    if (!fit_x.is_valid() || fit_x.is_none()) return;
    long long width = fitted_width(est);
    // The shape is read as an attribute and not through shape_of, because _fit_X may be a sparse
    // matrix instead of an array.
    nb::object shape = nb::getattr(fit_x, "shape", nb::none());
    if (shape.is_none() || nb::len(shape) != 2 || !eq(shape[1], nb::int_(width)))
        refuse(est, "_fit_X is not a 2-D array of " + num(width) + " columns");
    nb::object tree = stored(est, "_tree");
    if (tree.is_valid() && !tree.is_none()) {
        if (!(kind_of(Py_TYPE(tree.ptr())) & kBinaryTree)) refuse(est, "_tree is not a k-d or ball tree");
        // Only the width of the tree's data is compared here. Its permutation, node ranges and
        // bounds are checked by check_binary_tree when the walk reaches _tree.
        nb::object data = nb::borrow(nb::object(tree.attr("__getstate__")())[0]);
        if (!is_array(data) || shape_of(data).size() != 2 || shape_of(data)[1] != width)
            refuse(est, "_tree is not " + num(width) + " features wide");
    }
}

/// A sparse matrix: indices and pointers within its shape (scipy's own full checks).
void check_sparse(nb::handle matrix, bool coo) {
    try {
        // The two families name their consistency check differently. For compressed matrices,
        // full_check makes scipy examine the index values and not just the array lengths.
        if (coo)
            matrix.attr("_check")();
        else
            matrix.attr("check_format")(nb::arg("full_check") = true);
    } catch (nb::python_error& e) {
        // What is_exception does not accept is passed on unchanged, so it is not reported as bad
        // data.
        if (!is_exception(e)) throw;
        refuse(matrix, std::string("its index arrays are inconsistent (") + e.what() + ")");
    }
}

// ---- libsvm and k-means ------------------------------------------------------------

/// The length of axis `axis` of an array or sparse matrix (-1 when it has no such axis).
long long extent(nb::handle v, std::size_t axis) {
    // Works for dense and sparse values alike, since it only needs a shape tuple. The -1 for a
    // missing attribute or axis can never equal a real count, so the comparisons in check_libsvm
    // refuse it.
    nb::object shape = v.is_valid() ? nb::getattr(v, "shape", nb::none()) : nb::none();
    if (!is_tuple(shape) || nb::len(shape) <= axis) return -1;
    long long n = -1;
    return integer(shape[axis], n) ? n : -1;
}

/// The libsvm model predict builds from the estimator: as many support indices as support
/// vectors, class counts that add up to them, one row of dual coefficients per class pair
/// chain, one intercept (and probability pair) per class pair.
void check_libsvm(nb::handle est) {
    nb::object support = stored(est, "support_");
    if (!support.is_valid()) return;  // not fitted
    I64View idx = integers(est, support, "support_");
    long long l = static_cast<long long>(idx.rows);
    I64View counts = integers(est, stored(est, "_n_support"), "_n_support");
    // The class count is the length of _n_support. Three classes give 3 pairs, so with 9 support
    // vectors _dual_coef_ must be (2, 9) and _intercept_ must hold 3 values.
    long long n_class = static_cast<long long>(counts.rows), pairs = n_class * (n_class - 1) / 2;
    if (idx.ndim != 1 || counts.ndim != 1 || n_class < 2) refuse(est, "its support arrays are not 1-D");
    nb::object impl = stored(est, "_impl"), kernel = stored(est, "kernel");
    std::string type = impl.is_valid() && is_str(impl) ? nb::cast<std::string>(impl) : "";
    // Only the two classifier types have their counts summed: {3, 2, 4} must meet exactly 9
    // support indices. For other types just the number of entries is used.
    if (type == "c_svc" || type == "nu_svc") {
        long long total = 0;
        for (std::size_t i = 0; i < counts.rows; ++i) {
            if (counts.data[i] < 0) refuse(est, "_n_support holds a negative count");
            total += counts.data[i];
        }
        if (total != l) refuse(est, "_n_support adds up to " + num(total) + " of " + num(l) + " support vectors");
    }
    bool precomputed = kernel.is_valid() && is_str(kernel) && nb::cast<std::string>(kernel) == "precomputed";
    // With a precomputed kernel, support_ picks samples of the fitted kernel matrix, so its
    // indices must lie below the first entry of shape_fit_. For 100 fitted samples that is 0 to
    // 99. Other kernels use the stored vectors, so those are counted instead.
    if (precomputed) {
        nb::object fit_shape = stored(est, "shape_fit_");
        long long rows = 0;
        if (!fit_shape.is_valid() || !is_tuple(fit_shape) || nb::len(fit_shape) < 1 || !integer(fit_shape[0], rows))
            refuse(est, "shape_fit_ is not a shape");
        for (std::size_t i = 0; i < idx.rows; ++i)
            if (idx.data[i] < 0 || idx.data[i] >= rows) refuse(est, "support_ names a sample outside the kernel");
    } else if (extent(stored(est, "support_vectors_"), 0) != l) {
        refuse(est, "support_vectors_ does not hold its " + num(l) + " support vectors");
    }
    nb::object coef = stored(est, "_dual_coef_");
    if (extent(coef, 0) != n_class - 1 || extent(coef, 1) != l)
        refuse(est, "_dual_coef_ is not of shape " + shape_text({n_class - 1, l}));
    // A sparse matrix can report the full shape while storing fewer values, so its data array is
    // counted too: 3 classes and 9 support vectors need 18 entries. A dense array is already
    // settled by its shape.
    if (!is_array(coef) && extent(nb::getattr(coef, "data", nb::none()), 0) != (n_class - 1) * l)
        refuse(est, "_dual_coef_ does not hold every coefficient");
    if (extent(stored(est, "_intercept_"), 0) != pairs) refuse(est, "_intercept_ does not hold one value per pair");
    long long a = extent(stored(est, "_probA"), 0), b = extent(stored(est, "_probB"), 0);
    nb::object probability = stored(est, "probability");
    bool wants = probability.is_valid() && truthy(probability);
    // Two empty arrays are accepted while `probability` is off. Once it is on, both need one value
    // per pair. If both attributes are missing, their lengths of -1 fail the middle test.
    if (a != b || (a != 0 && a != pairs) || (wants && a != pairs))
        refuse(est, "_probA and _probB do not hold one value per class pair");
}

/// k-means: the centres are as wide as the X predict validates.
void check_kmeans(nb::handle est) {
    // No centres means not fitted. Otherwise at least one centre is required, so an empty (0,
    // width) array is refused.
    nb::object centers = stored(est, "cluster_centers_");
    if (!centers.is_valid()) return;
    long long width = fitted_width(est);
    if (!is_array(centers) || shape_of(centers).size() != 2 || shape_of(centers)[1] != width ||
        shape_of(centers)[0] < 1)
        refuse(est, "cluster_centers_ is not a 2-D array of " + num(width) + " columns");
}

// ---- the walk ----------------------------------------------------------------------

void check_one(nb::handle obj, unsigned kind) {
    // The tests are independent because several bits can be set at once. The exception is
    // isolation before forest: the else keeps an object with both bits from being held to the
    // forest's rule of equal widths.
    if (kind & kTree) check_tree(obj);
    if (kind & kBinaryTree) check_binary_tree(obj, (kind & kBallTree) != 0);
    // A metric or predictor met on its own has no known data width, so -1 limits the check to what
    // it can prove from its own state.
    if (kind & kMetric) check_metric(obj, -1);
    if (kind & kPredictor) check_predictor(obj, -1, nullptr);
    if (kind & kDecisionTree) check_decision_tree(obj);
    if (kind & kIsolation)
        check_isolation_forest(obj);
    else if (kind & kForest)
        check_forest(obj);
    if (kind & kBoosting) check_boosting(obj);
    if (kind & kHistBoosting) check_hist_boosting(obj);
    if (kind & kNeighbors) check_neighbors(obj);
    if (kind & (kSparse | kCoo)) check_sparse(obj, (kind & kCoo) != 0);
    if (kind & kLibSVM) check_libsvm(obj);
    if (kind & kKMeans) check_kmeans(obj);
}

}  // namespace

void check_sklearn_state(nb::handle root) {
    // Objects are identified by address, so shared ones are handled once and reference cycles end.
    std::unordered_set<PyObject*> seen;
    // Caches the mask per type, as kind_of reads names from each class in the MRO and a model may
    // hold thousands of objects of the same type.
    std::unordered_map<PyTypeObject*, unsigned> kinds;
    std::vector<nb::object> todo{nb::borrow(root)};
    nb::object ndarray = numpy().attr("ndarray");
    // Marking happens on insertion, not on removal, so an object with many referrers is queued
    // once. The borrowed reference keeps it alive while it waits.
    auto push = [&](nb::handle h) {
        if (h.is_valid() && seen.insert(h.ptr()).second) todo.push_back(nb::borrow(h));
    };
    // The root was put on the stack directly and not through push, so it is marked by hand.
    // Otherwise a cycle leading back to it would check it twice.
    seen.insert(root.ptr());
    while (!todo.empty()) {
        nb::object obj = std::move(todo.back());
        todo.pop_back();
        PyObject* p = obj.ptr();
        // These hold no parts that the walk needs to follow, so they are dropped before the kind
        // lookup.
        if (PyType_Check(p) || PyModule_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || PyLong_Check(p) ||
            PyFloat_Check(p))
            continue;
        auto found = kinds.find(Py_TYPE(p));
        unsigned kind = found != kinds.end() ? found->second : (kinds[Py_TYPE(p)] = kind_of(Py_TYPE(p)));
        // An object is checked before its parts are queued, so a mismatch between an estimator and
        // its tree is usually reported ahead of faults inside the tree.
        if (kind) check_one(obj, kind);
        if (PyDict_Check(p)) {
            // Keys are followed as well as values, since a tuple used as a key can hold further
            // objects.
            for (auto [key, value] : nb::borrow<nb::dict>(obj)) {
                push(key);
                push(value);
            }
        } else if (PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p)) {
            for (nb::handle item : obj) push(item);
        } else if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(ndarray.ptr()))) {
            // Numeric arrays hold no Python objects and end here. Object arrays are flattened
            // first, so tolist gives the elements themselves and not nested rows.
            if (nb::cast<bool>(nb::object(obj.attr("dtype")).attr("hasobject")))
                for (nb::handle item : nb::object(obj.attr("ravel")().attr("tolist")())) push(item);
            continue;
        } else if (type_text(Py_TYPE(p), "__qualname__") == "deque") {
            for (nb::handle item : obj) push(item);
        }
        // Reached by containers as well as plain objects, so attributes set on a list or dict
        // subclass are followed too. The dict is queued as an object of its own, and its entries
        // are pushed when it is popped.
        if (Py_TYPE(p)->tp_dictoffset) push(instance_dict(obj));
    }
}

}  // namespace velora
