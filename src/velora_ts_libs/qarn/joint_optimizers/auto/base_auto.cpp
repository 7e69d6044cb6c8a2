// Abstract bases of the automatic pipelines. `QARNAutoPipeline` keeps the
// settings of a search and the best estimator found so far, and serves fit,
// predict and predict_proba through that estimator; the search itself lives in
// the concrete subclasses.
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;

// Filled in by the module body once the class is built. pipeline_get_params needs the class itself
// to start its super() lookup, so that method works only after the module body has run.
static nb::handle AutoPipeline;

/// Python truth value of an object (errors of __bool__/__len__ propagate).
static bool listed(nb::handle names, const char* name) {
    // A pure membership test on the listing that dir() returned. It never touches the attribute,
    // so a property that raises when read does no harm here.
    return contains(names, nb::str(name));
}

// Declared noreturn so that pipeline_predict_proba can end on this call without a return value.
// The text is looked up by its identifier at the moment of raising, and the error is a plain
// Exception, so callers cannot catch anything narrower.
[[noreturn]] static void raise_message(const char* message_id) {
    raise(PyExc_Exception, global("Messages").attr("get_message")(nb::arg("message_id") = message_id));
}

// ---- QARNAuto ----------------------------------------------------------------

static void auto_fit(nb::object, nb::object, nb::object, nb::dict) {}
// Both bodies are empty because they are registered as abstract below: a subclass that leaves one
// out cannot be instantiated.
static void auto_predict(nb::object, nb::object) {}

// ---- QARNAutoPipeline --------------------------------------------------------

static void pipeline_init(nb::object self, nb::object level, nb::object save_prefix, nb::object execution_platform,
                          nb::object cv, nb::object scoring, nb::object stages, nb::object execution_time_per_pipeline,
                          nb::object num_options_per_pipeline_for_random_search,
                          nb::object num_option_per_pipeline_for_intelligent_search, nb::object total_execution_time,
                          nb::object bayesian_paramgrid, nb::object rbopt_paramgrid, nb::object param_grid,
                          nb::object execution_round, nb::dict kwarg) {
    // Each setting is stored under the name of its constructor parameter, because scikit-learn's
    // get_params reads every parameter back through the attribute of the same name. Renaming one
    // side alone breaks get_params and clone. No value is checked here.
    nb::setattr(self, "level", level);
    nb::setattr(self, "save_prefix", save_prefix);
    nb::setattr(self, "execution_platform", execution_platform);
    nb::setattr(self, "cv", cv);
    nb::setattr(self, "scoring", scoring);
    nb::setattr(self, "stages", stages);
    nb::setattr(self, "execution_time_per_pipeline", execution_time_per_pipeline);
    nb::setattr(self, "num_options_per_pipeline_for_random_search", num_options_per_pipeline_for_random_search);
    nb::setattr(self, "num_option_per_pipeline_for_intelligent_search", num_option_per_pipeline_for_intelligent_search);
    nb::setattr(self, "total_execution_time", total_execution_time);
    nb::setattr(self, "bayesian_paramgrid", bayesian_paramgrid);
    nb::setattr(self, "rbopt_paramgrid", rbopt_paramgrid);
    nb::setattr(self, "execution_round", execution_round);
    // Bookkeeping of the subclasses' search.
    nb::setattr(self, "_top_k_bottom_nodes", nb::int_(3));
    nb::setattr(self, "_top_k_paths", nb::int_(3));
    // None marks that nothing has been scored yet. A number would not do, since zero and negative
    // values can be real scores.
    nb::setattr(self, "best_score_so_far", none());
    // Fresh lists are made for each instance, so two pipelines do not share their search history.
    nb::setattr(self, "explored_estimator", nb::list());
    nb::setattr(self, "explored_score", nb::list());
    nb::setattr(self, "csv_filename", nb::str(""));
    nb::setattr(self, "dill_filename", nb::str(""));
    nb::setattr(self, "estimator_id", nb::int_(1));
    nb::setattr(self, "best_path_info", none());
    nb::setattr(self, "number_of_combinations", nb::int_(0));
    nb::setattr(self, "param_grid", param_grid);

    // Short platform names stand for their random-search back ends; the test is
    // on the argument as passed, so an already widened name is kept as it is.
    if (eq(execution_platform, nb::str("spark")))
        nb::setattr(self, "execution_platform", nb::str("spark_node_random_search"));
    else if (eq(execution_platform, nb::str("celery")))
        nb::setattr(self, "execution_platform", nb::str("celery_node_random_search"));
    // None equals neither short name, so it passes both tests above and is widened here. The
    // stored name can therefore differ from the argument: "spark" is read back as
    // "spark_node_random_search". Passing that long name to a new object matches no test and is
    // stored unchanged, which keeps cloning stable.
    if (execution_platform.is_none()) nb::setattr(self, "execution_platform", nb::str("spark_node_random_search"));

    // A rebuilt object (clone, set_params) receives the best estimator by keyword.
    if (nb::len(kwarg) > 0 && kwarg.contains("best_estimator_so_far"))
        nb::setattr(self, "best_estimator_so_far", kwarg["best_estimator_so_far"]);
}

// The constructor does not call this hook. A subclass that wants default stages has to build them
// and call it itself.
static void initialize_default_stages(nb::object) {}

// Joins the text of the (name, estimator) tuples inside square brackets. A single step ("a",
// LinearRegression()) gives "[('a',LinearRegression()),]": the comma after the last step stays,
// and a pipeline with no steps gives "[]".
static nb::object get_sklearn_str_repr(nb::object, nb::object sk_pipeline) {
    std::string text = "[";
    for (nb::handle step : sk_pipeline.attr("steps")) {
        text += nb::str(step).c_str();
        text += ",";
    }
    text += "]";
    std::string out;
    out.reserve(text.size());
    // Newlines are dropped because scikit-learn wraps the text of long estimators over several
    // lines. The filter covers the whole text, so spaces inside quoted parameter values disappear
    // too. Removing these single-byte characters cannot split a multi-byte UTF-8 character.
    for (char c : text)
        if (c != ' ' && c != '\n') out += c;
    return nb::str(out.c_str(), out.size());
}

// Runs no search: it refits the estimator already chosen, in place, so the same object later
// serves predict.
static nb::object pipeline_fit(nb::object self, nb::object X, nb::object y) {
    // The constructor sets this attribute only when the keyword was given. Otherwise the subclass
    // has to assign it, and reading it before that raises AttributeError.
    nb::object best = self.attr("best_estimator_so_far");
    // The test is Python truth, not a comparison with None. A scikit-learn Pipeline has a length,
    // so one without steps counts as missing as well.
    if (!truthy(best)) raise_message("VELORATSLIBS0016E");
    // The return value is dropped, so the estimator's fit must change the object itself, as
    // scikit-learn estimators do.
    best.attr("fit")(X, y);
    return self;
}

// Unlike fit, a missing estimator is no error here: the caller gets None and has to test for it.
static nb::object pipeline_predict(nb::object self, nb::object X) {
    nb::object best = self.attr("best_estimator_so_far");
    if (!truthy(best)) return none();
    return best.attr("predict")(X);
}

static nb::object pipeline_predict_proba(nb::object self, nb::object X) {
    nb::object best = self.attr("best_estimator_so_far");
    if (!truthy(best)) return none();
    // The attribute listing decides, not a look-up: a listed name counts even
    // when calling it would fail.
    nb::object names = global("dir")(best);
    // The order of the two tests matters: an estimator that lists both methods answers with
    // probabilities.
    if (listed(names, "predict_proba")) return best.attr("predict_proba")(X);
    // Decision scores are not confined to the range 0 to 1, and for two classes scikit-learn
    // returns one value per row instead of two columns. Callers must not treat the result as
    // probabilities without knowing the estimator.
    if (listed(names, "decision_function")) return best.attr("decision_function")(X);
    raise_message("VELORATSLIBS0017E");
}

// The lookup starts behind AutoPipeline in the method resolution order, so an override in a
// subclass can call this one without recursion.
static nb::object pipeline_get_params(nb::object self, nb::object deep) {
    nb::object params = super_(AutoPipeline, self).attr("get_params")(nb::arg("deep") = deep);
    // BaseEstimator leaves a **kwarg parameter out of its listing, so the estimator is added by
    // hand under the keyword the constructor looks for. Without this entry a clone would lose it.
    // It is added after the deep expansion, so its own nested parameters are not listed.
    params["best_estimator_so_far"] = self.attr("best_estimator_so_far");
    return params;
}

VELORA_MODULE(m) {
    // The imports come first because the class definitions below fetch ABC, BaseEstimator and
    // abstractmethod by name.
    m.import_from("abc", {"ABC", "abstractmethod"});
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});

    // ABCMeta reads the abstract mark when a class is created, so each function is wrapped before
    // it is handed to its class.
    nb::object abstract = global("abstractmethod");
    // Functions wrapped by hand need their qualified name spelled out, for example "QARNAuto.fit".
    auto qual = [](const char* cls, const char* name) { return std::string(cls) + "." + name; };

    // This class has to be finished first, since the next one looks it up by name as a base.
    Class(m, "QARNAuto", {global("ABC")}, "Minimal abstract estimator of the automatic pipelines: fit and predict.")
        .attr("fit", abstract(function("fit", auto_fit, {"self", "X", "y", varkw("fit_params")},
                                       "Fit the estimator on X and y.", qual("QARNAuto", "fit"))))
        .attr("predict",
              abstract(function("predict", auto_predict, {"self", "X"}, "Predict for X.", qual("QARNAuto", "predict"))))
        .finish();

    const char* P = "QARNAutoPipeline";
    // QARNAuto defines no get_params, so the super() call in pipeline_get_params passes it and
    // reaches BaseEstimator. The constructor, fit and predict are abstract yet have working
    // bodies: a subclass must override them but can delegate to them.
    AutoPipeline = keep(
        Class(m, P, {global("QARNAuto"), global("BaseEstimator")},
              "Abstract automatic pipeline.\n\n"
              "Holds the settings of an automatic pipeline search, keeps the best estimator found so\n"
              "far and serves fit, predict and predict_proba through it.\n\n"
              "Parameters\n----------\n"
              "level : level of the search.\n"
              "save_prefix : prefix of the files the search saves.\n"
              "execution_platform : str or None, platform of the search; 'spark' and None stand for\n"
              "    'spark_node_random_search', 'celery' for 'celery_node_random_search'.\n"
              "cv : cross-validation splitting of the search.\n"
              "scoring : scoring of the search.\n"
              "stages : list of stages, each a list of (name, estimator) candidates.\n"
              "execution_time_per_pipeline : time budget of each pipeline.\n"
              "num_options_per_pipeline_for_random_search : options tried per pipeline by random search.\n"
              "num_option_per_pipeline_for_intelligent_search : options tried per pipeline by intelligent\n"
              "    search.\n"
              "total_execution_time : time budget of the search.\n"
              "bayesian_paramgrid : parameter grid of the Bayesian search.\n"
              "rbopt_paramgrid : parameter grid of the RBFOpt search.\n"
              "param_grid : parameter grid of the search.\n"
              "execution_round : number of rounds of the search.\n"
              "**kwarg : best_estimator_so_far, the best estimator found so far; other keys are ignored.")
            .attr("__init__",
                  abstract(function(
                      "__init__", pipeline_init,
                      {"self", "level", "save_prefix", "execution_platform", "cv", "scoring", "stages",
                       "execution_time_per_pipeline", "num_options_per_pipeline_for_random_search",
                       "num_option_per_pipeline_for_intelligent_search", "total_execution_time", "bayesian_paramgrid",
                       "rbopt_paramgrid", "param_grid", "execution_round", varkw("kwarg")},
                      "Store the search settings and initialise the search bookkeeping.", qual(P, "__init__"))))
            .attr("_initialize_default_stages",
                  abstract(function("_initialize_default_stages", initialize_default_stages, {"self"},
                                    "Build the default stages of the search.", qual(P, "_initialize_default_stages"))))
            .def("_get_sklearn_str_repr", get_sklearn_str_repr, {"self", "sk_pipeline"},
                 "One-line text of a pipeline's steps, without spaces or newlines.")
            .attr("fit",
                  abstract(function("fit", pipeline_fit, {"self", "X", "y"},
                                    "Fit the best estimator found so far on X and y; returns self.", qual(P, "fit"))))
            .attr("predict", abstract(function("predict", pipeline_predict, {"self", "X"},
                                               "Predict with the best estimator found so far (None without one).",
                                               qual(P, "predict"))))
            .def("predict_proba", pipeline_predict_proba, {"self", "X"},
                 "Class probabilities of the best estimator found so far, or its decision scores\n"
                 "when it has no predict_proba (None without a best estimator).")
            .def("get_params", pipeline_get_params, {"self", arg("deep") = true},
                 "Parameters of the estimator, including best_estimator_so_far.")
            .finish());
}
