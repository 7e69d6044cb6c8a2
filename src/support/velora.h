// The support layer every module of velora_ts_libs is built on.
//
// A module file reads like the Python module it implements:
//
//   #include "support/velora.h"
//   using namespace velora;
//
//   // def get_max_lookback(lookback_win):
//   //     if isinstance(lookback_win, list):
//   //         return max(lookback_win)
//   //     return lookback_win
//   static nb::object get_max_lookback(nb::object lookback_win) {
//       if (is_list(lookback_win))
//           return global("max")(lookback_win);
//       return lookback_win;
//   }
//
//   // def fit(self, X, y=None):
//   //     if len(X) < self.alpha:
//   //         raise ValueError(f"{len(X)} rows, need {self.alpha}")
//   //     self.mean_ = np.mean(X[:, 0])
//   //     self.spread_ = -self.mean_ + X.max()
//   //     return self
//   static nb::object thing_fit(nb::object self, nb::object X, nb::object y) {
//       if (lt(nb::int_(nb::len(X)), self.attr("alpha")))
//           raise(PyExc_ValueError, format("{} rows, need {}", nb::len(X), self.attr("alpha")));
//       nb::object mean = global("np").attr("mean")(X[nb::make_tuple(all_rows(), 0)]);
//       nb::setattr(self, "mean_", mean);
//       nb::setattr(self, "spread_", -mean + X.attr("max")());
//       return self;
//   }
//
//   VELORA_MODULE(m) {
//       m.import("numpy", "np");
//       m.import_from("sklearn.base", {"BaseEstimator"});
//       m.set("DEFAULTS", literal(R"({"alpha": 1.0, "columns": [0, 1]})"));
//       m.def("get_max_lookback", get_max_lookback, {"lookback_win"},
//             "function to return max window");
//       Class(m, "Thing", {global("BaseEstimator")}, "docstring")
//           .def_init({"self", arg("alpha") = 1.0})   // self.alpha = alpha
//           .def("fit", thing_fit, {"self", "X", arg("y") = none()})
//           .finish();
//   }
//
// Functions and methods are C++ functions taking nb::object (or nb::tuple for
// *args, nb::dict for **kwargs, or a plain C++ type nanobind can cast to) in
// the order of their declared parameters. They are wrapped in a descriptor
// that binds like a Python function and carries __signature__, __name__,
// __qualname__, __doc__ and __module__, so inspect, scikit-learn, pickle and
// Python subclasses treat them as ordinary Python functions.
//
// Python's operators are nanobind's operators on nb::object (`a + b`, `-x`, `a[b]`,
// `~mask`) and len is nb::len; what nanobind does not spell (str, int, slices, f-strings,
// element-wise comparisons, dict literals, `raise ... from ...`) is in py.h. The layer by concern:
//   module.h  start-up, functions, classes, the running module's globals and output
//   py.h      Python semantics for function bodies (errors, tests, conversions, iteration)
//   numpy.h   arrays for kernels (float64/int64 views, typed views with dtype dispatch)
//   compat.h  the installed libraries' current spelling of documented calls
//   net.h     where a credential may be sent
//   constructors.h  declared constructors (Class::def_init)
//   keep.h    objects file-statics hold, let go at interpreter exit
//   mro.h     whether a look-up reaches a class's own function
#pragma once

#include "support/compat.h"
#include "support/module.h"
#include "support/net.h"
#include "support/numpy.h"
#include "support/py.h"

#include "support/constructors.h"
