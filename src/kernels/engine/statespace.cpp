/*
 * Fits and runs a linear innovations state-space model with level, trend, seasons and ARMA errors.
 * LinearSSM lays the states out in one vector and steps it through the data; LinearObjective
 * scores a model by its squared one-step errors, either from a given start or with the start
 * solved by least squares. linear_fit searches box coordinates, which linear_decode turns into
 * weights, with the profile value as objective and the fixed-start value for the gradient.
 * Per-phase seasons can be stepped as rings whose front moves with t, and such a state must be
 * unrotated before it is handed on.
 */
#include "kernels/engine/statespace.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "kernels/engine/numeric.hpp"
#include "kernels/engine/optimize.hpp"

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;
// Staying below 1 keeps the AR part stationary and the MA part invertible, and keeps 1 - r^2 in
// ar_to_pacf away from zero.
constexpr double kPacfMax = 0.98;
}  // namespace

// ---------------------------------------------------------------------------------------
// Partial autocorrelations <-> AR coefficients

std::vector<double> pacf_to_ar(const std::vector<double>& r) {
    // Durbin-Levinson recursion: each pass adds r[k] as the last coefficient and corrects the
    // earlier ones from a copy of the previous order. For r = {0.5, 0.2} the first pass gives 0.5
    // and the second 0.5 - 0.2 * 0.5 = 0.4 beside 0.2, so the result is {0.4, 0.2}. Values inside
    // (-1, 1) give a stationary polynomial.
    const std::size_t p = r.size();
    std::vector<double> a(p, 0.0), prev(p, 0.0);
    for (std::size_t k = 0; k < p; ++k) {
        prev = a;
        a[k] = r[k];
        for (std::size_t j = 0; j < k; ++j) a[j] = prev[j] - r[k] * prev[k - 1 - j];
    }
    return a;
}

// Runs the recursion of pacf_to_ar backwards, peeling off the last coefficient as the partial
// autocorrelation of its order. {0.4, 0.2} gives r[1] = 0.2, then (0.4 + 0.2 * 0.4) / 0.96 = 0.5.
// A value of size 1 beyond the first lag cannot be undone, and the result is then zeros.
std::vector<double> ar_to_pacf(const std::vector<double>& a_in) {
    std::vector<double> a = a_in, r(a.size(), 0.0);
    for (std::size_t k = a.size(); k-- > 0;) {
        const double rk = a[k];
        r[k] = rk;
        if (k == 0) break;
        const double den = 1.0 - rk * rk;
        if (!(std::fabs(den) > 1e-12)) return std::vector<double>(a.size(), 0.0);
        std::vector<double> b(k);
        for (std::size_t j = 0; j < k; ++j) b[j] = (a[j] + rk * a[k - 1 - j]) / den;
        for (std::size_t j = 0; j < k; ++j) a[j] = b[j];
    }
    return r;
}

// ---------------------------------------------------------------------------------------
// Model layout

LinearSSM::LinearSSM(const LinearConfig& cfg, const LinearParams& par) : cfg_(cfg), par_(par) {
    if (!cfg_.trend) cfg_.damped = false;
    if (!cfg_.damped) par_.phi = 1.0;
    if (!cfg_.trend) par_.beta = 0.0;
    if (!cfg_.box_cox) par_.lambda = 1.0;
    // States run level, trend, seasons, AR lags, MA lags. With a trend, a per-phase season of 12
    // and one lag of each kind, the season starts at 2, the AR lag sits at 14, the MA lag at 15,
    // and K_ is 16.
    std::size_t at = cfg_.trend ? 2 : 1;
    for (const auto& b : cfg_.seasons) {
        season_at_.push_back(at);
        at += b.harmonics > 0 ? std::size_t(2 * b.harmonics) : std::size_t(b.period);
        std::vector<double> c, s;
        for (int j = 1; j <= b.harmonics; ++j) {
            c.push_back(std::cos(2 * kPi * j / b.period));
            s.push_back(std::sin(2 * kPi * j / b.period));
        }
        cos_.push_back(c);
        sin_.push_back(s);
    }
    par_.gamma.resize(0);
    // Read from the argument, not the emptied member: missing weights become 0 and surplus ones
    // are dropped.
    for (std::size_t i = 0, g = 0; i < cfg_.seasons.size(); ++i) {
        const int k = cfg_.seasons[i].harmonics > 0 ? 2 : 1;
        for (int j = 0; j < k; ++j, ++g) par_.gamma.push_back(g < par.gamma.size() ? par.gamma[g] : 0.0);
    }
    par_.ar.resize(cfg_.p, 0.0);
    par_.ma.resize(cfg_.q, 0.0);
    ar_at_ = at;
    at += cfg_.p;
    ma_at_ = at;
    at += cfg_.q;
    K_ = at;
    // h_ is how strongly each state takes up the disturbance d; ws_ is how the structural states
    // add up to the prediction. w_ further down is ws_ plus the ARMA coefficients.
    h_.assign(K_, 0.0);
    ws_.assign(K_, 0.0);
    h_[0] = par_.alpha;
    ws_[0] = 1.0;
    if (cfg_.trend) {
        h_[1] = par_.beta;
        ws_[1] = par_.phi;
    }
    for (std::size_t i = 0, g = 0; i < cfg_.seasons.size(); ++i) {
        const auto& b = cfg_.seasons[i];
        const std::size_t o = season_at_[i];
        if (b.harmonics > 0) {
            for (int j = 0; j < b.harmonics; ++j) {
                h_[o + j] = par_.gamma[g];
                h_[o + b.harmonics + j] = par_.gamma[g + 1];
                ws_[o + j] = 1.0;
            }
            g += 2;
        } else {
            h_[o] = par_.gamma[g];  // the new season value goes to the front
            ws_[o + b.period - 1] = 1.0;
            g += 1;
        }
    }
    // The newest AR lag takes d whole. The newest MA lag takes the error e instead, so it has no
    // entry in h_ and propagate_sensitivity treats it apart.
    if (cfg_.p > 0) h_[ar_at_] = 1.0;
    w_ = ws_;
    for (int i = 0; i < cfg_.p; ++i) w_[ar_at_ + i] = par_.ar[i];
    for (int j = 0; j < cfg_.q; ++j) w_[ma_at_ + j] = par_.ma[j];
    // Non-zero entries of h and ws, for the sensitivity step.
    for (std::size_t k = 0; k < K_; ++k) {
        if (h_[k] != 0.0) h_nz_.push_back(k);
        if (w_[k] != 0.0) w_nz_.push_back(k);
    }
}

int LinearSSM::n_params() const {
    int k = 1 + (cfg_.trend ? 1 : 0) + (cfg_.damped ? 1 : 0) + (cfg_.box_cox ? 1 : 0);
    for (const auto& b : cfg_.seasons) k += b.harmonics > 0 ? 2 : 1;
    return k + cfg_.p + cfg_.q;
}

// Counts the free initial states, not the length of the vector: a per-phase season sums to zero
// and loses one, and the ARMA lags start at zero and are left out. A trend and a season of 12 give
// 2 + 11 = 13.
int LinearSSM::n_states() const {
    int k = cfg_.trend ? 2 : 1;
    for (const auto& b : cfg_.seasons) k += b.harmonics > 0 ? 2 * b.harmonics : b.period - 1;
    return k;
}

// The part of the disturbance known from past lags: d = arma_part + e. It must be read before the
// lags shift.
double LinearSSM::arma_part(const double* x) const {
    double v = 0;
    for (int i = 0; i < cfg_.p; ++i) v += par_.ar[i] * x[ar_at_ + i];
    for (int j = 0; j < cfg_.q; ++j) v += par_.ma[j] * x[ma_at_ + j];
    return v;
}

double LinearSSM::predict(const double* x) const {
    return predict_at(x, 0);
}

// x must hold the ring layout of step t. Just the oldest value of each per-phase season enters, as
// it belongs to the phase now due; at t = 0 that is the last slot, matching ws_.
double LinearSSM::predict_at(const double* x, std::size_t t) const {
    double v = x[0];
    if (cfg_.trend) v += par_.phi * x[1];
    for (std::size_t i = 0; i < cfg_.seasons.size(); ++i) {
        const auto& b = cfg_.seasons[i];
        const std::size_t o = season_at_[i];
        if (b.harmonics > 0)
            for (int j = 0; j < b.harmonics; ++j) v += x[o + j];
        else
            v += x[o + oldest_at(b.period, t)];
    }
    return v + arma_part(x);
}

// Steps a state kept in the usual layout: the ring step at t = 0 updates the last slot and
// unrotate brings it to the front. That moves the whole season on each call, which given and
// forecast avoid by a running t.
void LinearSSM::advance(double* x, double d, double e) const {
    advance_at(x, d, e, 0);
    unrotate(x, 1);
}

void LinearSSM::advance_at(double* x, double d, double e, std::size_t t) const {
    // d drives the structural states and the AR lags, e goes to the MA lags alone. Old values are
    // read before they are overwritten, and the lags shift from the far end for the same reason.
    const double l = x[0];
    if (cfg_.trend) {
        const double b = x[1];
        x[0] = l + par_.phi * b + par_.alpha * d;
        x[1] = par_.phi * b + par_.beta * d;
    } else {
        x[0] = l + par_.alpha * d;
    }
    for (std::size_t i = 0, g = 0; i < cfg_.seasons.size(); ++i) {
        const auto& b = cfg_.seasons[i];
        double* s = x + season_at_[i];
        if (b.harmonics > 0) {
            const int k = b.harmonics;
            const double g1 = par_.gamma[g] * d, g2 = par_.gamma[g + 1] * d;
            for (int j = 0; j < k; ++j) {
                const double a = s[j], c = s[k + j];
                s[j] = a * cos_[i][j] + c * sin_[i][j] + g1;
                s[k + j] = -a * sin_[i][j] + c * cos_[i][j] + g2;
            }
            g += 2;
        } else {
            // The oldest season value, updated, becomes the newest: in the ring it stays put.
            double& oldest = s[oldest_at(b.period, t)];
            oldest = oldest + par_.gamma[g] * d;
            g += 1;
        }
    }
    if (cfg_.p > 0) {
        double* a = x + ar_at_;
        for (int j = cfg_.p - 1; j > 0; --j) a[j] = a[j - 1];
        a[0] = d;
    }
    if (cfg_.q > 0) {
        double* a = x + ma_at_;
        for (int j = cfg_.q - 1; j > 0; --j) a[j] = a[j - 1];
        a[0] = e;
    }
}

void LinearSSM::unrotate(double* x, std::size_t t) const {
    for (std::size_t i = 0; i < cfg_.seasons.size(); ++i) {
        const auto& b = cfg_.seasons[i];
        const std::size_t m = std::size_t(b.period), r = t % m;
        // After t steps the front of the usual layout sits at (m - t mod m) mod m.
        if (b.harmonics == 0 && r != 0) {
            double* s = x + season_at_[i];
            // For m = 4 and t = 1 the front sits at 3, and {a, b, c, d} becomes {d, a, b, c}.
            std::rotate(s, s + (m - r), s + m);
        }
    }
}

// Applies the transpose of the error-free transition in the usual layout. Each case mirrors one in
// advance_at, and the two must change together. out must not overlap z, since the per-phase case
// writes out[o] before it reads z[o].
void LinearSSM::advance_transposed(const double* z, double* out) const {
    out[0] = z[0];
    if (cfg_.trend) out[1] = par_.phi * (z[0] + z[1]);
    for (std::size_t i = 0; i < cfg_.seasons.size(); ++i) {
        const auto& b = cfg_.seasons[i];
        const std::size_t o = season_at_[i];
        if (b.harmonics > 0) {
            const int k = b.harmonics;
            for (int j = 0; j < k; ++j) {
                const double a = z[o + j], c = z[o + k + j];
                out[o + j] = a * cos_[i][j] - c * sin_[i][j];
                out[o + k + j] = a * sin_[i][j] + c * cos_[i][j];
            }
        } else {
            const int m = b.period;
            for (int j = 0; j + 1 < m; ++j) out[o + j] = z[o + j + 1];
            out[o + m - 1] = z[o];
        }
    }
    for (int j = 0; j < cfg_.p; ++j) out[ar_at_ + j] = j + 1 < cfg_.p ? z[ar_at_ + j + 1] : 0.0;
    for (int j = 0; j < cfg_.q; ++j) out[ma_at_ + j] = j + 1 < cfg_.q ? z[ma_at_ + j + 1] : 0.0;
}

// Putting the error into the step leaves a matrix D acting on the state, and this computes z' D
// without forming D. zh collects the pull through d, and zu, the entry at the newest MA lag, the
// pull through e.
void LinearSSM::propagate_sensitivity(const double* z, double* out) const {
    double zh = 0;
    for (std::size_t k : h_nz_) zh += z[k] * h_[k];
    const double zu = cfg_.q > 0 ? z[ma_at_] : 0.0;
    advance_transposed(z, out);
    // ws and w differ only on the ARMA lags: out -= zh ws + zu w = (zh + zu) ws + zu (w - ws).
    for (std::size_t k : w_nz_) {
        const bool arma = k >= ar_at_;
        out[k] -= arma ? zu * w_[k] : (zh + zu) * ws_[k];
    }
}

// For one long per-phase season m without ARMA errors, D = F - g w' has (determinant lemma)
//   det(I - z D) = a(z) - z^m (a(z) - gamma c(z)),  c(z) = (1 - z)(1 - phi z)  [(1 - z) without trend],
//   a(z) = c(z) + z (alpha (1 - phi z) + phi beta)  [c(z) + alpha z without trend],
// whose zeros are the inverse eigenvalues. Every eigenvalue within 1 + slack: no zero inside
// |z| < rho = 1 / (1 + slack), counted by the winding of det(I - z D) along that circle (a few
// points per turn of z^m, more where the angle moves fast): time linear in m.
bool LinearSSM::admissible_long_season(double slack) const {
    using C = std::complex<double>;
    const int m = cfg_.seasons.front().period;
    const double rho = 1.0 / (1.0 + slack), rho_m = std::pow(rho, m), phi = par_.phi;
    const double gamma = par_.gamma.front(), alpha = par_.alpha, beta = par_.beta;
    auto det = [&](double theta) {
        const C z = std::polar(rho, theta);
        const C zm = std::polar(rho_m, std::fmod(double(m) * theta, 2 * kPi));
        const C c = cfg_.trend ? (1.0 - z) * (1.0 - phi * z) : 1.0 - z;
        const C a = cfg_.trend ? c + z * (alpha * (1.0 - phi * z) + phi * beta) : c + alpha * z;
        return a - zm * (a - gamma * c);
    };
    double turn = 0;
    // Angle swept from theta0 to theta1, halving steps whose angle moves by more than 0.5.
    auto sweep = [&](auto&& self, double t0, C d0, double t1, C d1, int depth) -> double {
        // This signed angle lies within half a circle, so a longer turn would be misread; halving
        // the step guards against that, and the depth limit ends it near a zero.
        const double da = std::arg(d1 * std::conj(d0));
        if (std::fabs(da) <= 0.5 || depth == 0) return da;
        const double tm = 0.5 * (t0 + t1);
        const C dm = det(tm);
        return self(self, t0, d0, tm, dm, depth - 1) + self(self, tm, dm, t1, d1, depth - 1);
    };
    // Eight points per turn of z^m plus 64 for the slower factors: m = 1000 gives 8064.
    const std::size_t N = 8 * std::size_t(m) + 64;
    C prev = det(0.0);
    for (std::size_t i = 1; i <= N; ++i) {
        const double t0 = 2 * kPi * double(i - 1) / double(N), t1 = 2 * kPi * double(i) / double(N);
        const C d = det(t1);
        if (!std::isfinite(d.real()) || !std::isfinite(d.imag()) || std::abs(d) == 0.0) return false;
        turn += sweep(sweep, t0, prev, t1, d, 24);
        prev = d;
    }
    // det is a polynomial in z and has no poles, so by the argument principle the number of turns
    // is the number of zeros inside the circle.
    return std::lround(turn / (2 * kPi)) == 0;
}

// Tells whether the error recursion stays bounded, up to slack, by the eigenvalues of D. The dense
// solve grows with the cube of the state count, so a lone per-phase season above kMostSolvedSeason
// without ARMA terms takes the winding count instead. Non-finite entries or a failed solve count
// as not admissible.
bool LinearSSM::admissible(double slack) const {
    if (cfg_.p == 0 && cfg_.q == 0 && cfg_.seasons.size() == 1 && cfg_.seasons.front().harmonics == 0 &&
        cfg_.seasons.front().period > kMostSolvedSeason)
        return admissible_long_season(slack);
    // Rows of D from the sensitivity step applied to unit vectors (z' D).
    Eigen::MatrixXd D(K_, K_);
    std::vector<double> e(K_, 0.0), row(K_);
    for (std::size_t k = 0; k < K_; ++k) {
        e[k] = 1.0;
        propagate_sensitivity(e.data(), row.data());
        e[k] = 0.0;
        for (std::size_t j = 0; j < K_; ++j) D(Eigen::Index(k), Eigen::Index(j)) = row[j];
    }
    if (!D.allFinite()) return false;
    Eigen::EigenSolver<Eigen::MatrixXd> es(D, false);
    if (es.info() != Eigen::Success) return false;
    for (Eigen::Index i = 0; i < D.rows(); ++i)
        if (std::abs(es.eigenvalues()[i]) > 1.0 + slack) return false;
    return true;
}

double LinearSSM::step(double* x, double z) const {
    const double pred = step_at(x, z, 0);
    unrotate(x, 1);
    return pred;
}

// One observation in ring layout: predict, form the error, move the state. arma_part is evaluated
// as an argument, before advance_at shifts the lags it reads. The prediction is returned, so
// callers work out the error themselves.
double LinearSSM::step_at(double* x, double z, std::size_t t) const {
    const double pred = predict_at(x, t);
    const double e = z - pred;
    advance_at(x, arma_part(x) + e, e, t);
    return pred;
}

// Future errors are taken as zero, so d is the ARMA part alone and feeds the AR lags along the
// path. x0 must be in the usual layout; the working copy is dropped, so it needs no unrotating. No
// inverse Box-Cox is applied here.
std::vector<double> LinearSSM::forecast(const double* x0, std::size_t h) const {
    std::vector<double> x(x0, x0 + K_), out(h);
    for (std::size_t i = 0; i < h; ++i) {
        out[i] = predict_at(x.data(), i);
        advance_at(x.data(), arma_part(x.data()), 0.0, i);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Likelihood with the initial state solved by least squares

LinearObjective::LinearObjective(const LinearConfig& cfg, const double* y, std::size_t n) : cfg_(cfg), y_(y), n_(n) {
    // The pointer is kept, so y must outlive the object. A non-finite value, or one not above 0
    // under Box-Cox, clears ok_, and given and profile then return infinity. log_jac_ is the sum
    // of logs that value needs.
    ok_ = n >= 2;
    for (std::size_t t = 0; t < n && ok_; ++t) {
        if (!std::isfinite(y[t]) || (cfg.box_cox && !(y[t] > 0))) ok_ = false;
        if (cfg.box_cox && ok_) log_jac_ += std::log(y[t]);
    }
}

// Returns the data on the model's scale, recomputed when lambda changes. The result points into
// z_, so a later call with another lambda overwrites it. A failed transform clears z_, so that a
// half-filled one is not taken for finished.
const std::vector<double>* LinearObjective::transformed(double lambda) {
    if (!cfg_.box_cox) {
        if (z_.empty()) z_.assign(y_, y_ + n_);
        return &z_;
    }
    if (z_.empty() || lambda != z_lambda_) {
        z_.resize(n_);
        for (std::size_t t = 0; t < n_; ++t) {
            z_[t] = box_cox(y_[t], lambda);
            if (!std::isfinite(z_[t])) {
                z_.clear();
                return nullptr;
            }
        }
        z_lambda_ = lambda;
    }
    return &z_;
}

// -2 log-likelihood up to a constant, with the error variance replaced by sse / n. The lambda term
// is the Jacobian of the transform and makes values for different lambda comparable. An sse of
// zero, or one that rounding in profile pushed below it, is floored so that the logarithm exists.
double LinearObjective::value(double sse, double lambda) const {
    if (!(sse > 0) || !std::isfinite(sse)) sse = 1e-300 * double(n_);
    return double(n_) * std::log(sse / double(n_)) - (cfg_.box_cox ? 2.0 * (lambda - 1.0) * log_jac_ : 0.0);
}

// Scores the model from a fixed start by one pass over the data. The pass steps a copy of x0 as a
// ring, and x_end is turned back after n_ steps so that a forecast can begin from it. last_pred is
// on the scale of y.
double LinearObjective::given(const LinearSSM& model, const std::vector<double>& x0, std::vector<double>* x_end,
                              double* sse_out, double* last_pred) {
    if (!ok_ || x0.size() != model.size()) return kInf;
    const double lambda = model.params().lambda;
    const std::vector<double>* zp = transformed(lambda);
    if (!zp) return kInf;
    const std::vector<double>& z = *zp;
    std::vector<double> x = x0;
    double sse = 0, pred = 0;
    for (std::size_t t = 0; t < n_; ++t) {
        pred = model.step_at(x.data(), z[t], t);
        const double e = z[t] - pred;
        sse += e * e;
    }
    if (!std::isfinite(sse)) return kInf;
    if (x_end) {
        model.unrotate(x.data(), n_);
        *x_end = x;
    }
    if (last_pred) *last_pred = cfg_.box_cox ? inv_box_cox(pred, lambda) : pred;
    if (sse_out) *sse_out = sse;
    return value(sse, lambda);
}

// The errors are linear in the initial state, so the best start is a regression, e_t = e~_t - Z_t
// x0, solved through the normal equations. held fixes the seasonal states and leaves level and
// trend to solve; it goes to profile_held when estimated_seasons holds, and is ignored when its
// length is wrong.
double LinearObjective::profile(const LinearSSM& model, std::vector<double>* x0_out, const std::vector<double>* held) {
    if (!ok_) return kInf;
    const double lambda = model.params().lambda;
    const std::vector<double>* zp = transformed(lambda);
    if (!zp) return kInf;
    const std::vector<double>& z = *zp;
    const std::size_t K = model.size(), n = n_;
    if (held && held->size() == K && estimated_seasons(cfg_, n)) return profile_held(model, z, *held, x0_out);
    // Regression columns: level, trend, per-phase seasons less one (they sum to zero, which
    // separates them from the level), trigonometric states. ARMA lags start at zero.
    std::vector<std::pair<std::size_t, std::size_t>> cols;  // (state, column)
    struct Dummy {
        std::size_t state, col;
        int period;
    };
    std::vector<Dummy> dummy;
    std::size_t c = 0;
    cols.emplace_back(0, c++);
    if (cfg_.trend) cols.emplace_back(1, c++);
    std::vector<double> x(K, 0.0);
    if (held && held->size() != K) held = nullptr;
    for (std::size_t i = 0; i < cfg_.seasons.size(); ++i) {
        const auto& b = cfg_.seasons[i];
        const std::size_t o = model.season_at()[i];
        if (held) {
            const int len = b.harmonics > 0 ? 2 * b.harmonics : b.period;
            for (int j = 0; j < len; ++j) x[o + j] = (*held)[o + j];  // the start carries them
        } else if (b.harmonics > 0) {
            for (int j = 0; j < 2 * b.harmonics; ++j) cols.emplace_back(o + j, c++);
        } else {
            // A season of 4 gets 3 columns; its last state is minus the sum of the others.
            dummy.push_back({o, c, b.period});
            for (int j = 0; j + 1 < b.period; ++j) cols.emplace_back(o + j, c++);
        }
    }
    const std::size_t C = c;
    // Centre the data so that the errors of the zero start stay small.
    const std::size_t head = std::min<std::size_t>(n, 12);
    // A constant added to the data moves the level alone, so the shift can be given back to x0[0]
    // at the end.
    double centre = 0;
    for (std::size_t t = 0; t < head; ++t) centre += z[t];
    centre /= double(head);
    // e~_t: one-step errors from a zero state; row t of Z: their sensitivity to the initial
    // state (zv_{t+1}' = zv_t' D, D = F0 - h ws' - u w').
    const std::vector<double> start = x;
    // The first prediction depends on the initial state through w itself, hence the starting row.
    std::vector<double> zv(model.w()), tmp(K);
    et_.resize(n);
    Z_.resize(n * C);
    for (std::size_t t = 0; t < n; ++t) {
        const double e = (z[t] - centre) - model.predict(x.data());
        et_[t] = e;
        model.advance(x.data(), model.arma_part(x.data()) + e, e);
        double* row = Z_.data() + t * C;
        for (const auto& [k, j] : cols) row[j] = zv[k];
        for (const auto& d : dummy) {
            const double last = zv[d.state + d.period - 1];
            // Raising a free phase lowers the last one by the same amount, so the last one's
            // sensitivity is subtracted.
            for (int j = 0; j + 1 < d.period; ++j) row[d.col + j] -= last;
        }
        model.propagate_sensitivity(zv.data(), tmp.data());
        zv.swap(tmp);
        // Stops before squares overflow, as 1e150 squared is 1e300; the negated test catches NaN
        // as well.
        if (!(std::fabs(e) < 1e150)) return kInf;
    }
    using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Eigen::Map<const RowMat> Zm(Z_.data(), Eigen::Index(n), Eigen::Index(C));
    Eigen::Map<const Eigen::VectorXd> ev(et_.data(), Eigen::Index(n));
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(Eigen::Index(C), Eigen::Index(C));
    G.selfadjointView<Eigen::Lower>().rankUpdate(Zm.transpose());
    Eigen::VectorXd rhs = Zm.transpose() * ev;
    // The small ridge keeps the solve defined when a state hardly affects the data or two columns
    // nearly coincide; 1e-300 covers an all-zero matrix.
    const double ridge = 1e-10 * (G.diagonal().cwiseAbs().maxCoeff() + 1e-300);
    G.diagonal().array() += ridge;
    Eigen::VectorXd beta = G.selfadjointView<Eigen::Lower>().ldlt().solve(rhs);
    if (!beta.allFinite()) return kInf;
    // At the least-squares solution the residual sum is e'e minus b'Z'e, which saves a second pass
    // but loses digits when the fit is nearly exact.
    const double sse = ev.squaredNorm() - beta.dot(rhs);
    if (x0_out) {
        std::vector<double>& x0 = *x0_out;
        x0 = start;
        for (const auto& [k, j] : cols) x0[k] = beta[Eigen::Index(j)];
        for (const auto& d : dummy) {
            double s = 0;
            for (int j = 0; j + 1 < d.period; ++j) s += x0[d.state + j];
            x0[d.state + d.period - 1] = -s;
        }
        x0[0] += centre;
    }
    return value(sse, lambda);
}

// The seasonal states held, the level and trend solved. Their sensitivity columns are the
// predictions of the recursion run on zero data from a unit start (the recursion is linear),
// so every pass is a ring pass and the normal equations are summed as the rows arrive.
double LinearObjective::profile_held(const LinearSSM& model, const std::vector<double>& z,
                                     const std::vector<double>& held, std::vector<double>* x0_out) const {
    const std::size_t K = model.size(), n = n_, C = cfg_.trend ? 2 : 1;
    std::vector<double> x(K, 0.0);
    for (std::size_t i = 0; i < cfg_.seasons.size(); ++i) {
        const std::size_t o = model.season_at()[i];
        for (int j = 0; j < cfg_.seasons[i].period; ++j) x[o + j] = held[o + j];
    }
    const std::vector<double> start = x;
    const std::size_t head = std::min<std::size_t>(n, 12);
    double centre = 0;
    for (std::size_t t = 0; t < head; ++t) centre += z[t];
    centre /= double(head);
    std::vector<std::vector<double>> unit(C, std::vector<double>(K, 0.0));
    for (std::size_t c = 0; c < C; ++c) unit[c][c] = 1.0;
    Eigen::Matrix2d G = Eigen::Matrix2d::Zero();
    Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
    double ee = 0;
    for (std::size_t t = 0; t < n; ++t) {
        const double et = (z[t] - centre) - model.step_at(x.data(), z[t] - centre, t);
        double row[2] = {0.0, 0.0};
        // With zero observations the error is minus the prediction, so the unit state moves by D
        // and its prediction is the regression entry for time t.
        for (std::size_t c = 0; c < C; ++c) row[c] = model.step_at(unit[c].data(), 0.0, t);
        for (std::size_t a = 0; a < C; ++a) {
            rhs[Eigen::Index(a)] += row[a] * et;
            for (std::size_t b = 0; b < C; ++b) G(Eigen::Index(a), Eigen::Index(b)) += row[a] * row[b];
        }
        ee += et * et;
        if (!(std::fabs(et) < 1e150)) return kInf;
    }
    if (C == 1) {
        // Without a trend the second equation becomes 1 * b = 0, so the 2 by 2 solve still works
        // and that entry adds nothing to the sum.
        G(1, 1) = 1.0;
        rhs[1] = 0.0;
    }
    const double ridge = 1e-10 * (G.diagonal().cwiseAbs().maxCoeff() + 1e-300);
    G.diagonal().array() += ridge;
    const Eigen::Vector2d beta = G.ldlt().solve(rhs);
    if (!beta.allFinite()) return kInf;
    const double sse = ee - beta.dot(rhs);
    if (x0_out) {
        *x0_out = start;
        for (std::size_t c = 0; c < C; ++c) (*x0_out)[c] = beta[Eigen::Index(c)];
        (*x0_out)[0] += centre;
    }
    return value(sse, model.params().lambda);
}

// One trigonometric block makes the answer false for the whole configuration; otherwise one period
// accepted by estimated_season is enough, and the other seasons are then held with it.
bool estimated_seasons(const LinearConfig& cfg, std::size_t n) {
    bool estimated = false;
    for (const auto& b : cfg.seasons) {
        if (b.harmonics > 0) return false;
        estimated = estimated || estimated_season(b.period, n);
    }
    return estimated;
}

// Builds the seasonal start from the data alone, leaving the other states at zero. Each season's
// indices are removed from rest before the next is measured, so a pattern two seasons share is
// credited to the earlier one.
std::vector<double> season_start(const LinearSSM& model, const double* z, std::size_t n) {
    std::vector<double> x(model.size(), 0.0), rest(z, z + n);
    const auto& seasons = model.cfg().seasons;
    for (std::size_t i = 0; i < seasons.size(); ++i) {
        const int m = seasons[i].period;
        // For m = 4, indices {a, b, c, d} are stored as d, c, b, a, because the first prediction
        // reads the last slot and needs phase 0.
        const std::vector<double> idx = seasonal_indices(rest.data(), n, m, false);
        // The state before the first value holds phase m - 1 - j at j.
        for (int j = 0; j < m; ++j) x[model.season_at()[i] + std::size_t(j)] = idx[std::size_t(m - 1 - j)];
        for (std::size_t t = 0; t < n; ++t) rest[t] -= idx[t % std::size_t(m)];
    }
    return x;
}

// Solves the start, then returns the value from given, which sums the errors directly. When the
// solve fails the result is infinite and no output is written.
double linear_m2loglik(const LinearSSM& model, const double* y, std::size_t n, std::vector<double>* x0_out,
                       std::vector<double>* x_end, double* sse, double* last_pred) {
    LinearObjective obj(model.cfg(), y, n);
    std::vector<double> x0;
    double v = obj.profile(model, &x0);
    if (!std::isfinite(v)) return kInf;
    // An exact pass from the solved start gives the final state and guards the subtraction.
    v = obj.given(model, x0, x_end, sse, last_pred);
    if (x0_out) *x0_out = x0;
    return v;
}

// ---------------------------------------------------------------------------------------
// Search coordinates: lambda, alpha, beta / alpha, phi, gamma shares of 1 - alpha,
// partial autocorrelations of the AR and (negated) MA polynomials. A box in these
// coordinates is the usual admissible region.

void linear_bounds(const LinearConfig& cfg, std::vector<double>& lo, std::vector<double>& hi) {
    // The order of coordinates must match linear_decode and linear_encode entry by entry. alpha
    // stays off 0 and 1 so that beta / alpha and the shares of 1 - alpha keep a meaning.
    lo.clear();
    hi.clear();
    auto add = [&](double a, double b) {
        lo.push_back(a);
        hi.push_back(b);
    };
    if (cfg.box_cox) add(0.0, 1.0);
    add(1e-4, 0.9999);
    if (cfg.trend) add(0.0, 0.9999);
    if (cfg.trend && cfg.damped) add(0.8, 0.98);
    for (const auto& b : cfg.seasons) {
        if (b.harmonics > 0) {
            add(0.0, 1.0);
            add(-1.0, 1.0);
        } else {
            add(0.0, 0.9999);
        }
    }
    for (int i = 0; i < cfg.p + cfg.q; ++i) add(-kPacfMax, kPacfMax);
}

// alpha is read before the weights scaled by it. alpha = 0.4 with 0.5 for the trend gives beta =
// 0.2; a block of 3 harmonics has a share of 0.6 / 3 = 0.2, so its first weight lies in [0, 0.2]
// and its second in [-0.2, 0.2].
LinearParams linear_decode(const LinearConfig& cfg, const std::vector<double>& u) {
    LinearParams p;
    std::size_t k = 0;
    if (cfg.box_cox) p.lambda = u[k++];
    p.alpha = u[k++];
    if (cfg.trend) p.beta = p.alpha * u[k++];
    if (cfg.trend && cfg.damped) p.phi = u[k++];
    for (const auto& b : cfg.seasons) {
        if (b.harmonics > 0) {
            const double share = (1.0 - p.alpha) / b.harmonics;
            p.gamma.push_back(u[k++] * share);
            p.gamma.push_back(u[k++] * share);
        } else {
            p.gamma.push_back(u[k++] * (1.0 - p.alpha));
        }
    }
    std::vector<double> r(u.begin() + k, u.begin() + k + cfg.p);
    p.ar = pacf_to_ar(r);
    k += cfg.p;
    std::vector<double> s(u.begin() + k, u.begin() + k + cfg.q);
    p.ma = pacf_to_ar(s);
    // 1 + theta B is 1 - (-theta) B, so a stationary set with its sign turned gives an invertible
    // MA part.
    for (double& v : p.ma) v = -v;
    return p;
}

// Inverse of linear_decode for parameters inside the box. Weights that p lacks become 0.
// Parameters outside the box are moved to its edge, so decoding the result then gives other
// weights than p.
std::vector<double> linear_encode(const LinearConfig& cfg, const LinearParams& p) {
    std::vector<double> u;
    if (cfg.box_cox) u.push_back(p.lambda);
    u.push_back(p.alpha);
    const double rest = std::max(1.0 - p.alpha, 1e-12);
    if (cfg.trend) u.push_back(p.alpha > 0 ? p.beta / p.alpha : 0.0);
    if (cfg.trend && cfg.damped) u.push_back(p.phi);
    std::size_t g = 0;
    for (const auto& b : cfg.seasons) {
        if (b.harmonics > 0) {
            const double share = rest / b.harmonics;
            u.push_back(g < p.gamma.size() ? p.gamma[g] / share : 0.0);
            u.push_back(g + 1 < p.gamma.size() ? p.gamma[g + 1] / share : 0.0);
            g += 2;
        } else {
            u.push_back(g < p.gamma.size() ? p.gamma[g] / rest : 0.0);
            g += 1;
        }
    }
    std::vector<double> ar = p.ar, ma = p.ma;
    ar.resize(cfg.p, 0.0);
    ma.resize(cfg.q, 0.0);
    for (double v : ar_to_pacf(ar)) u.push_back(v);
    for (double& v : ma) v = -v;
    for (double v : ar_to_pacf(ma)) u.push_back(v);
    std::vector<double> lo, hi;
    linear_bounds(cfg, lo, hi);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = std::min(std::max(u[i], lo[i]), hi[i]);
    return u;
}

// Checks the data, picks a starting point, searches the box and scores the winner once more with a
// full pass. out is written on success alone; false means unusable or too short data, or no finite
// result. start, when given, replaces the look over starting levels.
bool linear_fit(const LinearConfig& cfg, const double* y, std::size_t n, LinearFit& out, const LinearParams* start) {
    for (std::size_t t = 0; t < n; ++t)
        if (!std::isfinite(y[t]) || (cfg.box_cox && !(y[t] > 0))) return false;
    const LinearSSM probe(cfg, LinearParams{});
    const int npar = probe.n_params(), nst = probe.n_states();
    // A damped trend with one per-phase season of 12 has 4 parameters and 13 free states, so it
    // needs 20 values. The bound also keeps the AICc divisor below at 1 or more.
    if (n < std::size_t(npar + nst + 3)) return false;
    for (const auto& b : cfg.seasons)
        if (b.period < 2 || (b.harmonics == 0 && n < std::size_t(b.period) + 2)) return false;
    std::vector<double> lo, hi;
    linear_bounds(cfg, lo, hi);
    LinearObjective obj(cfg, y, n);
    if (!obj.ok()) return false;
    // The search runs on the profile likelihood (initial state solved at every point); its
    // gradient equals that of the likelihood with the initial state held at the solution
    // (envelope theorem), which needs only the one-step recursion.
    // Many seasonal states make the least-squares step costly; their initial values are then
    // held at the solution for the starting weights during the search and solved again at the end.
    int season_states = 0;
    for (const auto& b : cfg.seasons) season_states += b.harmonics > 0 ? 2 * b.harmonics : b.period;
    // Unless estimated_seasons holds, two seasons of 7 make 14 states and are still solved at each
    // point, while one of 24 is held.
    const bool estimate = estimated_seasons(cfg, n), hold_seasons = season_states > 14 || estimate;
    std::vector<double> held;
    auto hold_at = [&](const std::vector<double>& v) {
        const LinearSSM model(cfg, linear_decode(cfg, v));
        if (!estimate) {
            obj.profile(model, &held);
        } else if (const std::vector<double>* z = obj.transformed(model.params().lambda)) {
            held = season_start(model, z->data(), n);
        }
    };
    // Admissibility is tested during the search only when the result needs it. The slack lets
    // trigonometric seasons (whose weights push some harmonics just past the unit circle)
    // through while keeping the growth over the data below a factor e.
    bool check = false;
    const double slack = std::max(1e-5, 1.0 / double(n));
    std::vector<double> x0_at;
    auto objective = [&](const std::vector<double>& u) {
        LinearSSM model(cfg, linear_decode(cfg, u));
        if (check && !model.admissible(slack)) return kInf;
        return obj.profile(model, &x0_at, hold_seasons && !held.empty() ? &held : nullptr);
    };
    Gradient gradient = [&](const std::vector<double>& u, std::vector<double>& g) {
        // x0_at is what the last objective call solved, so the gradient fits u only if the
        // objective was last evaluated there. The copy stays fixed while the coordinates are
        // nudged.
        const std::vector<double> x0 = x0_at;
        Objective fixed = [&](const std::vector<double>& v) {
            return obj.given(LinearSSM(cfg, linear_decode(cfg, v)), x0);
        };
        // The base value comes from the same fixed-start function as the nudged ones; the profile
        // value has its own rounding, which could swamp differences over a step of 1e-6.
        forward_gradient(fixed, u, lo, hi, 1e-6, fixed(u), g);
    };
    std::vector<double> u;
    if (start) {
        u = linear_encode(cfg, *start);
    } else {
        // A coarse look over the level weight picks the starting point: the likelihood can have
        // a second, poorer optimum at fast levels.
        double lambda0 = 1.0;
        if (cfg.box_cox) {
            const int m = cfg.seasons.empty() ? 2 : cfg.seasons.front().period;
            lambda0 = guerrero_lambda(std::vector<double>(y, y + n), m);
        }
        auto start_at = [&](double a0) {
            LinearParams p;
            p.lambda = lambda0;
            p.alpha = a0;
            p.beta = 0.1 * a0;
            p.phi = 0.95;
            for (const auto& b : cfg.seasons) {
                p.gamma.push_back(b.harmonics > 0 ? 0.005 : 0.1 * (1 - a0));
                if (b.harmonics > 0) p.gamma.push_back(0.0);
            }
            return linear_encode(cfg, p);
        };
        // Set before the five candidates are compared, so that they are scored with the same
        // seasonal start.
        if (hold_seasons) hold_at(start_at(0.12));
        double best0 = kInf;
        for (double a0 : {0.03, 0.12, 0.3, 0.6, 0.9}) {
            auto v = start_at(a0);
            const double f0 = objective(v);
            // The empty test makes sure u is set even when no candidate has a finite value.
            if (f0 < best0 || u.empty()) {
                best0 = f0;
                u = v;
            }
        }
    }
    if (hold_seasons && held.empty()) hold_at(u);
    if (estimate && held.empty()) return false;
    LbfgsOptions opt;
    opt.max_iter = 80;
    opt.ftol_abs = 1e-2;  // of -2 log-likelihood: far below what changes a forecast
    const std::vector<double> u0 = u;
    auto r = lbfgs_box(objective, u, lo, hi, opt, &gradient);
    // The eigenvalue test is costly, so the first search runs without it. A result outside the
    // admissible region is dropped, and the search repeats from u0 with the test on.
    if (std::isfinite(r.f) && !LinearSSM(cfg, linear_decode(cfg, u)).admissible(slack)) {
        check = true;
        u = u0;
        // With the test on, an inadmissible start would score infinity and give the search nothing
        // to follow.
        if (!LinearSSM(cfg, linear_decode(cfg, u)).admissible(slack)) {
            // From the start without seasonal weights and ARMA errors.
            LinearParams p = linear_decode(cfg, u);
            for (double& g : p.gamma) g = 0.0;
            for (double& a : p.ar) a = 0.0;
            for (double& a : p.ma) a = 0.0;
            u = linear_encode(cfg, p);
        }
        r = lbfgs_box(objective, u, lo, hi, opt, &gradient);
    }
    const double best = r.f;
    const std::vector<double>& best_u = u;
    LinearFit f;
    f.cfg = cfg;
    LinearSSM model(cfg, linear_decode(cfg, best_u));
    f.par = model.params();
    if (estimate) {
        // The seasonal states stay the estimated ones; the others solved, then an exact pass.
        f.m2loglik = obj.profile(model, &f.x0, &held);
        if (std::isfinite(f.m2loglik)) f.m2loglik = obj.given(model, f.x0, &f.x_end, &f.sse, &f.last_pred);
    } else {
        f.m2loglik = linear_m2loglik(model, y, n, &f.x0, &f.x_end, &f.sse, &f.last_pred);
    }
    if (!std::isfinite(f.m2loglik)) return false;
    f.n = n;
    // One more than parameters and free states, for the error variance.
    const double k = double(npar + nst + 1);
    f.aic = f.m2loglik + 2 * k;
    f.aicc = double(n) > k + 1 ? f.aic + 2 * k * (k + 1) / (double(n) - k - 1) : kInf;
    for (double v : f.x_end)
        if (!std::isfinite(v)) return false;
    out = std::move(f);
    return true;
}

}  // namespace velora::engine
