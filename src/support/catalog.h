// Helpers of the model catalog and its repositories: version histories of saved models
// (records chained by `parent_uuid`), archive paths confined to a repository, model archives
// read within the bounds of the core library's settings; files.h (atomic writes) comes with it.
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

/// Admits the entries of one open model archive (a zipfile.ZipFile) within the settings' bounds:
/// each entry once, stored or deflated (the methods whose reading zipfile bounds by the declared
/// size), no larger than its limit (max_config_bytes, max_entry_bytes) and, above 1 MiB,
/// expanding at most max_entry_ratio-fold, as do all admitted entries together. Refusals are
/// ValueError "Refusing to load the model archive: ..." (a missing entry: "Not a saved model: ...").
struct BoundedArchive {
    nb::object archive;
    nb::set read;                 // entries admitted so far
    double size = 0, packed = 0;  // their sizes, and compressed sizes

    /// The ZipInfo of `name`, checked and counted.
    nb::object admit(nb::handle name, const char* limit);

    /// The entry `name`, admitted, open for reading: a stored entry of an archive held in
    /// memory (open_model_archive of a small file) is taken from there, its checksum checked
    /// first (zipfile.BadZipFile "Bad CRC-32 for file ..." as zipfile says it); any other
    /// through zipfile.
    nb::object open(nb::handle name, const char* limit);
};

/// zipfile.ZipFile(path) of a model archive whose directory checks out: one that declares more
/// than max_archive_entries entries is refused (ValueError) before they are parsed; one whose
/// records do not fit together as zipfile writes them (the end record at the end, the directory
/// right before it, every entry's local header saying what the directory says of it: name,
/// flags, method, time, checksum and sizes, its data inside the file and apart from the others,
/// no flag beyond deflate options, data descriptor and UTF-8 names, no name twice) is
/// zipfile.BadZipFile "The model archive is damaged: ...". Entry data is not read. An archive of
/// at most 1 MiB is read whole once, checked, and zipfile reads those bytes from memory.
nb::object open_model_archive(nb::handle path);

/// Raises unless `path` is a model archive (open_model_archive) whose entries a load may read
/// (config.json, array_<n>.npy, object_<n>.pkl, artifacts/...) are admitted as BoundedArchive
/// admits them and read back in pieces with their checksums (data that does not inflate is
/// BadZipFile too); other entries are not read.
void check_model_archive(nb::handle path);

}  // namespace velora
