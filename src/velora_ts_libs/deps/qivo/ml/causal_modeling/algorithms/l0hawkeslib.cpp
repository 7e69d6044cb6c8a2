// L0-sparse Hawkes-Granger causal learner: input checks, decay kernels, MM updates
// and the driver L0HawkesNh. The numeric work runs in kernels/causal/hawkes; this file
// turns Python arrays into buffers, writes results back into the caller's arrays
// and raises the learner's TSError.
#include "support/velora.h"
#include "kernels/causal/hawkes.hpp"

#include <cmath>
#include <string>
#include <vector>

using namespace velora;
namespace hk = velora::causal;
using namespace nb::literals;

namespace {

// ---- small helpers -------------------------------------------------------------

[[noreturn]] void ts_error(nb::handle message) {
    // The exception class is imported at the moment of raising, so loading this module does not
    // depend on the exceptions module.
    raise(import_name("velora_ts_libs.deps.qivo.exceptions", "TSError"), message);
}
[[noreturn]] void ts_error(const char* message) {
    ts_error(nb::str(message));
}

// Calls Python's lower method, so option names are matched without regard to case and an argument
// that has no such method raises AttributeError.
std::string lower(nb::handle s) {
    return nb::cast<std::string>(s.attr("lower")());
}
bool starts(const std::string& s, const char* p) {
    // Searching backwards from position 0 can match just at the start, so this is a prefix test
    // that does not scan the rest of the string.
    return s.rfind(p, 0) == 0;
}

[[noreturn]] void shape_error(const char* what) {
    raise(PyExc_ValueError, std::string(what) + " does not match the shape of the event arrays");
}

// Only the first three letters count, in any case: "exp", "Exponential", "pow" and "power" are all
// accepted, and anything else raises TSError.
hk::Decay decay_family(nb::handle func) {
    std::string f = lower(func);
    if (starts(f, "exp")) return hk::Decay::Exp;
    if (starts(f, "pow")) return hk::Decay::Pow;
    ts_error(format("{}:undefined decay func type", func));
}

/// Positions of each type k < D as CSR, range-checked against np1.
struct CSR {
    // Positions of all types back to back. Two types at positions 0, 2 and 1, 3, 4 give pos = 0 2
    // 1 3 4.
    std::vector<int64_t> pos;
    // Starts with one zero so that the positions of type k run from off[k] up to, but not
    // including, off[k + 1]. The example above gives off = 0 2 5, and a type without events
    // repeats the previous offset.
    std::vector<std::size_t> off{0};
};
CSR csr_of(nb::handle indices_of, std::size_t D, std::size_t np1) {
    CSR c;
    for (std::size_t k = 0; k < D; ++k) {
        // ravel flattens the entry first, so index arrays of shape (n, 1) are taken as well as
        // flat ones.
        Typed<const int64_t> b = read_as<int64_t>(numpy().attr("ravel")(indices_of[k]));
        for (std::size_t j = 0; j < b.size(); ++j) {
            // The sign is tested before the cast, since a negative value would turn into a huge
            // unsigned one. Negative positions are therefore errors and do not count from the end
            // as in numpy. The kernels index raw buffers with these positions, so the check
            // belongs here.
            if (b.data[j] < 0 || static_cast<std::size_t>(b.data[j]) >= np1)
                raise(PyExc_IndexError,
                      "index " + std::to_string(b.data[j]) + " is out of bounds for the event arrays");
            c.pos.push_back(b.data[j]);
        }
        c.off.push_back(c.pos.size());
    }
    return c;
}
// Position 0 is the genesis event, which has no history, so it does not count. A set of positions
// holding nothing but 0 gives false, and the callers use this to decide whether a decay kernel is
// needed.
bool has_instances(const CSR& c) {
    for (int64_t p : c.pos)
        if (p != 0) return true;
    return false;
}

// Callers raise this when a kernel reports failure through its bool result, or when a parameter
// array is shorter than the number of types.
[[noreturn]] void type_index_error() {
    raise(PyExc_IndexError, "event type index out of bounds for the parameter arrays");
}

// ---- input checks and event history --------------------------------------------

nb::object verify_input(nb::object decayfunc, nb::object sparse_level, nb::object prior, nb::object nu_mu,
                        nb::object nu_beta, nb::object nu_A, nb::object a_mu, nb::object b_mu, nb::object a_beta,
                        nb::object b_beta) {
    // The limits are Python objects and the comparisons go through Python, so integers, floats and
    // numpy scalars are all handled alike.
    nb::object zero = nb::int_(0), one = nb::int_(1), half = nb::float_(0.5);
    std::string d = lower(decayfunc);
    if (!starts(d, "exp") && !starts(d, "pow")) ts_error(format("{}:decayfunc invalid", decayfunc));
    // The driver takes tau = log(s / (1 - s)) from this level. At 0.5 tau is 0 and the L0 penalty
    // disappears, below 0.5 it would be negative, and at 1 the division would be by zero, hence
    // the half-open range.
    if (lt(sparse_level, half) || !lt(sparse_level, one))
        ts_error(format("{}:sparse_level must be in [0.5,1)", sparse_level));
    std::string p = lower(prior);
    // Full stems are required here, while mu_form accepts shorter ones; passing this check first
    // is what makes the later readings of the prior agree.
    if (!starts(p, "gauss") && !starts(p, "gamma") && !starts(p, "gg")) ts_error(format("{}:prior invalid", prior));
    for (nb::handle v : {nu_mu, nu_beta, nu_A})
        if (le(v, zero)) ts_error("L2 strengths must be positive");
    // A shape of at least 1 keeps the a - 1 part of initialize_mu's numerator from going below
    // zero.
    for (nb::handle v : {a_mu, a_beta})
        if (lt(v, one)) ts_error("Gamma prior shape must not be less than 1");
    // A positive rate keeps the denominator of initialize_mu above zero even when all events share
    // one time.
    for (nb::handle v : {b_mu, b_beta})
        if (le(v, zero)) ts_error("Gamma prior rates must be positive");
    return nb::none();
}

// Returns the pair to be used from here on; callers must take the returned arrays, since the time
// stamps may have been converted to a new array.
nb::object verify_timeorder(nb::object timestamps, nb::object event_types, nb::object Nh) {
    nb::module_ n = numpy();
    const Py_ssize_t len_e = nb::len(event_types), len_t = nb::len(timestamps);
    if (len_e != len_t) ts_error("Length differs:timestamp and event_types");
    // The first event has no predecessor, so 5 events allow at most Nh = 4. Together with the next
    // check this also rejects an empty sequence, because -1 is less than any permitted Nh.
    if (lt(nb::int_(len_e - 1), Nh)) ts_error("Nh is too large (cannot be greater than N)");
    if (lt(Nh, nb::int_(0))) ts_error("Nh cannot be negative)");
    if (!is_instance(timestamps, n.attr("ndarray"))) ts_error("timestamps must be numpy 1D array");
    if (!is_instance(event_types, n.attr("ndarray"))) ts_error("event_types must be numpy 1D array");
    // Subtracts each time from its successor: 1, 3, 3 gives 2, 0. Equal times pass, and just a
    // negative step is an error.
    nb::object diffs = timestamps[nb::slice(nb::int_(1), nb::none(), nb::none())] -
                       timestamps[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    if (truthy(n.attr("any")(less(diffs, nb::int_(0))))) ts_error("timestamps must be time-ordered.");
    nb::object first = timestamps[0];
    // Integer and float32 time stamps are converted to float64 here, while a float64 array is
    // passed on without a copy.
    if (!is_float(first))  // numpy float64 is a float subclass
        timestamps = n.attr("array")(timestamps, "dtype"_a = "float64");
    if (!truthy(n.attr("array_equal")(timestamps, n.attr("sort")(timestamps)))) {
        nb::object idx = n.attr("argsort")(timestamps);
        timestamps = timestamps[idx];
        event_types = event_types[idx];
    }
    return nb::make_tuple(timestamps, event_types);
}

// Lists the positions before n that belong to its history, at most Nh of them. With Nh = 3, n = 5
// gives 2, 3, 4 and n = 2 gives the shorter 0, 1; n = 0 has no history and raises TSError unless
// Nh is 0 too.
nb::object history_of(nb::object n, nb::object Nh) {
    nb::module_ m = numpy();
    if (le(Nh, n)) return m.attr("arange")(n - Nh, n);
    if (lt(nb::int_(0), n) && lt(n, Nh)) return m.attr("arange")(0, n);
    ts_error(format("{}:Invalid index", n));
}

// Removes entries whose value is 0, not the entry in first place: 0, 3, 7 becomes 3, 7, while 2, 5
// stays as it is. The result is a new array and the argument is unchanged.
nb::object exclude_zeroth_instance(nb::object instance_index_array) {
    nb::module_ m = numpy();
    nb::object where = m.attr("where")(equal(instance_index_array, nb::int_(0)));
    return m.attr("delete")(instance_index_array, where);
}

// ---- decay kernels ----------------------------------------------------------------

nb::object eval_form(hk::DecayQuantity q, hk::Decay f, nb::handle beta, nb::handle u, nb::handle eta) {
    nb::module_ m = numpy();
    // The exponential forms arrive with None. Zero stands in so that the three-way broadcast below
    // has a number to work with.
    nb::object e = eta.is_none() ? nb::object(nb::float_(0.0)) : nb::borrow(eta);
    // numpy broadcasting lets the arguments differ in shape: beta of shape (3, 1) with u of shape
    // (4,) gives a 3 x 4 result. Incompatible shapes raise numpy's own error here, before the
    // kernel sees a pointer.
    nb::tuple bc = nb::borrow<nb::tuple>(m.attr("broadcast_arrays")(m.attr("asarray")(beta, "dtype"_a = "float64"),
                                                                    m.attr("asarray")(u, "dtype"_a = "float64"),
                                                                    m.attr("asarray")(e, "dtype"_a = "float64")));
    Typed<const double> b = read_as<double>(bc[0]), uu = read_as<double>(bc[1]), ee = read_as<double>(bc[2]);
    nb::object shape = bc[0].attr("shape");
    nb::object out = m.attr("empty")(shape, "dtype"_a = "float64");
    Typed<double> o = typed<double>(out);
    // The three steps of 1 tell the kernel that its inputs are packed, so it relies on read_as to
    // lay the broadcast views, which repeat elements without storing them, out as full buffers.
    hk::decay_eval(q, f, b.data, 1, uu.data, 1, ee.data, 1, o.data, o.size());
    // Scalar arguments give an array without dimensions; indexing it with an empty tuple turns it
    // into a numpy scalar, so scalars in give a scalar out.
    if (nb::len(shape) == 0) return out[nb::tuple()];
    return out;
}

template <hk::DecayQuantity Q>
nb::object dispatcher(nb::object beta, nb::object u, nb::object func, nb::object eta, nb::dict) {
    hk::Decay f = decay_family(func);
    // eta is dropped for the exponential family, so callers can pass the same arguments for either
    // family without eta having to be a valid number. The trailing dict takes up further keyword
    // arguments unread.
    return eval_form(Q, f, beta, u, f == hk::Decay::Exp ? nb::none() : eta);
}

template <hk::DecayQuantity Q> nb::object form_exp(nb::object beta, nb::object u) {
    return eval_form(Q, hk::Decay::Exp, beta, u, nb::none());
}
template <hk::DecayQuantity Q> nb::object form_pow(nb::object beta, nb::object u, nb::object eta) {
    return eval_form(Q, hk::Decay::Pow, beta, u, eta);
}

// ---- decay and baseline updates -------------------------------------------------

hk::PriorForm beta_form(nb::handle prior) {
    std::string p = lower(prior);
    if (starts(p, "gauss")) return hk::PriorForm::Gauss;
    if (starts(p, "gamma")) return hk::PriorForm::Gamma;
    if (starts(p, "gg")) return hk::PriorForm::GammaGauss;
    return hk::PriorForm::None;
}
// Takes shorter stems than beta_form: "gaus" is Gauss here and None there. verify_input demands
// the full stems, so the two agree in the driver; callers of the single update functions have to
// spell the prior out for both.
hk::PriorForm mu_form(nb::handle prior) {
    std::string p = lower(prior);
    if (starts(p, "gau")) return hk::PriorForm::Gauss;
    if (starts(p, "gam")) return hk::PriorForm::Gamma;
    if (starts(p, "gg")) return hk::PriorForm::GammaGauss;
    return hk::PriorForm::None;
}

// Common body of update_beta and update_beta3. The mode decides where the type of a history event
// comes from: the per-event index array or the table with one entry per history slot. The result
// is written into the caller's beta, which is also returned.
nb::object beta_update(hk::HistoryTypes mode, nb::object beta, nb::object decayfunc, nb::object eta, nb::object prior,
                       nb::object nu_beta, nb::object a_beta, nb::object b_beta, nb::object types_of,
                       nb::object event_types_idx, nb::object A, nb::object indices_of, nb::object qself,
                       nb::object qhist, nb::object Delta, nb::object ddtt) {
    // The history length is not passed separately; it is the number of columns of qhist, and Delta
    // must have the same number.
    const std::size_t Nh = nb::cast<std::size_t>(qhist.attr("shape")[1]);
    CopyBack<> b(beta);
    const std::size_t D = b.work.size();
    // Without types there is nothing to update, so the other arrays are not even read or checked.
    if (D == 0) return beta;
    Typed<const double> qs = read_as<double>(qself), qh = read_as<double>(qhist), De = read_as<double>(Delta),
                        dd = read_as<double>(ddtt), Am = read_as<double>(A);
    // Row count of qhist, that is the number of events with the genesis event included. The other
    // arrays are compared with it because the kernels receive bare pointers and cannot check
    // lengths themselves.
    const std::size_t np1 = qh.dim(0);
    if (qs.size() != np1) shape_error("qself");
    if (De.dim(0) != np1 || De.dim(1) != Nh) shape_error("Delta");
    if (dd.size() != np1) shape_error("ddtt");
    if (Am.shape.size() != 2 || Am.dim(0) < D) shape_error("A");
    const std::size_t Dc = Am.dim(1);
    CSR c = csr_of(indices_of, D, np1);
    // One of these two is filled according to the mode. The other keeps its default state and is
    // passed along all the same; the mode tells the kernel which to read.
    Typed<const uint64_t> ti;
    Typed<const int64_t> to;
    if (mode == hk::HistoryTypes::FromEventTypes) {
        ti = read_as<uint64_t>(event_types_idx);
        if (ti.size() != np1) shape_error("event_types_idx");
    } else {
        to = read_as<int64_t>(types_of);
        if (to.dim(0) != np1 || to.dim(1) != Nh) shape_error("types_of");
    }
    const double e = nb::cast<double>(nb::float_(eta));
    // A placeholder. The name of the decay function is resolved just when a kernel is going to
    // run, so an unknown name raises no error for a sequence without any history.
    hk::Decay f = hk::Decay::Exp;
    // kernels run for the type's own events and for every source with a span
    if (has_instances(c) || (np1 > 1 && Nh > 0)) f = decay_family(decayfunc);
    // The kernel indexes A[k, l] with row stride D; pass a compact D x D copy when A is wider.
    std::vector<double> Ak(D * D);
    for (std::size_t k = 0; k < D; ++k)
        for (std::size_t l = 0; l < D; ++l) Ak[k * D + l] = l < Dc ? Am.data[k * Dc + l] : NAN;
    std::vector<double> num(D), den(D);
    // Computes the coefficients of all types from the present beta, which the kernel reads from
    // the same working buffer that is overwritten below. Folding the two loops into one would mix
    // old and new values.
    if (!hk::beta_coefficients(mode, c.pos.data(), c.off.data(), D, Nh, np1, ti.data, to.data, b.work.data, Ak.data(),
                               qs.data, qh.data, De.data, f, e, num.data(), den.data()))
        type_index_error();
    const hk::PriorForm form = beta_form(prior);
    const double nu = nb::cast<double>(nb::float_(nu_beta)), a = nb::cast<double>(nb::float_(a_beta)),
                 bb = nb::cast<double>(nb::float_(b_beta));
    for (std::size_t k = 0; k < D; ++k)
        b.work.data[k] = hk::prior_update(num[k], den[k], nu, a, bb, form, b.work.data[k]);
    // Puts the new values into the array the caller passed in; without it the returned beta would
    // not be sure to hold them.
    b.commit();
    return beta;
}

nb::object update_beta(nb::object beta, nb::object decayfunc, nb::object eta, nb::object prior, nb::object nu_beta,
                       nb::object a_beta, nb::object b_beta, nb::object event_types_idx, nb::object A,
                       nb::object indices_of, nb::object qself, nb::object qhist, nb::object Delta, nb::object ddtt) {
    return beta_update(hk::HistoryTypes::FromEventTypes, beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta,
                       nb::none(), event_types_idx, A, indices_of, qself, qhist, Delta, ddtt);
}

// The table types_of needs one row per event and one column per history slot, the same shape as
// Delta.
nb::object update_beta3(nb::object beta, nb::object decayfunc, nb::object eta, nb::object prior, nb::object nu_beta,
                        nb::object a_beta, nb::object b_beta, nb::object types_of, nb::object event_types_idx,
                        nb::object A, nb::object indices_of, nb::object qself, nb::object qhist, nb::object Delta,
                        nb::object ddtt) {
    return beta_update(hk::HistoryTypes::FromTypesTable, beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, types_of,
                       event_types_idx, A, indices_of, qself, qhist, Delta, ddtt);
}

// Writes the new baseline into the caller's mu and returns that same object. The sums depend on
// qself and the time steps alone, so neither A nor beta is needed here.
nb::object update_mu(nb::object mu, nb::object prior, nb::object qself, nb::object indices_of, nb::object ddtt,
                     nb::object nu_mu, nb::object a_mu, nb::object b_mu) {
    CopyBack<> m(mu);
    const std::size_t D = m.work.size();
    if (D == 0) return mu;
    Typed<const double> qs = read_as<double>(qself), dd = read_as<double>(ddtt);
    if (qs.size() != dd.size()) shape_error("qself");
    // The number of types is the length of mu, so indices_of must offer an entry for each of them,
    // empty ones included.
    CSR c = csr_of(indices_of, D, qs.size());
    std::vector<double> num(D), den(D);
    hk::mu_coefficients(c.pos.data(), c.off.data(), D, qs.data, dd.data, qs.size(), num.data(), den.data());
    const hk::PriorForm form = mu_form(prior);
    const double nu = nb::cast<double>(nb::float_(nu_mu)), a = nb::cast<double>(nb::float_(a_mu)),
                 b = nb::cast<double>(nb::float_(b_mu));
    for (std::size_t k = 0; k < D; ++k)
        m.work.data[k] = hk::prior_update(num[k], den[k], nu, a, b, form, m.work.data[k]);
    // The working values reach the caller's array with this call, so it has to follow the whole
    // loop.
    m.commit();
    return mu;
}

// ---- impact matrix and L0-L2 solution ---------------------------------------------

struct Solution {
    // Three vectors of equal length for one problem. The driver iterates with x and reports
    // x_sparse as the final matrix; x_noL0 is passed on to the caller in the record.
    std::vector<double> x, x_sparse, x_noL0;
    // Count that comes back from the solver; the driver multiplies it by tau to get the sparsity
    // penalty in the likelihood.
    std::size_t l0norm = 0;
};

Solution solve_l0l2(const double* q, const double* h, std::size_t m, double tau, double nu, double eps) {
    Solution s;
    s.x.resize(m);
    s.x_sparse.resize(m);
    s.x_noL0.resize(m);
    bool strange = false;
    s.l0norm = hk::l0l2_solve(q, h, m, tau, nu, eps, s.x.data(), s.x_sparse.data(), s.x_noL0.data(), &strange);
    // An odd value inside the solver is reported with a printed message, not an exception, and the
    // solution is still returned.
    if (strange) print(nb::str("L0L2sqlog_plus_linear: strange value in log"));
    return s;
}

// The values are copied into a new numpy array, so the record stays intact when the Solution is
// overwritten in the next iteration.
nb::object f64_array(const std::vector<double>& v) {
    double* p;
    nb::object out = empty_f64(v.size(), &p);
    std::copy(v.begin(), v.end(), p);
    return out;
}

nb::dict solution_record(const Solution& s) {
    nb::dict r;
    // A numpy integer here; the closed-form branches, which build no record, give a plain Python
    // int.
    r["l0norm"] = numpy().attr("int64")(s.l0norm);
    r["x"] = f64_array(s.x);
    r["x_sparse"] = f64_array(s.x_sparse);
    r["x_noL0"] = f64_array(s.x_noL0);
    return r;
}

// Both inputs are flattened, so matrices may be passed as they are, but the solution vectors come
// back flat and the caller has to reshape them.
nb::object L0L2sqlog_plus_linear(nb::object qvec, nb::object hvec, nb::object tau, nb::object nu, nb::object epsilon) {
    Typed<const double> q = read_as<double>(numpy().attr("ravel")(qvec)),
                        h = read_as<double>(numpy().attr("ravel")(hvec));
    if (q.size() != h.size()) raise(PyExc_ValueError, "qvec and hvec differ in length");
    Solution s = solve_l0l2(q.data, h.data, q.size(), nb::cast<double>(nb::float_(tau)),
                            nb::cast<double>(nb::float_(nu)), nb::cast<double>(nb::float_(epsilon)));
    return solution_record(s);
}

// Common body of update_A and update_A3. It fills the coefficient matrices from the history, then
// solves for all D x D entries at once. The result is (A, l0norm, record), where record is None if
// tau is not positive.
nb::object A_update(hk::HistoryTypes mode, nb::object A, nb::object Q, nb::object H, nb::object types_of,
                    nb::object event_types_idx, nb::object indices_of, nb::object qhist, nb::object nu_A,
                    nb::object tau, nb::object epsilon, nb::object decayfunc, nb::object eta, nb::object beta,
                    nb::object Delta, nb::object ddtt) {
    CopyBack<> a(A);
    if (a.work.shape.size() != 2 || a.work.dim(0) != a.work.dim(1))
        raise(PyExc_ValueError, "A must be a square matrix");
    const std::size_t D = a.work.dim(0);
    const std::size_t Nh = nb::cast<std::size_t>(qhist.attr("shape")[1]);
    Typed<const double> qh = read_as<double>(qhist), De = read_as<double>(Delta), dd = read_as<double>(ddtt),
                        be = read_as<double>(beta);
    const std::size_t np1 = qh.dim(0);
    if (De.dim(0) != np1 || De.dim(1) != Nh) shape_error("Delta");
    if (dd.size() != np1) shape_error("ddtt");
    // A longer beta is accepted and its tail ignored; a shorter one would be read past its end.
    if (be.size() < D) type_index_error();
    CSR c = csr_of(indices_of, D, np1);
    Typed<const uint64_t> ti;
    Typed<const int64_t> to;
    if (mode == hk::HistoryTypes::FromEventTypes) {
        ti = read_as<uint64_t>(event_types_idx);
        if (ti.size() != np1) shape_error("event_types_idx");
    } else {
        to = read_as<int64_t>(types_of);
        if (to.dim(0) != np1 || to.dim(1) != Nh) shape_error("types_of");
    }
    hk::Decay f = hk::Decay::Exp;
    // kernels run for the type's own events and for every source with a span
    if (has_instances(c) || (np1 > 1 && Nh > 0)) f = decay_family(decayfunc);
    // These two are outputs. Just the element count is checked, so for D = 3 any array of 9
    // elements will do, and what they held before is not an input of the caller's choosing.
    CopyBack<> Qo(Q), Ho(H);
    if (Qo.work.size() != D * D || Ho.work.size() != D * D) shape_error("Q or H");
    hk::A_coefficients(mode, c.pos.data(), c.off.data(), D, Nh, np1, ti.data, to.data, be.data, qh.data, De.data, f,
                       nb::cast<double>(nb::float_(eta)), Qo.work.data, Ho.work.data);
    // The coefficients are handed to the caller before the solution starts; the solver goes on
    // reading the same working buffers.
    Qo.commit();
    Ho.commit();
    const double t = nb::cast<double>(nb::float_(tau)), nu = nb::cast<double>(nb::float_(nu_A));
    nb::object l0norm, record = nb::none();
    if (t > 0) {
        // The matrix is treated as one vector of D * D entries, so sparsity is decided over the
        // whole matrix, not row by row.
        Solution s = solve_l0l2(Qo.work.data, Ho.work.data, D * D, t, nu, nb::cast<double>(nb::float_(epsilon)));
        std::copy(s.x.begin(), s.x.end(), a.work.data);
        record = solution_record(s);
        l0norm = record["l0norm"];
    } else {
        std::vector<double> x(D * D);
        // Without an L0 penalty each entry has a direct solution, so there is no threshold and no
        // record; the count comes from the kernel's return value.
        l0norm = nb::int_(hk::A_closed_form(Qo.work.data, Ho.work.data, D * D, nu, x.data()));
        std::copy(x.begin(), x.end(), a.work.data);
    }
    a.commit();
    return nb::make_tuple(A, l0norm, record);
}

nb::object update_A(nb::object A, nb::object Q, nb::object H, nb::object event_types_idx, nb::object indices_of,
                    nb::object qhist, nb::object nu_A, nb::object tau, nb::object epsilon, nb::object decayfunc,
                    nb::object eta, nb::object beta, nb::object Delta, nb::object ddtt) {
    return A_update(hk::HistoryTypes::FromEventTypes, A, Q, H, nb::none(), event_types_idx, indices_of, qhist, nu_A,
                    tau, epsilon, decayfunc, eta, beta, Delta, ddtt);
}

nb::object update_A3(nb::object A, nb::object Q, nb::object H, nb::object types_of, nb::object event_types_idx,
                     nb::object indices_of, nb::object qhist, nb::object nu_A, nb::object tau, nb::object epsilon,
                     nb::object decayfunc, nb::object eta, nb::object beta, nb::object Delta, nb::object ddtt) {
    return A_update(hk::HistoryTypes::FromTypesTable, A, Q, H, types_of, event_types_idx, indices_of, qhist, nu_A, tau,
                    epsilon, decayfunc, eta, beta, Delta, ddtt);
}

// ---- triggering probabilities ---------------------------------------------------

nb::object update_q(nb::object qself, nb::object qhist, nb::object event_types_idx, nb::object mu, nb::object beta,
                    nb::object Delta, nb::object eta, nb::object A, nb::object decayfunc) {
    Typed<const uint64_t> ti = read_as<uint64_t>(event_types_idx);
    // The length of the type array fixes the number of events, and the other arrays are compared
    // with it.
    const std::size_t np1 = ti.size();
    const std::size_t Nh = nb::cast<std::size_t>(qhist.attr("shape")[1]);
    // A lone genesis event has no history to share out, so the arrays go back untouched, and in
    // this case the decay function name is not looked at.
    if (np1 <= 1) return nb::make_tuple(qself, qhist);
    hk::Decay f = decay_family(decayfunc);
    CopyBack<> qs(qself), qh(qhist);
    if (qs.work.size() != np1) shape_error("qself");
    if (qh.work.dim(0) != np1) shape_error("qhist");
    Typed<const double> m = read_as<double>(mu), b = read_as<double>(beta), De = read_as<double>(Delta),
                        Am = read_as<double>(A);
    if (De.dim(0) != np1 || De.dim(1) != Nh) shape_error("Delta");
    if (Am.shape.size() != 2 || Am.dim(0) != Am.dim(1)) raise(PyExc_ValueError, "A must be a square matrix");
    const std::size_t D = Am.dim(0);
    // mu and beta may be longer than the number of types but not shorter, because the kernel
    // indexes them by type.
    if (m.size() < D || b.size() < D) type_index_error();
    // On false an index in event_types_idx lies outside the parameter arrays. The error is raised
    // ahead of both commits.
    if (!hk::update_q(ti.data, np1, Nh, m.data, b.data, Am.data, D, De.data, f, nb::cast<double>(nb::float_(eta)),
                      qs.work.data, qh.work.data))
        type_index_error();
    qs.commit();
    qh.commit();
    return nb::make_tuple(qself, qhist);
}

nb::object initialize_q(nb::object timestamps, nb::object event_types_idx, nb::object Nh_, nb::object decayfunc,
                        nb::object beta, nb::object eta) {
    Typed<const double> t = read_as<double>(timestamps);
    Typed<const uint64_t> ti = read_as<uint64_t>(event_types_idx);
    const std::size_t np1 = t.size();
    // More types than time stamps are tolerated; the surplus is not used, since the kernel is
    // given the number of time stamps.
    if (ti.size() < np1) shape_error("event_types_idx");
    const std::size_t Nh = nb::cast<std::size_t>(Nh_);
    hk::Decay f = hk::Decay::Exp;
    // As in the updates, the decay function name is resolved just when there is at least one event
    // with a history slot.
    if (np1 > 1 && Nh > 0) f = decay_family(decayfunc);
    Typed<const double> b = read_as<double>(beta);
    double *qs, *qh;
    // Both arrays are created here and filled by the kernel through the raw pointers, which remain
    // valid as long as these two objects live. Neither mu nor A enters, so this can run before A
    // exists.
    nb::object qself = empty_f64(np1, &qs), qhist = empty_f64(np1, Nh, &qh);
    if (!hk::initialize_q(t.data, ti.data, np1, Nh, f, b.data, b.size(),
                          eta.is_none() ? 0.0 : nb::cast<double>(nb::float_(eta)), qs, qh))
        type_index_error();
    return nb::make_tuple(qself, qhist);
}

// ---- initial values and Gamma log-prior --------------------------------------------

nb::object initialize_mu(nb::object timestamps, nb::object event_types_idx, nb::object a_mu, nb::object b_mu) {
    Typed<const double> t = read_as<double>(timestamps);
    Typed<const uint64_t> ti = read_as<uint64_t>(event_types_idx);
    const std::size_t np1 = t.size();
    if (np1 == 0)  // timestamps[-1] of no events
        raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    // Time from the first event to the last; a single event gives 0, and then the prior rate alone
    // forms the denominator below.
    const double T = t.data[np1 - 1] - t.data[0];
    // Expects indices that run from 0 to D - 1 without gaps, as the inverse of numpy's unique
    // gives them. The bounds test in the loop keeps an index beyond that from writing outside
    // counts.
    const std::size_t D = nb::len(numpy().attr("unique")(event_types_idx));
    std::vector<double> counts(D, 0.0);
    for (std::size_t n = 0; n < ti.size(); ++n)
        if (ti.data[n] < D) counts[ti.data[n]] += 1.0;
    const double a = nb::cast<double>(nb::float_(a_mu)), b = nb::cast<double>(nb::float_(b_mu));
    double* mu;
    nb::object out = empty_f64(D, &mu);
    // Event count over elapsed time, shifted by the Gamma prior. With 4 events in a span of 10, a
    // = 1.001 and b = 0.01 this is 4.001 / 10.01, about 0.3997.
    for (std::size_t k = 0; k < D; ++k) mu[k] = ((counts[k] + a) - 1.0) / (T + b);
    return out;
}

// Starts with ones for all pairs of types. In the driver the first iteration replaces them without
// reading them, so they matter just as the reference for the first residual.
nb::object initialize_A(nb::object timestamps, nb::object event_types_idx, nb::object nu_A, nb::object tau) {
    const std::size_t D = nb::len(numpy().attr("unique")(event_types_idx));
    return numpy().attr("ones")(nb::make_tuple(D, D));
}

nb::object ln_gamma_sum(nb::object x, nb::object a, nb::object b) {
    Typed<const double> v = read_as<double>(numpy().attr("ravel")(x));
    return nb::float_(
        hk::ln_gamma_sum(v.data, v.size(), nb::cast<double>(nb::float_(a)), nb::cast<double>(nb::float_(b))));
}

// ---- learner driver ----------------------------------------------------------------

double residual(const double* x, const double* x_old, std::size_t n) {
    // Relative change measured by two inner products: x = (1, 2) and x_old = (1, 1.9) give |1 -
    // 4.8 / 5| = 0.04, and identical vectors give 0. An all-zero x gives NaN, which fails the test
    // against the threshold, so such a round does not count as converged.
    double sxx = 0.0, sxo = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sxo += x[i] * x_old[i];
        sxx += x[i] * x[i];
    }
    return std::fabs(1.0 - sxo / sxx);
}

nb::object L0HawkesNh(nb::object timestamps, nb::object event_types, nb::object Nh_, nb::object sparse_level,
                      nb::object decayfunc, nb::object prior, nb::object itr_max_, nb::object err_threshold,
                      nb::object reporting_interval, nb::object nu_mu, nb::object nu_beta, nb::object nu_A,
                      nb::object epsilon, nb::object a_mu, nb::object b_mu, nb::object a_beta, nb::object b_beta,
                      nb::object eta) {
    // The checks and initial values are looked up as module globals, while the iterations call the
    // C++ kernels directly and do not pass through the Python-visible update functions.
    nb::module_ m = numpy();
    // 1. checks
    std::vector<nb::object> pair = unpack(global("verify_timeorder")(timestamps, event_types, Nh_), 2);
    // The checked arrays replace the arguments, so everything below, including the training data
    // returned at the end, uses float64 time stamps.
    timestamps = pair[0];
    event_types = pair[1];
    global("verify_input")(decayfunc, sparse_level, prior, nu_mu, nu_beta, nu_A, a_mu, b_mu, a_beta, b_beta);
    // At least one round is needed: with a positive tau the final matrix is read from the solver's
    // record, which does not exist before the first iteration.
    if (lt(itr_max_, nb::int_(1))) ts_error(format("{}:itr_max must be at least 1", itr_max_));

    // 2. types and sizes
    nb::tuple uniq = nb::borrow<nb::tuple>(m.attr("unique")(event_types, "return_inverse"_a = true));
    nb::object event_list = uniq[0];
    // The subtraction is unsigned, so it needs at least one event; verify_timeorder has already
    // ruled out an empty sequence.
    const std::size_t np1 = nb::len(event_types), N = np1 - 1, D = nb::len(event_list);
    const std::size_t Nh = nb::cast<std::size_t>(Nh_);
    // The log-odds of the sparse level: 0.75 gives log 3, about 1.0986, and 0.5 gives 0, which
    // selects the closed-form solution without L0 penalty below.
    nb::object tau_obj = m.attr("log")(sparse_level / (nb::int_(1) - sparse_level));
    const double tau = nb::cast<double>(nb::float_(tau_obj));
    print(format("---- N(#events)={}, D(#types)={}, Nh(hist.size)={}", N, D, Nh_));

    // 3. type index of every position
    nb::object event_types_idx = m.attr("ravel")(uniq[1]).attr("astype")("uint64");
    Typed<uint64_t> ti = typed<uint64_t>(as_contiguous(event_types_idx));
    Typed<const double> t = read_as<double>(timestamps);

    // 4. history tables
    double *Delta_p, *ddtt_p;
    // Tables of time differences, one row per event and one column per history slot, plus one time
    // step per event. They depend on the data alone and stay fixed through the iterations.
    nb::object Delta = empty_f64(np1, Nh, &Delta_p), ddtt = empty_f64(np1, &ddtt_p);
    hk::history_tables(t.data, ti.data, np1, Nh, Delta_p, ddtt_p, nullptr);

    // 5. initial values
    nb::object mu = global("initialize_mu")(timestamps, event_types_idx, a_mu, b_mu);
    // np.array makes a fresh float64 copy, which gives the loop an array it may overwrite whatever
    // the initializer returned.
    mu = m.attr("array")(mu, "dtype"_a = "float64");
    // The decay starts at the baseline values. It has to be a copy, because both arrays are
    // updated in place and would otherwise overwrite each other.
    nb::object beta = mu.attr("copy")();
    nb::object A =
        m.attr("array")(global("initialize_A")(timestamps, event_types_idx, nu_A, tau_obj), "dtype"_a = "float64");
    std::vector<nb::object> q =
        unpack(global("initialize_q")(timestamps, event_types_idx, Nh_, decayfunc, "beta"_a = beta, "eta"_a = eta), 2);
    nb::object qself = m.attr("array")(q[0], "dtype"_a = "float64");
    nb::object qhist = m.attr("array")(q[1], "dtype"_a = "float64");
    print(format("---- itr_max={},residual threshold={}", itr_max_, err_threshold));
    // Turns the threshold into printed decimals: 0.0001 has log10 = -4, so digits is 5 and the
    // field width dd is 7.
    nb::object digits_obj =
        nb::module_::import_("builtins").attr("int")(m.attr("abs")(m.attr("log10")(err_threshold))) + nb::int_(1);
    const long digits = nb::cast<long>(digits_obj);
    const long dd = digits + 2;

    // These views point into the numpy arrays above, so the loop writes the results in place and
    // the arrays can be returned at the end without copying back.
    Typed<double> mu_b = typed<double>(mu), beta_b = typed<double>(beta), A_b = typed<double>(A),
                  qs_b = typed<double>(qself), qh_b = typed<double>(qhist);
    // The initializers derive the number of types on their own; this confirms that they agree with
    // D before raw pointers are used.
    if (mu_b.size() != D || beta_b.size() != D || A_b.size() != D * D) type_index_error();
    const hk::Decay f = decay_family(decayfunc);
    const double e = nb::cast<double>(nb::float_(eta));
    const double numu = nb::cast<double>(nb::float_(nu_mu)), nubeta = nb::cast<double>(nb::float_(nu_beta)),
                 nuA = nb::cast<double>(nb::float_(nu_A)), eps = nb::cast<double>(nb::float_(epsilon)),
                 amu = nb::cast<double>(nb::float_(a_mu)), bmu = nb::cast<double>(nb::float_(b_mu)),
                 abeta = nb::cast<double>(nb::float_(a_beta)), bbeta = nb::cast<double>(nb::float_(b_beta)),
                 thr = nb::cast<double>(nb::float_(err_threshold));
    const hk::PriorForm fmu = mu_form(prior), fbeta = beta_form(prior);
    const std::string pl = lower(prior);
    // The two flags choose which prior terms enter the likelihood. "gauss" sets this one, "gamma"
    // the other, and "gg" sets both.
    const bool gauss_terms = starts(pl, "gau") || (!starts(pl, "gam") && starts(pl, "gg"));
    const bool gamma_terms =
        (!starts(pl, "gau") && starts(pl, "gam")) || (!starts(pl, "gau") && !starts(pl, "gam") && starts(pl, "gg"));

    std::vector<double> mu_old(D), beta_old(D), A_old(D * D);
    for (std::size_t i = 0; i < D; ++i) {
        // Doubling makes the first residual meaningful: parameters that have not moved give |1 -
        // 2| = 1, so merely staying at the initial values in the first round is not taken for
        // convergence.
        mu_old[i] = 2 * mu_b.data[i];
        beta_old[i] = 2 * beta_b.data[i];
    }
    for (std::size_t i = 0; i < D * D; ++i) A_old[i] = 2 * A_b.data[i];
    // Work space for one round, allocated once and reused. H and S are filled by charge_sources,
    // the others by mm_coefficients.
    std::vector<double> num_mu(D), Q(D * D), H(D * D), num_beta(D), D1(D), S(D * D);
    // Every type's baseline runs over the whole window; every event charges each type's
    // compensator over its span in the histories (u, src_type), at the current beta (H, S).
    const double T = hk::observed_span(ddtt_p, np1);
    // The span and type of each event as a source are built from times and types alone, so one
    // pass before the loop serves all iterations.
    std::vector<double> u(np1);
    std::vector<uint64_t> src_type(np1);
    hk::history_sources(hk::HistoryTypes::FromEventTypes, ti.data, nullptr, Delta_p, np1, Nh, u.data(),
                        src_type.data());
    // Recomputes H and S from the present beta. It must run after each change of beta, since the
    // updates and the likelihood both assume that the two belong together.
    auto charge_sources = [&]() {
        bool ok;
        {
            // Other Python threads may run during the numeric work, so no Python object may be
            // touched inside this block. That is why failure is kept in a flag and raised after
            // the block has ended.
            nb::gil_scoped_release unlocked;
            ok = hk::source_sums(u.data(), src_type.data(), np1, D, beta_b.data, f, e, H.data(), S.data());
        }
        if (!ok) type_index_error();
    };
    // Makes H and S valid for the initial beta; the first round uses them before it reaches its
    // own refresh.
    charge_sources();
    nb::list loglik;
    Solution sol;
    nb::object l0norm = nb::int_(0), l0l2sol = nb::none();
    double loglik_total = 0.0;
    const long itr_max = nb::cast<long>(itr_max_);
    nb::object report_every = reporting_interval;

    // Each round goes through coefficients, baseline, impact matrix, decay, refreshed source sums,
    // probabilities and likelihood, in that order. The probabilities at the end of one round are
    // the input of the next.
    for (long itr = 0; itr < itr_max; ++itr) {
        // coefficients of mu, A and beta at the previous parameters: one pass over the history
        // table; H and S are those of the previous beta, still current
        bool ok;
        {
            nb::gil_scoped_release unlocked;
            // Reads the probabilities and beta left by the previous round, so it has to come
            // before any parameter is changed.
            ok = hk::mm_coefficients(ti.data, np1, Nh, D, beta_b.data, qs_b.data, qh_b.data, Delta_p, f, e,
                                     num_mu.data(), Q.data(), num_beta.data(), D1.data());
        }
        if (!ok) type_index_error();
        for (std::size_t k = 0; k < D; ++k)
            mu_b.data[k] = hk::prior_update(num_mu[k], T, numu, amu, bmu, fmu, mu_b.data[k]);
        std::size_t l0 = 0;
        // After the range check on sparse_level tau cannot be negative, so the other branch is
        // taken just for a level of 0.5.
        if (tau > 0) {
            sol = solve_l0l2(Q.data(), H.data(), D * D, tau, nuA, eps);
            // The iteration continues with x and not with x_sparse; the sparse version is picked
            // up once, after the loop.
            std::copy(sol.x.begin(), sol.x.end(), A_b.data);
            l0 = sol.l0norm;
        } else {
            l0 = hk::A_closed_form(Q.data(), H.data(), D * D, nuA, A_b.data);
        }
        for (std::size_t k = 0; k < D; ++k) {
            // Uses the matrix just updated together with S and D1 from the previous beta. For
            // D1[k] = -3, a row of A of 0.5, 2 and a row of S of 4, 1 the denominator is 3 + 2 + 2
            // = 7.
            double den = -D1[k];
            for (std::size_t l = 0; l < D; ++l) den += A_b.data[k * D + l] * S[k * D + l];
            beta_b.data[k] = hk::prior_update(num_beta[k], den, nubeta, abeta, bbeta, fbeta, beta_b.data[k]);
        }
        // probabilities and the likelihood at the new parameters
        charge_sources();
        double ll0 = 0.0;
        {
            nb::gil_scoped_release unlocked;
            // One pass with all three new parameters refreshes the probabilities for the next
            // round and adds up the event part of the likelihood, so the two are consistent with
            // each other.
            ok = hk::q_and_log_intensity(ti.data, np1, Nh, mu_b.data, beta_b.data, A_b.data, D, Delta_p, f, e,
                                         qs_b.data, qh_b.data, &ll0);
        }
        if (!ok) type_index_error();
        // Needs H at the new beta, which the call above has just provided; with the earlier H the
        // likelihood would mix two parameter sets.
        const double ll1 = -hk::compensator(T, mu_b.data, A_b.data, H.data(), D);
        double sq_mu = 0, sq_beta = 0, sq_A = 0;
        for (std::size_t k = 0; k < D; ++k) {
            sq_mu += mu_b.data[k] * mu_b.data[k];
            sq_beta += beta_b.data[k] * beta_b.data[k];
        }
        for (std::size_t i = 0; i < D * D; ++i) sq_A += A_b.data[i] * A_b.data[i];
        // The Gaussian log-prior without its constant: strength 0.1 and values 1, 2 give -0.5 *
        // 0.1 * 5 = -0.25. Leaving out the constant shifts all rounds equally.
        const double ln_gauss_mu = gauss_terms ? -0.5 * numu * sq_mu : 0.0;
        const double ln_gamma_mu = gamma_terms ? hk::ln_gamma_sum(mu_b.data, D, amu, bmu) : 0.0;
        const double ln_gauss_beta = gauss_terms ? -0.5 * nubeta * sq_beta : 0.0;
        const double ln_gamma_beta = gamma_terms ? hk::ln_gamma_sum(beta_b.data, D, abeta, bbeta) : 0.0;
        // The impact matrix has its L2 term under any prior; the prior option governs just the
        // baseline and the decay.
        const double ln_gauss_A = -0.5 * nuA * sq_A;
        // Each counted entry costs tau: at tau = 1.0986 four of them subtract about 4.394, and at
        // tau = 0 the term vanishes.
        const double ln_bernoulli_A = -tau * static_cast<double>(l0);
        const double reg = ln_gauss_mu + ln_gamma_mu + ln_gauss_beta + ln_gamma_beta + ln_gauss_A + ln_bernoulli_A;
        loglik_total = ll0 + ll1 + reg;
        // Appended before the convergence test, so the list has one value per round that ran, the
        // last one included.
        loglik.append(nb::float_(loglik_total));
        if (tau > 0) {
            // The record is replaced in each round, so after the loop it describes the last
            // solution, which is also the one A holds.
            l0l2sol = solution_record(sol);
            l0norm = l0l2sol["l0norm"];
        } else {
            l0norm = nb::int_(l0);
        }

        const double errb = residual(beta_b.data, beta_old.data(), D);
        const double errm = residual(mu_b.data, mu_old.data(), D);
        const double errA = residual(A_b.data, A_old.data(), D * D);
        // All three residuals have to fall below the threshold in the same round; a NaN in any of
        // them keeps the loop going until itr_max.
        if (errb < thr && errm < thr && errA < thr) {
            print(format("---- Converged(th={}) at itr={}", err_threshold, itr + 1));
            print(
                format("\tfinal residual(mu,beta,A)=({:.4g},{:.4g},{:.4g}),loglik={}", errm, errb, errA, loglik_total));
            break;
        }
        nb::object itr1 = nb::int_(itr + 1);
        // With an interval of 10 this reports rounds 10, 20 and so on. The first round is left out
        // even when the interval is 1.
        if (eq(itr1 % report_every, nb::int_(0)) && itr != 0) {
            // Doubled braces come out as single ones, so a width of 7 and 5 digits yield the
            // format {:7.5f} for the three residuals.
            nb::str fmt_v = format("{{:{}.{}f}}", dd, digits);
            std::string line = nb::cast<std::string>(format("{:4d}:residual(mu,beta,A)=(", itr + 1));
            line += nb::cast<std::string>(fmt_v.attr("format")(errm)) + ",";
            line += nb::cast<std::string>(fmt_v.attr("format")(errb)) + ",";
            line += nb::cast<std::string>(fmt_v.attr("format")(errA));
            line += nb::cast<std::string>(format("),loglik={}", loglik_total));
            print(nb::str(line.c_str()));
        }
        // The old values are replaced after the residuals have been taken; doing this earlier
        // would compare each parameter with itself and stop at once.
        std::copy(beta_b.data, beta_b.data + D, beta_old.begin());
        std::copy(mu_b.data, mu_b.data + D, mu_old.begin());
        std::copy(A_b.data, A_b.data + D * D, A_old.begin());
    }

    print(format("\tsparse_level={}(tau={:.4g}), nu_A={}, eps={}", sparse_level, tau_obj, nu_A, epsilon));
    print(format("\tdecayfunc={}, nu_beta={}, a_beta={}, b_beta={}", decayfunc, nu_beta, a_beta, b_beta));
    print(format("\tprior={}, nu_mu={}, a_mu={}, b_mu={}, final loglik={}", prior, nu_mu, a_mu, b_mu, loglik_total));

    // With an L0 penalty the reported matrix is the thresholded solution, otherwise a copy of the
    // iterated one, so it is an array apart from A_epsilon in both cases. The reshaped x_sparse
    // normally shares memory with the vector in l0l2sol.
    nb::object A_final = tau > 0 ? nb::object(l0l2sol["x_sparse"].attr("reshape")(D, D)) : nb::object(A.attr("copy")());
    nb::dict regularizer_params = dict_of({{"decayfunc", decayfunc},
                                           {"prior", prior},
                                           {"nu_A", nu_A},
                                           {"sparse_level", sparse_level},
                                           {"tau", tau_obj},
                                           {"epsilon", epsilon},
                                           {"nu_mu", nu_mu},
                                           {"nu_beta", nu_beta},
                                           {"a_mu", a_mu},
                                           {"b_mu", b_mu},
                                           {"a_beta", a_beta},
                                           {"b_beta", b_beta}});
    // A is the matrix to report and A_epsilon the one the iterations worked with, to which qself,
    // qhist and the likelihood belong. l0l2sol stays None when tau is 0.
    nb::dict learned_params = dict_of({{"mu", mu},
                                       {"beta", beta},
                                       {"A", A_final},
                                       {"A_epsilon", A},
                                       {"l0norm", l0norm},
                                       {"qself", qself},
                                       {"qhist", qhist},
                                       {"l0l2sol", l0l2sol},
                                       {"loglik", loglik}});
    // Holds the checked arrays, so the time stamps may be a float64 conversion of what the caller
    // passed.
    nb::dict training_data =
        dict_of({{"timestamps", timestamps}, {"event_types", event_types}, {"event_types_idx", event_types_idx}});
    return dict_of({{"event_list", event_list},
                    {"learned_params", learned_params},
                    {"regularizer_params", regularizer_params},
                    {"training_data", training_data}});
}

}  // namespace

VELORA_MODULE(m) {
    using Q = hk::DecayQuantity;
    // The default eta of 2 goes with the default power decay; with the exponential family the
    // value is still converted to a number and so must be one.
    m.def("L0HawkesNh", L0HawkesNh,
          {"timestamps", "event_types", "Nh", arg("sparse_level") = 0.75, arg("decayfunc") = "power",
           arg("prior") = "gg", arg("itr_max") = 50, arg("err_threshold") = 0.0001, arg("reporting_interval") = 10,
           arg("nu_mu") = 0.1, arg("nu_beta") = 0.1, arg("nu_A") = 0.1, arg("epsilon") = 0.01, arg("a_mu") = 1.001,
           arg("b_mu") = 0.01, arg("a_beta") = 1.01, arg("b_beta") = 0.01, arg("eta") = 2},
          "L0-sparse multivariate Hawkes-Granger causal learning by minorization-maximization.\n\n"
          "Fits a baseline intensity mu and a decay parameter beta per event type and an impact\n"
          "matrix A (A[k, l]: impact of a type-l event on type k) to one sequence whose first\n"
          "event is the genesis event; each event sees its Nh predecessors. The log-likelihood\n"
          "charges the integrated intensity of every type over the observed window: every\n"
          "baseline over the whole window, and every event on every type over its span in the\n"
          "histories of the events that follow it.\n\n"
          "Returns a dictionary with the keys 'event_list', 'learned_params',\n"
          "'regularizer_params' and 'training_data'.");
    m.def("verify_input", verify_input,
          {"decayfunc", "sparse_level", "prior", "nu_mu", "nu_beta", "nu_A", "a_mu", "b_mu", "a_beta", "b_beta"});
    m.def("verify_timeorder", verify_timeorder, {"timestamps", "event_types", "Nh"});
    m.def("history_of", history_of, {"n", "Nh"});
    m.def("exclude_zeroth_instance", exclude_zeroth_instance, {"instance_index_array"});
    // Four quantities are offered in three ways each: by family name through the dispatcher, and
    // directly for the exponential and the power form. The dispatcher versions take eta as a
    // required argument even where it is not used.
    m.def("decay", dispatcher<Q::Kernel>, {"beta", "u", "func", "eta", varkw("kwargs")});
    m.def("decay_integral", dispatcher<Q::Integral>, {"beta", "u", "func", "eta", varkw("kwargs")});
    m.def("dh_derivative", dispatcher<Q::DhDerivative>, {"beta", "u", "func", "eta", varkw("kwargs")});
    m.def("ln_decay_derivative", dispatcher<Q::LnDerivative>, {"beta", "u", "func", "eta", varkw("kwargs")});
    m.def("decay_exponential", form_exp<Q::Kernel>, {"beta", "u"});
    m.def("decay_power", form_pow<Q::Kernel>, {"beta", "u", "eta"});
    m.def("decay_integral_exponential", form_exp<Q::Integral>, {"beta", "u"});
    m.def("decay_integral_power", form_pow<Q::Integral>, {"beta", "u", "eta"});
    m.def("dh_derivative_exponential", form_exp<Q::DhDerivative>, {"beta", "u"});
    m.def("dh_derivative_power", form_pow<Q::DhDerivative>, {"beta", "u", "eta"});
    m.def("ln_decay_derivative_exponential", form_exp<Q::LnDerivative>, {"beta", "u"});
    m.def("ln_decay_derivative_power", form_pow<Q::LnDerivative>, {"beta", "u", "eta"});
    // The step functions from here on work on arrays owned by the caller and change them in place.
    // They rebuild their index lists on each call, which the driver avoids by using the kernels
    // directly.
    m.def("update_beta", update_beta,
          {"beta", "decayfunc", "eta", "prior", "nu_beta", "a_beta", "b_beta", "event_types_idx", "A", "indices_of",
           "qself", "qhist", "Delta", "ddtt"},
          "Decay update, written into beta and returned.\n\n"
          "beta[k] balances the type-k events triggered by their history (the sum of 1 - qself)\n"
          "against the beta-derivative of the log-likelihood's other terms: the log-kernels of\n"
          "the type's own events, weighted by qhist, and the type-k compensator of every event,\n"
          "whatever its type. History types are read from event_types_idx.");
    m.def("update_beta3", update_beta3,
          {"beta", "decayfunc", "eta", "prior", "nu_beta", "a_beta", "b_beta", "types_of", "event_types_idx", "A",
           "indices_of", "qself", "qhist", "Delta", "ddtt"},
          "Decay update as update_beta, reading history types from types_of.");
    m.def("update_mu", update_mu, {"mu", "prior", "qself", "indices_of", "ddtt", "nu_mu", "a_mu", "b_mu"},
          "Baseline update, written into mu and returned.\n\n"
          "mu[k] balances the type-k events attributed to the baseline (the sum of qself) against\n"
          "the observed span sum(ddtt[1:]): every baseline runs over the whole window.");
    m.def("update_A", update_A,
          {"A", "Q", "H", "event_types_idx", "indices_of", "qhist", "nu_A", "tau", "epsilon", "decayfunc", "eta",
           "beta", "Delta", "ddtt"},
          "Impact-matrix update, written into A; returns (A, l0norm, l0l2sol).\n\n"
          "Q[k, l] receives the expected number of type-k events triggered by type-l events\n"
          "(sum of qhist) and H[k, l] the integral of the type-k kernel of every type-l event over\n"
          "its span in the histories, whatever type fires in between. History types are read from\n"
          "event_types_idx.");
    m.def("update_A3", update_A3,
          {"A", "Q", "H", "types_of", "event_types_idx", "indices_of", "qhist", "nu_A", "tau", "epsilon", "decayfunc",
           "eta", "beta", "Delta", "ddtt"},
          "Impact-matrix update as update_A, reading history types from types_of.");
    // Returns a dictionary with the count and three flat vectors; it is the same solver that the
    // matrix updates use when tau is positive.
    m.def("L0L2sqlog_plus_linear", L0L2sqlog_plus_linear, {"qvec", "hvec", "tau", "nu", "epsilon"});
    m.def("update_q", update_q, {"qself", "qhist", "event_types_idx", "mu", "beta", "Delta", "eta", "A", "decayfunc"});
    m.def("initialize_q", initialize_q, {"timestamps", "event_types_idx", "Nh", "decayfunc", "beta", "eta"});
    m.def("initialize_mu", initialize_mu, {"timestamps", "event_types_idx", "a_mu", "b_mu"});
    m.def("initialize_A", initialize_A, {"timestamps", "event_types_idx", "nu_A", "tau"});
    m.def("ln_gamma_sum", ln_gamma_sum, {"x", "a", "b"});
}
