// Labelled evaluation of one column of anomaly scores: the threshold sweep
// (rates of caught anomalies and passed normal rows, anomaly precision), and
// ROC-AUC and average precision computed the way scikit-learn computes them.
//
// A column is split once into the sorted scores of the anomalies (label 1), of
// the normal rows (label 0) and of the rows with any other label; a threshold t
// then costs three binary searches: a row is flagged when its score >= t.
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

/// The three per-threshold rates for thresholds thr[0..T):
///   acc_anom = flagged anomalies / anomalies           (1 without anomalies)
///   acc_norm = passed normal rows / normal rows        (1 without normal rows)
///   overall  = flagged anomalies / flagged rows        (1 without anomalies, 0 when nothing is flagged)
void sweep(const Column& c, const double* thr, std::size_t T, double* acc_norm, double* acc_anom, double* overall);

/// The same three rates for one threshold over unsorted data.
void rates_at(const double* scores, const double* labels, std::size_t n, double t, double& acc_norm, double& acc_anom,
              double& overall);

/// f[i] = 2 * acc_norm[i] * acc_anom[i] / (acc_anom[i] + acc_norm[i]) (NaN where both are 0).
void f_measure(const double* acc_norm, const double* acc_anom, std::size_t T, double* f);

/// Position of the first largest non-NaN entry, or -1 when every entry is NaN.
std::ptrdiff_t first_nanmax(const double* v, std::size_t T);

/// ROC-AUC of the column with label 1 positive (needs anomalies and normal rows and no
/// other labels): the trapezoidal area under scikit-learn's ROC curve with its
/// intermediate points dropped, summed as numpy sums.
double roc_auc(const Column& c);

/// Average precision of the column (same requirements): -sum(diff(recall) * precision),
/// the precision-recall curve taken at every distinct score, summed as numpy sums.
double average_precision(const Column& c);

}  // namespace velora::anomaly_eval
