/*
 * Tests the online forecasting models, the Arimax regression variants and the season finder on
 * synthetic series whose right answer follows from a formula or from a second computation. The
 * usual test builds a model with a training size, feeds it one value at a time, asserts that it
 * has initialised and compares forecasts with the generating formula. Forecasts are asked for by
 * time: with the stamps 0, 1, 2 that feed() gives, time n - 1 + h lies h steps past n values.
 * Saving is tested by putting the original and its loaded copy through the same updates and
 * demanding equal results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/engine/models.hpp"
#include "kernels/engine/season.hpp"

using namespace velora::engine;

namespace {
// The twelve offsets add up to zero, so over a whole season they leave the level of additive()
// unchanged.
const double kSeason12[12] = {3, 5, 2, -1, -4, -6, -3, 0, 1, 2, 0.5, 0.5};

// Example: additive(150) = 10 + 75 + kSeason12[6] = 85 - 3 = 82. A negative t could give a
// negative index.
double additive(int t) {
    return 10.0 + 0.5 * t + kSeason12[t % 12];
}
// The seasonal factor runs from 0.82 (offset -6) to 1.15 (offset 5), so the values stay positive
// for t >= 0, as a multiplicative or Box-Cox fit requires.
double multiplicative(int t) {
    return (50.0 + 0.2 * t) * (1.0 + 0.03 * kSeason12[t % 12]);
}

// The index serves as the time stamp and starts at 0, so a model that has already been fed needs a
// reset() first, or its clock would run backwards.
void feed(OnlineModel& m, const std::vector<double>& y) {
    for (std::size_t i = 0; i < y.size(); ++i) m.update(double(i), y[i]);
}

// Samples f at 0..n-1, which makes f(n - 1 + h) the exact target for a forecast h steps ahead.
std::vector<double> series(int n, double (*f)(int)) {
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) y[i] = f(i);
    return y;
}

// The saved vector dies on return, so the loaded model must not keep pointers into it.
std::unique_ptr<OnlineModel> roundtrip(const OnlineModel& m) {
    auto s = m.save();
    return OnlineModel::load(s.data(), s.size());
}
}  // namespace

// A straight line plus a fixed season is exactly what the additive model can represent, and there
// is no noise, hence the tight 1e-6 over two full seasons ahead.
TEST(HoltWinters, AdditiveReproducesSeasonalLine) {
    HoltWinters m(120, 12, false, 0, false);
    feed(m, series(120, additive));
    ASSERT_TRUE(m.initialized());
    for (int h = 1; h <= 24; ++h) EXPECT_NEAR(m.forecast_at(119.0 + h), additive(119 + h), 1e-6) << h;
}

// The season is passed as 0 and must be found from the data, here twelve cycles of 12. Time 150 is
// seven steps past the last value, so a wrong phase would show as well as a wrong period.
TEST(HoltWinters, DetectsSeasonAndReproduces) {
    HoltWinters m(144, 0, true, 0, false);
    feed(m, series(144, additive));
    ASSERT_TRUE(m.initialized());
    EXPECT_EQ(m.season(), 12);
    EXPECT_NEAR(m.forecast_at(150.0), additive(150), 1e-6);
}

// The tolerance is relative because the level and the seasonal swing both grow with t.
TEST(HoltWinters, MultiplicativeFollowsSeasonalGrowth) {
    HoltWinters m(240, 12, false, 0, true);
    feed(m, series(240, multiplicative));
    ASSERT_TRUE(m.initialized());
    for (int h = 1; h <= 12; ++h)
        EXPECT_NEAR(m.forecast_at(239.0 + h), multiplicative(239 + h), 0.02 * multiplicative(239 + h)) << h;
}

TEST(HoltWinters, MultiplicativeRejectsNonPositiveData) {
    HoltWinters m(48, 12, false, 0, true);
    auto y = series(48, additive);
    // The untouched series is positive throughout (its smallest value is 6.5, at this very index),
    // so this one entry is what makes the multiplicative fit impossible.
    y[5] = -1.0;
    feed(m, y);
    EXPECT_FALSE(m.initialized());
    EXPECT_THROW(m.forecast_at(50.0), NotInitialized);
}

// With a training size of 60, the first 59 values are only collected; the 60th triggers the fit.
TEST(HoltWinters, InitialisesOnlyAfterTrainingSize) {
    HoltWinters m(60, 12, false, 0, false);
    auto y = series(60, additive);
    for (int i = 0; i < 59; ++i) {
        m.update(i, y[i]);
        EXPECT_FALSE(m.initialized());
    }
    m.update(59, y[59]);
    EXPECT_TRUE(m.initialized());
}

TEST(HoltWinters, RefitsAsTheSeriesGrows) {
    // Weights chosen on two noisy seasons are revised as the data doubles.
    const double pi = 3.141592653589793;
    // The forecasts are judged against this noise-free curve, not against noisy values, so the
    // measured error is the model's own.
    auto truth = [&](int t) { return 10.0 + 3.0 * std::sin(2 * pi * t / 24) + 0.01 * t; };
    for (unsigned seed = 0; seed < 10; ++seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, 0.2);
        std::vector<double> y(576);
        for (int i = 0; i < 576; ++i) y[i] = truth(i) + noise(rng);
        // Training ends after 48 values, two seasons, but 576 are fed: the length doubles three
        // times (96, 192, 384) after the first fit, which gives the weights room to be revised.
        HoltWinters m(48, 24, false, 0, false);
        feed(m, y);
        ASSERT_TRUE(m.initialized());
        double mae = 0;
        // Mean absolute error over one season ahead; the bound of 0.3 is one and a half noise
        // standard deviations and must hold for each of the ten seeds.
        for (int h = 1; h <= 24; ++h) mae += std::fabs(m.forecast_at(575.0 + h) - truth(575 + h)) / 24;
        EXPECT_LT(mae, 0.3) << "seed " << seed;
    }
}

TEST(Arima, LinearTrendIsReproduced) {
    // The -1 leaves the order of differencing to the model. One difference turns the line into the
    // constant 2, so d() has to come out as 1.
    Arima m(50, 0, 2, -1, 0, 2, false);
    std::vector<double> y(50);
    for (int i = 0; i < 50; ++i) y[i] = 3.0 + 2.0 * i;
    feed(m, y);
    ASSERT_TRUE(m.initialized());
    EXPECT_EQ(m.d(), 1);
    for (int h = 1; h <= 5; ++h) EXPECT_NEAR(m.forecast_at(49.0 + h), 3.0 + 2.0 * (49 + h), 1e-6);
}

TEST(Arima, AutoregressionIsRecovered) {
    // w_t = 1.2 w_{t-1} - 0.5 w_{t-2} + e_t around mean 0, orders forced.
    std::mt19937 rng(4);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> y(2000, 0.0);
    // The recursion is stationary: its characteristic roots have modulus sqrt(0.5), about 0.71, so
    // the two zero starting values fade within a few dozen steps.
    for (int t = 2; t < 2000; ++t) y[t] = 1.2 * y[t - 1] - 0.5 * y[t - 2] + nd(rng);
    Arima m(2000, 2, 2, 0, 0, 0, true);
    feed(m, y);
    ASSERT_TRUE(m.initialized());
    EXPECT_NEAR(m.arma().phi[0], 1.2, 0.04);
    EXPECT_NEAR(m.arma().phi[1], -0.5, 0.04);
    // The one-step forecast written out from the fitted coefficients, as deviations from the mean
    // mu. Comparing with it at 1e-9 tests the forecasting apart from the estimation; the looser
    // check against the true 1.2 and -0.5 covers both.
    const double next =
        m.arma().mu + m.arma().phi[0] * (y[1999] - m.arma().mu) + m.arma().phi[1] * (y[1998] - m.arma().mu);
    EXPECT_NEAR(m.forecast_at(2000.0), next, 1e-9);
    EXPECT_NEAR(m.forecast_at(2000.0), 1.2 * y[1999] - 0.5 * y[1998], 0.1 * (std::fabs(y[1999]) + 1));
}

// A constant series has zero variance, so a fit that scales by the variance without care would
// divide by zero and forecast NaN.
TEST(Arima, ConstantSeriesForecastsTheConstant) {
    Arima m(40, 0, 2, -1, 0, 2, false);
    feed(m, std::vector<double>(40, 7.5));
    ASSERT_TRUE(m.initialized());
    EXPECT_NEAR(m.forecast_at(45.0), 7.5, 1e-9);
}

TEST(Arima, FailedFitLeavesModelUninitialised) {
    Arima m(10, 5, 5, 0, 5, 5, true);  // forced orders that ten points cannot carry
    feed(m, std::vector<double>{1, 2, 3, 2, 1, 2, 3, 2, 1, 2});
    EXPECT_FALSE(m.initialized());
    EXPECT_THROW(m.forecast_at(11.0), NotInitialized);
}

// With -1 as the size the model itself decides when it has enough data, and the remaining values
// arrive as ordinary updates. The target is 1 + 0.25 * 400 = 101.
TEST(Arima, AutomaticSizeInitialisesEarlyAndKeepsLearning) {
    Arima m(-1, 0, 2, -1, 0, 2, false);
    std::vector<double> y(400);
    for (int i = 0; i < 400; ++i) y[i] = 1.0 + 0.25 * i;
    feed(m, y);
    ASSERT_TRUE(m.initialized());
    EXPECT_NEAR(m.forecast_at(400.0), 1.0 + 0.25 * 400, 1e-6);
}

TEST(Bats, SeasonalSeriesIsReproduced) {
    Bats m(144, false);
    feed(m, series(144, additive));
    ASSERT_TRUE(m.initialized());
    EXPECT_EQ(m.season(), 12);
    for (int h = 1; h <= 12; ++h) EXPECT_NEAR(m.forecast_at(143.0 + h), additive(143 + h), 0.05) << h;
}

TEST(Bats, BoxCoxOnGrowingSeries) {
    Bats m(240, true);
    feed(m, series(240, multiplicative));
    ASSERT_TRUE(m.initialized());
    // Time 245 is six steps ahead: (50 + 49) * 0.82 = 81.18, which allows an error of about 1.62.
    EXPECT_NEAR(m.forecast_at(245.0), multiplicative(245), 0.02 * multiplicative(245));
}

TEST(Auto, ChoosesAModelThatReproducesTheSeries) {
    AutoModel m(144);
    feed(m, series(144, additive));
    ASSERT_TRUE(m.initialized());
    EXPECT_GE(m.members(), 1);
    EXPECT_NEAR(m.forecast_at(150.0), additive(150), 0.05);
}

// Builds the stand-alone twin of member c of the automatic model. The order of the cases matters,
// since member_kind(c) is compared index by index, and the orders and season must match those the
// automatic model uses, or the medians would differ.
std::unique_ptr<OnlineModel> member(int c, long n, int season) {
    std::unique_ptr<OnlineModel> m;
    if (c == 0) {
        m.reset(new HoltWinters(n, season, false, season, false));
    } else if (c == 1) {
        m.reset(new Arima(n, 0, 3, -1, 0, 3, false, false, season));
    } else {
        m.reset(new Theta(n, season));
    }
    // With refits off, the forecasts come from the fit made when the training size n is reached.
    m->set_refits(false);
    return m;
}

// The automatic model fits exponential smoothing, ARIMA and Theta with the season given and
// forecasts, to the bit, the median of the three fitted one after the other; its fits run on
// threads from 100 values on, one after the other below, with the same result.
TEST(Auto, ForecastsTheMedianOfItsThreeMembers) {
    std::mt19937 rng(5);
    std::normal_distribution<double> nd(0, 1);
    // One length lies below the 100 values from which the fits run on threads and one above, so
    // both ways are compared with the same sequential pool.
    for (int n : {60, 144}) {
        std::vector<double> y(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) y[std::size_t(i)] = additive(i) + nd(rng);
        AutoModel a(n, 12);
        feed(a, y);
        ASSERT_TRUE(a.initialized());
        ASSERT_EQ(a.members(), 3);
        std::vector<std::unique_ptr<OnlineModel>> pool;
        for (int c = 0; c < 3; ++c) {
            pool.push_back(member(c, n, 12));
            feed(*pool.back(), y);
            ASSERT_TRUE(pool.back()->initialized());
            EXPECT_EQ(a.member_kind(c), pool.back()->kind());
        }
        for (int h = 1; h <= 24; ++h) {
            std::vector<double> f;
            for (auto& m : pool) f.push_back(m->forecast_at(n - 1.0 + h));
            // After sorting three forecasts the median is f[1]. It is taken anew for each horizon,
            // so different members may supply it along the path.
            std::sort(f.begin(), f.end());
            EXPECT_DOUBLE_EQ(a.forecast_at(n - 1.0 + h), f[1]) << "n " << n << " h " << h;
        }
        // A second model on the same data must save an identical state; a result that depended on
        // the order in which threads finish would show up here.
        AutoModel b(n, 12);
        feed(b, y);
        EXPECT_EQ(b.save(), a.save());
    }
}

// A season of 1 is none: every member fits without one.
TEST(Auto, SeasonOfOneMeansNoSeason) {
    std::vector<double> y(30);
    for (int i = 0; i < 30; ++i) y[std::size_t(i)] = 5.0 + 2.0 * i;
    AutoModel a(30, 1);
    feed(a, y);
    ASSERT_TRUE(a.initialized());
    // The line gives 5 + 2 * 33 = 71, four steps past the last value.
    EXPECT_NEAR(a.forecast_at(33.0), 71.0, 1.0);
    for (auto* m : std::initializer_list<OnlineModel*>{new HoltWinters(30, 0, false, 0, false), new Theta(30, 1)}) {
        // Takes ownership of the raw pointer from the list, so the model is freed at the end of
        // its turn.
        std::unique_ptr<OnlineModel> own(m);
        feed(*own, y);
        ASSERT_TRUE(own->initialized());
    }
}

TEST(Theta, FollowsTrendAndSeason) {
    Theta m(120, 12);
    std::vector<double> y = series(120, multiplicative);
    feed(m, y);
    ASSERT_TRUE(m.initialized());
    EXPECT_EQ(m.season(), 12);
    for (int h = 1; h <= 12; ++h)
        EXPECT_NEAR(m.forecast_at(119.0 + h), multiplicative(119 + h), 0.03 * multiplicative(119 + h));
    auto c = roundtrip(m);
    EXPECT_EQ(c->save(), m.save());
    // Equal saved vectors do not show that the loaded model can go on, so both learn one more
    // value before their forecasts are compared.
    m.update(120, multiplicative(120));
    c->update(120, multiplicative(120));
    EXPECT_DOUBLE_EQ(c->forecast_at(125.0), m.forecast_at(125.0));
    Theta plain(120, 1);
    feed(plain, y);
    EXPECT_EQ(plain.season(), 0);
}

// ARIMA and BATS take the season given (1: none) instead of looking for one, also on four
// seasons of data where the selector would want ten.
TEST(Season, ModelsTakeTheSeasonGiven) {
    std::mt19937 rng(9);
    std::normal_distribution<double> nd(0, 0.3);
    std::vector<double> y(48);
    for (int i = 0; i < 48; ++i) y[std::size_t(i)] = additive(i) + nd(rng);
    Arima a(48, 0, 3, -1, 0, 3, false, false, 12), a1(48, 0, 3, -1, 0, 3, false, false, 1);
    Bats b(48, false, 12), b1(48, false, 1);
    for (OnlineModel* m : std::initializer_list<OnlineModel*>{&a, &a1, &b, &b1}) {
        feed(*m, y);
        ASSERT_TRUE(m->initialized());
    }
    EXPECT_EQ(a.seasonal_period(), 12);
    EXPECT_EQ(a1.seasonal_period(), 0);
    EXPECT_EQ(b.season(), 12);
    EXPECT_EQ(b1.season(), 0);
    // additive(50) = 10 + 25 + 2 = 37; the margin of 1.5 is five noise standard deviations.
    EXPECT_NEAR(a.forecast_at(50.0), additive(50), 1.5);
    EXPECT_NEAR(b.forecast_at(50.0), additive(50), 1.5);
    // Holt-Winters with less than two seasons of the one given fits without it
    HoltWinters hw(20, 12, false, 12, false);
    // Two seasons of 12 need 24 values and only 20 are given, so the season is dropped, yet the
    // model must still initialise.
    feed(hw, std::vector<double>(y.begin(), y.begin() + 20));
    ASSERT_TRUE(hw.initialized());
    EXPECT_EQ(hw.season(), 0);
}

// Stepping through a horizon reads the kept path; an update starts a new one.
TEST(OnlineModel, ForecastPathIsKeptUntilTheNextUpdate) {
    Arima m(60, 0, 3, -1, 0, 3, false, false, 12);
    auto y = series(60, additive);
    feed(m, y);
    ASSERT_TRUE(m.initialized());
    // The copy is made before the first forecast, so it has no kept path and must compute step 100
    // directly. Its later request for step 37 goes back inside that longer path.
    auto fresh = roundtrip(m);
    std::vector<double> stepped;
    for (long h = 1; h <= 100; ++h) stepped.push_back(m.forecast_steps(h));
    EXPECT_DOUBLE_EQ(fresh->forecast_steps(100), stepped.back());
    EXPECT_DOUBLE_EQ(fresh->forecast_steps(37), stepped[36]);
    // The value lies 5 above the series so that the next forecast has to move. If the old path
    // survived the update, forecast_steps(1) would still equal stepped[0].
    m.update(60, additive(60) + 5.0);
    fresh->update(60, additive(60) + 5.0);
    EXPECT_NE(m.forecast_steps(1), stepped[0]);
    EXPECT_DOUBLE_EQ(m.forecast_steps(1), fresh->forecast_steps(1));
}

// A short series: all three members.
TEST(Auto, ShortSeriesKeepsEveryMember) {
    AutoModel m(36);
    feed(m, series(36, additive));
    ASSERT_TRUE(m.initialized());
    EXPECT_EQ(m.members(), 3);
}

TEST(OnlineModel, TimesAndInterval) {
    Arima m(30, 0, 1, 1, 0, 1, false);
    // Stamps run from 100 to 245 in steps of 5, so a time is turned into steps by the average
    // interval: (260 - 245) / 5 = 3, and the line then gives 2 * (29 + 3) = 64.
    for (int i = 0; i < 30; ++i) m.update(100.0 + 5.0 * i, 2.0 * i);
    EXPECT_DOUBLE_EQ(m.last_time(), 245.0);
    EXPECT_DOUBLE_EQ(m.average_interval(), 5.0);
    ASSERT_TRUE(m.initialized());
    EXPECT_NEAR(m.forecast_at(250.0), 60.0, 1e-6);  // one step
    EXPECT_NEAR(m.forecast_at(260.0), 64.0, 1e-6);  // three steps
    EXPECT_NEAR(m.forecast_at(245.0), 58.0, 1e-6);  // the last observation's own prediction
}

TEST(OnlineModel, ResetForgetsEverything) {
    HoltWinters m(48, 12, false, 0, false);
    feed(m, series(48, additive));
    ASSERT_TRUE(m.initialized());
    m.reset();
    EXPECT_FALSE(m.initialized());
    EXPECT_EQ(m.count(), 0u);
    // -1 is the clock of a model without observations. Because the clock is reset too, the same
    // series can be fed again from time 0.
    EXPECT_DOUBLE_EQ(m.last_time(), -1.0);
    feed(m, series(48, additive));
    EXPECT_TRUE(m.initialized());
}

TEST(OnlineModel, SaveLoadGivesIdenticalForecasts) {
    std::vector<std::unique_ptr<OnlineModel>> ms;
    ms.emplace_back(new HoltWinters(144, 0, true, 0, true));
    ms.emplace_back(new Arima(-1, 0, 3, -1, 0, 3, false));
    ms.emplace_back(new Bats(144, true));
    // Its training size is below the 144 values fed, so the saved state also has to carry what was
    // learned after the first fit.
    ms.emplace_back(new AutoModel(100));
    ms.emplace_back(new Arima(500, 0, 3, -1, 0, 3, false));  // not yet initialised
    std::mt19937 rng(3);
    std::normal_distribution<double> nd(0, 1);
    std::vector<double> y(144);
    for (int i = 0; i < 144; ++i) y[i] = multiplicative(i) + nd(rng);
    for (auto& m : ms) {
        feed(*m, y);
        auto c = roundtrip(*m);
        EXPECT_EQ(c->initialized(), m->initialized());
        EXPECT_EQ(c->save(), m->save());
        if (m->initialized()) {
            m->update(144, 60.0);
            c->update(144, 60.0);
            for (int h = 1; h < 5; ++h) EXPECT_DOUBLE_EQ(c->forecast_at(144.0 + h), m->forecast_at(144.0 + h));
        }
    }
}

TEST(OnlineModel, LoadRejectsGarbage) {
    std::vector<double> junk{1, 2, 3};
    EXPECT_THROW(OnlineModel::load(junk.data(), junk.size()), std::invalid_argument);
    HoltWinters m(48, 12, false, 0, false);
    feed(m, series(48, additive));
    auto s = m.save();
    // The front half is intact, so load must notice the missing tail by checking lengths before it
    // reads.
    s.resize(s.size() / 2);
    EXPECT_THROW(OnlineModel::load(s.data(), s.size()), std::invalid_argument);
}

TEST(Arimax, ExactRegressionIsReproduced) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::size_t n = 80, k = 2;
    std::vector<double> X(n * k), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        // X is stored row by row: regressor j of observation i is X[i * k + j].
        X[i * k] = u(rng);
        X[i * k + 1] = u(rng);
        y[i] = 2.0 + 3.0 * X[i * k] - X[i * k + 1];
    }
    for (auto v :
         {ArimaxVariant::Plain, ArimaxVariant::Rar, ArimaxVariant::Rsar, ArimaxVariant::Dmlr, ArimaxVariant::Palr}) {
        Arimax m(v, true, false, false);
        ASSERT_TRUE(m.train(y.data(), X.data(), n, k));
        double x[2] = {0.5, -0.25};
        // With the regression exact, the residuals add nothing and the horizon makes no
        // difference: 2 + 3 * 0.5 + 0.25 = 3.75 at one step and at three.
        EXPECT_NEAR(m.forecast_ahead(1, x, 2), 2.0 + 1.5 + 0.25, 1e-6) << int(v);
        EXPECT_NEAR(m.forecast_ahead(3, x, 2), 2.0 + 1.5 + 0.25, 1e-6) << int(v);
    }
}

TEST(Arimax, DifferencedRegressionFollowsRandomWalkTarget) {
    std::mt19937 rng(2);
    std::normal_distribution<double> nd(0, 1);
    const std::size_t n = 300, k = 1;
    std::vector<double> X(n), y(n);
    double level = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The level is a random walk, so y minus its regression on X is not stationary and needs
        // one difference. Differencing both sides leaves the slope of 2 unchanged, which is what
        // coef()[1] is checked for.
        level += nd(rng);
        X[i] = nd(rng);
        y[i] = level + 2.0 * X[i];
    }
    Arimax m(ArimaxVariant::Plain, false, true, true);
    ASSERT_TRUE(m.train(y.data(), X.data(), n, k));
    EXPECT_EQ(m.d(), 1);
    EXPECT_NEAR(m.coef()[1], 2.0, 0.2);
    double x = 0.0;
    // With x = 0 the regressor contributes nothing, so the forecast should stay near the last
    // level.
    EXPECT_NEAR(m.forecast_ahead(1, &x, 1), level, 1.0);
}

TEST(Arimax, NoExogenousColumnsIsPlainArima) {
    std::vector<double> y(60);
    for (int i = 0; i < 60; ++i) y[i] = 5.0 + 0.5 * i;
    Arimax m(ArimaxVariant::Plain, false, true, true);
    ASSERT_TRUE(m.train(y.data(), nullptr, 60, 0));
    // The last index is 59, so two steps ahead is 61: 5 + 30.5 = 35.5. With zero columns a null X
    // is accepted.
    EXPECT_NEAR(m.forecast_ahead(2, nullptr, 0), 5.0 + 0.5 * 61, 1e-6);
}

TEST(Arimax, FailureAndSaveLoad) {
    Arimax bad(ArimaxVariant::Plain, false, false, false);
    std::vector<double> y{1, 2, 3};
    EXPECT_FALSE(bad.train(y.data(), nullptr, 3, 0));
    EXPECT_THROW(bad.forecast_ahead(1, nullptr, 0), NotInitialized);
    std::vector<double> yy(50), X(50);
    for (int i = 0; i < 50; ++i) {
        X[i] = std::sin(i);
        yy[i] = 1 + X[i] + 0.01 * (i % 7);
    }
    Arimax m(ArimaxVariant::Rsar, false, false, true);
    ASSERT_TRUE(m.train(yy.data(), X.data(), 50, 1));
    auto s = m.save();
    // Built with another variant and other flags than m, so equal forecasts require load to
    // overwrite them.
    Arimax c(ArimaxVariant::Plain, true, true, true);
    Reader r{s.data(), s.size()};
    c.load(r);
    double x = 0.3;
    EXPECT_DOUBLE_EQ(c.forecast_ahead(4, &x, 1), m.forecast_ahead(4, &x, 1));
    // One regressor was trained and two are claimed; x is a single double, so the throw must come
    // before a second value is read.
    EXPECT_THROW(m.forecast_ahead(1, &x, 2), std::invalid_argument);
}

TEST(Season, FindsPeriod24InNoise) {
    std::mt19937 rng(7);
    std::normal_distribution<double> nd(0, 0.5);
    std::vector<double> y(1000);
    // The trend climbs by 10 over the series while the sine swings between -1 and 1, so the period
    // shows clearly only once the trend is dealt with.
    for (int i = 0; i < 1000; ++i) y[i] = std::sin(2 * M_PI * i / 24.0) + 0.01 * i + nd(rng);
    auto s = season_lengths(y.data(), y.size(), 1, 0.0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], 24);
}

TEST(Season, FindsTwoSeasons) {
    std::mt19937 rng(8);
    std::normal_distribution<double> nd(0, 0.2);
    // Eight weeks of hourly values: a daily sine, and a drop of 1.5 on days 5 and 6 of each week,
    // which gives the period 24 * 7 = 168. The order of the two results is left open.
    std::vector<double> y(24 * 7 * 8);
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] = std::sin(2 * M_PI * i / 24.0) + ((i / 24) % 7 >= 5 ? -1.5 : 0.0) + nd(rng);
    auto s = season_lengths(y.data(), y.size(), 2, 0.0);
    ASSERT_EQ(s.size(), 2u) << s[0];
    EXPECT_EQ(s[0] == 24 || s[1] == 24, true);
    EXPECT_EQ(s[0] == 168 || s[1] == 168, true);
}

TEST(Season, NoiseAndShortSeriesHaveNoSeason) {
    std::mt19937 rng(9);
    std::normal_distribution<double> nd(0, 1);
    std::vector<double> y(500);
    for (double& v : y) v = nd(rng);
    EXPECT_TRUE(season_lengths(y.data(), y.size(), 2, 0.0).empty());
    // Five values are too few to show a repeat, and the constant series below has no variance to
    // explain.
    EXPECT_TRUE(season_lengths(y.data(), 5, 2, 0.0).empty());
    std::vector<double> c(100, 3.0);
    EXPECT_TRUE(season_lengths(c.data(), c.size(), 2, 0.0).empty());
}

TEST(Arima, StrongSeasonIsDifferencedAway) {
    Arima m(144, 0, 2, -1, 0, 2, false);
    // additive(t) - additive(t - 12) is 12 * 0.5 = 6 for every t, so a seasonal difference leaves
    // a constant and the forecasts are exact up to rounding.
    feed(m, series(144, additive));
    ASSERT_TRUE(m.initialized());
    EXPECT_EQ(m.seasonal_period(), 12);
    for (int h = 1; h <= 24; ++h) EXPECT_NEAR(m.forecast_at(143.0 + h), additive(143 + h), 1e-6) << h;
    auto c = roundtrip(m);
    m.update(144, additive(144));
    c->update(144, additive(144));
    EXPECT_DOUBLE_EQ(c->forecast_at(150.0), m.forecast_at(150.0));
    EXPECT_NEAR(m.forecast_at(150.0), additive(150), 1e-6);
}

TEST(OnlineModel, LoadRejectsCorruptFields) {
    HoltWinters m(48, 12, false, 0, false);
    feed(m, series(48, additive));
    auto s = m.save();
    // Puts NaN into one field at a time, from index 2 on. Either outcome passes, a model that
    // still forecasts or std::invalid_argument; a crash or another kind of exception fails the
    // test.
    for (std::size_t i = 2; i < s.size(); ++i) {
        auto bad = s;
        bad[i] = std::nan("");
        try {
            auto c = OnlineModel::load(bad.data(), bad.size());
            (void)c->forecast_at(60.0);  // a NaN weight is harmless; a bad size or index is refused
        } catch (const std::invalid_argument&) {}
    }
    Arimax x(ArimaxVariant::Palr, true, false, false);
    std::vector<double> y(40), X(40);
    for (int i = 0; i < 40; ++i) {
        X[i] = i % 5;
        y[i] = 1 + 2 * X[i] + 0.1 * (i % 3);
    }
    ASSERT_TRUE(x.train(y.data(), X.data(), 40, 1));
    auto xs = x.save();
    xs[3] = 0;  // claim the plain variant: the coefficient count no longer fits
    Arimax c(ArimaxVariant::Plain, false, false, false);
    Reader r{xs.data(), xs.size()};
    EXPECT_THROW(c.load(r), std::invalid_argument);
}
