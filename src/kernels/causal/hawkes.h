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
inline double decay_exponential(double b, double u) { return b * std::exp((-b) * u); }
inline double decay_power(double b, double u, double eta) {
  return (eta * b) * std::pow(1.0 + b * u, -eta - 1.0);
}
inline double decay_integral_exponential(double b, double u) { return -(std::exp((-b) * u)); }
inline double decay_integral_power(double b, double u, double eta) {
  return -(std::pow(1.0 + b * u, -eta));
}
inline double dh_derivative_exponential(double b, double u) { return u * std::exp((-b) * u); }
inline double dh_derivative_power(double b, double u, double eta) {
  return (eta * u) * std::pow(1.0 + b * u, -eta - 1.0);
}
inline double ln_decay_derivative_exponential(double, double u) { return -u; }
inline double ln_decay_derivative_power(double b, double u, double eta) {
  return ((-(eta + 1.0)) * u) / (1.0 + b * u);
}

/// One quantity of one family at (b, u, eta).
double decay_value(DecayQuantity q, Decay f, double b, double u, double eta);

/// out[i] = quantity(beta[i*sb], u[i*su], eta[i*se]) for i < n (strides in elements, 0 broadcasts).
void decay_eval(DecayQuantity q, Decay f, const double* beta, ptrdiff_t sb, const double* u,
                ptrdiff_t su, const double* eta, ptrdiff_t se, double* out, size_t n);

// ---- history ----
/// Number of history events of event n (n >= 1).
inline size_t history_len(size_t n, size_t Nh) { return n < Nh ? n : Nh; }
/// First history position of event n (n >= 1).
inline size_t history_first(size_t n, size_t Nh) { return n - history_len(n, Nh); }

/// Delta (np1 x Nh, NaN outside the history), ddtt (np1, ddtt[0] = NaN) and
/// types_of (np1 x Nh, INT_NAN outside the history; skipped when null) from time stamps and
/// type indices.
void history_tables(const double* t, const uint64_t* tidx, size_t np1, size_t Nh, double* Delta,
                    double* ddtt, int64_t* types_of);

// ---- triggering probabilities ----
/// First estimate: unit baseline and impacts, kernel of type dn = tidx[n] at t[n] - t[h].
/// Fills qself (np1) and qhist (np1 x Nh) completely (NaN at row 0 and outside the history).
/// Returns false when a type index is not below nbeta (then nothing meaningful was written).
bool initialize_q(const double* t, const uint64_t* tidx, size_t np1, size_t Nh, Decay f,
                  const double* beta, size_t nbeta, double eta, double* qself, double* qhist);

/// MM step of the probabilities; rows 1..N of qself and the first Hn columns of qhist.
/// Types of history events come from tidx. Returns false on a type index >= D.
bool update_q(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta,
              const double* A, size_t D, const double* Delta, Decay f, double eta, double* qself,
              double* qhist);

// ---- M-steps ----
/// New value of a parameter from its count N and exposure Dn under the given prior form;
/// `old` is returned for PriorForm::None.
double prior_update(double N, double Dn, double nu, double a, double b, PriorForm form, double old);

/// Per type k: num[k] = sum qself[n], den[k] = sum ddtt[n] over the type's positions (0 skipped).
void mu_coefficients(const int64_t* pos, const size_t* off, size_t D, const double* qself,
                     const double* ddtt, double* num, double* den);

/// Per type k (beta_k = beta[k]): num[k] = sum (1 - qself[n]) and
/// den[k] = sum_n sum_i [ -qhist[n,i] * lnd(beta_k, Delta[n,i])
///                        + A[k, type] * (dh(beta_k, Delta[n,i]) - dh(beta_k, Delta[n,i] - ddtt[n])) ].
/// FromEventTypes: columns i < Hn, type = tidx[history position]; FromTypesTable: columns where
/// Delta is not NaN, type = types_of[n,i]. Returns false when a type is not a valid column of A.
bool beta_coefficients(HistoryTypes mode, const int64_t* pos, const size_t* off, size_t D,
                       size_t Nh, const uint64_t* tidx, const int64_t* types_of,
                       const double* beta, const double* A, const double* qself,
                       const double* qhist, const double* Delta, const double* ddtt, Decay f,
                       double eta, double* num, double* den);

/// Q[k,l] = sum qhist[n,i], H[k,l] = sum G(Delta[n,i]) - G(Delta[n,i] - ddtt[n]) over the history
/// entries of type-k positions whose history event has type l (G = integral with beta[k]).
/// Entries whose type is not in 0..D-1 contribute nothing.
void A_coefficients(HistoryTypes mode, const int64_t* pos, const size_t* off, size_t D, size_t Nh,
                    const uint64_t* tidx, const int64_t* types_of, const double* beta,
                    const double* qhist, const double* Delta, const double* ddtt, Decay f,
                    double eta, double* Q, double* H);

/// Closed form without the L0 term: x = (-h + sqrt(h^2 + 4 q nu)) / (2 nu). Returns the count of
/// entries that are not 0.
size_t A_closed_form(const double* q, const double* h, size_t m, double nu, double* x);

/// L0-L2 epsilon-sparse solution of max q ln x - h x - nu/2 x^2 - tau [x on].
/// Writes x, x_sparse and x_noL0 (m each); *strange is set when the objective at the
/// unpenalised maximiser is not finite. Returns the number of entries of x above epsilon.
size_t l0l2_solve(const double* q, const double* h, size_t m, double tau, double nu, double eps,
                  double* x, double* x_sparse, double* x_noL0, bool* strange);

// ---- likelihood ----
/// Data terms of the log-likelihood: ll0 = sum_n ln(lambda_n), ll1 = -sum_n (ddtt[n] mu_dn +
/// sum_i A[dn, type] * (G(Delta) - G(Delta - ddtt))). Returns false on a type index >= D.
bool loglik_data(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta,
                 const double* A, size_t D, const double* Delta, const double* ddtt, Decay f,
                 double eta, double* ll0, double* ll1);

/// (a - 1) sum ln x - b sum x, or -b sum x when a == 1.
double ln_gamma_sum(const double* x, size_t n, double a, double b);

// ---- fused passes used by the learner driver ----
/// One pass over all events at the current beta: the coefficients of mu (num_mu, den_mu), of A
/// (Q, H) and of beta (num_beta, D1 = sum qhist * lnd, S[k,l] = sum of dh-differences of
/// type-l history entries of type-k events) so that the beta exposure is -D1[k] + sum_l A[k,l] S[k,l].
/// Types of events and of their history events come from tidx. Returns false on a type >= D.
bool mm_coefficients(const uint64_t* tidx, size_t np1, size_t Nh, size_t D, const double* beta, const double* qself, const double* qhist,
                     const double* Delta, const double* ddtt, Decay f, double eta, double* num_mu,
                     double* den_mu, double* Q, double* H, double* num_beta, double* D1,
                     double* S);

/// One pass at new parameters: update_q and the data terms of the log-likelihood together.
bool q_and_loglik(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu,
                  const double* beta, const double* A, size_t D, const double* Delta,
                  const double* ddtt, Decay f, double eta, double* qself, double* qhist,
                  double* ll0, double* ll1);

}  // namespace velora::causal
