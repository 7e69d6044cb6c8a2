// Labelled evaluation of anomaly scores: for every score column a threshold
// sweep over every distinct score keeps the best harmonic mean of the rates of
// caught anomalies and passed normal rows ("anomaly_f1"; not the F1 score, which
// weighs precision) and the best anomaly precision ("anomaly_acc") with their
// thresholds, beside the column's ROC-AUC and average precision; the chosen
// metric is then combined over the columns by a mean or a top-k mean.
//
// A column is cleaned (rows with a non-finite score or label dropped), judged
// only when enough of its rows are usable, sorted once and swept in native code;
// a subclass that overrides compute_accuracy_for_threshold is called for every
// threshold instead.
#include "kernels/anomaly_eval/sweep.hpp"
#include "support/velora.h"
#include "support/keep.h"

#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;
namespace ae = velora::anomaly_eval;

namespace {

// Measures how well columns of anomaly scores separate labelled anomalies from normal rows. For
// each column, evaluator_score removes unusable rows, splits and sorts the rest once, and takes
// the best thresholds and ranking metrics from that sorted form. The per-column arrays are stored
// on self, then one of them is reduced to a single number by a mean or by
// get_average_return_score. get_best_thresholds reads what the last scoring stored, so it has to
// follow a call to score. The two handles here are set at module load and let the scorer tell
// whether a subclass has its own accuracy method.
nb::handle Evaluator;    // the class
nb::handle OwnAccuracy;  // its compute_accuracy_for_threshold, to recognise overrides

// Attributes that evaluator_init sets to None, so reading a result before the first scoring gives
// None instead of an attribute error.
const char* kResults[] = {"best_f_measures", "best_thresholds",  "auc_roc",
                          "auc_pr",          "best_anomaly_acc", "best_thresholds_anomaly_acc",
                          "ret_score"};

// The options are stored without any check. An unknown metric or method shows up later: scoring
// then returns 0, and get_best_thresholds raises for an unknown metric.
void evaluator_init(nb::object self, nb::object scoring_method, nb::object scoring_metric,
                    nb::object scoring_topk_param, nb::object score_validation) {
    nb::setattr(self, "scoring_method", scoring_method);
    nb::setattr(self, "scoring_metric", scoring_metric);
    nb::setattr(self, "scoring_topk_param", scoring_topk_param);
    nb::setattr(self, "score_validation", score_validation);
    for (const char* name : kResults) nb::setattr(self, name, none());
}

// Picks the threshold array that belongs to the chosen metric. The two ranking metrics judge the
// order of the scores over all thresholds at once, so they have no single best one and raise.
nb::object get_best_thresholds(nb::object self) {
    nb::object metric = self.attr("scoring_metric");
    if (eq(metric, nb::str("anomaly_f1"))) return self.attr("best_thresholds");
    if (eq(metric, nb::str("anomaly_acc"))) return self.attr("best_thresholds_anomaly_acc");
    if (eq(metric, nb::str("roc_auc"))) raise(PyExc_Exception, "Not Applicable for roc_auc.");
    if (eq(metric, nb::str("pr_auc"))) raise(PyExc_Exception, "Not Applicable for pr_auc.");
    raise(PyExc_Exception, "Unknown scoring metric.");
}

nb::object get_average_return_score(nb::object self, nb::object attribute_wise_score, nb::object topk_param) {
    (void)self;
    // The copy matters because the sort below works in place. evaluator_score passes in one of its
    // stored result arrays, whose order must keep matching the columns.
    nb::object a = global("np").attr("array")(attribute_wise_score, "copy"_a = true);
    a.attr("sort")();
    nb::object n = nb::int_(nb::len(a));
    // The largest values are at the end after sorting: 0.9, 0.2, 0.7, 0.4 with k = 2 become 0.2,
    // 0.4, 0.7, 0.9, and the slice from index 2 averages to 0.8. NumPy sorts NaN last, so a NaN
    // takes one of the k places and is then skipped by nanmean.
    if (lt(topk_param, n)) a = a[nb::slice(n - topk_param, none(), none())];
    return global("np").attr("nanmean")(a);
}

nb::object compute_accuracy_for_threshold(nb::object self, nb::object scores, nb::object test_data_label_col,
                                          nb::object threshold) {
    (void)self;
    // Lengths are compared by total number of elements, so a flat array and a single-column one
    // can be paired.
    F64View s = as_f64(scores), l = as_f64(test_data_label_col);
    const std::size_t n = s.rows * s.cols;
    if (l.rows * l.cols != n) raise(PyExc_ValueError, "scores and labels differ in length");
    const double t = nb::cast<double>(global("float")(threshold));
    double an, aa, ov;
    {
        // The threshold is converted to a plain double beforehand, because no Python object may be
        // used while the interpreter lock is released. The block ends before the result tuple is
        // made, which needs the lock again.
        nb::gil_scoped_release unlock;
        ae::rates_at(s.data, l.data, n, t, an, aa, ov);
    }
    // The order is normal rate, anomaly rate, overall rate. An override must return its three
    // values in the same order, since sweep_through_python unpacks them by position.
    return nb::make_tuple(an, aa, ov);
}

/// One score column after cleaning: finite scores and labels side by side.
struct Clean {
    // Index i of both vectors is the same row; values are added to them in pairs, so their lengths
    // stay equal.
    std::vector<double> scores, labels;
};

Clean clean_column(nb::handle scores, nb::handle labels) {
    // Conversion to float64 lets integer and boolean input through and turns None into NaN, which
    // the loop below drops.
    F64View s = as_f64(global("np").attr("asarray")(scores, "dtype"_a = global("np").attr("float64")));
    F64View l = as_f64(global("np").attr("asarray")(labels, "dtype"_a = global("np").attr("float64")));
    const std::size_t n = s.rows * s.cols;
    if (l.rows * l.cols != n)
        raise(PyExc_ValueError, "anomaly scores and labels differ in length: " + std::to_string(n) + " scores, " +
                                    std::to_string(l.rows * l.cols) + " labels");
    Clean c;
    c.scores.reserve(n);
    c.labels.reserve(n);
    // A row is kept only if both its values are finite, so the pairing survives: scores 1, NaN, 3
    // with labels 0, 1, 1 leave scores 1, 3 and labels 0, 1. The remaining rows keep their order.
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(s.data[i]) && std::isfinite(l.data[i])) {
            c.scores.push_back(s.data[i]);
            c.labels.push_back(l.data[i]);
        }
    return c;
}

// Copies the values into a new NumPy array, so the result does not depend on the lifetime of the
// vector.
nb::object to_array(const std::vector<double>& v) {
    double* p;
    nb::object a = empty_f64(v.size(), &p);
    std::copy(v.begin(), v.end(), p);
    return a;
}

/// The sweep through an overriding compute_accuracy_for_threshold, one call per candidate
/// threshold; IndexError and TypeError leave that threshold's rates at 0.
ae::Best sweep_through_python(nb::object self, const Clean& c, const ae::Column& sorted) {
    // The candidates come from the distinct scores, so tied rows do not cause repeated calls to
    // the override.
    const std::vector<double> thr = ae::candidate_thresholds(ae::distinct_values(sorted));
    const std::size_t T = thr.size();
    std::vector<double> an(T, 0.0), aa(T, 0.0), ov(T, 0.0);
    // The arrays are built once and passed to every call, so an override that changes them in
    // place affects the later thresholds. It sees the cleaned rows in their original order, not
    // sorted.
    nb::object s = to_array(c.scores), l = to_array(c.labels), t = to_array(thr);
    nb::object method = self.attr("compute_accuracy_for_threshold");
    for (std::size_t i = 0; i < T; ++i) {
        try {
            nb::object r = method(s, l, t[nb::int_(i)]);
            std::vector<nb::object> three = unpack(r, 3);
            an[i] = nb::cast<double>(global("float")(three[0]));
            aa[i] = nb::cast<double>(global("float")(three[1]));
            ov[i] = nb::cast<double>(global("float")(three[2]));
        } catch (nb::python_error& e) {
            // Other exceptions are passed on to the caller, so a real failure inside an override
            // is not hidden as a zero rate.
            if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
            // All three are reset because the error may come halfway: if the third value is None,
            // its conversion raises a TypeError after the first two were already stored.
            an[i] = aa[i] = ov[i] = 0.0;
        }
    }
    // The selection itself is left to native code; only the rates come from Python.
    return ae::best_of(thr.data(), an.data(), aa.data(), ov.data(), T);
}

/// A ranking metric of scikit-learn for a column whose labels are not all 0 or 1;
/// its ValueError gives 1.
double metric_by_library(const char* name, const Clean& c) {
    // The conversion to int cuts off fractions, so a label of 0.7 becomes 0. What remains may
    // still be several classes or just one, and scikit-learn decides whether it can rank them.
    nb::object labels = to_array(c.labels).attr("astype")(global("int"));
    try {
        // name must be one of the metrics the module imported, as it is looked up among the
        // globals. Labels go first and scores second, as scikit-learn expects.
        return nb::cast<double>(global("float")(global(name)(labels, to_array(c.scores))));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return 1.0;
    }
}

nb::object evaluator_score(nb::object self, nb::object anomaly_scores, nb::object test_data_labels) {
    // Cleared before the early return, so a call with None as scores does not leave thresholds
    // from an earlier call behind.
    nb::setattr(self, "best_thresholds", none());
    if (anomaly_scores.is_none()) return nb::int_(0);

    nb::object shape = anomaly_scores.attr("shape");
    // A one-dimensional array counts as a single column.
    const std::size_t ncols = nb::len(shape) > 1 ? nb::cast<std::size_t>(shape[1]) : 1;
    // The full row count, including rows that cleaning will drop; it is the denominator of the
    // usable share below.
    nb::object nrows = shape[0];
    const bool frame = is_instance(anomaly_scores, global("pd").attr("DataFrame"));
    // Two-dimensional labels are matched column by column with the scores, so they need at least
    // as many columns. One-dimensional labels are shared by all score columns.
    const bool labels_2d = nb::len(nb::object(test_data_labels.attr("shape"))) > 1;
    // labels by position, as the scores: a frame's or series' row and column labels play no part
    nb::object labels = global("np").attr("asarray")(test_data_labels);
    nb::object all = all_rows();
    // Looks on the type and compares by identity: a subclass that inherits the method yields the
    // same object and gets the fast sweep. A function assigned to a single instance is not
    // noticed.
    const bool overridden = !nb::getattr(self.type(), "compute_accuracy_for_threshold").is(OwnAccuracy);

    // The zeros are also the result of a column that is skipped, and such a column still counts in
    // the combined score: a judged column at 0.8 beside a skipped one averages to 0.4.
    std::vector<double> best_f(ncols, 0.0), best_t(ncols, 0.0), roc(ncols, 0.0), pr(ncols, 0.0), best_acc(ncols, 0.0),
        best_t_acc(ncols, 0.0);
    for (std::size_t c = 0; c < ncols; ++c) {
        nb::object col;
        // A single column is taken whole, whether its shape is (n,) or (n, 1), since clean_column
        // counts elements.
        if (ncols == 1)
            col = anomaly_scores;
        else if (frame)
            col = anomaly_scores.attr("iloc")[nb::make_tuple(all, nb::int_(c))];
        else
            col = anomaly_scores[nb::make_tuple(all, nb::int_(c))];
        nb::object lab = labels_2d ? nb::object(labels[nb::make_tuple(all, nb::int_(c))]) : labels;
        Clean clean = clean_column(col, lab);

        nb::object share = nb::int_(clean.scores.size()) / nrows;
        // With score_validation 0.5, 4 usable rows out of 10 give 0.4 and the column is skipped,
        // while 5 out of 10 are enough. The test for an empty column is needed for a
        // score_validation of 0, which a share of 0 would satisfy.
        if (lt(share, self.attr("score_validation")) || clean.scores.empty()) continue;

        // The sorted split is shared by the threshold sweep and the native ranking metrics, so the
        // sort is done once per column.
        ae::Column sorted = ae::split_sorted(clean.scores.data(), clean.labels.data(), clean.scores.size());
        ae::Best best;
        if (overridden) {
            // This path runs Python code and must keep the interpreter lock; the native sweep
            // works on C++ data alone and can release it.
            best = sweep_through_python(self, clean, sorted);
        } else {
            nb::gil_scoped_release unlock;
            best = ae::sweep(sorted);
        }
        // When no threshold gave a usable value, the result is NaN and the column keeps its zeros.
        // The two criteria are tested separately, since either can be missing without the other.
        if (!std::isnan(best.f)) {
            best_f[c] = best.f;
            best_t[c] = best.f_threshold;
        }
        if (!std::isnan(best.acc)) {
            best_acc[c] = best.acc;
            best_t_acc[c] = best.acc_threshold;
        }
        // Labels other than 0 and 1 go to scikit-learn instead of the native metrics.
        if (!sorted.other.empty()) {
            roc[c] = metric_by_library("roc_auc_score", clean);
            pr[c] = metric_by_library("average_precision_score", clean);
        } else if (sorted.anom.empty() || sorted.norm.empty()) {
            roc[c] = pr[c] = 1.0;  // one class only: neither metric is defined
        } else {
            nb::gil_scoped_release unlock;
            roc[c] = ae::roc_auc(sorted);
            pr[c] = ae::average_precision(sorted);
        }
    }

    // The results are stored after the loop, so an error in any column leaves the previous arrays
    // in place, apart from best_thresholds, which was cleared at the start.
    nb::setattr(self, "best_f_measures", to_array(best_f));
    nb::setattr(self, "best_thresholds", to_array(best_t));
    nb::setattr(self, "auc_roc", to_array(roc));
    nb::setattr(self, "auc_pr", to_array(pr));
    nb::setattr(self, "best_anomaly_acc", to_array(best_acc));
    nb::setattr(self, "best_thresholds_anomaly_acc", to_array(best_t_acc));

    nb::object metric = self.attr("scoring_metric"), method = self.attr("scoring_method");
    // Starts as an empty handle, not as None. An unknown metric leaves it so, and the is_valid
    // tests below then keep the result at 0.
    nb::object chosen;
    if (eq(metric, nb::str("roc_auc")))
        chosen = self.attr("auc_roc");
    else if (eq(metric, nb::str("anomaly_f1")))
        chosen = self.attr("best_f_measures");
    else if (eq(metric, nb::str("anomaly_acc")))
        chosen = self.attr("best_anomaly_acc");
    else if (eq(metric, nb::str("pr_auc")))
        chosen = self.attr("auc_pr");
    nb::object result = nb::int_(0);
    if (eq(method, nb::str("average"))) {
        if (chosen.is_valid()) result = global("np").attr("nanmean")(chosen);
    } else if (eq(method, nb::str("topk"))) {
        nb::object k = self.attr("scoring_topk_param");
        // With k = 0 the slice in get_average_return_score would be empty and its mean NaN, so
        // zero and negative values are refused. The test comes before the look at chosen, so it
        // also applies to an unknown metric.
        if (le(k, nb::int_(0))) raise(PyExc_Exception, "scoring_topk_param is not > 1");
        // Called through self, so a subclass can replace how the best columns are combined.
        if (chosen.is_valid()) result = self.attr("get_average_return_score")(chosen, k);
    }
    nb::setattr(self, "ret_score", result);
    return self.attr("ret_score");
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    // metric_by_library finds these two by name, so they must be imported under exactly these
    // names.
    m.import_from("sklearn.metrics", {"roc_auc_score", "average_precision_score"});
    m.import("dill");

    Evaluator = keep(
        Class(m, "AnomalyScoreEvaluator", {},
              "Judges columns of anomaly scores (higher is more anomalous) against 0/1 labels.\n\n"
              "Parameters\n----------\n"
              "scoring_method : {\"average\", \"topk\"}, default=\"average\"\n"
              "    How the per-column metric is combined over the columns.\n"
              "scoring_metric : {\"anomaly_f1\", \"anomaly_acc\", \"roc_auc\", \"pr_auc\"}, default=\"anomaly_f1\"\n"
              "    The per-column metric that is combined:\n"
              "    \"anomaly_f1\": the best, over the thresholds, harmonic mean of the share of anomalies\n"
              "    flagged (true-positive rate) and the share of normal rows passed (true-negative rate),\n"
              "    2 * TPR * TNR / (TPR + TNR). This is not the F1 score (which weighs precision, not the\n"
              "    true-negative rate): random scores reach about 0.5, a perfect separation 1.\n"
              "    \"anomaly_acc\": the best share of flagged rows that are anomalies (precision).\n"
              "    \"roc_auc\": ROC-AUC. \"pr_auc\": average precision.\n"
              "    A row is flagged at threshold t when its score >= t; the thresholds tried are every\n"
              "    distinct score of the column and one below and one above them all.\n"
              "scoring_topk_param : int, default=5\n"
              "    Number of best columns averaged by \"topk\".\n"
              "score_validation : float, default=0.5\n"
              "    Least share of usable rows (finite score and label) for a column to be judged.\n\n"
              "Scores (a numpy array or data frame, one row per label) and labels (a numpy array, series\n"
              "or frame) are set side by side by position; row and column labels play no part.")
            .def("__init__", evaluator_init,
                 {"self", arg("scoring_method") = "average", arg("scoring_metric") = "anomaly_f1",
                  arg("scoring_topk_param") = 5, arg("score_validation") = 0.5})
            .def("score", evaluator_score, {"self", "anomaly_scores", "test_data_labels"},
                 "Evaluate every score column against the labels, store the per-column results\n"
                 "(best_f_measures: best \"anomaly_f1\" harmonic means of TPR and TNR, best_thresholds,\n"
                 "best_anomaly_acc, best_thresholds_anomaly_acc, auc_roc, auc_pr) and return the combined\n"
                 "score of scoring_metric (higher is better).")
            .def("get_best_thresholds", get_best_thresholds, {"self"},
                 "Per-column thresholds of the best values of the scoring metric.")
            .def("get_average_return_score", get_average_return_score, {"self", "attribute_wise_score", "topk_param"},
                 "NaN-aware mean of the topk_param largest entries (of all entries when there are no more).")
            .def("compute_accuracy_for_threshold", compute_accuracy_for_threshold,
                 {"self", "scores", "test_data_label_col", "threshold"},
                 "(acc_norm, acc_anom, overall_acc) of one score column at one threshold (score >= threshold\n"
                 "is flagged).")
            .finish());
    // Has to follow the creation of the class, as it reads the finished method from it.
    // evaluator_score compares against this very object to detect an override.
    OwnAccuracy = keep(nb::getattr(Evaluator, "compute_accuracy_for_threshold"));
}
