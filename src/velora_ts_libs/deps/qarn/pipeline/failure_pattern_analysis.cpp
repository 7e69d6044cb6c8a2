// An abstraction built to be used by the failure pattern analysis pipeline.
//
// FailurePatternAnalysisPipeline takes an asset's sensor table and failure table
// as they are, labels the points in time that precede failures, builds a feature
// table for every candidate feature transformation and searches pairs of a
// feature transformation and a model builder by asset-grouped cross-validation,
// one path after the other; then it refits and predicts with the best pair.
#include "support/velora.h"
#include "support/keep.h"

#include <string>

using namespace velora;
using namespace nb::literals;

// Assigned in VELORA_MODULE once the class is built; fpa_init needs it to reach the base class
// constructor.
static nb::handle FailurePatternAnalysisPipelineClass;

namespace {

const char* kPreprocessing = "velora_ts_libs.deps.qarn.failure_prediction.preprocessing";
const char* kNotExecuted = "Execute the pipeline before calling 'fit' method.";
const char* kNotAFrame = "Input Data is not a pandas dataframe";
// Format of the datetime column that the feature transformations produce. It is separate from
// sensor_datetime_format, which describes the caller's table.
const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

// The settings every feature generator gets from the pipeline where it has none.
const char* kGeneratorSettings[] = {"asset_id_column", "sensor_feature_columns", "sensor_datetime_column",
                                    "sensor_datetime_format"};

nb::object pd() {
    return global("pd");
}

/// raise Exception(text, name): the two-argument form of the column check.
[[noreturn]] void raise_missing(const char* text, nb::handle name) {
    raise(PyExc_Exception, global("Exception")(nb::str(text), name));
}

/// The table with its column `name` replaced by `values` (a new table; the caller's stays).
nb::object with_column(nb::object frame, nb::handle name, nb::handle values) {
    // assign takes column names as keyword arguments, which have to be strings. A label of another
    // type, such as the integer 0, goes through the explicit copy below.
    if (is_str(name)) {
        nb::dict column;
        column[name] = values;
        return frame.attr("assign")(**column);
    }
    frame = frame.attr("copy")();
    frame[name] = values;
    return frame;
}

// This is Python's "in" operator: for a str it is a case-sensitive substring test, not a
// comparison of whole names.
bool has_text(nb::handle text, const char* part) {
    return contains(text, nb::str(part));
}

// Builds a new list, so callers may append to it or remove from it without changing the setting or
// table it came from.
nb::list list_of(nb::handle items) {
    return nb::borrow<nb::list>(global("list")(items));
}

/// Names of a union's output columns: "<step>__<name>" for the names of every
/// generator in transformer_list order; a dropped generator has none, a passed-
/// through table keeps its own column labels.
nb::list union_feature_names(nb::object union_, nb::object sensor_table) {
    // The order has to follow the union's output columns exactly, because
    // fpa_specialdatatransforms attaches these names by position.
    nb::list names;
    for (nb::handle step : union_.attr("transformer_list")) {
        nb::object name = step[0], transformer = step[1];
        nb::object own;
        // A dropped step yields no output columns; a name for it would shift the names of the
        // steps that follow.
        if (is_str(transformer) && eq(transformer, nb::str("drop"))) continue;
        if (is_str(transformer) && eq(transformer, nb::str("passthrough")))
            own = sensor_table.attr("columns");
        else
            own = transformer.attr("get_feature_names")();
        // A step "A" with a feature "x1" gives "A__x1". Labels go through str first, so an integer
        // label 0 of a passed-through table becomes "A__0".
        for (nb::handle feature : own) names.append(name + nb::str("__") + global("str")(feature));
    }
    return names;
}

/// The column name of a feature name: a name with "__" whose second piece holds
/// "asset_id" or "datetime" becomes that key; every other name stays.
nb::object key_name(nb::handle name) {
    if (!has_text(name, "__")) return nb::borrow(name);
    // Only the second piece counts: "A__asset_id" becomes "asset_id", while "A__x1__datetime" has
    // "x1" as its second piece and is returned unchanged.
    nb::object piece = name.attr("split")("__")[1];
    // The asset test comes first, so a piece that holds both texts becomes "asset_id".
    if (has_text(piece, "asset_id")) return nb::str("asset_id");
    if (has_text(piece, "datetime")) return nb::str("datetime");
    return nb::borrow(name);
}

nb::object best_estimator_or_raise(nb::object self) {
    nb::object best = self.attr("best_estimator");
    if (best.is_none()) raise(PyExc_Exception, kNotExecuted);
    return best;
}

/// The four prepared tables of a sensor table and a failure table, in calling order.
void prepare_tables(nb::object self, nb::object sensor_table, nb::object failure_table) {
    // The order matters: baseDb is derived from the prepared sensorDb, and labelDb from the
    // prepared failureDb and baseDb. Each call replaces the four attributes, so after a fit they
    // describe the tables given to fit, no longer those of execute.
    nb::setattr(self, "sensorDb", self.attr("_preprocess_sensor_table")(sensor_table));
    nb::setattr(self, "failureDb", self.attr("_preprocess_failure_table")(failure_table));
    nb::setattr(self, "baseDb", self.attr("_prepare_base_prediction_table")(self.attr("sensorDb")));
    nb::setattr(self, "labelDb",
                self.attr("_prepare_failure_prediction_table")(self.attr("failureDb"), self.attr("baseDb")));
}

/// The input checks of execute and fit, in their order.
void check_inputs(nb::object self, nb::object sensor_table, nb::object failure_table) {
    self.attr("_check_dataframe_instance")(sensor_table);
    // Stored once the table is known to be a DataFrame, as a plain array has no columns.
    // get_feature_engineered_table later uses these names to label input that arrives as an array.
    nb::setattr(self, "_X_names", list_of(sensor_table.attr("columns")));
    self.attr("_check_dataframe_instance")(failure_table);
    self.attr("_check_column_names")(sensor_table, failure_table);
}

}  // namespace

// ---- construction and input tables -------------------------------------------------------------

static void fpa_init(nb::object self, nb::object asset_id_column, nb::object sensor_feature_columns,
                     nb::object failure_type_column, nb::object sensor_datetime_column,
                     nb::object failure_datetime_column, nb::object failure_detection_window,
                     nb::object sensor_datetime_format, nb::object failure_datetime_format,
                     nb::object prediction_interval) {
    // The base constructor runs first, so the settings below replace anything it may assign under
    // the same names.
    super_(FailurePatternAnalysisPipelineClass, self).attr("__init__")();
    nb::setattr(self, "asset_id_column", asset_id_column);
    nb::setattr(self, "sensor_feature_columns", sensor_feature_columns);
    nb::setattr(self, "failure_type_column", failure_type_column);
    nb::setattr(self, "sensor_datetime_column", sensor_datetime_column);
    nb::setattr(self, "failure_datetime_column", failure_datetime_column);
    nb::setattr(self, "failure_detection_window", failure_detection_window);
    nb::setattr(self, "sensor_datetime_format", sensor_datetime_format);
    nb::setattr(self, "failure_datetime_format", failure_datetime_format);
    nb::setattr(self, "prediction_interval", prediction_interval);
    // None marks these as not yet given: _check_pipeline_stages raises on the first two, and
    // execute falls back to the default cross-validation when cv is None. cv_fold is not set here
    // but by set_cross_validation, together with cv.
    for (const char* name : {"feature_generators", "model_builders", "cv", "_X_names"}) nb::setattr(self, name, none());
}

static nb::object preprocess_sensor_table(nb::object self, nb::object sensor_table) {
    nb::object column = self.attr("sensor_datetime_column");
    // Of the rows that share asset and time the first is kept, which is pandas' default. Repeats
    // are judged on the values as delivered, before the times are parsed.
    nb::object table = sensor_table.attr("drop_duplicates")(
        "subset"_a = global("list")(nb::make_tuple(self.attr("asset_id_column"), column)));
    // to_datetime raises on a text that does not fit the format, so a malformed time stops the run
    // here instead of turning into a missing value. The caller's table is not modified, since both
    // steps return new tables.
    return with_column(table, column,
                       pd().attr("to_datetime")(table[column], "format"_a = self.attr("sensor_datetime_format")));
}

static nb::object preprocess_failure_table(nb::object self, nb::object failure_table) {
    nb::object column = self.attr("failure_datetime_column");
    // The failure type is not part of the key: when one asset has two failures of different types
    // at the same time, only the first row survives.
    nb::object table = failure_table.attr("drop_duplicates")(
        "subset"_a = global("list")(nb::make_tuple(self.attr("asset_id_column"), column)));
    table = with_column(table, column,
                        pd().attr("to_datetime")(table[column], "format"_a = self.attr("failure_datetime_format")));
    // Runs after parsing so that rows with an empty time go too. A missing value in any column
    // removes the row, including columns the pipeline does not use otherwise.
    return table.attr("dropna")();
}

static nb::object prepare_base_prediction_table(nb::object self, nb::object sensor_table) {
    // The keys need the sensor table alone, which lets get_feature_engineered_table use the same
    // step when there is no failure table.
    return import_name(kPreprocessing, "generate_key_col")(sensor_table, self.attr("sensor_datetime_column"),
                                                           self.attr("asset_id_column"),
                                                           self.attr("prediction_interval"));
}

static nb::object prepare_failure_prediction_table(nb::object self, nb::object failure_table, nb::object failure_keys) {
    // failure_keys is a table made by _prepare_base_prediction_table, so that step has to run
    // first.
    return import_name(kPreprocessing, "generate_failure_targets")(
        failure_table, failure_keys, self.attr("failure_detection_window"), self.attr("asset_id_column"),
        self.attr("failure_datetime_column"), self.attr("failure_type_column"));
}

static void check_column_names(nb::object self, nb::object sensor_table, nb::object failure_table) {
    // Works on a copy, because the two key columns are appended and the configured feature list
    // must stay as it is.
    nb::list sensor = list_of(self.attr("sensor_feature_columns"));
    sensor.append(self.attr("asset_id_column"));
    sensor.append(self.attr("sensor_datetime_column"));
    nb::list present = list_of(sensor_table.attr("columns"));
    // The first absent name ends the check; feature columns are looked at before the asset column
    // and the time column.
    for (nb::handle name : sensor)
        if (!contains(present, name)) raise_missing("Sensor table is missing a column name - ", name);
    present = list_of(failure_table.attr("columns"));
    for (nb::handle name : {self.attr("asset_id_column"), self.attr("failure_datetime_column")})
        if (!contains(present, name)) raise_missing("Failure table is missing a column name - ", name);
}

// ---- stages -------------------------------------------------------------------------------------

static nb::object auto_set_param_for_feature_extractor(nb::object self, nb::object feature_generators) {
    // _update_param below writes into the generators, so the work is done on copies and the
    // caller's generator objects keep their own settings.
    nb::object groups = global("copy").attr("deepcopy")(feature_generators);
    for (nb::handle group : groups)
        for (nb::handle pair : group) {
            nb::object generator = pair[1];
            // A setting counts as missing when it is falsy, so None, an empty text and an empty
            // list are filled in alike, while a generator's own non-empty value wins. Each
            // generator has to offer all four attributes, as they are read without a default.
            for (const char* setting : kGeneratorSettings)
                if (!truthy(generator.attr(setting)))
                    generator.attr("_update_param")(nb::str(setting), self.attr(setting));
        }
    return groups;
}

static void check_pipeline_stages(nb::object self) {
    // Only None counts as not set. After set_stages the generators are a list, so from then on
    // only model builders given as None can raise here.
    if (self.attr("feature_generators").is_none()) raise(PyExc_Exception, "Feature Generators are not set");
    if (self.attr("model_builders").is_none()) raise(PyExc_Exception, "Models Builders are not set");
}

static void fpa_set_stages(nb::object self, nb::object feature_generators, nb::object model_builders) {
    // The settings are filled in before the unions are built, while each generator can still be
    // reached as the second item of its pair.
    nb::object groups = self.attr("_auto_set_param_for_feature_extractor")(feature_generators);
    nb::object FeatureUnion = import_name("sklearn.pipeline", "FeatureUnion");
    nb::list candidates;
    for (nb::handle group : groups) {
        // A group [("A", a), ("B", b)] becomes the single candidate ("A+B", FeatureUnion), whose
        // features are computed side by side. Two groups of one pair each would instead be two
        // separate candidates.
        if (nb::len(group) > 1) {
            nb::list names;
            for (nb::handle pair : group) names.append(pair[0]);
            nb::object name = nb::str("+").attr("join")(names);
            candidates.append(nb::make_tuple(name, FeatureUnion("transformer_list"_a = group)));
        } else {
            // A lone pair is used as it is, so its feature names carry no "A__" prefix. An empty
            // group has no first item and raises an IndexError here.
            candidates.append(group[nb::int_(0)]);
        }
    }
    nb::setattr(self, "feature_generators", candidates);
    nb::setattr(self, "model_builders", model_builders);
    // Model builders not given yet make an empty second stage (no path) until they are.
    nb::list stages;
    stages.append(candidates);
    stages.append(model_builders.is_none() ? nb::object(nb::list()) : model_builders);
    self.attr("_qarngraph").attr("set_stages")(stages);
}

static nb::object fpa_create_graph(nb::object self) {
    // Checked first so that unset stages are reported with this class's messages before the base
    // class starts on the graph.
    self.attr("_check_pipeline_stages")();
    return global("QARNPipeline").attr("create_graph")(self);
}

// ---- the feature-engineered table -------------------------------------------------------------

static nb::object fpa_specialdatatransforms(nb::object self, nb::object feature_transformation, nb::object sensor_table,
                                            nb::object failure_target_table) {
    // The sensor table plays the role of X and the label table that of y. The transformation
    // object is fitted in place and handed back next to the table.
    nb::object values = feature_transformation.attr("fit_transform")(sensor_table, failure_target_table);
    // A union's names are put together here from its steps; a single transformation reports its
    // own names, without a step prefix.
    nb::object raw_names = is_instance(feature_transformation, import_name("sklearn.pipeline", "FeatureUnion"))
                               ? nb::object(union_feature_names(feature_transformation, sensor_table))
                               : nb::object(feature_transformation.attr("get_feature_names")());
    nb::list names;
    // In a union each generator that returns its keys contributes a column that is now called
    // "asset_id" or "datetime", so names can repeat until the duplicates are removed below. The
    // number of names has to equal the number of value columns, otherwise pandas raises.
    for (nb::handle name : raw_names) names.append(key_name(name));

    // The values by position under these names (a table's own labels are replaced, not looked up).
    nb::object table = is_instance(values, pd().attr("DataFrame"))
                           ? nb::object(values.attr("set_axis")(names, "axis"_a = 1))
                           : nb::object(pd().attr("DataFrame")(values, "columns"_a = names));
    // duplicated marks the second and later occurrences, so the first stays: asset_id, datetime,
    // A__x1, asset_id, datetime, B__x1 is reduced to asset_id, datetime, A__x1, B__x1. The
    // surviving keys are those of the first generator, so the generators have to return their rows
    // in the same order.
    nb::object unique = table.attr("columns").attr("duplicated")().attr("__invert__")();
    // Selecting with a mask works by position; selecting by name would bring back both columns of
    // a repeated name.
    table = table.attr("loc")[nb::make_tuple(all_rows(), unique)];
    // Columns of a union's object array get the type of their values (numbers, texts).
    if (nb::len(table) > 0) table = table.attr("infer_objects")();
    // The times must be real timestamps before the merge, because pandas does not match a text
    // column against a datetime column.
    table =
        with_column(table, nb::str("datetime"), pd().attr("to_datetime")(table["datetime"], "format"_a = kTimeFormat));

    // Both tables have to carry these literal key names at this point, whatever the caller's
    // columns are called; the configured names come back in the relabelling after the merge.
    nb::list keys;
    keys.append(nb::str("asset_id"));
    keys.append(nb::str("datetime"));
    // An outer merge keeps keys found in only one table, with missing values for the other side's
    // columns. The dropna further down removes those rows, and they count in the share of lost
    // rows.
    nb::object merged = pd().attr("merge")(failure_target_table, table, "on"_a = keys, "how"_a = "outer");
    nb::list labels;
    // With asset_id_column "machine", the merged column "asset_id" becomes "machine". These are
    // substring tests made in this order, so feature names must not contain "asset_id", "datetime"
    // or "target_label". In a prediction without failures the label column already has its
    // configured name and passes through the last branch.
    for (nb::handle label : merged.attr("columns")) {
        if (has_text(label, "asset_id"))
            labels.append(self.attr("asset_id_column"));
        else if (has_text(label, "datetime"))
            labels.append(self.attr("sensor_datetime_column"));
        else if (has_text(label, "target_label"))
            labels.append(self.attr("failure_type_column"));
        else
            labels.append(label);
    }
    merged.attr("columns") = labels;

    nb::object before = nb::int_(nb::len(merged));
    nb::object infinities =
        global("list")(nb::make_tuple(global("np").attr("inf"), global("np").attr("inf").attr("__neg__")()));
    // Infinities become NaN first, because dropna does not regard them as missing. A single
    // missing value in any column, label included, removes the row.
    merged = merged.attr("replace")(infinities, global("np").attr("nan")).attr("dropna")();
    // With 100 merged rows, 50 left give 0.5 and print the message, while 60 left give 0.6, which
    // is not below the limit. An empty merge makes the divisor zero and raises ZeroDivisionError.
    nb::object kept = nb::int_(nb::len(merged)) * nb::float_(1.0) / before;
    // This only prints; the shortened table is returned all the same.
    if (lt(kept, nb::float_(0.6))) py_print("size is reduced significantly");
    return nb::make_tuple(merged, feature_transformation);
}

static nb::object get_X_y(nb::object self, nb::object FPA_table, nb::object include_groups) {
    nb::list features = list_of(FPA_table.attr("columns"));
    features.attr("remove")(self.attr("failure_type_column"));
    // Asset and time are identifiers rather than measurements, so they are left out of the matrix
    // unless the caller asks for them. The label column is removed in either case.
    if (!truthy(include_groups)) {
        features.attr("remove")(self.attr("asset_id_column"));
        features.attr("remove")(self.attr("sensor_datetime_column"));
    }
    return nb::make_tuple(FPA_table[features], FPA_table[self.attr("failure_type_column")]);
}

// ---- cross-validation and the search -------------------------------------------------------

static nb::object prepare_cross_validator(nb::object self, nb::object FPA_table, nb::object X, nb::object y) {
    nb::object cv = self.attr("cv");
    // GroupKFold keeps all rows of an asset in the same fold, so a model is scored on assets it
    // was not trained on. It raises when there are fewer distinct assets than cv_fold.
    if (eq(cv, nb::str("asset"))) {
        nb::object folds = import_name("sklearn.model_selection", "GroupKFold")("n_splits"_a = self.attr("cv_fold"));
        // split returns a generator that can be read only once; the list lets a model builder go
        // through the same folds repeatedly.
        return global("list")(folds.attr("split")(X, y, FPA_table[self.attr("asset_id_column")]));
    }
    if (eq(cv, nb::str("time"))) raise(PyExc_NotImplementedError, "Need More time");
    // The plain number is passed on, and the receiving model builder makes its own folds from it.
    if (eq(cv, nb::str("iid"))) return self.attr("cv_fold");
    raise(PyExc_Exception, "Wrong selection");
}

static void fpa_set_cross_validation(nb::object self, nb::object cv_type, nb::object cv_fold) {
    // The values are stored unchecked; an unknown cv_type, or "time", raises only when execute
    // prepares the folds for its first path.
    nb::setattr(self, "cv", cv_type);
    nb::setattr(self, "cv_fold", cv_fold);
}

static void check_dataframe_instance(nb::object, nb::object X) {
    if (!is_instance(X, pd().attr("DataFrame"))) raise(PyExc_Exception, kNotAFrame);
}

/// Scores one path's model builder as the kind its printed class names; returns the
/// score and the model-builder step to keep.
static std::pair<nb::object, nb::object> evaluate_model_builder(nb::object model_builder, nb::object X, nb::object y,
                                                                nb::object cv) {
    // A model builder is a (name, estimator) pair, and the returned step keeps that shape.
    nb::object estimator = model_builder[1];
    // The printed class includes its module path, as in "<class 'sklearn.svm._classes.SVC'>", so
    // the tests below can match a package name as well as a class name. They are case-sensitive
    // and their order decides when several texts occur.
    nb::object kind = global("str")(global("type")(estimator));
    if (has_text(kind, "sklearn")) {
        // cross_val_score fits clones, so the estimator kept in the path remains unfitted until
        // the pipeline's fit is called. The path's score is the mean over the folds.
        nb::object scores = import_name("sklearn.model_selection", "cross_val_score")(estimator, X, y, "cv"_a = cv);
        return {global("np").attr("mean")(scores), model_builder};
    }
    if (!has_text(kind, "qarn")) raise(PyExc_Exception, "Unknwon model for execution");
    if (has_text(kind, "auto")) {
        // This kind takes its folds as an attribute, which has to be set before automate runs. The
        // result is read as (estimator, score), and the returned estimator replaces the builder in
        // the step.
        nb::setattr(estimator, "cv", cv);
        nb::object ans = estimator.attr("automate")(X, y);
        return {ans[1], nb::make_tuple(model_builder[0], ans[0])};
    }
    if (has_text(kind, "smart")) {
        // Here the score is asked from the object that fit returns, and the original step is kept
        // unchanged.
        nb::setattr(estimator, "cv", cv);
        nb::object ans = estimator.attr("fit")(X, y);
        return {ans.attr("get_best_score")(), model_builder};
    }
    // Any other qarn class is treated as a pipeline of its own: it receives the folds, searches,
    // and returns its best estimator and score in the same order as fpa_execute does.
    estimator.attr("set_cross_validation")(cv);
    nb::object ans = estimator.attr("execute")(X, y);
    return {ans[1], nb::make_tuple(model_builder[0], ans[0])};
}

static nb::object fpa_execute(nb::object self, nb::object sensorDb, nb::object failureDb) {
    check_inputs(self, sensorDb, failureDb);
    prepare_tables(self, sensorDb, failureDb);
    // Without an earlier choice the defaults of set_cross_validation apply: folds by asset, five
    // of them.
    if (self.attr("cv").is_none()) self.attr("set_cross_validation")();
    nb::list estimators, scores;
    // The lists are attached before the loop and filled in place, so if a path raises, the results
    // of the paths already finished can still be read from the pipeline.
    nb::setattr(self, "best_estimators", estimators);
    nb::setattr(self, "best_scores", scores);
    nb::setattr(self, "number_of_combinations", nb::int_(0));

    // A path is one (name, transformation) pair and one (name, model builder) pair. The feature
    // table is built anew for each path, even when several paths share a transformation.
    for (nb::handle path : self.attr("paths")) {
        nb::object feature_transformation = path[0], model_builder = path[1];
        nb::object FPA_table = self.attr("_specialdatatransforms")(feature_transformation[1], self.attr("sensorDb"),
                                                                   self.attr("labelDb"))[0];
        std::vector<nb::object> Xy = unpack(self.attr("_get_X_y")(FPA_table), 2);
        // Folds are prepared per path because they refer to row positions of this path's table,
        // and the number of rows left depends on the transformation.
        nb::object cv = self.attr("_prepare_cross_validator")(FPA_table, Xy[0], Xy[1]);
        auto [score, step] = evaluate_model_builder(model_builder, Xy[0], Xy[1], cv);
        nb::list entry;
        entry.append(feature_transformation);
        entry.append(step);
        // Estimators and scores grow together, one item per path, so the same index refers to the
        // same path in both; the choice of the best path relies on this.
        estimators.append(entry);
        scores.append(score);
        nb::setattr(self, "number_of_combinations", self.attr("number_of_combinations") + nb::int_(1));
    }

    // The best path: the first of the NaN-ignoring highest scores (None counts as NaN).
    if (nb::len(scores) > 0) {
        // Converting to float64 turns a None score into NaN, which lets the NumPy functions below
        // handle both in the same way.
        nb::object values = global("np").attr("array")(scores, "dtype"_a = global("np").attr("float64"));
        // When all scores are NaN there is no maximum to locate and the index lookup would fail,
        // so best_score and best_estimator keep whatever values they had.
        if (!truthy(global("np").attr("isnan")(values).attr("all")())) {
            nb::object m = global("np").attr("nanmax")(values);
            // Scores [0.7, None, 0.9, 0.9] have the maximum 0.9 at positions 2 and 3, and position
            // 2 is taken, so ties go to the earlier path.
            Py_ssize_t i = nb::cast<Py_ssize_t>(global("np").attr("flatnonzero")(equal(values, m))[0]);
            nb::setattr(self, "best_score", scores[i]);
            // A deep copy, because a later fit trains the model inside best_estimator in place,
            // and the entry in best_estimators should keep its state from the search.
            nb::setattr(self, "best_estimator", global("copy").attr("deepcopy")(estimators[i]));
        }
    }
    return nb::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
}

// ---- fit and prediction -------------------------------------------------------------------------

static nb::object fpa_fit(nb::object self, nb::object X, nb::object y) {
    // Read before the tables are replaced, so calling fit too early raises without touching the
    // stored ones.
    nb::object best = best_estimator_or_raise(self);
    check_inputs(self, X, y);
    prepare_tables(self, X, y);
    nb::object feature_transformation = best[0], model_builder = best[1];
    nb::object built =
        self.attr("_specialdatatransforms")(feature_transformation[1], self.attr("sensorDb"), self.attr("labelDb"));
    // The pair is rebuilt around the transformation that came back fitted, under its old name.
    feature_transformation = nb::make_tuple(feature_transformation[0], built[1]);
    std::vector<nb::object> Xy = unpack(self.attr("_get_X_y")(built[0]), 2);
    // The chosen model is trained on all rows of the new table; there is no search and no
    // cross-validation at this point.
    model_builder[1].attr("fit")(Xy[0], Xy[1]);
    // The result has the same nesting as an entry made by execute, [(name, transformation), (name,
    // model)], because the prediction methods index into it.
    nb::list refitted;
    refitted.append(feature_transformation);
    refitted.append(model_builder);
    nb::setattr(self, "best_estimator", refitted);
    return refitted;
}

static nb::object get_feature_engineered_table(nb::object self, nb::object X, nb::object y, nb::object include_groups) {
    nb::object best = best_estimator_or_raise(self);
    try {
        self.attr("_check_dataframe_instance")(X);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        nb::object names = self.attr("_X_names");
        // An array carries no column names, so only its width can be compared with the table last
        // given to execute or fit. Its columns must be in that table's order, since the names are
        // attached by position.
        if (!eq(X.attr("shape")[1], nb::int_(nb::len(names)))) raise(PyExc_ValueError, "Data Dimension does not match");
        X = pd().attr("DataFrame")(X, "columns"_a = names);
    }
    // The prepared tables are kept in local variables here, so a prediction leaves sensorDb,
    // failureDb, baseDb and labelDb as execute or fit stored them.
    nb::object sensor = self.attr("_preprocess_sensor_table")(X);
    nb::object base = self.attr("_prepare_base_prediction_table")(sensor);
    nb::object transformation = best[0][1];
    // The label column has to exist because _get_X_y removes it by name, and it must not be
    // missing data, or the dropna in _specialdatatransforms would discard all the rows. A constant
    // text meets both needs.
    if (y.is_none()) {
        // No failures: the keys carry a placeholder label in the label column's place.
        base = with_column(base, self.attr("failure_type_column"), nb::str("?"));
        nb::object FPA_table = self.attr("_specialdatatransforms")(transformation, sensor, base)[0];
        // Without failures there are no targets to report, so the result is the matrix alone and
        // not a pair.
        return self.attr("_get_X_y")(FPA_table, "include_groups"_a = include_groups)[0];
    }
    // Both checks are reported with one common message, whether y is no DataFrame or a column is
    // absent from X or y.
    try {
        self.attr("_check_dataframe_instance")(y);
        self.attr("_check_column_names")(X, y);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        raise(PyExc_Exception, "check input data");
    }
    // From here the steps are those of prepare_tables, in the same order and on local tables.
    nb::object failures = self.attr("_preprocess_failure_table")(y);
    nb::object labels = self.attr("_prepare_failure_prediction_table")(failures, base);
    nb::object FPA_table = self.attr("_specialdatatransforms")(transformation, sensor, labels)[0];
    std::vector<nb::object> Xy = unpack(self.attr("_get_X_y")(FPA_table, "include_groups"_a = include_groups), 2);
    return nb::make_tuple(Xy[0], Xy[1]);
}

static nb::object fpa_predict(nb::object self, nb::object X) {
    // Called without a failure table, so the result is the bare matrix without asset and time.
    // Rows with missing values have been dropped from it, so the predictions correspond to the
    // matrix's rows and not one to one to those of X; calling get_feature_engineered_table with
    // include_groups shows which asset and time each row belongs to.
    nb::object matrix = self.attr("get_feature_engineered_table")(X);
    return self.attr("best_estimator")[1][1].attr("predict")(matrix);
}

static nb::object fpa_predict_proba(nb::object self, nb::object X) {
    nb::object matrix = self.attr("get_feature_engineered_table")(X);
    // The model has to offer predict_proba itself; one without it raises an AttributeError here.
    return self.attr("best_estimator")[1][1].attr("predict_proba")(matrix);
}

namespace {

const char* kDoc =
    "Failure pattern analysis pipeline.\n\n"
    "A solution template for building models that predict imminent failures from the time-series\n"
    "data of heavy industry. Its advantages:\n"
    "- feature engineering and extraction happen inside the pipeline;\n"
    "- the pipeline can serve as a re-training step of an automated process;\n"
    "- it accepts the sensor table and the failure table as they are, with no merged table\n"
    "  prepared beforehand;\n"
    "- several feature generators, and lists of scikit-learn pipelines or QARN pipelines (smart\n"
    "  classification among them), can serve as stages.\n\n"
    "Example\n-------\n"
    "sensor_table has the columns asset_id, datetime, x1 and x2; failure_table has asset_id,\n"
    "failure_time and failure_type (a text such as \"F1\"). Rows without a failure are labelled \"0\",\n"
    "so the labels are texts: score with a measure that needs no positive label (balanced\n"
    "accuracy), or give average precision its pos_label through sklearn.metrics.make_scorer.\n\n"
    ">>> pipeline = FailurePatternAnalysisPipeline(\n"
    "...     asset_id_column=\"asset_id\", sensor_feature_columns=[\"x1\", \"x2\"],\n"
    "...     failure_type_column=\"failure_type\", sensor_datetime_column=\"datetime\",\n"
    "...     failure_datetime_column=\"failure_time\", failure_detection_window=\"4D\",\n"
    "...     sensor_datetime_format=\"%Y-%m-%d %H:%M:%S\",\n"
    "...     failure_datetime_format=\"%Y-%m-%d %H:%M:%S\", prediction_interval=\"1D\")\n"
    ">>> pipeline.set_stages(\n"
    "...     [[(\"SimpleSummary\", SimpleSummaryStats(rolling_window_size=\"6D\"))]],\n"
    "...     [(\"smart_classification\",\n"
    "...       SmartClassification(scoring=\"balanced_accuracy\", total_execution_time=1))])\n"
    ">>> pipeline.set_cross_validation(cv_type=\"iid\")\n"
    ">>> pipeline.execute(sensor_table, failure_table)\n\n"
    "Parameters\n----------\n"
    "asset_id_column : column of the asset identifier (sensor and failure tables)\n"
    "sensor_feature_columns : list of the measurement columns of the sensor table\n"
    "failure_type_column : column of the failure type; also the label column of the feature table\n"
    "sensor_datetime_column : time column of the sensor table and of the feature table\n"
    "failure_datetime_column : time column of the failure table\n"
    "failure_detection_window : duration text (\"4D\"): a point in time is attributed to a failure\n"
    "    that follows within it\n"
    "sensor_datetime_format, failure_datetime_format : formats of the two time columns\n"
    "prediction_interval : duration text (\"1D\"): the interval at which the model predicts";

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str(":synopsis: An abstraction built to be used by the failure pattern analysis pipeline.\n"));
    // The methods above find copy, np and pd by name among the module's globals, so these imports
    // and their short names must stay.
    m.import("copy");
    m.import("os");
    m.import("time");
    m.import("uuid");
    m.import("warnings");
    m.import_from("abc", {"abstractmethod"});
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.decomposition", {"PCA"});
    m.import_from("sklearn.linear_model", {"LogisticRegression"});
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("sklearn.preprocessing", {"MinMaxScaler", "StandardScaler"});
    m.import_from("velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier",
                  {"ImbalancedClassifier"});
    m.import_from("velora_ts_libs.deps.qarn.data_sampling.unsupervised.random_sampler",
                  {"Random_MajorityClass_DownSampler"});
    // Has to come before the class definition, which takes QARNPipeline from the module's globals
    // as its base.
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});
    m.import_from("xgboost", {"XGBClassifier"});

    // The Python method names given here are the ones the C++ code calls through attr, so renaming
    // one means changing those calls too. As the calls go through the object, a subclass can
    // override a single step.
    FailurePatternAnalysisPipelineClass = keep(
        Class(m, "FailurePatternAnalysisPipeline", {global("QARNPipeline")}, kDoc)
            .def("__init__", fpa_init,
                 {"self", "asset_id_column", "sensor_feature_columns", "failure_type_column", "sensor_datetime_column",
                  "failure_datetime_column", "failure_detection_window", "sensor_datetime_format",
                  "failure_datetime_format", "prediction_interval"})
            .def("_preprocess_sensor_table", preprocess_sensor_table, {"self", "sensor_table"},
                 "The sensor table without repeated (asset, time) rows, its time column parsed.")
            .def("_preprocess_failure_table", preprocess_failure_table, {"self", "failure_table"},
                 "The failure table without repeated (asset, time) rows, its time column parsed, complete rows only.")
            .def("_prepare_base_prediction_table", prepare_base_prediction_table, {"self", "sensor_table"},
                 "The prediction keys of a sensor table.")
            .def("_prepare_failure_prediction_table", prepare_failure_prediction_table,
                 {"self", "failure_table", "failure_keys"}, "The failure label of every key.")
            .def("_check_column_names", check_column_names, {"self", "sensor_table", "failure_table"},
                 "Raise when a configured column is missing from either table.")
            .def("_auto_set_param_for_feature_extractor", auto_set_param_for_feature_extractor,
                 {"self", "feature_generators"},
                 "A deep copy of the groups in which every generator has the pipeline's settings where it had none.")
            .def("_check_pipeline_stages", check_pipeline_stages, {"self"},
                 "Raise when the feature generators or the model builders are not set.")
            .def("set_stages", fpa_set_stages, {"self", "feature_generators", "model_builders"},
                 "Stage 1: one candidate per group of (name, feature generator) pairs (a FeatureUnion named\n"
                 "\"A+B\" for several); stage 2: the (name, model builder) pairs.")
            .def("create_graph", fpa_create_graph, {"self"}, "Deprecated: use qarngraph.asimage().")
            .def("_specialdatatransforms", fpa_specialdatatransforms,
                 {"self", "feature_transformation", "sensor_table", "failure_target_table"},
                 "The feature-engineered table of one feature transformation, and the fitted transformation.")
            .def("_get_X_y", get_X_y, {"self", "FPA_table", arg("include_groups") = false},
                 "The training matrix and the label column of a feature-engineered table.")
            .def("_prepare_cross_validator", prepare_cross_validator, {"self", "FPA_table", "X", "y"},
                 "The cross-validation setting handed to a model builder.")
            .def("set_cross_validation", fpa_set_cross_validation,
                 {"self", arg("cv_type") = "asset", arg("cv_fold") = 5},
                 "Folds by \"asset\" (GroupKFold over the assets) or \"iid\" (cv_fold as scikit-learn's cv).")
            .def("_check_dataframe_instance", check_dataframe_instance, {"self", "X"},
                 "Raise unless X is a pandas DataFrame.")
            .def("execute", fpa_execute, {"self", "sensorDb", "failureDb"},
                 "Search every pair of feature transformation and model builder; returns (best_estimator,\n"
                 "best_score).")
            .def("fit", fpa_fit, {"self", "X", "y"},
                 "Refit the best path on a sensor table and a failure table; returns the refitted path.")
            .def("get_feature_engineered_table", get_feature_engineered_table,
                 {"self", "X", arg("y") = none(), arg("include_groups") = false},
                 "The best path's feature matrix of a sensor table (and the targets when a failure table is given).")
            .def("predict", fpa_predict, {"self", "X"}, "The best path's predictions for a sensor table.")
            .def("predict_proba", fpa_predict_proba, {"self", "X"},
                 "The best path's class probabilities for a sensor table.")
            .finish());
}
