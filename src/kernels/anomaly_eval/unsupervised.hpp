// Label-free criteria of an anomaly detector: the Excess-Mass and Mass-Volume
// curves and the volume shares of the AL criterion. sX are the detector's scores
// of the n data rows, sU its scores of the m uniform sample points; NaN scores
// count as below every level, as numpy's comparisons treat them.
#pragma once

#include <cstddef>

namespace velora::anomaly_eval {

/// Excess-Mass curve on the level grid t[0..T):
///   EM(t) = max(init(t), max over distinct u of sX: (1/n) #(sX > u) - t #(sU > u) / N * vol),
/// init = 1 at t[0] and 0 elsewhere. The inner maximum is the upper envelope of one line
/// per distinct score, walked once along the ascending grid; each value is evaluated with
/// exactly the floating-point operations of the direct formula.
void em_curve(const double* sX, std::size_t n, const double* sU, std::size_t m, double N, double vol, const double* t,
              std::size_t T, double* em);

/// Mass-Volume curve on the mass levels alpha[0..A): for each level the smallest number
/// cpt of top scores of sX whose mass (1/n) cpt reaches the level, u the cpt-th largest
/// score, and mv = #(sU >= u) / N * vol. Returns -1, or the count cpt (> n) that a level
/// above the reachable mass asked for (the caller reports it as an index error).
long mv_curve(const double* sX, std::size_t n, const double* sU, std::size_t m, double N, double vol,
              const double* alpha, std::size_t A, double* mv);

/// share[k] = #(sU >= offsets[k]) / m.
void share_at_or_above(const double* sU, std::size_t m, const double* offsets, std::size_t K, double* share);

}  // namespace velora::anomaly_eval
