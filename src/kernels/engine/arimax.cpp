/*
 * Regresses a series on an intercept, exogenous columns and, in some variants, lagged values, then
 * models what the regression leaves with an optional difference, a seasonal AR term and a small
 * ARMA. train starts by clearing the old fit, so a failed one leaves the model uninitialized.
 * forecast_ahead needs a successful train or the load of an initialized state; it rebuilds
 * regressor rows with the design_row that training used and adds the error forecast step by step.
 */
#include "kernels/engine/arimax.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/engine/numeric.hpp"
#include "kernels/engine/sarima.hpp"

namespace velora::engine {

Arimax::Arimax(ArimaxVariant v, bool disable_difference, bool difference_all_data, bool diff_eta)
    : variant_(v),
      disable_difference_(disable_difference),
      difference_all_data_(difference_all_data),
      diff_eta_(diff_eta) {}

void Arimax::reset() {
    initialized_ = false;
    n_ = k_ = 0;
    d_ = d_eta_ = season_ = 0;
    sar_ = 0;
    beta_.clear();
    last_x_.clear();
    prev_x_.clear();
    last_y_ = prev_y_ = 0;
    err_ = ArmaModel{};
    err_st_ = ArmaState{};
    eta_tail_.clear();
}

// This count is the row stride of the training matrix and must equal the length of design_row's
// result. With two exogenous columns it is 3, but 4 for palr and 5 for dmlr.
std::size_t Arimax::columns() const {
    return 1 + k_ + (variant_ == ArimaxVariant::Palr ? 1 : 0) + (variant_ == ArimaxVariant::Dmlr ? k_ : 0);
}

// Regressors of one time step: intercept, exogenous values, and per variant the lagged
// target (palr) or the lagged exogenous values (dmlr).
std::vector<double> Arimax::design_row(const double* x, const double* x_prev, double y_prev) const {
    std::vector<double> r;
    r.push_back(1.0);
    for (std::size_t j = 0; j < k_; ++j) r.push_back(x[j]);
    if (variant_ == ArimaxVariant::Palr) r.push_back(y_prev);
    if (variant_ == ArimaxVariant::Dmlr)
        for (std::size_t j = 0; j < k_; ++j) r.push_back(x_prev[j]);
    return r;
}

bool Arimax::train(const double* y, const double* X, std::size_t n, std::size_t k) {
    reset();
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(y[i])) return false;
    for (std::size_t i = 0; i < n * k; ++i)
        if (!std::isfinite(X[i])) return false;
    k_ = k;
    const bool lagged = variant_ == ArimaxVariant::Palr || variant_ == ArimaxVariant::Dmlr;
    const std::size_t ncol = columns();
    if (n < ncol + 6) return false;
    std::vector<double> yv(y, y + n);
    int dy = disable_difference_ ? 0 : choose_differences(y, n, 1);
    const bool in_differences = dy > 0 && difference_all_data_;
    // Rows of the regression: t from `first` on (lagged variants need t - 1).
    const std::size_t first = (lagged ? 1 : 0) + (in_differences ? 1 : 0);
    std::vector<double> A, target;
    std::vector<double> zero(k, 0.0);
    // For a lagged variant in differences the first row is t = 2: it takes y[1] as its lag and
    // y[0] as the lag of the row subtracted from it.
    for (std::size_t t = first; t < n; ++t) {
        const double* xt = X + t * k;
        const double* xp = t >= 1 ? X + (t - 1) * k : zero.data();
        double yp = t >= 1 ? y[t - 1] : 0.0;
        auto row = design_row(xt, xp, yp);
        if (in_differences) {
            // Every regressor but the intercept (the drift) enters in differences.
            const double* xpp = t >= 2 ? X + (t - 2) * k : xp;
            double ypp = t >= 2 ? y[t - 2] : yp;
            auto prev = design_row(xp, xpp, ypp);
            for (std::size_t j = 1; j < row.size(); ++j) row[j] -= prev[j];
            target.push_back(y[t] - y[t - 1]);
        } else {
            target.push_back(y[t]);
        }
        A.insert(A.end(), row.begin(), row.end());
    }
    const std::size_t rows = target.size();
    std::vector<double> b = least_squares(A, target, rows, ncol, 1e-10);
    if (b.empty()) return false;
    if (variant_ == ArimaxVariant::Rar) {
        // Huber regression by iteratively reweighted least squares.
        std::vector<double> w(rows, 1.0), r(rows);
        for (int it = 0; it < 30; ++it) {
            for (std::size_t i = 0; i < rows; ++i) {
                double f = 0;
                for (std::size_t j = 0; j < ncol; ++j) f += A[i * ncol + j] * b[j];
                r[i] = target[i] - f;
            }
            std::vector<double> a(rows);
            for (std::size_t i = 0; i < rows; ++i) a[i] = std::fabs(r[i]);
            std::nth_element(a.begin(), a.begin() + rows / 2, a.end());
            // The factor 1.4826 turns the median absolute residual into an estimate of the
            // standard deviation for normal errors, so a few large outliers hardly move the scale.
            double s = 1.4826 * a[rows / 2];
            // A zero scale would give every nonzero residual weight 0, so the loop stops with the
            // coefficients it has.
            if (!(s > 0)) break;
            // Residuals within 1.345 scales keep full weight and larger ones shrink in proportion:
            // with s = 2 the limit is 2.69 and a residual of 5.38 weighs 0.5.
            for (std::size_t i = 0; i < rows; ++i)
                w[i] = std::fabs(r[i]) <= 1.345 * s ? 1.0 : 1.345 * s / std::fabs(r[i]);
            auto nb = weighted_least_squares(A, target, w, rows, ncol);
            if (nb.empty()) break;
            double change = 0;
            for (std::size_t j = 0; j < ncol; ++j) change = std::max(change, std::fabs(nb[j] - b[j]));
            b = nb;
            if (change < 1e-10) break;
        }
    }
    // Regression errors, optionally differenced, seasonal AR, then ARMA.
    std::vector<double> eta(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        double f = 0;
        for (std::size_t j = 0; j < ncol; ++j) f += A[i * ncol + j] * b[j];
        eta[i] = target[i] - f;
    }
    int de = 0;
    // The errors are differenced only if the regression was not, so the same trend is not
    // differenced twice.
    if (!in_differences && !disable_difference_ && diff_eta_) de = choose_differences(eta.data(), eta.size(), 1);
    std::vector<double> v = difference(eta, de);
    int m = 0;
    double sar = 0;
    if (variant_ == ArimaxVariant::Rsar) {
        m = detect_season(v, int(v.size() / 2));
        if (m >= 2) {
            double sxy = 0, sxx = 0;
            for (std::size_t t = m; t < v.size(); ++t) {
                sxy += v[t] * v[t - m];
                sxx += v[t - m] * v[t - m];
            }
            // Least-squares slope of v on its value m steps back, without intercept. Clamping
            // keeps the seasonal recursion in forecast_ahead from growing: sxy = 12 and sxx = 10
            // give 0.99 rather than 1.2.
            sar = sxx > 0 ? std::clamp(sxy / sxx, -0.99, 0.99) : 0.0;
        } else {
            m = 0;
        }
    }
    std::vector<double> u;
    for (std::size_t t = std::size_t(m); t < v.size(); ++t) u.push_back(v[t] - (m ? sar * v[t - m] : 0.0));
    ArmaModel err;
    {
        SarimaBounds b;
        b.p_max = b.q_max = 2;
        b.max_order = 4;
        b.allow_mean = false;
        SarimaFit ef;
        // Too few errors or a failed search does not fail the training; the regression is then
        // kept with a default error model.
        if (u.size() >= 8 && sarima_search(u.data(), u.size(), 0, b, true, ef))
            err = ef.arma;
        else
            err = ArmaModel{};
    }
    ArmaState est;
    est.w.assign(err.phi.size(), 0.0);
    est.e.assign(err.theta.size(), 0.0);
    // Replaying u from a zero state leaves est at the last training row, where forecast_ahead
    // starts.
    for (double x : u) arma_update(err, est, x);
    n_ = n;
    d_ = in_differences ? 1 : 0;
    d_eta_ = de;
    season_ = m;
    sar_ = sar;
    beta_ = b;
    last_x_.assign(X + (n - 1) * k, X + n * k);
    prev_x_.assign(X + (n - 2) * k, X + (n - 1) * k);
    last_y_ = y[n - 1];
    prev_y_ = y[n - 2];
    err_ = err;
    err_st_ = est;
    // Keep the last season of the error series and the last level of eta.
    const std::size_t keep = std::max<std::size_t>(std::size_t(m), 1);
    eta_tail_.assign(v.end() - std::min(keep, v.size()), v.end());
    // forecast_ahead splits this element off again: the entries before it are on the scale of v,
    // while this one is the level from which differenced errors are summed.
    eta_tail_.push_back(eta.back());  // last undifferenced error at the end
    initialized_ = true;
    return true;
}

double Arimax::forecast_ahead(long steps, const double* x, std::size_t k) const {
    if (!initialized_) throw NotInitialized("the model is not initialized");
    if (x && k != k_) throw std::invalid_argument("exogenous row has the wrong number of values");
    if (!x) x = last_x_.data();
    if (steps < 1) steps = 1;
    const std::size_t h = std::size_t(checked_horizon(double(steps)));
    // Error forecasts: ARMA, then the seasonal AR term, then undo the differences of eta.
    auto uf = arma_forecast(err_, err_st_, h);
    std::vector<double> vhist(eta_tail_.begin(), eta_tail_.end() - 1);
    double eta_level = eta_tail_.back();
    std::vector<double> eta(h);
    for (std::size_t s = 0; s < h; ++s) {
        double vs = uf[s];
        // Once s reaches season_, the value a season back is itself a forecast pushed earlier in
        // this loop.
        if (season_ > 0) vs += sar_ * vhist[vhist.size() - season_];
        vhist.push_back(vs);
        if (d_eta_) {
            // With a last level of 2 and forecasts 0.5 and 0.3, the errors become 2.5 and 2.8.
            eta_level += vs;
            eta[s] = eta_level;
        } else {
            eta[s] = vs;
        }
    }
    // The exogenous path holds the given row from the first step on.
    std::vector<double> x1 = last_x_, x2 = prev_x_, xr(x, x + k_);
    double y1 = last_y_, y2 = prev_y_, y = last_y_;
    for (std::size_t s = 0; s < h; ++s) {
        auto row = design_row(xr.data(), x1.data(), y1);
        double f = 0;
        if (d_) {
            auto prev = design_row(x1.data(), x2.data(), y2);
            f = beta_[0];
            // The intercept column would cancel in a difference, so beta_[0] is added on its own
            // as the drift per step. The given row contributes its change at the first step;
            // afterwards xr equals x1 and those differences are zero.
            for (std::size_t j = 1; j < row.size(); ++j) f += beta_[j] * (row[j] - prev[j]);
            y = y1 + f + eta[s];
        } else {
            for (std::size_t j = 0; j < row.size(); ++j) f += beta_[j] * row[j];
            y = f + eta[s];
        }
        // Older values must move first, or x2 and y2 would receive the new ones. Putting the
        // forecast in y1 makes it the lagged target of the next palr step.
        x2 = x1;
        x1 = xr;
        y2 = y1;
        y1 = y;
    }
    return y;
}

std::vector<double> Arimax::save() const {
    Writer w;
    w.put(kStateMagic, kStateVersion, double(int(ModelKind::Arimax)));
    w.put(double(int(variant_)), disable_difference_, difference_all_data_, diff_eta_, initialized_);
    // An uninitialized model is saved as header and settings alone, and load returns at the same
    // point.
    if (!initialized_) return w.out;
    w.put(double(n_), double(k_), d_, d_eta_, season_, sar_);
    w.put(beta_, last_x_, prev_x_, last_y_, prev_y_);
    put_arma(w, err_, err_st_);
    w.put(eta_tail_);
    return w.out;
}

void Arimax::load(Reader& r) {
    // The exogenous models' layout is the same in every version.
    if (r.get() != kStateMagic) throw std::invalid_argument("not a saved exogenous model");
    const double version = r.get();
    if (!known_state_version(version) || r.int32() != int(ModelKind::Arimax))
        throw std::invalid_argument("not a saved exogenous model");
    reset();
    variant_ = ArimaxVariant(r.int32(0, 4));
    disable_difference_ = r.flag();
    difference_all_data_ = r.flag();
    diff_eta_ = r.flag();
    initialized_ = r.flag();
    if (!initialized_) return;
    n_ = std::size_t(r.integer(0));
    k_ = std::size_t(r.integer(0));
    d_ = r.int32(0);
    d_eta_ = r.int32(0);
    season_ = r.int32(0);
    sar_ = r.get();
    beta_ = r.vec();
    last_x_ = r.vec();
    prev_x_ = r.vec();
    r.read(last_y_, prev_y_);
    get_arma(r, err_, err_st_);
    eta_tail_ = r.vec();
    // forecast_ahead drops the last element of eta_tail_ and then looks season_ entries back,
    // hence one more than a season.
    check_state(beta_.size() == columns() && last_x_.size() == k_ && prev_x_.size() == k_ && !eta_tail_.empty() &&
                eta_tail_.size() >= std::size_t(season_) + 1);
}

}  // namespace velora::engine
