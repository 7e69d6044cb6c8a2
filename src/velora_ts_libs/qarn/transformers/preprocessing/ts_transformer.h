// Pieces of the window-transformer module shared by its source files: the class
// objects (for super() calls), product messages, and the window cutting that the
// feature-extraction transformers build on.
#pragma once

#include "support/velora.h"

namespace lagshaper {

namespace nb = velora::nb;

/// Class objects of the module, set as each class is built.
extern nb::handle TimeTensorTransformer;

/// builtins.format(value): the text form passed to product messages.
nb::object fmt(nb::handle value);

/// Raises `type` with the text Messages.get_message(*args, message_id=id).
[[noreturn]] void raise_message(PyObject* type, const char* id, nb::tuple args = nb::tuple());

/// The feature-extraction transformers (WaveletFeatures ... RandomTimeSeriesFeatures):
/// defined between Flatten and NormalizedFlatten, in the module's class order.
void define_feature_extraction_classes(velora::Module& m);

}  // namespace lagshaper
