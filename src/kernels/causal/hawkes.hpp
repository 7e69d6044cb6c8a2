// Kernels of the L0-sparse multivariate Hawkes learner (minorisation-maximisation).
//
// Conventions shared by every function here:
//   * np1 = N + 1 events, position 0 is the genesis event (no history, no likelihood term);
//   * the history of event n >= 1 is the positions n - Hn .. n - 1 with Hn = min(n, Nh),
//     history column i of row n belongs to position n - Hn + i (oldest first);
//   * row-major tables: Delta, qhist, types_of are np1 x Nh, A, Q, H are D x D;
//   * A[k * D + l] is the impact of a type-l event on type k (row = triggered type);
//   * per-type index sets come as CSR (pos[off[k] .. off[k+1]) are the positions of type k;
//     position 0 is skipped wherever it appears).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace velora::causal {

/// Decay family of the triggering kernel.
enum class Decay { Exp, Pow };
/// Quantity of a decay family: kernel, integral in u, d(integral)/d(beta), d(ln kernel - ln beta)/d(beta).
enum class DecayQuantity { Kernel, Integral, DhDerivative, LnDerivative };
/// Form of a regularised one-dimensional M-step.
enum class PriorForm { Gauss, Gamma, GammaGauss, None };
/// Where the type of a history entry is read from.
enum class HistoryTypes { FromEventTypes, FromTypesTable };

constexpr int64_t INT_NAN = std::numeric_limits<int64_t>::max();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- decay forms (the grouping fixes the floating-point result) ----
inline double decay_exponential(double b, double u) {
    return b * std::exp((-b) * u);
}
inline double decay_power(double b, double u, double eta) {
    return (eta * b) * std::pow(1.0 + b * u, -eta - 1.0);
}
inline double decay_integral_exponential(double b, double u) {
    return -(std::exp((-b) * u));
}
inline double decay_integral_power(double b, double u, double eta) {
    return -(std::pow(1.0 + b * u, -eta));
}
inline double dh_derivative_exponential(double b, double u) {
    return u * std::exp((-b) * u);
}
inline double dh_derivative_power(double b, double u, double eta) {
    return (eta * u) * std::pow(1.0 + b * u, -eta - 1.0);
}
inline double ln_decay_derivative_exponential(double, double u) {
    return -u;
}
inline double ln_decay_derivative_power(double b, double u, double eta) {
    return ((-(eta + 1.0)) * u) / (1.0 + b * u);
}

/// One quantity of one family at (b, u, eta).
double decay_value(DecayQuantity q, Decay f, double b, double u, double eta);

/// out[i] = quantity(beta[i*sb], u[i*su], eta[i*se]) for i < n (strides in elements, 0 broadcasts).
void decay_eval(DecayQuantity q, Decay f, const double* beta, ptrdiff_t sb, const double* u, ptrdiff_t su,
                const double* eta, ptrdiff_t se, double* out, size_t n);

// ---- history ----
/// Number of history events of event n (n >= 1).
inline size_t history_len(size_t n, size_t Nh) {
    return n < Nh ? n : Nh;
}
/// First history position of event n (n >= 1).
inline size_t history_first(size_t n, size_t Nh) {
    return n - history_len(n, Nh);
}

/// Delta (np1 x Nh, NaN outside the history), ddtt (np1, ddtt[0] = NaN) and
/// types_of (np1 x Nh, INT_NAN outside the history; skipped when null) from time stamps and
/// type indices.
void history_tables(const double* t, const uint64_t* tidx, size_t np1, size_t Nh, double* Delta, double* ddtt,
                    int64_t* types_of);

// ---- triggering probabilities ----
/// First estimate: unit baseline and impacts, kernel of type dn = tidx[n] at t[n] - t[h].
/// Fills qself (np1) and qhist (np1 x Nh) completely (NaN at row 0 and outside the history).
/// Returns false when a type index is not below nbeta (then nothing meaningful was written).
bool initialize_q(const double* t, const uint64_t* tidx, size_t np1, size_t Nh, Decay f, const double* beta,
                  size_t nbeta, double eta, double* qself, double* qhist);

/// MM step of the probabilities; rows 1..N of qself and the first Hn columns of qhist.
/// Types of history events come from tidx. Returns false on a type index >= D.
bool update_q(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta, const double* A,
              size_t D, const double* Delta, Decay f, double eta, double* qself, double* qhist);

// ---- M-steps ----
/// New value of a parameter from its count N and exposure Dn under the given prior form;
/// `old` is returned for PriorForm::None.
double prior_update(double N, double Dn, double nu, double a, double b, PriorForm form, double old);

/// Observed span t_N - t_0, as the sum of ddtt[1 .. np1-1] (0 for fewer than two events).
double observed_span(const double* ddtt, size_t np1);

/// Per type k: num[k] = sum qself[n] over the type's positions (0 skipped) and den[k] = the
/// observed span: every type's baseline runs over the whole window, whether it fires or not.
void mu_coefficients(const int64_t* pos, const size_t* off, size_t D, const double* qself, const double* ddtt,
                     size_t np1, double* num, double* den);

// ---- compensator, by source event ----
// Each interval (t_{n-1}, t_n] charges every type k the integral of its kernel (decay beta[k])
// over the history events of n. Event j sits in the histories of n = j+1 .. m_j = min(j+Nh, N),
// whose intervals tile (t_j, t_{m_j}], so its charges to type k telescope to
// 1 + G_k(u_j) with u_j = t_{m_j} - t_j (G(0) = -1), and their beta-derivatives to dh_k(u_j)
// (dh(0) = 0). Sums over all (n, i) pairs thus cost O(N D) instead of O(N Nh D).

/// Span u[j] and type type[j] of every source j = 0 .. np1-1. u[j] is read from the Delta cell of
/// (m_j, j), so it is the same double the per-interval terms use; u[j] = 0 when no event has j in
/// its history (j = N, or Nh = 0). The type is tidx[j] (FromEventTypes) or types_of at that cell
/// (FromTypesTable; INT_NAN where there is no cell).
void history_sources(HistoryTypes mode, const uint64_t* tidx, const int64_t* types_of, const double* Delta, size_t np1,
                     size_t Nh, double* u, uint64_t* type);

/// For every pair of types (k, l), over the sources j of type l with u[j] != 0:
///   Hs[k,l] = sum 1 + G(beta[k], u[j])   (what type-l events add to type k's compensator, per unit A)
///   S[k,l]  = sum dh(beta[k], u[j])      (its derivative in beta[k]).
/// Either output may be null. Sources of a type >= D are skipped; returns false if there was one.
bool source_sums(const double* u, const uint64_t* type, size_t nsrc, size_t D, const double* beta, Decay f, double eta,
                 double* Hs, double* S);

/// Expected number of events in the window: T sum(mu) + sum_{k,l} A[k,l] Hs[k,l].
double compensator(double T, const double* mu, const double* A, const double* Hs, size_t D);

/// Per type k (beta_k = beta[k]): num[k] = sum (1 - qself[n]) over the type's positions and
/// den[k] = - sum_n sum_i qhist[n,i] * lnd(beta_k, Delta[n,i])   (the type's own positions)
///          + sum_j A[k, type_j] * dh(beta_k, u_j)                 (every source, any type).
/// FromEventTypes: columns i < Hn, source types from tidx; FromTypesTable: columns where Delta is
/// not NaN, source types from types_of. Returns false when a source type is not below D.
bool beta_coefficients(HistoryTypes mode, const int64_t* pos, const size_t* off, size_t D, size_t Nh, size_t np1,
                       const uint64_t* tidx, const int64_t* types_of, const double* beta, const double* A,
                       const double* qself, const double* qhist, const double* Delta, Decay f, double eta, double* num,
                       double* den);

/// Q[k,l] = sum qhist[n,i] over the history entries of type-k positions whose history event has
/// type l; H[k,l] = Hs[k,l] of source_sums: the integral of the type-k kernel of every type-l
/// event over its span, whatever type fires at the end of each interval. Entries or sources whose
/// type is not in 0..D-1 contribute nothing.
void A_coefficients(HistoryTypes mode, const int64_t* pos, const size_t* off, size_t D, size_t Nh, size_t np1,
                    const uint64_t* tidx, const int64_t* types_of, const double* beta, const double* qhist,
                    const double* Delta, Decay f, double eta, double* Q, double* H);

/// Closed form without the L0 term: x = (-h + sqrt(h^2 + 4 q nu)) / (2 nu). Returns the count of
/// entries that are not 0.
size_t A_closed_form(const double* q, const double* h, size_t m, double nu, double* x);

/// L0-L2 epsilon-sparse solution of max q ln x - h x - nu/2 x^2 - tau [x on].
/// Writes x, x_sparse and x_noL0 (m each); *strange is set when the objective at the
/// unpenalised maximiser is not finite. Returns the number of entries of x above epsilon.
size_t l0l2_solve(const double* q, const double* h, size_t m, double tau, double nu, double eps, double* x,
                  double* x_sparse, double* x_noL0, bool* strange);

// ---- likelihood ----
/// Data terms of the log-likelihood: ll0 = sum_n ln(lambda_dn(t_n)) and ll1 = -compensator, the
/// integrated intensity of all D types over the window. Returns false on a type index >= D.
bool loglik_data(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta, const double* A,
                 size_t D, const double* Delta, const double* ddtt, Decay f, double eta, double* ll0, double* ll1);

/// (a - 1) sum ln x - b sum x, or -b sum x when a == 1.
double ln_gamma_sum(const double* x, size_t n, double a, double b);

// ---- fused passes used by the learner driver ----
/// One pass over the history table at the current beta: num_mu[k] = sum qself, Q as in
/// A_coefficients, num_beta[k] = sum (1 - qself) and D1[k] = sum qhist * lnd over the type-k
/// positions, so that the beta exposure is -D1[k] + sum_l A[k,l] S[k,l] with S of source_sums.
/// Types of events and of their history events come from tidx. Returns false on a type >= D.
bool mm_coefficients(const uint64_t* tidx, size_t np1, size_t Nh, size_t D, const double* beta, const double* qself,
                     const double* qhist, const double* Delta, Decay f, double eta, double* num_mu, double* Q,
                     double* num_beta, double* D1);

/// One pass at new parameters: update_q and ll0 = sum_n ln(lambda_dn(t_n)) together.
bool q_and_log_intensity(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta,
                         const double* A, size_t D, const double* Delta, Decay f, double eta, double* qself,
                         double* qhist, double* ll0);

}  // namespace velora::causal
