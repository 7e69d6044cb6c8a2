// ExtendedWindowAD: a windowed anomaly pipeline that scores new rows in the
// context of the rows it was trained on. fit only checks the settings, prepares
// the steps and keeps the training rows; every anomaly_score fits the whole
// pipeline on the kept rows followed by the new ones and returns the scores of
// the new rows. Both hold the object's own lock: every score refits the pipeline, so calls on one
// object take turns and threads sharing it get the scores one thread gets.
#include "support/velora.h"
#include "support/keep.h"
#include "support/locks.h"

using namespace velora;

namespace {

nb::handle Cls;

nb::object ewad_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    return holding_own_lock(self, [&]() -> nb::object {
        self.attr("_validate_estimator")();
        self.attr("_set_steps_for_fit")();
        nb::setattr(self, "trainX_", X);
        return self;
    });
}

nb::object ewad_anomaly_score(nb::object self, nb::object X, nb::object y, nb::object prediction_type) {
    (void)y, (void)prediction_type;
    return holding_own_lock(self, [&]() -> nb::object {
        nb::list parts;
        parts.append(self.attr("trainX_"));
        parts.append(X);
        nb::object newX = global("np").attr("concatenate")(parts, nb::arg("axis") = 0);
        super_(Cls, self).attr("fit")(newX);
        const long n = static_cast<long>(nb::len(X));
        nb::object errors = self.attr("training_error_");
        if (n == 0) return errors[nb::slice(nb::int_(static_cast<long>(nb::len(errors))), none(), none())];
        nb::object result = errors[nb::slice(nb::int_(-n), none(), none())];
        nb::setattr(self, "training_error_", errors[nb::slice(none(), nb::int_(-n), none())]);
        return result;
    });
}

/// The pickled (and copied) state: all but the lock.
nb::object ewad_getstate(nb::object self) {
    return without_own_lock(super_(Cls, self).attr("__getstate__")());
}

}  // namespace

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.time_series.pipeline", {"WindowAD"});
    m.import("numpy", "np");

    Cls = keep(Class(m, "ExtendedWindowAD", {global("WindowAD")},
                     "A windowed anomaly pipeline that scores new rows together with its training rows.\n\n"
                     "fit(X) keeps X as trainX_ without fitting any step; anomaly_score(X) fits the pipeline\n"
                     "on trainX_ followed by the rows of X (windows run across the join) and returns the\n"
                     "last len(X) training scores, leaving the earlier ones in training_error_.")
                   .def("fit", ewad_fit, {"self", "X", arg("y") = none()},
                        "Check the settings, prepare the steps and keep X; returns self.")
                   .def("anomaly_score", ewad_anomaly_score,
                        {"self", "X", arg("y") = none(), arg("prediction_type") = "training"},
                        "Scores of the rows of X, from the pipeline fitted on the kept rows and X together.")
                   .def("__getstate__", ewad_getstate, {"self"})
                   .finish());
}
