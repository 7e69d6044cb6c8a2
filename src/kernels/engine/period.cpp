#include "kernels/engine/period.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <set>

namespace velora::engine {

void running_median(const double* x_in, std::size_t n, std::size_t h, double* out) {
  std::copy(x_in, x_in + n, out);
  if (h == 0 || n < 2 * h + 1) return;
  const std::size_t w = 2 * h + 1;
  // NaN has no place in an ordering: windows holding one give NaN (as a median with NaN does);
  // for the ordering NaN stands in as +inf.
  std::vector<double> xs(x_in, x_in + n);
  std::vector<std::size_t> nan_before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    nan_before[i + 1] = nan_before[i] + (std::isnan(xs[i]) ? 1 : 0);
    if (std::isnan(xs[i])) xs[i] = std::numeric_limits<double>::infinity();
  }
  const double* x = xs.data();
  // `lo` holds the h + 1 smallest values of the window (its largest is the median), `hi` the rest.
  std::multiset<double> lo, hi;
  auto rebalance = [&]() {
    while (lo.size() > h + 1) {
      auto it = std::prev(lo.end());
      hi.insert(*it);
      lo.erase(it);
    }
    while (lo.size() < h + 1 && !hi.empty()) {
      lo.insert(*hi.begin());
      hi.erase(hi.begin());
    }
  };
  auto insert = [&](double v) {
    if (lo.empty() || v <= *std::prev(lo.end())) lo.insert(v); else hi.insert(v);
  };
  auto erase = [&](double v) {
    auto it = lo.find(v);
    if (it != lo.end()) lo.erase(it);
    else hi.erase(hi.find(v));
  };
  for (std::size_t i = 0; i < w; ++i) insert(x[i]);
  rebalance();
  for (std::size_t i = h; i + h < n; ++i) {
    out[i] = nan_before[i + h + 1] - nan_before[i - h] ? std::numeric_limits<double>::quiet_NaN()
                                                        : *std::prev(lo.end());
    if (i + h + 1 < n) {
      erase(x[i - h]);
      insert(x[i + h + 1]);
      // Keep the split invariant: every value in lo <= every value in hi.
      if (!lo.empty() && !hi.empty() && *std::prev(lo.end()) > *hi.begin()) {
        auto a = std::prev(lo.end());
        auto b = hi.begin();
        double va = *a, vb = *b;
        lo.erase(a);
        hi.erase(b);
        lo.insert(vb);
        hi.insert(va);
      }
      rebalance();
    }
  }
}

double theil_sen_slope(const double* y, std::size_t n) {
  std::vector<double> s;
  s.reserve(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      double v = (y[j] - y[i]) / double(j - i);
      if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
      s.push_back(v);
    }
  if (s.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t m = s.size() / 2;
  std::nth_element(s.begin(), s.begin() + m, s.end());
  double hi = s[m];
  if (s.size() % 2) return hi;
  double lo = *std::max_element(s.begin(), s.begin() + m);
  return (lo + hi) / 2.0;
}

void aglet(const double* src, std::size_t n, std::size_t window, double* dst) {
  const std::size_t half = window / 2;
  if (half == 0) return;
  const double left = theil_sen_slope(src, window);
  const double right = theil_sen_slope(src + (n - window), window);
  for (std::size_t k = 0; k < half; ++k) dst[k] = src[half] + (double(k) - double(half)) * left;
  for (std::size_t j = 0; j < half; ++j) dst[n - half + j] = src[n - half - 1] + double(j + 1) * right;
}

double phase_mean_cv_error(const double* x, std::size_t n, std::size_t period, std::vector<double>& seasons) {
  std::vector<double> cycles(period, 0.0), sum_y(period, 0.0), sum_y2(period, 0.0);
  std::size_t idx = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_y[idx] += x[i];
    sum_y2[idx] += x[i] * x[i];
    cycles[idx] += 1.0;
    idx = (idx + 1) % period;
  }
  seasons.resize(period);
  double total = 0;
  for (std::size_t k = 0; k < period; ++k) {
    seasons[k] = sum_y[k] / cycles[k];
    const double sse = sum_y2[k] - sum_y[k] * sum_y[k] / cycles[k];
    const double f = cycles[k] / (cycles[k] - 1.0);
    total += f * f * sse;
  }
  double cv = total / double(n);
  if (std::fabs(cv) <= 1e-8) cv = 0.0;
  return cv;
}

void periods_from_spectrum(const double* freqs, const double* power, std::size_t n, long nperseg,
                           double min_period, double max_period, std::vector<long>& periods_out,
                           std::vector<double>& power_out) {
  std::vector<long> periods;
  std::vector<double> pw;
  std::fesetround(FE_TONEAREST);
  for (std::size_t i = 1; i < n; ++i) {
    periods.push_back(long(std::nearbyint(1.0 / freqs[i])));
    pw.push_back(power[i]);
  }
  // Merge neighbours of equal period, keeping the value of largest magnitude.
  std::vector<long> mp;
  std::vector<double> mw;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    if (!mp.empty() && mp.back() == periods[i]) {
      if (!(std::fabs(mw.back()) > std::fabs(pw[i]))) mw.back() = pw[i];
    } else {
      mp.push_back(periods[i]);
      mw.push_back(pw[i]);
    }
  }
  for (std::size_t i = 0; i < mp.size(); ++i)
    if (mp[i] == nperseg) mw[i] = 0.0;
  long at_or_above = 0, below = 0;
  for (long p : mp) {
    if (p >= max_period) ++at_or_above;
    if (p < min_period) ++below;
  }
  const long len = long(mp.size());
  const long lo = std::max(at_or_above - 1, 0L), hi = len - below;
  periods_out.clear();
  power_out.clear();
  for (long i = lo; i < hi; ++i) {
    periods_out.push_back(mp[i]);
    power_out.push_back(mw[i]);
  }
}

std::vector<PeriodPeak> spectrum_peaks(const std::vector<long>& periods, const std::vector<double>& power,
                                       double thresh) {
  std::vector<PeriodPeak> out;
  const std::size_t n = power.size();
  double mx = 0;
  for (double v : power) mx = std::max(mx, std::fabs(v));
  const double keep = mx * thresh;
  std::vector<double> work(power);
  std::vector<char> taken(n, 0);
  for (std::size_t round = 0; round < n; ++round) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i)
      if (!taken[i] && (best == n || std::fabs(work[i]) > std::fabs(work[best]))) best = i;
    if (best == n || std::fabs(work[best]) < keep) break;
    out.push_back({periods[best], power[best], periods[std::min(best + 1, n - 1)],
                   periods[best == 0 ? 0 : best - 1]});
    work[best] = 0.0;
    taken[best] = 1;
  }
  return out;
}

}  // namespace velora::engine
