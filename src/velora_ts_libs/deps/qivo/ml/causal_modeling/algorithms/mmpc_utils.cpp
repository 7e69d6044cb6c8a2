// The MMPC-p engine: forward selection of candidate parents (phase 1) and their pruning by
// the largest p-value over conditioning subsets (phase 2). The control flow runs here; every
// test goes through the test object's run_test (and every helper through its method on the
// engine), so any object with the test protocol, and any subclass, plugs in.
#include "support/integers.h"
#include "support/velora.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace velora;

namespace {

// ---- small formatting helpers ---------------------------------------------------------------

/// fmt % value, as the interpreter formats it.
nb::object percent(const char* fmt, nb::handle value) {
    return nb::str(fmt) % value;
}

// Goes through Python's str.format, so numpy values and lists print as they would in Python code.
template <class... A> nb::object braces(const char* pattern, A&&... args) {
    return nb::str(pattern).attr("format")(std::forward<A>(args)...);
}

/// str(int(v)): numpy integers print as plain integers.
nb::str decimal(nb::handle v) {
    nb::object whole = to_int(v);
    return nb::str(whole);
}

/// "".join(parts) of texts
nb::object cat(std::initializer_list<nb::object> parts) {
    nb::list l;
    for (const nb::object& p : parts) l.append(p);
    return nb::str("").attr("join")(l);
}

/// format(v, "f")
nb::object fixed(nb::handle v) {
    return format("{:f}", v);
}

// The comparison is strict: verbosity 1 prints the phase headings and results, verbosity 2 adds
// lines for the single tests and admissions.
bool verbose_above(nb::handle self, long level) {
    return lt(nb::int_(level), self.attr("verbosity"));
}

/// Calls fn(S) for every combination S (a tuple) of r items, in itertools.combinations order;
/// stops early when fn returns false.
template <class Fn> void combinations(const std::vector<nb::object>& items, std::size_t r, Fn fn) {
    const std::size_t n = items.size();
    // r = 0 passes this check and leads to one call with the empty tuple, which gives _maxpval its
    // unconditional test.
    if (r > n) return;
    std::vector<std::size_t> ix(r);
    for (std::size_t i = 0; i < r; ++i) ix[i] = i;
    while (true) {
        nb::list chosen;
        for (std::size_t i = 0; i < r; ++i) chosen.append(items[ix[i]]);
        nb::tuple S(chosen);
        if (!fn(S)) return;
        // Looks for the rightmost index that can still grow; position k may go up to k + n - r.
        // With n = 4 and r = 2, after (0, 3) the last index is at its limit, so the first moves to
        // 1 and the one behind it restarts at 2, giving (1, 2). After (2, 3) no index can grow and
        // the enumeration ends.
        std::size_t i = r;
        while (i > 0 && ix[i - 1] == i - 1 + n - r) --i;
        if (i == 0) return;
        ++ix[i - 1];
        for (std::size_t j = i; j < r; ++j) ix[j] = ix[j - 1] + 1;
    }
}

// Takes a snapshot with references of its own, so an enumeration does not depend on the sequence
// staying unchanged while tests run.
std::vector<nb::object> items_of(nb::handle seq) {
    std::vector<nb::object> v;
    for (nb::handle x : seq) v.push_back(nb::borrow(x));
    return v;
}

// ---- set-up -----------------------------------------------------------------------------------

void mb_init(nb::object self, nb::object dataset, nb::object cond_ind_test, nb::object phase1_alpha, nb::object K,
             nb::object tau_max, nb::object subsample, nb::object selected_variables, nb::object selected_parents,
             nb::object ground_truth, nb::object verbosity, nb::object seed) {
    // Each setting is stored under its parameter name, where scikit-learn's get_params looks for
    // it; dataset is the exception and only goes to _set_data. That call comes last because it
    // reads cond_ind_test, selected_variables, tau_max, subsample and seed from the engine.
    nb::setattr(self, "verbosity", verbosity);
    nb::setattr(self, "K", K);
    nb::setattr(self, "tau_max", tau_max);
    nb::setattr(self, "phase1_alpha", phase1_alpha);
    nb::setattr(self, "selected_variables", selected_variables);
    nb::setattr(self, "selected_parents", selected_parents);
    nb::setattr(self, "cond_ind_test", cond_ind_test);
    nb::setattr(self, "ground_truth", ground_truth);
    nb::setattr(self, "subsample", subsample);
    nb::setattr(self, "seed", seed);
    self.attr("_set_data")(dataset);
}

// Hands the data to the test, records the shape as T rows and N columns, settles the target
// variables and draws the row subsample. The dataset must have exactly two dimensions.
void mb_set_data(nb::object self, nb::object dataset) {
    self.attr("cond_ind_test").attr("set_data")(dataset);
    auto shape = unpack(dataset.attr("shape"), 2);
    nb::object T = shape[0], N = shape[1];
    nb::setattr(self, "T", T);
    nb::setattr(self, "N", N);
    nb::object np = global("np");
    nb::object selected = self.attr("selected_variables");
    if (!selected.is_none()) {
        nb::object arr = np.attr("array")(selected);
        nb::object below = less(arr, nb::int_(0));
        bool bad = truthy(np.attr("any")(below));
        if (!bad) {
            nb::object above = greater_equal(arr, N);
            bad = truthy(np.attr("any")(above));
        }
        if (bad) raise(PyExc_ValueError, "selected_variables must be within 0..N-1");
    } else {
        // None means all variables. The attribute is replaced by the indices 0..N-1, so the phases
        // can loop over it without a special case.
        nb::setattr(self, "selected_variables", np.attr("arange")(N, nb::arg("dtype") = global("int")));
    }
    // Seeds numpy's global generator, so equal seeds and lengths give equal shuffles. It also
    // resets the random state for other code in the process that uses np.random.
    np.attr("random").attr("seed")(self.attr("seed"));
    // With T = 100 and tau_max = 3 there are 94 row indices, and subsample = 0.5 keeps the first
    // 47 after the shuffle. A T of at most 2 * tau_max leaves the selection empty.
    nb::object idx = np.attr("arange")(T - nb::int_(2) * self.attr("tau_max"));
    np.attr("random").attr("shuffle")(idx);
    nb::object keep = to_int(nb::int_(nb::len(idx)) * self.attr("subsample"));
    nb::setattr(self, "dataframe_idx", idx[slice_of(none(), keep)]);
}

// Separates the engine's own settings from those of the test. Own settings are stored at once in
// the order given, so an unknown name raises after earlier ones have taken effect. Only attributes
// change: dataframe_idx stays as _set_data computed it, even when tau_max, subsample or seed is
// set here.
nb::object mb_set_params(nb::object self, nb::dict kwargs) {
    nb::dict nested;
    nb::object valid = self.attr("get_params")(nb::arg("deep") = true);
    const std::string marker = "cond_ind_test__";
    for (auto [key_obj, value] : kwargs) {
        std::string name = nb::cast<std::string>(key_obj);
        std::size_t at = name.find(marker);
        if (at != std::string::npos) {
            std::size_t from = at + marker.size();
            // Keeps the text between the first marker and the next one, if there is one:
            // "cond_ind_test__alpha" is passed to the test as "alpha".
            std::size_t next = name.find(marker, from);
            nested[nb::str(name.substr(from, next == std::string::npos ? std::string::npos : next - from).c_str())] =
                value;
            continue;
        }
        // Everything up to the last "__" is dropped, so "mmpc__K" sets K.
        std::size_t last = name.rfind("__");
        std::string key = last == std::string::npos ? name : name.substr(last + 2);
        nb::str key_str(key.c_str());
        if (!contains(valid, key_str))
            raise(PyExc_ValueError, "Invalid parameter " + key + " for estimator " +
                                        nb::cast<std::string>(nb::str(self)) +
                                        ". Check the list of available parameters with "
                                        "`estimator.get_params().keys()`.");
        nb::setattr(self, key_str, value);
        valid[key_str] = value;
    }
    // Comes after the loop so that a call which replaces cond_ind_test and also sets its
    // parameters reaches the new test. It runs even when nothing is nested.
    self.attr("cond_ind_test").attr("set_params")(**nested);
    return self;
}

// ---- association ------------------------------------------------------------------------------

nb::object mb_pval(nb::object self, nb::object parent, nb::object target, nb::object cond, nb::object tau_max) {
    // A failing test counts as p = 1, the value for full independence. In phase 1 that takes the
    // association to 0, so the candidate is not admitted; in phase 2 one such result lifts the
    // maximum to 1 and removes the candidate.
    try {
        return self.attr("cond_ind_test").attr("run_test")(parent, target, cond, tau_max);
    } catch (nb::python_error& e) {
        // Errors that is_exception does not accept are passed on instead of becoming a p-value.
        if (!is_exception(e)) throw;
        // a warning, not a line on stdout: the caller did not ask for output
        warn(nb::cast<std::string>(braces("exception found: {}. skipping test.", e.value())), PyExc_RuntimeWarning);
        return nb::float_(1.0);
    }
}

// Measures how far p lies below alpha, cut off at 0: with alpha = 0.2, p = 0.05 gives 0.15 and p =
// 0.5 gives 0. A larger value means a stronger association, and alpha is the upper limit.
nb::object mb_assoc(nb::object self, nb::object parent, nb::object target, nb::object cond, nb::object alpha,
                    nb::object tau_max) {
    nb::object p = self.attr("_pval")(parent, target, cond, tau_max);
    nb::object m = lt(alpha, p) ? alpha : p;
    return alpha - m;
}

// Finds the smallest association of var with target over sets from locCPC, spread over the rounds
// of phase 1. _minassocs[var] carries the minimum of earlier rounds, so only sets with the newest
// member are tested; the others were covered before it was admitted. This needs _minassocs and
// last_node_added to be current, and a call for each outside node in each round.
nb::object mb_minassoc(nb::object self, nb::object var, nb::object target, nb::object locCPC, nb::object alpha,
                       nb::object tau_max) {
    const long long L = (long long)nb::len(locCPC);
    const bool loud = verbose_above(self, 1);
    nb::object assoc = self.attr("_assoc");
    if (L == 0) {
        nb::object m = assoc(var, target, nb::list(), alpha, tau_max);
        if (loud) py_print(braces("\t\t link X{} --> X{} , S: [], assoc: {}", var, target, m));
        return m;
    }
    nb::object stored = self.attr("_minassocs")[var];
    nb::object m = lt(stored, alpha) ? stored : alpha;
    const long long K = to_index(self.attr("K"), "K");
    // Limits the set sizes to L down to L - K: L = 5 and K = 2 give 5, 4 and 3. For small L the
    // bound is -1 and the loop reaches size 0, where the empty set lacks the newest member and is
    // skipped.
    const long long min_size = std::max(-1LL, L - K - 1);
    nb::object last = self.attr("last_node_added");
    std::vector<nb::object> items = items_of(locCPC);
    for (long long i = L; i > min_size; --i) {
        // _assoc gives no negative values, so a minimum of 0 is final and the smaller sizes can be
        // left out. The check runs once per size, not after each test.
        if (eq(m, nb::float_(0.0))) return m;
        combinations(items, (std::size_t)i, [&](nb::tuple S) {
            if (!contains(S, last)) return true;
            nb::list cond(S);
            nb::object a = assoc(var, target, cond, alpha, tau_max);
            if (loud) py_print(braces("\t\t link X{} --> X{} , S: {}, assoc: {}", var, target, nb::list(S), a));
            if (lt(a, m)) m = a;
            return true;
        });
    }
    return m;
}

// ---- phase 1 ----------------------------------------------------------------------------------

nb::object mb_run_phase1_single(nb::object self, nb::object j, nb::object phase1_alpha, nb::object tau_max) {
    nb::object selected_parents = self.attr("selected_parents");
    nb::list nodes;
    // A given selected_parents replaces the default candidates, which are all variables except the
    // target j.
    if (!selected_parents.is_none()) {
        for (nb::handle n : selected_parents) nodes.append(n);
    } else {
        long long N = to_index(self.attr("N"), "N");
        for (long long v = 0; v < N; ++v)
            if (!eq(nb::int_(v), j)) nodes.append(nb::int_(v));
    }
    // Greedy forward selection: each round takes the minimum association of each node outside CPC
    // and admits the node where it is largest. It ends when no outside node has a positive value
    // or when none is left.
    nb::list CPC;
    nb::setattr(self, "last_node_added", nb::none());
    nb::dict minassocs;
    // phase1_alpha is the largest value _assoc can give, so it is a neutral start for a running
    // minimum.
    for (nb::handle n : nodes) minassocs[n] = phase1_alpha;
    nb::setattr(self, "_minassocs", minassocs);
    nb::object minassoc = self.attr("_minassoc");
    const bool loud = verbose_above(self, 1);
    while (true) {
        // Starting at 0 with a strict comparison keeps nodes of association 0 out and gives a tie
        // to the node listed first: of 0.05, 0.15 and 0.15 the second is admitted.
        nb::object max_assoc = nb::int_(0);
        nb::object max_node = nb::none();
        for (nb::handle n : nodes) {
            if (contains(CPC, n)) continue;
            nb::object a = minassoc(n, j, CPC, phase1_alpha, tau_max);
            // Written back for the next round, which builds on it. An admitted node is not tested
            // again, so it keeps the value it was admitted with.
            self.attr("_minassocs")[n] = a;
            if (lt(max_assoc, a)) {
                max_assoc = a;
                max_node = nb::borrow(n);
            }
        }
        if (!(lt(nb::int_(0), max_assoc) && !max_node.is_none())) break;
        CPC.append(max_node);
        // Must be set before the next round, because _minassoc tests only sets that contain this
        // node.
        nb::setattr(self, "last_node_added", max_node);
        if (loud)
            py_print(
                cat({nb::str("Node X"), decimal(max_node), nb::str(" added to candidate parents of X"), decimal(j)}));
    }
    nb::dict result;
    result["parents"] = CPC;
    result["minassocs"] = global("dict")(self.attr("_minassocs"));
    return result;
}

// Runs the selection for each target and leaves the results on the engine as CPC and minassocs,
// keyed by target; phase 2 takes its candidates from there. Both dicts are attached before the
// loop, so they show the targets finished so far.
nb::object mb_run_phase1(nb::object self, nb::object phase1_alpha, nb::object tau_max) {
    const bool talk = verbose_above(self, 0);
    nb::object selected = self.attr("selected_variables");
    if (talk) {
        py_print("##########################");
        py_print("# Starting phase 1 of MMPC");
        py_print("##########################");
        py_print("\n\nParameters:");
        if (lt(nb::int_(nb::len(selected)), self.attr("N"))) py_print(percent("selected_variables = %s", selected));
        // The test's measure attribute is read for this printout only, so a silent run does not
        // need it.
        py_print(percent("independence test = %s", self.attr("cond_ind_test").attr("measure")) +
                 percent("\ntau_max = %d", tau_max) + percent("\nphase1_alpha = %s", phase1_alpha));
        py_print("\n");
    }
    nb::dict CPC, minassocs;
    nb::setattr(self, "CPC", CPC);
    for (nb::handle j : selected) minassocs[j] = nb::dict();
    nb::setattr(self, "minassocs", minassocs);
    for (nb::handle j : selected) {
        if (talk) py_print(percent("\n## Variable %s", j));
        // Passes the last two arguments by keyword, so an override in a subclass must keep the
        // names tau_max and phase1_alpha.
        nb::object r =
            self.attr("_run_phase1_single")(j, nb::arg("tau_max") = tau_max, nb::arg("phase1_alpha") = phase1_alpha);
        CPC[j] = r["parents"];
        minassocs[j] = r["minassocs"];
        if (talk) {
            py_print(percent("#candidate parents of variable X%d after Phase 1:", j));
            nb::object mj = minassocs[j];
            for (nb::handle n : CPC[j])
                py_print(cat({nb::str("variable: "), decimal(n), nb::str(" minassoc="), fixed(mj[n])}));
            py_print("");
        }
    }
    nb::dict result;
    // The copies are shallow: the outer dicts belong to the caller, but the parent lists are the
    // ones in self.CPC, and changing one would change the input of phase 2.
    result["parents"] = global("dict")(CPC);
    result["minassocs"] = global("dict")(minassocs);
    return result;
}

// ---- phase 2 ----------------------------------------------------------------------------------

nb::object mb_maxpval(nb::object self, nb::object parent, nb::object target, nb::object CPC, nb::object tau_max) {
    // K sets no limit here, unlike in phase 1: the subsets of the other candidates are tested from
    // the full set down to the empty one. With L = 3 that is 1 + 3 + 3 + 1 = 8 tests, and each
    // further candidate doubles the number unless the maximum reaches 1 early.
    const std::size_t L = nb::len(CPC);
    const bool loud = verbose_above(self, 1);
    nb::object pval = self.attr("_pval");
    if (L == 0) {
        nb::object p = pval(parent, target, nb::list(), tau_max);
        if (loud) py_print(braces("\t\t no link X{} --> X{} , S: [], pval: {}", parent, target, p));
        return p;
    }
    nb::object max_pval = nb::float_(0.0);
    nb::tuple last_set;
    std::vector<nb::object> items = items_of(CPC);
    for (long long i = (long long)L; i >= 0; --i) {
        // No p-value exceeds 1, so once it is reached the smaller sizes cannot change the result.
        // The check comes between sizes, so the tests of a started size all run.
        if (eq(max_pval, nb::float_(1.0))) {
            if (loud)
                py_print(
                    braces("\t\t no link X{} --> X{} , S: {}, pval: {}", parent, target, nb::list(last_set), max_pval));
            return max_pval;
        }
        combinations(items, (std::size_t)i, [&](nb::tuple S) {
            // The empty set is passed as a list and the others as tuples, while phase 1 passes
            // lists; a test has to accept both.
            nb::object cond = i > 0 ? nb::object(S) : nb::object(nb::list());
            nb::object p = pval(parent, target, cond, tau_max);
            if (loud) py_print(braces("\t\t no link X{} --> X{} , S: {}, pval: {}", parent, target, nb::list(S), p));
            if (lt(max_pval, p)) max_pval = p;
            last_set = S;
            return true;
        });
    }
    return max_pval;
}

// Tests each candidate once against those still in the list. The head is taken out and goes to the
// tail if it is kept: [a, b, c] with b dropped becomes [b, c, a], then [c, a], then [a, c]. A
// dropped candidate no longer serves as a condition, so the order matters. CPC is changed in place
// and returned.
nb::object mb_run_phase2_single(nb::object self, nb::object j, nb::object CPC, nb::object tau_max) {
    const std::size_t n = nb::len(CPC);
    nb::dict pvalues;
    for (nb::handle node : CPC) pvalues[node] = nb::float_(0.0);
    nb::object maxpval = self.attr("_maxpval");
    // n was taken before the loop, because the list shrinks and refills as it runs and its current
    // length cannot serve as the bound.
    for (std::size_t c = 0; c < n; ++c) {
        nb::object var = CPC.attr("pop")(0);
        pvalues[var] = maxpval(var, j, CPC, tau_max);
        // Only a p-value of exactly 1 removes a candidate; 0.99 keeps it. Deleting the entry keeps
        // the keys of pvalues equal to the members of CPC.
        if (eq(pvalues[var], nb::int_(1)))
            nb::del(pvalues[var]);
        else
            CPC.attr("append")(var);
    }
    return nb::make_tuple(CPC, pvalues);
}

// Prunes the candidates that run_phase1 left in self.CPC, so phase 1 has to run first. Fresh
// result dicts replace those of a former run before the first target is handled.
nb::object mb_run_phase2(nb::object self, nb::object tau_max) {
    nb::dict pvalues_of_edges, trimmed_CPC;
    nb::setattr(self, "pvalues_of_edges", pvalues_of_edges);
    nb::setattr(self, "trimmed_CPC", trimmed_CPC);
    const bool talk = verbose_above(self, 0);
    if (talk) {
        py_print("##########################");
        py_print("# Starting phase 2 of MMPC");
        py_print("##########################");
    }
    nb::object CPC = self.attr("CPC");
    nb::object single = self.attr("_run_phase2_single");
    for (nb::handle j : self.attr("selected_variables")) {
        if (talk) py_print(percent("## Variable $X^%d$", j));
        // _run_phase2_single changes its list in place, so it gets a copy and self.CPC keeps the
        // phase 1 result for another run.
        nb::list copy = to_list(CPC[j]);  // a new list
        std::vector<nb::object> kept = unpack(single(j, copy, tau_max), 2);
        trimmed_CPC[j] = kept[0];
        pvalues_of_edges[j] = kept[1];
        if (talk) {
            nb::object pv = pvalues_of_edges[j];
            for (nb::handle p : trimmed_CPC[j])
                py_print(cat({nb::str("p-value of no edge between X^"), decimal(p), nb::str(" --> X^"), decimal(j),
                              nb::str(" : "), fixed(pv[p])}));
        }
    }
    nb::dict result;
    result["parents"] = global("dict")(trimmed_CPC);
    result["pvalues"] = global("dict")(pvalues_of_edges);
    return result;
}

// ---- estimator protocol -----------------------------------------------------------------------

nb::object mb_fit(nb::object self, nb::object dataset, nb::object Y) {
    // Phase 1 goes first because phase 2 reads the CPC it stores. Both work on the data that
    // _set_data gave to the test.
    self.attr("run_phase1")(nb::arg("phase1_alpha") = self.attr("phase1_alpha"),
                            nb::arg("tau_max") = self.attr("tau_max"));
    self.attr("run_phase2")(nb::arg("tau_max") = self.attr("tau_max"));
    return self;
}

nb::object mb_predict(nb::object self, nb::object X) {
    // The attribute does not exist until run_phase2 sets it, hence the default of None. Once it is
    // there, the stored p-values are returned without a look at X.
    nb::object current = nb::getattr(self, "pvalues_of_edges", nb::none());
    if (current.is_none()) {
        if (X.is_none()) raise(PyExc_Exception, "please provide data");
        self.attr("fit")(X);
    }
    return self.attr("pvalues_of_edges");
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("MMPC algorithm utility routines"));
    m.import("itertools", "it");
    // _set_data reaches numpy through global("np"), so the name bound here must stay the same.
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import_from("sklearn.utils.metaestimators", {"_BaseComposition"});
    // _BaseComposition derives from BaseEstimator and has to stand before it; the other order
    // leaves Python no valid method resolution order. The engine calls its steps by the names
    // registered below, such as _pval and _maxpval, so a subclass can override a single step, and
    // a renamed method must be renamed at its callers too.
    Class(m, "mmpcBase", {global("_BaseComposition"), global("BaseEstimator"), global("TransformerMixin")},
          "MMPC-p engine: the lagged causal parents of the selected target variables.\n\n"
          "Phase 1 admits candidate parents by forward selection on their minimum association with the\n"
          "target over conditioning sets of the candidates admitted so far; phase 2 keeps a candidate\n"
          "unless its largest p-value over all subsets of the other candidates is 1. The\n"
          "conditional-independence test (set_data, run_test, set_params, measure) holds the data.")
        // The data live in the test; get_params (and with it repr and set_params) reports None.
        .attr("dataset", nb::none())
        .def("__init__", mb_init,
             {"self", "dataset", arg("cond_ind_test") = none(), arg("phase1_alpha") = 0.2, arg("K") = 2,
              arg("tau_max") = 1, arg("subsample") = 1.0, arg("selected_variables") = none(),
              arg("selected_parents") = none(), arg("ground_truth") = none(), arg("verbosity") = 0, arg("seed") = 0})
        .def("_set_data", mb_set_data, {"self", "dataset"})
        .def("set_params", mb_set_params, {"self", varkw("kwargs")},
             "Set parameters of the engine and, as cond_ind_test__<name>, of its test; returns the engine.")
        .def("_run_phase1_single", mb_run_phase1_single, {"self", "j", "phase1_alpha", arg("tau_max") = 1})
        .def("_pval", mb_pval, {"self", "parent", "target", "cond", "tau_max"})
        .def("_assoc", mb_assoc, {"self", "parent", "target", "cond", "alpha", "tau_max"})
        .def("_minassoc", mb_minassoc, {"self", "var", "target", "locCPC", "alpha", "tau_max"})
        .def("run_phase1", mb_run_phase1, {"self", "phase1_alpha", arg("tau_max") = 1},
             "Phase 1 for every selected target: candidate parents and their minimum associations.")
        .def("run_phase2", mb_run_phase2, {"self", arg("tau_max") = 1},
             "Phase 2 on the candidates of the last phase 1: kept parents and their largest p-values.")
        .def("_run_phase2_single", mb_run_phase2_single, {"self", "j", "CPC", "tau_max"})
        .def("_maxpval", mb_maxpval, {"self", "parent", "target", "CPC", "tau_max"})
        .def("fit", mb_fit, {"self", "dataset", arg("Y") = none()}, "Run both phases; returns the engine.")
        .def("predict", mb_predict, {"self", arg("X") = none()},
             "The phase-2 p-values of the kept edges, fitting first when there are none.")
        .finish();
}
