// Statistical recurrent unit (SRU) network on torch and its trainer.
//
// SRUNet is a torch.nn.Module whose layers are float64 nn.Linear modules and whose state lives in
// ordinary tensor attributes, so state_dict, .to, eval, deepcopy and pickling are torch's own;
// its methods call torch through its Python API (no libtorch is linked).
//
// train_SRUNet has two paths with one meaning. When the network is exactly an SRUNet with float64
// parameters in host memory, the whole loop runs natively (kernels/causal/sru) on the parameters'
// own storage with hand-derived gradients, torch's Adam formula and StepLR's schedule. Any other
// network or device takes the autograd loop with torch.optim.Adam and StepLR.
#include "support/integers.h"
#include "support/interrupt.h"
#include "support/velora.h"
#include "support/keep.h"
#include "kernels/causal/sru.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace velora;
namespace cs = velora::causal;

namespace {

// Set once while the module loads. native_plan compares the model's class and its two methods with
// these objects, so a subclass or a method replaced later in Python sends training down the torch
// path instead of being ignored by the native loop.
nb::handle SRUNetCls, OwnForward, OwnReset;

nb::object torch() {
    return global("torch");
}

nb::object float64() {
    return torch().attr("float64");
}

// ---- SRUNet -------------------------------------------------------------------------------------

void srunet_init(nb::object self, nb::object n_inp_channels, nb::object n_out_channels, nb::object dim_iid_stats,
                 nb::object dim_rec_stats, nb::object dim_rec_stats_feedback, nb::object dim_final_stats, nb::object A,
                 nb::object device) {
    // Has to come first: nn.Module refuses the assignment of a submodule until its own __init__
    // has set up the registries, and the linear layers below are submodules.
    super_(SRUNetCls, self).attr("__init__")();
    nb::object t = torch(), nn = global("nn");
    nb::setattr(self, "type", nb::str("srunet"));
    nb::setattr(self, "n_inp_channels", n_inp_channels);
    nb::setattr(self, "n_out_channels", n_out_channels);
    nb::setattr(self, "dim_iid_stats", dim_iid_stats);
    nb::setattr(self, "dim_rec_stats", dim_rec_stats);
    nb::setattr(self, "dim_final_stats", dim_final_stats);
    nb::setattr(self, "dim_rec_stats_feedback", dim_rec_stats_feedback);
    nb::object S = nb::int_(nb::len(A));
    nb::setattr(self, "numScales", S);

    // Decay mask: A[0] repeated d times, then A[1] ..., as one row.
    nb::list factors;
    // The layout has to match phi_tile in forward, which is the whole phi_t repeated once per
    // scale: column s * d + j pairs decay A[s] with statistic j. With A = [0, 0.5] and d = 2 the
    // row is 0, 0, 0.5, 0.5 against phi0, phi1, phi0, phi1.
    nb::object d_times = global("range")(dim_iid_stats);
    for (nb::handle a : A)
        for (nb::handle _ : d_times) {
            (void)_;
            factors.append(a);
        }
    // The factors pass through torch's default dtype before double, so under float32 a decay of
    // 0.9 is stored as 0.8999999761581421. The native path reads A_mask, not A, and so works with
    // the same values as forward.
    nb::object mask = t.attr("Tensor")(factors).attr("view")(1, -1).attr("double")();
    nb::setattr(mask, "requires_grad", nb::bool_(false));
    nb::setattr(self, "A_mask", mask.attr("to")(device));

    auto zeros = [&](nb::object rows, nb::object cols, bool grad) {
        return t.attr("zeros")(rows, cols, nb::arg("dtype") = float64(), nb::arg("device") = device,
                               nb::arg("requires_grad") = grad);
    };
    nb::object one = nb::int_(1);
    // These are plain tensors, not Parameters: parameters() yields just the weights and biases of
    // the linear layers, which native_plan counts on. Of the tensors set here forward reads
    // u_t_prev alone; the others are placeholders that its first call replaces, partly with other
    // shapes (phi_t starts as a column and becomes a 1-D vector).
    nb::setattr(self, "phi_t", zeros(dim_iid_stats, one, true));
    nb::setattr(self, "phi_tile", zeros(S * dim_iid_stats, one, true));
    nb::setattr(self, "r_t", zeros(dim_rec_stats_feedback, one, true));
    nb::setattr(self, "o_t", zeros(dim_final_stats, one, true));
    nb::setattr(self, "y_t", zeros(n_out_channels, one, true));
    nb::setattr(self, "u_t", zeros(one, S * dim_rec_stats, true));
    nb::setattr(self, "u_t_prev", zeros(one, S * dim_rec_stats, false));

    // A_mask and phi_tile are S * dim_iid_stats wide, while the state is S * dim_rec_stats wide.
    // forward combines them elementwise, so the two dimensions are expected to be equal.
    nb::object state = S * dim_rec_stats;
    auto linear = [&](nb::object in, nb::object out) {
        return nn.attr("Linear")(in, out, nb::arg("bias") = true, nb::arg("dtype") = float64());
    };
    // The order of these four assignments is the order in which parameters() yields the tensors:
    // weight then bias of lin_xr2phi, lin_r, lin_o and lin_y, at indices 0 to 7. native_plan and
    // the change measure in train_torch index by it, so reordering the layers means changing both.
    nb::setattr(self, "lin_xr2phi", linear(n_inp_channels + dim_rec_stats_feedback, dim_iid_stats));
    nb::setattr(self, "lin_r", linear(state, dim_rec_stats_feedback));
    nb::setattr(self, "lin_o", linear(state, dim_final_stats));
    nb::setattr(self, "lin_y", linear(dim_final_stats, n_out_channels));

    // Weights first, then the biases in the last sum. With 4 inputs, feedback 2, dim_iid_stats 3,
    // a state of 6, dim_final_stats 5 and 1 output: 6*3 + 6*2 + 6*5 + 5*1 + (3 + 2 + 5 + 1) = 76.
    nb::object count = (n_inp_channels + dim_rec_stats_feedback) * dim_iid_stats;
    count = count + state * dim_rec_stats_feedback;
    count = count + state * dim_final_stats;
    count = count + dim_final_stats * n_out_channels;
    count = count + dim_iid_stats + dim_rec_stats_feedback + dim_final_stats + n_out_channels;
    nb::setattr(self, "numParams", count);
}

// The feedback r_t is computed from the state of the previous call and joined to the input before
// the statistics are formed, so calls must follow the time order of the series. Each intermediate
// is also stored on the module; the torch trainer takes the prediction from y_t, not from the
// return value.
nb::object srunet_forward(nb::object self, nb::object x_t) {
    nb::object t = torch(), F = global("F");
    nb::object r_t = F.attr("elu")(self.attr("lin_r")(self.attr("u_t_prev")));
    nb::setattr(self, "r_t", r_t);
    nb::object z = t.attr("cat")(nb::make_tuple(x_t, t.attr("flatten")(r_t)), 0);
    nb::object phi_t = F.attr("elu")(self.attr("lin_xr2phi")(z));
    nb::setattr(self, "phi_t", phi_t);
    // phi_t is 1-D here, so repeat(1, S) yields one row of S * d entries, the shape of the mask
    // and the state.
    nb::object phi_tile = phi_t.attr("repeat")(1, self.attr("numScales"));
    nb::setattr(self, "phi_tile", phi_tile);
    nb::object mask = self.attr("A_mask");
    // An exponential average per entry: with decay 0.9, an old value of 2 and a new statistic of 1
    // the state becomes 0.9 * 2 + 0.1 * 1 = 1.9. A decay of 0 keeps just the current statistic.
    nb::object u_t = t.attr("mul")(mask, self.attr("u_t_prev")) + t.attr("mul")(nb::int_(1) - mask, phi_tile);
    nb::setattr(self, "u_t", u_t);
    // The state goes on without gradient history: a step's gradient stops at its own input state.
    nb::setattr(self, "u_t_prev", u_t.attr("detach")().attr("clone")());
    nb::object o_t = F.attr("elu")(self.attr("lin_o")(u_t));
    nb::setattr(self, "o_t", o_t);
    nb::object y_t = self.attr("lin_y")(o_t);
    nb::setattr(self, "y_t", y_t);
    return y_t;
}

void srunet_reset(nb::object self) {
    // Filled in place. forward leaves a detached clone here, so after a step the reset alters
    // neither u_t nor a tensor that the step's gradient graph still needs.
    self.attr("u_t_prev").attr("fill_")(0);
}

/// The instance state for pickling and deepcopy: the tensors of the last step keep their values
/// without the gradient graph (a graph cannot be copied).
nb::object srunet_getstate(nb::object self) {
    // A shallow copy, so swapping entries below leaves the live module with its graph. The loop
    // replaces values of existing keys and adds none, which keeps the iteration valid. Tensors
    // without a grad_fn are passed on unchanged.
    nb::dict state = nb::borrow<nb::dict>(global("dict")(self.attr("__dict__")));
    nb::object tensor = torch().attr("Tensor");
    for (auto [key, value] : state)
        if (is_instance(value, tensor) && !value.attr("grad_fn").is_none()) state[key] = value.attr("detach")();
    return state;
}

// ---- shared pieces of the trainer -------------------------------------------------------------

/// The settings of one train_SRUNet call, as the loop reads them.
struct Loop {
    // lr_update_gap is 0 when the caller's value is not an integer; native_plan then declines, and
    // the torch path hands the caller's own object to StepLR.
    long long numBatches, batchSize, blk_size, predictedIdx, num_features, max_iter, lr_update_gap;
    bool stagger, verbose;
};

/// Block of iteration e: the batch counter moves on, the offset is drawn when staggering.
struct Block {
    long long start;
    bool printEpoch;
};
Block next_block(const Loop& L, long long& batchCntr) {
    bool printEpoch = false;
    // The counter starts at 0 and runs from 1 to numBatches. With numBatches 3 and batchSize 100
    // the blocks start at 0, 100, 200 and then 0 again; printEpoch is set on that fourth call, so
    // progress is printed once per finished cycle.
    batchCntr += 1;
    // After the last batch the cycle starts again; with no whole batch (numBatches <= 0) every
    // block comes from the first one.
    if (batchCntr >= L.numBatches + 1) {
        batchCntr = 1;
        printEpoch = L.verbose;
    }
    long long offset = 0;
    if (L.stagger) {
        // The draw is in [0, 1), so with batchSize 100 and blk_size 20 the offset lies between 0
        // and 79 and the block ends inside its batch. It comes from numpy's global generator, once
        // per iteration on both training paths, so a seed gives both the same blocks.
        double u = nb::cast<double>(global("np").attr("random").attr("uniform")());
        offset = (long long)std::floor(u * (double)(L.batchSize - L.blk_size));
    }
    return {(batchCntr - 1) * L.batchSize + offset, printEpoch};
}

double wall_clock() {
    return nb::cast<double>(global("time").attr("time")());
}

void print_progress(nb::handle predictedIdx, long long e, nb::handle lr, nb::handle total, nb::handle fit,
                    nb::handle delta) {
    nb::object idx = to_int(predictedIdx);
    py_print(nb::str("Predicted Node = {:d} \t epoch = {:d} \t lr = {:.4f} \t Training loss = {:.4f} \t "
                     "Fit error = {:.4f} \t Delta = {:f}")
                 .attr("format")(idx, e, lr, total, fit, delta));
}

void print_elapsed(double since) {
    py_print(nb::str("Elapsed time (1) = % s seconds") % nb::make_tuple(nb::float_(wall_clock() - since)));
}

/// The end of iteration: progress line, stop rule (10 small changes in a row), elapsed-time line.
/// True when training stops here.
template <class Progress>
bool end_of_iteration(const Block& b, bool small_change, long long& stoppingCntr, double startTime, Progress progress) {
    const long long stoppingCntrThr = 10;
    if (b.printEpoch) progress();
    // The counter belongs to the caller's loop and so spans iterations: nine small changes
    // followed by a larger one start again from zero. A NaN change compares as not small and
    // resets it as well. The stopping iteration returns before its elapsed-time line.
    if (small_change) {
        stoppingCntr += 1;
        if (stoppingCntr == stoppingCntrThr) return true;
    } else {
        stoppingCntr = 0;
    }
    if (b.printEpoch) print_elapsed(startTime);
    return false;
}

// ---- native path ------------------------------------------------------------------------------

bool is_real_number(nb::handle v) {
    // Accepts Python and numpy numbers. A torch tensor given as a rate or penalty is not a Real
    // and leaves the call to the torch path.
    return is_instance(v, nb::module_::import_("numbers").attr("Real"));
}

bool on_host_f64(nb::handle tensor) {
    nb::object t = torch();
    return is_instance(tensor, t.attr("Tensor")) && eq(tensor.attr("dtype"), float64()) &&
           eq(tensor.attr("device").attr("type"), nb::str("cpu")) && eq(tensor.attr("layout"), t.attr("strided"));
}

std::vector<std::size_t> shape_of(nb::handle tensor) {
    std::vector<std::size_t> s;
    for (nb::handle d : tensor.attr("shape")) s.push_back(nb::cast<std::size_t>(d));
    return s;
}

bool own_method(nb::handle model, const char* name, nb::handle own) {
    nb::object dict = nb::getattr(model, "__dict__", nb::none());
    if (is_dict(dict) && nb::borrow<nb::dict>(dict).contains(name)) return false;
    return nb::borrow(SRUNetCls).attr(name).is(own);
}

/// Everything the native loop needs, or nothing when the call must take the torch path.
struct Native {
    // params[i] is a raw pointer into the storage of tensors[i], so the kernel's updates are the
    // model's updates. The tensors and buffers are held to keep that memory alive, and the plan
    // must outlive the trainer built on it.
    cs::SruDims dims;
    std::array<nb::object, cs::kSruParams> tensors;
    std::array<double*, cs::kSruParams> params{};
    std::array<F64Buffer, cs::kSruParams> buffers;
    F64View mask, series;
    std::size_t T = 0;
    double lambda1, lambda2, lr, lr_gamma, stoppingThresh;
};

std::optional<Native> native_plan(nb::object model, nb::object trainingData, nb::object device, const Loop& L,
                                  nb::object lambda1, nb::object lambda2, nb::object lr, nb::object lr_gamma,
                                  nb::object stoppingThresh) {
    // Each refusal below returns nothing instead of raising, so the torch path runs and reports an
    // unusual argument in torch's own words. No check changes the model, which makes falling back
    // possible at any point.
    nb::object t = torch(), nn = global("nn");
    if (!model.type().is(SRUNetCls)) return std::nullopt;
    if (!own_method(model, "forward", OwnForward) || !own_method(model, "reset_recurrent_stats", OwnReset))
        return std::nullopt;
    if (!truthy(t.attr("is_grad_enabled")())) return std::nullopt;
    if (!eq(t.attr("device")(device).attr("type"), nb::str("cpu"))) return std::nullopt;
    for (nb::handle v : {lambda1.ptr(), lambda2.ptr(), lr.ptr(), lr_gamma.ptr(), stoppingThresh.ptr()})
        if (!is_real_number(v)) return std::nullopt;
    // A block of blk_size columns gives blk_size - 1 steps, each predicting the next column, so
    // fewer than 2 leaves no step and a division by zero in the loss scale. The gap is a divisor
    // in the native schedule.
    if (L.blk_size < 2 || L.lr_update_gap < 1 || L.num_features < 1 || L.predictedIdx < 0) return std::nullopt;
    Native N;
    N.lambda1 = nb::cast<double>(nb::float_(lambda1));
    N.lambda2 = nb::cast<double>(nb::float_(lambda2));
    N.lr = nb::cast<double>(nb::float_(lr));
    N.lr_gamma = nb::cast<double>(nb::float_(lr_gamma));
    N.stoppingThresh = nb::cast<double>(nb::float_(stoppingThresh));
    // Softshrink refuses negative thresholds: leave that error to the torch path.
    if (!(N.lambda1 * N.lr >= 0.0) || !(N.lambda2 * N.lr >= 0.0)) return std::nullopt;
    // Adam refuses a negative rate: that error too.
    if (!(N.lr >= 0.0)) return std::nullopt;
    // The loss record is created in the default dtype, and Record can write float32 and float64
    // only.
    nb::object dflt = t.attr("get_default_dtype")();
    if (!eq(dflt, t.attr("float32")) && !eq(dflt, float64())) return std::nullopt;

    const char* layers[] = {"lin_xr2phi", "lin_r", "lin_o", "lin_y"};
    nb::list expected;
    for (const char* name : layers) {
        nb::object layer = nb::getattr(model, name, nb::none());
        if (!layer.type().is(nn.attr("Linear"))) return std::nullopt;
        if (layer.attr("bias").is_none()) return std::nullopt;
        expected.append(layer.attr("weight"));
        expected.append(layer.attr("bias"));
    }
    // The parameters must be the layers' own tensors, in this order and with none added or shared;
    // a shared tensor would be listed once and make the count differ. Frozen ones are refused
    // because the native step updates them all, whereas torch's Adam skips a parameter without a
    // gradient.
    nb::list params(model.attr("parameters")());
    if (nb::len(params) != cs::kSruParams) return std::nullopt;
    for (std::size_t i = 0; i < cs::kSruParams; ++i) {
        nb::object p = params[i];
        if (!p.is(expected[i]) || !on_host_f64(p) || !truthy(p.attr("is_contiguous")()) ||
            !truthy(p.attr("requires_grad")))
            return std::nullopt;
        N.tensors[i] = p;
    }
    // Indices 0, 2, 4 and 6 are the weights, each of shape (outputs, inputs). The sizes come from
    // them rather than from the module's attributes, which Python code may have changed. With n =
    // 4, feedback 2, d = 3 and two scales, the first is 3 x 6 and the second 2 x 6, giving S = 6 /
    // 3 = 2.
    auto sWp = shape_of(params[0]), sWr = shape_of(params[2]), sWo = shape_of(params[4]), sWy = shape_of(params[6]);
    if (sWp.size() != 2 || sWr.size() != 2 || sWo.size() != 2 || sWy.size() != 2) return std::nullopt;
    if (!on_host_f64(trainingData) || nb::cast<long>(trainingData.attr("dim")()) != 2) return std::nullopt;
    auto sX = shape_of(trainingData);
    cs::SruDims D;
    D.n = sX[0];
    D.d = sWp[0];
    D.fb = sWr[0];
    D.fo = sWo[0];
    D.F = sWy[0];
    if (D.d == 0 || sWp[1] != D.n + D.fb || sWr[1] != sWo[1] || sWr[1] % D.d != 0 || sWy[1] != D.fo)
        return std::nullopt;
    D.S = sWr[1] / D.d;
    // The target is rows predictedIdx * F up to (predictedIdx + 1) * F of the series, and the
    // kernel reads them without a bounds check here in the loop: node 2 with F = 2 needs rows 4
    // and 5, hence n of at least 6.
    if (D.F != (std::size_t)L.num_features || (std::size_t)(L.predictedIdx + 1) * D.F > D.n) return std::nullopt;
    // The shape checks above cover the weights; this one adds the biases.
    for (std::size_t i = 0; i < cs::kSruParams; ++i) {
        auto s = shape_of(params[i]);
        std::size_t size = 1;
        for (auto v : s) size *= v;
        if (size != D.param_size(i)) return std::nullopt;
    }
    nb::object mask = model.attr("A_mask"), u_prev = model.attr("u_t_prev");
    if (!on_host_f64(mask) || !on_host_f64(u_prev) || shape_of(mask) != std::vector<std::size_t>{1, D.state()} ||
        shape_of(u_prev) != std::vector<std::size_t>{1, D.state()})
        return std::nullopt;
    if (!eq(model.attr("numScales"), nb::int_(D.S))) return std::nullopt;

    // detach().numpy() on a host tensor shares its memory, and the in-place view is needed so that
    // the native steps write into the model's parameters.
    for (std::size_t i = 0; i < cs::kSruParams; ++i) {
        N.buffers[i] = as_f64_inplace(N.tensors[i].attr("detach")().attr("numpy")());
        N.params[i] = N.buffers[i].data;
    }
    N.mask = as_f64(mask.attr("detach")().attr("numpy")());
    N.series = as_f64(trainingData.attr("detach")().attr("numpy")().attr("T"));  // T x n, row = time
    N.T = sX[1];
    N.dims = D;
    return N;
}

/// Time point index as tensor indexing reads it (negative from the end); IndexError outside.
std::size_t time_index(long long tt, std::size_t T) {
    // With T = 100, -1 gives column 99, while 100 and -101 raise.
    long long i = tt < 0 ? tt + (long long)T : tt;
    if (i < 0 || i >= (long long)T)
        raise(PyExc_IndexError,
              "index " + std::to_string(tt) + " is out of bounds for dimension 1 with size " + std::to_string(T));
    return (std::size_t)i;
}

/// Writes one loss value into the record in its own floating type.
struct Record {
    // Exactly one of f32 and f64 is set, and both point into the memory of `tensor`, which
    // therefore has to stay alive with them. Rows are iterations; column 0 is the fit error,
    // column 1 the total loss.
    nb::object tensor;
    float* f32 = nullptr;
    double* f64 = nullptr;
    double get(long long e, int c) const { return f32 ? (double)f32[e * 2 + c] : f64[e * 2 + c]; }
    void set(long long e, int c, double v) {
        if (f32)
            f32[e * 2 + c] = (float)v;
        else
            f64[e * 2 + c] = v;
    }
    /// record[e][c] = record[e][c] + v: a 0-dim sum, promoted to float64 then stored.
    void add(long long e, int c, double v) { set(e, c, get(e, c) + v); }
};

// Rows of iterations that an early stop leaves out stay zero. The cast to a float array forbids
// conversion, because a converted copy would take the writes and the returned tensor would never
// see them.
Record make_record(nb::object device, long long max_iter) {
    Record R;
    R.tensor = torch().attr("zeros")(max_iter, 2).attr("to")(device);
    nb::object array = R.tensor.attr("numpy")();
    if (eq(R.tensor.attr("dtype"), float64()))
        R.f64 = as_f64_inplace(array).data;
    else
        R.f32 = nb::cast<nb::ndarray<float, nb::c_contig, nb::device::cpu>>(array, false).data();
    return R;
}

nb::object train_native(Native& N, nb::object model, nb::object device, const Loop& L, nb::object predictedIdx) {
    Record record = make_record(device, L.max_iter);
    cs::SruTrainer trainer(N.dims, N.params, N.mask.data, N.series.data, N.T);
    const std::size_t T = N.T, steps = (std::size_t)(L.blk_size - 1);
    const std::size_t target_off = (std::size_t)L.predictedIdx * N.dims.F;
    const double scale = 1.0 / (double)(L.blk_size - 1);
    const double t1 = N.lambda1 * N.lr, t2 = N.lambda2 * N.lr;  // thresholds keep the initial rate
    const std::size_t group = (std::size_t)L.num_features;
    double lr_now = N.lr;
    long long batchCntr = 0, stoppingCntr = 0;
    std::vector<double> losses;
    bool stepped = false;
    for (long long e = 0; e < L.max_iter; ++e) {
        check_signals();  // a Ctrl-C ends training between iterations
        const double startTime = wall_clock();
        // Taken before the block, so param_delta covers the Adam step and the shrinkage together.
        trainer.snapshot();
        Block b = next_block(L, batchCntr);
        const long long stop_time = b.start + L.blk_size - 1;
        // the forward steps read columns start .. stop_time - 1, their targets one later
        std::size_t first = time_index(b.start, T);
        // The kernel gets one first row and a step count, so the columns must be consecutive after
        // negative indices are resolved. With T = 100 and blk_size 5, a start of -10 reads 90 to
        // 94 and passes; a start of -3 reaches 99 and would go on at 0, so it raises.
        for (long long tt = b.start; tt < stop_time; ++tt)
            if (time_index(tt, T) != first + (std::size_t)(tt - b.start) ||
                time_index(tt + 1, T) != first + (std::size_t)(tt + 1 - b.start))
                raise(PyExc_IndexError, "a training block wraps around the end of the series");
        // Comes after the index checks, so a first block outside the series leaves the model's
        // state as it was.
        if (!stepped) {
            model.attr("u_t_prev").attr("fill_")(0);  // the reset of the first block
            stepped = true;
        }
        double loss1, loss2, delta;
        {
            // No Python object may be touched until this scope ends; the record is written through
            // its raw pointer for that reason.
            nb::gil_scoped_release release;
            trainer.block(first, steps, target_off, scale, losses);
            double fit = 0.0;
            for (double l : losses) fit += l;
            record.set(e, 0, fit);
            trainer.adam_step(lr_now);
            // The shrinkage follows the gradient step, and both penalties and the change are
            // measured after it, on the parameters the iteration ends with. The torch path keeps
            // the same order.
            trainer.proximal(t1, t2, group);
            loss1 = N.lambda1 * trainer.l1_sum();
            loss2 = N.lambda2 * trainer.column_norm_sum();
            delta = trainer.param_delta();
        }
        // Two separate additions, as on the torch path: each is rounded to the record's type, so
        // merging them could change the last digits of a float32 record.
        record.add(e, 1, loss1);
        record.add(e, 1, loss2);
        // With a gap of 3, iterations 0 to 2 use the initial rate and iteration 3 the first
        // decayed one. The progress line below therefore shows the rate of the next iteration.
        if ((e + 1) % L.lr_update_gap == 0)  // StepLR: one decay every lr_update_gap steps
            lr_now = lr_now * N.lr_gamma;
        if (record.f32)
            record.f32[e * 2 + 1] = record.f32[e * 2 + 1] + record.f32[e * 2];
        else
            record.f64[e * 2 + 1] = record.f64[e * 2 + 1] + record.f64[e * 2];
        if (end_of_iteration(b, delta < N.stoppingThresh, stoppingCntr, startTime, [&] {
                print_progress(predictedIdx, e, nb::float_(lr_now), nb::float_(record.get(e, 1)),
                               nb::float_(record.get(e, 0)), nb::float_(delta));
            }))
            break;
    }
    if (stepped) {
        // The trainer's state dies with it, so it is copied into a new tensor for the model. The
        // step tensors such as y_t and u_t are not updated on this path.
        const std::vector<double>& u = trainer.state();
        nb::object state = torch().attr("zeros")(1, u.size(), nb::arg("dtype") = float64());
        F64Buffer out = as_f64_inplace(state.attr("numpy")());
        std::copy(u.begin(), u.end(), out.data);
        nb::setattr(model, "u_t_prev", state);
    }
    return nb::make_tuple(model, record.tensor);
}

// ---- torch path -------------------------------------------------------------------------------

nb::object train_torch(nb::object model, nb::object trainingData, nb::object device, const Loop& L,
                       nb::object predictedIdx, nb::object lambda1, nb::object lambda2, nb::object lr,
                       nb::object lr_gamma, nb::object lr_update_gap, nb::object stoppingThresh) {
    nb::object t = torch(), nn = global("nn");
    nb::object n = trainingData.attr("shape")[0];
    nb::list params(model.attr("parameters")());
    nb::list snapshot;
    for (nb::handle p : params) snapshot.append(global("deepcopy")(p.attr("data")));
    nb::object lossVec = t.attr("zeros")(L.max_iter, 2).attr("to")(device);
    nb::object mseLoss = nn.attr("MSELoss")(nb::arg("reduction") = "sum");
    nb::object optimizer = t.attr("optim").attr("Adam")(model.attr("parameters")(), nb::arg("lr") = lr);
    nb::object scheduler =
        t.attr("optim")
            .attr("lr_scheduler")
            .attr("StepLR")(optimizer, nb::arg("step_size") = lr_update_gap, nb::arg("gamma") = lr_gamma);
    optimizer.attr("zero_grad")();

    // Any network trained here needs these four layers by name, each with a weight and a bias,
    // besides forward, reset_recurrent_stats and y_t.
    nb::object xr = model.attr("lin_xr2phi"), lr_layer = model.attr("lin_r"), lo = model.attr("lin_o"),
               ly = model.attr("lin_y");
    nb::object all = all_rows();
    const long long F = L.num_features, pi = L.predictedIdx;
    nb::object scale = nb::float_(1.0 / (double)(L.blk_size - 1));
    long long batchCntr = 0, stoppingCntr = 0;
    for (long long e = 0; e < L.max_iter; ++e) {
        check_signals();  // a Ctrl-C ends training between iterations
        const double startTime = wall_clock();
        // Refills the copies allocated once before the loop.
        for (std::size_t i = 0; i < nb::len(params); ++i) snapshot[i].attr("copy_")(params[i].attr("detach")());
        Block b = next_block(L, batchCntr);
        const long long stop_time = b.start + L.blk_size - 1;
        optimizer.attr("zero_grad")();
        model.attr("reset_recurrent_stats")();
        nb::list smooth_loss_list;
        for (long long tt = b.start; tt < stop_time; ++tt) {
            // Calls forward directly, so hooks registered on the module do not run. Step tt reads
            // column tt and is compared with column tt + 1 of the predicted node.
            model.attr("forward")(trainingData[nb::make_tuple(all, nb::int_(tt))]);
            nb::object pred = t.attr("flatten")(model.attr("y_t"));
            nb::object target = trainingData[nb::make_tuple(
                nb::slice(nb::int_(pi * F), nb::int_(pi * F + F), nb::none()), nb::int_(tt + 1))];
            smooth_loss_list.append(scale * mseLoss(pred, target));
        }
        nb::object total = nb::int_(0);
        for (nb::handle l : smooth_loss_list) total = total + l;
        total.attr("backward")();
        nb::object fit = nb::int_(0);
        for (nb::handle l : smooth_loss_list) fit = fit + l.attr("item")();
        lossVec[nb::int_(e)][nb::int_(0)] = fit;
        optimizer.attr("step")();
        optimizer.attr("zero_grad")();

        nb::object t1 = lambda1 * lr, t2 = lambda2 * lr;
        // The detached tensor shares the weight's storage, so the writes below change the weight
        // itself without being recorded by autograd. Columns 0 to n - 1 take the inputs and
        // columns from n on the feedback; the feedback is shrunk entry by entry, the inputs in
        // groups per node.
        nb::object W = xr.attr("weight").attr("detach")();
        nb::object feedback = nb::make_tuple(all, nb::slice(n, nb::none(), nb::none()));
        // Softshrink moves a value toward zero by the threshold and stops there: with 0.5, 2
        // becomes 1.5 and -0.3 becomes 0.
        nb::object shrink1 = nn.attr("Softshrink")(t1);
        W[feedback] = shrink1(W[feedback]);
        for (nb::handle p : {xr.attr("bias"), lr_layer.attr("weight"), lr_layer.attr("bias"), lo.attr("weight"),
                             lo.attr("bias"), ly.attr("weight"), ly.attr("bias")}) {
            nb::object data = nb::borrow(p).attr("detach")();
            data.attr("copy_")(shrink1(data));
        }
        nb::object shrink2 = nn.attr("Softshrink")(t2);
        nb::object whole_nodes = to_int(n / nb::int_(F));
        const long long num_nodes = nb::cast<long long>(whole_nodes);
        nb::list norms;
        for (long long k = 0; k < num_nodes; ++k)
            norms.append(
                t.attr("norm")(W[nb::make_tuple(all, nb::slice(nb::int_(k * F), nb::int_((k + 1) * F), nb::none()))]));
        for (long long k = 0; k < num_nodes; ++k) {
            nb::object norm = norms[k];
            // Scales a node's block so that its norm drops by t2: norm 5 with t2 = 1 gives the
            // factor 4 / 5 = 0.8, and a norm of 0.5 gives 0, which removes the node's input
            // altogether. The clamp keeps an all-zero block from dividing 0 by 0.
            nb::object factor = shrink2(norm) / t.attr("clamp")(norm, nb::arg("min") = 1e-08);
            W[nb::make_tuple(all, nb::slice(nb::int_(k * F), nb::int_((k + 1) * F), nb::none()))].attr("mul_")(factor);
        }

        auto abs_sum = [&](nb::object x) { return t.attr("sum")(t.attr("abs")(x)); };
        // Sums the same tensors that shrink1 acted on; the input columns of W are left to the
        // column norms below.
        nb::object l1 = abs_sum(ly.attr("weight").attr("detach")());
        l1 = l1 + abs_sum(ly.attr("bias").attr("detach")());
        l1 = l1 + abs_sum(W[feedback]);
        l1 = l1 + abs_sum(xr.attr("bias").attr("detach")());
        l1 = l1 + abs_sum(lo.attr("weight").attr("detach")());
        l1 = l1 + abs_sum(lo.attr("bias").attr("detach")());
        l1 = l1 + abs_sum(lr_layer.attr("weight").attr("detach")());
        l1 = l1 + abs_sum(lr_layer.attr("bias").attr("detach")());
        // A view of the record's row, so assigning to its entries writes into lossVec.
        nb::object row = lossVec[nb::int_(e)];
        row[nb::int_(1)] = row[nb::int_(1)] + lambda1 * l1;
        nb::object col_norms = nb::int_(0);
        const long long n_cols = nb::cast<long long>(n);
        for (long long c = 0; c < n_cols; ++c)
            col_norms = col_norms + t.attr("norm")(W[nb::make_tuple(all, nb::int_(c))]);
        row[nb::int_(1)] = row[nb::int_(1)] + lambda2 * col_norms;
        optimizer.attr("zero_grad")();
        // StepLR expects to be stepped after the optimizer. It changes the rate in param_groups
        // only, not `lr`, from which the thresholds are computed.
        scheduler.attr("step")();
        row[nb::int_(1)] = row[nb::int_(1)] + row[nb::int_(0)];

        nb::object delta = nb::int_(0);
        // Adds the squared changes of the four layers' weights and biases, output layer first,
        // without taking a root: two entries that each move by 0.1 give 0.02, and that is what
        // stoppingThresh is compared with.
        for (int i : {6, 7, 0, 1, 4, 5, 2, 3}) {
            nb::object diff = params[i].attr("detach")() - snapshot[i];
            delta = delta + t.attr("sum")(diff * diff);
        }
        if (end_of_iteration(b, lt(delta, stoppingThresh), stoppingCntr, startTime, [&] {
                print_progress(predictedIdx, e, optimizer.attr("param_groups")[0]["lr"], row[nb::int_(1)],
                               row[nb::int_(0)], delta);
            }))
            break;
    }
    return nb::make_tuple(model, lossVec);
}

nb::object train_SRUNet(nb::object model, nb::object trainingData, nb::object device, nb::object numBatches,
                        nb::object batchSize, nb::object blk_size, nb::object predictedIdx, nb::object num_features,
                        nb::object max_iter, nb::object lambda1, nb::object lambda2, nb::object lr, nb::object lr_gamma,
                        nb::object lr_update_gap, nb::object staggerTrainWin, nb::object stoppingThresh,
                        nb::object verbose) {
    Loop L;
    L.numBatches = to_index(numBatches, "numBatches");
    L.batchSize = to_index(batchSize, "batchSize");
    L.blk_size = to_index(blk_size, "blk_size");
    L.predictedIdx = to_index(predictedIdx, "predictedIdx");
    L.num_features = to_index(num_features, "num_features");
    L.max_iter = to_index(max_iter, "max_iter");
    L.lr_update_gap = is_index(lr_update_gap) ? to_index(lr_update_gap, "lr_update_gap") : 0;
    // 0 and False turn staggering off, and any other value turns it on.
    L.stagger = !eq(staggerTrainWin, nb::int_(0));
    L.verbose = lt(nb::int_(0), verbose);
    std::optional<Native> native =
        native_plan(model, trainingData, device, L, lambda1, lambda2, lr, lr_gamma, stoppingThresh);
    if (native) return train_native(*native, model, device, L, predictedIdx);
    return train_torch(model, trainingData, device, L, predictedIdx, lambda1, lambda2, lr, lr_gamma, lr_update_gap,
                       stoppingThresh);
}

}  // namespace

VELORA_MODULE(m) {
    // These imports fill the module globals that global() looks up by name, and nn must be there
    // before the class is built on nn.Module.
    m.import("time");
    m.import("torch");
    m.import_from("torch", {"autograd"});
    m.import("torch.nn", "nn");
    m.import("torch.nn.functional", "F");
    m.import("numpy", "np");
    m.import("math");
    m.import_from("copy", {"deepcopy"});
    nb::object cls =
        Class(m, "SRUNet", {global("nn").attr("Module")},
              "Statistical recurrent unit network: predicts a node's next feature vector from the current\n"
              "feature vectors of all nodes, keeping exponential moving averages of a statistics vector at\n"
              "several time scales (one per decay factor in A) as its recurrent state. Float64 throughout;\n"
              "one time step per forward call.")
            .def("__init__", srunet_init,
                 {"self", "n_inp_channels", "n_out_channels", "dim_iid_stats", "dim_rec_stats",
                  "dim_rec_stats_feedback", "dim_final_stats", "A", "device"})
            .def("forward", srunet_forward, {"self", "x_t"},
                 "One time step: x_t (1-D float64 tensor of n_inp_channels) to y_t of shape (1, n_out_channels).")
            .def("reset_recurrent_stats", srunet_reset, {"self"}, "Set the recurrent state u_t_prev to zeros.")
            .def("__getstate__", srunet_getstate, {"self"})
            .finish();
    // Captured right after the class is finished, before Python code can replace a method, so that
    // they are the reference for own_method.
    SRUNetCls = keep(cls);
    OwnForward = keep(nb::object(nb::borrow(SRUNetCls).attr("forward")));
    OwnReset = keep(nb::object(nb::borrow(SRUNetCls).attr("reset_recurrent_stats")));
    m.def("train_SRUNet", train_SRUNet,
          {"model", "trainingData", "device", "numBatches", "batchSize", "blk_size", "predictedIdx", "num_features",
           "max_iter", "lambda1", "lambda2", "lr", "lr_gamma", "lr_update_gap", "staggerTrainWin", "stoppingThresh",
           "verbose"},
          "Train an SRUNet to predict node predictedIdx's next feature vector from blocks of trainingData\n"
          "(n channels x T time points), with Adam, a step learning-rate schedule, entrywise (lambda1) and\n"
          "group (lambda2) soft-thresholding, and early stopping after 10 iterations that moved the\n"
          "parameters by less than stoppingThresh. Returns (model, lossVec) with lossVec of shape\n"
          "(max_iter, 2): the fit error and the total loss of every iteration.");
}
