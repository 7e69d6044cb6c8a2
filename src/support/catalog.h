// Helpers of the model catalog and its repositories: version histories of saved models
// (records chained by `parent_uuid`), archive paths confined to a repository; files.h
// (atomic writes) comes with it.
#pragma once

#include "support/files.h"
#include "support/velora.h"

namespace velora {

/// str(obj), for any handle or attribute/item accessor (nb::str(accessor) would only relabel it).
inline nb::str str_of(nb::handle h) {
    PyObject* s = PyObject_Str(h.ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

/// The records of one model name (a list, in their store's order) as a version history,
/// oldest first: repeatedly the one record that no remaining record names as parent is
/// the newest left. One record is its own history whatever its parent. Records that do
/// not form one chain (two records with one parent, two without, a cycle: a forked history)
/// give None. Runs in linear time (keyed by uuid).
nb::object order_version_history(nb::handle records);

/// The history of `name` from `records` (as order_version_history), or, when they do not form
/// one chain, `fallback` (the records in commit order) after a warning naming the fork.
nb::object version_history_or(nb::handle name, nb::handle records, nb::handle fallback);

/// root joined with a record's relative archive path, refused (ValueError) when the path is
/// absolute or has empty, "." or ".." segments, so that it cannot leave `root`. Both "/" and
/// the platform separator separate segments.
nb::object archive_path_in(nb::handle root, nb::handle repo_path);

/// os.makedirs(path, exist_ok=True), asking the file system to create only what is missing.
void ensure_dir(nb::handle path);

}  // namespace velora
