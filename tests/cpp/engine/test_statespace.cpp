/*
 * Checks state-space likelihoods, fits and recursions against independent answers: recursions
 * written out as plain loops, a dense eigenvalue solver, and series simulated from known
 * parameters. A typical path runs from a model and start state to a simulated series, then through
 * a likelihood or fit, and back to a comparison with the start or the true weights. States are
 * plain vectors that step and advance change in place, so a run that must begin again needs a
 * fresh copy. The linear helpers rely on one layout: level first, then the trend if there is one,
 * then the seasonal states, with any ARMA states after them.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/engine/arma.hpp"
#include "kernels/engine/ets.hpp"
#include "kernels/engine/numeric.hpp"
#include "kernels/engine/optimize.hpp"
#include "kernels/engine/statespace.hpp"

using namespace velora::engine;

namespace {

// Simulates the model from state x0 with N(0, sigma^2) innovations (transformed scale),
// returning the observations on the original scale.
std::vector<double> simulate(const LinearSSM& m, std::vector<double> x, std::size_t n, double sigma, unsigned seed) {
    // The state arrives by value, so the caller's start survives the run and can be compared
    // later. Each pass must predict before it advances, because advance overwrites the state the
    // prediction for time t rests on. It receives both the full error (ARMA part plus e) and the
    // bare innovation e.
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, sigma);
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double e = nd(rng);
        const double z = m.predict(x.data()) + e;
        m.advance(x.data(), m.arma_part(x.data()) + e, e);
        y[t] = m.cfg().box_cox ? inv_box_cox(z, m.params().lambda) : z;
    }
    return y;
}

// K is the full state size and at is the index of the first seasonal state, so at = 1 means there
// is no trend slot to fill. One whole sine period sums to zero over the m states, which keeps the
// season from shifting the level. States past at + m, such as the ARMA ones, stay at zero.
std::vector<double> seasonal_start(std::size_t K, std::size_t at, int m, double level, double trend) {
    std::vector<double> x(K, 0.0);
    x[0] = level;
    if (at > 1) x[1] = trend;
    for (int j = 0; j < m; ++j) x[at + j] = 3.0 * std::sin(2 * 3.141592653589793 * j / m);
    return x;
}

}  // namespace

TEST(Optimize, LbfgsFindsBoxedMinimum) {
    // Rosenbrock inside a box that cuts off its minimum at (1, 1): the optimum is on the bound.
    Objective f = [](const std::vector<double>& x) {
        // The banana-shaped valley follows x1 = x0 squared, so progress depends on good curvature
        // estimates and not just on the gradient.
        return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
    };
    std::vector<double> x{-1.2, 1.0};
    // Empty bound vectors leave the search unbounded, so it must reach (1, 1).
    auto r = lbfgs_box(f, x, {}, {});
    EXPECT_NEAR(x[0], 1.0, 1e-3);
    EXPECT_NEAR(x[1], 1.0, 2e-3);
    std::vector<double> b{0.0, 0.0};
    // With x0 capped at 0.5, the best x1 is 0.5 squared = 0.25 and the value left is (1 - 0.5)
    // squared = 0.25. That is why the limit on r.f below sits just above 0.25.
    r = lbfgs_box(f, b, {-2.0, -2.0}, {0.5, 2.0});
    EXPECT_NEAR(b[0], 0.5, 1e-6);
    EXPECT_NEAR(b[1], 0.25, 1e-3);
    EXPECT_LT(r.f, 0.2501);
}

TEST(Pacf, RoundTripAndStationarity) {
    // Partial autocorrelations strictly between -1 and 1 map to a stationary AR polynomial, so the
    // result must pass the root test as well as convert back to the same numbers.
    std::vector<double> r{0.5, -0.3, 0.8};
    auto a = pacf_to_ar(r);
    auto back = ar_to_pacf(a);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(back[i], r[i], 1e-12);
    EXPECT_TRUE(roots_outside_unit_circle(a));
}

// Compares the likelihood, squared error and end state with a plain loop, then probes whether the
// solved start is really a minimum.
TEST(LinearSSM, LikelihoodMatchesDirectComputation) {
    LinearConfig cfg;
    cfg.trend = true;
    cfg.damped = true;
    cfg.seasons = {{12, 0}};
    cfg.p = 1;
    cfg.q = 1;
    LinearParams par;
    par.alpha = 0.3;
    par.beta = 0.02;
    par.phi = 0.9;
    par.gamma = {0.1};
    par.ar = {0.4};
    par.ma = {-0.2};
    LinearSSM m(cfg, par);
    // The state holds level, trend, 12 seasonal states and one each for AR and MA, so the season
    // begins at index 2 and ends at 13.
    auto y = simulate(m, seasonal_start(m.size(), 2, 12, 20, 0.1), 300, 0.5, 1);
    std::vector<double> x0, xe;
    double sse = 0;
    const double v = linear_m2loglik(m, y.data(), y.size(), &x0, &xe, &sse);
    // Direct: run the recursions from the solved start and sum the squared errors.
    std::vector<double> x = x0;
    double s2 = 0;
    for (double yt : y) {
        const double e = yt - m.predict(x.data());
        s2 += e * e;
        m.advance(x.data(), m.arma_part(x.data()) + e, e);
    }
    EXPECT_NEAR(sse, s2, 1e-9 * s2);
    // The value is n log(sse / n) with additive constants left out, so it serves for comparing
    // models on the same data but is not a full log-likelihood.
    EXPECT_NEAR(v, 300 * std::log(s2 / 300), 1e-9);
    // The end state must agree too, since forecasts continue from it.
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], xe[k], 1e-9);
    // The solved start is the least-squares one: moving any free state raises the errors.
    for (std::size_t k = 0; k < 13; ++k) {
        for (double dk : {-0.05, 0.05}) {
            std::vector<double> xp = x0;
            xp[k] += dk;
            if (k >= 2) xp[13] -= dk;  // keep the seasonal states summing to zero
            double s3 = 0;
            // The step call returns the prediction for yt and then updates xp with yt, so this
            // line does the work of the predict and advance pair above.
            for (double yt : y) s3 += std::pow(yt - m.step(xp.data(), yt), 2);
            EXPECT_GT(s3, s2) << k;
        }
    }
}

TEST(LinearSSM, BoxCoxLikelihoodAddsJacobian) {
    LinearConfig cfg;
    cfg.seasons = {{4, 0}};
    cfg.box_cox = true;
    LinearParams par;
    par.lambda = 0.3;
    par.alpha = 0.2;
    par.gamma = {0.1};
    LinearSSM m(cfg, par);
    // The start is on the transformed scale: level 8 with lambda 0.3 is about 3.4^(1/0.3), or 59,
    // on the original scale. Together with the small noise this keeps the observations positive,
    // which the logarithms below require.
    auto y = simulate(m, {8.0, 0.3, -0.1, -0.3, 0.1}, 200, 0.05, 2);
    double sse = 0;
    const double v = linear_m2loglik(m, y.data(), y.size(), nullptr, nullptr, &sse);
    double jac = 0;
    for (double t : y) jac += std::log(t);
    // The squared errors are measured after the transform, so the change of variables adds -2
    // (lambda - 1) times the sum of log y. Without that term, fits with different lambdas could
    // not be compared, because lambda alone can shrink the errors.
    EXPECT_NEAR(v, 200 * std::log(sse / 200) - 2 * (0.3 - 1) * jac, 1e-8);
}

TEST(LinearFit, RecoversHoltWintersWeights) {
    LinearConfig cfg;
    cfg.trend = true;
    cfg.seasons = {{12, 0}};
    LinearParams truth;
    truth.alpha = 0.3;
    truth.beta = 0.03;
    truth.gamma = {0.2};
    LinearSSM m(cfg, truth);
    double a = 0, b = 0, g = 0;
    // Estimates are averaged over five seeds because a single series scatters too much for these
    // tolerances, above all for the small beta.
    const int reps = 5;
    for (int r = 0; r < reps; ++r) {
        auto y = simulate(m, seasonal_start(m.size(), 2, 12, 100, 0.2), 1500, 1.0, 10 + r);
        LinearFit f;
        ASSERT_TRUE(linear_fit(cfg, y.data(), y.size(), f));
        a += f.par.alpha / reps;
        b += f.par.beta / reps;
        g += f.par.gamma[0] / reps;
    }
    EXPECT_NEAR(a, 0.3, 0.03);
    EXPECT_NEAR(b, 0.03, 0.01);
    EXPECT_NEAR(g, 0.2, 0.03);
}

TEST(LinearFit, RecoversBoxCoxLambdaAndArmaErrors) {
    LinearConfig cfg;
    cfg.seasons = {{7, 0}};
    cfg.box_cox = true;
    cfg.p = 1;
    LinearParams truth;
    truth.lambda = 0.25;
    truth.alpha = 0.2;
    truth.gamma = {0.05};
    truth.ar = {0.5};
    LinearSSM m(cfg, truth);
    std::vector<double> x(m.size(), 0.0);
    // States live on the transformed scale, so a level of 200 must go through box_cox first,
    // giving about 11.04. There is no trend here, so the season starts at index 1 and the AR state
    // after it stays zero.
    x[0] = box_cox(200.0, 0.25);
    for (int j = 0; j < 7; ++j) x[1 + j] = 0.6 * std::sin(2 * 3.141592653589793 * j / 7);
    auto y = simulate(m, x, 1400, 0.08, 5);
    LinearFit f;
    ASSERT_TRUE(linear_fit(cfg, y.data(), y.size(), f));
    EXPECT_NEAR(f.par.lambda, 0.25, 0.1);
    EXPECT_NEAR(f.par.alpha, 0.2, 0.05);
    EXPECT_NEAR(f.par.ar[0], 0.5, 0.1);
}

TEST(Ets, LikelihoodMatchesDirectComputation) {
    for (bool mult_error : {false, true}) {
        EtsConfig cfg;
        cfg.trend = true;
        cfg.damped = true;
        cfg.season = 4;
        cfg.mult_error = mult_error;
        EtsParams par{0.3, 0.05, 0.1, 0.9};
        EtsModel m(cfg, par);
        // The seasonal states run backwards in time: the last one, 0.8, applies to the first
        // observation, then 1.2, 0.9 and 1.1. The direct recursion below lists the same numbers in
        // phase order.
        std::vector<double> x0{100.0, 1.0, 1.1, 0.9, 1.2, 0.8};
        std::vector<double> y(60);
        for (int t = 0; t < 60; ++t)
            y[t] = (100 + t) * (t % 4 == 0 ? 0.8 : t % 4 == 1 ? 1.2 : t % 4 == 2 ? 0.9 : 1.1) + std::sin(t);
        const double v = ets_m2loglik(m, x0, y.data(), y.size());
        // Direct: the recursions written out.
        double l = 100, b = 1, s[4] = {0.8, 1.2, 0.9, 1.1};  // phases 0..3
        double sse = 0, logs = 0;
        for (int t = 0; t < 60; ++t) {
            // All three updates use base and sm from before the observation, so both are saved
            // first. Updating s in place and then reading it for the level would give a different
            // model.
            const double base = l + 0.9 * b, sm = s[t % 4], mu = base * sm;
            // Multiplicative errors are relative to the prediction, additive ones are in the units
            // of y. With mu = 80 and y = 84 the error is 0.05 or 4.
            const double e = mult_error ? (y[t] - mu) / mu : y[t] - mu;
            if (mult_error) {
                l = base * (1 + 0.3 * e);
                b = 0.9 * b + 0.05 * base * e;
                s[t % 4] = sm * (1 + 0.1 * e);
                // A relative error has a spread proportional to mu, which adds twice the sum of
                // log mu to the likelihood. With additive errors logs stays zero and the term
                // vanishes.
                logs += std::log(mu);
            } else {
                // The season multiplies the level even when errors are additive, so e is divided
                // by sm to turn it into level units, and by base to turn it into seasonal units.
                l = base + 0.3 * e / sm;
                b = 0.9 * b + 0.05 * e / sm;
                s[t % 4] = sm + 0.1 * e / base;
            }
            sse += e * e;
        }
        EXPECT_NEAR(v, 60 * std::log(sse / 60) + 2 * logs, 1e-9) << mult_error;
    }
}

TEST(Ets, RecoversMultiplicativeHoltWintersWeights) {
    EtsConfig cfg;
    cfg.season = 12;
    cfg.mult_error = true;
    EtsParams truth{0.3, 0.001, 0.1, 1.0};
    EtsModel m(cfg, truth);
    double a = 0, g = 0;
    const int reps = 4;
    for (int r = 0; r < reps; ++r) {
        std::mt19937 rng(20 + r);
        std::normal_distribution<double> nd(0.0, 0.02);
        std::vector<double> x(m.size());
        x[0] = 100;
        x[1] = 0.3;
        for (int j = 0; j < 12; ++j) x[2 + j] = 1 + 0.2 * std::sin(2 * 3.141592653589793 * j / 12);
        std::vector<double> y(1200);
        for (auto& v : y) {
            // The observation is drawn around the prediction, so the state may only step once v is
            // known.
            const double mu = m.predict(x.data());
            v = mu * (1 + nd(rng));
            m.step(x.data(), v);
        }
        EtsFit f;
        ASSERT_TRUE(ets_fit(cfg, y.data(), y.size(), f));
        a += f.par.alpha / reps;
        g += f.par.gamma / reps;
    }
    EXPECT_NEAR(a, 0.3, 0.04);
    EXPECT_NEAR(g, 0.1, 0.04);
}

// ---- long seasons: ring passes, the eigenvalue test by winding, estimated seasonal starts ----

namespace {

// Largest eigenvalue modulus of D from its rows (z' D of unit vectors), by a dense solver.
double spectral_radius(const LinearSSM& m) {
    // Feeding the k-th unit vector through the row propagation yields row k of D. The single 1 is
    // cleared after each pass so that the next vector is again a unit vector.
    const std::size_t K = m.size();
    Eigen::MatrixXd D(K, K);
    std::vector<double> e(K, 0.0), row(K);
    for (std::size_t k = 0; k < K; ++k) {
        e[k] = 1.0;
        m.propagate_sensitivity(e.data(), row.data());
        e[k] = 0.0;
        for (std::size_t j = 0; j < K; ++j) D(Eigen::Index(k), Eigen::Index(j)) = row[j];
    }
    // The second argument skips the eigenvectors. D is not symmetric, so its eigenvalues can be
    // complex and the modulus is what counts.
    Eigen::EigenSolver<Eigen::MatrixXd> es(D, false);
    double r = 0;
    for (Eigen::Index i = 0; i < D.rows(); ++i) r = std::max(r, std::abs(es.eigenvalues()[i]));
    return r;
}

LinearSSM long_season_model(int m, bool trend, bool damped, double alpha, double beta, double gamma, double phi) {
    LinearConfig cfg;
    cfg.trend = trend;
    cfg.damped = damped;
    cfg.seasons = {{m, 0}};
    LinearParams p;
    p.alpha = alpha;
    p.beta = beta;
    p.gamma = {gamma};
    p.phi = phi;
    return LinearSSM(cfg, p);
}

}  // namespace

TEST(LinearSSM, RingPassesMatchTheUsualLayoutExactly) {
    // One length lies just above kMostSolvedSeason and one is short, so both sides of that limit
    // are covered.
    for (int m : {1 + kMostSolvedSeason, 7}) {
        LinearConfig cfg;
        cfg.trend = true;
        cfg.seasons = {{m, 0}, {3, 0}};
        cfg.p = 1;
        LinearParams par;
        par.alpha = 0.3;
        par.beta = 0.05;
        par.gamma = {0.2, 0.1};
        par.ar = {0.5};
        LinearSSM model(cfg, par);
        std::vector<double> x = seasonal_start(model.size(), 2, m, 10, 0.1), ring = x;
        // The length 3m + 5 is deliberately not a whole number of seasons: for m = 7 the 26 steps
        // leave the ring 5 places round, so unrotate has real work to do.
        const auto y = simulate(model, x, 3 * std::size_t(m) + 5, 1.0, 3);
        for (std::size_t t = 0; t < y.size(); ++t) {
            const double a = model.step(x.data(), y[t]), b = model.step_at(ring.data(), y[t], t);
            // Equality is exact, not approximate: both layouts must do the same arithmetic in the
            // same order. The ring variant takes t because its seasonal states stay put and the
            // time index locates the current one.
            ASSERT_EQ(a, b) << t;
        }
        model.unrotate(ring.data(), y.size());
        EXPECT_EQ(x, ring);
        // Forecasts walk the ring too; the usual step by step path is the reference.
        std::vector<double> xs = x, ref;
        for (int i = 0; i < 2 * m + 3; ++i) {
            ref.push_back(model.predict(xs.data()));
            // Future innovations are taken as zero, so only the ARMA part moves the smoothing
            // states. The horizon of 2m + 3 goes round the season more than twice.
            model.advance(xs.data(), model.arma_part(xs.data()), 0.0);
        }
        EXPECT_EQ(model.forecast(x.data(), ref.size()), ref);
    }
}

TEST(LinearSSM, LongSeasonAdmissibilityMatchesTheEigenvalues) {
    // Weights inside and outside the usual box; the winding count against a dense solver.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int agree = 0, total = 0, rejected = 0;
    for (int trial = 0; trial < 120; ++trial) {
        const int m = 25 + trial % 20;
        const int form = trial % 3;
        // Even trials stretch gamma up to 2.5 times the odd range, and alpha above 1.2 makes it
        // negative, so the draws fall on both sides of the boundary.
        const double alpha = 1.6 * u(rng), gamma = (trial % 2 ? 1.0 : 2.5) * u(rng) * (1.2 - alpha);
        const double beta = 0.5 * alpha * u(rng), phi = form == 2 ? 0.8 + 0.18 * u(rng) : 1.0;
        const LinearSSM model = long_season_model(m, form > 0, form == 2, alpha, beta, gamma, phi);
        const double r = spectral_radius(model);
        if (std::fabs(r - (1 + 1e-5)) < 1e-6) continue;  // too near the edge for either to settle
        const bool want = r <= 1 + 1e-5;
        ++total;
        agree += model.admissible(1e-5) == want;
        rejected += !want;
    }
    EXPECT_EQ(agree, total);
    // Requiring more than ten cases of each outcome stops the agreement count from passing on
    // models that are all admissible or all rejected.
    EXPECT_GT(rejected, 10);
    EXPECT_LT(rejected, total - 10);
}

TEST(SeasonalIndices, RecoverASeasonOnATrend) {
    // An even and an odd season are both tried, since a centred average over an even length has to
    // split its two end points.
    for (int m : {30, 31}) {
        std::vector<double> add(200), mult(200), pattern(m);
        for (int j = 0; j < m; ++j) pattern[j] = std::sin(2 * 3.141592653589793 * j / m) + (j == 3 ? 1.0 : 0.0);
        double mean = 0;
        for (double v : pattern) mean += v / m;
        // The bump at j = 3 gives the pattern a mean of 1/m, which is removed because indices are
        // only defined around zero (or around one for the ratio form).
        for (double& v : pattern) v -= mean;
        for (std::size_t t = 0; t < add.size(); ++t) {
            add[t] = 5 + 0.2 * double(t) + pattern[t % m];
            mult[t] = 50 * (1 + 0.1 * pattern[t % m]);
        }
        const auto a = seasonal_indices(add.data(), add.size(), m, false);
        const auto r = seasonal_indices(mult.data(), mult.size(), m, true);
        // Index j belongs to times with t % m = j, counted forwards from the first observation.
        for (int j = 0; j < m; ++j) {
            // A linear trend passes the centred average unchanged; the season's own share of
            // the average is zero over whole seasons.
            EXPECT_NEAR(a[j], pattern[j], 1e-9) << m << " " << j;
            EXPECT_NEAR(r[j], 1 + 0.1 * pattern[j], 1e-9) << m << " " << j;
        }
    }
}

TEST(LinearFit, LongSeasonStartsFromTheDecompositionAndFits) {
    // A season of 400 on four seasons of data (the statistical forecaster's default), too long
    // to solve: an admissible fit whose seasonal start follows the simulated one. (Forecasts
    // against held-out data: tests/deps/qivo/test_forecasters.py.)
    const int m = 400;
    LinearConfig cfg;
    cfg.trend = true;
    cfg.seasons = {{m, 0}};
    LinearParams truth;
    truth.alpha = 0.2;
    truth.beta = 0.01;
    truth.gamma = {0.05};
    LinearSSM model(cfg, truth);
    const auto start = seasonal_start(model.size(), 2, m, 100, 0.001);
    const auto y = simulate(model, start, 4 * m, 0.3, 9);
    LinearFit f;
    ASSERT_TRUE(linear_fit(cfg, y.data(), y.size(), f));
    EXPECT_TRUE(estimated_seasons(f.cfg, y.size()));
    // The answer depends on the series length as well as the season: 1600 observations give
    // estimated seasons, 100 do not.
    EXPECT_FALSE(estimated_seasons(f.cfg, 100));
    // The tolerance loosens on short series; here 1/1600 = 0.000625 is larger than 0.00001 and
    // applies.
    EXPECT_TRUE(LinearSSM(f.cfg, f.par).admissible(std::max(1e-5, 1.0 / y.size())));
    double c0 = 0, a0 = 0, b0 = 0;
    for (int j = 0; j < m; ++j) {
        c0 += f.x0[2 + j] * start[2 + j];
        a0 += f.x0[2 + j] * f.x0[2 + j];
        b0 += start[2 + j] * start[2 + j];
    }
    // This is the cosine between the fitted and true seasonal starts. It judges shape and ignores
    // overall size, which suits an estimate from four noisy cycles.
    EXPECT_GT(c0 / std::sqrt(a0 * b0), 0.9);
    LinearSSM fitted(f.cfg, f.par);
    // The solved level and trend are the least-squares ones given the held season: moving
    // either raises the errors.
    auto sse_from = [&](std::vector<double> x) {
        // The by-value x gives each evaluation an untouched start, since step changes it.
        double s = 0;
        for (double v : y) s += std::pow(v - fitted.step(x.data(), v), 2);
        return s;
    };
    const double base = sse_from(f.x0);
    for (std::size_t k : {0u, 1u})
        for (double d : {-0.05, 0.05}) {
            std::vector<double> x = f.x0;
            x[k] += d;
            EXPECT_GT(sse_from(x), base) << k;
        }
}

TEST(Ets, RingStepsMatchAndLongSeasonFits) {
    const int m = 400;
    EtsConfig cfg;
    cfg.season = m;
    cfg.mult_error = true;
    EtsModel model(cfg, EtsParams{0.3, 0.0, 0.1, 1.0});
    std::vector<double> x(model.size());
    x[0] = 100;
    x[1] = 0.02;
    for (int j = 0; j < m; ++j) x[2 + j] = 1 + 0.2 * std::sin(2 * 3.141592653589793 * j / m);
    std::mt19937 rng(4);
    std::normal_distribution<double> nd(0.0, 0.01);
    std::vector<double> y(5 * m), ring = x;
    for (std::size_t t = 0; t < y.size(); ++t) {
        // The observation comes from x before either copy steps, so both layouts then absorb the
        // same value.
        y[t] = model.predict(x.data()) * (1 + nd(rng));
        const double a = model.step(x.data(), y[t]), b = model.step_at(ring.data(), y[t], t);
        ASSERT_EQ(a, b) << t;
    }
    model.unrotate(ring.data(), y.size());
    EXPECT_EQ(x, ring);
    EtsFit f;
    ASSERT_TRUE(ets_fit(cfg, y.data(), y.size(), f));
    std::vector<double> x0;
    ASSERT_TRUE(ets_initial_state(cfg, y.data(), y.size(), x0));
    // The long season's indices stay the decomposition's.
    for (int j = 0; j < m; ++j) EXPECT_EQ(f.x0[2 + j], x0[2 + j]);
    EXPECT_NEAR(f.par.alpha, 0.3, 0.15);
}
