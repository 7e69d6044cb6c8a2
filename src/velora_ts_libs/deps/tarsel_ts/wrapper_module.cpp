// One wrapper module of the block library: built once per row of wrappers.inc, the row
// being the one whose module path is this module's name. The module body runs as the
// row reads: docstring, imports, constants, the class (its __doc__, _WRAPPED_CLASS and
// declarations, then the members of its kind), and the registration, whose result is
// bound under the class name.
#include "support/velora.h"
#include "support/keep.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace velora;

#include "velora_ts_libs/deps/tarsel_ts/wrappers.inc"

namespace {

// Builds one class from a table row and binds it in the module. The module body finds the row,
// runs its imports, creates the class with its declared constants, adds the members its kind calls
// for, and passes the result through the row's decorator if it names one. The member functions run
// later, on instances, and read the file-level handles that the module body filled in, so those
// have to be set before the first instance is made.
const Wrapper* row = nullptr;
nb::handle Cls;                                          // the registered class (what super() starts after)
// The last two stay null unless the row gives an algorithm type; fixed_algorithm_init tests for
// that before using them.
nb::handle Algorithm, AlgorithmType, DefaultConfidence;  // constants of the fixed-algorithm constructors

// ---- members of the blocks with behaviour ---------------------------------------------

nb::object fit_x(nb::object self, nb::object X, nb::object) {
    return super_(Cls, self).attr("fit")(X);
}

// The lookup starts after Cls and not after the type of self, so a subclass that inherits this
// method does not end up calling it again.
nb::object fit_xy(nb::object self, nb::object X, nb::object y) {
    return super_(Cls, self).attr("fit")(X, y);
}

// Read from the wrapped model at every access and not copied, so a refit shows at once.
nb::object precision(nb::object self) {
    return self.attr("_wrapped_model").attr("precision_");
}

nb::object covariance(nb::object self) {
    return self.attr("_wrapped_model").attr("covariance_");
}

void regression_init(nb::object self, nb::object max_error, nb::object skip, nb::object use_relative, nb::tuple args,
                     nb::dict kwargs) {
    nb::dict forwarded;
    // The three settings travel as keywords because QivoSegmenterBase takes them keyword-only.
    forwarded["max_error"] = max_error;
    forwarded["skip"] = skip;
    forwarded["use_relative"] = use_relative;
    for (auto [key, value] : kwargs) forwarded[key] = value;
    super_(Cls, self).attr("__init__")(*args, **forwarded);
}

// Returns the engine's factory itself. The segmentation base calls it with max_error, skip and
// use_relative at each transform.
nb::object regression_get_transform(nb::object) {
    return global("qivo").attr("functions").attr("segmenters").attr("regression");
}

void fixed_algorithm_init(nb::object self, nb::tuple args, nb::dict kwargs) {
    nb::dict forwarded = nb::borrow<nb::dict>(global("dict")(kwargs));
    // Written after the caller's keywords are copied, so an `algorithm` passed by the caller is
    // overridden. The confidence interval below is different: it is a default and gives way to the
    // caller's value.
    forwarded["algorithm"] = Algorithm;
    if (AlgorithmType.is_valid()) {
        forwarded["algorithm_type"] = AlgorithmType;
        if (!forwarded.contains("confidence_interval")) forwarded["confidence_interval"] = DefaultConfidence;
    }
    // The estimator mixin's own constructor is skipped; the one after it builds the
    // wrapped estimator with these keywords.
    super_(global("SKLearnEstimatorMixin"), self).attr("__init__")(*args, **forwarded);
}

/// A read-only property whose getter carries the return annotation numpy.ndarray.
template <class G> nb::object array_property(const std::string& cls, const char* name, G getter) {
    // The annotation is put on the plain function before wrapping, since it belongs to the getter
    // and not to the property object.
    nb::object f = function(name, getter, {"self"}, nullptr, cls + "." + name);
    detail::set_return_annotation(f, global("np").attr("ndarray"));
    return nb::module_::import_("builtins").attr("property")(f);
}

}  // namespace

VELORA_MODULE(m) {
    // The search does not stop at a match, so if two rows named the same module the later one
    // would be used.
    for (const Wrapper& w : kWrappers)
        if (std::strcmp(w.module, m.name()) == 0) row = &w;
    if (!row) raise(PyExc_ImportError, std::string("no wrapper is declared for module ") + m.name());
    if (row->doc) m.set("__doc__", nb::str(row->doc));
    // Has to precede the lookups below: the bases, the wrapped class, TimeSeriesType and the
    // decorator are all found among the module's globals.
    m.import_lines(row->imports);
    if (row->random_state) m.set("RANDOM_STATE", nb::int_(42));

    nb::list bases;
    for (const std::string& b : split_fields(row->bases, ',')) bases.append(global(b.c_str()));
    Class c = Class::with_bases(m, row->cls, nb::tuple(bases), row->doc);
    if (row->wrapped) c.attr("_WRAPPED_CLASS", global(row->wrapped));
    for (const std::string& line : split_fields(row->declarations, '\n')) {
        // Only the first '=' separates name from value, so a value may itself contain one.
        std::size_t eqpos = line.find('=');
        std::string name = line.substr(0, eqpos), value = line.substr(eqpos + 1);
        // The value names an enum member: SINGLE becomes TimeSeriesType.SINGLE and not the text.
        if (name == "_INTERNAL_TIMESERIES_TYPE") {
            c.attr(name.c_str(), global("TimeSeriesType").attr(value.c_str()));
        } else if (value.find('|') != std::string::npos) {
            // A bar marks a list, so "a|b" becomes ["a", "b"]; a value without one stays a single
            // text.
            nb::list names;
            for (const std::string& v : split_fields(value, '|')) names.append(nb::str(v.c_str()));
            c.attr(name.c_str(), names);
        } else {
            c.attr(name.c_str(), nb::str(value.c_str()));
        }
    }

    nb::object cls_name = nb::str(row->cls);
    switch (row->kind) {
        case Members::Plain:
            break;
        case Members::FitX:
        case Members::FitXProps:
        case Members::FitXY:
            // All three kinds accept y, as the estimator protocol expects, but only FitXY passes
            // it on; fit_x drops it.
            c.def("fit", row->kind == Members::FitXY ? fit_xy : fit_x, {"self", "X", arg("y") = none()},
                  "Fit the wrapped detector through the anomaly-detector mixin.")
                .returns("fit", cls_name);
            if (row->kind == Members::FitXProps)
                c.attr("precision_", array_property(row->cls, "precision_", precision))
                    .attr("covariance_", array_property(row->cls, "covariance_", covariance));
            break;
        case Members::Segmenter:
            c.def("__init__", regression_init,
                  {"self", "max_error", "skip", arg("use_relative") = false, varargs("args"), varkw("kwargs")},
                  "Pass the segmenter's keywords (and any further arguments) to the segmentation base.");
            c.attr("_get_transform",
                   nb::module_::import_("builtins")
                       .attr("property")(function("_get_transform", regression_get_transform, {"self"},
                                                  "The engine's regression segmenter (uncalled).",
                                                  std::string(row->cls) + "._get_transform")));
            break;
        case Members::FixedAlgo:
            // The file-level handles own no reference, so the objects are handed to keep to
            // outlive this function.
            Algorithm = keep(nb::str(row->algorithm));
            if (row->algorithm_type) {
                AlgorithmType = keep(nb::str(row->algorithm_type));
                DefaultConfidence = keep(nb::float_(0.95));
            }
            c.def("__init__", fixed_algorithm_init, {"self", varargs("args"), varkw("kwargs")},
                  row->algorithm_type
                      ? "Pass every argument through; the wrapped detector gets algorithm 'hw' of type 'additive'\n"
                        "and a confidence interval of 0.95 unless one is given."
                      : "Pass every argument through; the wrapped forecaster gets algorithm 'arima'.");
            break;
    }
    nb::object cls = c.finish();
    // The decorator is called twice over: first with identifier, description and version, then
    // what that returns is applied to the class. Its result is what gets bound and used from here
    // on.
    if (row->decorator)
        cls = global(row->decorator)(nb::str(row->identifier), nb::str(row->description), nb::str("0.0.1"))(cls);
    m.set(row->cls, cls);
    // super() needs a class that the instances really derive from, so this is the decorated result
    // and not the one finish returned. The handle is null until now, so no instance whose methods
    // use it may be made earlier.
    Cls = keep(cls);
}
