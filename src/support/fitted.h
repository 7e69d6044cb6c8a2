// The input width of fitted estimators, checked as scikit-learn checks it.
#pragma once

#include "support/velora.h"

namespace velora {

/// fit: records the number of columns of X (a 2-D array or frame) as n_features_in_.
void set_n_features(nb::handle self, nb::handle X);
/// predict/transform: X must have the n_features_in_ columns fit saw; ValueError with
/// scikit-learn's words otherwise ("X has 3 features, but NormedL2F is expecting 2 features
/// as input."). An estimator without n_features_in_ (fitted before it was recorded and
/// unpickled) and an X that is not 2-D are not checked here.
void check_n_features(nb::handle self, nb::handle X);

}  // namespace velora
