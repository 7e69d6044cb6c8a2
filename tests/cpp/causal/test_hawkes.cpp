/*
 * Tests the pieces of an expectation-maximisation learner for multi-type Hawkes processes, in
 * which past events raise the rate of later ones through a decaying kernel. Events are first
 * turned into tables of lags over a history of at most Nh predecessors. From these come the
 * probabilities of what caused each event, then the coefficients that update mu, A and beta, then
 * the likelihood. Matrices are flat, with the affected type as row and the source type as column.
 * Event 0 opens the window and has no probabilities. Most references are plain loops over the
 * definitions, and faster fused routines must agree with them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/causal/hawkes.hpp"

using namespace velora::causal;

namespace {

// One event sequence: times in non-decreasing order, the type of each event in 0..D-1, and the
// number of types.
struct Seq {
    std::vector<double> t;
    std::vector<uint64_t> tidx;
    size_t D;
};

// np1 counts the opening event as well, so np1 - 1 intervals follow. The fixed seed makes the
// sequence repeatable.
Seq random_seq(size_t np1, size_t D, unsigned seed) {
    std::mt19937 g(seed);
    std::exponential_distribution<double> gap(2.0);
    std::uniform_int_distribution<uint64_t> ty(0, D - 1);
    Seq s{{}, {}, D};
    double t = 0.0;
    for (size_t n = 0; n < np1; ++n) {
        // Events 3, 10, 17 and so on share the time of their predecessor. This produces zero gaps
        // and zero lags, which the kernels must take without trouble.
        if (n > 0) t += (n % 7 == 3) ? 0.0 : gap(g);  // a few ties
        s.t.push_back(t);
        // The first D events run through the types in order, so with np1 >= D no type is empty and
        // event 1 has type 1 whenever D > 1.
        s.tidx.push_back(n < D ? n : ty(g));
    }
    return s;
}

// CSR of the positions of each type (position 0 included, as the learner builds it).
void csr_of(const Seq& s, std::vector<int64_t>& pos, std::vector<size_t>& off) {
    pos.clear();
    // Starts with the offset 0 and gains one per type, so type k owns pos[off[k]] up to but
    // excluding pos[off[k + 1]].
    off.assign(1, 0);
    for (size_t k = 0; k < s.D; ++k) {
        for (size_t n = 0; n < s.t.size(); ++n)
            if (s.tidx[n] == k) pos.push_back(static_cast<int64_t>(n));
        off.push_back(pos.size());
    }
}

// Positions of the at most Nh events before n, oldest first: n = 5 with Nh = 3 gives 2, 3, 4 and n
// = 2 gives 0, 1. The branch also keeps the unsigned n - Nh from wrapping.
std::vector<size_t> naive_history(size_t n, size_t Nh) {
    std::vector<size_t> h;
    if (n >= Nh) {
        for (size_t j = n - Nh; j < n; ++j) h.push_back(j);
    } else {
        for (size_t j = 0; j < n; ++j) h.push_back(j);
    }
    return h;
}

// Delta and types_of hold one row of Nh cells per event, in the order of its history; ddtt holds
// the gap to the previous event.
struct Tables {
    std::vector<double> Delta, ddtt;
    std::vector<int64_t> types_of;
};

Tables tables_of(const Seq& s, size_t Nh) {
    Tables tb;
    const size_t np1 = s.t.size();
    // Zeros are plausible values here, so a cell that history_tables failed to mark as unused
    // would be noticed by the NaN checks.
    tb.Delta.assign(np1 * Nh, 0.0);
    tb.ddtt.assign(np1, 0.0);
    tb.types_of.assign(np1 * Nh, 0);
    history_tables(s.t.data(), s.tidx.data(), np1, Nh, tb.Delta.data(), tb.ddtt.data(), tb.types_of.data());
    return tb;
}

// Kernel value at lag u: b * exp(-b * u) for Exp and eta * b * (1 + b * u)^(-eta - 1) for Pow.
double K(Decay f, double b, double u, double eta) {
    return decay_value(DecayQuantity::Kernel, f, b, u, eta);
}
// Antiderivative of the kernel in u that tends to 0 for large lags, so it is -1 at lag 0. The mass
// between two lags is the difference of two calls.
double G(Decay f, double b, double u, double eta) {
    return decay_value(DecayQuantity::Integral, f, b, u, eta);
}

constexpr double kTol = 1e-10;

}  // namespace

TEST(Decay, ValuesAtZero) {
    const double b = 0.7, eta = 2.5;
    EXPECT_DOUBLE_EQ(decay_exponential(b, 0.0), b);
    EXPECT_DOUBLE_EQ(decay_power(b, 0.0, eta), eta * b);
    // With -1 at lag 0 and 0 at infinity, the kernel has a total mass of 1 in both families.
    EXPECT_DOUBLE_EQ(decay_integral_exponential(b, 0.0), -1.0);
    EXPECT_DOUBLE_EQ(decay_integral_power(b, 0.0, eta), -1.0);
    // G is -1 at lag 0 whatever b is, so its derivative in b has to vanish there.
    EXPECT_DOUBLE_EQ(dh_derivative_exponential(b, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(dh_derivative_power(b, 0.0, eta), 0.0);
    EXPECT_DOUBLE_EQ(ln_decay_derivative_exponential(b, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(ln_decay_derivative_power(b, 0.0, eta), 0.0);
}

TEST(Decay, DerivativesMatchFiniteDifferences) {
    const double h = 1e-6;
    for (Decay f : {Decay::Exp, Decay::Pow}) {
        for (double b : {0.3, 1.0, 2.5}) {
            for (double u : {0.1, 1.0, 4.0}) {
                const double eta = 2.0;
                // Central difference in b. Its error is of order h squared plus rounding divided
                // by h, which stays well within the tolerance at h = 1e-6.
                const double num_dh = (G(f, b + h, u, eta) - G(f, b - h, u, eta)) / (2 * h);
                EXPECT_NEAR(num_dh, decay_value(DecayQuantity::DhDerivative, f, b, u, eta), 1e-7);
                const double num_ln = (std::log(K(f, b + h, u, eta)) - std::log(K(f, b - h, u, eta))) / (2 * h);
                // LnDerivative leaves out the 1 / b term of the derivative of ln K: for Exp, ln b
                // - b * u gives 1 / b - u and the function returns -u. The M-step handles the
                // missing term on its own.
                EXPECT_NEAR(num_ln, decay_value(DecayQuantity::LnDerivative, f, b, u, eta) + 1.0 / b, 1e-6);
                // the integral form is an antiderivative of the kernel in u
                const double num_k = (G(f, b, u + h, eta) - G(f, b, u - h, eta)) / (2 * h);
                EXPECT_NEAR(num_k, K(f, b, u, eta), 1e-7);
            }
        }
    }
}

TEST(Decay, LargeUTendsToZeroAndNaNPropagates) {
    EXPECT_NEAR(decay_exponential(1.0, 1e3), 0.0, 1e-300);
    // The true value is about -1e-12, so the pair of bounds checks that the tail keeps its sign
    // and is not rounded to 0.
    EXPECT_LT(decay_integral_power(1.0, 1e6, 2.0), 0.0);
    EXPECT_GT(decay_integral_power(1.0, 1e6, 2.0), -1e-11);
    EXPECT_TRUE(std::isnan(decay_power(1.0, NAN, 2.0)));
    double beta = 0.5, eta = 2.0, u[3] = {0.0, 1.0, 2.0}, out[3];
    // The number after each input is its stride: 0 repeats the single beta and eta for all three
    // outputs, 1 walks through u.
    decay_eval(DecayQuantity::Kernel, Decay::Pow, &beta, 0, u, 1, &eta, 0, out, 3);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(out[i], decay_power(0.5, u[i], 2.0));
}

TEST(History, IndicesOfSmallCases) {
    // Together these describe a window of min(n, Nh) events ending just before n; its start stops
    // at 0 instead of going below.
    EXPECT_EQ(history_first(1, 3), 0u);
    EXPECT_EQ(history_len(1, 3), 1u);
    EXPECT_EQ(history_len(3, 3), 3u);
    EXPECT_EQ(history_first(3, 3), 0u);
    EXPECT_EQ(history_first(5, 3), 2u);
    EXPECT_EQ(history_len(5, 3), 3u);
    EXPECT_EQ(history_len(4, 0), 0u);
}

TEST(History, TablesMatchNaive) {
    const Seq s = random_seq(40, 3, 1);
    // Covers no history at all, a single predecessor, a window that slides, and one long enough
    // for the last event to see all others.
    for (size_t Nh : {0u, 1u, 5u, 39u}) {
        const Tables tb = tables_of(s, Nh);
        // Event 0 has no predecessor, so its gap is undefined and marked as such, not set to 0.
        EXPECT_TRUE(std::isnan(tb.ddtt[0]));
        for (size_t n = 0; n < s.t.size(); ++n) {
            if (n > 0) EXPECT_EQ(tb.ddtt[n], s.t[n] - s.t[n - 1]);
            const std::vector<size_t> h = n > 0 ? naive_history(n, Nh) : std::vector<size_t>{};
            for (size_t i = 0; i < Nh; ++i) {
                if (i < h.size()) {
                    EXPECT_EQ(tb.Delta[n * Nh + i], s.t[n] - s.t[h[i]]);
                    EXPECT_EQ(tb.types_of[n * Nh + i], static_cast<int64_t>(s.tidx[h[i]]));
                } else {
                    // Rows with fewer than Nh predecessors are filled from the left; the rest is
                    // marked in both tables.
                    EXPECT_TRUE(std::isnan(tb.Delta[n * Nh + i]));
                    EXPECT_EQ(tb.types_of[n * Nh + i], INT_NAN);
                }
            }
        }
    }
}

TEST(Probabilities, InitializeMatchesClosedFormAndSumsToOne) {
    const Seq s = random_seq(30, 2, 2);
    const size_t Nh = 4, np1 = s.t.size();
    const double beta[2] = {0.8, 1.7};
    std::vector<double> qself(np1), qhist(np1 * Nh);
    for (Decay f : {Decay::Exp, Decay::Pow}) {
        ASSERT_TRUE(initialize_q(s.t.data(), s.tidx.data(), np1, Nh, f, beta, 2, 2.0, qself.data(), qhist.data()));
        EXPECT_TRUE(std::isnan(qself[0]));
        for (size_t i = 0; i < Nh; ++i) EXPECT_TRUE(std::isnan(qhist[i]));
        // Event 1 has a single predecessor, so its row can be worked out by hand: background
        // weight 1 against the kernel d, normalised by 1 + d. The kernel takes the beta of the
        // type that fires.
        const double d = K(f, beta[s.tidx[1]], s.t[1] - s.t[0], 2.0);
        EXPECT_NEAR(qself[1], 1.0 / (1.0 + d), kTol);
        EXPECT_NEAR(qhist[Nh], d / (1.0 + d), kTol);
        EXPECT_TRUE(std::isnan(qhist[Nh + 1]));
        for (size_t n = 1; n < np1; ++n) {
            // Only history_len cells are added, since the unused ones are NaN and would spoil the
            // sum.
            double s1 = qself[n];
            for (size_t i = 0; i < history_len(n, Nh); ++i) s1 += qhist[n * Nh + i];
            EXPECT_NEAR(s1, 1.0, 1e-12);
        }
    }
}

TEST(Probabilities, UpdateMatchesNaive) {
    const Seq s = random_seq(50, 3, 3);
    const size_t Nh = 6, np1 = s.t.size(), D = 3;
    const Tables tb = tables_of(s, Nh);
    const double mu[3] = {0.2, 0.5, 0.1}, beta[3] = {1.1, 0.4, 2.0};
    // Rows are the type that fires, columns the source type: A[1 * 3 + 0] = 0.2 is the effect of
    // type 0 on type 1. The zeros test pairs without influence.
    const double A[9] = {0.1, 0.0, 0.3, 0.2, 0.5, 0.0, 0.05, 0.6, 0.2};
    for (Decay f : {Decay::Exp, Decay::Pow}) {
        std::vector<double> qself(np1, NAN), qhist(np1 * Nh, NAN);
        ASSERT_TRUE(
            update_q(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), f, 2.0, qself.data(), qhist.data()));
        EXPECT_TRUE(std::isnan(qself[0]));
        for (size_t n = 1; n < np1; ++n) {
            const auto h = naive_history(n, Nh);
            const size_t k = s.tidx[n];
            double lam = 0.0;
            std::vector<double> w;
            for (size_t i = 0; i < h.size(); ++i) {
                // Share of one past event in the intensity: branching weight times kernel.
                // Dividing by the total lam turns the shares into probabilities.
                w.push_back(A[k * D + s.tidx[h[i]]] * K(f, beta[k], s.t[n] - s.t[h[i]], 2.0));
                lam += w.back();
            }
            lam += mu[k];
            EXPECT_NEAR(qself[n], mu[k] / lam, kTol);
            double tot = qself[n];
            for (size_t i = 0; i < h.size(); ++i) {
                EXPECT_NEAR(qhist[n * Nh + i], w[i] / lam, kTol);
                tot += qhist[n * Nh + i];
            }
            // Unused cells have to stay NaN and not become 0, which would read as a real
            // probability.
            for (size_t i = h.size(); i < Nh; ++i) EXPECT_TRUE(std::isnan(qhist[n * Nh + i]));
            EXPECT_NEAR(tot, 1.0, 1e-12);
        }
    }
}

TEST(Probabilities, BadTypeIsReported) {
    const Seq s = random_seq(5, 2, 4);
    const size_t Nh = 2, np1 = 5;
    const Tables tb = tables_of(s, Nh);
    const double mu[1] = {1.0}, beta[1] = {1.0}, A[1] = {1.0};
    std::vector<double> qself(np1), qhist(np1 * Nh);
    // The sequence contains type 1 while the parameters cover type 0 alone. Such a type would
    // index past the arrays, so the call must return false.
    EXPECT_FALSE(
        update_q(s.tidx.data(), np1, Nh, mu, beta, A, 1, tb.Delta.data(), Decay::Exp, 2.0, qself.data(), qhist.data()));
}

TEST(MStep, PriorForms) {
    // genesis-only type: N = 0, D = 0
    EXPECT_EQ(prior_update(0, 0, 0.1, 1.5, 0.01, PriorForm::Gauss, 9.0), 0.0);
    // The Gamma form is (N + s - 1) / (D + r), here 0.5 / 0.01 = 50 with s = 1.5 and r = 0.01. The
    // prior keeps the update finite where N / D would be 0 / 0.
    EXPECT_DOUBLE_EQ(prior_update(0, 0, 0.1, 1.5, 0.01, PriorForm::Gamma, 9.0), 0.5 / 0.01);
    // With both priors the update is the positive root of nu x^2 + (D + r) x - (N + s - 1) = 0,
    // here about 2.19.
    EXPECT_DOUBLE_EQ(prior_update(0, 0, 0.1, 1.5, 0.01, PriorForm::GammaGauss, 9.0),
                     (-0.01 + std::sqrt(0.01 * 0.01 + 4.0 * 0.5 * 0.1)) / (2.0 * 0.1));
    EXPECT_EQ(prior_update(0, 3.0, 0.1, 1.5, 0.01, PriorForm::Gauss, 9.0), 0.0);
    // Without a prior form the last argument is handed back, even though N and D are usable.
    EXPECT_EQ(prior_update(4, 3.0, 0.1, 1.5, 0.01, PriorForm::None, 9.0), 9.0);
    // Gaussian value is the larger root of nu x^2 + D x - N = 0
    const double x = prior_update(4, 3.0, 0.2, 1, 1, PriorForm::Gauss, 0);
    // Checked by inserting x, about 1.232, into the equation instead of repeating the formula.
    EXPECT_NEAR(0.2 * x * x + 3.0 * x - 4, 0.0, 1e-12);
}

// Parameterised by the decay family, so one body covers both kernels.
class Coefficients : public ::testing::TestWithParam<Decay> {};

TEST_P(Coefficients, BothHistoryConventionsAgreeWithNaive) {
    const Decay f = GetParam();
    const Seq s = random_seq(60, 3, 5);
    const size_t Nh = 5, np1 = s.t.size(), D = 3;
    const Tables tb = tables_of(s, Nh);
    std::vector<int64_t> pos;
    std::vector<size_t> off;
    csr_of(s, pos, off);
    const double beta[3] = {1.1, 0.4, 2.0}, mu[3] = {0.3, 0.3, 0.3};
    const double A[9] = {0.1, 0.0, 0.3, 0.2, 0.5, 0.0, 0.05, 0.6, 0.2};
    std::vector<double> qself(np1), qhist(np1 * Nh);
    ASSERT_TRUE(update_q(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), f, 2.0, qself.data(), qhist.data()));
    // Event 0 has no probabilities. With NaN in its row, a routine that read it would turn its
    // sums into NaN and fail the comparisons.
    qself[0] = NAN;
    for (size_t i = 0; i < Nh; ++i) qhist[i] = NAN;

    // naive reference, straight from the definitions: every interval (t_{n-1}, t_n] charges every
    // type k the integral of its kernel over the history events of n, whatever type fires at t_n
    std::vector<double> Qr(D * D, 0.0), Hr(D * D, 0.0), numr(D, 0.0), denr(D, 0.0);
    double ll0r = 0.0, ll1r = 0.0;
    for (size_t n = 1; n < np1; ++n) {
        const size_t d = s.tidx[n];
        const auto h = naive_history(n, Nh);
        // 1 - qself is the probability that an earlier event caused this one, so numr counts the
        // expected triggered events per type.
        numr[d] += 1.0 - qself[n];
        const double dd = s.t[n] - s.t[n - 1];
        double lam = mu[d];
        for (size_t i = 0; i < h.size(); ++i) {
            const size_t l = s.tidx[h[i]];
            const double u = s.t[n] - s.t[h[i]];
            Qr[d * D + l] += qhist[n * Nh + i];
            // Setting the derivative in beta to zero gives numr / beta = denr, so the new beta is
            // their quotient. The 1 / beta part is in numr; this line and the loop over k below
            // supply the two parts of denr.
            denr[d] -= qhist[n * Nh + i] * decay_value(DecayQuantity::LnDerivative, f, beta[d], u, 2.0);
            lam += A[d * D + l] * K(f, beta[d], u, 2.0);
            for (size_t k = 0; k < D; ++k) {
                // Kernel mass of this history event within the current interval: the lag was u -
                // dd when the interval began and is u at its end.
                const double g = G(f, beta[k], u, 2.0) - G(f, beta[k], u - dd, 2.0);
                Hr[k * D + l] += g;
                denr[k] += A[k * D + l] * (decay_value(DecayQuantity::DhDerivative, f, beta[k], u, 2.0) -
                                           decay_value(DecayQuantity::DhDerivative, f, beta[k], u - dd, 2.0));
                ll1r -= A[k * D + l] * g;
            }
        }
        // The baselines run in every interval, with or without history, so this stands outside the
        // loop over h.
        for (size_t k = 0; k < D; ++k) ll1r -= dd * mu[k];
        ll0r += std::log(lam);
    }
    for (HistoryTypes mode : {HistoryTypes::FromEventTypes, HistoryTypes::FromTypesTable}) {
        // The 7.0 shows that the outputs are overwritten and not added to.
        std::vector<double> Q(D * D, 7.0), H(D * D, 7.0), num(D), den(D);
        // The modes differ in where the source type is looked up, in the event types or in the
        // prepared table, so both must give the same sums.
        A_coefficients(mode, pos.data(), off.data(), D, Nh, np1, s.tidx.data(), tb.types_of.data(), beta, qhist.data(),
                       tb.Delta.data(), f, 2.0, Q.data(), H.data());
        ASSERT_TRUE(beta_coefficients(mode, pos.data(), off.data(), D, Nh, np1, s.tidx.data(), tb.types_of.data(), beta,
                                      A, qself.data(), qhist.data(), tb.Delta.data(), f, 2.0, num.data(), den.data()));
        for (size_t j = 0; j < D * D; ++j) {
            EXPECT_NEAR(Q[j], Qr[j], 1e-10);
            EXPECT_NEAR(H[j], Hr[j], 1e-10);
        }
        for (size_t k = 0; k < D; ++k) {
            EXPECT_NEAR(num[k], numr[k], 1e-10);
            EXPECT_NEAR(den[k], denr[k], 1e-10);
        }
    }

    // the fused pass and the source sums give the same coefficients
    std::vector<double> nm(D), Q(D * D), nb(D), D1(D), H(D * D), S(D * D), u(np1);
    std::vector<uint64_t> src(np1);
    // One pass over the events yields the mu numerators, Q, the beta numerators and D1, the sum of
    // q times LnDerivative that enters denr with a minus sign.
    ASSERT_TRUE(mm_coefficients(s.tidx.data(), np1, Nh, D, beta, qself.data(), qhist.data(), tb.Delta.data(), f, 2.0,
                                nm.data(), Q.data(), nb.data(), D1.data()));
    // Adding up per source works because the integrals telescope: the lag at the start of one
    // interval is the lag at the end of the one before. What remains for a source is G at its last
    // lag minus G(0), so its span u and its type suffice.
    history_sources(HistoryTypes::FromEventTypes, s.tidx.data(), nullptr, tb.Delta.data(), np1, Nh, u.data(),
                    src.data());
    ASSERT_TRUE(source_sums(u.data(), src.data(), np1, D, beta, f, 2.0, H.data(), S.data()));
    std::vector<double> nmr(D), dmr(D);
    mu_coefficients(pos.data(), off.data(), D, qself.data(), tb.ddtt.data(), np1, nmr.data(), dmr.data());
    for (size_t k = 0; k < D; ++k) {
        EXPECT_NEAR(nm[k], nmr[k], 1e-12);
        EXPECT_NEAR(dmr[k], s.t.back() - s.t.front(), 1e-12);  // the whole window, for every type
        EXPECT_NEAR(nb[k], numr[k], 1e-10);
        // S is the counterpart of H for the derivative in beta. As A is not part of S, the
        // denominator is put together here for whichever A is current.
        double den = -D1[k];
        for (size_t l = 0; l < D; ++l) den += A[k * D + l] * S[k * D + l];
        EXPECT_NEAR(den, denr[k], 1e-10);
    }
    for (size_t j = 0; j < D * D; ++j) {
        EXPECT_NEAR(Q[j], Qr[j], 1e-10);
        EXPECT_NEAR(H[j], Hr[j], 1e-10);
    }

    // likelihood: the separate function, and q + ln-intensities in one pass with the compensator
    std::vector<double> qs2(np1, NAN), qh2(np1 * Nh, NAN), qs3(np1, NAN), qh3(np1 * Nh, NAN);
    double a0, a1, b0;
    ASSERT_TRUE(update_q(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), f, 2.0, qs2.data(), qh2.data()));
    ASSERT_TRUE(loglik_data(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), tb.ddtt.data(), f, 2.0, &a0, &a1));
    ASSERT_TRUE(q_and_log_intensity(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), f, 2.0, qs3.data(),
                                    qh3.data(), &b0));
    EXPECT_NEAR(a0, ll0r, 1e-9);
    EXPECT_NEAR(a1, ll1r, 1e-9);
    EXPECT_NEAR(b0, ll0r, 1e-9);
    // The compensator needs just the span, mu, A and H, so an H computed earlier for the same beta
    // can be used again. Its negative is the second likelihood term.
    EXPECT_NEAR(-compensator(observed_span(tb.ddtt.data(), np1), mu, A, H.data(), D), ll1r, 1e-9);
    for (size_t j = 1; j < np1; ++j) EXPECT_NEAR(qs2[j], qs3[j], 1e-12);
    for (size_t j = Nh; j < np1 * Nh; ++j) {
        // EXPECT_NEAR fails on NaN even when both sides are NaN, so unused cells are compared
        // separately.
        if (std::isnan(qh2[j])) {
            EXPECT_TRUE(std::isnan(qh3[j]));
        } else {
            EXPECT_NEAR(qh2[j], qh3[j], 1e-12);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, Coefficients, ::testing::Values(Decay::Exp, Decay::Pow));

TEST(Coefficients, NonIntegralEtaUsesTheRealPower) {
    const Seq s = random_seq(20, 2, 6);
    // A history of three against 20 events makes most windows slide, so sources also leave them
    // before the sequence ends.
    const size_t Nh = 3, np1 = s.t.size(), D = 2;
    const Tables tb = tables_of(s, Nh);
    const double mu[2] = {0.5, 0.5}, beta[2] = {0.9, 1.3}, A[4] = {0.2, 0.1, 0.3, 0.4};
    std::vector<double> qs(np1), qh(np1 * Nh), qs2(np1), qh2(np1 * Nh);
    double a0, a1, b0;
    // With eta = 1.7 a shortcut that multiplies out a whole-number power cannot give the right
    // value, and the routines must still agree.
    ASSERT_TRUE(
        update_q(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), Decay::Pow, 1.7, qs.data(), qh.data()));
    ASSERT_TRUE(loglik_data(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), tb.ddtt.data(), Decay::Pow, 1.7,
                            &a0, &a1));
    ASSERT_TRUE(q_and_log_intensity(s.tidx.data(), np1, Nh, mu, beta, A, D, tb.Delta.data(), Decay::Pow, 1.7,
                                    qs2.data(), qh2.data(), &b0));
    EXPECT_NEAR(a0, b0, 1e-10);
    for (size_t n = 1; n < np1; ++n) EXPECT_NEAR(qs[n], qs2[n], 1e-12);
    // the compensator per source event, with the real power
    double c = (s.t.back() - s.t.front()) * (mu[0] + mu[1]);
    // The last event is left out, as no interval follows in which it could act.
    for (size_t j = 0; j + 1 < np1; ++j) {
        // A source acts until the last event that still has it in its history, Nh positions later
        // or at the end of the sequence.
        const double u = s.t[std::min(j + Nh, np1 - 1)] - s.t[j];
        // Mass of the power kernel from lag 0 to u, which is G(u) - G(0) written out.
        for (size_t k = 0; k < D; ++k) c += A[k * D + s.tidx[j]] * (1.0 - std::pow(1.0 + beta[k] * u, -1.7));
    }
    EXPECT_NEAR(a1, -c, 1e-10);
}

TEST(Solver, EntryStates) {
    // Each entry maximises q ln x - h x - nu x^2 / 2. Setting it to eps is rewarded with tau, so
    // an entry keeps its maximiser only if that gains more than tau, here about 1.1.
    const double nu = 0.1, eps = 0.01, tau = std::log(3.0);
    // q=0,h>0 -> 0 ; q=0,h<0 -> -h/nu ; strong entry stays ; weak entry switched off ; NaN
    const double q[5] = {0.0, 0.0, 50.0, 0.02, NAN};
    const double h[5] = {1.0, -0.05, 2.0, 1.0, 1.0};
    double x[5], xs[5], xn[5];
    bool strange = false;
    // x holds eps for entries switched off, xs holds 0 for them, and xn holds the maximiser before
    // any switching. The return value counts the entries that stay on.
    const size_t l0 = l0l2_solve(q, h, 5, tau, nu, eps, x, xs, xn, &strange);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(xs[0], 0.0);
    EXPECT_NEAR(xn[1], 0.05 / nu, 1e-12);
    // The maximiser is about 14.5, and giving it up would cost far more than tau.
    EXPECT_GT(x[2], eps);
    EXPECT_EQ(xs[2], x[2]);
    // The maximiser is about 0.02. Moving to eps loses about 0.004 against a reward of 1.1, so the
    // entry goes off although its root lies above eps.
    EXPECT_EQ(x[3], eps);
    EXPECT_EQ(xs[3], 0.0);
    EXPECT_TRUE(std::isnan(x[4]));
    EXPECT_TRUE(std::isnan(xs[4]));
    // One NaN raises the flag without disturbing the other entries, and the NaN entry is not
    // counted as on.
    EXPECT_TRUE(strange);
    // entry 1 (a_bar = 0.5): the gain to switch off decides, compute it independently
    const double a1 = xn[1];
    // Objective at eps minus objective at the maximiser, plus tau. With q = 0 the logarithms drop
    // out: 0.000495 - 0.0125 + 1.0986 is positive, so this entry goes off.
    const double gain = (0 * std::log(eps) + 0.05 * eps - 0.5 * nu * eps * eps) -
                        (0 * std::log(a1) + 0.05 * a1 - 0.5 * nu * a1 * a1) + tau;
    EXPECT_EQ(x[1], gain > 0 ? eps : a1);
    // Entry 2 is the one that is sure to stay on; entry 1 is added if its gain had kept it.
    const size_t expect = 1 + (x[1] > eps ? 1 : 0);
    EXPECT_EQ(l0, expect);
}

TEST(Solver, TauZeroSwitchesNothingOffAndEpsilonBoundary) {
    std::mt19937 g(7);
    std::uniform_real_distribution<double> U(0.0, 5.0);
    std::vector<double> q(50), h(50), x(50), xs(50), xn(50);
    for (size_t i = 0; i < 50; ++i) {
        q[i] = U(g);
        h[i] = U(g) - 2.5;
    }
    bool strange;
    // At tau = 0 there is no reward, and leaving the maximiser of a concave function can only
    // lose, so x must equal xn.
    l0l2_solve(q.data(), h.data(), 50, 0.0, 0.1, 0.01, x.data(), xs.data(), xn.data(), &strange);
    for (size_t i = 0; i < 50; ++i) EXPECT_NEAR(x[i], xn[i], 1e-12);
    // a_bar exactly epsilon: h chosen so that the root is eps (q = h eps + nu/2... closed form)
    const double eps = 0.5, nu = 2.0;
    // With these numbers h = 1 / 0.5 - 2 * 0.5 = 1, and 2 x^2 + x - 1 = 0 indeed has the root 0.5.
    const double qe = 1.0, he = qe / eps - nu * eps;  // q/x - h - nu x = 0 at x = eps
    double xe, xse, xne;
    const size_t l0 = l0l2_solve(&qe, &he, 1, 0.0, nu, eps, &xe, &xse, &xne, &strange);
    EXPECT_NEAR(xe, eps, 1e-15);
    // Rounding may put the root on either side of eps. The expected count is derived from xe, so
    // it tests the strict comparison and not the last bit.
    EXPECT_EQ(l0, xe > eps ? 1u : 0u);
}

TEST(Solver, ClosedFormCountsNonzero) {
    const double q[3] = {0.0, 1.0, 2.0}, h[3] = {1.0, 1.0, 0.0};
    double x[3];
    EXPECT_EQ(A_closed_form(q, h, 3, 0.1, x), 2u);
    EXPECT_EQ(x[0], 0.0);
    // With h = 0 the root is sqrt(4 nu q) / (2 nu) = sqrt(0.8) / 0.2, about 4.47. The zero entry
    // has q = 0 and is not counted.
    EXPECT_NEAR(x[2], std::sqrt(8.0 * 0.1) / 0.2, 1e-12);
}

TEST(Likelihood, LnGammaSum) {
    const double x[3] = {1.0, 2.0, 4.0};
    EXPECT_DOUBLE_EQ(ln_gamma_sum(x, 3, 1.0, 0.5), -0.5 * 7.0);
    // The sum of (s - 1) ln x - r x: the logs of 1, 2 and 4 add up to ln 8, and 0.5 * 7 = 3.5 is
    // taken off.
    EXPECT_DOUBLE_EQ(ln_gamma_sum(x, 3, 2.0, 0.5), std::log(8.0) - 3.5);
    const double one = 1.0;
    EXPECT_DOUBLE_EQ(ln_gamma_sum(&one, 1, 3.3, 0.7), -0.7);
    const double z[2] = {0.0, 1.0};
    // ln 0 makes the sum infinite when s = 2. For s = 1, checked next, the log term must be left
    // out altogether, because 0 * ln 0 would be NaN.
    EXPECT_TRUE(std::isinf(ln_gamma_sum(z, 2, 2.0, 1.0)));
    EXPECT_EQ(ln_gamma_sum(z, 2, 1.0, 1.0), -1.0);
}

TEST(Likelihood, NoHistoryGivesPoissonTerms) {
    const Seq s = random_seq(10, 2, 8);
    const size_t np1 = s.t.size();
    // Without history the lag table is empty and A has no effect, which leaves a Poisson process
    // with the rates mu.
    const Tables tb = tables_of(s, 0);
    const double mu[2] = {0.4, 0.9}, beta[2] = {1, 1}, A[4] = {1, 1, 1, 1};
    double l0, l1;
    ASSERT_TRUE(
        loglik_data(s.tidx.data(), np1, 0, mu, beta, A, 2, tb.Delta.data(), tb.ddtt.data(), Decay::Exp, 2.0, &l0, &l1));
    double r0 = 0, r1 = 0;
    for (size_t n = 1; n < np1; ++n) {
        r0 += std::log(mu[s.tidx[n]]);
        r1 -= (s.t[n] - s.t[n - 1]) * (mu[0] + mu[1]);  // both baselines run in every interval
    }
    EXPECT_NEAR(l0, r0, 1e-12);
    EXPECT_NEAR(l1, r1, 1e-12);
}

TEST(Sources, SpansTypesAndEdgeCases) {
    const Seq s = random_seq(12, 3, 10);
    const size_t np1 = s.t.size(), N = np1 - 1;
    // With 11, the largest history for 12 events, each source lasts to the end of the sequence;
    // with 0 none has a span.
    for (size_t Nh : {0u, 1u, 4u, 11u}) {
        const Tables tb = tables_of(s, Nh);
        // Prefilled with 9, a span the function has to overwrite even where the right value is 0.
        std::vector<double> u(np1, 9.0), u2(np1, 9.0);
        std::vector<uint64_t> ty(np1), ty2(np1);
        history_sources(HistoryTypes::FromEventTypes, s.tidx.data(), nullptr, tb.Delta.data(), np1, Nh, u.data(),
                        ty.data());
        // In this mode the type of a source is read from the row of a later event, so the event
        // types can be null. The last event occurs in no later row and gets the marker.
        history_sources(HistoryTypes::FromTypesTable, nullptr, tb.types_of.data(), tb.Delta.data(), np1, Nh, u2.data(),
                        ty2.data());
        for (size_t j = 0; j < np1; ++j) {
            const size_t m = std::min(j + Nh, N);
            EXPECT_EQ(u[j], s.t[m] - s.t[j]);
            EXPECT_EQ(u2[j], u[j]);
            EXPECT_EQ(ty[j], s.tidx[j]);
            if (m > j) {
                EXPECT_EQ(ty2[j], s.tidx[j]);
            } else {
                EXPECT_EQ(ty2[j], static_cast<uint64_t>(INT_NAN));  // no cell: matches no type
            }
        }
        // sources without a span charge nothing, and their marker type is no error
        const double beta[3] = {0.5, 1.0, 2.0};
        std::vector<double> H(9), S(9);
        // The marker lies outside 0..D-1, yet the call must succeed because the span of such a
        // source is 0.
        EXPECT_TRUE(source_sums(u2.data(), ty2.data(), np1, 3, beta, Decay::Exp, 2.0, H.data(), S.data()));
        if (Nh == 0) {
            for (size_t j = 0; j < 9; ++j) EXPECT_EQ(H[j], 0.0);
        }
    }
    // a real source of a type outside 0..D-1 is reported, the others still summed
    const double u[2] = {1.0, 2.0}, beta[1] = {1.0};
    const uint64_t ty[2] = {0, 5};
    double H, S;
    // The second source has a span and type 5, so the call returns false. H and S still hold the
    // first one: with beta = 1 and u = 1 these are 1 - exp(-1) and u * exp(-u).
    EXPECT_FALSE(source_sums(u, ty, 2, 1, beta, Decay::Exp, 2.0, &H, &S));
    EXPECT_NEAR(H, 1.0 - std::exp(-1.0), 1e-15);
    EXPECT_NEAR(S, std::exp(-1.0), 1e-15);
}

TEST(Fused, LanesAgreeWithSeparatePassesOnLongSequences) {
    // Long enough for rounding to build up in the sums, so the totals are compared with tolerances
    // relative to their size.
    const Seq s = random_seq(30000, 4, 9);
    const size_t Nh = 6, np1 = s.t.size(), D = 4;
    const Tables tb = tables_of(s, Nh);
    std::vector<int64_t> pos;
    std::vector<size_t> off;
    csr_of(s, pos, off);
    const double mu[4] = {0.3, 0.2, 0.5, 0.1}, beta[4] = {1.1, 0.4, 2.0, 0.9};
    std::vector<double> A(16);
    // Weights run from 0 to 0.2 in steps of 0.05, so pairs without influence occur here too.
    for (size_t j = 0; j < 16; ++j) A[j] = 0.05 * static_cast<double>(j % 5);
    for (Decay f : {Decay::Exp, Decay::Pow}) {
        std::vector<double> qs(np1, NAN), qh(np1 * Nh, NAN), qs2(np1, NAN), qh2(np1 * Nh, NAN);
        double a0, a1, b0;
        ASSERT_TRUE(
            update_q(s.tidx.data(), np1, Nh, mu, beta, A.data(), D, tb.Delta.data(), f, 2.0, qs.data(), qh.data()));
        ASSERT_TRUE(loglik_data(s.tidx.data(), np1, Nh, mu, beta, A.data(), D, tb.Delta.data(), tb.ddtt.data(), f, 2.0,
                                &a0, &a1));
        ASSERT_TRUE(q_and_log_intensity(s.tidx.data(), np1, Nh, mu, beta, A.data(), D, tb.Delta.data(), f, 2.0,
                                        qs2.data(), qh2.data(), &b0));
        EXPECT_NEAR(a0, b0, 1e-9 * std::fabs(a0));
        for (size_t n = 1; n < np1; ++n) ASSERT_NEAR(qs[n], qs2[n], 1e-12);

        // the compensator summed per interval (no telescoping, one thread) against the lanes
        double c = 0.0;
        for (size_t n = 1; n < np1; ++n) {
            const double dd = tb.ddtt[n];
            for (size_t k = 0; k < D; ++k) {
                c += dd * mu[k];
                for (size_t i = 0; i < history_len(n, Nh); ++i) {
                    // Row n of the lag table and the positions from history_first run in the same
                    // order, so cell i belongs to event history_first(n) + i.
                    const double x = tb.Delta[n * Nh + i];
                    c += A[k * D + s.tidx[history_first(n, Nh) + i]] *
                         (G(f, beta[k], x, 2.0) - G(f, beta[k], x - dd, 2.0));
                }
            }
        }
        // a1 is the negative compensator, hence the change of sign.
        EXPECT_NEAR(-a1, c, 1e-9 * c);

        std::vector<double> Qr(16), Hr(16), nr(4), dr(4);
        // The types table may be null in this mode, as the source types come from s.tidx.
        A_coefficients(HistoryTypes::FromEventTypes, pos.data(), off.data(), D, Nh, np1, s.tidx.data(), nullptr, beta,
                       qh.data(), tb.Delta.data(), f, 2.0, Qr.data(), Hr.data());
        ASSERT_TRUE(beta_coefficients(HistoryTypes::FromEventTypes, pos.data(), off.data(), D, Nh, np1, s.tidx.data(),
                                      nullptr, beta, A.data(), qs.data(), qh.data(), tb.Delta.data(), f, 2.0, nr.data(),
                                      dr.data()));
        std::vector<double> nm(4), Q(16), nb(4), D1(4), H(16), S(16), u(np1);
        std::vector<uint64_t> src(np1);
        ASSERT_TRUE(mm_coefficients(s.tidx.data(), np1, Nh, D, beta, qs.data(), qh.data(), tb.Delta.data(), f, 2.0,
                                    nm.data(), Q.data(), nb.data(), D1.data()));
        history_sources(HistoryTypes::FromEventTypes, s.tidx.data(), nullptr, tb.Delta.data(), np1, Nh, u.data(),
                        src.data());
        ASSERT_TRUE(source_sums(u.data(), src.data(), np1, D, beta, f, 2.0, H.data(), S.data()));
        for (size_t j = 0; j < 16; ++j) {
            // The added 1 keeps the bound usable when the reference is 0 or close to it.
            EXPECT_NEAR(Q[j], Qr[j], 1e-9 * (1 + std::fabs(Qr[j])));
            EXPECT_NEAR(H[j], Hr[j], 1e-9 * (1 + std::fabs(Hr[j])));
        }
        for (size_t k = 0; k < D; ++k) {
            // D1 does not depend on A, so the beta denominator is completed here from D1 and S.
            double den = -D1[k];
            for (size_t l = 0; l < D; ++l) den += A[k * D + l] * S[k * D + l];
            EXPECT_NEAR(den, dr[k], 1e-9 * (1 + std::fabs(dr[k])));
            EXPECT_NEAR(nb[k], nr[k], 1e-9 * (1 + nr[k]));
        }
    }
}
