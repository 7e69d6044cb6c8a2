// What scikit-learn 1.6 and later read off an estimator besides its parameters, for classes
// whose bases alone do not say it: a transformer's tags (`__sklearn_tags__`) and the fitted
// state of an estimator with nothing to learn (`__sklearn_is_fitted__`).
#pragma once

#include "support/velora.h"

namespace velora {

/// Makes the finished class `cls` declare itself a scikit-learn transformer: its
/// `__sklearn_tags__` returns the tags of the classes after it in an instance's MRO, with
/// transformer tags added when they carry none. For transformers that have no
/// `TransformerMixin` among their bases, or have it after `BaseEstimator`, whose tags then
/// hide the mixin's. Nothing else of the class changes. Returns `cls`.
///
///     Cls = keep(declare_transformer(Class(m, "Log", {global("BaseEstimator")}, doc)...finish()));
nb::object declare_transformer(nb::object cls);

/// Makes the finished class `cls` report itself fitted to scikit-learn's `check_is_fitted`
/// (`__sklearn_is_fitted__` answering True): for estimators with nothing to learn, whose
/// predictions a pipeline would otherwise take for those of an unfitted step. Returns `cls`.
nb::object declare_stateless(nb::object cls);

}  // namespace velora
