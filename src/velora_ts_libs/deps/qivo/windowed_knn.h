// The engine's windowed k-nearest-neighbour anomaly detector, registered in
// velora_ts_libs.deps.qivo.forecasters by register_windowed_knn(m):
//
//   windowed_knn_anomaly_detector(confidence_interval=0.95, k_nearest_windows=1, min_windows=2,
//                                 regular_interval=1, window_size=4, history_length=-1,
//                                 interpolator=None) -> WindowedKnnDetector
//   WindowedKnnDetector.is_anomaly(timestamp, value) -> (is_anomaly, score)
//       learns the value and judges it: the score is the mean distance of the window the value
//       closes to its k nearest earlier non-overlapping windows (NaN while fewer than
//       max(min_windows, k) exist); it is an anomaly above the confidence_interval quantile
//       of the earlier scores. history_length <= 0 keeps every earlier window. With a truthy
//       regular_interval and interpolator "linear" or "previous", steps missing from the
//       stream (by the spacing of its first two time stamps) are filled before the value; a
//       time stamp that is not a finite number fills nothing and leaves last_time_updated.
//   reset_detector(); copy.copy / copy.deepcopy; pickle.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "kernels/engine/knn_detector.hpp"
#include "support/interrupt.h"
#include "support/velora.h"

namespace velora::qivo_knn {

namespace eng = velora::engine;

struct KnnDetector {
    std::unique_ptr<eng::WindowedKnnDetector> d;

    nb::tuple is_anomaly(double timestamp, double value) {
        // a fill of the steps missing before the timestamp may be as long as the history
        const eng::KnnOutcome r =
            interruptible([&](kernels::Interrupt& interrupt) { return d->update(timestamp, value, interrupt); });
        return nb::make_tuple(nb::bool_(r.anomaly), nb::float_(r.score));
    }
};

inline const char* interpolation_name(eng::Interpolation i) {
    switch (i) {
        case eng::Interpolation::Linear:
            return "linear";
        case eng::Interpolation::Previous:
            return "previous";
        default:
            return nullptr;
    }
}

inline eng::Interpolation interpolation_of(nb::handle h) {
    if (h.is_none()) return eng::Interpolation::None;
    const std::string s = nb::cast<std::string>(nb::str(h));
    if (s == "linear") return eng::Interpolation::Linear;
    if (s == "previous") return eng::Interpolation::Previous;
    raise(PyExc_ValueError, "interpolator must be None, 'linear' or 'previous', not '" + s + "'");
}

/// A whole number (an int, or a float without a fraction) of magnitude at most `limit`.
inline long whole(nb::handle h, const char* name, double limit = 2147483647.0) {
    const double v = nb::cast<double>(to_float(h));
    if (!std::isfinite(v) || v != std::floor(v)) raise(PyExc_ValueError, std::string(name) + " must be a whole number");
    if (std::fabs(v) > limit)
        raise(PyExc_ValueError, std::string(name) + " must lie between -" + std::to_string((long long)limit) + " and " +
                                    std::to_string((long long)limit));
    return long(v);
}

inline nb::object windowed_knn_anomaly_detector(nb::object confidence_interval, nb::object k_nearest_windows,
                                                nb::object min_windows, nb::object regular_interval,
                                                nb::object window_size, nb::object history_length,
                                                nb::object interpolator) {
    auto* k = new KnnDetector;
    try {
        k->d = std::make_unique<eng::WindowedKnnDetector>(
            nb::cast<double>(global("float")(confidence_interval)), int(whole(k_nearest_windows, "k_nearest_windows")),
            int(whole(min_windows, "min_windows")), truthy(regular_interval), int(whole(window_size, "window_size")),
            whole(history_length, "history_length", 1e15), interpolation_of(interpolator));
    } catch (std::invalid_argument& e) {
        delete k;
        raise(PyExc_ValueError, e.what());
    } catch (...) {
        delete k;
        throw;
    }
    return nb::cast(k, nb::rv_policy::take_ownership);
}

inline nb::object copy_of(const KnnDetector& k) {
    auto* c = new KnnDetector;
    c->d = std::make_unique<eng::WindowedKnnDetector>(*k.d);
    return nb::cast(c, nb::rv_policy::take_ownership);
}

inline void register_windowed_knn(Module& m) {
    nb::class_<KnnDetector>(m.ptr(), "WindowedKnnDetector",
                            "Windowed k-nearest-neighbour anomaly detector of a stream.")
        .def("is_anomaly", &KnnDetector::is_anomaly, nb::arg("timestamp"), nb::arg("value"),
             "Learn the value observed at the timestamp and judge it: (is_anomaly, score).")
        .def(
            "reset_detector", [](KnnDetector& k) { k.d->reset(); }, "Forget every value; keep the settings.")
        .def("__copy__", [](const KnnDetector& k) { return copy_of(k); })
        .def(
            "__deepcopy__", [](const KnnDetector& k, nb::handle) { return copy_of(k); }, nb::arg("memo"))
        .def("__getstate__",
             [](const KnnDetector& k) {
                 const auto v = k.d->save();
                 return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
             })
        .def("__setstate__",
             [](KnnDetector& k, nb::handle state) {
                 if (!is_bytes(state)) raise(PyExc_TypeError, "detector state must be bytes");
                 nb::bytes b = nb::borrow<nb::bytes>(state);
                 if (b.size() % sizeof(double)) raise(PyExc_ValueError, "corrupt detector state");
                 std::vector<double> v(b.size() / sizeof(double));
                 if (!v.empty())  // an empty vector's data() may be null, which memcpy must not get
                     std::memcpy(v.data(), b.c_str(), b.size());
                 std::unique_ptr<eng::WindowedKnnDetector> d;
                 try {
                     d = eng::WindowedKnnDetector::load(v.data(), v.size());
                 } catch (std::invalid_argument& e) {
                     raise(PyExc_ValueError, e.what());
                 }
                 new (&k) KnnDetector();
                 k.d = std::move(d);
             })
        .def_prop_ro("confidence_interval", [](const KnnDetector& k) { return k.d->confidence(); })
        .def_prop_ro("k_nearest_windows", [](const KnnDetector& k) { return k.d->k(); })
        .def_prop_ro("min_windows", [](const KnnDetector& k) { return k.d->min_windows(); })
        .def_prop_ro("regular_interval", [](const KnnDetector& k) { return k.d->regular_interval(); })
        .def_prop_ro("window_size", [](const KnnDetector& k) { return k.d->window(); })
        .def_prop_ro("history_length", [](const KnnDetector& k) { return k.d->history(); })
        .def_prop_ro("interpolator",
                     [](const KnnDetector& k) -> nb::object {
                         const char* n = interpolation_name(k.d->interpolation());
                         return n ? nb::object(nb::str(n)) : nb::none();
                     })
        .def_prop_ro("number_of_points", [](const KnnDetector& k) { return k.d->count(); })
        .def_prop_ro("last_time_updated", [](const KnnDetector& k) { return k.d->last_time(); });
    m.def(
        "windowed_knn_anomaly_detector", windowed_knn_anomaly_detector,
        {arg("confidence_interval") = 0.95, arg("k_nearest_windows") = 1, arg("min_windows") = 2,
         arg("regular_interval") = 1, arg("window_size") = 4, arg("history_length") = -1, arg("interpolator") = none()},
        "A new windowed k-nearest-neighbour anomaly detector (see WindowedKnnDetector).");
}

}  // namespace velora::qivo_knn
