// The default search graphs of automatic classification: five stages (feature
// transformation, scaling, feature preprocessing, model-based feature generation,
// classifier) of (step name, new unfitted estimator) candidates, and the
// imbalanced variant whose classifiers include every pairing of an under-sampler
// with a classifier. Both graphs are built once at import as module constants;
// the functions build new ones on every call, seeded with RANDOM_STATE as it is then.
#include "support/velora.h"

#include <cstring>

using namespace velora;
using namespace nb::literals;

namespace {

/// How a candidate's constructor is called.
enum class Args {
    None,          // no arguments
    Seeded,        // random_state=RANDOM_STATE
    SeededProba,   // probability=True, random_state=RANDOM_STATE
    QuantileUni,   // output_distribution="uniform", random_state=RANDOM_STATE
    QuantileNorm,  // output_distribution="normal", random_state=RANDOM_STATE
    Robust,        // quantile_range=(25, 75)
    Dense,         // a dense one-hot encoding
};

// One candidate of a stage: the step name shown in the graph, the module name of the class to
// build, and the way to call it. Both pointers refer to string literals, so a row owns nothing and
// the tables need no set-up.
struct Row {
    const char* name;
    const char* cls;
    Args args;
};

// Row order is candidate order, and the skip row stands first as in the other preparing stages.
// OneHotEncoder has an Args value of its own because its keyword depends on the scikit-learn
// release.
const Row kTransformation[] = {
    {"skiptransformation", "NoOp", Args::None},
    {"discretizer", "KBinsDiscretizer", Args::None},
    {"powertransformer", "PowerTransformer", Args::None},
    {"onehotencoder", "OneHotEncoder", Args::Dense},
    {"polynomialfeatures", "PolynomialFeatures", Args::None},
    {"normalizer", "Normalizer", Args::None},
};

// QuantileTransformer stands here twice with different output distributions, so candidates must be
// told apart by step name and not by class.
const Row kScaling[] = {
    {"skipscaling", "NoOp", Args::None},
    {"standardscaler", "StandardScaler", Args::None},
    {"minmaxscaler", "MinMaxScaler", Args::None},
    {"maxabsscaler", "MaxAbsScaler", Args::None},
    {"robustscaler", "RobustScaler", Args::Robust},
    {"quantilescalinguniform", "QuantileTransformer", Args::QuantileUni},
    {"quantilescalingnormal", "QuantileTransformer", Args::QuantileNorm},
};

// Seeded fits only classes whose constructor takes random_state; VarianceThreshold and Isomap, for
// instance, have no such parameter and would raise a TypeError.
const Row kPreprocessing[] = {
    {"skipfeaturepreprocessing", "NoOp", Args::None},
    {"pca", "PCA", Args::Seeded},
    {"fastica", "FastICA", Args::Seeded},
    {"kernelpca", "KernelPCA", Args::Seeded},
    {"selectkbest", "SelectKBest", Args::None},
    {"variancethreshold", "VarianceThreshold", Args::None},
    {"lowvariancefeatureelimination", "LowVarianceFeatureElimination", Args::None},
    {"selectpercentile", "SelectPercentile", Args::None},
    {"rbfsampler", "RBFSampler", Args::Seeded},
    {"additivechi2sampler", "AdditiveChi2Sampler", Args::None},
    {"nmf", "NMF", Args::Seeded},
    {"nystroem", "Nystroem", Args::Seeded},
    {"truncatedsvd", "TruncatedSVD", Args::Seeded},
    {"skewedchi2sampler", "SkewedChi2Sampler", Args::Seeded},
    {"sparsepca", "SparsePCA", Args::Seeded},
    {"isomap", "Isomap", Args::None},
    {"locallylinearembedding", "LocallyLinearEmbedding", Args::Seeded},
    {"featureagglomeration", "FeatureAgglomeration", Args::None},
};

// The inner models of stage 4, each wrapped in a ModelbasedFeatureGenerator (after
// the skip candidate): the classifiers of stage 5 with KMeans before NuSVC, and no
// probability estimates asked of the support-vector machines.
const Row kFeatureGenerators[] = {
    {"bernoullinbfeature", "BernoulliNB", Args::None},
    {"multinomialnbfeature", "MultinomialNB", Args::None},
    {"decisiontreeclassifierfeature", "DecisionTreeClassifier", Args::Seeded},
    {"extratreesclassifierfeature", "ExtraTreesClassifier", Args::Seeded},
    {"randomforestclassifierfeature", "RandomForestClassifier", Args::Seeded},
    {"gradientboostingclassifierfeature", "GradientBoostingClassifier", Args::Seeded},
    {"kneighborsclassifierfeature", "KNeighborsClassifier", Args::None},
    {"logisticregressionfeature", "LogisticRegression", Args::Seeded},
    {"xgbclassifierfeature", "XGBClassifier", Args::None},
    {"svcfeature", "SVC", Args::Seeded},
    {"mlpclassifierfeature", "MLPClassifier", Args::Seeded},
    {"adaboostclassifierfeature", "AdaBoostClassifier", Args::Seeded},
    {"gaussiannbfeature", "GaussianNB", Args::None},
    {"quadraticdiscriminantanalysisfeature", "QuadraticDiscriminantAnalysis", Args::None},
    {"gaussianprocessclassifierfeature", "GaussianProcessClassifier", Args::Seeded},
    {"baggingclassifierfeature", "BaggingClassifier", Args::Seeded},
    {"kmeanclusterfeature", "KMeans", Args::Seeded},
    {"nusvcfeature", "NuSVC", Args::Seeded},
};

// SVC and NuSVC ask for probability=True because scikit-learn's support-vector classifiers offer
// predict_proba only when it is set. A new row here changes the plain graph alone; the imbalanced
// graph draws on the three tables below.
const Row kClassifiers[] = {
    {"bernoullinb", "BernoulliNB", Args::None},
    {"multinomialnb", "MultinomialNB", Args::None},
    {"decisiontreeclassifier", "DecisionTreeClassifier", Args::Seeded},
    {"extratreesclassifier", "ExtraTreesClassifier", Args::Seeded},
    {"randomforestclassifier", "RandomForestClassifier", Args::Seeded},
    {"gradientboostingclassifier", "GradientBoostingClassifier", Args::Seeded},
    {"kneighborsclassifier", "KNeighborsClassifier", Args::None},
    {"logisticregression", "LogisticRegression", Args::Seeded},
    {"xgbclassifier", "XGBClassifier", Args::None},
    {"svc", "SVC", Args::SeededProba},
    {"mlpclassifier", "MLPClassifier", Args::Seeded},
    {"adaboostclassifier", "AdaBoostClassifier", Args::Seeded},
    {"gaussiannb", "GaussianNB", Args::None},
    {"quadraticdiscriminantanalysis", "QuadraticDiscriminantAnalysis", Args::None},
    {"gaussianprocessclassifier", "GaussianProcessClassifier", Args::Seeded},
    {"baggingclassifier", "BaggingClassifier", Args::Seeded},
    {"nusvc", "NuSVC", Args::SeededProba},
};

// The plain classifiers of the imbalanced graph's last stage.
const Row kImbalancedPlain[] = {
    {"decisiontreeclassifier", "DecisionTreeClassifier", Args::Seeded},
    {"extratreesclassifier", "ExtraTreesClassifier", Args::Seeded},
    {"randomforestclassifier", "RandomForestClassifier", Args::Seeded},
    {"logisticregression", "LogisticRegression", Args::Seeded},
    {"xgbclassifier", "XGBClassifier", Args::None},
};

// Each row is paired with every row of kSampledModels, so one more sampler adds four candidates to
// the imbalanced graph.
const Row kSamplers[] = {
    {"allknn", "AllKNN", Args::None},
    {"nearmiss", "NearMiss", Args::None},
    {"editednearestneighbours", "EditedNearestNeighbours", Args::None},
    {"repeatededitednearestneighbours", "RepeatedEditedNearestNeighbours", Args::None},
    {"neighbourhoodcleaningrule", "NeighbourhoodCleaningRule", Args::None},
    {"tomeklinks", "TomekLinks", Args::None},
    {"onesidedselection", "OneSidedSelection", Args::Seeded},
    {"randomundersampler", "RandomUnderSampler", Args::Seeded},
};

// One more model adds eight candidates, one per sampler. The names form the second half of the
// pair names, so they must stay unique within this table.
const Row kSampledModels[] = {
    {"decisiontreeclassifier", "DecisionTreeClassifier", Args::Seeded},
    {"kneighborsclassifier", "KNeighborsClassifier", Args::None},
    {"logisticregression", "LogisticRegression", Args::Seeded},
    {"xgbclassifier", "XGBClassifier", Args::None},
};

/// A new estimator of the row's class (looked up in the module now) with its arguments.
nb::object build(const Row& row) {
    // A class name in a table is only text to the compiler: one that the module never imported
    // fails here, when the graph is built.
    nb::object cls = global(row.cls);
    switch (row.args) {
        case Args::None:
            return cls();
        case Args::Seeded:
            return cls("random_state"_a = global("RANDOM_STATE"));
        case Args::SeededProba:
            return cls("probability"_a = true, "random_state"_a = global("RANDOM_STATE"));
        case Args::QuantileUni:
            return cls("output_distribution"_a = "uniform", "random_state"_a = global("RANDOM_STATE"));
        case Args::QuantileNorm:
            return cls("output_distribution"_a = "normal", "random_state"_a = global("RANDOM_STATE"));
        case Args::Robust:
            // RobustScaler reads the pair as percentiles and scales by the distance between them,
            // here the interquartile range.
            return cls("quantile_range"_a = nb::make_tuple(25, 75));
        // A throwaway encoder is asked for its parameter names, so the choice follows the
        // installed class and not a version number. Dense output matters because later stages hold
        // candidates, such as StandardScaler with its default centring, that refuse sparse input.
        case Args::Dense:
            // The dense-output keyword was renamed sparse_output; releases without it know sparse.
            if (contains(cls().attr("get_params")(), nb::str("sparse_output"))) return cls("sparse_output"_a = false);
            return cls("sparse"_a = false);
    }
    // Every case above returns, so this is reached only by a value outside the enumerators; a new
    // enumerator without a case would land here and be built with no arguments.
    return cls();
}

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count
// being kept anywhere. Each call builds its own estimators, and lists from two calls share none.
template <std::size_t N> nb::list stage(const Row (&rows)[N]) {
    nb::list out;
    for (const Row& row : rows) out.append(nb::make_tuple(nb::str(row.name), build(row)));
    return out;
}

// Does the work of stage for the fourth stage, where each model has to go inside a wrapper first.
// The 18 rows and the skip candidate give 19 candidates.
nb::list feature_generators() {
    nb::list out;
    // The skip candidate is added by hand, since a row in the table would be wrapped like the
    // models.
    out.append(nb::make_tuple(nb::str("skipmodelfeaturegeneration"), global("NoOp")()));
    for (const Row& row : kFeatureGenerators) {
        nb::object wrapper = global("ModelbasedFeatureGenerator");
        // The inner model is passed by position, so it must remain the wrapper's first constructor
        // parameter.
        out.append(nb::make_tuple(nb::str(row.name), wrapper(build(row))));
    }
    return out;
}

/// Stages 1 to 4, the same in both graphs, built anew.
nb::list preparing_stages() {
    // Both graph functions append their classifier stage to this list, so it has to end after four
    // stages; another one here would push the classifiers away from index 4.
    nb::list stages;
    stages.append(stage(kTransformation));
    stages.append(stage(kScaling));
    stages.append(stage(kPreprocessing));
    stages.append(feature_generators());
    return stages;
}

}  // namespace

// The stages hold 6, 7, 18, 19 and 17 candidates, so choosing one from each gives 244,188
// combinations. Even a single added row therefore widens a full search considerably.
static nb::object get_ac_dag() {
    nb::list ac_stages = preparing_stages();
    ac_stages.append(stage(kClassifiers));
    return ac_stages;
}

// Differs from get_ac_dag only in the last stage, which holds the 5 plain classifiers followed by
// 8 x 4 = 32 sampler and model pairs, 37 candidates in all.
static nb::object get_aic_dag() {
    nb::list aic_stages = preparing_stages();
    // Names and objects are kept in parallel lists: index i of a name list belongs to index i of
    // the matching object list, which holds because both are filled from the same table in the
    // same order.
    nb::list base_sampler_name, base_sampler_model, base_model_name, base_model_model;
    for (const Row& row : kSamplers) base_sampler_name.append(nb::str(row.name));
    for (const Row& row : kSamplers) base_sampler_model.append(build(row));
    for (const Row& row : kSampledModels) base_model_name.append(nb::str(row.name));
    for (const Row& row : kSampledModels) base_model_model.append(build(row));
    // One object per sampler and per model, shared by all of its pairs.
    nb::list tmp_set_;
    // The loops hand out objects without positions, so these counters find the matching names and
    // must advance exactly once per pass.
    std::size_t sampler_grid_ind = 0;
    for (nb::handle sampler_mdl : base_sampler_model) {
        // Starts again for each sampler; if it ran on, the second sampler would begin at index 4
        // of a name list that ends at 3.
        std::size_t model_grid_ind = 0;
        for (nb::handle model_mdl : base_model_model) {
            // The first key is "allknn_decisiontreeclassifier" and the last
            // "randomundersampler_xgbclassifier"; the sampler changes slowest.
            nb::object new_key =
                base_sampler_name[sampler_grid_ind] + nb::str("_") + base_model_name[model_grid_ind];
            tmp_set_.append(nb::make_tuple(
                new_key, global("ImbalancedClassifier")("base_sampler"_a = sampler_mdl, "base_model"_a = model_mdl)));
            ++model_grid_ind;
        }
        ++sampler_grid_ind;
    }
    // stage builds new objects, so the plain decisiontreeclassifier is not the one inside the
    // pairs. The plain classifiers take indices 0 to 4 and the pairs 5 to 36.
    nb::list estimator_set = stage(kImbalancedPlain);
    for (nb::handle pair : tmp_set_) estimator_set.append(pair);
    aic_stages.append(estimator_set);
    return aic_stages;
}

// Every class named in a table has to be imported here, because build looks it up in this module
// by that name; a new row usually needs an addition to these lists too.
VELORA_MODULE(m) {
    m.import_from("sklearn.metrics.pairwise", {"pairwise_distances"});
    m.import_from("sklearn.neighbors", {"NearestNeighbors"});
    m.import_from("sklearn.preprocessing", {"LabelEncoder"});
    m.import_from("sklearn.base", {"BaseEstimator", "ClassifierMixin"});
    m.import_from("velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification", {"AutoImbalancedClassification"});
    m.import_from("sklearn.preprocessing", {"PolynomialFeatures", "QuantileTransformer"});
    m.import_from("sklearn.decomposition", {"PCA", "FactorAnalysis", "FastICA", "IncrementalPCA", "KernelPCA", "NMF",
                                            "SparsePCA", "TruncatedSVD"});
    m.import_from("sklearn.preprocessing", {"MinMaxScaler", "MaxAbsScaler", "StandardScaler", "RobustScaler"});
    m.import_from("sklearn.feature_selection", {"SelectKBest", "SelectPercentile"});
    m.import_from("sklearn.preprocessing", {"KBinsDiscretizer", "PowerTransformer"});
    m.import_from("sklearn.exceptions", {"NotFittedError"});
    m.import_from("sklearn.manifold", {"Isomap", "LocallyLinearEmbedding", "MDS", "SpectralEmbedding", "TSNE"});
    m.import_from("velora_ts_libs.deps.qarn.auto.base_auto", {"QARNAutoPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.feature_selection.variance_based_feature_selection",
                  {"LowVarianceFeatureElimination"});
    m.import_from("sklearn.feature_selection", {"VarianceThreshold"});
    m.import_from("velora_ts_libs.deps.qarn.feature_engineering.model_based_feature_generator",
                  {"ModelbasedFeatureGenerator"});
    m.import_from("velora_ts_libs.deps.qarn.utils.no_op", {"NoOp"});
    m.import_from("sklearn.preprocessing", {"OneHotEncoder", "Normalizer"});
    m.import_from("sklearn.discriminant_analysis", {"LinearDiscriminantAnalysis", "QuadraticDiscriminantAnalysis"});
    m.import_from("sklearn.naive_bayes", {"BernoulliNB", "GaussianNB", "MultinomialNB"});
    m.import_from("sklearn.kernel_approximation",
                  {"RBFSampler", "AdditiveChi2Sampler", "Nystroem", "SkewedChi2Sampler"});
    m.import_from("sklearn.cluster", {"KMeans", "FeatureAgglomeration"});
    m.import_from("sklearn.ensemble", {"AdaBoostClassifier", "BaggingClassifier", "ExtraTreesClassifier",
                                       "GradientBoostingClassifier", "RandomForestClassifier"});
    m.import_from("sklearn.linear_model", {"LogisticRegression", "PassiveAggressiveClassifier", "SGDClassifier",
                                           "RidgeClassifier", "Perceptron"});
    m.import_from("sklearn.gaussian_process", {"GaussianProcessClassifier"});
    m.import_from("sklearn.neighbors", {"KNeighborsClassifier"});
    m.import_from("sklearn.tree", {"DecisionTreeClassifier"});
    m.import_from("sklearn.neural_network", {"MLPClassifier"});
    m.import_from("sklearn.svm", {"LinearSVC", "NuSVC", "SVC"});
    m.import_from("xgboost", {"XGBClassifier"});
    m.import_from("velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier",
                  {"ImbalancedClassifier"});
    m.import_from("imblearn.under_sampling",
                  {"AllKNN", "NearMiss", "EditedNearestNeighbours", "RepeatedEditedNearestNeighbours",
                   "NeighbourhoodCleaningRule", "TomekLinks", "OneSidedSelection", "RandomUnderSampler"});

    // Must come before the two constants at the end, whose seeded rows read it while they are
    // being built.
    m.set("RANDOM_STATE", nb::int_(42));
    m.def("get_ac_dag", get_ac_dag, {},
          "The classification search graph: five stages (feature transformation, scaling, feature\n"
          "preprocessing, model-based feature generation, classifier) of (step name, estimator)\n"
          "candidates, every estimator new and unfitted; the first four stages open with a NoOp step.");
    m.def("get_aic_dag", get_aic_dag, {},
          "The imbalanced-classification search graph: stages 1 to 4 of the classification graph and a\n"
          "last stage of five classifiers and every pairing of eight under-samplers with four\n"
          "classifiers, each pairing an ImbalancedClassifier named \"<sampler>_<classifier>\".");
    // The functions are fetched by name from the module, so they must be defined first. Code that
    // reads a constant gets the same estimator objects each time, while a call to get_ac_dag gives
    // new ones; fit or change the latter when isolation matters.
    m.set("auto_classification_dag", global("get_ac_dag")());
    // Built by its own call, so it shares no estimator with the constant above, even though stages
    // 1 to 4 have the same candidates.
    m.set("auto_imbalanced_classification_dag", global("get_aic_dag")());
}
