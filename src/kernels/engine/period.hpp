// Building blocks of seasonal-period detection: running median, Theil-Sen end lines,
// spectrum by whole periods and its peaks, leave-one-out score of per-phase means.
#pragma once
#include <cstddef>
#include <vector>

namespace velora::engine {

/// out[i] = median of x[i-h .. i+h] for h <= i < n-h, out[i] = x[i] elsewhere.
/// Sliding order statistic: O(n log w) with w = 2h + 1.
void running_median(const double* x, std::size_t n, std::size_t h, double* out);

/// Median of the pairwise slopes (y[j] - y[i]) / (j - i), i < j (average of the two middle
/// values for an even count; NaN when any slope is NaN).
double theil_sen_slope(const double* y, std::size_t n);

/// Replaces the first and last `window / 2` entries of dst by lines through src[half] and
/// src[n - half - 1] with the Theil-Sen slopes of the first and last `window` samples of src.
/// Requires 1 <= window <= n.
void aglet(const double* src, std::size_t n, std::size_t window, double* dst);

/// Leave-one-out mean squared error of predicting each sample by the mean of its phase
/// (t mod period); seasons receives the per-phase means. IEEE arithmetic throughout.
double phase_mean_cv_error(const double* x, std::size_t n, std::size_t period, std::vector<double>& seasons);

/// Spectrum of whole periods from Welch bins (freqs[0] must be the zero frequency):
/// periods = round-half-even(1 / f), equal neighbours merged keeping the value of largest
/// magnitude, the bin of period nperseg zeroed, then cut to [min_period, max_period] keeping
/// one bin at or above max_period.
void periods_from_spectrum(const double* freqs, const double* power, std::size_t n, long nperseg, double min_period,
                           double max_period, std::vector<long>& periods_out, std::vector<double>& power_out);

struct PeriodPeak {
    long period;
    double power;
    long lower, upper;
};

/// Bins of the spectrum whose magnitude is at least thresh times the largest, strongest
/// first (the longer period first on ties), each with the neighbouring periods as bracket.
/// Ends once every bin has been taken (thresh <= 0 takes all of them).
std::vector<PeriodPeak> spectrum_peaks(const std::vector<long>& periods, const std::vector<double>& power,
                                       double thresh);

}  // namespace velora::engine
