/*
 * Minimises a function of several variables, optionally inside a box, by limited-memory BFGS with
 * a projected line search. Each round takes the gradient, bends it with remembered steps into a
 * direction, searches along it and stores the new step. The gradient comes from the caller or from
 * one of the two finite-difference routines here. The caller's vector is moved in place to the
 * last accepted point, and the result carries its value, the counts and whether a stopping test
 * was met.
 */
#include "kernels/engine/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

void clamp_to(std::vector<double>& x, const std::vector<double>& lo, const std::vector<double>& hi) {
    // An empty lower bound means no box at all, and hi is then not read.
    if (lo.empty()) return;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::min(std::max(x[i], lo[i]), hi[i]);
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}
}  // namespace

double numeric_gradient(const Objective& f, const std::vector<double>& x, const std::vector<double>& lo,
                        const std::vector<double>& hi, double rel_step, std::vector<double>& g, int& evals) {
    const std::size_t k = x.size();
    g.assign(k, 0.0);
    std::vector<double> p = x;
    // NaN marks f(x) as not yet computed. It is evaluated only when a one-sided quotient needs it,
    // so the function returns NaN if none did.
    double fx = std::numeric_limits<double>::quiet_NaN();
    auto fx_once = [&]() {
        if (std::isnan(fx)) {
            ++evals;
            fx = f(x);
        }
        return fx;
    };
    for (std::size_t i = 0; i < k; ++i) {
        // The step grows with large coordinates but not below rel_step: with rel_step 1e-4, x = 50
        // moves by 0.005 and x = 0 by 0.0001.
        const double h = rel_step * std::max(1.0, std::fabs(x[i]));
        const bool up_ok = lo.empty() || x[i] + h <= hi[i];
        const bool down_ok = lo.empty() || x[i] - h >= lo[i];
        // A side outside the box keeps infinity, so the finite checks below treat it like a failed
        // evaluation and pick the other side.
        double fp = kInf, fm = kInf;
        if (up_ok) {
            p[i] = x[i] + h;
            fp = f(p);
            ++evals;
        }
        if (down_ok) {
            p[i] = x[i] - h;
            fm = f(p);
            ++evals;
        }
        p[i] = x[i];
        if (std::isfinite(fp) && std::isfinite(fm))
            g[i] = (fp - fm) / (2 * h);
        else if (std::isfinite(fp))
            g[i] = (fp - fx_once()) / h;
        else if (std::isfinite(fm))
            g[i] = (fx_once() - fm) / h;
        else
            g[i] = 0.0;
        // A zero slope keeps an unusable coordinate from spoiling the search direction.
        if (!std::isfinite(g[i])) g[i] = 0.0;
    }
    return fx;
}

// Costs one evaluation per variable because the caller supplies fx, which must be f(x) at this
// same point.
void forward_gradient(const Objective& f, const std::vector<double>& x, const std::vector<double>& lo,
                      const std::vector<double>& hi, double rel_step, double fx, std::vector<double>& g) {
    const std::size_t k = x.size();
    g.assign(k, 0.0);
    std::vector<double> p = x;
    for (std::size_t i = 0; i < k; ++i) {
        double h = rel_step * std::max(1.0, std::fabs(x[i]));
        // At the upper bound the probe turns inward; dividing by the negative h still gives the
        // right sign.
        if (!lo.empty() && x[i] + h > hi[i]) h = -h;
        p[i] = x[i] + h;
        const double fp = f(p);
        p[i] = x[i];
        g[i] = std::isfinite(fp) && std::isfinite(fx) ? (fp - fx) / h : 0.0;
    }
}

MinimizeResult lbfgs_box(const Objective& f, std::vector<double>& x, const std::vector<double>& lo,
                         const std::vector<double>& hi, const LbfgsOptions& opt, const Gradient* grad) {
    MinimizeResult res;
    const std::size_t k = x.size();
    clamp_to(x, lo, hi);
    auto feval = [&](const std::vector<double>& v) {
        ++res.evals;
        double r = f(v);
        // NaN and both infinities become +infinity, so the line search rejects such points by
        // plain comparison.
        return std::isfinite(r) ? r : kInf;
    };
    double fx = feval(x);
    res.f = fx;
    // Without variables or a finite start there is nothing to descend from; x has only been
    // clamped.
    if (k == 0 || !std::isfinite(fx)) return res;
    double fx_at = fx;  // value at the point whose gradient is taken
    std::vector<double> g, gn;
    // fx_at must hold the value at the same point before each call, since forward differences use
    // it as their base.
    auto gradient = [&](const std::vector<double>& at, std::vector<double>& out) {
        if (grad) {
            (*grad)(at, out);
            for (double& v : out)
                if (!std::isfinite(v)) v = 0.0;
        } else if (opt.forward_diff) {
            forward_gradient(f, at, lo, hi, opt.fd_step, fx_at, out);
            // forward_gradient keeps no count, so its one call per variable is added here.
            res.evals += int(at.size());
        } else {
            numeric_gradient(f, at, lo, hi, opt.fd_step, out, res.evals);
        }
    };
    fx_at = fx;
    gradient(x, g);
    struct Pair {
        std::vector<double> s, y;
        double rho;
    };
    std::deque<Pair> mem;
    std::vector<double> d(k), q(k), xn(k), alpha;
    std::vector<char> free(k, 1);
    const bool bounded = !lo.empty();
    int small_steps = 0;
    for (res.iterations = 0; res.iterations < opt.max_iter && res.evals < opt.max_evals; ++res.iterations) {
        // Variables held at a bound by a gradient pointing outward stay fixed this iteration.
        double pg = 0;
        for (std::size_t i = 0; i < k; ++i) {
            free[i] = 1;
            if (bounded && ((x[i] <= lo[i] && g[i] > 0) || (x[i] >= hi[i] && g[i] < 0))) free[i] = 0;
            // Only free variables count, so a point pressed against its bounds can pass the
            // gradient test.
            if (free[i]) pg = std::max(pg, std::fabs(g[i]));
        }
        if (pg <= opt.gtol) {
            res.converged = true;
            break;
        }
        // Two-loop recursion on the free variables.
        for (std::size_t i = 0; i < k; ++i) q[i] = free[i] ? g[i] : 0.0;
        alpha.assign(mem.size(), 0.0);
        // Runs from the newest pair to the oldest; the second loop goes the other way and needs
        // the alpha values saved here.
        for (std::size_t j = mem.size(); j-- > 0;) {
            double a = 0;
            for (std::size_t i = 0; i < k; ++i)
                if (free[i]) a += mem[j].s[i] * q[i];
            a *= mem[j].rho;
            alpha[j] = a;
            for (std::size_t i = 0; i < k; ++i)
                if (free[i]) q[i] -= a * mem[j].y[i];
        }
        double scale = 1.0;
        if (!mem.empty()) {
            const auto& last = mem.back();
            double yy = 0;
            for (std::size_t i = 0; i < k; ++i)
                if (free[i]) yy += last.y[i] * last.y[i];
            // This is s.y / y.y, an estimate of inverse curvature. For f = 2x^2 a step of 1
            // changes the gradient by 4, giving 4 / 16 = 0.25.
            if (yy > 0) scale = 1.0 / (last.rho * yy);
        } else {
            // With no memory yet, the largest move of a variable is capped at 1: a gradient of 50
            // is scaled to 1, one of 0.2 is left alone.
            scale = 1.0 / std::max(pg, 1.0);
        }
        for (std::size_t i = 0; i < k; ++i) q[i] *= scale;
        for (std::size_t j = 0; j < mem.size(); ++j) {
            double b = 0;
            for (std::size_t i = 0; i < k; ++i)
                if (free[i]) b += mem[j].y[i] * q[i];
            b *= mem[j].rho;
            for (std::size_t i = 0; i < k; ++i)
                if (free[i]) q[i] += mem[j].s[i] * (alpha[j] - b);
        }
        for (std::size_t i = 0; i < k; ++i) d[i] = free[i] ? -q[i] : 0.0;
        if (dot(g, d) >= 0) {  // not a descent direction: restart from the steepest descent
            mem.clear();
            for (std::size_t i = 0; i < k; ++i) d[i] = free[i] ? -g[i] / std::max(pg, 1.0) : 0.0;
        }
        // Projected line search: Armijo backtracking by quadratic interpolation, and doubling
        // while the decrease stays nearly linear (the step was too short).
        double t = 1.0, fn = kInf, dec = 0;
        bool accepted = false;
        for (int ls = 0; ls < 40; ++ls) {
            for (std::size_t i = 0; i < k; ++i) xn[i] = x[i] + t * d[i];
            clamp_to(xn, lo, hi);
            dec = 0;
            // The predicted change uses the clamped move, not t * d, because the bounds may have
            // shortened or bent the step.
            for (std::size_t i = 0; i < k; ++i) dec += g[i] * (xn[i] - x[i]);
            fn = feval(xn);
            if (std::isfinite(fn) && fn <= fx + 1e-4 * std::min(dec, 0.0) && dec < 0) {
                accepted = true;
                break;
            }
            if (dec >= 0) break;  // the projection removed the whole step
            // After a non-finite trial there is no curve to fit, so the step simply shrinks
            // tenfold.
            double tn = 0.1 * t;
            if (std::isfinite(fn)) {
                const double curv = fn - fx - dec;  // f(t) - f(0) - t f'(0) along the step
                if (curv > 0)
                    tn = std::min(std::max(-dec * t / (2 * curv), 0.1 * t), 0.5 * t);
                else
                    tn = 0.5 * t;
            }
            t = tn;
        }
        if (accepted) {
            // Tries at most four doublings while over 80 % of the predicted decrease is achieved;
            // a drop of 0.9 against 1 predicted qualifies. A step to a parabola's minimum would
            // achieve half.
            for (int ex = 0; ex < 4 && fn - fx < 0.8 * dec; ++ex) {
                const double t2 = 2 * t;
                std::vector<double> x2(k);
                for (std::size_t i = 0; i < k; ++i) x2[i] = x[i] + t2 * d[i];
                clamp_to(x2, lo, hi);
                double dec2 = 0;
                for (std::size_t i = 0; i < k; ++i) dec2 += g[i] * (x2[i] - x[i]);
                if (!(dec2 < dec * 1.01)) break;  // the bounds stop the step from growing
                const double f2 = feval(x2);
                if (!(f2 < fn)) break;
                t = t2;
                xn = x2;
                fn = f2;
                dec = dec2;
            }
        }
        if (!accepted) {
            // Stale curvature may be to blame, so the next round retries from the same x along the
            // steepest descent. If that fails too, the search ends without being marked converged.
            if (!mem.empty()) {
                mem.clear();
                continue;
            }
            break;
        }
        fx_at = fn;
        gradient(xn, gn);
        Pair pr{std::vector<double>(k), std::vector<double>(k), 0.0};
        double sy = 0, ss = 0, yy = 0;
        for (std::size_t i = 0; i < k; ++i) {
            pr.s[i] = xn[i] - x[i];
            pr.y[i] = gn[i] - g[i];
            sy += pr.s[i] * pr.y[i];
            ss += pr.s[i] * pr.s[i];
            yy += pr.y[i] * pr.y[i];
        }
        // Pairs without clearly positive curvature are dropped: a negative or huge rho could turn
        // later directions uphill.
        if (sy > 1e-12 * std::sqrt(ss * yy) && sy > 0) {
            pr.rho = 1.0 / sy;
            mem.push_back(std::move(pr));
            // Small memory settings are raised to the number of variables: memory 5 with k = 12
            // keeps 12 pairs.
            if (int(mem.size()) > std::max<int>(opt.memory, int(k))) mem.pop_front();
        }
        const double drop = fx - fn;
        // The floor of 1 makes this an absolute test when values are near zero.
        const double rel = drop / std::max({std::fabs(fx), std::fabs(fn), 1.0});
        x = xn;
        fx = fn;
        g = gn;
        if (rel <= opt.ftol || drop <= opt.ftol_abs) {
            // Two small decreases in a row are required, so a single short step does not end the
            // search.
            if (++small_steps >= 2) {
                res.converged = true;
                break;
            }
        } else {
            small_steps = 0;
        }
    }
    // Also reached when a budget runs out. The evaluation limit is checked only between rounds, so
    // the count may exceed it.
    res.f = fx;
    return res;
}

}  // namespace velora::engine
