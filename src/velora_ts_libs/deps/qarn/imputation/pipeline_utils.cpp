// Evaluation of imputers: fold splitters that hide observed cells of a complete
// table (completely at random, at random, not at random, runs of fixed length,
// runs of Zipf-distributed length) and cross-validation that fits a fresh clone
// of an imputer on every masked copy and scores it against the hidden values.
//
// A fold is the pair (masked copy, reference). Splitters draw from Python's
// process-wide `random` (seeded once per run of split) and numpy's generators, in
// a fixed order of calls, so a run is reproducible from its seed.
#include "support/velora.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/imputers/python_random.hpp"

using namespace velora;
namespace ki = velora::imputers;
using namespace nb::literals;

namespace {

/// "%r" % repr(value): the representation of the representation text.
std::string rr(nb::handle value) {
    // The list ['a', 'a'] thus appears in a message inside double quotes, as "['a', 'a']".
    return nb::cast<std::string>(nb::repr(nb::repr(value)));
}
std::string str_of(nb::handle value) {
    return nb::cast<std::string>(nb::str(value));
}

// The abstract Number class covers Python's and numpy's scalar numbers, but not arrays, not even
// those with one element.
bool is_number(nb::handle obj) {
    return is_instance(obj, global("numbers").attr("Number"));
}
// Accepts numpy integers as well as int. A bool counts too, which is why masking_cv excludes it
// separately.
bool is_integral(nb::handle obj) {
    return is_instance(obj, global("numbers").attr("Integral"));
}
// Compares by value instead of testing truth: 0 counts as false, while None does not and therefore
// leaves a row unprotected in protected_rows.
bool equals_false(nb::handle flag) {
    return eq(flag, nb::bool_(false));
}

// ---- fit parameters and scoring ---------------------------------------------------------

nb::object index_param_value(nb::object X, nb::object v, nb::object indices) {
    // Sparse matrices count as array-like, as they always have for fit parameters.
    nb::object sparse = global("sp").attr("issparse");
    // Picks the rows `indices` of a fit parameter when it holds one value per sample of X;
    // anything else, such as a scalar or a list of another length, is returned unchanged.
    bool arraylike = truthy(global("_is_arraylike")(v)) || truthy(sparse(v));
    // The array test comes first because _num_samples raises for values without a length.
    if (!arraylike || !eq(global("_num_samples")(v), global("_num_samples")(X))) return v;
    // Not all sparse formats can be indexed by row (COO cannot), whereas CSR can.
    if (truthy(sparse(v))) v = v.attr("tocsr")();
    return global("_safe_indexing")(v, indices);
}

// Turns the accepted forms of `scoring` into a pair: a dict from name to scorer, and whether
// several metrics were asked for. A single scorer becomes {"score": scorer} with False, so callers
// can work with a dict in either case.
nb::object check_multimetric_scoring(nb::object estimator, nb::object scoring) {
    nb::object check_scoring = global("check_scoring");
    if (is_callable(scoring) || scoring.is_none() || is_str(scoring)) {
        nb::dict scorers;
        scorers["score"] = check_scoring(estimator, "scoring"_a = scoring);
        return nb::make_tuple(scorers, nb::bool_(false));
    }
    std::string generic =
        "scoring should either be a single string or callable for single metric evaluation or a list/tuple of "
        "strings or a dict of scorer name mapped to the callable for multiple metric evaluation. Got " +
        nb::cast<std::string>(nb::repr(scoring)) + " of type " + str_of(scoring.type());
    nb::dict scorers;
    if (is_list(scoring) || is_tuple(scoring) || is_set(scoring)) {
        const std::string prefix = "The list/tuple elements must be unique strings of predefined scorers. ";
        nb::object keys;
        // Building a set finds duplicates, but it needs hashable elements. The TypeError from,
        // say, a nested list is turned into the ValueError callers expect, and other errors pass
        // through.
        try {
            keys = py_set(scoring);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            raise(PyExc_ValueError, prefix);
        }
        // ["r2", "r2"] gives a set of 1 against a list of 2. Accepted, both entries would fall
        // under one key of the result.
        if (nb::len(keys) != nb::len(scoring))
            raise(PyExc_ValueError, prefix + "Duplicate elements were found in the given list. " + rr(scoring));
        if (nb::len(keys) == 0) raise(PyExc_ValueError, prefix + "Empty list was given. " + rr(scoring));
        bool all_str = true, any_callable = false;
        for (nb::handle k : keys) {
            all_str = all_str && is_str(k);
            any_callable = any_callable || is_callable(k);
        }
        // The two messages differ because a callable in a list is a likely mistake with a simple
        // remedy: a dict that gives it a name.
        if (!all_str) {
            if (any_callable)
                raise(PyExc_ValueError, prefix +
                                            "One or more of the elements were callables. Use a dict of score name "
                                            "mapped to the scorer callable. Got " +
                                            rr(scoring));
            raise(PyExc_ValueError, prefix + "Non-string types were found in the given list. Got " + rr(scoring));
        }
        // Loops over the original list and not the set, so the scorers keep the caller's order.
        for (nb::handle name : scoring) scorers[name] = check_scoring(estimator, "scoring"_a = name);
        return nb::make_tuple(scorers, nb::bool_(true));
    }
    if (is_dict(scoring)) {
        bool all_str = true;
        for (nb::handle k : scoring) all_str = all_str && is_str(k);
        if (!all_str)
            raise(PyExc_ValueError,
                  "Non-string types were found in the keys of the given dict. scoring=" + rr(scoring));
        if (nb::len(scoring) == 0) raise(PyExc_ValueError, "An empty dict was passed. " + rr(scoring));
        // The values may be scorer names or callables; check_scoring resolves both.
        for (auto [key, value] : nb::borrow<nb::dict>(scoring))
            scorers[key] = check_scoring(estimator, "scoring"_a = value);
        return nb::make_tuple(scorers, nb::bool_(true));
    }
    raise(PyExc_ValueError, generic);
}

/// scorer(estimator, X_test[, y_test]) as a plain number where .item() makes one.
nb::object call_scorer(nb::handle scorer, nb::object estimator, nb::object X_test, nb::object y_test) {
    // Without y_test the scorer is called with two arguments, so scorers that take no reference
    // work too.
    nb::object score =
        y_test.is_none() ? nb::borrow(scorer)(estimator, X_test) : nb::borrow(scorer)(estimator, X_test, y_test);
    // A numpy scalar or one-element array becomes a plain Python number. An array of several
    // elements makes item() raise ValueError; it is then kept as it is, and the caller's number
    // check rejects it.
    if (nb::hasattr(score, "item")) {
        try {
            score = score.attr("item")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return score;
}

[[noreturn]] void not_a_number(nb::handle score, const std::string& who) {
    raise(PyExc_ValueError, "scoring must return a number, got " + str_of(score) + " (" + str_of(score.type()) +
                                ") instead. (scorer=" + who + ")");
}

// Calls the scorers in dict order and stops at the first result that is not a number, naming that
// scorer in the error.
nb::object multimetric_score(nb::object estimator, nb::object X_test, nb::object y_test, nb::object scorers) {
    nb::dict scores;
    for (auto [name, scorer] : nb::borrow<nb::dict>(scorers)) {
        nb::object score = call_scorer(scorer, estimator, X_test, y_test);
        scores[name] = score;
        if (!is_number(score)) not_a_number(score, str_of(name));
    }
    return scores;
}

nb::object score(nb::object estimator, nb::object X_test, nb::object y_test, nb::object scorer,
                 nb::object is_multimetric) {
    // With several metrics `scorer` is a dict, otherwise a single callable. The lookup goes
    // through the module's namespace, so a replacement put there is used.
    if (truthy(is_multimetric)) return global("_multimetric_score")(estimator, X_test, y_test, scorer);
    nb::object result = call_scorer(scorer, estimator, X_test, y_test);
    if (!is_number(result)) not_a_number(result, nb::cast<std::string>(nb::repr(scorer)));
    return result;
}

// Turns one dict per fold into one array per metric: [{"a": 1}, {"a": 3}] gives {"a": [1, 3]}. The
// keys are those of the first fold, so the list must not be empty and the other folds need the
// same keys.
nb::object aggregate_score_dicts(nb::object scores) {
    nb::dict out;
    nb::object first = scores[0];
    for (nb::handle key : first) {
        nb::list values;
        for (nb::handle d : scores) values.append(d[key]);
        out[key] = global("np").attr("asarray")(values);
    }
    return out;
}

// ---- the splitters ------------------------------------------------------------------------

void print_settings(nb::object self, std::initializer_list<const char*> names) {
    for (const char* name : names) py_print(self.attr(name));
}

/// Cells of `reference` that may be hidden: not NaN, not the marker. Returns the
/// pair of index arrays np.where gives.
nb::object eligible_cells(nb::object reference, nb::object missing_value) {
    nb::object npm = global("np");
    // Both tests are needed. NaN differs from everything, itself included, so the comparison alone
    // would let NaN cells through when the marker is NaN. For [[1, NaN], [-1, 4]] with marker -1,
    // the cells (0, 0) and (1, 1) remain.
    nb::object keep = ~npm.attr("isnan")(reference) & not_equal(reference, missing_value);
    return npm.attr("where")(keep);
}

/// Candidate cells: eligible cells outside the protected rows and, when `ignore` is
/// truthy, outside its columns. Returns (rows, columns) arrays in eligible order.
std::pair<nb::object, nb::object> candidate_cells(nb::object rows, nb::object cols, nb::list protected_rows,
                                                  nb::object ignore) {
    nb::object npm = global("np");
    // Starts from a mask that keeps everything and narrows it, so either exclusion can be skipped
    // on its own.
    nb::object keep = npm.attr("ones")(nb::len(rows), "dtype"_a = "bool");
    if (nb::len(protected_rows)) keep = keep & ~npm.attr("isin")(rows, protected_rows);
    // The conversion to a list matters for sets, which numpy's isin would treat as one single
    // element. An empty collection excludes nothing.
    if (!ignore.is_none() && truthy(ignore)) keep = keep & ~npm.attr("isin")(cols, global("list")(ignore));
    // The boolean mask preserves the row-by-row order of np.where. Draws are positions in this
    // order, so changing it would change the folds of a given seed.
    return {rows[keep], cols[keep]};
}

// ---- draws of random.sample ------------------------------------------------------------

/// Whether the C++ draws were checked against the interpreter's random.sample when the module loaded.
bool g_native_sample = false;

// Reads the tuple that Python's Random.getstate returns: the format version 3, then 624 state
// words followed by the index, then the stored Gaussian value. Any other layout returns false,
// which sends the callers back to Python's own sampling.
bool read_state(nb::handle state, ki::MersenneState& ms, nb::object& gauss) {
    if (!is_tuple(state) || nb::len(state) != 3 || !eq(state[0], nb::int_(3))) return false;
    nb::object words = state[1];
    if (!is_tuple(words) || nb::len(words) != 625) return false;
    for (int i = 0; i < 624; ++i) ms.mt[i] = static_cast<std::uint32_t>(nb::cast<unsigned long>(words[i]));
    ms.index = static_cast<int>(nb::cast<long>(words[624]));
    // Sampling does not use this value. It is carried along so that the restored state keeps it
    // for a later gauss call.
    gauss = state[2];
    return true;
}

// The inverse of read_state: the same version, 625 integers and Gaussian value, in the form
// setstate accepts.
nb::object state_of(const ki::MersenneState& ms, nb::object gauss) {
    nb::list words;
    for (int i = 0; i < 624; ++i) words.append(nb::int_(ms.mt[i]));
    words.append(nb::int_(ms.index));
    return nb::make_tuple(nb::int_(3), nb::tuple(words), gauss);
}

/// random.sample(range(n), k) made on the generator `inst` in C++; false when its
/// state is not the one this code reads.
bool native_sample(nb::handle inst, std::uint64_t n, std::uint64_t k, std::int64_t* out) {
    ki::MersenneState ms;
    nb::object gauss;
    // A refusal comes before anything has been changed, so the caller can draw from the same
    // generator in Python with the same outcome as if this had not been tried. `out` must have
    // room for k values.
    if (!read_state(inst.attr("getstate")(), ms, gauss)) return false;
    {
        // The draws work on a local copy of the state and a plain buffer, so the interpreter lock
        // is not needed.
        nb::gil_scoped_release nogil;
        ki::sample_range(ms, n, k, out);
    }
    // Writing the state back advances the Python generator past these draws; without it the next
    // fold would repeat them.
    inst.attr("setstate")(state_of(ms, gauss));
    return true;
}

/// At load: the C++ draws serve only if they equal the interpreter's, state included.
bool check_native_sample() {
    // Works on Random instances of its own, so loading the module does not disturb the
    // process-wide generator.
    nb::object Random = import_name("random", "Random");
    // The cases reach the different paths of random.sample: 10 of 10 shrinks a pool, 7 of 100
    // remembers the positions already taken, 0 draws nothing, and a range above 2^33 needs more
    // than 32 random bits per draw.
    const std::uint64_t cases[][2] = {{10, 10}, {100, 7}, {5000, 30}, {1000000, 300}, {3, 0}, {(1ull << 33) + 5, 5}};
    for (auto& c : cases) {
        // Both generators start from the same state, one drawn from in C++ and the other in
        // Python. The seed is derived from the case: 5000 % 1000 + 17 = 17.
        nb::object a = Random(nb::int_(static_cast<long>(c[0] % 1000 + 17))), b = Random();
        b.attr("setstate")(a.attr("getstate")());
        std::vector<std::int64_t> out(c[1]);
        if (!native_sample(a, c[0], c[1], out.data())) return false;
        nb::object want = b.attr("sample")(global("range")(nb::int_(static_cast<unsigned long long>(c[0]))),
                                           nb::int_(static_cast<unsigned long long>(c[1])));
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!eq(want[nb::int_(i)], nb::int_(out[i]))) return false;
        // Equal samples are not enough. If the states differed afterwards, the following draws of
        // a seeded run would diverge.
        if (!eq(a.attr("getstate")(), b.attr("getstate")())) return false;
    }
    return true;
}

/// True when random.sample is the interpreter's own Random.sample of the module's generator.
bool standard_sample(nb::handle random, nb::handle* inst) {
    // Fast draws are only allowed when they cannot be told apart from random.sample. The checks
    // below rule out a replaced sample function, a generator of another class and a different way
    // of drawing integers; any failed check leaves the work to Python.
    if (!g_native_sample || !nb::hasattr(random, "_inst")) return false;
    nb::object Random = random.attr("Random");
    nb::object generator = random.attr("_inst");
    nb::object sample = random.attr("sample");
    // sample must be the bound method of this very generator, or advancing the generator's state
    // would not match what a call of random.sample does.
    if (!generator.type().is(Random) || !nb::hasattr(sample, "__self__") || !sample.attr("__self__").is(generator))
        return false;
    // The C++ draws stand for the variant that builds integers from getrandbits; another
    // _randbelow would consume the generator differently.
    if (!sample.attr("__func__").is(Random.attr("sample")) ||
        !Random.attr("_randbelow").is(Random.attr("_randbelow_with_getrandbits")))
        return false;
    *inst = generator;
    return true;
}

/// Positions 0..n-1 drawn as random.sample(range(n), k) draws them (the same draws
/// as on any sequence of n items), as a numpy array in draw order.
nb::object draw_positions(Py_ssize_t n, nb::object k) {
    // Uses the C++ draws when standard_sample allows them and falls back to random.sample
    // otherwise. Both ways give the same positions and leave the generator in the same state, so
    // the choice affects only the speed.
    nb::object random = global("random");
    nb::handle inst;
    if (standard_sample(random, &inst)) {
        // Refuses a fractional k with a TypeError instead of truncating it.
        Py_ssize_t count = nb::cast<Py_ssize_t>(global("operator").attr("index")(k));
        // Checked before the array is allocated and the kernel runs, with the error random.sample
        // raises for such a k.
        if (count < 0 || count > n) raise(PyExc_ValueError, "Sample larger than population or is negative");
        nb::object idx = global("np").attr("empty")(count, "dtype"_a = "int64");
        // The address of the array's own buffer, valid while idx is alive. The array is
        // uninitialized until native_sample fills it, and it is discarded if that returns false.
        std::int64_t* out =
            reinterpret_cast<std::int64_t*>(nb::cast<std::uintptr_t>(idx.attr("__array_interface__")["data"][0]));
        if (native_sample(inst, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(count), out)) return idx;
    }
    return global("np").attr("asarray")(random.attr("sample")(global("range")(n), k), "dtype"_a = "int64");
}

/// Cells of an index list, as (rows, columns) arrays; the list itself is built
/// only when someone reads it.
struct Cells {
    // Two parallel arrays of equal length: entry i of both together is one cell. The gap splitters
    // can list a cell more than once.
    nb::object rows, cols;
    nb::list as_list() const {
        nb::object list = global("list");
        return nb::list(global("zip")(list(rows), list(cols)));
    }
};

/// The candidate cells that random.sample(candidates, k) picks, in draw order.
Cells draw_cells(nb::object rows, nb::object cols, nb::object k) {
    // Drawing positions instead of (row, column) pairs avoids building a list of all candidates.
    // Positions [2, 0] on rows [0, 1, 4] and columns [1, 1, 0] pick the cells (4, 0) and (0, 1).
    nb::object idx = draw_positions(nb::len(rows), k);
    return {rows[idx], cols[idx]};
}

/// The fold from a reference and the hidden positions: (index list, index list)
/// with return_index, otherwise (masked copy, reference).
nb::object fold_of(nb::object self, nb::object reference, const Cells& hidden) {
    // In index mode no masked copy is made, and both halves of the fold are the same list object.
    if (truthy(self.attr("return_index"))) {
        nb::list index = hidden.as_list();
        return nb::make_tuple(index, index);
    }
    // The conversion to float is needed because an integer array cannot hold NaN, the default
    // marker. The reference keeps its own type.
    nb::object masked = reference.attr("copy")().attr("astype")(global("float"));
    if (nb::len(hidden.rows)) masked[nb::make_tuple(hidden.rows, hidden.cols)] = self.attr("missing_value");
    return nb::make_tuple(masked, reference);
}

/// The kept positions of an index list: rows below length - 1 (last row
/// protected) or below length, in list order.
Cells trim(const Cells& hidden, Py_ssize_t rows, nb::object last_nullable) {
    // Gap cells are computed by adding to the start row, so they can run past the table. With 10
    // rows and a protected last row, a gap at rows 7, 8, 9 keeps 7 and 8. Without this cut, a row
    // beyond the end would fail as an index.
    nb::object keep = less(hidden.rows, nb::int_(equals_false(last_nullable) ? rows - 1 : rows));
    return {hidden.rows[keep], hidden.cols[keep]};
}

/// Settings read once per run of split.
struct Run {
    // `extra` depends on the masking: the gap length for Consecutive, the table of lengths and
    // probabilities for Variable, and unset for Observed.
    nb::object X, impute_size, missing_value, random_state, first_nullable, last_nullable, extra;
    long n_splits = 0, done = 0;
    bool started = false;
};

// Observed hides single cells, Consecutive gaps of one fixed length, and Variable gaps whose
// lengths are drawn from a distribution.
enum class Masking { Observed, Consecutive, Variable };

/// Protected rows of a fold for the class's rule.
nb::list protected_rows(Masking kind, const Run& run, Py_ssize_t rows) {
    // These rows are excluded as drawn cells or gap starts. Row 0 cannot be reached by a gap from
    // elsewhere, as gaps run downwards, but the last row can.
    nb::list p;
    if (equals_false(run.first_nullable)) p.append(nb::int_(0));
    if (!equals_false(run.last_nullable)) return p;
    if (kind == Masking::Consecutive) {
        Py_ssize_t n = nb::cast<Py_ssize_t>(run.extra);
        // Excludes the last n rows as starts. With 10 rows and n = 3 these are 9, 8 and 7, so the
        // lowest possible start is row 6, whose gap ends at row 8 and leaves row 9 untouched.
        for (Py_ssize_t i = 0; i <= n - 2; ++i) p.append(nb::int_(rows - 1 - i));
        p.append(nb::int_(rows - n));
    } else {
        // For Variable the length is not known when the start is drawn, so only the last row is
        // excluded here, and trim shortens a gap that reaches it.
        p.append(nb::int_(rows - 1));
    }
    return p;
}

/// Number of cells (Observed) or gaps (the others) a fold aims at.
nb::object count_of(nb::object impute_size, Py_ssize_t candidates, nb::object per_gap, bool gaps) {
    nb::object ceil = global("math").attr("ceil");
    // The type decides the meaning: 1 is one cell, 1.0 is all candidates. As a number of cells, 10
    // with gaps of 3 gives ceil(3.33) = 4 gaps.
    if (is_integral(impute_size)) {
        if (!gaps) return impute_size;
        return ceil(global("float")(impute_size) / per_gap);
    }
    // As a share, 0.1 of 95 candidates is 9.5, hence 10 cells, or with gaps of 2, 4.75 and hence 5
    // gaps. The rounding comes after the division so that it happens only once.
    nb::object target = impute_size * nb::int_(candidates);
    if (gaps) target = target / per_gap;
    return global("int")(ceil(target));
}

// Builds one fold: find the eligible cells, remove the protected ones, draw cells or gap starts,
// extend starts to gaps, and hand the result to fold_of. It continues the random stream that
// observed_split seeded, so folds of one run differ and their order matters.
nb::object observed_fold(nb::object self, Masking kind, Run& run) {
    // The copy is handed out as the reference, so a consumer that changes it does not alter X or
    // the following folds.
    nb::object reference = run.X.attr("copy")();
    nb::object xy = eligible_cells(reference, run.missing_value);
    nb::object rows_arr = xy[0], cols_arr = xy[1];
    const Py_ssize_t rows = nb::cast<Py_ssize_t>(reference.attr("shape")[0]);
    nb::list protect = protected_rows(kind, run, rows);
    // Only ImputationKFold stores enable_debug on the instance. The test of the kind must come
    // first, or the other splitters would fail on the absent attribute.
    const bool debug = kind == Masking::Observed && truthy(self.attr("enable_debug"));
    if (debug) {
        py_print("data:\n", reference);
        py_print("removed index list: \n", protect);
        py_print("xy:\n", xy);
        py_print("xy[0]:\n", rows_arr);
        py_print("xy[1]:\n", cols_arr);
        py_print("init_idx:\n", nb::list(global("zip")(global("list")(rows_arr), global("list")(cols_arr))));
    }
    // Variable accepts a single column only, so there are no other columns to choose between.
    nb::object ignore = kind == Masking::Variable ? nb::none() : self.attr("columns_to_ignore");
    auto [cand_rows, cand_cols] = candidate_cells(rows_arr, cols_arr, protect, ignore);
    const Py_ssize_t n_cand = nb::len(cand_rows);
    nb::object npm = global("np");
    if (kind == Masking::Observed) {
        Cells hidden = draw_cells(cand_rows, cand_cols, count_of(run.impute_size, n_cand, nb::none(), false));
        if (debug) {
            py_print(hidden.as_list());
            py_print(nb::int_(rows));
        }
        return fold_of(self, reference, hidden);
    }
    if (kind == Masking::Consecutive) {
        // The starts, then every start's next cell, then the cells two rows on, ...
        nb::object n = run.extra;
        // Only the start has to be a candidate. The cells below it belong to the gap even if they
        // are already missing or lie in another start's gap, so the number of distinct hidden
        // cells can be below the target.
        Cells starts = draw_cells(cand_rows, cand_cols, count_of(run.impute_size, n_cand, n, true));
        const Py_ssize_t gap = nb::cast<Py_ssize_t>(n);
        nb::list row_blocks, col_blocks;
        // Starts at rows 2 and 5 with a gap of 2 give the rows 2, 5, 3, 6, each block with the
        // same columns.
        for (Py_ssize_t i = 0; i < gap; ++i) {
            row_blocks.append(starts.rows + nb::int_(i));
            col_blocks.append(starts.cols);
        }
        Cells hidden{npm.attr("concatenate")(row_blocks), npm.attr("concatenate")(col_blocks)};
        return fold_of(self, reference, trim(hidden, rows, run.last_nullable));
    }
    // Variable-length gaps: starts from `random`, lengths from a numpy generator seeded afresh per fold.
    nb::object dist = run.extra;
    // The expected gap length, used to turn a number of cells into a number of gaps. The default
    // table has a mean of about 1.48, so 10 cells ask for ceil(6.8) = 7 gaps.
    nb::object mean = (dist["length"] * dist["percentage"]).attr("sum")();
    const bool integer_branch = is_integral(run.impute_size);
    nb::object m = count_of(run.impute_size, n_cand, mean, true);
    Cells starts = draw_cells(cand_rows, cand_cols, m);
    // With a fixed random_state, folds of equal gap count get the same sequence of lengths; what
    // changes from fold to fold is the starts, which come from the running `random` stream.
    nb::object rng = npm.attr("random").attr("default_rng")("seed"_a = run.random_state);
    // Draws one length per start, paired by position. numpy requires the percentages to sum to 1.
    nb::object lengths = rng.attr("choice")(dist["length"], "size"_a = m, "p"_a = dist["percentage"]);
    nb::object start_rows = npm.attr("column_stack")(nb::make_tuple(starts.rows, starts.cols));
    const Py_ssize_t n_starts = nb::len(starts.rows);
    if (integer_branch)
        for (Py_ssize_t no = 0; no < n_starts; ++no)
            py_print("number: ", nb::int_(no), start_rows[nb::int_(no)], lengths[nb::int_(no)]);
    // Every start's gap follows the starts, start by start: rows s .. s + L - 1. A gap
    // of length 1 is listed again only in the integer branch.
    nb::object counts = npm.attr("asarray")(lengths);
    // The starts are hidden on their own, so a zero count loses no cell: lengths [1, 3] become [0,
    // 3] here. The difference shows in the index list, where the integer branch lists such a start
    // twice.
    if (!integer_branch) counts = npm.attr("where")(greater(counts, nb::int_(1)), counts, 0);
    // Safe casting refuses fractional lengths with an error instead of cutting them to whole rows.
    counts = counts.attr("astype")("int64", "casting"_a = "safe");
    nb::object total = counts.attr("sum")();
    // Computes all gaps without a loop. For counts [2, 3], `first` is [0, 0, 2, 2, 2], and
    // subtracting it from 0..4 gives the offsets [0, 1, 0, 1, 2]. Starts at rows 4 and 9 then
    // yield the rows 4, 5, 9, 10, 11.
    nb::object first = npm.attr("repeat")(npm.attr("cumsum")(counts) - counts, counts);
    nb::object offsets = npm.attr("arange")(total) - first;
    Cells hidden{
        npm.attr("concatenate")(nb::make_tuple(starts.rows, npm.attr("repeat")(starts.rows, counts) + offsets)),
        npm.attr("concatenate")(nb::make_tuple(starts.cols, npm.attr("repeat")(starts.cols, counts)))};
    return fold_of(self, reference, trim(hidden, rows, run.last_nullable));
}

/// A lazy run of split: settings, checks and seeding happen at the first fold.
/// split(X, y=None, groups=None) of the splitters that hide observed cells, by their masking.
nb::object observed_split(Masking kind, nb::object self, nb::object X, nb::object, nb::object) {
    // The state lives behind a shared pointer because the iterator's function is const and has to
    // remember its progress between calls.
    auto run = std::make_shared<Run>();
    run->X = X;
    return make_iterator([self, run, kind]() -> nb::object {
        if (!run->started) {
            run->started = true;
            nb::object X = run->X;
            // The number of dimensions is tested first, since shape[1] does not exist for a
            // one-dimensional array.
            if (kind == Masking::Observed && !(eq(X.attr("ndim"), nb::int_(2)) && le(nb::int_(1), X.attr("shape")[1])))
                raise(PyExc_ValueError, "Expects a matrix as an input");
            if (kind == Masking::Variable && !(eq(X.attr("ndim"), nb::int_(2)) && eq(X.attr("shape")[1], nb::int_(1))))
                raise(PyExc_ValueError, "timeseries KFold expects a single-column matrix as an input");
            // These settings are fixed for the run once the first fold is requested, while
            // return_index and columns_to_ignore are read again for each fold.
            run->impute_size = self.attr("impute_size");
            run->missing_value = self.attr("missing_value");
            run->random_state = self.attr("random_state");
            run->n_splits = nb::cast<long>(global("operator").attr("index")(self.attr("n_splits")));
            run->first_nullable = self.attr("first_nullable");
            run->last_nullable = self.attr("last_nullable");
            if (kind == Masking::Consecutive) {
                run->extra = self.attr("n_consecutive");
                // Checked here and not in the constructor, so a bad length surfaces at the first
                // fold. A gap of 1 would be a single cell, which is what Observed hides.
                if (lt(run->extra, nb::int_(2))) raise(PyExc_ValueError, "Expect the consecutive length at least 2");
            } else if (kind == Masking::Variable) {
                run->extra = self.attr("consecutive_dist");
            }
            // Seeded once and before any draw. Seeding for each fold would make all folds of a run
            // identical. Other code that uses `random` between two folds shifts the later ones.
            global("random").attr("seed")(run->random_state);
        }
        // An empty object, as distinct from None, ends the iteration.
        if (run->done >= run->n_splits) return nb::object();
        ++run->done;
        return observed_fold(self, kind, *run);
    });
}

// ImputationKFold

void ikf_init(nb::object self, nb::object n_iteration, nb::object random_state, nb::object impute_size,
              nb::object missing_value, nb::object first_nullable, nb::object last_nullable, nb::object enable_debug,
              nb::object return_index, nb::object columns_to_ignore) {
    nb::setattr(self, "impute_size", impute_size);
    nb::setattr(self, "missing_value", missing_value);
    nb::setattr(self, "random_state", random_state);
    // Stored as n_splits because get_n_splits of scikit-learn's base class reads that name, as
    // observed_split does.
    nb::setattr(self, "n_splits", n_iteration);
    nb::setattr(self, "first_nullable", first_nullable);
    nb::setattr(self, "last_nullable", last_nullable);
    nb::setattr(self, "enable_debug", enable_debug);
    nb::setattr(self, "return_index", return_index);
    nb::setattr(self, "columns_to_ignore", columns_to_ignore);
    if (truthy(enable_debug))
        print_settings(self,
                       {"impute_size", "missing_value", "random_state", "n_splits", "first_nullable", "last_nullable"});
}

// MCAR, MAR, MNAR

void mech_init(nb::object self, nb::object n_iteration, nb::object random_state, nb::object impute_size,
               nb::object missing_value, nb::object return_index, nb::object columns_to_ignore) {
    // Has no settings for the first and last row, since these splitters protect no rows.
    nb::setattr(self, "impute_size", impute_size);
    nb::setattr(self, "missing_value", missing_value);
    nb::setattr(self, "random_state", random_state);
    nb::setattr(self, "n_splits", n_iteration);
    nb::setattr(self, "return_index", return_index);
    nb::setattr(self, "columns_to_ignore", columns_to_ignore);
}

// Selects where the missingness comes from: MCAR draws cells regardless of values, MAR ranks by
// another column, and MNAR ranks by the column itself.
enum class Mechanism { MCAR, MAR, MNAR };

// Hides in each column i the rows whose values in column j hold a run of neighbouring ranks, with
// j another column for MAR and i itself for MNAR. The result is a float mask of the shape of X
// with 1 for hidden cells.
nb::object band_mask(nb::object X, nb::object percent_missing, bool other_column) {
    nb::object npm = global("np");
    nb::object mask = npm.attr("zeros")(X.attr("shape"));
    const Py_ssize_t r = nb::cast<Py_ssize_t>(X.attr("shape")[0]), c = nb::cast<Py_ssize_t>(X.attr("shape")[1]);
    // The count is truncated: 10 percent of 50 rows is 5, while a table of fewer than 10 rows
    // gives 0 and nothing is hidden.
    nb::object n_obj = global("int")(percent_missing / nb::int_(100) * nb::int_(r));
    const Py_ssize_t n = nb::cast<Py_ssize_t>(n_obj);
    for (Py_ssize_t i = 0; i < c; ++i) {
        nb::object j = nb::int_(i);
        if (other_column) {
            // MAR needs at least two columns; with one the list is empty and numpy's choice raises
            // an error.
            nb::list others;
            for (Py_ssize_t k = 0; k < c; ++k)
                if (k != i) others.append(nb::int_(k));
            j = npm.attr("random").attr("choice")(others);
        }
        nb::object start = nb::int_(0);
        // With 50 rows and n = 5 the start is 0 to 44, as randint excludes its upper bound. When n
        // covers the whole table, the start stays 0, because randint refuses an empty range.
        if (n < r) start = npm.attr("random").attr("randint")(0, r - n);
        // argsort lists row numbers by ascending value, so a slice of it is a band of ranks. NaN
        // values sort to the end and take the highest ranks.
        nb::object order = X[nb::make_tuple(all_rows(), j)].attr("argsort")();
        nb::object rows = order[nb::slice(start, start + nb::int_(n), nb::none())];
        // The mask is set in column i although the ranks come from column j, which is what ties
        // the gaps of one column to the values of another.
        mask[nb::make_tuple(rows, nb::int_(i))] = 1;
    }
    return mask;
}

// Registered as a method that mechanism_fold calls through the instance, so a subclass can
// override it; the same holds for the MNAR variant.
nb::object mar_mask(nb::object self, nb::object X, nb::object percent_missing) {
    return band_mask(X, percent_missing, true);
}
nb::object mnar_mask(nb::object self, nb::object X, nb::object percent_missing) {
    return band_mask(X, percent_missing, false);
}

nb::object mechanism_fold(nb::object self, Mechanism kind, nb::object X) {
    nb::object reference = X.attr("copy")();
    // MCAR is the plain draw of single cells: no rows are protected, and cells already missing are
    // not candidates.
    if (kind == Mechanism::MCAR) {
        nb::object xy = eligible_cells(reference, self.attr("missing_value"));
        auto [rows, cols] = candidate_cells(xy[0], xy[1], nb::list(), self.attr("columns_to_ignore"));
        Cells hidden = draw_cells(rows, cols, count_of(self.attr("impute_size"), nb::len(rows), nb::none(), false));
        return fold_of(self, reference, hidden);
    }
    // Called without a percentage, so the registered default of 10 applies.
    nb::object mask = kind == Mechanism::MAR ? self.attr("_generate_missing_mask_MAR")(reference)
                                             : self.attr("_generate_missing_mask_MNAR")(reference);
    // In index mode MAR and MNAR return the mask array twice, whereas MCAR returns a list of (row,
    // column) pairs.
    if (truthy(self.attr("return_index"))) return nb::make_tuple(mask, mask);
    nb::object masked = reference.attr("copy")().attr("astype")(global("float"));
    // The comparison gives the boolean array that the assignment needs; the float mask itself
    // would not work as an index.
    nb::object hidden = equal(mask, nb::int_(1));
    if (truthy(hidden.attr("any")())) masked[hidden] = self.attr("missing_value");
    return nb::make_tuple(masked, reference);
}

/// split(X, y=None, groups=None) of the splitters named after a missingness mechanism.
nb::object mechanism_split(Mechanism kind, nb::object self, nb::object X, nb::object, nb::object) {
    // The same lazy scheme as observed_split: nothing is read or seeded before the first fold is
    // requested, and the counters are shared pointers so that they persist between calls.
    auto started = std::make_shared<bool>(false);
    auto done = std::make_shared<long>(0);
    auto n_splits = std::make_shared<long>(0);
    return make_iterator([self, X, kind, started, done, n_splits]() -> nb::object {
        if (!*started) {
            *started = true;
            global("random").attr("seed")(self.attr("random_state"));
            *n_splits = nb::cast<long>(global("operator").attr("index")(self.attr("n_splits")));
        }
        if (*done >= *n_splits) return nb::object();
        ++*done;
        return mechanism_fold(self, kind, X);
    });
}

// TsIIDConsecutiveKFold

void iid_init(nb::object self, nb::object n_iteration, nb::object random_state, nb::object impute_size,
              nb::object missing_value, nb::object n_consecutive, nb::object first_nullable, nb::object last_nullable,
              nb::object enable_debug, nb::object return_index, nb::object columns_to_ignore) {
    // Stores the settings without checking them; the gap length is checked when split runs.
    // enable_debug is not stored and only decides whether the settings are printed below.
    nb::setattr(self, "impute_size", impute_size);
    nb::setattr(self, "missing_value", missing_value);
    nb::setattr(self, "random_state", random_state);
    nb::setattr(self, "n_splits", n_iteration);
    nb::setattr(self, "n_consecutive", n_consecutive);
    nb::setattr(self, "first_nullable", first_nullable);
    nb::setattr(self, "last_nullable", last_nullable);
    nb::setattr(self, "return_index", return_index);
    nb::setattr(self, "columns_to_ignore", columns_to_ignore);
    if (truthy(enable_debug))
        print_settings(self, {"impute_size", "missing_value", "random_state", "n_splits", "n_consecutive",
                              "first_nullable", "last_nullable"});
}

// TsVariableConsecutiveKFold

nb::object missing_pattern_zipf_trunc(nb::object power_decay_rate, nb::object max_miss_duration) {
    // Gives length x the weight 1 / x^rate and divides by the sum. With rate 1 and a maximum of 3,
    // the weights 1, 0.5 and 0.333 sum to 1.833 and give the shares 0.545, 0.273 and 0.182.
    const Py_ssize_t top = nb::cast<Py_ssize_t>(global("operator").attr("index")(max_miss_duration));
    std::vector<nb::object> weights;
    nb::object total = nb::int_(0);
    for (Py_ssize_t x = 1; x <= top; ++x) {
        weights.push_back(nb::int_(1) / power(nb::int_(x), power_decay_rate));
        total = total + weights.back();
    }
    nb::list rows;
    // A second loop is needed because the total is known only after all weights exist. Dividing by
    // it makes the shares sum to 1, as the draw of lengths requires.
    for (Py_ssize_t x = 1; x <= top; ++x) rows.append(nb::make_tuple(nb::int_(x), weights[x - 1] / total));
    nb::list columns;
    columns.append(nb::str("length"));
    columns.append(nb::str("percentage"));
    nb::object frame = global("pd").attr("DataFrame")(rows, "columns"_a = columns);
    return frame.attr("sort_values")("by"_a = "length");
}

void variable_init(nb::object self, nb::object n_iteration, nb::object random_state, nb::object impute_size,
                   nb::object missing_value, nb::object consecutive_dist, nb::object first_nullable,
                   nb::object last_nullable, nb::object enable_debug, nb::object return_index,
                   nb::object columns_to_ignore) {
    nb::setattr(self, "impute_size", impute_size);
    nb::setattr(self, "missing_value", missing_value);
    nb::setattr(self, "random_state", random_state);
    nb::setattr(self, "n_splits", n_iteration);
    nb::setattr(self, "first_nullable", first_nullable);
    nb::setattr(self, "last_nullable", last_nullable);
    nb::setattr(self, "return_index", return_index);
    nb::setattr(self, "columns_to_ignore", columns_to_ignore);
    // The default table is built anew for each instance, so changing one splitter's table leaves
    // the others alone.
    nb::setattr(self, "consecutive_dist",
                consecutive_dist.is_none() ? global("_missing_pattern_zipf_trunc")(1.5, 3) : consecutive_dist);
    if (truthy(enable_debug))
        print_settings(self, {"impute_size", "missing_value", "random_state", "n_splits", "consecutive_dist",
                              "first_nullable", "last_nullable"});
}

// ---- cross-validation --------------------------------------------------------------------

const char* kDeprecating =
    "From version 0.22, errors during fit will result in a cross validation score of nan by default. Use "
    "error_score='raise' if you want an exception raised or error_score=np.nan to adopt the behavior from version "
    "0.22.";

// Fits the imputer on the masked copy trainX and scores it with trainX as input and testX as
// reference. A failed fit is either raised or replaced by error_score. The result is a list whose
// order cross_validate_impute relies on.
nb::object fit_and_score_impute(nb::object estimator, nb::object X, nb::object y, nb::object scorer, nb::object trainX,
                                nb::object testX, nb::object verbose, nb::object parameters, nb::object fit_params,
                                nb::object return_train_score, nb::object return_parameters,
                                nb::object return_n_test_samples, nb::object return_times, nb::object return_estimator,
                                nb::object error_score) {
    if (truthy(return_train_score) || truthy(return_n_test_samples))
        raise(PyExc_ValueError, "True value is not supported for return_train_score and return_n_test_samples");
    // Every row takes part in the fit of a masking fold: per-sample values pass unchanged.
    nb::dict params;
    if (!fit_params.is_none())
        for (auto [key, value] : nb::borrow<nb::dict>(global("dict")(fit_params))) params[key] = value;
    // Parameters are set before the clock starts, so they do not count towards the fit time.
    if (!parameters.is_none()) estimator.attr("set_params")(**nb::borrow<nb::dict>(global("dict")(parameters)));
    nb::object clock = global("time").attr("time");
    nb::object start_time = clock();
    // A dict of scorers is not callable, so this tells the two forms apart without a separate
    // flag.
    const bool is_multimetric = !is_callable(scorer);
    nb::object test_scores, fit_time, score_time;
    try {
        estimator.attr("fit")(trainX, **params);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        // The times are filled in on failure as well, because the result list and the progress
        // line use them whichever way the fit ended.
        fit_time = clock() - start_time;
        score_time = nb::float_(0.0);
        // "raise" passes the original error on, and "raise-deprecating", the default, does so
        // after a warning. Only a numeric error_score lets the other folds continue.
        if (eq(error_score, nb::str("raise"))) throw;
        if (eq(error_score, nb::str("raise-deprecating"))) {
            global("warnings").attr("warn")(kDeprecating, global("FutureWarning"));
            throw;
        }
        if (!is_number(error_score))
            raise(PyExc_ValueError,
                  "error_score must be the string 'raise' or a numeric value. (Hint: if using 'raise', please make "
                  "sure that it has been spelled correctly.)");
        if (is_multimetric) {
            // Each metric gets the replacement value, so this fold has the same keys as the
            // successful ones when the scores are aggregated.
            nb::dict filled;
            for (nb::handle name : scorer) filled[name] = error_score;
            test_scores = filled;
        } else {
            test_scores = error_score;
        }
        nb::object error = nb::borrow(e.value());
        nb::object detail = global("format_exception_only")(error.type(), error)[0];
        std::string text =
            "Estimator fit failed. The score on this train-test partition for these parameters will "
            "be set to " +
            nb::cast<std::string>(global("format")(error_score, "f")) + ". Details: \n" + str_of(detail);
        global("warnings").attr("warn")(text, global("FitFailedWarning"));
    }
    // Still unset means that the fit succeeded. Scoring happens outside the try block, so an error
    // in a scorer reaches the caller whatever error_score says.
    if (!test_scores.is_valid()) {
        fit_time = clock() - start_time;
        // The masked copy stands in the place of X_test and the reference in that of y_test, so a
        // scorer receives (imputer, masked, reference).
        test_scores = global("_score")(estimator, trainX, testX, scorer, "is_multimetric"_a = is_multimetric);
        // The clock has run since before the fit, so the fit time is subtracted to leave the
        // scoring alone.
        score_time = clock() - start_time - fit_time;
    }
    // A verbosity above 1 prints the line with the total time, and one above 2 adds the scores.
    if (lt(nb::int_(2), verbose) || lt(nb::int_(1), verbose)) {
        std::string msg;
        if (lt(nb::int_(2), verbose)) {
            if (is_multimetric)
                for (auto [name, value] : nb::borrow<nb::dict>(test_scores))
                    msg += ", " + str_of(name) + "=" + str_of(value);
            else
                msg += ", score=" + str_of(test_scores);
        }
        nb::object total_time = score_time + fit_time;
        std::string end_msg = msg + ", total=" + str_of(global("logger").attr("short_format_time")(total_time));
        // Pads the line with dots to a common width: a message of 20 characters gets 44. The
        // comparison guards the unsigned subtraction, which would wrap to a huge number for longer
        // messages.
        std::string dots = end_msg.size() < 64 ? std::string(64 - end_msg.size(), '.') : std::string();
        py_print(nb::str(("[CV] " + dots + " " + end_msg).c_str()));
    }
    // The order is fixed: scores, the two times, parameters, estimator. The estimator must stay
    // last, because cross_validate_impute removes it from the end.
    nb::list ret;
    ret.append(test_scores);
    if (truthy(return_times)) {
        ret.append(fit_time);
        ret.append(score_time);
    }
    if (truthy(return_parameters)) ret.append(parameters);
    if (truthy(return_estimator)) ret.append(estimator);
    return ret;
}

const char* kSplitters =
    "ImputationKFold, MCARImputationKFold, MARImputationKFold, MNARImputationKFold, "
    "TsIIDConsecutiveKFold or TsVariableConsecutiveKFold";

/// The masking splitter a cv argument stands for: None and "warn" the default
/// ImputationKFold with 5 folds, a whole number k an ImputationKFold with k folds; any
/// other value as check_cv makes it.
nb::object masking_cv(nb::object cv, nb::object y, nb::object estimator) {
    if (cv.is_none() || (is_str(cv) && eq(cv, nb::str("warn")))) return global("ImputationKFold")("n_iteration"_a = 5);
    // True is integral and would otherwise mean one fold; booleans are left to check_cv instead.
    if (is_integral(cv) && !is_bool(cv)) {
        if (lt(cv, nb::int_(1))) raise(PyExc_ValueError, "cv=" + str_of(cv) + ": a number of folds is at least 1");
        return global("ImputationKFold")("n_iteration"_a = cv);
    }
    return global("check_cv")(cv, y, "classifier"_a = global("is_classifier")(estimator));
}

/// A fold must be (masked copy, reference): a splitter that yields row indices (KFold and
/// the like) would have the imputer fitted on index arrays.
void check_fold(nb::handle trainX, nb::handle X, nb::handle cv) {
    nb::object npm = global("np");
    // Refuses a fold only when all signs of row indices are there: a one-dimensional integer array
    // for a two-dimensional X. A masked copy of such an X has two dimensions itself, so it passes.
    if (!is_instance(trainX, npm.attr("ndarray")) || nb::cast<long>(trainX.attr("ndim")) != 1 ||
        nb::cast<long>(npm.attr("ndim")(X)) != 2 ||
        !truthy(npm.attr("issubdtype")(trainX.attr("dtype"), npm.attr("integer"))))
        return;
    raise(PyExc_ValueError, "cv " + nb::cast<std::string>(nb::repr(cv)) +
                                " yields row indices; imputation cross-validation takes folds (masked copy, reference) "
                                "from a masking splitter: " +
                                kSplitters +
                                " (or an int, the number of folds of "
                                "ImputationKFold)");
}

/// Imputers have neither score nor predict, which the default scorer and scikit-learn's
/// named scorers call: say how to pass a scorer instead of failing in every fold.
void check_imputation_scoring(nb::handle estimator, nb::handle scoring) {
    // Runs before any fold is fitted. An accepted None needs a score method on the imputer, and
    // scorer names need predict; callables are not examined further.
    const std::string how =
        "pass a callable scorer(imputer, X_masked, X_reference) that returns a number, higher is better, e.g. "
        "def neg_rmse(imputer, X_masked, X_reference): hidden = np.isnan(X_masked); "
        "filled = imputer.transform(X_masked); "
        "return -np.sqrt(np.mean((filled[hidden] - X_reference[hidden]) ** 2))";
    if (scoring.is_none()) {
        if (!nb::hasattr(estimator, "score"))
            raise(PyExc_ValueError,
                  "scoring is None and " + str_of(estimator.type().attr("__name__")) + " has no score method: " + how);
        return;
    }
    // One name anywhere in a list or dict is enough, since that scorer alone would fail in each
    // fold.
    bool named = is_str(scoring);
    if (is_list(scoring) || is_tuple(scoring) || is_set(scoring))
        for (nb::handle s : scoring) named = named || is_str(s);
    if (is_dict(scoring))
        for (auto [name, s] : nb::borrow<nb::dict>(scoring)) named = named || is_str(s);
    if (named && !nb::hasattr(estimator, "predict"))
        raise(PyExc_ValueError, "scoring " + nb::cast<std::string>(nb::repr(scoring)) +
                                    " names scikit-learn scorers, which call predict, and " +
                                    str_of(estimator.type().attr("__name__")) + " has no predict method: " + how);
}

// Resolves the splitter and the scorers, runs one fit-and-score job per fold through joblib, and
// turns the list of per-fold results into arrays per quantity. All argument checks come before the
// first fit.
nb::object cross_validate_impute(nb::object estimator, nb::object X, nb::object y, nb::object groups,
                                 nb::object scoring, nb::object cv, nb::object n_jobs, nb::object verbose,
                                 nb::object fit_params, nb::object pre_dispatch, nb::object return_train_score,
                                 nb::object return_estimator, nb::object error_score) {
    // Checks that X, y and groups have the same number of samples; those that are None stay None.
    nb::object indexed = global("indexable")(X, y, groups);
    X = indexed[0];
    y = indexed[1];
    groups = indexed[2];
    cv = masking_cv(cv, y, estimator);
    check_imputation_scoring(estimator, scoring);
    // Only the dict is kept. A single scorer is thus handled as {"score": scorer}, so the jobs
    // return dicts, which the aggregation below needs, and the result key becomes "test_score".
    nb::object scorers = global("_check_multimetric_scoring")(estimator, "scoring"_a = scoring)[0];
    nb::object parallel =
        global("Parallel")("n_jobs"_a = n_jobs, "verbose"_a = verbose, "pre_dispatch"_a = pre_dispatch);
    // One job per fold, made as the runner pulls it, each with its own unfitted clone.
    nb::object folds = py_iter(cv.attr("split")(X, y, groups));
    // Masked copies are as large as X. Making them on demand lets pre_dispatch limit how many wait
    // at a time, where a ready list would hold all of them.
    nb::object jobs = make_iterator([=]() -> nb::object {
        nb::object fold = py_next(folds);
        if (!fold.is_valid()) return nb::object();
        auto parts = unpack(fold, 2);
        nb::object trainX = parts[0], testX = parts[1];
        // Checked per fold, as a custom splitter reveals what it yields only when it runs.
        check_fold(trainX, X, cv);
        nb::object job = global("delayed")(global("_fit_and_score_impute"));
        // The clone keeps folds independent and leaves the caller's estimator unfitted. Times are
        // requested because the unpacking below expects them.
        return job(global("clone")(estimator), X, y, scorers, trainX, testX, verbose, nb::none(), fit_params,
                   "return_train_score"_a = return_train_score, "return_times"_a = true,
                   "return_estimator"_a = return_estimator, "error_score"_a = error_score);
    });
    nb::object scores = parallel(jobs);
    // Transposes the results: [[s1, f1, t1], [s2, f2, t2]] becomes [(s1, s2), (f1, f2), (t1, t2)].
    nb::list zipped = nb::list(global("zip")(*scores));
    nb::object fitted;
    // Must precede the unpacking, which expects exactly three columns and would fail on the
    // estimators as a fourth.
    if (truthy(return_estimator)) fitted = zipped.attr("pop")();
    auto columns = unpack(zipped, 3);  // test scores, fit times, score times
    nb::object test_scores = global("_aggregate_score_dicts")(columns[0]);
    nb::dict ret;
    ret["fit_time"] = global("np").attr("array")(columns[1]);
    ret["score_time"] = global("np").attr("array")(columns[2]);
    if (truthy(return_estimator)) ret["estimator"] = fitted;
    for (nb::handle name : scorers)
        ret[nb::str(("test_" + str_of(name)).c_str())] = global("np").attr("array")(test_scores[name]);
    return ret;
}

nb::object cross_val_score_impute(nb::object estimator, nb::object X, nb::object y, nb::object groups,
                                  nb::object scoring, nb::object cv, nb::object n_jobs, nb::object verbose,
                                  nb::object fit_params, nb::object pre_dispatch, nb::object error_score) {
    // Has to happen before the scorer is resolved: afterwards cross_validate_impute sees a dict
    // with a callable and can no longer tell that a name or None was given.
    check_imputation_scoring(estimator, scoring);
    nb::object scorer = global("check_scoring")(estimator, "scoring"_a = scoring);
    nb::dict single;
    // The key "score" is what makes the result appear as "test_score", which is read at the end.
    single["score"] = scorer;
    nb::object results = global("cross_validate_impute")(
        "estimator"_a = estimator, "X"_a = X, "y"_a = y, "groups"_a = groups, "scoring"_a = single, "cv"_a = cv,
        "return_train_score"_a = false, "n_jobs"_a = n_jobs, "verbose"_a = verbose, "fit_params"_a = fit_params,
        "pre_dispatch"_a = pre_dispatch, "error_score"_a = error_score);
    return results["test_score"];
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import("random");
    m.import_from("random", {"sample"});
    m.import("math");
    m.import("numbers");
    m.import("time");
    m.import("warnings");
    m.import("operator");
    m.import_from("traceback", {"format_exception_only"});
    m.import_from("sklearn.model_selection._split", {"_BaseKFold"});
    m.import("sklearn.model_selection._validation");
    m.import_from("sklearn.utils.validation", {"_is_arraylike", "_num_samples"});
    m.import_from("sklearn.utils", {"_safe_indexing"});
    m.import("scipy.sparse", "sp");
    // Needs the `random` module to be imported first. If the comparison fails, the flag stays
    // false and draws go through Python, slower but with the same results.
    g_native_sample = check_native_sample();

    // Defined before the assignment below, which installs this same function in scikit-learn's
    // validation module for the whole process.
    m.def("_index_param_value", index_param_value, {"X", "v", "indices"},
          "Private helper function for parameter value indexing.");
    // scikit-learn's cross-validation helpers of the same name index fit parameters
    // the same way from now on.
    nb::setattr(global("sklearn").attr("model_selection").attr("_validation"), "_index_param_value",
                global("_index_param_value"));

    m.import_from("sklearn.metrics", {"check_scoring"});
    m.import_from("sklearn.utils", {"indexable"});
    m.import_from("sklearn.model_selection._split", {"check_cv"});
    m.import_from("sklearn.base", {"is_classifier", "clone"});
    m.import_from("sklearn.exceptions", {"FitFailedWarning"});
    m.import_from("joblib", {"logger"});
    // Older scikit-learn releases offer these names in a private module; where that module does
    // not exist, they come from joblib itself. Other import errors are passed on, so a broken
    // installation is not hidden.
    try {
        m.import_from("sklearn.utils._joblib", {"Parallel", "delayed"});
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        m.import_from("joblib", {"Parallel", "delayed"});
    }

    m.def("_check_multimetric_scoring", check_multimetric_scoring, {"estimator", arg("scoring") = none()});
    m.def("_score", score, {"estimator", "X_test", "y_test", "scorer", arg("is_multimetric") = false});
    m.def("_multimetric_score", multimetric_score, {"estimator", "X_test", "y_test", "scorers"},
          "Return a dict of score for multimetric scoring");
    m.def("_aggregate_score_dicts", aggregate_score_dicts, {"scores"});

    // A single NaN object serves as the default marker of all the splitters.
    nb::object nan = global("np").attr("nan");
    const Params split_params = {"self", "X", arg("y") = none(), arg("groups") = none()};
    const char* kSplitDoc = "Generate the folds of X: (masked copy, reference) pairs, n_splits of them.";

    Class(m, "ImputationKFold", {global("_BaseKFold")},
          "Folds that hide a uniformly drawn set of observed cells of a table.\n\n"
          "Each fold is (masked copy, reference): a float copy of X with the hidden cells set to\n"
          "missing_value, and a copy of X. impute_size is a number of cells (int) or a share of the\n"
          "candidate cells; rows 0 and -1 are protected unless first_nullable / last_nullable;\n"
          "columns_to_ignore are never hidden. random_state seeds Python's random for each run.")
        .def("__init__", ikf_init,
             {"self", arg("n_iteration") = 10, arg("random_state") = none(), arg("impute_size") = 0.1,
              arg("missing_value") = nan, arg("first_nullable") = false, arg("last_nullable") = false,
              arg("enable_debug") = false, arg("return_index") = false, arg("columns_to_ignore") = none()})
        .def("split", with_data(observed_split, Masking::Observed), split_params, kSplitDoc)
        .finish();

    // The three mechanism classes share one constructor signature, so a changed default applies to
    // all of them.
    const Params mech_params = {"self",
                                arg("n_iteration") = 10,
                                arg("random_state") = none(),
                                arg("impute_size") = 0.1,
                                arg("missing_value") = nan,
                                arg("return_index") = false,
                                arg("columns_to_ignore") = none()};
    Class(m, "MCARImputationKFold", {global("_BaseKFold")},
          "Folds whose hidden cells are missing completely at random: a uniform draw of the\n"
          "observed cells of the whole table (impute_size cells, or that share of them).")
        .def("__init__", mech_init, mech_params)
        .def("split", with_data(mechanism_split, Mechanism::MCAR), split_params, kSplitDoc)
        .finish();
    Class(m, "MARImputationKFold", {global("_BaseKFold")},
          "Folds whose hidden cells are missing at random: in every column, a tenth of the rows,\n"
          "a band of consecutive ranks of another, randomly chosen column.\n\n"
          "The bands are drawn from numpy's global generator, which random_state does not seed:\n"
          "seed numpy (np.random.seed) for repeatable folds. impute_size and columns_to_ignore are\n"
          "kept but not used.")
        .def("__init__", mech_init, mech_params)
        .def("_generate_missing_mask_MAR", mar_mask, {"self", "X", arg("percent_missing") = 10},
             "Mask (1.0 hidden, 0.0 kept) of one fold.")
        .def("split", with_data(mechanism_split, Mechanism::MAR), split_params, kSplitDoc)
        .finish();
    Class(m, "MNARImputationKFold", {global("_BaseKFold")},
          "Folds whose hidden cells are missing not at random: in every column, a tenth of the\n"
          "rows, a band of consecutive ranks of the column's own values.\n\n"
          "The bands are drawn from numpy's global generator, which random_state does not seed:\n"
          "seed numpy (np.random.seed) for repeatable folds. impute_size and columns_to_ignore are\n"
          "kept but not used.")
        .def("__init__", mech_init, mech_params)
        .def("_generate_missing_mask_MNAR", mnar_mask, {"self", "X", arg("percent_missing") = 10},
             "Mask (1.0 hidden, 0.0 kept) of one fold.")
        .def("split", with_data(mechanism_split, Mechanism::MNAR), split_params, kSplitDoc)
        .finish();

    Class(m, "TsIIDConsecutiveKFold", {global("_BaseKFold")},
          "Folds that hide gaps of n_consecutive rows (a start cell and the cells below it in its\n"
          "column), starts drawn uniformly among the candidate cells.")
        .def("__init__", iid_init,
             {"self", arg("n_iteration") = 10, arg("random_state") = none(), arg("impute_size") = 0.1,
              arg("missing_value") = nan, arg("n_consecutive") = 2, arg("first_nullable") = false,
              arg("last_nullable") = false, arg("enable_debug") = false, arg("return_index") = false,
              arg("columns_to_ignore") = none()})
        .def("split", with_data(observed_split, Masking::Consecutive), split_params, kSplitDoc)
        .finish();

    // Registered under this name because variable_init looks it up in the module when no
    // distribution is given.
    m.def("_missing_pattern_zipf_trunc", missing_pattern_zipf_trunc, {"power_decay_rate", "max_miss_duration"},
          "Gap-length table (columns \"length\", \"percentage\") of a Zipf law truncated at max_miss_duration.");

    Class(m, "TsVariableConsecutiveKFold", {global("_BaseKFold")},
          "Folds that hide gaps of random length in a single-column series: starts drawn uniformly,\n"
          "lengths from consecutive_dist (default: Zipf with exponent 1.5 truncated at 3).\n\n"
          "With an integer impute_size (a number of cells) every fold prints one line per gap:\n"
          "\"number: \", the gap's position, its start cell and its length.")
        .def("__init__", variable_init,
             {"self", arg("n_iteration") = 10, arg("random_state") = none(), arg("impute_size") = 0.1,
              arg("missing_value") = nan, arg("consecutive_dist") = none(), arg("first_nullable") = false,
              arg("last_nullable") = false, arg("enable_debug") = false, arg("return_index") = false,
              arg("columns_to_ignore") = none()})
        .def("split", with_data(observed_split, Masking::Variable), split_params, kSplitDoc)
        .finish();

    // The return flags are off by default, so a direct call gets a list with the scores alone;
    // cross_validate_impute switches the times on itself.
    m.def("_fit_and_score_impute", fit_and_score_impute,
          {"estimator", "X", "y", "scorer", "trainX", "testX", "verbose", "parameters", "fit_params",
           arg("return_train_score") = false, arg("return_parameters") = false, arg("return_n_test_samples") = false,
           arg("return_times") = false, arg("return_estimator") = false, arg("error_score") = "raise-deprecating"});
    m.def(
        "cross_validate_impute", cross_validate_impute,
        {"estimator", "X", arg("y") = none(), arg("groups") = none(), arg("scoring") = none(), arg("cv") = "warn",
         arg("n_jobs") = none(), arg("verbose") = 0, arg("fit_params") = none(), arg("pre_dispatch") = "2*n_jobs",
         arg("return_train_score") = false, arg("return_estimator") = false, arg("error_score") = "raise-deprecating"},
        "Fit a clone of the imputer on the masked copy of every fold of cv and score it against\n"
        "the reference. Returns a dict: fit_time, score_time, [estimator,] test_<scorer> arrays.\n\n"
        "cv : a masking splitter of this module (ImputationKFold, MCARImputationKFold,\n"
        "    MARImputationKFold, MNARImputationKFold, TsIIDConsecutiveKFold, TsVariableConsecutiveKFold),\n"
        "    whose folds are (masked copy, reference); an int k means ImputationKFold(n_iteration=k), the\n"
        "    default (\"warn\" or None) ImputationKFold(n_iteration=5). A splitter that yields row\n"
        "    indices (KFold and the like) is refused.\n"
        "scoring : a callable scorer(imputer, X_masked, X_reference) returning a number (higher is\n"
        "    better), a list or dict of them, or None for the imputer's own score(X_masked,\n"
        "    X_reference). Imputers have no predict, so scikit-learn's named scorers do not apply; a\n"
        "    name or None without a score method is refused, saying so.\n\n"
        "Example::\n\n"
        "    def neg_rmse(imputer, X_masked, X_reference):\n"
        "        hidden = np.isnan(X_masked)\n"
        "        filled = imputer.transform(X_masked)\n"
        "        return -np.sqrt(np.mean((filled[hidden] - X_reference[hidden]) ** 2))\n\n"
        "    cross_validate_impute(SimpleImputer(), X, scoring={\"rmse\": neg_rmse},\n"
        "                          cv=ImputationKFold(n_iteration=5, random_state=0), error_score=\"raise\")");
    m.def("cross_val_score_impute", cross_val_score_impute,
          {"estimator", "X", arg("y") = none(), arg("groups") = none(), arg("scoring") = none(), arg("cv") = "warn",
           arg("n_jobs") = none(), arg("verbose") = 0, arg("fit_params") = none(), arg("pre_dispatch") = "2*n_jobs",
           arg("error_score") = "raise-deprecating"},
          "The per-fold scores of one scorer, as cross_validate_impute computes them.\n\n"
          "scoring is one callable scorer(imputer, X_masked, X_reference) returning a number, or None\n"
          "for the imputer's own score; cv as in cross_validate_impute. Example::\n\n"
          "    cross_val_score_impute(SimpleImputer(), X, scoring=neg_rmse, cv=5, error_score=\"raise\")");
}
