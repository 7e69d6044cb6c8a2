#pragma once
// Feature functions of one window of a univariate series.
//
// Every feature is a kernel over a contiguous window x[0..n). A feature gives
// either one number or a vector whose width depends only on n. The table
// window_features() lists them in registry order; evaluate() applies the
// common input policy:
//   * a window with a NaN or an infinite value gives NaN (for a vector, NaN of
//     the usual width), except for count_nan (counts NaN) and identity;
//   * an empty window gives NaN (width of n = 0) except for those two.
#include <cstddef>
#include <string>
#include <vector>

namespace velora::features {

using ScalarKernel = double (*)(const double* x, std::size_t n);
using VectorKernel = void (*)(const double* x, std::size_t n, double* out);
using WidthRule = std::size_t (*)(std::size_t n);

/// One window feature: name, one-line description and its kernel.
struct WindowFeature {
    const char* name;
    const char* doc;
    ScalarKernel scalar;   // set for one-number features
    VectorKernel vector;   // set for vector features
    WidthRule width;       // vector width for a window of length n
    bool takes_nonfinite;  // true: the kernel handles NaN/inf itself
};

/// The 128 window features in registry order.
const std::vector<WindowFeature>& window_features();

/// Index of a feature by name, or -1.
int find_window_feature(const std::string& name);

/// Width of the result of feature f for a window of length n (1 for scalars).
std::size_t result_width(const WindowFeature& f, std::size_t n);

/// Computes feature f on x[0..n) into out[0..result_width(f, n)).
void evaluate(const WindowFeature& f, const double* x, std::size_t n, double* out);

// ---- building blocks shared with tests ----

/// Linear-interpolated quantile of sorted data (numpy's default method).
double quantile_sorted(const double* s, std::size_t n, double q);

/// Augmented Dickey-Fuller test with a constant, lag chosen by AIC
/// (maxlag = ceil(12 (n/100)^(1/4)) capped at n/2 - 2).
/// Returns false when the window is too short or constant.
bool adf_test(const double* x, std::size_t n, double& stat, double& pvalue, int& usedlag);

/// MacKinnon (1994) approximate p-value of an ADF statistic (constant, N = 1).
double mackinnon_p_c(double tau);

}  // namespace velora::features
