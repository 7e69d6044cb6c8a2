// Linear innovations state-space models: level, optional (damped) trend, seasonal blocks
// (one state per phase, or trigonometric pairs), ARMA errors, optional Box-Cox transform.
// Additive Holt-Winters and BATS are members of this family.
//
//   z_t   = l_{t-1} + phi b_{t-1} + sum_i s^(i)_t + sum_k ar_k d_{t-k} + sum_j ma_j e_{t-j} + e_t
//   d_t   = sum_k ar_k d_{t-k} + sum_j ma_j e_{t-j} + e_t          (ARMA errors; d = e without)
//   l_t   = l_{t-1} + phi b_{t-1} + alpha d_t
//   b_t   = phi b_{t-1} + beta d_t
//   s^(i) one state per phase:  s_t = s_{t-m} + gamma_i d_t
//         trigonometric, harmonics j = 1..k, lambda_j = 2 pi j / m:
//           s_j,t  =  s_j,t-1 cos lambda_j + s*_j,t-1 sin lambda_j + gamma1_i d_t
//           s*_j,t = -s_j,t-1 sin lambda_j + s*_j,t-1 cos lambda_j + gamma2_i d_t
//         and the seasonal term of z_t is sum_j s_j,t-1.
// z_t is the Box-Cox transform of the observation y_t (z = y without it).
//
// Fitting maximises the Gaussian likelihood. The initial state (level, trend, seasonal states;
// the ARMA lags start at zero) enters the one-step errors linearly, so for every set of weights
// it is solved by least squares and the search runs over the weights alone.
#pragma once
#include <cstddef>
#include <vector>

namespace velora::engine {

struct SeasonBlock {
    int period = 0;     ///< season length (>= 2)
    int harmonics = 0;  ///< 0: one state per phase; > 0: trigonometric with this many harmonics
};

struct LinearConfig {
    bool trend = false;
    bool damped = false;  ///< phi estimated (with trend only)
    std::vector<SeasonBlock> seasons;
    int p = 0, q = 0;      ///< ARMA orders of the errors
    bool box_cox = false;  ///< lambda estimated in [0, 1] (positive data only)
};

struct LinearParams {
    double lambda = 1.0, alpha = 0.1, beta = 0.0, phi = 1.0;
    std::vector<double> gamma;  ///< per block: one weight (per-phase form) or two (trigonometric)
    std::vector<double> ar, ma;
};

/// A model of the family with its weights: state layout, one-step updates and forecasts.
class LinearSSM {
  public:
    LinearSSM() = default;
    LinearSSM(const LinearConfig& cfg, const LinearParams& par);
    const LinearConfig& cfg() const { return cfg_; }
    const LinearParams& params() const { return par_; }
    std::size_t size() const { return K_; }
    /// One-step prediction w'x (transformed scale).
    double predict(const double* x) const;
    /// Absorbs the transformed observation z; returns its one-step prediction.
    double step(double* x, double z) const;
    /// Predictions 1..h steps ahead from state x (transformed scale).
    std::vector<double> forecast(const double* x, std::size_t h) const;

    // A pass over many steps keeps each per-phase season as a ring: the oldest value, updated,
    // becomes the newest where it is, so that a step costs the same whatever the season's
    // length. `t` counts the steps taken since x had the usual layout; unrotate(x, t) gives
    // it back. With t = 0 these are predict, step and advance less the final rotation.
    double predict_at(const double* x, std::size_t t) const;
    double step_at(double* x, double z, std::size_t t) const;
    void advance_at(double* x, double d, double e, std::size_t t) const;
    void unrotate(double* x, std::size_t t) const;
    /// Forecastable: every eigenvalue of the discount matrix D = F - g w' within the unit circle
    /// (with a little slack), so that the effect of old errors dies out.
    bool admissible(double slack) const;
    /// Free weights (lambda, smoothing, ARMA) and initial states solved by least squares.
    int n_params() const;
    int n_states() const;

    // Layout and the building blocks of the initial-state regression.
    void advance(double* x, double d, double e) const;            ///< x <- F0 x + h d + u e
    void advance_transposed(const double* z, double* out) const;  ///< out' = z' F0
    /// out' = z' D with D = F0 - h ws' - u w': how the one-step errors' sensitivity to the
    /// initial state moves on by one step.
    void propagate_sensitivity(const double* z, double* out) const;
    const std::vector<double>& w() const { return w_; }  ///< observation vector
    double arma_part(const double* x) const;             ///< predicted ARMA error
    std::size_t trend_at() const { return 1; }
    std::size_t ar_at() const { return ar_at_; }
    std::size_t ma_at() const { return ma_at_; }
    const std::vector<std::size_t>& season_at() const { return season_at_; }

  private:
    bool admissible_long_season(double slack) const;
    /// Where the oldest value of a per-phase season of length m sits after t ring steps.
    static std::size_t oldest_at(int m, std::size_t t) { return std::size_t(m) - 1 - t % std::size_t(m); }
    LinearConfig cfg_;
    LinearParams par_;
    std::size_t K_ = 1, ar_at_ = 1, ma_at_ = 1;
    std::vector<std::size_t> season_at_;
    std::vector<std::vector<double>> cos_, sin_;  // per trigonometric block
    std::vector<double> h_;                       // where d_t enters the state
    std::vector<double> ws_;                      // structural part of w (level, trend, seasons)
    std::vector<double> w_;                       // observation vector (ws plus the ARMA part)
    std::vector<std::size_t> h_nz_, w_nz_;        // their non-zero entries
};

struct LinearFit {
    LinearConfig cfg;
    LinearParams par;
    std::vector<double> x0;     ///< initial state (transformed scale)
    std::vector<double> x_end;  ///< state after the last observation
    double sse = 0;             ///< sum of squared one-step errors (transformed scale)
    double m2loglik = 0;        ///< -2 log-likelihood (constants dropped), Box-Cox Jacobian included
    double aic = 0, aicc = 0;
    double last_pred = 0;  ///< one-step prediction of the last observation (original scale)
    std::size_t n = 0;
};

/// -2 log-likelihood of weights on one series (Box-Cox Jacobian included, constants dropped).
/// Keeps the transformed series between calls with the same lambda.
class LinearObjective {
  public:
    LinearObjective(const LinearConfig& cfg, const double* y, std::size_t n);
    /// With the initial state solved by least squares (returned in x0). With `held`, the
    /// seasonal states are taken from it and only the others are solved (in a pass linear in n
    /// whatever the season's length when the seasons are estimated ones).
    double profile(const LinearSSM& model, std::vector<double>* x0 = nullptr,
                   const std::vector<double>* held = nullptr);
    /// From the given initial state.
    double given(const LinearSSM& model, const std::vector<double>& x0, std::vector<double>* x_end = nullptr,
                 double* sse = nullptr, double* last_pred = nullptr);
    bool ok() const { return ok_; }
    /// The series on the model's scale (Box-Cox transformed with lambda); null when it is not finite.
    const std::vector<double>* transformed(double lambda);

  private:
    double profile_held(const LinearSSM& model, const std::vector<double>& z, const std::vector<double>& held,
                        std::vector<double>* x0) const;
    double value(double sse, double lambda) const;
    LinearConfig cfg_;
    const double* y_;
    std::size_t n_;
    bool ok_ = true;
    double log_jac_ = 0, z_lambda_ = 0;
    std::vector<double> z_, et_, Z_;
};

/// A per-phase season's initial states are solved by least squares (or searched, in the
/// multiplicative form) while that costs at most about kMostSeasonWork multiply-adds
/// (n m^2 for m states on n values), and always for seasons up to kMostSolvedSeason. Beyond,
/// they come from a decomposition of the data (one pass) and are held while the rest is
/// fitted, so that a fit costs time linear in n whatever m.
constexpr int kMostSolvedSeason = 24;
constexpr double kMostSeasonWork = 1.5e8;
inline bool estimated_season(int m, std::size_t n) {
    return m > kMostSolvedSeason && double(n) * double(m) * double(m) > kMostSeasonWork;
}
/// Whether the fit of cfg on n values estimates its seasonal initial states rather than
/// solving them: per-phase seasons only, one of them estimated.
bool estimated_seasons(const LinearConfig& cfg, std::size_t n);
/// An initial state whose seasonal states are the decomposition's indices of the (transformed)
/// series z, one season after the other; the other states zero.
std::vector<double> season_start(const LinearSSM& model, const double* z, std::size_t n);

/// -2 log-likelihood of the weights on y (initial state by least squares); infinity when
/// the weights or data do not fit. Optionally returns x0, the final state and the SSE.
double linear_m2loglik(const LinearSSM& model, const double* y, std::size_t n, std::vector<double>* x0 = nullptr,
                       std::vector<double>* x_end = nullptr, double* sse = nullptr, double* last_pred = nullptr);

/// Maximum-likelihood fit of the weights of a structure (bounded quasi-Newton search from a
/// few starting points, or from `start`). False when the data do not fit the structure.
bool linear_fit(const LinearConfig& cfg, const double* y, std::size_t n, LinearFit& out,
                const LinearParams* start = nullptr);

/// Bounds of the free weights of a structure, in the search's coordinates.
void linear_bounds(const LinearConfig& cfg, std::vector<double>& lo, std::vector<double>& hi);
/// Search coordinates <-> weights.
LinearParams linear_decode(const LinearConfig& cfg, const std::vector<double>& u);
std::vector<double> linear_encode(const LinearConfig& cfg, const LinearParams& p);

/// AR coefficients from partial autocorrelations (Durbin-Levinson); stationary for |r| < 1.
std::vector<double> pacf_to_ar(const std::vector<double>& r);
/// Inverse of pacf_to_ar (|r| < 1 when the AR polynomial is stationary).
std::vector<double> ar_to_pacf(const std::vector<double>& a);

}  // namespace velora::engine
