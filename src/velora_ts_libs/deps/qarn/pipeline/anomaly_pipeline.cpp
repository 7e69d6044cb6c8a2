// The anomaly search pipeline: a pipeline-path search that picks an anomaly
// model either without labels (a cross-validated label-free criterion, on the
// Spark execution types) or on a labelled validation split, then fixes one
// threshold per score column and labels new rows -1 (anomaly) or 1 (normal).
//
// Without labels the thresholds come from the training scores by a rule:
// standard deviations, contamination, Grubbs trimming, a normal quantile, the
// median spread or Otsu's split. With labels they are the labelled evaluator's
// best per-column thresholds on the validation rows, each taken to the next float
// below, so that predict (score > threshold) flags what the evaluator flagged
// (score >= threshold). Candidates whose predict gives labels are not ranked.
//
// The cross-validation, scoring and evaluator a run fills in are rebuilt by the
// next run (a value the caller set stays), so runs on data of other sizes or in
// the other mode never inherit them.
#include "kernels/anomaly_eval/thresholds.hpp"
#include "support/velora.h"
#include "support/keep.h"

#include <cmath>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;
namespace ae = velora::anomaly_eval;

namespace {

// Implements the pipeline's methods as free functions on the Python object self, whose attributes
// hold the state of a run, and binds them to one class at the bottom. ap_execute picks the mode,
// lets QARNPipeline's own execute do the search, keeps best_estimator and fills the thresholds
// that ap_predict later reads, so execute comes before predict. Many helpers are reached through
// self.attr under their bound Python names: a subclass can override them, and a renamed binding
// must be renamed at its call sites too. The stand-alone rules near the end return their result
// and store nothing.
nb::handle Cls;

// Private attributes under the names Python gives `__name` inside the class.
const char* kScorerObj = "_AnomalyPipeline__anomaly_scorer_obj";
// Written through set_best_thresholds and read by ap_predict; None means that no thresholds are
// set.
const char* kThresholds = "_AnomalyPipeline__best_thresholds";
// Holds the very cv object that ap_execute filled in, so forget_filled can tell it by identity
// from one the caller set.
const char* kFilledCv = "_AnomalyPipeline__filled_cv";
// The same marker for scoring; both modes write it after filling in a default.
const char* kFilledScoring = "_AnomalyPipeline__filled_scoring";

const char* kScorerDoc = "https://scikit-learn.org/stable/modules/model_evaluation.html";

nb::object logger() {
    return global("LOGGER");
}

// Falls back to None, so attributes that ap_init does not create, such as the two filled markers,
// can be read before the first run without an AttributeError.
nb::object get(nb::handle self, const char* name) {
    return global("getattr")(self, name, none());
}

// ---- module function ------------------------------------------------------------------------

/// The search ranks a path by its real-valued scores of the validation rows. A path whose
/// predict gives labels (a detector's +1/-1), one value for the whole block or nothing
/// cannot be thresholded row by row: it fails here, so the search neither ranks it nor
/// keeps it as the best path.
void check_ranked_scores(nb::object predictions) {
    // Must come before asarray: numpy turns None into a zero-dimensional object array, which the
    // next check would report as a single value.
    if (predictions.is_none()) raise(PyExc_ValueError, "the detector's predict gave no anomaly scores (None)");
    nb::object values = global("np").attr("asarray")(predictions);
    if (nb::cast<long>(values.attr("ndim")) == 0)
        raise(PyExc_ValueError,
              "anomaly scores must hold one score per validation row; the detector's predict gave a single "
              "value for the whole block");
    // Counts distinct values over the whole block, not per column. Scores 0.1, 0.1, 0.7 have two
    // and are refused; 0.1, 0.4, 0.7 have three and pass.
    if (nb::len(global("np").attr("unique")(values)) <= 2)
        raise(PyExc_Exception, "Seems like anomaly score is label not a real value");
}

// The search's scorer in labelled mode. scikit-learn passes the truth first and the predictions
// second, while the evaluator takes them the other way round, hence the swap in the call. A new
// evaluator is built on each call, so scoring candidates leaves the one stored on the pipeline
// untouched.
nb::object custom_loss_func(nb::object ground_truth, nb::object predictions) {
    check_ranked_scores(predictions);
    nb::object ev = global("AnomalyScoreEvaluator")("average", "anomaly_f1", 5, 0.5);
    return ev.attr("score")(predictions, ground_truth);
}

// ---- construction, thresholds and scoring set-up -----------------------------------------

void ap_init(nb::object self, nb::object anomaly_threshold_method, nb::object std_threshold, nb::object contamination,
             nb::object qfunction_threshold, nb::object medianabsolutedev_threshold,
             nb::object adaptivecontamination_threshold) {
    // Starts from the class held in Cls rather than from the type of self, so a subclass instance
    // does not find its own __init__ again. It runs first, so the values set below win over what
    // the base sets under the same names.
    super_(Cls, self).attr("__init__")();
    nb::setattr(self, "cv", none());
    nb::setattr(self, kScorerObj, none());
    // No thresholds exist until execute or the caller sets them; ap_predict refuses to label
    // before that.
    nb::setattr(self, kThresholds, none());
    nb::setattr(self, "contamination", contamination);
    nb::setattr(self, "anomaly_threshold_method", anomaly_threshold_method);
    nb::setattr(self, "std_threshold", std_threshold);
    nb::setattr(self, "qfunction_threshold", qfunction_threshold);
    nb::setattr(self, "medianabsolutedev_threshold", medianabsolutedev_threshold);
    nb::setattr(self, "adaptivecontamination_threshold", adaptivecontamination_threshold);
}

// Takes None to clear the thresholds, or a non-empty array whose entries are all numbers. The old
// value stays in place when the check fails, because the attribute is written last.
void set_best_thresholds(nb::object self, nb::object best_thresholds) {
    if (!best_thresholds.is_none()) {
        bool ok =
            is_instance(best_thresholds, global("np").attr("ndarray")) && lt(nb::int_(0), best_thresholds.attr("size"));
        // tolist turns numpy scalars into plain Python numbers, so one check covers the float and
        // integer dtypes. A two-dimensional array yields lists as entries and is refused.
        if (ok)
            for (nb::handle v : best_thresholds.attr("tolist")())
                if (!is_int(v) && !is_float(v)) {
                    ok = false;
                    break;
                }
        if (!ok) raise(PyExc_TypeError, "best_threshold should be None or numpy.ndarray of int/float");
    }
    nb::setattr(self, kThresholds, best_thresholds);
}

nb::object get_best_thresholds(nb::object self) {
    return get(self, kThresholds);
}

// Keeps two things in step: the scoring the base search uses and the evaluator that later supplies
// thresholds. A caller's scorer has no such evaluator, so that branch clears it, and ap_execute
// then leaves the thresholds for the caller to set.
void set_scoring(nb::object self, nb::object scoring, nb::object scoring_method, nb::object scoring_metric,
                 nb::object scoring_topk_param, nb::object score_validation) {
    // Taken from the base class and called with self by hand; going through self would land in
    // this override again.
    nb::object base_set = global("QARNPipeline").attr("set_scoring");
    if (truthy(scoring)) {
        nb::setattr(self, kScorerObj, none());
        base_set(self, scoring);
        return;
    }
    nb::setattr(self, kScorerObj,
                global("AnomalyScoreEvaluator")(scoring_method, scoring_metric, scoring_topk_param, score_validation));
    nb::object make_scorer = import_name("sklearn.metrics", "make_scorer");
    // The function is looked up as a module global, so it has to stay registered under this name
    // in the module block. A higher value ranks better.
    base_set(self, make_scorer(global("custom_loss_func"), "greater_is_better"_a = true));
}

/// Forgets the cross-validation and scoring an earlier run filled in (not the caller's).
void forget_filled(nb::object self) {
    // Run at the start of both modes, before the checks for a missing scoring or cv, so that a
    // value left by the previous run counts as missing and is built anew.
    nb::object cv = get(self, "cv"), filled_cv = get(self, kFilledCv);
    // Identity, not equality, decides: a caller's cv that merely equals the filled one is kept.
    if (!cv.is_none() && cv.is(filled_cv)) nb::setattr(self, "cv", none());
    nb::object scoring = get(self, "scoring"), filled = get(self, kFilledScoring);
    if (!scoring.is_none() && scoring.is(filled)) {
        nb::setattr(self, "scoring", none());
        // The evaluator was created together with the filled scoring, so it goes with it. When the
        // caller set the scoring, both stay.
        nb::setattr(self, kScorerObj, none());
    }
    // The markers are cleared even when nothing matched, so an object from an older run is not
    // compared again later.
    nb::setattr(self, kFilledCv, none());
    nb::setattr(self, kFilledScoring, none());
}

// ---- execute ---------------------------------------------------------------------------------

/// The evaluator's best thresholds flag score >= t; predict flags score > t. The next
/// float below t flags exactly the same scores under >, so predict labels the
/// validation rows as the evaluator judged them.
nb::object flagging_above(nb::object thresholds) {
    // No thresholds stay no thresholds; numpy cannot step down from None.
    if (thresholds.is_none()) return thresholds;
    nb::object np = global("np");
    // A threshold of 0.5 becomes 0.49999999999999994, so a score of exactly 0.5 passes the strict
    // test in predict. The step is taken in float64, because a float32 step is wider and could let
    // in float64 scores that lie between.
    return np.attr("nextafter")(np.attr("asarray")(thresholds, "dtype"_a = np.attr("float64")), -np.attr("inf"));
}

void check_validation_label(nb::object self, nb::object validy) {
    (void)self;
    // Flattens first, so a one-column frame and a plain list of labels are treated alike. Labels
    // 0, 0, 0 fail the count here; labels 1 and 2 pass it and fail the next check.
    nb::object labels = global("np").attr("unique")(global("np").attr("ravel")(global("np").attr("asarray")(validy)));
    if (nb::len(labels) != 2)
        raise(PyExc_Exception, "validy must have some samples from positive and negative classes");
    // With exactly two distinct values, finding both 0 and 1 proves there is no other label.
    if (!truthy(global("np").attr("isin")(0, labels)) || !truthy(global("np").attr("isin")(1, labels)))
        raise(PyExc_Exception, "validy must have 0 and 1 class labels");
}

// Builds the one table the labelled search runs on: the training rows, then the validation rows,
// plus a label column. Training rows are all labelled 0, that is, taken as normal.
nb::object get_anomaly_db(nb::object self, nb::object X_train, nb::object X_test, nb::object y_test,
                          nb::object class_label) {
    const std::size_t classes = nb::len(global("np").attr("unique")(global("np").attr("asarray")(y_test)));
    // Repeats part of the label check, since this method can also be called without going through
    // execute.
    if (classes < 2)
        raise(PyExc_ValueError,
              "The number of classes has to be greater than one; got " + std::to_string(classes) + " class");
    nb::list frames;
    frames.append(X_train);
    frames.append(X_test);
    // concat makes a new frame, so adding the label column leaves the caller's two frames as they
    // were. Row indices may repeat afterwards.
    nb::object db = global("pd").attr("concat")(frames, "axis"_a = 0);
    nb::list labels;
    // The labels are collected in a plain list because pandas assigns a list by position. An
    // indexed series would be aligned on the index, which can hold duplicates here. The list needs
    // one entry per row of the joined frame, or pandas raises.
    for (std::size_t i = 0; i < nb::len(X_train); ++i) labels.append(nb::float_(0.0));
    for (nb::handle v : y_test) labels.append(v);
    if (!class_label.is_none() && contains(db.attr("columns"), class_label)) {
        // An existing label column is dropped and added again, which replaces its values in both
        // parts and moves it to the last position.
        db.attr("__delitem__")(class_label);
        db[class_label] = labels;
    } else {
        db[nb::str("qarn_anomaly_label")] = labels;
        // Without a usable label column a new one is added, and its name is recorded so that the
        // base search can read it from self.
        nb::setattr(self, "label_column", nb::str("qarn_anomaly_label"));
    }
    return db;
}

// Gives the fold marks for PredefinedSplit, where -1 means that a row is never in a test fold.
// Three training and two validation rows give -1, -1, -1, 1, 1. These are not the anomaly labels
// of predict, although they look alike.
nb::object get_anomaly_db_label(nb::object X_train_row_count, nb::object X_test_row_count) {
    nb::list out;
    for (long i = 0, n = nb::cast<long>(X_train_row_count); i < n; ++i) out.append(nb::float_(-1.0));
    for (long i = 0, n = nb::cast<long>(X_test_row_count); i < n; ++i) out.append(nb::float_(1.0));
    return out;
}

// PredefinedSplit makes one fold for each distinct mark other than -1, so the marks above give a
// single split: positions 0 to 2 train, 3 and 4 test.
void set_train_validation_cv(nb::object self, nb::object tmp_lbl) {
    nb::object split = global("PredefinedSplit")(tmp_lbl);
    // Stored as a list because a generator would be used up after the first pass, while the search
    // needs the split for each candidate.
    self.attr("set_cross_validation")(global("list")(split.attr("split")()));
}

/// Unpacks the base search's (best estimator, best score).
void keep_best(nb::object self, nb::object result) {
    // Both modes end their search here, so best_estimator and best_score are replaced together.
    std::vector<nb::object> pair = unpack(result, 2);
    nb::setattr(self, "best_estimator", pair[0]);
    nb::setattr(self, "best_score", pair[1]);
}

// The search without labels: set the scoring, set the label-free cross-validation function, run
// the base search, then derive thresholds from the training scores. The thresholds come last
// because they need the best estimator that the search has just stored.
void train_unsupervised_model(nb::object self, nb::object trainX, nb::object exectype, nb::object n_jobs,
                              nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                              nb::object max_eval_time_minute, nb::object num_option_per_pipeline,
                              nb::object random_state, nb::object total_execution_time) {
    // Refused before any state changes, so a wrong execution type leaves the results of an earlier
    // run in place. The default type of execute is not one of these two, so a caller without
    // labels has to name one.
    if (!eq(exectype, nb::str("spark_node_random_search")) && !eq(exectype, nb::str("spark_node_complete_search")))
        raise(PyExc_Exception,
              "training of unsupervised model is not supported for " + nb::cast<std::string>(nb::str(exectype)));
    // Also drops a train/validation split left by a labelled run, whose row positions belong to
    // another table.
    forget_filled(self);
    if (get(self, "scoring").is_none()) {
        // a string object of its own, so that the caller's "em_score" is never taken for it
        self.attr("set_scoring")(nb::str("").attr("join")(nb::make_tuple("em_", "score")));
        // Reads the attribute back after set_scoring, so the marker is the same object that
        // forget_filled will compare.
        nb::setattr(self, kFilledScoring, self.attr("scoring"));
    }
    self.attr("set_cross_val_score")(global("unsupervised_anomaly_cross_val_score"));
    // The base version is called directly, since self.execute would come back to ap_execute.
    nb::object execute = global("QARNPipeline").attr("execute");
    keep_best(self, execute(self, "X"_a = trainX, "exectype"_a = exectype, "n_jobs"_a = n_jobs,
                            "pre_dispatch"_a = pre_dispatch, "verbosity"_a = verbosity, "param_grid"_a = param_grid,
                            "max_eval_time_minute"_a = max_eval_time_minute,
                            "num_option_per_pipeline"_a = num_option_per_pipeline, "random_state"_a = random_state,
                            "total_execution_time"_a = total_execution_time));
    self.attr("_generate_anomaly_threshold_for_unsupervised_modeling")(trainX);
}

// The entry point of both modes. It stores the results on self and returns self, so calls can be
// chained.
nb::object ap_execute(nb::object self, nb::object trainX, nb::object validX, nb::object validy, nb::object exectype,
                      nb::object n_jobs, nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                      nb::object max_eval_time_minute, nb::object num_option_per_pipeline, nb::object random_state,
                      nb::object total_execution_time) {
    global("check_custom_stage_random_state")(self.attr("stages"));
    // A fixed seed makes repeated runs comparable; the warning tells the caller that it was chosen
    // here.
    if (random_state.is_none()) {
        warn("random_state argument not set, setting it to 42.", PyExc_UserWarning);
        random_state = nb::int_(42);
    }
    // Only when both are missing does the search run without labels. With validy alone missing,
    // the label check below raises, because None counts as a single distinct value.
    if (validX.is_none() && validy.is_none()) {
        logger().attr("info")("Running Unsupervised Anomaly Model");
        nb::setattr(self, "execution_model", nb::str("un-supervised"));
        self.attr("_train_unsupervised_model")(
            "trainX"_a = trainX, "exectype"_a = exectype, "n_jobs"_a = n_jobs, "pre_dispatch"_a = pre_dispatch,
            "verbosity"_a = verbosity, "param_grid"_a = param_grid, "max_eval_time_minute"_a = max_eval_time_minute,
            "num_option_per_pipeline"_a = num_option_per_pipeline, "random_state"_a = random_state,
            "total_execution_time"_a = total_execution_time);
        return self;
    }
    logger().attr("info")("Running semi-supervised Anomaly Model");
    nb::setattr(self, "execution_model", nb::str("semi-supervised"));
    // Clears the thresholds of an earlier run first. If this run ends without an evaluator,
    // predict then raises instead of using limits made for another model.
    self.attr("set_best_thresholds")(none());
    // Runs before the filled values are dropped and before the search, so bad labels fail early.
    self.attr("_check_validation_label")(validy);
    forget_filled(self);
    if (get(self, "scoring").is_none()) {
        // Called with no arguments, this takes the evaluator branch of set_scoring, which also
        // stores the evaluator used for thresholds further down.
        self.attr("set_scoring")();
        nb::setattr(self, kFilledScoring, self.attr("scoring"));
    }
    if (get(self, "cv").is_none()) {
        // A cv set by the caller skips this step; its row positions must then refer to the joined
        // table, training rows first.
        nb::object labels = self.attr("_get_anomaly_db_label")(trainX.attr("shape")[0], validX.attr("shape")[0]);
        self.attr("_set_train_validation_cv")(labels);
        nb::setattr(self, kFilledCv, self.attr("cv"));
    }
    // The rows are stacked in the same order as the fold marks above. Changing the order in one
    // place alone would put validation rows into training.
    nb::object db = self.attr("_get_anomaly_db")(trainX, validX, validy, self.attr("label_column"));
    nb::object execute = global("QARNPipeline").attr("execute");
    keep_best(self, execute(self, "X"_a = db, "exectype"_a = exectype, "n_jobs"_a = n_jobs,
                            "pre_dispatch"_a = pre_dispatch, "verbosity"_a = verbosity, "param_grid"_a = param_grid,
                            "max_eval_time_minute"_a = max_eval_time_minute,
                            "num_option_per_pipeline"_a = num_option_per_pipeline, "random_state"_a = random_state,
                            "total_execution_time"_a = total_execution_time));
    nb::object best = self.attr("best_estimator");
    if (truthy(best)) {
        // The winner is fitted again on the training rows alone, without the added label column,
        // so the thresholds below belong to the model that predict will use.
        best.attr("fit")(trainX);
        nb::object evaluator = get(self, kScorerObj);
        if (truthy(evaluator)) {
            // The returned score is dropped. The call hands the refitted model's validation scores
            // to the stored evaluator, and must come before its thresholds are read.
            self.attr("score")(validX, validy);
            // Goes through the setter, so thresholds from the evaluator meet the same type check
            // as those of a caller.
            self.attr("set_best_thresholds")(flagging_above(evaluator.attr("get_best_thresholds")()));
        } else {
            logger().attr("warning")("Please set threshold using set_best_thresholds() before calling predict().");
        }
    }
    return self;
}

// Three ways to score, tried in order: the labelled evaluator on raw scores, a named scikit-learn
// metric on the -1/1 labels after a run without labels, and otherwise the base class.
nb::object ap_score(nb::object self, nb::object X, nb::object y) {
    nb::object best = self.attr("best_estimator"), evaluator = get(self, kScorerObj);
    // The evaluator takes the real-valued scores, so no thresholds are needed here.
    if (truthy(best) && truthy(evaluator)) return evaluator.attr("score")(best.attr("predict")(X), y);
    if (eq(get(self, "execution_model"), nb::str("un-supervised"))) {
        nb::object scoring = self.attr("scoring");
        if (!truthy(best) || !truthy(scoring))
            raise(PyExc_Exception, "Either best_estimator is not set or scoring is not set");
        nb::object names = import_name("sklearn.metrics", "get_scorer_names")();
        // The metric is looked up by name, so scoring has to be one of scikit-learn's scorer
        // names.
        if (!contains(names, scoring)) raise(PyExc_Exception, std::string("scoring should be string : ") + kScorerDoc);
        nb::object scorer = import_name("sklearn.metrics", "get_scorer")(scoring);
        // These are labels from the stored thresholds, so y is compared with -1 and 1, not with 0
        // and 1.
        nb::object labels = self.attr("predict")(X);
        nb::object kwargs = scorer.attr("_kwargs");
        // Calls the metric function inside the scorer directly, with the scorer's own keyword
        // arguments, because the labels are already computed and the scorer would call predict
        // itself.
        return scorer.attr("_score_func")(y, labels, **kwargs);
    }
    return global("QARNPipeline").attr("score")(self, X, y);
}

// Refits the best estimator on trainX and returns its scores of the same rows. Each threshold rule
// calls this once per run, as the training scores are not stored anywhere.
nb::object train_and_score(nb::object self, nb::object trainX) {
    nb::object best = self.attr("best_estimator");
    if (!truthy(best)) raise(PyExc_Exception, "best_estimator not found. Please execute the pipeline.");
    best.attr("fit")(trainX);
    return best.attr("predict")(trainX);
}

nb::object ap_str(nb::object self) {
    nb::object text = global("str");
    std::string out = nb::cast<std::string>(self.type().attr("__name__"));
    // Values pass through Python's str, so attributes that are None print as None instead of
    // failing the cast.
    auto piece = [&](const char* label, nb::handle value) {
        out += label;
        out += nb::cast<std::string>(text(value));
    };
    piece("(Pipeline Id=", self.attr("pipeline_id"));
    piece(", Stages=", self.attr("stages"));
    piece(", Id Column=", self.attr("id_column"));
    piece(", Time Column=", self.attr("time_column"));
    piece(", Label Column=", self.attr("label_column"));
    piece(", Label Prefix=", self.attr("label_prefix"));
    piece(", Cross Validation=", self.attr("cv"));
    piece(", Scoring=", self.attr("scoring"));
    piece(", Best Estimator=", self.attr("best_estimator"));
    piece(", Best Score=", self.attr("best_score"));
    piece(", Best Thresholds=", get(self, kThresholds));
    return nb::str((out + ")").c_str());
}

// Prints the whole attribute dictionary, private names included.
nb::object ap_repr(nb::object self) {
    nb::object text = global("str"), repr = global("repr");
    return nb::str(
        (nb::cast<std::string>(text(self.type())) + "(" + nb::cast<std::string>(repr(self.attr("__dict__"))) + ")")
            .c_str());
}

// ---- thresholds --------------------------------------------------------------------------

nb::object generate_statistics(nb::object self, nb::object trainX, nb::object robust) {
    // Statistics are taken per score column, and the result is a pair of lists with one entry per
    // column.
    nb::object scores = global("np").attr("asarray")(self.attr("_train_and_score")(trainX));
    // One-dimensional scores become a single column, so the code below can work along axis 0. The
    // test for label-like output applies to this case only.
    if (nb::cast<long>(scores.attr("ndim")) == 1) {
        scores = scores.attr("reshape")(-1, 1);
        if (nb::len(global("np").attr("unique")(scores)) <= 2)
            raise(PyExc_Exception, "Seems like anomaly score is label not a real value");
    }
    // Counts rows, not values: six rows are the least accepted, however many columns there are.
    if (lt(scores.attr("shape")[0], nb::int_(6)))
        raise(PyExc_Exception, "Cannot Generate Statistics for single record, requiered atleast 6 records");
    // The nan versions skip missing scores, so a few NaN rows do not turn a column's threshold
    // into NaN. nanstd divides by the number of values, not by one less.
    if (!truthy(robust))
        return nb::make_tuple(global("np").attr("nanmean")(scores, "axis"_a = 0).attr("tolist")(),
                              global("np").attr("nanstd")(scores, "axis"_a = 0).attr("tolist")());
    // per column: the median and the median absolute deviation from it, both in score units
    nb::object m = global("np").attr("median")(scores, "axis"_a = 0);
    // For scores 1 to 6 the median is 3.5, the distances are 2.5, 1.5, 0.5, 0.5, 1.5, 2.5, and
    // their median is 1.5.
    nb::object mad = global("np").attr("median")(global("np").attr("abs")(scores - m), "axis"_a = 0);
    return nb::make_tuple(m.attr("tolist")(), mad.attr("tolist")());
}

// Gives the largest distance from the mean in standard deviations, and its position. For 1, 1, 1,
// 5 the mean is 2 and the deviation about 1.732, so the result is 3 / 1.732 = 1.732 at position 3.
nb::object grubbs_stat(nb::object self, nb::object y) {
    (void)self;
    nb::object s = global("np").attr("std")(y), mu = global("np").attr("mean")(y);
    nb::object dev = global("np").attr("abs")(y - mu);
    return nb::make_tuple(global("np").attr("max")(dev) / s, global("np").attr("argmax")(dev));
}

// The two-sided critical value of Grubbs' test for a sample of the given size. It is plain
// arithmetic on size, so an array of sizes gives an array of values, which grubbs_threshold relies
// on.
nb::object critical_value(nb::object self, nb::object size, nb::object alpha) {
    (void)self;
    nb::object n = size;
    // alpha is shared between both tails and all n points, hence alpha / (2 n); the t distribution
    // has n - 2 degrees of freedom.
    nb::object t = global("scipy").attr("stats").attr("t").attr("ppf")(
        nb::int_(1) - alpha / (nb::int_(2) * n), n - nb::int_(2));
    // The square and the later root together give the absolute value of t.
    nb::object t2 = global("np").attr("square")(t);
    return (n - nb::int_(1)) * global("np").attr("sqrt")(t2) /
           (global("np").attr("sqrt")(n) * global("np").attr("sqrt")(n - nb::int_(2) + t2));
}

// True when the statistic is strictly above the critical value, so a tie does not count as an
// outlier.
nb::object check_G_values(nb::object self, nb::object Gs, nb::object Gc) {
    (void)self;
    return nb::bool_(lt(Gc, Gs));
}

/// Grubbs trimming (both tails) of the flattened series; the largest value left.
nb::object grubbs_threshold(nb::object self, nb::object input_series, nb::object alpha, nb::object max_outliers) {
    (void)self;
    // Scores with several columns are flattened, so this yields one limit for all of them.
    F64View y = as_f64(global("np").attr("ravel")(input_series));
    const std::size_t n = y.rows * y.cols;
    const long asked = nb::cast<long>(global("int")(max_outliers));
    // max_outliers is clamped to between 0 and n: for six values, 10 becomes 6 and -1 becomes 0.
    // With no rounds the critical vector stays empty.
    const std::size_t rounds = asked > 0 ? std::min<std::size_t>(std::size_t(asked), n) : 0;
    std::vector<double> critical(rounds);
    if (rounds > 0) {
        // critical values for the sizes n, n - 1, ... in one vectorised call
        nb::object sizes = global("np").attr("arange")(n, n - rounds, -1, "dtype"_a = global("np").attr("float64"));
        // For n = 10 and three rounds the sizes are 10, 9, 8, since each round tests a series one
        // value shorter. Calling through self lets a subclass supply its own values.
        nb::object values = self.attr("_calculate_critical_value")(sizes, alpha);
        F64View c = as_f64(values);
        // The copy is allowed only when there is exactly one value per round; it would otherwise
        // read past the end of the result.
        if (c.rows * c.cols == rounds) {
            std::copy(c.data, c.data + rounds, critical.begin());
        } else {
            // A method that answers one size at a time (a subclass's, say): asked per round.
            for (std::size_t k = 0; k < rounds; ++k)
                critical[k] =
                    nb::cast<double>(global("float")(self.attr("_calculate_critical_value")(nb::int_(n - k), alpha)));
        }
    }
    if (n == 0) return global("np").attr("max")(input_series);  // numpy's error for an empty series
    double result;
    {
        // The lock is released for the numeric loop alone, which works on raw doubles; Python
        // objects may be touched again only after this block.
        nb::gil_scoped_release unlock;
        result = ae::grubbs_trim(y.data, n, critical.data(), rounds);
    }
    return nb::float_(result);
}

// Returns one limit for all scores together. is_normalized is accepted but has no effect.
nb::object otsu_threshold(nb::object self, nb::object x, nb::object is_normalized, nb::object bins_num) {
    (void)self, (void)is_normalized;
    nb::object v =
        global("np").attr("ravel")(global("np").attr("asarray")(x, "dtype"_a = global("np").attr("float64")));
    // NaN scores are dropped first, since they would otherwise spread into the range and the
    // histogram.
    v = v[global("np").attr("logical_not")(global("np").attr("isnan")(v))];
    // Nothing is left to split, so the answer is NaN rather than an error.
    if (nb::len(v) == 0) return nb::float_(NAN);
    // a constant series has one value to split at: the value itself
    const double range = nb::cast<double>(global("np").attr("ptp")(v));
    if (range == 0.0) return nb::float_(nb::cast<double>(v[nb::int_(0)]));
    long long asked = 0;
    // asked is filled only for a true integer. A bool, a string or a list of edges leaves it at 0,
    // and an integer too large for long long makes fits false, so all of these go to numpy below.
    const bool fits =
        !nb::isinstance<nb::int_>(bins_num) || nb::isinstance<nb::bool_>(bins_num) || fits_long_long(bins_num, asked);
    // The kernel takes 1 to 16777216 bins and finite data only. The range is tested separately,
    // because two finite scores such as -1e308 and 1e308 have a difference that overflows to
    // infinity.
    if (fits && asked >= 1 && asked <= (1 << 24) && std::isfinite(range) &&
        truthy(global("np").attr("isfinite")(v).attr("all")())) {
        F64View f = as_f64(v);
        const auto bins = static_cast<std::size_t>(asked);
        double t;
        {
            nb::gil_scoped_release unlock;
            t = ae::otsu_threshold(f.data, f.rows * f.cols, bins);
        }
        return nb::float_(t);
    }
    // other bin specifications (and infinite scores or a range beyond double's, which numpy
    // refuses) go through numpy
    nb::object hist = global("np").attr("histogram")(v, "bins"_a = bins_num);
    // numpy returns one more edge than counts. Averaging neighbours gives a midpoint per bin:
    // edges 0, 1, 2 become 0.5 and 1.5.
    nb::object edges = hist[nb::int_(1)];
    nb::object mids =
        (edges[nb::slice(none(), nb::int_(-1), none())] + edges[nb::slice(nb::int_(1), none(), none())]) /
        nb::float_(2.0);
    I64View counts = as_i64(hist[nb::int_(0)]);
    F64View m = as_f64(mids);
    if (m.rows * m.cols == 0)  // bins given as a single edge
        raise(PyExc_ValueError, "Otsu's threshold needs a histogram of at least one bin");
    // A single bin leaves nothing to separate, so its midpoint is the answer.
    if (m.rows * m.cols < 2) return nb::float_(m.data[0]);
    return nb::float_(ae::otsu_from_histogram(counts.data, m.data, m.rows * m.cols));
}

// Accepts shares above 0 and up to 0.5 inclusive. The test is written as a negated pair of
// comparisons, so NaN, which fails both, is refused too.
void check_share(nb::object value) {
    if (!(lt(nb::float_(0.0), value) && le(value, nb::float_(0.5))))
        raise(PyExc_Exception, "The value of contamination should be between 0. to 0.5, excluding 0");
}

// The inverse complementary error function. Multiplied by the root of 2, its value at 2p is the
// number of standard deviations that a normal variable exceeds with probability p.
nb::object erfcinv(nb::object v) {
    return global("scipy").attr("special").attr("erfcinv")(v);
}

// Turns the training scores into thresholds by the chosen rule and stores them through
// set_best_thresholds. The rules based on column statistics add one entry per score column;
// contamination, adaptivecontamination and otsu add a single entry for all columns.
void generate_thresholds(nb::object self, nb::object trainX) {
    nb::object method = self.attr("anomaly_threshold_method");
    nb::list thresholds;
    // A method that is not a string matches no name and ends in the error of the last branch.
    auto is = [&](const char* name) { return is_str(method) && eq(method, nb::str(name)); };
    if (is("contamination")) {
        // Checked before the refit, so a bad share fails without fitting the model again.
        check_share(self.attr("contamination"));
        nb::object scores = self.attr("_train_and_score")(trainX);
        // A share of 0.05 gives the 95th percentile. No axis is passed, so the scores of all
        // columns are pooled.
        thresholds.append(
            global("np").attr("percentile")(scores, nb::int_(100) * (nb::int_(1) - self.attr("contamination"))));
    } else if (is("adaptivecontamination")) {
        check_share(self.attr("adaptivecontamination_threshold"));
        nb::object scores = self.attr("_train_and_score")(trainX);
        nb::object rows = global("np").attr("shape")(scores)[0];
        // The share sets how many values may be trimmed at most: 200 rows at 0.05 allow 10.
        // Grubbs' test at level 0.05 decides how many really go.
        nb::object count = global("int")(rows * self.attr("adaptivecontamination_threshold"));
        thresholds.append(
            global("np").attr("float64")(self.attr("_get_anomaly_threshold_based_on_grubbs")(scores, 0.05, count)));
    } else if (is("qfunction")) {
        std::vector<nb::object> stats = unpack(self.attr("generate_base_anomaly_score_statistics")(trainX, false), 2);
        // The statistics stay on the object, so the numbers behind the thresholds can be read
        // after the run.
        nb::setattr(self, "train_mean", stats[0]);
        nb::setattr(self, "train_std", stats[1]);
        nb::object q = self.attr("qfunction_threshold");
        if (!(lt(nb::int_(0), q) && lt(q, nb::int_(1))))
            raise(PyExc_ValueError, "qfunction_threshold should be between 0 and 1, excluding both");
        // the standard-normal quantile at q: about a share 1 - q of normal scores lies above
        nb::object factor = erfcinv(nb::float_(2.0) * (nb::int_(1) - q)) * global("np").attr("sqrt")(2.0);
        // For q = 0.95 the factor is about 1.645, so a column with mean 1 and deviation 2 gets 1 +
        // 1.645 * 2 = 4.29.
        for (std::size_t j = 0; j < nb::len(stats[0]); ++j)
            thresholds.append(stats[0][nb::int_(j)] + factor * stats[1][nb::int_(j)]);
    } else if (is("medianabsolutedev")) {
        std::vector<nb::object> stats = unpack(self.attr("generate_base_anomaly_score_statistics")(trainX, true), 2);
        nb::setattr(self, "train_median", stats[0]);
        nb::setattr(self, "train_mad", stats[1]);
        nb::object t = self.attr("medianabsolutedev_threshold");
        if (lt(nb::int_(0), t)) {
            // For normal data the MAD is about 0.6745 standard deviations, so the division puts t
            // on the scale of standard deviations. With median 3.5, MAD 1.5 and t = 2.5 the
            // threshold is 3.5 + 3.75 / 0.6745, about 9.06.
            for (nb::handle pair : global("zip")(stats[0], stats[1]))
                thresholds.append(pair[nb::int_(0)] + t * pair[nb::int_(1)] / nb::float_(0.6745));
        } else {
            // A t of 0 or below is not a multiplier here: it is stored as the threshold itself,
            // one for all columns.
            thresholds.append(t);
        }
    } else if (is("otsu")) {
        thresholds.append(self.attr("_otsu_threshold")(self.attr("_train_and_score")(trainX)));
    } else if (is("default") || is("std")) {
        // Both names select the same rule. With std_threshold 2, a column with mean 1 and
        // deviation 0.5 gets the threshold 2.
        if (!lt(nb::int_(0), self.attr("std_threshold")))
            raise(PyExc_Exception, "std_threshold should be greater than 0");
        std::vector<nb::object> stats = unpack(self.attr("generate_base_anomaly_score_statistics")(trainX, false), 2);
        nb::setattr(self, "train_mean", stats[0]);
        nb::setattr(self, "train_std", stats[1]);
        for (std::size_t j = 0; j < nb::len(stats[0]); ++j)
            thresholds.append(stats[0][nb::int_(j)] + self.attr("std_threshold") * stats[1][nb::int_(j)]);
    } else {
        raise(PyExc_Exception, "Wrong anomaly_threshold_method option");
    }
    // The list becomes an array because the setter accepts nothing else but None.
    self.attr("set_best_thresholds")(global("np").attr("array")(thresholds));
}

// ---- labelling ---------------------------------------------------------------------------

nb::object ap_predict(nb::object self, nb::object X, nb::dict kwargs) {
    (void)kwargs;
    // Two things must be in place, the fitted estimator and the thresholds. Thresholds alone can
    // be missing after a labelled run with the caller's own scorer.
    nb::object best = self.attr("best_estimator");
    if (best.is_none()) raise(PyExc_Exception, "Train the model first by calling execute/fit method.");
    nb::object thresholds = self.attr("get_best_thresholds")();
    nb::object scores = best.attr("predict")(X);
    if (thresholds.is_none()) raise(PyExc_Exception, "No thresholds set.");
    // the labels go into a copy: the estimator's own result stays as it returned it
    const bool plain = is_instance(scores, global("np").attr("ndarray"));
    nb::object labelled = plain ? global("np").attr("array")(scores, "copy"_a = true) : scores.attr("copy")();
    // pandas compares a one-entry array only with objects of one column: give it the number
    nb::object limit = !plain && eq(thresholds.attr("size"), nb::int_(1))
                           ? nb::object(thresholds.attr("ravel")()[nb::int_(0)])
                           : thresholds;
    // Both masks are taken before any label is written. Otherwise a score of 5 over a limit of 2
    // would become -1, then count as below the limit and be turned into 1.
    nb::object above = greater(labelled, limit), rest = less_equal(labelled, limit);
    labelled[above] = -1;
    // A NaN score is in neither mask and stays NaN.
    labelled[rest] = 1;
    // Going through a DataFrame makes the result two-dimensional, so one-dimensional scores come
    // back as one column. With errors ignored, a block that still holds NaN keeps its float type
    // instead of raising.
    if (plain)
        return global("pd")
            .attr("DataFrame")(labelled)
            .attr("astype")(global("int"), "errors"_a = "ignore")
            .attr("values");
    try {
        return labelled.attr("astype")(global("int"), "errors"_a = "ignore").attr("values");
    } catch (nb::python_error& e) {
        // Errors that is_exception does not accept pass through unlogged; the others are logged
        // and raised again, so the caller still sees them.
        if (!is_exception(e)) throw;
        logger().attr("exception")(nb::str(e.value()), "exc_info"_a = e.value());
        throw;
    }
}

// Returns what the estimator's predict gives, with no thresholds applied; despite the name, the
// values are not turned into probabilities here.
nb::object ap_predict_proba(nb::object self, nb::object X) {
    nb::object best = self.attr("best_estimator");
    if (best.is_none()) raise(PyExc_Exception, "Train the model first by calling execute/fit method.");
    return best.attr("predict")(X);
}

// ---- stand-alone threshold rules --------------------------------------------------------------

nb::object non_nan(nb::object x) {
    // Flattens and drops NaN, so the rules below work on all values as one series and can use the
    // plain numpy functions.
    nb::object v = global("np").attr("ravel")(global("np").attr("asarray")(x));
    return v[global("np").attr("logical_not")(global("np").attr("isnan")(v))];
}

// Here the argument is the share expected above the limit: 0.05 gives the 95th percentile of x,
// with NaN values skipped.
nb::object contamination_threshold(nb::object self, nb::object x, nb::object confidence_percentile) {
    (void)self;
    return global("np").attr("nanpercentile")(x, (nb::int_(1) - confidence_percentile) * nb::int_(100));
}

nb::object adaptive_contamination_threshold(nb::object self, nb::object x, nb::object confidence_score) {
    nb::object v = non_nan(x);
    // The count is taken after NaN values are dropped, so missing scores do not raise the number
    // of values that may be trimmed.
    nb::object count = global("int")(nb::int_(nb::len(v)) * confidence_score);
    return self.attr("_get_anomaly_threshold_based_on_grubbs")(v, 0.05, count);
}

// confidence_score is the share in the upper tail, the opposite of the qfunction_threshold
// attribute: 0.01 here gives mean + 2.326 standard deviations, as 0.99 would there.
nb::object qfunction_threshold(nb::object self, nb::object x, nb::object confidence_score) {
    (void)self;
    nb::object v = non_nan(x);
    return global("np").attr("mean")(v) +
           erfcinv(nb::float_(2.0) * confidence_score) * global("np").attr("sqrt")(2.0) * global("np").attr("std")(v);
}

nb::object medianabsolutedev_threshold(nb::object self, nb::object x, nb::object threshold) {
    (void)self;
    nb::object v = non_nan(x);
    // scipy's default scale returns the raw deviation, so the division by 0.6745 below is applied
    // only once.
    nb::object mad = global("scipy").attr("stats").attr("median_abs_deviation")(v);
    return global("np").attr("median")(v) + threshold * mad / nb::float_(0.6745);
}

// The single-series form of the std rule; its result is returned, not stored as the pipeline's
// threshold.
nb::object std_threshold(nb::object self, nb::object x, nb::object threshold) {
    (void)self;
    nb::object v = non_nan(x);
    return global("np").attr("mean")(v) + threshold * global("np").attr("std")(v);
}

nb::object max_threshold(nb::object self, nb::object x, nb::object factor) {
    (void)self;
    // max * factor for a non-negative maximum; a negative one moves up by the same share of its size
    nb::object top = global("np").attr("nanmax")(x);
    // With factor 1.1 a maximum of 10 gives 11 and a maximum of -10 gives -9, so the limit lies
    // above the maximum in both cases.
    return top + global("np").attr("abs")(top) * (factor - nb::int_(1));
}

nb::object conformal_anomaly_threshold(nb::object self, nb::object input_series, nb::object prob) {
    (void)self;
    // Imported at call time, so the module is needed only by callers of this rule.
    nb::object f =
        import_name("velora_ts_libs.deps.qarn.anomaly_detection.conformal_anomaly_score", "get_ad_threshold");
    return f(input_series, "prob"_a = prob);
}

// Unlike its neighbours it returns a cluster number, 0 or 1, for each row of x rather than a
// limit. The numbers only name the groups and do not say which one holds the larger scores.
nb::object kmean_threshold(nb::object self, nb::object x, nb::object test_length) {
    (void)self, (void)test_length;
    // A fixed seed and a single start make the grouping repeatable for the same input.
    nb::object kmeans =
        import_name("sklearn.cluster", "KMeans")("n_clusters"_a = 2, "random_state"_a = 0, "n_init"_a = 1);
    return kmeans.attr("fit")(x).attr("labels_");
}

}  // namespace

VELORA_MODULE(m) {
    // The names imported here are those the functions above fetch with global(). The base class
    // must be present before the class below is built on it.
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation", {"AnomalyScoreEvaluator"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.unsupervised_anomaly_score_evaluation",
                  {"unsupervised_anomaly_cross_val_score"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"check_custom_stage_random_state"});
    m.import_from("sklearn.model_selection", {"PredefinedSplit"});
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import("scipy");
    // Importing scipy alone need not load its submodules, so the two used above are imported by
    // name.
    m.import("scipy.special");
    m.import("scipy.stats");
    m.import("logging");
    // Named after the module, so logging can be configured for it in the usual way; logger() reads
    // it at each use.
    m.set("LOGGER", global("logging").attr("getLogger")(m.name()));

    // Registered at module level because set_scoring fetches it by this name.
    m.def("custom_loss_func", custom_loss_func, {"ground_truth", "predictions"},
          "Mean over the score columns of each column's best \"anomaly_f1\": the harmonic mean of the\n"
          "share of anomalies flagged (true-positive rate) and the share of normal rows passed\n"
          "(true-negative rate), not the F1 score (higher is better; random scores reach about 0.5).\n"
          "Predictions that are labels (at most two distinct values) are refused with \"Seems like\n"
          "anomaly score is label not a real value\", a single value for the whole block with a\n"
          "ValueError, so the search does not rank such a path.");

    // the processor count when the class is created, as a default taken once
    const nb::object cpu_count = nb::module_::import_("multiprocessing").attr("cpu_count")();
    // Cls is a plain handle that owns no reference, so the finished class goes through keep. It
    // must be set before an instance is created, since ap_init passes it to super_.
    Cls = keep(
        Class(m, "AnomalyPipeline", {global("QARNPipeline")},
              "Search pipeline that selects an anomaly model and labels rows -1 (anomaly) or 1 (normal).\n\n"
              "execute(trainX, None, None, exectype=<a Spark type>) searches without labels (scoring\n"
              "\"em_score\" unless set) and fixes one threshold per score column on the training scores by\n"
              "anomaly_threshold_method: \"default\"/\"std\" (mean + std_threshold standard deviations),\n"
              "\"contamination\", \"adaptivecontamination\" (Grubbs trimming), \"qfunction\" (mean + the\n"
              "standard-normal quantile at qfunction_threshold standard deviations: about a share\n"
              "1 - qfunction_threshold of normal scores lies above), \"medianabsolutedev\" (median +\n"
              "medianabsolutedev_threshold * MAD / 0.6745, per column) or \"otsu\". execute(trainX, validX, validy) "
              "searches on one\n"
              "train/validation split with 0/1 labels: every candidate whose predict gives real-valued\n"
              "scores is ranked by \"anomaly_f1\", the mean over score columns of the best harmonic mean of\n"
              "the true-positive and true-negative rates (not the F1 score; best_score holds it), and a\n"
              "candidate whose predict gives labels fails. The labelled evaluator's best thresholds then\n"
              "become the thresholds, stored so that predict flags on the validation rows exactly the\n"
              "rows the evaluator flagged (score >= its threshold).\n"
              "predict labels scores above their threshold -1, all others 1.")
            .def("__init__", ap_init,
                 {"self", arg("anomaly_threshold_method") = "default", arg("std_threshold") = 2.0,
                  arg("contamination") = 0.05, arg("qfunction_threshold") = 0.95,
                  arg("medianabsolutedev_threshold") = 2.5, arg("adaptivecontamination_threshold") = 0.05})
            .def("set_best_thresholds", set_best_thresholds, {"self", "best_thresholds"},
                 "Store the thresholds: None or a non-empty numpy array of numbers, one per score column.")
            .def("get_best_thresholds", get_best_thresholds, {"self"}, "The thresholds (None when unset).")
            .def("set_scoring", set_scoring,
                 {"self", arg("scoring") = none(), arg("scoring_method") = "average",
                  arg("scoring_metric") = "anomaly_f1", arg("scoring_topk_param") = 5, arg("score_validation") = 0.5},
                 "A scorer name or callable, or (None) the labelled evaluator with these settings; its\n"
                 "scoring_metric \"anomaly_f1\" is the best harmonic mean of the true-positive and\n"
                 "true-negative rates, not the F1 score.")
            .def("execute", ap_execute,
                 {"self", "trainX", "validX", "validy", arg("exectype") = "single_node_complete_search",
                  arg("n_jobs") = cpu_count, arg("pre_dispatch") = "2*n_jobs", arg("verbosity") = "low",
                  arg("param_grid") = none(), arg("max_eval_time_minute") = 5, arg("num_option_per_pipeline") = 10,
                  arg("random_state") = none(), arg("total_execution_time") = 10},
                 "Search the model, without labels (validX and validy None) or on the labelled\n"
                 "validation rows, and fix the thresholds; returns self.")
            .def("score", ap_score, {"self", "X", "y"}, "Score the best estimator on labelled rows.")
            .def("__str__", ap_str, {"self"})
            .def("__repr__", ap_repr, {"self"})
            .def("_train_unsupervised_model", train_unsupervised_model,
                 {"self", "trainX", "exectype", "n_jobs", "pre_dispatch", "verbosity", "param_grid",
                  "max_eval_time_minute", "num_option_per_pipeline", "random_state", arg("total_execution_time") = 10})
            .def("_check_validation_label", check_validation_label, {"self", "validy"})
            .def("_get_anomaly_db", get_anomaly_db, {"self", "X_train", "X_test", "y_test", "class_label"})
            .def_staticmethod("_get_anomaly_db_label", get_anomaly_db_label, {"X_train_row_count", "X_test_row_count"})
            .def("_set_train_validation_cv", set_train_validation_cv, {"self", "tmp_lbl"})
            .def("_train_and_score", train_and_score, {"self", "trainX"})
            .def("_generate_anomaly_threshold_for_unsupervised_modeling", generate_thresholds, {"self", "trainX"})
            .def("generate_base_anomaly_score_statistics", generate_statistics,
                 {"self", "trainX", arg("robust") = false},
                 "(column means, column standard deviations) of the training scores, or with robust\n"
                 "(column medians, column median absolute deviations from them).")
            .def("_grubbs_stat", grubbs_stat, {"self", "y"})
            .def("_calculate_critical_value", critical_value, {"self", "size", "alpha"})
            .def("_check_G_values", check_G_values, {"self", "Gs", "Gc"})
            .def("_get_anomaly_threshold_based_on_grubbs", grubbs_threshold,
                 {"self", "input_series", "alpha", "max_outliers"})
            .def("_otsu_threshold", otsu_threshold, {"self", "x", arg("is_normalized") = false, arg("bins_num") = 256})
            .def("predict", ap_predict, {"self", "X", varkw("kwargs")},
                 "Labels of the best estimator's scores of X: -1 above the column's threshold, else 1.")
            .def("predict_proba", ap_predict_proba, {"self", "X"}, "The best estimator's raw scores of X.")
            .def("_contamination_threshold", contamination_threshold,
                 {"self", "x", arg("confidence_percentile") = 0.05})
            .def("_adaptive_contamination_threshold", adaptive_contamination_threshold,
                 {"self", "x", arg("confidence_score") = 0.05})
            .def("_qfunction_threshold", qfunction_threshold, {"self", "x", arg("confidence_score") = 0.01})
            .def("_medianabsolutedev_threshold", medianabsolutedev_threshold, {"self", "x", arg("threshold") = 2.5})
            .def("_std_threshold", std_threshold, {"self", "x", arg("threshold") = 1.0})
            .def("_max_threshold", max_threshold, {"self", "x", arg("factor") = 1.1})
            .def("_conformal_anomaly_threshold", conformal_anomaly_threshold,
                 {"self", "input_series", arg("prob") = 0.99})
            .def("_kmean_threshold", kmean_threshold, {"self", "x", arg("test_length") = 1})
            .finish());
}
