/*
 * Scores are divided by label class into three sorted vectors, and everything after that works
 * from those vectors by moving cursors instead of rescanning rows. Going up, sweep counts the
 * entries below each threshold, turns the counts into rates and lets consider keep the running
 * best; rates_at with best_of reaches the same rates from unsorted rows. Going down, binary_curve
 * builds the cumulative counts that roc_auc and average_precision integrate. The cursors rely on
 * each vector being ascending, so a Column has to come from split_sorted or be sorted the same
 * way.
 */
#include "kernels/anomaly_eval/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::anomaly_eval {

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        // Eight independent partial sums, joined in a fixed tree; changing the order of these
        // additions can change the last bits of the result. For n = 20 the blocks cover indices 0
        // to 15 and the last four values are added one by one.
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // The left part is kept a multiple of 8 so that it splits into whole blocks: n = 200 gives
    // 100, lowered to 96, and leaves 104 for the right.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

LabelClass label_class(double label) {
    if (!std::isfinite(label)) return LabelClass::Other;
    // Truncation goes toward zero, so 1.9 counts as an anomaly and -0.5 becomes -0.0, which equals
    // 0.0 and counts as normal.
    const double k = std::trunc(label);
    if (k == 1.0) return LabelClass::Anomaly;
    if (k == 0.0) return LabelClass::Normal;
    return LabelClass::Other;
}

Column split_sorted(const double* scores, const double* labels, std::size_t n) {
    Column c;
    for (std::size_t i = 0; i < n; ++i) {
        switch (label_class(labels[i])) {
            case LabelClass::Anomaly:
                c.anom.push_back(scores[i]);
                break;
            case LabelClass::Normal:
                c.norm.push_back(scores[i]);
                break;
            default:
                c.other.push_back(scores[i]);
                break;
        }
    }
    // Scores must not be NaN here, since NaN breaks the ordering std::sort requires.
    std::sort(c.anom.begin(), c.anom.end());
    std::sort(c.norm.begin(), c.norm.end());
    std::sort(c.other.begin(), c.other.end());
    return c;
}

std::vector<double> distinct_values(const Column& c) {
    std::vector<double> all;
    all.reserve(c.size());
    std::vector<double> tmp;
    tmp.reserve(c.anom.size() + c.norm.size());
    std::merge(c.anom.begin(), c.anom.end(), c.norm.begin(), c.norm.end(), std::back_inserter(tmp));
    std::merge(tmp.begin(), tmp.end(), c.other.begin(), c.other.end(), std::back_inserter(all));
    // std::unique drops only adjacent repeats, which suffices because both merges keep the values
    // ascending.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

std::vector<double> candidate_thresholds(const std::vector<double>& distinct) {
    const double lo = distinct.front(), hi = distinct.back();
    const double span = std::fabs(hi - lo);
    std::vector<double> thr;
    thr.reserve(distinct.size() + 2);
    // The first threshold flags every row. For scores {1, 3} the span is 2 and the list becomes
    // 0.998, 1, 3, 3.002.
    thr.push_back(lo - 0.001 * span);
    thr.insert(thr.end(), distinct.begin(), distinct.end());
    thr.push_back(hi + 0.001 * span);
    return thr;
}

namespace {

void rates_from_counts(std::size_t nA, std::size_t nR, std::size_t flaggedA, std::size_t passedR, std::size_t flagged,
                       double& acc_norm, double& acc_anom, double& overall) {
    acc_anom = nA ? double(flaggedA) / double(nA) : 1.0;
    acc_norm = nR ? double(passedR) / double(nR) : 1.0;
    if (nA == 0)
        overall = 1.0;
    else if (flagged == 0)
        overall = 0.0;
    else
        overall = double(flaggedA) / double(flagged);
}

/// Takes the rates at threshold t into the running best (the first of equal values stays).
void consider(Best& b, double t, double acc_norm, double acc_anom, double overall) {
    // When both rates are 0 this is 0/0, and the NaN check below keeps it from becoming the best.
    const double f = 2.0 * acc_norm * acc_anom / (acc_anom + acc_norm);
    if (!std::isnan(f) && (std::isnan(b.f) || f > b.f)) {
        b.f = f;
        b.f_threshold = t;
    }
    if (!std::isnan(overall) && (std::isnan(b.acc) || overall > b.acc)) {
        b.acc = overall;
        b.acc_threshold = t;
    }
}

}  // namespace

Best::Best()
    : f(std::numeric_limits<double>::quiet_NaN()),
      f_threshold(0.0),
      acc(std::numeric_limits<double>::quiet_NaN()),
      acc_threshold(0.0) {}

void rates_at(const double* scores, const double* labels, std::size_t n, double t, double& acc_norm, double& acc_anom,
              double& overall) {
    std::size_t nA = 0, nR = 0, flaggedA = 0, passedR = 0, flagged = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A NaN score gives false for both tests, so it is neither flagged nor passed but still
        // counts in its class total.
        const bool flag = scores[i] >= t, pass = scores[i] < t;
        const LabelClass k = label_class(labels[i]);
        flagged += flag;
        if (k == LabelClass::Anomaly) {
            ++nA;
            flaggedA += flag;
        } else if (k == LabelClass::Normal) {
            ++nR;
            passedR += pass;
        }
    }
    rates_from_counts(nA, nR, flaggedA, passedR, flagged, acc_norm, acc_anom, overall);
}

Best best_of(const double* thr, const double* acc_norm, const double* acc_anom, const double* overall, std::size_t T) {
    Best b;
    for (std::size_t i = 0; i < T; ++i) consider(b, thr[i], acc_norm[i], acc_anom[i], overall[i]);
    return b;
}

Best sweep(const Column& c) {
    Best b;
    const std::vector<double>& A = c.anom;
    const std::vector<double>& R = c.norm;
    const std::vector<double>& O = c.other;
    const std::size_t nA = A.size(), nR = R.size(), nO = O.size(), n = c.size();
    if (n == 0) return b;
    // bA, bR, bO: entries of each part below the current threshold (those pass); a row
    // is flagged from the threshold equal to its score on
    std::size_t bA = 0, bR = 0, bO = 0;
    auto at = [&](double t) {
        double an, aa, ov;
        // Flagged counts are what remains above the cursors. With anomalies {2, 3}, normal scores
        // {1, 2} and t = 2, bA = 0 and bR = 1, so acc_anom = 1, acc_norm = 0.5 and overall = 2/3.
        rates_from_counts(nA, nR, nA - bA, bR, n - (bA + bR + bO), an, aa, ov);
        consider(b, t, an, aa, ov);
    };
    const double inf = std::numeric_limits<double>::infinity();
    double lo = inf, hi = -inf;
    for (const auto* part : {&A, &R, &O})
        if (!part->empty()) {
            lo = std::min(lo, part->front());
            hi = std::max(hi, part->back());
        }
    const double span = std::fabs(hi - lo);
    at(lo - 0.001 * span);  // at or below the smallest score: nothing passes
    while (bA < nA || bR < nR || bO < nO) {
        // the next distinct score: the smallest of the three parts' next entries
        double v = inf;
        if (bA < nA) v = std::min(v, A[bA]);
        if (bR < nR) v = std::min(v, R[bR]);
        if (bO < nO) v = std::min(v, O[bO]);
        // Evaluated before the cursors step over v, because a score equal to the threshold is
        // flagged, not passed.
        at(v);
        while (bA < nA && A[bA] == v) ++bA;
        while (bR < nR && R[bR] == v) ++bR;
        while (bO < nO && O[bO] == v) ++bO;
    }
    // The upper bound: every score passes unless it rounds to the largest score itself.
    const double upper = hi + 0.001 * span;
    // The loop has left the cursors at the ends, which would pass every row. When all scores are
    // equal the span is 0 and upper equals hi, so the search moves the cursors back and those rows
    // stay flagged.
    bA = std::size_t(std::lower_bound(A.begin(), A.end(), upper) - A.begin());
    bR = std::size_t(std::lower_bound(R.begin(), R.end(), upper) - R.begin());
    bO = std::size_t(std::lower_bound(O.begin(), O.end(), upper) - O.begin());
    at(upper);
    return b;
}

namespace {

/// Cumulative counts of anomalies (tps) and normal rows (fps) scoring at or above each
/// distinct score, distinct scores taken from the largest down.
void binary_curve(const Column& c, std::vector<double>& tps, std::vector<double>& fps) {
    // Signed indices, so that -1 can mark a used-up class.
    std::ptrdiff_t ia = std::ptrdiff_t(c.anom.size()) - 1, ir = std::ptrdiff_t(c.norm.size()) - 1;
    double tp = 0.0, fp = 0.0;
    while (ia >= 0 || ir >= 0) {
        double v;
        if (ia < 0)
            v = c.norm[ir];
        else if (ir < 0)
            v = c.anom[ia];
        else
            v = std::max(c.anom[ia], c.norm[ir]);
        // Ties from both classes are consumed before a point is stored, so tied scores share one
        // curve point whatever their row order.
        while (ia >= 0 && c.anom[ia] == v) {
            tp += 1.0;
            --ia;
        }
        while (ir >= 0 && c.norm[ir] == v) {
            fp += 1.0;
            --ir;
        }
        tps.push_back(tp);
        fps.push_back(fp);
    }
}

}  // namespace

double roc_auc(const Column& c) {
    std::vector<double> tps, fps;
    binary_curve(c, tps, fps);
    const std::size_t D = tps.size();
    std::vector<double> t{0.0}, f{0.0};
    for (std::size_t i = 0; i < D; ++i) {
        // Both end points are kept unconditionally, which also keeps i - 1 and i + 1 in range for
        // the second differences below. An inner point goes only when both counts rise by the same
        // amounts before and after it.
        bool keep = i == 0 || i + 1 == D || D <= 2;
        if (!keep)
            keep = (fps[i + 1] - 2.0 * fps[i] + fps[i - 1]) != 0.0 || (tps[i + 1] - 2.0 * tps[i] + tps[i - 1]) != 0.0;
        if (keep) {
            t.push_back(tps[i]);
            f.push_back(fps[i]);
        }
    }
    const double tl = t.back(), fl = f.back();
    std::vector<double> terms(t.size() - 1);
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        // Both totals must be non-zero, or the divisions give NaN. Anomalies {2, 3} against normal
        // scores {1, 2} give areas 0, 0.375 and 0.5, in sum 0.875; the tied pair counts half.
        const double dx = f[i + 1] / fl - f[i] / fl;
        terms[i] = dx * (t[i + 1] / tl + t[i] / tl) / 2.0;
    }
    return pairwise_sum(terms.data(), terms.size());
}

double average_precision(const Column& c) {
    std::vector<double> tps, fps;
    binary_curve(c, tps, fps);
    const std::size_t D = tps.size();
    // Needs at least one anomaly or normal row, as back() on an empty vector is undefined.
    const double tl = tps.back();
    // Curves reversed (recall falling), closed by precision 1 at recall 0.
    std::vector<double> terms(D);
    for (std::size_t k = 0; k < D; ++k) {
        const std::size_t i = D - 1 - k;
        const double precision = tps[i] / (tps[i] + fps[i]);
        const double recall = tps[i] / tl;
        const double next_recall = k + 1 < D ? tps[i - 1] / tl : 0.0;
        // Recall falls along k, so the terms are zero or negative and the sum is negated
        // afterwards. Anomalies {2, 3} against normal scores {1, 2} give 0, -1/3 and -1/2, hence
        // 5/6.
        terms[k] = (next_recall - recall) * precision;
    }
    const double s = -pairwise_sum(terms.data(), terms.size());
    // The comparison also turns a negative zero or a NaN sum into plain 0.
    return s > 0.0 ? s : 0.0;
}

}  // namespace velora::anomaly_eval
