/*
 * Kernels for fitting a multivariate Hawkes model by alternating probabilities and parameters.
 * history_tables turns time stamps into spans, and initialize_q or update_q turns those spans into
 * the probabilities that an event came from the baseline or from an earlier event. The coefficient
 * functions sum these into counts and exposures, which prior_update, A_closed_form and l0l2_solve
 * turn into new parameters. Exposures take a shorter route: history_sources reduces each event to
 * one span and source_sums integrates the decay over it. The span tables must therefore exist
 * before any probability or coefficient pass. The threaded passes share the lane helpers, so their
 * rounding does not depend on the machine.
 */
#include "kernels/causal/hawkes.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace velora::causal {

// Dispatches on family first, then on quantity; eta plays no part for Exp. A q outside the
// enumerators matches neither switch and ends at the NaN return.
double decay_value(DecayQuantity q, Decay f, double b, double u, double eta) {
    if (f == Decay::Exp) {
        switch (q) {
            case DecayQuantity::Kernel:
                return decay_exponential(b, u);
            case DecayQuantity::Integral:
                return decay_integral_exponential(b, u);
            case DecayQuantity::DhDerivative:
                return dh_derivative_exponential(b, u);
            case DecayQuantity::LnDerivative:
                return ln_decay_derivative_exponential(b, u);
        }
    }
    switch (q) {
        case DecayQuantity::Kernel:
            return decay_power(b, u, eta);
        case DecayQuantity::Integral:
            return decay_integral_power(b, u, eta);
        case DecayQuantity::DhDerivative:
            return dh_derivative_power(b, u, eta);
        case DecayQuantity::LnDerivative:
            return ln_decay_derivative_power(b, u, eta);
    }
    return NaN;
}

void decay_eval(DecayQuantity q, Decay f, const double* beta, ptrdiff_t sb, const double* u, ptrdiff_t su,
                const double* eta, ptrdiff_t se, double* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The index is made signed before it meets the strides, so that a negative stride walks
        // backwards in ordinary signed arithmetic.
        const ptrdiff_t j = static_cast<ptrdiff_t>(i);
        out[i] = decay_value(q, f, beta[j * sb], u[j * su], eta[j * se]);
    }
}

// Row n holds the spans from event n back to its history, oldest first. With Nh = 2 and n = 3,
// first is 1 and len is 2, so the row is t[3] - t[1], t[3] - t[2]. Row 1 fills one column and
// keeps NaN in the other; row 0 stays NaN throughout.
void history_tables(const double* t, const uint64_t* tidx, size_t np1, size_t Nh, double* Delta, double* ddtt,
                    int64_t* types_of) {
    std::fill(Delta, Delta + np1 * Nh, NaN);
    if (types_of) std::fill(types_of, types_of + np1 * Nh, INT_NAN);
    if (np1 == 0) return;
    // The genesis event has no predecessor. Sums over ddtt must start at 1, as observed_span does,
    // or this NaN spreads into the total.
    ddtt[0] = NaN;
    for (size_t n = 1; n < np1; ++n) {
        ddtt[n] = t[n] - t[n - 1];
        const size_t first = history_first(n, Nh), len = history_len(n, Nh);
        double* drow = Delta + n * Nh;
        for (size_t i = 0; i < len; ++i) drow[i] = t[n] - t[first + i];
        if (types_of) {
            int64_t* trow = types_of + n * Nh;
            for (size_t i = 0; i < len; ++i) trow[i] = static_cast<int64_t>(tidx[first + i]);
        }
    }
}

// Each row competes a baseline weight of 1 against the kernel values of its history and is scaled
// so that qself[n] plus the filled columns sum to 1. A single history event with kernel value 3
// gives qself 1/4 and qhist 3/4. A bad type stops the loop, leaving earlier rows normalised and
// later ones at their fill values.
bool initialize_q(const double* t, const uint64_t* tidx, size_t np1, size_t Nh, Decay f, const double* beta,
                  size_t nbeta, double eta, double* qself, double* qhist) {
    if (np1 == 0) return true;
    std::fill(qhist, qhist + np1 * Nh, NaN);
    std::fill(qself, qself + np1, 1.0);
    qself[0] = NaN;
    for (size_t n = 1; n < np1; ++n) {
        const uint64_t dn = tidx[n];
        if (dn >= nbeta) return false;
        const size_t first = history_first(n, Nh), len = history_len(n, Nh);
        double* row = qhist + n * Nh;
        double rowsum = 0.0;
        for (size_t i = 0; i < len; ++i) {
            row[i] = decay_value(DecayQuantity::Kernel, f, beta[dn], t[n] - t[first + i], eta);
            rowsum += row[i];
        }
        // qself[n] still holds its fill value 1.0 here. It has to enter the sum before the next
        // statement overwrites it with the normalised share.
        rowsum += qself[n];
        qself[n] = qself[n] / rowsum;
        for (size_t i = 0; i < len; ++i) row[i] /= rowsum;
    }
    return true;
}

// Splits the intensity of event n into its baseline part mu[k] and one part per history event,
// then divides each by the total. Row 0 and the columns past the history are not touched, so they
// keep what initialize_q put there. On false, the rows before the offending event have already
// been updated.
bool update_q(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta, const double* A,
              size_t D, const double* Delta, Decay f, double eta, double* qself, double* qhist) {
    for (size_t n = 1; n < np1; ++n) {
        const uint64_t k = tidx[n];
        if (k >= D) return false;
        const size_t first = history_first(n, Nh), len = history_len(n, Nh);
        const double* drow = Delta + n * Nh;
        double* qrow = qhist + n * Nh;
        // The row is written only after all its indices are known to be valid.
        for (size_t i = 0; i < len; ++i)
            if (tidx[first + i] >= D) return false;
        double lam = mu[k];
        for (size_t i = 0; i < len; ++i) {
            // Both the row of A and beta are picked by the triggered type k; the history event
            // only selects the column.
            const double w = A[k * D + tidx[first + i]] * decay_value(DecayQuantity::Kernel, f, beta[k], drow[i], eta);
            qrow[i] = w;
            lam += w;
        }
        qself[n] = mu[k] / lam;
        for (size_t i = 0; i < len; ++i) qrow[i] = qrow[i] / lam;
    }
    return true;
}

// The Gauss form is the positive root of nu x^2 + Dn x - N = 0: N = 6, Dn = 1, nu = 1 gives (-1 +
// sqrt(25)) / 2 = 2. Gamma shifts the count by a - 1 and the exposure by b, and GammaGauss applies
// the same shifts before taking the root. Both root forms divide by nu, so nu must not be 0.
double prior_update(double N, double Dn, double nu, double a, double b, PriorForm form, double old) {
    switch (form) {
        case PriorForm::Gauss:
            return (-Dn + std::sqrt(Dn * Dn + 4.0 * N * nu)) / (2.0 * nu);
        case PriorForm::Gamma:
            return (N + a - 1.0) / (Dn + b);
        case PriorForm::GammaGauss: {
            const double D2 = Dn + b, N2 = N + a - 1.0;
            return (-D2 + std::sqrt(D2 * D2 + 4.0 * N2 * nu)) / (2.0 * nu);
        }
        case PriorForm::None:
            break;
    }
    return old;
}

// The gaps telescope to last time minus first time, up to rounding. With fewer than two events the
// span is 0.
double observed_span(const double* ddtt, size_t np1) {
    double T = 0.0;
    for (size_t n = 1; n < np1; ++n) T += ddtt[n];
    return T;
}

// The baseline of a type acts during the whole observation, not just in the gaps that end in one
// of its events, so every type gets the same exposure T. Only the numerator depends on the type's
// positions.
void mu_coefficients(const int64_t* pos, const size_t* off, size_t D, const double* qself, const double* ddtt,
                     size_t np1, double* num, double* den) {
    const double T = observed_span(ddtt, np1);
    for (size_t k = 0; k < D; ++k) {
        double s_q = 0.0;
        for (size_t j = off[k]; j < off[k + 1]; ++j) {
            const int64_t n = pos[j];
            // qself[0] is NaN after initialize_q and would turn the whole sum into NaN.
            if (n == 0) continue;
            s_q += qself[n];
        }
        num[k] = s_q;
        den[k] = T;
    }
}

// The integral of event j's decay over successive gaps telescopes: each gap adds G(t[n] - t[j]) -
// G(t[n-1] - t[j]), so only the span to the last event m that still has j in its history matters.
// With np1 = 5 and Nh = 2, event 1 gets m = 3 and u = t[3] - t[1], while event 4 has no successor
// and gets 0. This replaces a loop over all history cells by one entry per event.
void history_sources(HistoryTypes mode, const uint64_t* tidx, const int64_t* types_of, const double* Delta, size_t np1,
                     size_t Nh, double* u, uint64_t* type) {
    if (np1 == 0) return;
    const size_t N = np1 - 1;
    for (size_t j = 0; j < np1; ++j) {
        const size_t m = std::min(j + Nh, N);  // last event whose history holds j
        if (m == j) {
            u[j] = 0.0;
            // An event with no later holder appears in no row of the types table, so INT_NAN
            // stands in for its type. source_sums skips zero spans before it looks at the type, so
            // this placeholder does not count as an invalid type.
            type[j] = mode == HistoryTypes::FromEventTypes ? tidx[j] : static_cast<uint64_t>(INT_NAN);
            continue;
        }
        // Column of j within row m. For j = 3, m = 4, Nh = 2 the history starts at 2, so the cell
        // is 4 * 2 + 1 = 9, which holds t[4] - t[3].
        const size_t cell = m * Nh + (j - history_first(m, Nh));
        u[j] = Delta[cell];
        type[j] = mode == HistoryTypes::FromEventTypes ? tidx[j] : static_cast<uint64_t>(types_of[cell]);
    }
}

// Integrated intensity over all types: the baselines times the span, plus each impact times its
// integrated decay. Hs must come from source_sums at the same beta and uses the same k * D + l
// layout as A.
double compensator(double T, const double* mu, const double* A, const double* Hs, size_t D) {
    double c = 0.0;
    for (size_t k = 0; k < D; ++k) c += mu[k];
    c *= T;
    for (size_t j = 0; j < D * D; ++j) c += A[j] * Hs[j];
    return c;
}

// num[k] is the expected number of type-k events that were triggered rather than spontaneous.
// den[k] joins two parts: the log-kernel derivative weighted by qhist, and the derivative of the
// integrated decay weighted by row k of A.
bool beta_coefficients(HistoryTypes mode, const int64_t* pos, const size_t* off, size_t D, size_t Nh, size_t np1,
                       const uint64_t* tidx, const int64_t* types_of, const double* beta, const double* A,
                       const double* qself, const double* qhist, const double* Delta, Decay f, double eta, double* num,
                       double* den) {
    std::vector<double> u(np1), S(D * D);
    std::vector<uint64_t> type(np1);
    history_sources(mode, tidx, types_of, Delta, np1, Nh, u.data(), type.data());
    // Only the dh sums are wanted, so Hs is null. A failure returns before num or den is written.
    if (!source_sums(u.data(), type.data(), np1, D, beta, f, eta, nullptr, S.data())) return false;
    for (size_t k = 0; k < D; ++k) {
        const double b = beta[k];
        double s_num = 0.0, s_d1 = 0.0;
        for (size_t j = off[k]; j < off[k + 1]; ++j) {
            const size_t n = static_cast<size_t>(pos[j]);
            if (n == 0) continue;
            s_num += 1.0 - qself[n];
            const double* drow = Delta + n * Nh;
            const double* qrow = qhist + n * Nh;
            double d1 = 0.0;
            for (size_t i = 0; i < Nh; ++i) {
                // the filled columns: the first Hn, or those where Delta is a number
                if (mode == HistoryTypes::FromEventTypes ? i >= history_len(n, Nh) : std::isnan(drow[i])) continue;
                // Unfilled columns must be skipped rather than added as zero weight, because their
                // Delta and qhist are NaN and NaN times anything stays NaN.
                d1 += decay_value(DecayQuantity::LnDerivative, f, b, drow[i], eta) * qrow[i];
            }
            s_d1 += d1;
        }
        double d2 = 0.0;
        for (size_t l = 0; l < D; ++l) d2 += A[k * D + l] * S[k * D + l];
        num[k] = s_num;
        den[k] = -s_d1 + d2;
    }
    return true;
}

// Q gathers the triggering probabilities by pair of triggered type and source type; H is the
// matching exposure, built from one span per source instead of from the history rows. Type-k
// positions steer Q only, since each source adds exposure to every k.
void A_coefficients(HistoryTypes mode, const int64_t* pos, const size_t* off, size_t D, size_t Nh, size_t np1,
                    const uint64_t* tidx, const int64_t* types_of, const double* beta, const double* qhist,
                    const double* Delta, Decay f, double eta, double* Q, double* H) {
    std::fill(Q, Q + D * D, 0.0);
    for (size_t k = 0; k < D; ++k) {
        for (size_t j = off[k]; j < off[k + 1]; ++j) {
            const size_t n = static_cast<size_t>(pos[j]);
            if (n == 0) continue;
            const double* qrow = qhist + n * Nh;
            auto add = [&](size_t i, uint64_t l) {
                if (l < D) Q[k * D + l] += qrow[i];  // no column type (INT_NAN included) matches otherwise
            };
            if (mode == HistoryTypes::FromEventTypes) {
                const size_t first = history_first(n, Nh), len = history_len(n, Nh);
                for (size_t i = 0; i < len; ++i) add(i, tidx[first + i]);
            } else {
                // Selected by the type table alone: its marker outside the history matches nothing.
                const int64_t* trow = types_of + n * Nh;
                for (size_t i = 0; i < Nh; ++i) add(i, static_cast<uint64_t>(trow[i]));
            }
        }
    }
    std::vector<double> u(np1);
    std::vector<uint64_t> type(np1);
    history_sources(mode, tidx, types_of, Delta, np1, Nh, u.data(), type.data());
    // The result flag is dropped on purpose of the contract: source_sums passes over sources whose
    // type is not below D and still sums the rest, just as add does for Q.
    source_sums(u.data(), type.data(), np1, D, beta, f, eta, H, nullptr);
}

// Same positive root as the Gauss form of prior_update, per entry. q = 2, h = 1, nu = 1 gives (-1
// + 3) / 2 = 1; q = 0, h = 3 gives 0 and is not counted. A NaN entry compares unequal to 0 and is
// counted.
size_t A_closed_form(const double* q, const double* h, size_t m, double nu, double* x) {
    size_t nz = 0;
    for (size_t i = 0; i < m; ++i) {
        x[i] = (-h[i] + std::sqrt(h[i] * h[i] + 4.0 * q[i] * nu)) / (2.0 * nu);
        if (x[i] != 0.0) ++nz;
    }
    return nz;
}

// Entries are independent. Each one compares the objective at its unpenalised maximiser a with the
// objective at eps, where the penalty tau is saved, and keeps the better. x holds eps for a
// switched-off entry, x_sparse holds 0 for it, and x_noL0 keeps a itself.
size_t l0l2_solve(const double* q, const double* h, size_t m, double tau, double nu, double eps, double* x,
                  double* x_sparse, double* x_noL0, bool* strange) {
    *strange = false;
    const double ln_eps = std::log(eps);
    size_t l0 = 0;
    for (size_t i = 0; i < m; ++i) {
        double a = (-h[i] + std::sqrt(h[i] * h[i] + 4.0 * nu * q[i])) / (2 * nu);
        if (a < 0) a = 0.0;
        x_noL0[i] = a;
        double xi = a;
        // At a = 0 the logarithm would be minus infinity, so such entries skip the comparison and
        // stay 0.
        if (a != 0.0) {  // candidate (NaN included)
            const double phi_a = q[i] * std::log(a) - h[i] * a - 0.5 * nu * (a * a);
            if (!std::isfinite(phi_a)) *strange = true;
            const double phi_eps = q[i] * ln_eps - h[i] * eps - 0.5 * nu * (eps * eps);
            // With q = 2, h = 1, nu = 1, eps = 0.01: a = 1, phi_a = -1.5 and phi_eps is about
            // -9.22, so the gain is about tau - 7.72. A tau of 8 switches the entry off and a tau
            // of 7 keeps it.
            const double gain = phi_eps - phi_a + tau;
            if (a >= eps && gain > 0) xi = eps;
        }
        x[i] = xi;
        if (xi > eps) ++l0;
        // A value below eps stays as it is in x but becomes 0 here. NaN fails both comparisons, so
        // it is not counted in l0 and is passed on as NaN.
        x_sparse[i] = (xi <= eps) ? 0.0 : xi;
    }
    return l0;
}

// ll0 adds the log intensity at each event after the genesis one, and ll1 is minus the integrated
// intensity. Both are written only once all types have proved valid.
bool loglik_data(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta, const double* A,
                 size_t D, const double* Delta, const double* ddtt, Decay f, double eta, double* ll0, double* ll1) {
    double s0 = 0.0;
    for (size_t n = 1; n < np1; ++n) {
        const uint64_t k = tidx[n];
        if (k >= D) return false;
        const size_t first = history_first(n, Nh), len = history_len(n, Nh);
        const double* drow = Delta + n * Nh;
        double lam_h = 0.0;
        for (size_t i = 0; i < len; ++i) {
            const uint64_t l = tidx[first + i];
            if (l >= D) return false;
            lam_h += A[k * D + l] * decay_value(DecayQuantity::Kernel, f, beta[k], drow[i], eta);
        }
        s0 += std::log(mu[k] + lam_h);
    }
    std::vector<double> u(np1), Hs(D * D);
    std::vector<uint64_t> type(np1);
    // In FromEventTypes mode the types table is not read, so null is fine here.
    history_sources(HistoryTypes::FromEventTypes, tidx, nullptr, Delta, np1, Nh, u.data(), type.data());
    if (!source_sums(u.data(), type.data(), np1, D, beta, f, eta, Hs.data(), nullptr)) return false;
    *ll0 = s0;
    *ll1 = -compensator(observed_span(ddtt, np1), mu, A, Hs.data(), D);
    return true;
}

double ln_gamma_sum(const double* x, size_t n, double a, double b) {
    double S = 0.0;
    for (size_t i = 0; i < n; ++i) S += x[i];
    // Beyond saving the logarithms, this keeps the result finite when some x is 0: the general
    // form would compute 0 times minus infinity, which is NaN.
    if (a == 1.0) return (-b) * S;
    double L = 0.0;
    for (size_t i = 0; i < n; ++i) L += std::log(x[i]);
    return ((a - 1.0) * L) - (b * S);
}

namespace {

// (1 + b u)^(-eta) with a multiplication chain for small integral exponents (the usual eta = 2).
struct PowerTail {
    double eta;
    int k;  // integral exponent in 1..8, or 0 for the general real power
    explicit PowerTail(double e) : eta(e), k(0) {
        // An eta of 2 sets k = 2 and the call returns 1 / (base * base). An eta of 2.5 or 9 leaves
        // k at 0 and goes through std::pow.
        if (e >= 1.0 && e <= 8.0 && std::floor(e) == e) k = static_cast<int>(e);
    }
    inline double operator()(double base) const {
        if (k == 0) return std::pow(base, -eta);
        double p = base;
        for (int j = 1; j < k; ++j) p *= base;
        return 1.0 / p;
    }
};

}  // namespace

namespace {

// The fused passes split the events into a fixed number of contiguous lanes, sum each lane on
// its own and add the lane sums in lane order: results do not depend on the thread count.
constexpr size_t kLanes = 8;
// Smallest share of table cells that justifies a lane of its own; splitting starts at twice this
// amount.
constexpr size_t kMinCellsPerLane = 32768;

// Depends on problem size alone, never on the hardware, because the lane split decides how sums
// are rounded. For np1 = 10000 and Nh = 9 there are 100000 cells, hence 3 lanes. Above D = 512 a
// single lane is used, as every extra lane may need its own D x D accumulators.
size_t lane_count(size_t np1, size_t Nh, size_t D) {
    const size_t cells = np1 * (Nh + 1);
    if (cells < 2 * kMinCellsPerLane || D * D > (size_t(1) << 18)) return 1;
    return std::min(kLanes, cells / kMinCellsPerLane);
}

// Runs f(lane) for every lane, on up to one thread per lane.
template <class F> void run_lanes(size_t lanes, F&& f) {
    if (lanes <= 1) {
        f(size_t(0));
        return;
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    const size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t nthreads = std::min(lanes, hw);
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        // The shared counter hands each lane to exactly one thread, in no fixed order. f must
        // therefore write only to places that belong to its lane.
        for (size_t lane = next++; lane < lanes; lane = next++) f(lane);
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works as well. All threads are joined before
    // returning, since they hold references to next and f.
    for (size_t i = 1; i < nthreads; ++i) pool.emplace_back(worker);
    worker();
    for (auto& th : pool) th.join();
}

// Events [lo, hi) of lane `lane` among positions 1..np1-1.
inline void lane_range(size_t lane, size_t lanes, size_t np1, size_t* lo, size_t* hi) {
    // Guards against wrap-around when np1 is 0, which then yields empty ranges. For np1 = 11 and 3
    // lanes the ranges are [1,4), [4,7) and [7,11): adjacent, without overlap, and never including
    // position 0.
    const size_t n = np1 > 0 ? np1 - 1 : 0;
    *lo = 1 + n * lane / lanes;
    *hi = 1 + n * (lane + 1) / lanes;
}

}  // namespace

// For each source of type l and span u, adds the integrated decay 1 + G(u) to Hs[k, l] and its
// beta derivative to S[k, l] for every triggered type k, using beta[k]. Either output may be null.
// Outputs are overwritten even when the result is false, and then lack the sources with invalid
// types.
bool source_sums(const double* u, const uint64_t* type, size_t nsrc, size_t D, const double* beta, Decay f, double eta,
                 double* Hs, double* S) {
    const PowerTail tail(eta);
    // Each source costs D inner steps, so D takes the place of the history length in the size
    // estimate.
    const size_t lanes = lane_count(nsrc, D, D);
    // per lane: Hs then S (2 D^2)
    const size_t stride = 2 * D * D;
    std::vector<double> acc(lanes * stride, 0.0);
    // One char per lane, not vector<bool>, whose packed bits would make writes from different
    // lanes collide.
    std::vector<char> ok(lanes, 1);
    run_lanes(lanes, [&](size_t lane) {
        double *Ha = acc.data() + lane * stride, *Sa = Ha + D * D;
        // Splits from 0 rather than through lane_range, because the genesis event, though it has
        // no history, can trigger later events.
        const size_t lo = nsrc * lane / lanes, hi = nsrc * (lane + 1) / lanes;
        for (size_t j = lo; j < hi; ++j) {
            const double uj = u[j];
            if (uj == 0.0) continue;  // no span: 1 + G(0) = 0 and dh(0) = 0
            const uint64_t l = type[j];
            if (l >= D) {
                ok[lane] = 0;
                // Goes on instead of leaving the lane, so the valid sources are still summed;
                // A_coefficients relies on that.
                continue;
            }
            for (size_t k = 0; k < D; ++k) {
                const double b = beta[k];
                double h, dh;
                if (f == Decay::Exp) {
                    const double x = (-b) * uj, e = std::exp(x);
                    // At or below -0.5 the difference 1 - e is at least 0.39, so reusing e loses
                    // little precision there.
                    h = x > -0.5 ? -std::expm1(x) : 1.0 - e;  // no cancellation for short spans
                    dh = uj * e;
                } else {
                    const double base = 1.0 + b * uj, p = tail(base);
                    h = 1.0 - p;
                    // p / base equals base^(-eta - 1), so the derivative needs no second power.
                    dh = (eta * uj) * (p / base);
                }
                Ha[k * D + l] += h;
                Sa[k * D + l] += dh;
            }
        }
    });
    if (Hs) std::fill(Hs, Hs + D * D, 0.0);
    if (S) std::fill(S, S + D * D, 0.0);
    bool all_ok = true;
    for (size_t lane = 0; lane < lanes; ++lane) {
        all_ok = all_ok && ok[lane];
        const double* a = acc.data() + lane * stride;
        for (size_t j = 0; j < D * D; ++j) {
            if (Hs) Hs[j] += a[j];
            if (S) S[j] += a[D * D + j];
        }
    }
    return all_ok;
}

// Gathers in one sweep over the events the probability sums that mu_coefficients, A_coefficients
// and beta_coefficients form per type; exposures are not computed here. Lanes add into private
// blocks, and the outputs are written only after every lane has reported valid types.
bool mm_coefficients(const uint64_t* tidx, size_t np1, size_t Nh, size_t D, const double* beta, const double* qself,
                     const double* qhist, const double* Delta, Decay f, double eta, double* num_mu, double* Q,
                     double* num_beta, double* D1) {
    const size_t lanes = lane_count(np1, Nh, D);
    // per lane: num_mu, num_beta, D1 (3 D) then Q (D^2)
    const size_t stride = 3 * D + D * D;
    std::vector<double> acc(lanes * stride, 0.0);
    std::vector<char> ok(lanes, 1);
    run_lanes(lanes, [&](size_t lane) {
        double* a = acc.data() + lane * stride;
        double *nm = a, *nb = a + D, *d1s = a + 2 * D, *Qa = a + 3 * D;
        size_t lo, hi;
        lane_range(lane, lanes, np1, &lo, &hi);
        for (size_t n = lo; n < hi; ++n) {
            const uint64_t k = tidx[n];
            if (k >= D) {
                ok[lane] = 0;
                // Leaving the lane early is fine, because one bad lane makes the whole call return
                // false and its partial sums are discarded.
                return;
            }
            const size_t first = history_first(n, Nh), len = history_len(n, Nh);
            const double* drow = Delta + n * Nh;
            const double* qrow = qhist + n * Nh;
            const double b = beta[k];
            nm[k] += qself[n];
            nb[k] += 1.0 - qself[n];
            double* Qk = Qa + k * D;
            double d1 = 0.0;
            for (size_t i = 0; i < len; ++i) {
                const uint64_t l = tidx[first + i];
                if (l >= D) {
                    ok[lane] = 0;
                    return;
                }
                const double u = drow[i], qi = qrow[i];
                // Same expression as the LnDerivative quantity, written out for the inner loop; D1
                // keeps its sign, so the caller has to negate it to get an exposure.
                const double lnd = f == Decay::Exp ? -u : ((-(eta + 1.0)) * u) / (1.0 + b * u);
                Qk[l] += qi;
                d1 += lnd * qi;
            }
            d1s[k] += d1;
        }
    });
    for (size_t lane = 0; lane < lanes; ++lane)
        if (!ok[lane]) return false;
    std::fill(num_mu, num_mu + D, 0.0);
    std::fill(num_beta, num_beta + D, 0.0);
    std::fill(D1, D1 + D, 0.0);
    std::fill(Q, Q + D * D, 0.0);
    for (size_t lane = 0; lane < lanes; ++lane) {
        const double* a = acc.data() + lane * stride;
        for (size_t k = 0; k < D; ++k) {
            num_mu[k] += a[k];
            num_beta[k] += a[D + k];
            D1[k] += a[2 * D + k];
        }
        for (size_t j = 0; j < D * D; ++j) Q[j] += a[3 * D + j];
    }
    return true;
}

// Does the work of update_q and also sums ln(lam), since the normaliser of each row is the
// intensity the likelihood needs.
bool q_and_log_intensity(const uint64_t* tidx, size_t np1, size_t Nh, const double* mu, const double* beta,
                         const double* A, size_t D, const double* Delta, Decay f, double eta, double* qself,
                         double* qhist, double* ll0) {
    // Every index is checked first, so that a failure leaves the probabilities untouched.
    for (size_t n = 1; n < np1; ++n) {
        if (tidx[n] >= D) return false;
        const size_t first = history_first(n, Nh), len = history_len(n, Nh);
        if (len > 0 && tidx[first + len - 1] >= D) return false;
    }
    // Position 0 is read only as a history entry, which takes at least one later event and a
    // nonzero Nh. The other positions were checked as events in the loop.
    if (np1 > 1 && Nh > 0 && tidx[0] >= D) return false;
    const PowerTail tail(eta);
    const size_t lanes = lane_count(np1, Nh, D);
    std::vector<double> s0(lanes, 0.0);
    // Each event owns its row of qself and qhist, so lanes write there directly; only the log sum
    // needs a slot per lane.
    run_lanes(lanes, [&](size_t lane) {
        size_t lo, hi;
        lane_range(lane, lanes, np1, &lo, &hi);
        double a0 = 0.0;
        for (size_t n = lo; n < hi; ++n) {
            const uint64_t k = tidx[n];
            const size_t first = history_first(n, Nh), len = history_len(n, Nh);
            const double* drow = Delta + n * Nh;
            double* qrow = qhist + n * Nh;
            const double b = beta[k], m = mu[k];
            const double* Ak = A + k * D;
            double lam = m;
            for (size_t i = 0; i < len; ++i) {
                const double u = drow[i];
                double kern;
                if (f == Decay::Exp) {
                    kern = b * std::exp((-b) * u);
                } else {
                    const double base = 1.0 + b * u;
                    // tail(base) / base is base^(-eta - 1), the power kernel without calling
                    // std::pow for small integral eta.
                    kern = (eta * b) * (tail(base) / base);
                }
                const double w = Ak[tidx[first + i]] * kern;
                qrow[i] = w;
                lam += w;
            }
            qself[n] = m / lam;
            for (size_t i = 0; i < len; ++i) qrow[i] = qrow[i] / lam;
            a0 += std::log(lam);
        }
        s0[lane] = a0;
    });
    double t0 = 0.0;
    // Added in lane order, not in order of completion, so that the rounding is repeatable.
    for (size_t lane = 0; lane < lanes; ++lane) t0 += s0[lane];
    *ll0 = t0;
    return true;
}

}  // namespace velora::causal
