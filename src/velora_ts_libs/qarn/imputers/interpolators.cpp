// Interpolation imputers: every missing cell of a column takes the value of a
// curve through the column's observed cells, along the time column (or the row
// number when there is none). Cells before the first or after the last observed
// cell are left to the forward/backward fill of enable_fillna.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

/// Interpolation rules, one per class.
enum class Curve { Linear, Quadratic, Cubic, Polynomial, Spline, Akima, Barycentric };

struct ClassRow {
    const char* name;
    Curve kind;
    long default_order;  // 0: the class takes no order
    const char* doc;
};

// The interpolation imputers, in the module's class order. PreMLImputer, the
// base of the others, interpolates linearly.
const ClassRow kClasses[] = {
    {"PolynomialImputer", Curve::Polynomial, 5,
     "Interpolation by a spline of degree `order` through the observed cells."},
    {"SplineImputer", Curve::Spline, 3, "Interpolation by a smoothing-free spline of degree `order` (at most 5)."},
    {"CubicImputer", Curve::Cubic, 0, "Interpolation by a cubic spline."},
    {"QuadraticImputer", Curve::Quadratic, 0, "Interpolation by a quadratic spline."},
    {"AkimaImputer", Curve::Akima, 0, "Interpolation by Akima's piecewise cubic curve."},
    {"LinearImputer", Curve::Linear, 0, "Linear interpolation between the neighbouring observed cells."},
    {"BaryCentricImputer", Curve::Barycentric, 0,
     "Interpolation by the polynomial through the (up to) three observed cells on each side of a gap,\n"
     "evaluated in barycentric form."},
};

const long kBarycentricSide = 3;  // observed cells taken on each side of a gap

Curve curve_of(nb::handle self) {
    return static_cast<Curve>(nb::cast<int>(self.attr("_interpolation")));
}

/// Barycentric weights of the distinct nodes x: w_i = 1 / prod_{k != i} c (x_i - x_k), with
/// c = 4 / (max x - min x) against overflow, the factors taken in node order. scipy computes the
/// same product in a random order of the nodes, so its values would change in the last bits from
/// one call to the next.
nb::object barycentric_weights(nb::object x) {
    nb::object np = global("np"), all = all_rows();
    nb::object c = nb::float_(4.0) / (x.attr("max")() - x.attr("min")());
    nb::object d = (x[nb::make_tuple(all, none())] - x[nb::make_tuple(none(), all)]) * c;
    np.attr("fill_diagonal")(d, 1.0);
    return nb::float_(1.0) / np.attr("prod")(d, "axis"_a = 1);
}

/// Values of the curve of `kind` through (x, y) (x increasing, n points) at `at`.
nb::object curve(Curve kind, long order, nb::object x, nb::object y, nb::object at) {
    nb::object np = global("np"), ip = global("interpolate");
    const long n = static_cast<long>(nb::len(x));
    auto linear = [&]() { return np.attr("interp")(at, x, y); };
    switch (kind) {
        case Curve::Linear:
            return linear();
        case Curve::Quadratic:
            if (n < 3) return linear();
            return ip.attr("interp1d")(x, y, "kind"_a = "quadratic")(at);
        case Curve::Cubic:
            if (n < 4) return linear();
            return ip.attr("interp1d")(x, y, "kind"_a = "cubic")(at);
        case Curve::Polynomial: {
            long k = order < n - 1 ? order : n - 1;
            if (k <= 1) return linear();
            return ip.attr("make_interp_spline")(x, y, "k"_a = k)(at);
        }
        case Curve::Spline: {
            long k = order < 5 ? order : 5;
            if (k > n - 1) k = n - 1;
            if (k <= 1) return linear();
            return ip.attr("UnivariateSpline")(x, y, "k"_a = k, "s"_a = 0)(at);
        }
        case Curve::Akima:
            if (n < 3) return linear();
            return ip.attr("Akima1DInterpolator")(x, y)(at);
        case Curve::Barycentric: {
            // One local polynomial per gap: the observed neighbours of the gap only,
            // since a polynomial through every observed cell swings wildly.
            nb::object out = np.attr("empty")(nb::len(at));
            nb::object right = np.attr("searchsorted")(x, at);
            nb::object gaps = np.attr("unique")(right);
            for (nb::handle g : gaps) {
                long r = nb::cast<long>(g);
                long lo = r - kBarycentricSide < 0 ? 0 : r - kBarycentricSide;
                long hi = r + kBarycentricSide > n ? n : r + kBarycentricSide;
                nb::object sel = nb::slice(nb::int_(lo), nb::int_(hi), nb::none());
                nb::object here = equal(right, g);
                nb::object nodes = x[sel];
                out[here] = ip.attr("BarycentricInterpolator")(nodes, y[sel], "wi"_a = barycentric_weights(nodes))(
                    at[here]);
            }
            return out;
        }
    }
    return linear();
}

/// Each column of `data` with its gaps inside the observed span interpolated.
nb::object interpolation_impute(nb::object self, nb::object data, nb::object time) {
    nb::object np = global("np");
    const Curve kind = curve_of(self);
    const long order = kind == Curve::Polynomial || kind == Curve::Spline
                           ? nb::cast<long>(global("operator").attr("index")(self.attr("order")))
                           : 0;
    nb::object filled = data.attr("copy")();
    const long rows = nb::cast<long>(data.attr("shape")[0]), cols = nb::cast<long>(data.attr("shape")[1]);
    nb::object t = time.is_none() ? np.attr("arange")(rows, "dtype"_a = np.attr("float64")) : time;
    nb::object all = all_rows();
    for (long j = 0; j < cols; ++j) {
        nb::object y = data[nb::make_tuple(all, nb::int_(j))];
        nb::object missing = np.attr("isnan")(y);
        nb::object known = ~missing & ~np.attr("isnan")(t);
        if (!truthy(missing.attr("any")()) || nb::cast<long>(known.attr("sum")()) < 2)
            continue;  // nothing to fill, or no curve through fewer than two cells
        // Observed points ordered by time, one per time stamp.
        nb::object xs = t[known], ys = y[known];
        nb::object order_idx = np.attr("argsort")(xs, "kind"_a = "stable");
        xs = xs[order_idx];
        ys = ys[order_idx];
        nb::object uniq = np.attr("unique")(xs, "return_index"_a = true);
        nb::object first = uniq[1];
        xs = xs[first];
        ys = ys[first];
        if (nb::len(xs) < 2) continue;
        nb::object at_rows = np.attr("flatnonzero")(missing & ~np.attr("isnan")(t));
        nb::object at = t[at_rows];
        nb::object inside = greater_equal(at, xs[nb::int_(0)]) & less_equal(at, xs[nb::int_(-1)]);
        at_rows = at_rows[inside];
        if (nb::len(at_rows) == 0) continue;
        nb::object values = curve(kind, order, xs, ys, at[inside]);
        filled[nb::make_tuple(at_rows, nb::int_(j))] = values;
    }
    return filled;
}

const char* kParameters =
    "\n\nParameters\n----------\n"
    "time_column : int, default=-1\n    Position of the time column (the interpolation axis); -1: the row number.\n"
    "missing_values : float, default=np.nan\n    Marker of a missing cell.\n"
    "enable_fillna : bool, default=True\n    Fill the cells outside the observed span forward, then backward.";

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("operator");
    m.import_from("scipy", {"interpolate"});
    m.import_from("velora_ts_libs.qarn.imputers.base", {"TimeSeriesImputer"});

    nb::object nan = global("np").attr("nan");
    static std::string premldoc =
        std::string("Linear interpolation imputer, the initial fill of the model imputers.") + kParameters;
    Class(m, "PreMLImputer", {global("TimeSeriesImputer")}, premldoc.c_str())
        .def_init({"self", arg("time_column") = -1, arg("missing_values") = nan, arg("enable_fillna") = true})
        .def("_impute", interpolation_impute, {"self", "data", "time"})
        .attr("_interpolation", nb::int_(static_cast<int>(Curve::Linear)))
        .finish();

    static std::string docs[std::size(kClasses)];
    for (std::size_t i = 0; i < std::size(kClasses); ++i) {
        const ClassRow& row = kClasses[i];
        docs[i] = std::string(row.doc) + kParameters;
        if (row.default_order)
            docs[i] += "\norder : int, default=" + std::to_string(row.default_order) + "\n    Degree of the spline.";
        Class c(m, row.name, {global("PreMLImputer")}, docs[i].c_str());
        Params params = {"self", arg("time_column") = -1, arg("missing_values") = nan, arg("enable_fillna") = true};
        if (row.default_order) params.push_back(arg("order") = row.default_order);
        c.def_init(std::move(params));
        c.attr("_interpolation", nb::int_(static_cast<int>(row.kind))).finish();
    }
}
