// Kernels of the statistical-recurrent-unit (SRU) network: one training iteration's pieces
// (block forward/backward, Adam, proximal steps, regularisation values, parameter change).
//
// The network maps the input x_t (n channels) and the recurrent state u_{t-1} (S blocks of d)
// to a prediction y_t (F channels):
//   r   = elu(Wr u_{t-1} + br)                       (fb)
//   phi = elu(Wp [x_t; r] + bp)                      (d)
//   u_t = m * u_{t-1} + (1 - m) * [phi; ...; phi]    (S*d; m the decay mask, block k = A[k])
//   o   = elu(Wo u_t + bo)                           (fo)
//   y   = Wy o + by                                  (F)
// The state is handed from step to step without gradient, so each step's backward is the
// backward of this feed-forward map with u_{t-1} held fixed.
//
// Parameters are the network's eight tensors in its order (Wp, bp, Wr, br, Wo, bo, Wy, by),
// row-major with torch's (out, in) layout; the series is a T x n row-major table (row = time).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace velora::causal {

/// Sizes of an SRU network.
struct SruDims {
    std::size_t n = 0;   // input channels
    std::size_t F = 0;   // output channels
    std::size_t d = 0;   // statistics vector length (= per-scale state length)
    std::size_t S = 0;   // number of time scales
    std::size_t fb = 0;  // feedback vector length
    std::size_t fo = 0;  // final feature vector length
    std::size_t state() const { return S * d; }
    /// Number of elements of parameter tensor i (0..7, the network's order).
    std::size_t param_size(std::size_t i) const;
};

enum SruParam : std::size_t { Wp = 0, Bp, Wr, Br, Wo, Bo, Wy, By, kSruParams };

/// Adam's settings (torch defaults unless given).
struct AdamSettings {
    double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
};

/// Training state of one network over one series: gradients, Adam moments, the snapshot of
/// the parameters and the recurrent state. Parameters are updated in place.
class SruTrainer {
  public:
    SruTrainer(const SruDims& dims, const std::array<double*, kSruParams>& params, const double* mask,
               const double* series, std::size_t T, AdamSettings adam = {});

    /// Runs `steps` forward steps from a zero state on the inputs at rows start .. start+steps-1,
    /// each predicting channels target_off .. target_off+F-1 of the next row, and accumulates the
    /// gradient of sum(scale * ||y_t - target||^2) into fresh gradients. Returns the step losses in
    /// `losses` (resized). The state after the last step is left in state().
    void block(std::size_t start, std::size_t steps, std::size_t target_off, double scale, std::vector<double>& losses);

    /// One Adam step (torch's single-tensor form) with learning rate lr on every parameter.
    void adam_step(double lr);

    /// Entrywise soft-thresholding by t1 of every parameter except the input columns of Wp, then
    /// group soft-thresholding by t2 of the input columns of Wp in blocks of `group` columns.
    void proximal(double t1, double t2, std::size_t group);

    /// sum |.| of Wy, by, the feedback columns of Wp, bp, Wo, bo, Wr, br (added in that order).
    double l1_sum() const;
    /// sum over the input columns of Wp of each column's Euclidean norm.
    double column_norm_sum() const;

    void snapshot();
    /// sum over the parameters (order Wy, by, Wp, bp, Wo, bo, Wr, br) of ||p - snapshot||^2.
    double param_delta() const;

    /// State after the last step (S*d values).
    const std::vector<double>& state() const { return u_; }
    const std::vector<double>& grad(std::size_t i) const { return grad_[i]; }

    /// Sets every gradient to zero.
    void zero_grad();
    /// One step from the state u_prev: forward, loss scale * ||y - target||^2 (returned) and its
    /// gradient added to the gradients; the new state is left in state().
    double step(const double* x, const double* target, double scale, const double* u_prev);
    /// The loss of one step from u_prev, without gradient.
    double step_loss(const double* x, const double* target, double scale, const double* u_prev);

  private:
    double forward(const double* x, const double* target, double scale, const double* u_prev);

    SruDims dims_;
    std::array<double*, kSruParams> p_;
    const double* mask_;
    const double* series_;
    std::size_t T_;
    AdamSettings adam_;
    long step_ = 0;
    std::array<std::vector<double>, kSruParams> grad_, m_, v_, snap_;
    // activations of the current step
    std::vector<double> u_prev_, u_, a_r_, r_, z_, a_p_, phi_, a_o_, o_, y_;
    // backward scratch
    std::vector<double> gy_, ga_o_, gu_, ga_p_, ga_r_;
};

}  // namespace velora::causal
