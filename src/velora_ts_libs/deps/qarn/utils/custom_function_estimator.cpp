// Estimator faces for things that lack one, so that a model-serving deployment
// can host them: a user function (`CustomFunctionEstimator`) and a pipeline made
// only of transformers (`TransformerPipelineDeployer`).
#include "support/velora.h"
#include "support/sklearn_roles.h"
#include "support/errors.h"

using namespace velora;

/// Stored keyword mapping: the argument itself, or a new empty dict for None and
/// other false values. A dict is kept as given even when empty, so an object
/// rebuilt from its parameters (sklearn's clone) holds the very object it was given.
static nb::object keyword_mapping(nb::object value) {
    if (is_dict(value) || truthy(value)) return value;
    return nb::dict();
}

/// List and array input becomes a data frame with the configured labels; any
/// other input passes unchanged.
static nb::object prepare_frame(nb::handle self, nb::object X) {
    nb::object np = global("np");
    if (!is_list(X) && !is_instance(X, np.attr("ndarray"))) return X;
    nb::object frame = global("pd").attr("DataFrame")(X);
    nb::object column_names = self.attr("column_names");
    if (truthy(column_names)) {
        if (!eq(nb::int_(nb::len(column_names)), nb::tuple(nb::object(frame.attr("shape")))[1]))
            raise(PyExc_Exception, "Size of column_names must be equal to n_features in the input");
        nb::setattr(frame, "columns", column_names);
    }
    return frame;
}

/// A data frame result as a 2-D array whose row 0 holds its column labels.
static nb::object label_row_array(nb::object result) {
    nb::object pd = global("pd");
    nb::list labels = nb::list(nb::object(result.attr("columns")));
    nb::list rows;
    rows.append(labels);
    nb::object head = pd.attr("DataFrame")(rows, nb::arg("columns") = labels);
    nb::object combined = pd.attr("concat")(nb::make_tuple(head, result), nb::arg("ignore_index") = true);
    return combined.attr("values");
}

/// func(X, **mapping) through a fresh dict, with the interpreter's error for a non-mapping.
static nb::object call_with_keywords(nb::handle func, nb::handle X, nb::handle mapping) {
    nb::dict kwargs;
    if (!is_dict(mapping) && !nb::hasattr(mapping, "keys")) {
        std::string prefix;
        if (nb::hasattr(func, "__qualname__")) prefix = std::string(nb::str(func.attr("__qualname__")).c_str()) + "() ";
        raise(PyExc_TypeError, prefix + "argument after ** must be a mapping, not " + type_name(mapping));
    }
    kwargs.update(mapping);
    nb::object args = nb::make_tuple(X);
    return func(*args, **kwargs);
}

// ---- CustomFunctionEstimator -------------------------------------------------

static void cfe_init(nb::object self, nb::object custom_function, nb::object custom_function_args,
                     nb::object column_names) {
    nb::setattr(self, "custom_function", custom_function);
    nb::setattr(self, "custom_function_args", keyword_mapping(custom_function_args));
    nb::setattr(self, "column_names", column_names);
}

/// fit(X, y=None) of both estimators: nothing to learn.
static nb::object nothing_to_learn(nb::object self, nb::object, nb::object) {
    return self;
}

static nb::object cfe_predict(nb::object self, nb::object X) {
    nb::object frame = prepare_frame(self, X);
    nb::object result = call_with_keywords(self.attr("custom_function"), frame, self.attr("custom_function_args"));
    if (is_instance(result, global("pd").attr("DataFrame"))) return label_row_array(result);
    return result;
}

// ---- TransformerPipelineDeployer ---------------------------------------------

static void tpd_init(nb::object self, nb::object sk_pipeline, nb::object predict_params, nb::object column_names) {
    nb::setattr(self, "pipeline", sk_pipeline);
    nb::setattr(self, "predict_params", keyword_mapping(predict_params));
    nb::setattr(self, "column_names", column_names);
}

// The constructor parameter is kept as `pipeline` (the name pickles hold); this
// alias lets get_params, set_params, clone and repr find it by its parameter name.
static nb::object tpd_get_sk_pipeline(nb::object self) {
    return self.attr("pipeline");
}
static void tpd_set_sk_pipeline(nb::object self, nb::object value) {
    nb::setattr(self, "pipeline", value);
}

static nb::object tpd_transform(nb::object self, nb::object X) {
    nb::object frame = prepare_frame(self, X);
    nb::object result =
        call_with_keywords(self.attr("pipeline").attr("fit_transform"), frame, self.attr("predict_params"));
    if (is_tuple(result)) return nb::borrow<nb::tuple>(result)[0];
    if (is_instance(result, global("pd").attr("DataFrame"))) return label_row_array(result);
    return result;
}

/// The one-entry failure dict {str(error): repr(error)}; the failure is logged too.
static nb::object failure_dict(const nb::python_error& e) {
    nb::object error = nb::borrow(e.value());
    nb::str text = nb::str(error);
    nb::str representation = nb::repr(error);
    logger().attr("error")("transformer pipeline failed: %s", representation);
    nb::dict failure;
    failure[text] = representation;
    return failure;
}

static nb::object tpd_score(nb::object self, nb::object X) {
    try {
        return tpd_transform(self, X);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return failure_dict(e);
    } catch (const std::exception&) {
        // A C++-side failure becomes the matching Python error and is reported alike.
        detail::set_python_error_from_current_exception();
        nb::python_error e;
        if (!is_exception(e)) throw e;
        return failure_dict(e);
    }
}

static nb::object tpd_predict(nb::object self, nb::object X) {
    return self.attr("score")(X);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.base", {"BaseEstimator"});

    Class(m, "CustomFunctionEstimator", {global("BaseEstimator")},
          "Estimator that serves a user function.\n\n"
          "predict(X) calls custom_function(X, **custom_function_args); list and array input\n"
          "becomes a pandas DataFrame first, and a DataFrame result is returned as an array\n"
          "whose first row holds the column labels.\n\n"
          "Parameters\n----------\n"
          "custom_function : callable, called with the prepared table and the keyword arguments.\n"
          "custom_function_args : dict, default=None, keyword arguments of custom_function.\n"
          "column_names : list, default=None, column labels given to list and array input.")
        .def("__init__", cfe_init,
             {"self", "custom_function", arg("custom_function_args") = none(), arg("column_names") = none()})
        .def("fit", nothing_to_learn, {"self", "X", arg("y") = none()},
             "Nothing to learn; returns self."
             "\n\ny : ignored\n    Not used, present for API consistency (a pipeline passes its y on).")
        .def("predict", cfe_predict, {"self", "X"}, "Result of the user function on X.")
        .finish();
    declare_stateless(global("CustomFunctionEstimator"));

    Class(m, "TransformerPipelineDeployer", {global("BaseEstimator")},
          "Model that serves a pipeline made only of transformers.\n\n"
          "predict(X) fits the pipeline on X and returns the transformed data; list and array\n"
          "input becomes a pandas DataFrame first, and a DataFrame result is returned as an array\n"
          "whose first row holds the column labels. A failure is returned as a one-entry dict\n"
          "{str(error): repr(error)} instead of being raised.\n\n"
          "Parameters\n----------\n"
          "sk_pipeline : sklearn Pipeline of transformers (kept as the attribute pipeline).\n"
          "predict_params : dict, default=None, keyword arguments of the pipeline's fit_transform.\n"
          "column_names : list, default=None, column labels given to list and array input.")
        .def("__init__", tpd_init,
             {"self", "sk_pipeline", arg("predict_params") = none(), arg("column_names") = none()})
        .def("fit", nothing_to_learn, {"self", "X", arg("y") = none()},
             "Nothing to learn (the pipeline is fitted when scoring); returns self."
             "\n\ny : ignored\n    Not used, present for API consistency (a pipeline passes its y on).")
        .def("score", tpd_score, {"self", "X"},
             "Fit the pipeline on X and return the transformed data, or {str(error): repr(error)}.")
        .def("predict", tpd_predict, {"self", "X"}, "Same as score(X).")
        .def_property("sk_pipeline", tpd_get_sk_pipeline, tpd_set_sk_pipeline, "The pipeline (alias of pipeline).")
        .finish();
    declare_stateless(global("TransformerPipelineDeployer"));
}
