// Labelled evaluation of one column of anomaly scores: the threshold sweep
// (rates of caught anomalies and passed normal rows, anomaly precision), and
// ROC-AUC and average precision computed the way scikit-learn computes them.
//
// A column is split once into the sorted scores of the anomalies (label 1), of
// the normal rows (label 0) and of the rows with any other label; the sweep then
// walks the three sorted parts and the ascending thresholds together in one pass.
// A row is flagged at threshold t when its score >= t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora::anomaly_eval {

/// numpy's summation of a contiguous float64 array (pairwise, blocks of 8 and 128),
/// so sums agree with numpy.sum to the last bit.
double pairwise_sum(const double* a, std::size_t n);

/// Label class of a label value: its integer part (fractions truncated) 1 or 0,
/// anything else (including values that are not finite) neither.
enum class LabelClass { Normal, Anomaly, Other };
LabelClass label_class(double label);

/// Scores of one cleaned column by label class, each ascending.
struct Column {
    std::vector<double> anom, norm, other;
    std::size_t size() const { return anom.size() + norm.size() + other.size(); }
};

/// Splits n (score, label) pairs by label class and sorts each part.
Column split_sorted(const double* scores, const double* labels, std::size_t n);

/// The distinct scores of the column, ascending.
std::vector<double> distinct_values(const Column& c);

/// Candidate thresholds of a column from its distinct scores d (ascending, not empty),
/// ascending: lo - 0.001 * span, every distinct score, hi + 0.001 * span, with lo, hi the
/// smallest and largest score and span = |hi - lo|. Every score is a candidate however
/// many there are, so no best is missed between the points of a grid.
std::vector<double> candidate_thresholds(const std::vector<double>& distinct);

/// The three rates of a column at one threshold t over unsorted data:
///   acc_anom = flagged anomalies / anomalies           (1 without anomalies)
///   acc_norm = passed normal rows / normal rows        (1 without normal rows)
///   overall  = flagged anomalies / flagged rows        (1 without anomalies, 0 when nothing is flagged)
void rates_at(const double* scores, const double* labels, std::size_t n, double t, double& acc_norm, double& acc_anom,
              double& overall);

/// The best values of a sweep, each with the first threshold (in sweep order) that reaches
/// it; a value stays NaN, with threshold 0, when every threshold gives NaN:
///   f   = max over t of 2 * acc_norm * acc_anom / (acc_anom + acc_norm)   (NaN where both are 0)
///   acc = max over t of overall
struct Best {
    double f, f_threshold, acc, acc_threshold;
    Best();
};

/// The best values over given per-threshold rates, thresholds thr[0..T) in sweep order.
Best best_of(const double* thr, const double* acc_norm, const double* acc_anom, const double* overall, std::size_t T);

/// The sweep of a column over all its candidate thresholds, in one pass over its sorted
/// parts (O(n) after the sort, no per-threshold arrays): the same Best as best_of over
/// candidate_thresholds(distinct_values(c)) with the rates of rates_at. An empty column
/// gives the NaN Best.
Best sweep(const Column& c);

/// ROC-AUC of the column with label 1 positive (needs anomalies and normal rows and no
/// other labels): the trapezoidal area under scikit-learn's ROC curve with its
/// intermediate points dropped, summed as numpy sums.
double roc_auc(const Column& c);

/// Average precision of the column (same requirements): -sum(diff(recall) * precision),
/// the precision-recall curve taken at every distinct score, summed as numpy sums.
double average_precision(const Column& c);

}  // namespace velora::anomaly_eval
