#include "kernels/engine/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/engine/numeric.hpp"

namespace velora::engine {

namespace {
bool seasonal(const SmoothingSpec& s) { return s.season >= 2; }
}  // namespace

bool smoothing_init(const SmoothingSpec& spec, const double* y, std::size_t n, SmoothingState& st,
                    std::size_t& start) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(y[i]) || (spec.multiplicative && y[i] <= 0)) return false;
  st = SmoothingState{};
  if (seasonal(spec)) {
    const std::size_t m = spec.season;
    if (n < 2 * m) return false;
    // Line through the means of the first two seasons, seasonal indices averaged over both:
    // less noise than the indices of one season alone.
    const std::size_t k = std::min<std::size_t>(n / m, 2);
    std::vector<double> M(k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < m; ++i) M[j] += y[j * m + i];
      M[j] /= m;
    }
    double jm = (k - 1) / 2.0, Mm = 0;
    for (double v : M) Mm += v;
    Mm /= k;
    double sxy = 0, sxx = 0;
    for (std::size_t j = 0; j < k; ++j) {
      sxy += (j - jm) * (M[j] - Mm);
      sxx += (j - jm) * (j - jm);
    }
    const double b = spec.trend && sxx > 0 ? sxy / sxx / m : 0.0;
    // line(t) = a + b t, through the mean of the season means at their mean centre
    const double a = Mm - b * (jm * m + (m - 1) / 2.0);
    st.season.assign(m, 0.0);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < m; ++i) {
        const double t = double(j * m + i), base = a + b * t;
        st.season[i] += (spec.multiplicative ? y[j * m + i] / base : y[j * m + i] - base) / k;
      }
    double sum = 0;
    for (double v : st.season) sum += v;
    for (double& v : st.season) v = spec.multiplicative ? v * m / sum : v - sum / m;
    st.level = a + b * (m - 1);
    st.trend = b;
    st.slot = 0;
    start = m;
    return std::isfinite(st.level) && (st.level != 0 || !spec.multiplicative);
  }
  if (n < 2) return false;
  st.level = y[0];
  if (spec.trend) {
    std::size_t k = std::min<std::size_t>(n - 1, 4);
    st.trend = (y[k] - y[0]) / k;
  }
  start = 1;
  return true;
}

double smoothing_predict(const SmoothingSpec& spec, const SmoothingParams& p, const SmoothingState& st,
                         std::size_t h) {
  double damp = 0;
  if (spec.trend) {
    if (spec.damped) {
      double f = 1;
      for (std::size_t i = 0; i < h; ++i) { f *= p.phi; damp += f; }
    } else {
      damp = double(h);
    }
  }
  double base = st.level + damp * st.trend;
  if (!seasonal(spec)) return base;
  double s = st.season[(st.slot + h - 1) % st.season.size()];
  return spec.multiplicative ? base * s : base + s;
}

double smoothing_update(const SmoothingSpec& spec, const SmoothingParams& p, SmoothingState& st, double y) {
  const double phi = spec.damped ? p.phi : 1.0;
  const double pred = smoothing_predict(spec, p, st, 1);
  const double prev_level = st.level;
  const double carried = st.level + (spec.trend ? phi * st.trend : 0.0);
  if (seasonal(spec)) {
    double& s = st.season[st.slot];
    if (spec.multiplicative) {
      st.level = p.alpha * (y / s) + (1 - p.alpha) * carried;
      s = p.gamma * (y / st.level) + (1 - p.gamma) * s;
    } else {
      st.level = p.alpha * (y - s) + (1 - p.alpha) * carried;
      s = p.gamma * (y - st.level) + (1 - p.gamma) * s;
    }
    st.slot = (st.slot + 1) % st.season.size();
  } else {
    st.level = p.alpha * y + (1 - p.alpha) * carried;
  }
  if (spec.trend) st.trend = p.beta * (st.level - prev_level) + (1 - p.beta) * phi * st.trend;
  return pred;
}

double smoothing_sse(const SmoothingSpec& spec, const SmoothingParams& p, const double* y, std::size_t n,
                     SmoothingState& st, std::size_t start) {
  double sse = 0;
  for (std::size_t i = start; i < n; ++i) {
    double e = y[i] - smoothing_update(spec, p, st, y[i]);
    sse += e * e;
    if (!std::isfinite(sse)) return std::numeric_limits<double>::infinity();
  }
  return sse;
}

int smoothing_param_count(const SmoothingSpec& spec) {
  return 1 + (spec.trend ? 1 : 0) + (seasonal(spec) ? 1 : 0) + (spec.trend && spec.damped ? 1 : 0);
}

namespace {
// Unconstrained coordinates -> admissible weights: 0 < alpha < 1, 0 < beta < alpha,
// 0 < gamma < 1 - alpha, 0.8 <= phi <= 0.98.
SmoothingParams decode(const SmoothingSpec& spec, const std::vector<double>& u) {
  SmoothingParams p;
  std::size_t k = 0;
  p.alpha = 0.0001 + 0.9998 * logistic(u[k++]);
  p.beta = spec.trend ? p.alpha * logistic(u[k++]) : 0.0;
  p.gamma = seasonal(spec) ? (1 - p.alpha) * logistic(u[k++]) : 0.0;
  p.phi = (spec.trend && spec.damped) ? 0.8 + 0.18 * logistic(u[k++]) : 1.0;
  return p;
}
}  // namespace

bool smoothing_fit(const SmoothingSpec& spec, const double* y, std::size_t n, SmoothingParams& p,
                   SmoothingState& st, double* sse_out) {
  SmoothingState init;
  std::size_t start = 0;
  if (!smoothing_init(spec, y, n, init, start)) return false;
  auto objective = [&](const std::vector<double>& u) {
    SmoothingState s = init;
    return smoothing_sse(spec, decode(spec, u), y, n, s, start);
  };
  double best = std::numeric_limits<double>::infinity();
  std::vector<double> best_u;
  // Two starting points: a slow and a fast level.
  for (double a0 : {0.2, 0.7}) {
    std::vector<double> u;
    u.push_back(logit(a0));
    if (spec.trend) u.push_back(logit(0.2));
    if (seasonal(spec)) u.push_back(logit(0.2));
    if (spec.trend && spec.damped) u.push_back(0.0);
    double v = nelder_mead(objective, u, 1.0, 120 * int(u.size()) + 80, 1e-10);
    if (v < best) { best = v; best_u = u; }
  }
  if (!std::isfinite(best)) return false;
  p = decode(spec, best_u);
  st = init;
  double sse = smoothing_sse(spec, p, y, n, st, start);
  if (!std::isfinite(sse) || !std::isfinite(st.level)) return false;
  if (sse_out) *sse_out = sse;
  return true;
}

}  // namespace velora::engine
