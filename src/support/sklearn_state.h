// The compiled state of scikit-learn objects restored from a file. Tree node arrays, the
// k-d/ball trees of neighbour models and the predictors of histogram gradient boosting are
// walked by compiled loops that trust their links and indices; restored from a file as they
// are, a node pointing outside its array crashes or hangs a later predict. These checks run on
// what a restricted unpickler returned, before the object is handed back.
#pragma once

#include "support/velora.h"

#include <string>

namespace velora {

/// Checks every scikit-learn object reachable from `root` (through containers, object arrays
/// and instance attributes), each once: decision-tree node arrays (child links in range, every
/// node reached exactly once from the root, split features below the tree's and the estimator's
/// width, finite thresholds, value and class shapes, depth), the trees of forests, isolation
/// forests and gradient boosting against the width their ensemble hands them, histogram
/// gradient boosting predictors (links, features, category bitsets), k-d and ball trees (index
/// array a permutation, node ranges and bounds shapes, distance metric sizes) and the fitted
/// data of neighbour models. Raises pickle.UnpicklingError "Refusing to load '<class>': <why>"
/// naming the class whose state fails.
void check_sklearn_state(nb::handle root);

}  // namespace velora
