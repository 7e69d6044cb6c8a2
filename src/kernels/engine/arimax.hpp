// Regression on exogenous columns with ARIMA errors, trained on a whole series.
#pragma once
#include <cstddef>
#include <vector>

#include "kernels/engine/arma.hpp"
#include "kernels/engine/model.hpp"
#include "kernels/engine/serialize.hpp"

namespace velora::engine {

/// Variants of regression with ARIMA errors.
enum class ArimaxVariant : int { Plain = 0, Palr = 1, Rsar = 2, Rar = 3, Dmlr = 4 };

/// Regression of a series on exogenous columns with ARIMA errors, trained on a whole series.
class Arimax {
  public:
    Arimax(ArimaxVariant v, bool disable_difference, bool difference_all_data, bool diff_eta);
    /// Trains on y (n) and exogenous rows X (n x k, row-major; k may be 0). False on failure.
    bool train(const double* y, const double* X, std::size_t n, std::size_t k);
    bool initialized() const { return initialized_; }
    /// Forecast `steps` ahead of the training data with the exogenous row x (k values, or
    /// nullptr when k is 0 or the row is unknown: the last training row is used).
    double forecast_ahead(long steps, const double* x, std::size_t k) const;
    std::size_t n_exog() const { return k_; }
    std::size_t count() const { return n_; }
    void reset();
    std::vector<double> save() const;
    void load(Reader& r);
    ArimaxVariant variant() const { return variant_; }
    int d() const { return d_; }
    const std::vector<double>& coef() const { return beta_; }

  private:
    std::size_t columns() const;  ///< regressors: intercept, k exogenous, and the variant's lagged ones
    std::vector<double> design_row(const double* x, const double* x_prev, double y_prev) const;
    ArimaxVariant variant_;
    bool disable_difference_, difference_all_data_, diff_eta_;
    bool initialized_ = false;
    std::size_t n_ = 0, k_ = 0;
    int d_ = 0;                            // differences of the target (regression in differences)
    int d_eta_ = 0;                        // differences of the regression errors
    int season_ = 0;                       // seasonal AR lag of the errors (rsar)
    double sar_ = 0;                       // seasonal AR coefficient
    std::vector<double> beta_;             // regression coefficients (intercept first)
    std::vector<double> last_x_, prev_x_;  // last two exogenous rows
    double last_y_ = 0, prev_y_ = 0;
    ArmaModel err_;
    ArmaState err_st_;
    std::vector<double> eta_tail_;  // recent regression errors, newest last
};

}  // namespace velora::engine
