#include "kernels/engine/sarima.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "kernels/engine/optimize.hpp"
#include "kernels/engine/statespace.hpp"

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPacfMax = 0.99;
// Largest n r^2 (series length times squared state size) fitted by exact likelihood.
constexpr double kExactBudget = 1.5e5;

struct Lag {
    int lag;
    double c;
};
std::vector<Lag> nonzero(const std::vector<double>& c) {
    std::vector<Lag> out;
    for (std::size_t k = 0; k < c.size(); ++k)
        if (c[k] != 0.0) out.push_back({int(k) + 1, c[k]});
    return out;
}
}  // namespace

std::vector<double> expand_ar(const std::vector<double>& a, const std::vector<double>& A, int m) {
    // (1 - sum a_i B^i)(1 - sum A_j B^{mj}) = 1 - sum c_k B^k
    const std::size_t P = A.empty() ? 0 : std::size_t(m) * A.size();
    std::vector<double> poly(a.size() + P + 1, 0.0);  // coefficients of the product, constant first
    std::vector<double> pa(a.size() + 1, 0.0), pA(P + 1, 0.0);
    pa[0] = 1;
    for (std::size_t i = 0; i < a.size(); ++i) pa[i + 1] = -a[i];
    pA[0] = 1;
    for (std::size_t j = 0; j < A.size(); ++j) pA[(j + 1) * m] = -A[j];
    for (std::size_t i = 0; i < pa.size(); ++i)
        for (std::size_t j = 0; j < pA.size(); ++j) poly[i + j] += pa[i] * pA[j];
    std::vector<double> c(poly.size() - 1);
    for (std::size_t k = 1; k < poly.size(); ++k) c[k - 1] = -poly[k];
    return c;
}

std::vector<double> expand_ma(const std::vector<double>& b, const std::vector<double>& B, int m) {
    std::vector<double> nb(b.size()), nB(B.size());
    for (std::size_t i = 0; i < b.size(); ++i) nb[i] = -b[i];
    for (std::size_t i = 0; i < B.size(); ++i) nB[i] = -B[i];
    auto c = expand_ar(nb, nB, m);
    for (double& v : c) v = -v;
    return c;
}

double sarma_css(const std::vector<double>& phi, const std::vector<double>& theta, const double* w, std::size_t n,
                 std::size_t& n_used, std::vector<double>* resid) {
    const std::size_t nc = phi.size();
    n_used = n > nc ? n - nc : 0;
    const auto ar = nonzero(phi), ma = nonzero(theta);
    std::vector<double> e(n, 0.0);
    double sse = 0;
    for (std::size_t t = nc; t < n; ++t) {
        double v = w[t];
        for (const auto& l : ar) v -= l.c * w[t - l.lag];
        for (const auto& l : ma)
            if (t >= std::size_t(l.lag)) v -= l.c * e[t - l.lag];
        e[t] = v;
        sse += v * v;
    }
    if (resid) *resid = std::move(e);
    return std::isfinite(sse) ? sse : kInf;
}

namespace {
// Stationary covariance of the ARMA state (unit innovation variance) from the process's
// autocovariances. With phi_k the coefficient of lag k + 1 (zero from p on) and R_0 = 1,
// R_k = theta_k, the state is
//   a_t[i] = sum_{k >= i} phi_k y_{t-1-(k-i)} + sum_{k >= i} R_k e_{t-(k-i)},
// so each covariance is a sum over the non-zero coefficients of autocovariances gamma(h) of y,
// of cov(y_s, e_u) = psi_{s-u} (zero for s < u) and of the white innovations. gamma(0..p) solve
// the Yule-Walker equations with their moving-average terms; later lags follow by recursion.
// Fills the row-major Pm; false when those equations are singular (a root on the unit circle).
bool stationary_covariance(const std::vector<double>& phi, const std::vector<double>& R, int p, int r,
                           std::vector<double>& Pm) {
    std::vector<double> psi(std::size_t(r) + 1, 0.0);
    for (int j = 0; j <= r; ++j) {
        double v = j < r ? R[j] : 0.0;
        for (int k = 1; k <= std::min(j, p); ++k) v += phi[k - 1] * psi[j - k];
        psi[j] = v;
    }
    auto ma_term = [&](int k) {  // sum_{j >= k} theta_j psi_{j-k}
        double v = 0;
        for (int j = k; j < r; ++j) v += R[j] * psi[j - k];
        return v;
    };
    Eigen::MatrixXd A = Eigen::MatrixXd::Identity(p + 1, p + 1);
    Eigen::VectorXd b(p + 1);
    for (int k = 0; k <= p; ++k) {
        for (int j = 1; j <= p; ++j) A(k, std::abs(k - j)) -= phi[j - 1];
        b(k) = ma_term(k);
    }
    const Eigen::VectorXd g = A.partialPivLu().solve(b);
    if (!g.allFinite()) return false;  // singular
    std::vector<double> gamma(std::size_t(std::max(r, p + 1)), 0.0);
    for (int k = 0; k <= p; ++k) gamma[k] = g(k);
    for (int k = p + 1; k < r; ++k) {
        double v = ma_term(k);
        for (int j = 1; j <= p; ++j) v += phi[j - 1] * gamma[k - j];
        gamma[k] = v;
    }
    if (!(gamma[0] > 0) || !std::isfinite(gamma[0])) return false;
    std::vector<int> ar, ma;
    for (int k = 0; k < r; ++k) {
        if (k < p && phi[k] != 0.0) ar.push_back(k);
        if (R[k] != 0.0) ma.push_back(k);
    }
    auto cross = [&](int lag) { return lag >= 0 ? psi[lag] : 0.0; };  // cov(y_s, e_{s-lag})
    for (int i = 0; i < r; ++i)
        for (int j = i; j < r; ++j) {
            double v = 0;
            for (int k : ar) {
                if (k < i) continue;
                for (int l : ar)
                    if (l >= j) v += phi[k] * phi[l] * gamma[std::abs((l - j) - (k - i))];
                for (int l : ma)
                    if (l >= j) v += phi[k] * R[l] * cross((l - j) - (k - i) - 1);
            }
            for (int k : ma) {
                if (k < i) continue;
                for (int l : ar)
                    if (l >= j) v += R[k] * phi[l] * cross((k - i) - (l - j) - 1);
                const int l = k - i + j;
                if (l < r) v += R[k] * R[l];
            }
            Pm[std::size_t(i) * r + j] = Pm[std::size_t(j) * r + i] = v;
        }
    return Pm[0] > 0 && std::isfinite(Pm[0]);
}

// The same covariance when the autocovariances' equations are singular to working precision:
// P = sum_k v_k v_k' with v_k = T^k R (the state's response to one innovation), summed until the
// response has died out, or by doubling when it dies slowly. Fills the upper triangle of Pm (all
// of it after doubling); false when the state is not stationary.
bool summed_covariance(const std::vector<double>& phi, const std::vector<double>& R, int r, std::vector<double>& Pm) {
    std::fill(Pm.begin(), Pm.end(), 0.0);
    std::vector<double> v(R);
    double first = 0;
    for (int i = 0; i < r; ++i) first += v[i] * v[i];
    const int max_terms = 400 + 20 * r;
    for (int k = 0; k < max_terms; ++k) {
        double norm = 0;
        for (int i = 0; i < r; ++i) {
            norm += v[i] * v[i];
            double* row = Pm.data() + std::size_t(i) * r;
            for (int j = i; j < r; ++j) row[j] += v[i] * v[j];
        }
        if (!std::isfinite(norm) || norm > 1e12 * first) return false;
        if (k > r && norm < 1e-16 * first) return true;
        const double v0 = v[0];
        for (int i = 0; i + 1 < r; ++i) v[i] = phi[i] * v0 + v[i + 1];
        v[r - 1] = phi[r - 1] * v0;
    }
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(r, r);
    for (int i = 0; i < r; ++i) {
        T(i, 0) = phi[i];
        if (i + 1 < r) T(i, i + 1) = 1.0;
    }
    Eigen::Map<const Eigen::VectorXd> Rv(R.data(), r);
    Eigen::MatrixXd P = Rv * Rv.transpose(), A = T;
    bool done = false;
    for (int it = 0; it < 64 && !done; ++it) {
        const Eigen::MatrixXd AP = A * P;
        P += AP * A.transpose();
        A = A * A;
        const double amax = A.cwiseAbs().maxCoeff();
        if (!std::isfinite(amax) || amax > 1e12) return false;
        done = amax < 1e-13;
    }
    if (!done || !P.allFinite()) return false;
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < r; ++j) Pm[std::size_t(i) * r + j] = P(i, j);
    return true;
}

}  // namespace

bool arma_exact(const std::vector<double>& phi_in, const std::vector<double>& theta_in, const double* w, std::size_t n,
                double& ssq, double& sumlog, std::vector<double>* innovations) {
    const int p = int(phi_in.size()), q = int(theta_in.size());
    const int r = std::max(p, q + 1);
    std::vector<double> phi(r, 0.0), R(r, 0.0);
    for (int i = 0; i < p; ++i) phi[i] = phi_in[i];
    R[0] = 1.0;
    for (int j = 0; j < q; ++j) R[j + 1] = theta_in[j];
    std::vector<double> Pm(std::size_t(r) * r, 0.0);
    if (!stationary_covariance(phi, R, p, r, Pm) && !summed_covariance(phi, R, r, Pm)) return false;
    // Kalman filter in Chandrasekhar form: with a stationary start the predicted covariance moves
    // by a rank-one term each step, P_{t+1} - P_t = M_t W_t W_t', so the gain follows in O(r):
    //   F_{t+1} = F_t + M_t z^2 (z = W_t[0]),  g_{t+1} = g_t + M_t z T W_t  (g = T P Z'),
    //   W_{t+1} = T W_t - g_t z / F_t,          M_{t+1} = M_t F_t / F_{t+1},
    // from F_0 = P[0][0], g_0 = T P[:, 0], W_0 = g_0, M_0 = -1 / F_0.
    std::vector<double> a(r, 0.0), g(r), W(r);
    // P[:, 0] read as P's first row (the summed covariance keeps only i <= j)
    for (int i = 0; i < r; ++i) g[i] = phi[i] * Pm[0] + (i + 1 < r ? Pm[std::size_t(i) + 1] : 0.0);
    W = g;
    double F = Pm[0], M = -1.0 / F;
    ssq = 0;
    sumlog = 0;
    if (innovations) innovations->assign(n, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        if (!(F > 0) || !std::isfinite(F)) return false;
        const double v = w[t] - a[0];
        if (innovations) (*innovations)[t] = v;
        ssq += v * v / F;
        sumlog += std::log(F);
        // a <- T a + g v / F (the prediction of the next state)
        const double a0 = a[0], k = v / F;
        for (int i = 0; i + 1 < r; ++i) a[i] = phi[i] * a0 + a[i + 1] + g[i] * k;
        a[r - 1] = phi[r - 1] * a0 + g[r - 1] * k;
        const double z = W[0];
        if (z == 0.0) continue;  // the covariance no longer moves
        const double Fn = F + M * z * z, mz = M * z, gz = z / F;
        const double w0 = W[0];
        for (int i = 0; i < r; ++i) {
            const double tw = phi[i] * w0 + (i + 1 < r ? W[i + 1] : 0.0);
            W[i] = tw - g[i] * gz;  // W[i + 1] is read before it is written
            g[i] += mz * tw;
        }
        M *= F / Fn;
        F = Fn;
    }
    return std::isfinite(ssq) && std::isfinite(sumlog);
}

namespace {

// Search coordinates: partial autocorrelations of the four factors (the MA ones negated),
// then the mean as (mu - mean(w)) / sd(w).
struct SarimaCoding {
    SarimaOrder o;
    double centre = 0, scale = 1;
    std::size_t size() const { return std::size_t(o.n_coef()); }
    void bounds(std::vector<double>& lo, std::vector<double>& hi) const {
        lo.assign(size(), -kPacfMax);
        hi.assign(size(), kPacfMax);
        if (o.mean) {
            lo.back() = -20;
            hi.back() = 20;
        }
    }
    void decode(const std::vector<double>& u, SarimaFit& f) const {
        std::size_t k = 0;
        auto take = [&](int len, bool ma) {
            std::vector<double> r(u.begin() + k, u.begin() + k + len);
            k += len;
            auto c = pacf_to_ar(r);
            if (ma)
                for (double& v : c) v = -v;
            return c;
        };
        f.ar = take(o.p, false);
        f.ma = take(o.q, true);
        f.sar = take(o.P, false);
        f.sma = take(o.Q, true);
        f.mu = o.mean ? centre + u[k] * scale : 0.0;
    }
};

double objective_of(const SarimaCoding& code, const std::vector<double>& u, const double* w, std::size_t n, bool exact,
                    std::vector<double>& buf, SarimaFit& tmp) {
    code.decode(u, tmp);
    const auto phi = expand_ar(tmp.ar, tmp.sar, code.o.m);
    const auto theta = expand_ma(tmp.ma, tmp.sma, code.o.m);
    buf.resize(n);
    double scale2 = 0;
    for (std::size_t t = 0; t < n; ++t) {
        buf[t] = w[t] - tmp.mu;
        scale2 += w[t] * w[t];
    }
    // An exact fit (a deterministic series) scores at a floor instead of minus infinity.
    const double floor = 1e-20 * scale2 + 1e-300;
    if (exact) {
        double ssq, sumlog;
        if (!arma_exact(phi, theta, buf.data(), n, ssq, sumlog)) return kInf;
        return double(n) * std::log(std::max(ssq, floor) / double(n)) + sumlog;
    }
    std::size_t used;
    const double sse = sarma_css(phi, theta, buf.data(), n, used);
    if (used == 0 || !std::isfinite(sse)) return kInf;
    return double(used) * std::log(std::max(sse, floor) / double(used));
}

}  // namespace

bool sarima_fit(const double* w, std::size_t n, const SarimaOrder& order_in, SarimaMethod method, SarimaFit& out,
                bool quick) {
    SarimaOrder order = order_in;
    if (order.m < 2) order.P = order.Q = 0;
    const std::size_t span = std::size_t(order.p + std::max(order.m, 1) * order.P);
    const std::size_t k = std::size_t(order.n_coef());
    if (n < span + k + 4 || n < std::size_t(order.q + std::max(order.m, 1) * order.Q) + 2) return false;
    for (std::size_t t = 0; t < n; ++t)
        if (!std::isfinite(w[t])) return false;
    SarimaCoding code;
    code.o = order;
    double mean = 0, var = 0;
    for (std::size_t t = 0; t < n; ++t) mean += w[t];
    mean /= double(n);
    for (std::size_t t = 0; t < n; ++t) var += (w[t] - mean) * (w[t] - mean);
    code.centre = mean;
    code.scale = std::sqrt(var / double(n)) + 1e-12 * (std::fabs(mean) + 1);
    std::vector<double> lo, hi, buf;
    code.bounds(lo, hi);
    SarimaFit tmp;
    std::vector<double> u(k, 0.0);
    LbfgsOptions opt;
    opt.max_iter = quick ? 40 : 100;
    opt.ftol_abs = quick ? 1e-3 : 1e-5;
    opt.fd_step = 1e-6;
    opt.forward_diff = true;
    double fv = kInf;
    if (k == 0) {
        fv = objective_of(code, u, w, n, method != SarimaMethod::Css, buf, tmp);
    } else {
        if (method != SarimaMethod::Ml) {
            auto f = [&](const std::vector<double>& v) { return objective_of(code, v, w, n, false, buf, tmp); };
            fv = lbfgs_box(f, u, lo, hi, opt).f;
        }
        if (method != SarimaMethod::Css) {
            auto f = [&](const std::vector<double>& v) { return objective_of(code, v, w, n, true, buf, tmp); };
            fv = lbfgs_box(f, u, lo, hi, opt).f;
            if (!std::isfinite(fv) && method == SarimaMethod::CssMl) {  // CSS start unusable: from zero
                u.assign(k, 0.0);
                fv = lbfgs_box(f, u, lo, hi, opt).f;
            }
        }
    }
    if (!std::isfinite(fv)) return false;
    SarimaFit fit;
    fit.order = order;
    code.decode(u, fit);
    fit.arma.mu = fit.mu;
    fit.arma.phi = expand_ar(fit.ar, fit.sar, order.m);
    fit.arma.theta = expand_ma(fit.ma, fit.sma, order.m);
    buf.resize(n);
    double scale2 = 0;
    for (std::size_t t = 0; t < n; ++t) {
        buf[t] = w[t] - fit.mu;
        scale2 += w[t] * w[t];
    }
    const double floor = 1e-20 * scale2 + 1e-300;
    double sigma2;
    if (method == SarimaMethod::Css) {
        std::size_t used;
        const double sse = sarma_css(fit.arma.phi, fit.arma.theta, buf.data(), n, used, &fit.resid);
        fit.nobs = used;
        sigma2 = std::max(sse, floor) / double(used);
    } else {
        double ssq, sumlog;
        if (!arma_exact(fit.arma.phi, fit.arma.theta, buf.data(), n, ssq, sumlog, &fit.resid)) return false;
        fit.nobs = n;
        sigma2 = std::max(ssq, floor) / double(n);
    }
    fit.m2loglik = fv;
    fit.arma.sigma2 = sigma2;
    const double kk = double(k + 1), no = double(fit.nobs);
    fit.aic = fv + 2 * kk;
    fit.aicc = no - kk - 1 > 0 ? fit.aic + 2 * kk * (kk + 1) / (no - kk - 1) : kInf;
    fit.bic = fv + kk * std::log(no);
    fit.arma.aic = fit.aic;
    out = std::move(fit);
    return true;
}

SarimaMethod sarima_final_method(const SarimaOrder& o, std::size_t n) {
    const double r = double(std::max(o.p + std::max(o.m, 1) * o.P, o.q + std::max(o.m, 1) * o.Q + 1));
    return double(n) * r * r <= kExactBudget ? SarimaMethod::CssMl : SarimaMethod::Css;
}

bool sarima_standard_errors(const double* w, std::size_t n, SarimaFit& fit) {
    const SarimaOrder& o = fit.order;
    std::vector<double> theta0;
    for (auto* v : {&fit.ar, &fit.ma, &fit.sar, &fit.sma})
        for (double c : *v) theta0.push_back(c);
    if (o.mean) theta0.push_back(fit.mu);
    const std::size_t k = theta0.size();
    std::vector<double> buf(n);
    // Half the concentrated -2 log-likelihood in the natural coefficients.
    auto nll = [&](const std::vector<double>& th) {
        std::size_t i = 0;
        auto take = [&](int len) {
            std::vector<double> c(th.begin() + i, th.begin() + i + len);
            i += len;
            return c;
        };
        auto ar = take(o.p), ma = take(o.q), sar = take(o.P), sma = take(o.Q);
        const double mu = o.mean ? th[i] : 0.0;
        for (std::size_t t = 0; t < n; ++t) buf[t] = w[t] - mu;
        double ssq, sumlog;
        if (!arma_exact(expand_ar(ar, sar, o.m), expand_ma(ma, sma, o.m), buf.data(), n, ssq, sumlog)) return kInf;
        return 0.5 * (double(n) * std::log(ssq / double(n)) + sumlog);
    };
    Eigen::MatrixXd H(k, k);
    std::vector<double> th = theta0;
    const double f0 = nll(th);
    for (std::size_t i = 0; i < k; ++i) {
        const double hi = 1e-4 * std::max(1.0, std::fabs(theta0[i]));
        for (std::size_t j = i; j < k; ++j) {
            const double hj = 1e-4 * std::max(1.0, std::fabs(theta0[j]));
            double v[4];
            int idx = 0;
            for (int si : {1, -1})
                for (int sj : {1, -1}) {
                    th = theta0;
                    th[i] += si * hi;
                    th[j] += sj * hj;
                    v[idx++] = nll(th);
                }
            H(i, j) = H(j, i) = (v[0] - v[1] - v[2] + v[3]) / (4 * hi * hj);
        }
    }
    if (!H.allFinite() || !std::isfinite(f0)) return false;
    Eigen::MatrixXd C = H.inverse();
    fit.se.assign(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        if (!(C(i, i) > 0)) return false;
        fit.se[i] = std::sqrt(C(i, i));
    }
    return true;
}

bool sarima_search(const double* w, std::size_t n, int m, const SarimaBounds& b, bool approximate, SarimaFit& out) {
    const bool seasonal = m >= 2;
    auto key = [](const SarimaOrder& o) { return std::make_tuple(o.p, o.q, o.P, o.Q, o.mean); };
    std::map<std::tuple<int, int, int, int, bool>, double> tried;
    std::vector<std::pair<double, SarimaFit>> fits;
    auto admissible = [&](const SarimaOrder& o) {
        return o.p >= b.p_min && o.p <= b.p_max && o.q >= b.q_min && o.q <= b.q_max && o.P >= 0 && o.Q >= 0 &&
               o.P <= (seasonal ? b.P_max : 0) && o.Q <= (seasonal ? b.Q_max : 0) &&
               o.p + o.q + o.P + o.Q <= std::max(b.max_order, b.p_min + b.q_min) && (!o.mean || b.allow_mean);
    };
    // Criterion of a fit. With the conditional sums of squares every order is scored on the
    // whole series length (n log sigma2 + penalty), so orders that condition on different
    // numbers of values compare fairly.
    auto criterion = [&](const SarimaFit& f) {
        if (!approximate) return f.aicc;
        const double k = double(f.order.n_coef() + 1), nn = double(n);
        if (nn - k - 1 <= 0 || !(f.arma.sigma2 > 0)) return kInf;
        return nn * std::log(f.arma.sigma2) + 2 * k + 2 * k * (k + 1) / (nn - k - 1);
    };
    double best = kInf;
    SarimaOrder best_order;
    auto consider = [&](SarimaOrder o) {
        o.m = seasonal ? m : 0;
        if (!admissible(o) || tried.count(key(o))) return false;
        SarimaFit f;
        double v = kInf;
        if (sarima_fit(w, n, o, approximate ? SarimaMethod::Css : SarimaMethod::CssMl, f, true)) v = criterion(f);
        tried[key(o)] = v;
        if (std::isfinite(v)) fits.emplace_back(v, f);
        if (v < best) {
            best = v;
            best_order = o;
            return true;
        }
        return false;
    };
    auto clampo = [&](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
    const bool mean = b.allow_mean;
    // Starting models of the stepwise procedure.
    consider({clampo(2, b.p_min, b.p_max), clampo(2, b.q_min, b.q_max), seasonal ? std::min(1, b.P_max) : 0,
              seasonal ? std::min(1, b.Q_max) : 0, 0, mean});
    consider({b.p_min, b.q_min, 0, 0, 0, mean});
    consider({clampo(1, b.p_min, b.p_max), b.q_min, seasonal ? std::min(1, b.P_max) : 0, 0, 0, mean});
    consider({b.p_min, clampo(1, b.q_min, b.q_max), 0, seasonal ? std::min(1, b.Q_max) : 0, 0, mean});
    if (mean) consider({b.p_min, b.q_min, 0, 0, 0, false});
    for (int round = 0; round < 40 && std::isfinite(best); ++round) {
        const SarimaOrder c = best_order;
        bool improved = false;
        const int moves[][4] = {{0, 0, -1, 0},  {0, 0, 1, 0},   {0, 0, 0, -1}, {0, 0, 0, 1},
                                {0, 0, 1, 1},   {0, 0, -1, -1}, {0, 0, 1, -1}, {0, 0, -1, 1},
                                {-1, 0, 0, 0},  {1, 0, 0, 0},   {0, -1, 0, 0}, {0, 1, 0, 0},
                                {-1, -1, 0, 0}, {1, 1, 0, 0},   {-1, 1, 0, 0}, {1, -1, 0, 0}};
        for (const auto& mv : moves) {
            SarimaOrder o = c;
            o.p += mv[0];
            o.q += mv[1];
            o.P += mv[2];
            o.Q += mv[3];
            if (consider(o)) {
                improved = true;
                break;
            }
        }
        if (!improved) {
            SarimaOrder o = c;
            o.mean = !o.mean;
            improved = consider(o);
        }
        if (!improved || tried.size() > 94) break;
    }
    if (fits.empty()) return false;
    // The best few refitted by exact likelihood (by conditional sums of squares where the
    // Kalman filter's state would make that costly); the smallest AICc among them wins.
    std::stable_sort(fits.begin(), fits.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
    const std::size_t refit = approximate ? 2 : 1;
    bool found = false;
    double best_aicc = kInf;
    for (std::size_t i = 0; i < fits.size() && (i < refit || !found); ++i) {
        SarimaFit g;
        if (!sarima_fit(w, n, fits[i].second.order, sarima_final_method(fits[i].second.order, n), g)) continue;
        if (g.aicc < best_aicc) {
            best_aicc = g.aicc;
            out = std::move(g);
            found = true;
        }
    }
    return found;
}

}  // namespace velora::engine
