/*
 * Trains a small recurrent network with hand-written gradients. forward turns the previous state
 * and an input row into feedback, features, a new state and a prediction, and leaves the
 * intermediates in member buffers that step reads for its backward pass. block runs consecutive
 * steps, carries the state along and leaves the summed gradients for adam_step, which updates the
 * parameter arrays in place; proximal then shrinks those same arrays. l1_sum and column_norm_sum
 * measure the matching penalties, while snapshot and param_delta measure how far the parameters
 * have moved.
 */
#include "kernels/causal/sru.hpp"

#include <algorithm>
#include <cmath>

namespace velora::causal {

namespace {

// expm1 keeps full precision for small negative a, where exp(a) - 1 would cancel.
inline double elu(double a) {
    return a > 0.0 ? a : std::expm1(a);
}
// Both branches tend to 1 at a = 0, so the slope has no jump there.
inline double elu_grad(double a) {
    return a > 0.0 ? 1.0 : std::exp(a);
}

// out = W v + b for W rows x cols (row-major, leading dimension ld, first column c0).
void affine(const double* W, std::size_t ld, std::size_t c0, const double* b, const double* v, std::size_t rows,
            std::size_t cols, double* out) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* w = W + i * ld + c0;
        double s = 0.0;
        for (std::size_t j = 0; j < cols; ++j) s += w[j] * v[j];
        out[i] = s + b[i];
    }
}

// Softshrink: x - t above t, x + t below -t, 0 in between.
inline double shrink(double x, double t) {
    return x > t ? x - t : (x < -t ? x + t : 0.0);
}

double abs_sum(const double* x, std::size_t len) {
    double s = 0.0;
    for (std::size_t i = 0; i < len; ++i) s += std::fabs(x[i]);
    return s;
}

}  // namespace

// Element counts, which size the gradient, moment and snapshot buffers and bound the loops over
// whole parameters. Each row of Wp has n input weights followed by fb feedback weights.
std::size_t SruDims::param_size(std::size_t i) const {
    switch (i) {
        case Wp:
            return d * (n + fb);
        case Bp:
            return d;
        case Wr:
            return fb * state();
        case Br:
            return fb;
        case Wo:
            return fo * state();
        case Bo:
            return fo;
        case Wy:
            return F * fo;
        case By:
            return F;
        default:
            return 0;
    }
}

// The arrays behind params must outlive the trainer, since adam_step and proximal write through
// these pointers. Snapshots start at zero, so param_delta before the first snapshot returns the
// squared norm of the parameters.
SruTrainer::SruTrainer(const SruDims& dims, const std::array<double*, kSruParams>& params, const double* mask,
                       const double* series, std::size_t T, AdamSettings adam)
    : dims_(dims), p_(params), mask_(mask), series_(series), T_(T), adam_(adam) {
    for (std::size_t i = 0; i < kSruParams; ++i) {
        const std::size_t len = dims_.param_size(i);
        grad_[i].assign(len, 0.0);
        m_[i].assign(len, 0.0);
        v_[i].assign(len, 0.0);
        snap_[i].assign(len, 0.0);
    }
    const std::size_t Sd = dims_.state();
    u_prev_.assign(Sd, 0.0);
    u_.assign(Sd, 0.0);
    a_r_.resize(dims_.fb);
    r_.resize(dims_.fb);
    z_.resize(dims_.n + dims_.fb);
    a_p_.resize(dims_.d);
    phi_.resize(dims_.d);
    a_o_.resize(dims_.fo);
    o_.resize(dims_.fo);
    y_.resize(dims_.F);
    gy_.resize(dims_.F);
    ga_o_.resize(dims_.fo);
    gu_.resize(Sd);
    ga_p_.resize(dims_.d);
    ga_r_.resize(dims_.fb);
}

// step only adds to the gradients, so they must be cleared before a new sum begins; block does
// this itself.
void SruTrainer::zero_grad() {
    for (auto& g : grad_) std::fill(g.begin(), g.end(), 0.0);
}

double SruTrainer::forward(const double* x, const double* target, double scale, const double* u_prev) {
    const SruDims& D = dims_;
    const std::size_t Sd = D.state(), nz = D.n + D.fb;
    affine(p_[Wr], Sd, 0, p_[Br], u_prev, D.fb, Sd, a_r_.data());
    for (std::size_t i = 0; i < D.fb; ++i) r_[i] = elu(a_r_[i]);
    // z is the input followed by the feedback. This order fixes the column layout of Wp that step,
    // proximal and the penalty sums rely on.
    std::copy(x, x + D.n, z_.begin());
    std::copy(r_.begin(), r_.end(), z_.begin() + static_cast<std::ptrdiff_t>(D.n));
    affine(p_[Wp], nz, 0, p_[Bp], z_.data(), D.d, nz, a_p_.data());
    for (std::size_t i = 0; i < D.d; ++i) phi_[i] = elu(a_p_[i]);
    for (std::size_t k = 0; k < D.S; ++k)
        for (std::size_t i = 0; i < D.d; ++i) {
            const std::size_t j = k * D.d + i;
            // The mask is the share of the old state that is kept, and all S blocks mix in the
            // same phi. With mask 0.9, old state 1 and phi 0.5 the new value is 0.9 + 0.05 = 0.95.
            u_[j] = mask_[j] * u_prev[j] + (1.0 - mask_[j]) * phi_[i];
        }
    affine(p_[Wo], Sd, 0, p_[Bo], u_.data(), D.fo, Sd, a_o_.data());
    for (std::size_t i = 0; i < D.fo; ++i) o_[i] = elu(a_o_[i]);
    affine(p_[Wy], D.fo, 0, p_[By], o_.data(), D.F, D.fo, y_.data());
    double sq = 0.0;
    for (std::size_t f = 0; f < D.F; ++f) {
        const double diff = y_[f] - target[f];
        // The scale enters here once and reaches every other gradient through the chain rule.
        gy_[f] = 2.0 * diff * scale;  // d(scale * sum diff^2) / dy, as the MSE backward forms it
        sq += diff * diff;
    }
    return scale * sq;
}

// Leaves the gradients untouched but overwrites u_ and the other intermediates.
double SruTrainer::step_loss(const double* x, const double* target, double scale, const double* u_prev) {
    return forward(x, target, scale, u_prev);
}

// Backpropagates through the layers in the reverse order of forward, adding to grad_. The previous
// state counts as a constant, so gradients do not flow into earlier time steps. u_prev must not
// point at u_: forward overwrites u_, and u_prev is read again at the end.
double SruTrainer::step(const double* x, const double* target, double scale, const double* u_prev) {
    const SruDims& D = dims_;
    const std::size_t Sd = D.state(), nz = D.n + D.fb;
    const double loss = forward(x, target, scale, u_prev);
    // y = Wy o + by
    double* gWy = grad_[Wy].data();
    for (std::size_t f = 0; f < D.F; ++f) {
        for (std::size_t i = 0; i < D.fo; ++i) gWy[f * D.fo + i] += gy_[f] * o_[i];
        grad_[By][f] += gy_[f];
    }
    // o = elu(Wo u + bo)
    for (std::size_t i = 0; i < D.fo; ++i) {
        double s = 0.0;
        for (std::size_t f = 0; f < D.F; ++f) s += p_[Wy][f * D.fo + i] * gy_[f];
        ga_o_[i] = s * elu_grad(a_o_[i]);
    }
    double* gWo = grad_[Wo].data();
    // Each output unit adds its share to gu_, so values from the previous call have to go first.
    std::fill(gu_.begin(), gu_.end(), 0.0);
    for (std::size_t i = 0; i < D.fo; ++i) {
        const double g = ga_o_[i];
        const double* w = p_[Wo] + i * Sd;
        double* gw = gWo + i * Sd;
        for (std::size_t j = 0; j < Sd; ++j) {
            gw[j] += g * u_[j];
            gu_[j] += w[j] * g;
        }
        grad_[Bo][i] += g;
    }
    // u = m * u_prev + (1 - m) * tile(phi), phi = elu(Wp z + bp)
    for (std::size_t i = 0; i < D.d; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k < D.S; ++k) {
            const std::size_t j = k * D.d + i;
            // phi[i] feeds one slot in each of the S blocks, so its gradient is the sum over them.
            // A slot with mask 1 ignores phi and contributes nothing.
            s += (1.0 - mask_[j]) * gu_[j];
        }
        ga_p_[i] = s * elu_grad(a_p_[i]);
    }
    double* gWp = grad_[Wp].data();
    std::fill(ga_r_.begin(), ga_r_.end(), 0.0);  // holds d loss / d r until scaled below
    for (std::size_t i = 0; i < D.d; ++i) {
        const double g = ga_p_[i];
        const double* w = p_[Wp] + i * nz;
        double* gw = gWp + i * nz;
        for (std::size_t j = 0; j < nz; ++j) gw[j] += g * z_[j];
        // Only the feedback columns pass gradient further back; the input columns end at the data.
        for (std::size_t j = 0; j < D.fb; ++j) ga_r_[j] += w[D.n + j] * g;
        grad_[Bp][i] += g;
    }
    // r = elu(Wr u_prev + br); u_prev carries no gradient
    double* gWr = grad_[Wr].data();
    for (std::size_t i = 0; i < D.fb; ++i) {
        const double g = ga_r_[i] * elu_grad(a_r_[i]);
        double* gw = gWr + i * Sd;
        for (std::size_t j = 0; j < Sd; ++j) gw[j] += g * u_prev[j];
        grad_[Br][i] += g;
    }
    return loss;
}

// Starts from a zero state and predicts each row's successor: start = 10 and steps = 3 read inputs
// from rows 10 to 12 and targets from rows 11 to 13, so row start + steps must exist. Parameters
// stay fixed throughout, and the gradients are the sum over all steps.
void SruTrainer::block(std::size_t start, std::size_t steps, std::size_t target_off, double scale,
                       std::vector<double>& losses) {
    const std::size_t n = dims_.n;
    zero_grad();
    std::fill(u_prev_.begin(), u_prev_.end(), 0.0);
    losses.resize(steps);
    for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t t = start + s;
        losses[s] = step(series_ + t * n, series_ + (t + 1) * n + target_off, scale, u_prev_.data());
        // Swapping hands the new state to the next step without a copy and keeps the two buffers
        // distinct, as step needs.
        u_prev_.swap(u_);
    }
    // after the swap the last state sits in u_prev_; keep it where state() reads it
    u_prev_.swap(u_);
    if (steps == 0) std::fill(u_.begin(), u_.end(), 0.0);
}

void SruTrainer::adam_step(double lr) {
    // Counting from 1 matters: at step 0 both bias corrections would be 0 and the divisions below
    // would fail.
    ++step_;
    const double b1 = adam_.beta1, b2 = adam_.beta2;
    const double w1 = 1.0 - b1, w2 = 1.0 - b2;
    const double step = static_cast<double>(step_);
    const double bias_correction1 = 1.0 - std::pow(b1, step);
    const double bias_correction2 = 1.0 - std::pow(b2, step);
    // On the first update m = w1 * g and bias_correction1 = w1, so the correction cancels the
    // weight and the parameter moves by about lr against the sign of g.
    const double step_size = lr / bias_correction1;
    const double bias_correction2_sqrt = std::pow(bias_correction2, 0.5);
    for (std::size_t i = 0; i < kSruParams; ++i) {
        double* p = p_[i];
        const double* g = grad_[i].data();
        double* m = m_[i].data();
        double* v = v_[i].data();
        const std::size_t len = grad_[i].size();
        for (std::size_t j = 0; j < len; ++j) {
            // lerp(m, g, w1) with w1 < 0.5: m + w1 * (g - m)
            m[j] = m[j] + w1 * (g[j] - m[j]);
            v[j] = v[j] * b2 + w2 * g[j] * g[j];
            const double denom = std::sqrt(v[j]) / bias_correction2_sqrt + adam_.eps;
            p[j] = p[j] + (-step_size) * (m[j] / denom);
        }
    }
}

// Shrinks the weights toward zero in place: t1 acts on single entries, t2 on the joint norm of
// groups of input columns. The input columns of Wp are exempt from t1, and values within the
// threshold become exactly 0.
void SruTrainer::proximal(double t1, double t2, std::size_t group) {
    const SruDims& D = dims_;
    const std::size_t nz = D.n + D.fb;
    double* W = p_[Wp];
    for (std::size_t i = 0; i < D.d; ++i)
        for (std::size_t j = D.n; j < nz; ++j) W[i * nz + j] = shrink(W[i * nz + j], t1);
    // Starting at Bp relies on Wp having a lower index; otherwise its input columns would be
    // shrunk by t1 as well.
    for (std::size_t k = Bp; k < kSruParams; ++k) {
        double* p = p_[k];
        const std::size_t len = D.param_size(k);
        for (std::size_t j = 0; j < len; ++j) p[j] = shrink(p[j], t1);
    }
    // A group size of 0 turns the group penalty off and also guards the division below.
    if (group == 0) return;
    const std::size_t groups = D.n / group;
    std::vector<double> factor(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        double sq = 0.0;
        for (std::size_t i = 0; i < D.d; ++i)
            for (std::size_t j = g * group; j < (g + 1) * group; ++j) sq += W[i * nz + j] * W[i * nz + j];
        const double norm = std::sqrt(sq);
        // A norm of 0.5 with t2 = 0.1 gives 0.4 / 0.5 = 0.8, while a norm of at most t2 gives 0
        // and switches the whole group off. The floor avoids 0 / 0 for a group that is already
        // zero.
        factor[g] = shrink(norm, t2) / std::max(norm, 1e-08);
    }
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t i = 0; i < D.d; ++i)
            for (std::size_t j = g * group; j < (g + 1) * group; ++j) W[i * nz + j] *= factor[g];
}

// Covers the entries that proximal shrinks by t1, so the input columns of Wp are left out;
// column_norm_sum accounts for those. The order of the additions affects the last digits of the
// result.
double SruTrainer::l1_sum() const {
    const SruDims& D = dims_;
    const std::size_t nz = D.n + D.fb;
    double feedback = 0.0;
    for (std::size_t i = 0; i < D.d; ++i)
        for (std::size_t j = D.n; j < nz; ++j) feedback += std::fabs(p_[Wp][i * nz + j]);
    double s = abs_sum(p_[Wy], D.param_size(Wy));
    s += abs_sum(p_[By], D.param_size(By));
    s += feedback;
    s += abs_sum(p_[Bp], D.param_size(Bp));
    s += abs_sum(p_[Wo], D.param_size(Wo));
    s += abs_sum(p_[Bo], D.param_size(Bo));
    s += abs_sum(p_[Wr], D.param_size(Wr));
    s += abs_sum(p_[Br], D.param_size(Br));
    return s;
}

// Takes one norm per input column over all d rows, which corresponds to the group penalty of
// proximal with group = 1.
double SruTrainer::column_norm_sum() const {
    const SruDims& D = dims_;
    const std::size_t nz = D.n + D.fb;
    double s = 0.0;
    for (std::size_t j = 0; j < D.n; ++j) {
        double sq = 0.0;
        for (std::size_t i = 0; i < D.d; ++i) sq += p_[Wp][i * nz + j] * p_[Wp][i * nz + j];
        s += std::sqrt(sq);
    }
    return s;
}

// Overwrites the previous snapshot; param_delta compares against the latest one.
void SruTrainer::snapshot() {
    for (std::size_t i = 0; i < kSruParams; ++i) std::copy(p_[i], p_[i] + snap_[i].size(), snap_[i].begin());
}

// Returns the squared distance from the snapshot, without a square root.
double SruTrainer::param_delta() const {
    // The order and the subtotal per parameter influence only the rounding of the sum.
    static constexpr std::size_t order[kSruParams] = {Wy, By, Wp, Bp, Wo, Bo, Wr, Br};
    double total = 0.0;
    for (std::size_t k : order) {
        double s = 0.0;
        for (std::size_t j = 0; j < snap_[k].size(); ++j) {
            const double diff = p_[k][j] - snap_[k][j];
            s += diff * diff;
        }
        total += s;
    }
    return total;
}

}  // namespace velora::causal
