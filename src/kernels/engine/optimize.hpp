// The minimiser shared by the forecasting models: a limited-memory quasi-Newton method with
// box bounds over numerical objectives.
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

namespace velora::engine {

/// Objective: parameters in, value to minimise out (non-finite counts as infeasible).
using Objective = std::function<double(const std::vector<double>&)>;

struct LbfgsOptions {
    int max_iter = 200;
    int memory = 6;
    double ftol = 1e-10;        ///< relative decrease below which the search stops
    double ftol_abs = 0.0;      ///< absolute decrease below which the search stops
    bool forward_diff = false;  ///< forward instead of central differences (half the evaluations)
    double gtol = 1e-7;         ///< projected-gradient size below which the search stops
    double fd_step = 1e-5;      ///< relative step of the central-difference gradient
    int max_evals = 20000;
};

struct MinimizeResult {
    double f = 0;
    int evals = 0;
    int iterations = 0;
    bool converged = false;
};

/// Gradient of an objective at a point the objective was last evaluated at.
using Gradient = std::function<void(const std::vector<double>&, std::vector<double>&)>;

/// Projected L-BFGS over the box [lo, hi] (empty: unbounded), gradient by central differences
/// (one-sided at a bound) unless `grad` is given; `grad` is called right after f at the same
/// point. x must be feasible or is clamped; it ends at the best point found.
MinimizeResult lbfgs_box(const Objective& f, std::vector<double>& x, const std::vector<double>& lo,
                         const std::vector<double>& hi, const LbfgsOptions& opt = {}, const Gradient* grad = nullptr);

/// Numerical gradient of f at x (central differences, one-sided at a bound); returns f(x).
double numeric_gradient(const Objective& f, const std::vector<double>& x, const std::vector<double>& lo,
                        const std::vector<double>& hi, double rel_step, std::vector<double>& g, int& evals);

/// Forward-difference gradient of f at x where f(x) = fx is known (backward at an upper bound).
void forward_gradient(const Objective& f, const std::vector<double>& x, const std::vector<double>& lo,
                      const std::vector<double>& hi, double rel_step, double fx, std::vector<double>& g);

}  // namespace velora::engine
