#include "kernels/engine/arma.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/engine/numeric.hpp"

namespace velora::engine {

bool roots_outside_unit_circle(const std::vector<double>& c) {
  int k = int(c.size());
  while (k > 0 && c[k - 1] == 0.0) --k;
  if (k == 0) return true;
  if (k == 1) return std::fabs(c[0]) < 1.0;
  // Companion matrix of z^k - c_1 z^{k-1} - ... - c_k: its eigenvalues are inverse roots.
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(k, k);
  for (int i = 0; i < k; ++i) C(0, i) = c[i];
  for (int i = 1; i < k; ++i) C(i, i - 1) = 1.0;
  Eigen::EigenSolver<Eigen::MatrixXd> es(C, false);
  for (int i = 0; i < k; ++i)
    if (std::abs(es.eigenvalues()[i]) >= 0.999) return false;
  return true;
}

double arma_predict(const ArmaModel& m, const ArmaState& st) {
  double v = m.mu;
  for (std::size_t i = 0; i < m.phi.size(); ++i) v += m.phi[i] * st.w[i];
  for (std::size_t j = 0; j < m.theta.size(); ++j) v += m.theta[j] * st.e[j];
  return v;
}

double arma_update(const ArmaModel& m, ArmaState& st, double w) {
  const double pred = arma_predict(m, st);
  const double e = w - pred;
  if (!st.w.empty()) {
    std::rotate(st.w.rbegin(), st.w.rbegin() + 1, st.w.rend());
    st.w[0] = w - m.mu;
  }
  if (!st.e.empty()) {
    std::rotate(st.e.rbegin(), st.e.rbegin() + 1, st.e.rend());
    st.e[0] = e;
  }
  return pred;
}

std::vector<double> arma_forecast(const ArmaModel& m, const ArmaState& st, std::size_t h) {
  ArmaState s = st;
  std::vector<double> out(h);
  for (std::size_t i = 0; i < h; ++i) {
    out[i] = arma_predict(m, s);
    // Future innovations are zero: feed the prediction itself.
    arma_update(m, s, out[i]);
  }
  return out;
}

double arma_css(const ArmaModel& m, const double* w, std::size_t n, ArmaState* st) {
  ArmaState s;
  s.w.assign(m.phi.size(), 0.0);
  s.e.assign(m.theta.size(), 0.0);
  const std::size_t p = m.phi.size();
  double sse = 0;
  for (std::size_t t = 0; t < n; ++t) {
    double pred = arma_update(m, s, w[t]);
    if (t >= p) {
      double e = w[t] - pred;
      sse += e * e;
    } else if (!s.e.empty()) {
      s.e[0] = 0.0;  // conditional: no innovation before p values are known
    }
  }
  if (st) *st = s;
  return sse;
}

namespace {

double aic_of(double sse, std::size_t n_eff, int k) {
  if (n_eff == 0) return std::numeric_limits<double>::infinity();
  double s2 = std::max(sse / n_eff, 1e-300);
  return n_eff * std::log(s2) + 2.0 * (k + 1);
}

// Innovations of a long autoregression of the centred series x (zero before lag L).
int long_ar_residuals(const std::vector<double>& x, int pq, std::vector<double>& e) {
  const std::size_t n = x.size();
  e.assign(n, 0.0);
  int L = std::max({pq, 8, int(std::min<double>(std::log(double(n)) * 2, 20))});
  if (std::size_t(L + 2 * pq + 5) > n) L = std::max(pq, 1);
  if (std::size_t(L + pq + 3) > n) return -1;
  std::vector<double> A, y;
  A.reserve((n - L) * L);
  for (std::size_t t = L; t < n; ++t) {
    for (int i = 1; i <= L; ++i) A.push_back(x[t - i]);
    y.push_back(x[t]);
  }
  auto a = least_squares(A, y, y.size(), L, 1e-8);
  if (a.empty()) return -1;
  for (std::size_t t = L; t < n; ++t) {
    double v = x[t];
    for (int i = 1; i <= L; ++i) v -= a[i - 1] * x[t - i];
    e[t] = v;
  }
  return L;
}

// Hannan-Rissanen: long autoregression for the innovations, then one regression.
// `e_cache`/`L_cache` reuse the innovations across orders.
bool hannan_rissanen(const double* w, std::size_t n, int p, int q, bool with_mean, ArmaModel& m,
                     std::vector<double>* e_cache = nullptr, int L_cache = -1) {
  m.phi.assign(p, 0.0);
  m.theta.assign(q, 0.0);
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) mean += w[i];
  mean = with_mean ? mean / n : 0.0;
  m.mu = mean;
  if (p == 0 && q == 0) return true;
  std::vector<double> x(w, w + n);
  for (double& v : x) v -= mean;
  std::vector<double> e_local;
  std::vector<double>& e = e_cache ? *e_cache : e_local;
  int start = p;
  if (q > 0) {
    int L = L_cache;
    if (!e_cache) L = long_ar_residuals(x, p + q, e);
    if (L < 0) return false;
    start = L + q;
  }
  start = std::max(start, p);
  if (std::size_t(start + p + q + 2) > n) return false;
  std::vector<double> A, y;
  for (std::size_t t = start; t < n; ++t) {
    for (int i = 1; i <= p; ++i) A.push_back(x[t - i]);
    for (int j = 1; j <= q; ++j) A.push_back(e[t - j]);
    y.push_back(x[t]);
  }
  auto b = least_squares(A, y, y.size(), p + q, 1e-8);
  if (b.empty()) return false;
  for (int i = 0; i < p; ++i) m.phi[i] = b[i];
  for (int j = 0; j < q; ++j) m.theta[j] = b[p + j];
  // Pull an inadmissible estimate back inside the region.
  for (int it = 0; it < 40 && !roots_outside_unit_circle(m.phi); ++it)
    for (double& v : m.phi) v *= 0.9;
  std::vector<double> neg(q);
  for (int it = 0; it < 40; ++it) {
    for (int j = 0; j < q; ++j) neg[j] = -m.theta[j];
    if (roots_outside_unit_circle(neg)) break;
    for (double& v : m.theta) v *= 0.9;
  }
  return true;
}

}  // namespace

bool arma_fit(const double* w, std::size_t n, int p, int q, bool with_mean, ArmaModel& m, bool refine) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(w[i])) return false;
  if (n < std::size_t(p + q + 3)) return false;
  if (!hannan_rissanen(w, n, p, q, with_mean, m)) return false;
  if (refine && (p + q) > 0) {
    const int k = p + q + (with_mean ? 1 : 0);
    std::vector<double> u;
    for (double v : m.phi) u.push_back(v);
    for (double v : m.theta) u.push_back(v);
    double scale = 1.0;
    if (with_mean) {
      double var = 0;
      for (std::size_t i = 0; i < n; ++i) var += (w[i] - m.mu) * (w[i] - m.mu);
      scale = std::sqrt(var / n) + 1e-12;
      u.push_back(m.mu / scale);
    }
    std::vector<double> neg(q);
    auto unpack = [&](const std::vector<double>& v, ArmaModel& out) {
      out.phi.assign(v.begin(), v.begin() + p);
      out.theta.assign(v.begin() + p, v.begin() + p + q);
      out.mu = with_mean ? v[p + q] * scale : 0.0;
    };
    ArmaModel trial;
    auto objective = [&](const std::vector<double>& v) {
      unpack(v, trial);
      if (!roots_outside_unit_circle(trial.phi)) return std::numeric_limits<double>::infinity();
      for (int j = 0; j < q; ++j) neg[j] = -trial.theta[j];
      if (!roots_outside_unit_circle(neg)) return std::numeric_limits<double>::infinity();
      return arma_css(trial, w, n);
    };
    double before = objective(u);
    std::vector<double> v = u;
    double after = nelder_mead(objective, v, 0.1, 150 * k + 100, 1e-10);
    if (after < before) unpack(v, m);
  }
  double sse = arma_css(m, w, n);
  if (!std::isfinite(sse)) return false;
  const std::size_t n_eff = n - p;
  m.sigma2 = sse / std::max<std::size_t>(n_eff, 1);
  m.aic = aic_of(sse, n_eff, p + q + (with_mean ? 1 : 0));
  return true;
}

bool arma_select(const double* w, std::size_t n, int p_min, int p_max, int q_min, int q_max, bool with_mean,
                 ArmaModel& m) {
  double best = std::numeric_limits<double>::infinity();
  int bp = -1, bq = -1;
  // Compare orders on the same stretch of data so that the AIC values are comparable.
  const std::size_t skip = std::size_t(std::max(p_max, 0));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(w[i])) return false;
  std::vector<double> x(w, w + n), e;
  double mean = 0;
  for (double v : x) mean += v;
  mean = with_mean && n ? mean / n : 0.0;
  for (double& v : x) v -= mean;
  const int L = q_max > 0 ? long_ar_residuals(x, std::max(p_max, 0) + q_max, e) : -1;
  for (int p = std::max(p_min, 0); p <= p_max; ++p)
    for (int q = std::max(q_min, 0); q <= q_max; ++q) {
      ArmaModel t;
      if (n < std::size_t(p + q + 3)) continue;
      if (q > 0 && L < 0) continue;
      if (!hannan_rissanen(w, n, p, q, with_mean, t, q > 0 ? &e : nullptr, L)) continue;
      if (n <= skip) continue;
      double sse = 0;
      {
        ArmaState s;
        s.w.assign(p, 0.0);
        s.e.assign(q, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          double e = w[i] - arma_update(t, s, w[i]);
          if (i >= skip) sse += e * e;
          else if (!s.e.empty()) s.e[0] = 0.0;
        }
      }
      double aic = aic_of(sse, n - skip, p + q + (with_mean ? 1 : 0));
      if (aic < best - 1e-9) { best = aic; bp = p; bq = q; }
    }
  if (bp < 0) return false;
  return arma_fit(w, n, bp, bq, with_mean, m, true);
}

}  // namespace velora::engine
