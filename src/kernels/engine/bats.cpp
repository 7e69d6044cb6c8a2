/*
 * Chooses, fits and runs a model of level, trend, seasons and ARMA errors, on the Box-Cox scale
 * when that wins. A cold fit selects seasons and harmonics, compares structures by AIC, then looks
 * for ARMA orders in the winner's one-step errors. adopt hands the result to lin_ and x_, which
 * absorb steps forward and predict_path reads. A loaded state with legacy_ set runs on separate
 * smoothing and ARMA parts until a full fit succeeds.
 */
#include "kernels/engine/bats.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/engine/numeric.hpp"
#include "kernels/engine/sarima.hpp"

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

Bats::Bats(long training, bool box_cox, int season)
    : training_req_(training), box_cox_(box_cox), season_req_(std::max(season, 0)) {
    set_training(training, 16);
}

double Bats::lambda() const {
    return legacy_ ? lambda_ : lin_.params().lambda;
}

int Bats::season() const {
    if (legacy_) return cfg_.season;
    return lin_.cfg().seasons.empty() ? 0 : lin_.cfg().seasons.front().period;
}

namespace {

// Harmonic numbers per season for the trigonometric form: each season's count chosen in turn
// by the AIC of a least-squares fit of a line plus the Fourier terms to y. Harmonics of a
// longer season that repeat one of a shorter season's frequencies are not used. A season whose
// terms remove less than a tenth of what is left of the variance gets 0 (it is dropped).
std::vector<int> choose_harmonics(const std::vector<double>& y, const std::vector<int>& seasons) {
    const std::size_t n = y.size();
    std::vector<int> k(seasons.size(), 0);
    // Harmonic j of season m has frequency j/m: beside season 12 the even harmonics of 24 are
    // repeats, and their columns would double ones already in the matrix.
    auto usable = [&](std::size_t i, int j) {
        for (std::size_t o = 0; o < seasons.size(); ++o)
            if (seasons[o] < seasons[i] && (long(j) * seasons[o]) % seasons[i] == 0) return false;  // j/m_i = j'/m_o
        return true;
    };
    // kk[i] counts usable harmonics, not the highest j: 2 for season 24 beside 12 means j = 1 and
    // 3. The limit 2j < season leaves out j = season/2, whose sine is zero at every whole t.
    auto rss_of = [&](const std::vector<int>& kk, std::size_t& C) {
        std::vector<std::pair<int, int>> cols;  // (season, harmonic)
        for (std::size_t i = 0; i < seasons.size(); ++i)
            for (int j = 1, c = 0; c < kk[i] && 2 * j < seasons[i]; ++j)
                if (usable(i, j)) {
                    cols.emplace_back(int(i), j);
                    ++c;
                }
        // Set before the early return because aic reads C either way. Three harmonics make 8
        // columns, so 10 values or fewer give infinity and that count cannot win.
        C = 2 + 2 * cols.size();
        if (n <= C + 2) return kInf;
        Eigen::MatrixXd A(n, C);
        for (std::size_t t = 0; t < n; ++t) {
            A(t, 0) = 1.0;
            A(t, 1) = double(t) / double(n);
            for (std::size_t c = 0; c < cols.size(); ++c) {
                const double a = 2 * 3.14159265358979323846 * cols[c].second * double(t) / seasons[cols[c].first];
                A(t, 2 + 2 * c) = std::cos(a);
                A(t, 3 + 2 * c) = std::sin(a);
            }
        }
        Eigen::Map<const Eigen::VectorXd> v(y.data(), n);
        Eigen::VectorXd b = A.colPivHouseholderQr().solve(v);
        return std::max((A * b - v).squaredNorm(), 1e-300);
    };
    auto aic = [&](const std::vector<int>& kk, double* rss = nullptr) {
        std::size_t C;
        const double r = rss_of(kk, C);
        if (rss) *rss = r;
        return double(n) * std::log(r / double(n)) + 2.0 * double(C);
    };
    for (std::size_t i = 0; i < seasons.size(); ++i) {
        const int kmax = std::max(1, std::min((seasons[i] - 1) / 2, 12));
        k[i] = 0;
        double rss0;
        double best = aic(k, &rss0), best_rss = rss0;
        int bestk = 0;
        for (int kk = 1; kk <= kmax; ++kk) {
            k[i] = kk;
            double r;
            const double a = aic(k, &r);
            if (a < best) {
                best = a;
                bestk = kk;
                best_rss = r;
            }
        }
        // With rss0 = 100, taken with the shorter seasons' terms already in, the best count must
        // bring the residual below 90 even when AIC prefers it.
        k[i] = best_rss < 0.9 * rss0 ? bestk : 0;
    }
    return k;
}

}  // namespace

bool Bats::fit(const std::vector<double>& y, bool warm) {
    const std::size_t n = y.size();
    if (n < 8 || !all_finite(y)) return false;
    // A legacy state has no fitted lin_ to refit, so even a warm call takes it through the full
    // search below.
    if (warm && !legacy_) return refit_weights(lin_, x_, last_fit_pred_, y);
    const bool positive = all_positive(y);
    std::vector<int> seasons;
    // Either way a season needs two full rounds of data: a given 12 is passed over with 20 values
    // and the fit goes on without a season.
    if (season_req_ >= 2) {
        if (std::size_t(2 * season_req_) <= n) seasons.push_back(season_req_);
    } else if (season_req_ == 0) {
        for (int s : detect_seasons(y, 2, int(n / 2)))
            if (s >= 2 && std::size_t(2 * s) <= n) seasons.push_back(s);
    }
    std::sort(seasons.begin(), seasons.end());
    seasons.erase(std::unique(seasons.begin(), seasons.end()), seasons.end());
    std::vector<SeasonBlock> blocks;
    if (!seasons.empty()) {
        // Seasons whose trigonometric terms carry too little are dropped; a season that divides
        // a kept season of up to 24 is part of that one's per-phase form.
        const auto k = choose_harmonics(y, seasons);
        std::vector<int> kept;
        for (std::size_t i = 0; i < seasons.size(); ++i)
            if (k[i] > 0) kept.push_back(int(i));
        std::vector<int> final_idx;
        // With 4 and 12 kept, 4 divides 12 and is left out. With 12 and 36 both stay, since 36 is
        // above 24 and gets no per-phase form.
        for (int i : kept) {
            bool inside = false;
            for (int j : kept)
                if (seasons[j] > seasons[i] && seasons[j] <= 24 && seasons[j] % seasons[i] == 0) inside = true;
            if (!inside) final_idx.push_back(i);
        }
        if (final_idx.size() == 1 && seasons[final_idx[0]] <= 24)
            blocks.push_back({seasons[final_idx[0]], 0});
        else
            for (int i : final_idx) blocks.push_back({seasons[i], k[i]});
    }
    // Structure by AIC: Box-Cox or not, no / linear / damped trend; then ARMA errors.
    double best = kInf;
    LinearFit bestf;
    // A season given by the caller competes with a model without it.
    const int plain_too = season_req_ >= 2 && !blocks.empty() ? 1 : 0;
    for (int bc = 0; bc < ((box_cox_ && positive) ? 2 : 1); ++bc)
        for (int plain = 0; plain <= plain_too; ++plain)
            for (const auto& tr : kTrendForms) {
                LinearConfig cfg;
                cfg.trend = tr[0];
                cfg.damped = tr[1];
                if (!plain) cfg.seasons = blocks;
                cfg.box_cox = bc == 1;
                LinearFit f;
                // The strict comparison keeps the earlier candidate on a tie, so untransformed and
                // seasonal forms, tried first, win it. A NaN or infinite AIC is never taken.
                if (linear_fit(cfg, y.data(), n, f) && f.aic < best) {
                    best = f.aic;
                    bestf = std::move(f);
                }
            }
    if (!std::isfinite(best)) return false;
    {
        // ARMA orders from the one-step errors of the chosen structure, then a joint refit.
        LinearSSM model(bestf.cfg, bestf.par);
        // Replays the chosen model from its initial state. step advances x in place and returns
        // the prediction, so e holds the one-step errors on the transformed scale.
        std::vector<double> x = bestf.x0, e(n);
        for (std::size_t t = 0; t < n; ++t) {
            const double z = bestf.cfg.box_cox ? box_cox(y[t], bestf.par.lambda) : y[t];
            e[t] = z - model.step(x.data(), z);
        }
        SarimaBounds b;
        b.p_max = b.q_max = 3;
        b.max_order = 4;
        b.allow_mean = false;
        SarimaFit ef;
        if (sarima_search(e.data(), n, 0, b, true, ef) && ef.order.p + ef.order.q > 0) {
            LinearConfig cfg = bestf.cfg;
            cfg.p = ef.order.p;
            cfg.q = ef.order.q;
            // The joint search starts from the weights already found and the coefficients of the
            // error search. If it fails or its AIC is not lower, the fit without ARMA errors
            // stands.
            LinearParams start = bestf.par;
            start.ar = ef.ar;
            start.ma = ef.ma;
            LinearFit f;
            if (linear_fit(cfg, y.data(), n, f, &start) && f.aic < best) {
                best = f.aic;
                bestf = std::move(f);
            }
        }
    }
    legacy_ = false;
    adopt(bestf, lin_, x_, last_fit_pred_);
    return true;
}

double Bats::absorb(double y) {
    if (legacy_) {
        // The transform cannot take y <= 0, so the summed prediction of both parts stands in.
        // Smoothing absorbs z first; the ARMA part then gets what is left, z - sp.
        double z;
        if (lambda_ != 1.0 && y <= 0) {
            z = smoothing_predict(cfg_, p_, st_, 1) + arma_predict(err_, err_st_);
        } else {
            z = box_cox(y, lambda_);
        }
        const double sp = smoothing_update(cfg_, p_, st_, z);
        const double ep = arma_update(err_, err_st_, z - sp);
        return inv_box_cox(sp + ep, lambda_);
    }
    const bool bc = lin_.cfg().box_cox;
    const double lam = lin_.params().lambda;
    // With the transform, values it cannot take are replaced by the prediction.
    const double z = bc ? (y > 0 ? box_cox(y, lam) : lin_.predict(x_.data())) : y;
    // A replaced value equals the model's own prediction, so the step sees no error and the state
    // moves on as in a forecast. NaN fails y > 0 and is replaced too.
    const double pred = lin_.step(x_.data(), z);
    return bc ? inv_box_cox(pred, lam) : pred;
}

std::vector<double> Bats::predict_path(std::size_t h) const {
    if (legacy_) {
        // e starts as the ARMA forecasts and is overwritten in place: e[2] gets the smoothing
        // forecast 3 steps ahead added, and only the sum is transformed back.
        std::vector<double> e = arma_forecast(err_, err_st_, h);
        for (std::size_t k = 1; k <= h; ++k)
            e[k - 1] = inv_box_cox(smoothing_predict(cfg_, p_, st_, k) + e[k - 1], lambda_);
        return e;
    }
    std::vector<double> z = lin_.forecast(x_.data(), h);
    if (lin_.cfg().box_cox)
        for (double& v : z) v = inv_box_cox(v, lin_.params().lambda);
    return z;
}

void Bats::save_config(Writer& w) const {
    w.put(double(training_req_), box_cox_, season_req_);
}
// Reads in the order save_config writes. States before version 3 carry no season, and 0 leaves it
// to the selector.
void Bats::load_config(Reader& r, int version) {
    training_req_ = long(r.integer());
    box_cox_ = r.flag();
    season_req_ = version >= 3 ? r.int32(0, 1e7) : 0;
}
void Bats::save_fit(Writer& w) const {
    w.put(legacy_);
    if (legacy_) {
        w.put(lambda_);
        put_smoothing(w, cfg_, p_, st_);
        put_arma(w, err_, err_st_);
    } else {
        put_linear(w, lin_, x_);
    }
}
void Bats::load_fit(Reader& r, int version) {
    // Version 1 states have no flag and hold the legacy form; later ones begin with the flag
    // save_fit writes.
    legacy_ = version == 1 ? true : r.flag();
    if (legacy_) {
        lambda_ = r.get();
        get_smoothing(r, cfg_, p_, st_);
        get_arma(r, err_, err_st_);
    } else {
        get_linear(r, lin_, x_);
    }
}

}  // namespace velora::engine
