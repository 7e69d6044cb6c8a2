// Packages whose classes are imported the first time they are asked for.
#pragma once

#include "support/velora.h"

#include <vector>

namespace velora {

/// A name the package exports and the module that defines it: a dotted module path, or
/// one starting with "." relative to the package (".sub" is <package>.sub).
struct LazyExport {
    const char* name;
    const char* module;
};

/// Binds __all__ (the exported names, in order) and the module functions __getattr__ (an
/// exported name is imported from its module and bound in the package, so later look-ups
/// find it directly; any other name raises AttributeError "module '<package>' has no
/// attribute '<name>'") and __dir__ (the package's names and the exported ones, sorted).
void def_lazy_exports(Module& m, std::vector<LazyExport> exports, const char* getattr_doc, const char* dir_doc);

}  // namespace velora
