// Repositories of saved models. A repository keeps, under its local directory `root`,
// the model archives at their records' `repo_path` and one JSON file per commit record
// at `commits/<uuid>.json`; a deleted record gets a marker `commits/<uuid>.deleted`
// (records themselves never change). With a remote store (a `RemoteClient`) the same
// files are written through to the store under the same "/"-separated paths, `fetch`
// reads the records other machines stored there and `pull` downloads archives.
//
// `fetch` is incremental. Every record file written to `commits/` is also named, one per
// line, in the append-only `commits/journal`; after one full scan of the directory a
// repository only reads the journal lines added since its last fetch, so a fetch that finds
// nothing new costs one `stat`, whatever the number of records.
//
// Over a remote store, a fetch reads every record file the store lists (tried again a few times
// when a read fails), or fails naming the one it could not read: a history read in part would
// look forked, or lack the version asked for. Record files are small: one larger than
// max_record_bytes is ignored with a warning (not downloaded when the listing gives its size).
//
// Commits are serialised: a commit holds the lock file `commits/.lock` (and, over a store that
// writes conditionally, a lease on the lock object `commits/.lock` there), reads the records
// stored meanwhile and continues the name's newest version, so two writers never fork a
// history. A history forked before (by writers without the lock) keeps all its versions in
// commit order. Commits and pulls also sweep the temporary files that interrupted writers left
// beside the archives; commits sweep the archives that no record names once stale_after old.
//
// A record names the SHA-256 digest of its archive, and an archive pulled from the store is kept
// only when it has that digest (an archive of a record written before digests: when its zip
// directory checks out), so a damaged download is never taken for the version saved.
//
// With a remote store, a version is committed when its record reaches the store: archive first,
// then the record, and only then the record under its name in `commits/`. A writer that dies
// on the way leaves nothing here that others cannot see, so this machine's next save never
// continues a version the store lacks. Records that older writers left here unshared are
// shared by the next commit when they continue the stored chain, else set aside in
// `commits/unshared/`.
//
// A save costs the same whatever the length of the name's history: records are indexed by
// (name, parent) and a new newest version extends the name's history in place.
#include "support/catalog.h"
#include "support/transfer.h"

#include "repository_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <fstream>
#include <filesystem>
#include <string>
#include <unordered_set>

using namespace velora;
namespace fs = std::filesystem;

namespace {

/// What this repository has read of `commits/`: the record files, and how far into the journal.
struct ScanState {
    std::unordered_set<std::string> known;
    bool scanned = false;       // the directory was read whole once
    std::uintmax_t offset = 0;  // journal bytes already read
};

ScanState& scan_state(nb::handle self) {
    nb::object capsule = self.attr("_scan_state");
    return *static_cast<ScanState*>(nb::borrow<nb::capsule>(capsule).data());
}

const std::size_t UUID_TEXT = 36;

/// "<uuid>.json" or "<uuid>.deleted": the record files of `commits/`.
bool record_file(const std::string& name, std::string* suffix = nullptr) {
    std::size_t dot = name.find('.');
    if (dot != UUID_TEXT) return false;
    std::string tail = name.substr(dot);
    if (tail != ".json" && tail != ".deleted") return false;
    for (std::size_t i = 0; i < UUID_TEXT; ++i) {
        char c = name[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (suffix) *suffix = tail;
    return true;
}

}  // namespace

static nb::object join(nb::handle a, nb::handle b) {
    return global("os").attr("path").attr("join")(a, b);
}

static nb::object commits_dir(nb::handle self) {
    return join(self.attr("root"), nb::str("commits"));
}

/// The "/"-separated form of a record's archive path (its form in stores and files).
static nb::object portable(nb::handle repo_path) {
    return nb::str(repo_path).attr("replace")(global("os").attr("sep"), "/");
}

static void repository_init(nb::object self, nb::object root, nb::object name, nb::object nickname,
                            nb::object default_repository, nb::object remote) {
    nb::setattr(self, "root", global("os").attr("fspath")(root));
    nb::setattr(self, "name", name);
    nb::setattr(self, "nickname", nickname);
    nb::setattr(self, "default_repository", default_repository);
    nb::setattr(self, "remote", remote);
    nb::setattr(self, "_commits", nb::dict());
    nb::setattr(self, "_by_name", nb::dict());
    nb::setattr(self, "_histories", nb::dict());
    nb::setattr(self, "_dirty", nb::set());
    nb::setattr(self, "_pending_deletes", nb::set());
    nb::setattr(self, "_known_remote", nb::set());
    nb::setattr(self, "_committed_at", nb::dict());
    nb::setattr(self, "_digests", nb::dict());      // uuid -> SHA-256 of the archive, as its record gives it
    nb::setattr(self, "_swept", nb::dict());
    nb::setattr(self, "_children", nb::dict());     // (name, parent uuid) -> records, commit order
    nb::setattr(self, "_forked", nb::set());        // names whose records do not form one chain
    nb::setattr(self, "_unconfirmed", nb::set());   // record files read here, not (yet) seen in the store
    nb::setattr(self, "_unreleased", nb::list());   // (holder, etag) of lock objects left behind
    nb::setattr(self, "_listed", nb::set());        // record files of the store at its last listing
    nb::setattr(self, "_scan_state", nb::capsule(new ScanState(), "velora.ScanState", [](void* p) noexcept {
                    delete static_cast<ScanState*>(p);
                }));
}

static nb::object repository_commits(nb::object self) {
    return global("MappingProxyType")(self.attr("_commits"));
}

/// Enters a record, committed at `stamp` (ns), into the commit map and the per-name indexes.
/// A record that follows the newest version of its name's history extends it in place; any
/// other has the history rebuilt when it is next asked for.
static void add_record(nb::handle self, nb::handle record, nb::handle stamp) {
    nb::object uuid = record.attr("uuid");
    nb::object name = record.attr("name");
    nb::object parent = record.attr("parent_uuid");
    nb::dict commits = nb::borrow<nb::dict>(self.attr("_commits"));
    commits[uuid] = record;
    nb::borrow<nb::dict>(self.attr("_committed_at"))[uuid] = stamp;
    nb::dict by_name = nb::borrow<nb::dict>(self.attr("_by_name"));
    nb::dict histories = nb::borrow<nb::dict>(self.attr("_histories"));
    nb::object dirty = self.attr("_dirty");
    if (!by_name.contains(name)) {
        nb::list only;
        only.append(record);
        by_name[name] = only;
        histories[name] = nb::list(only);
        dirty.attr("discard")(name);
    } else {
        nb::borrow<nb::list>(by_name[name]).append(record);
        nb::object history = histories.attr("get")(name);
        bool extends = !contains(dirty, name) && !contains(self.attr("_forked"), name) && !history.is_none() &&
                       nb::len(history) > 0 && eq(parent, history[-1].attr("uuid"));
        if (extends)
            nb::borrow<nb::list>(history).append(record);
        else
            dirty.attr("add")(name);
    }
    nb::borrow<nb::list>(self.attr("_children").attr("setdefault")(nb::make_tuple(name, parent), nb::list()))
        .append(record);
    nb::object pending = self.attr("_pending_deletes");
    if (contains(pending, uuid)) {
        pending.attr("discard")(uuid);
        record.attr("set_deleted")(true);
    }
}

/// Whether `text` is a SHA-256 digest as records write it: 64 lower-case hexadecimal digits.
static bool sha256_text(nb::handle text) {
    if (!nb::isinstance<nb::str>(text)) return false;
    std::string s = nb::cast<std::string>(text);
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

/// Says that the record file `file` is ignored, and why.
static void ignore_record(nb::handle self, nb::handle file, const std::string& why) {
    global("log").attr("warning")("Repository %s: ignoring commit record %s (%s)", self.attr("name"), file,
                                  nb::str(why.c_str()));
}

/// (record, commit time, archive digest or None) restored from the text of
/// `commits/<file_uuid>.json`, or None (with a warning) when the file is not a valid record of
/// this repository. Records written before archives had digests have none.
static nb::object parse_record(nb::handle self, nb::handle data, const std::string& file_uuid) {
    const char* fields[] = {"repo_path", "name", "kind", "feature", "algorithm", "module_id", "library_version"};
    try {
        nb::object doc = global("json").attr("loads")(data);
        if (!is_dict(doc)) raise(PyExc_ValueError, "not a JSON object");
        nb::dict d = nb::borrow<nb::dict>(doc);
        nb::dict kwargs;
        for (const char* f : fields) {
            nb::object value = d.attr("get")(f);
            if (!nb::isinstance<nb::str>(value))
                raise(PyExc_ValueError, std::string("field '") + f + "' is not a string");
            kwargs[f] = value;
        }
        nb::object languages = d.attr("get")("languages");
        if (!languages.is_none()) {
            if (!is_list(languages)) raise(PyExc_ValueError, "field 'languages' is not a list");
            for (nb::handle l : languages)
                if (!nb::isinstance<nb::str>(l)) raise(PyExc_ValueError, "field 'languages' holds a non-string");
        }
        kwargs["languages"] = languages;
        nb::object uuid_text = d.attr("get")("uuid");
        if (!nb::isinstance<nb::str>(uuid_text) || nb::cast<std::string>(uuid_text) != file_uuid)
            raise(PyExc_ValueError, "its uuid does not match its file name");
        kwargs["uuid"] = global("UUID")(uuid_text);
        nb::object parent = d.attr("get")("parent_uuid");
        kwargs["parent_uuid"] = parent.is_none() ? nb::none() : global("UUID")(nb::str(parent));
        nb::object digest = d.attr("get")("archive_sha256");
        if (!digest.is_none() && !sha256_text(digest))
            raise(PyExc_ValueError, "field 'archive_sha256' is not a SHA-256 digest");
        // Stored with "/", kept with the platform separator; never outside the repository.
        nb::object local = str_of(kwargs["repo_path"]).attr("replace")("/", global("os").attr("sep"));
        archive_path_in(self.attr("root"), local);
        kwargs["repo_path"] = local;
        nb::object stamp = d.attr("get")("committed_at", 0);
        if (!is_exact_int(stamp)) stamp = nb::int_(0);
        return nb::make_tuple(global("ModelCommitMetadata")(**kwargs), stamp, digest);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        ignore_record(self, nb::str((file_uuid + ".json").c_str()), error_text(e));
        return nb::none();
    }
}

static fs::path fs_path(nb::handle path) {
    nb::bytes encoded(global("os").attr("fsencode")(path));
    return fs::path(std::string(encoded.c_str(), encoded.size()));
}

/// Appends record file names to the journal of `commits/` (one write: concurrent writers'
/// lines do not interleave).
static void journal_append(nb::handle self, const std::string& lines) {
    fs::path journal = fs_path(commits_dir(self)) / "journal";
    std::FILE* f = std::fopen(journal.c_str(), "ab");
    if (!f) raise_os_error(errno, nb::str(journal.c_str()), "Cannot open the journal of the repository's commits");
    bool ok = std::fwrite(lines.data(), 1, lines.size(), f) == lines.size();
    int err = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) raise_os_error(err, nb::str(journal.c_str()), "Cannot write the journal of the repository's commits");
}

/// Names of record files of `commits/` this repository has not read: the whole directory the
/// first time, afterwards the journal lines added since the last call.
static std::vector<std::string> new_record_files(ScanState& state, const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::path journal = dir / "journal";
    std::uintmax_t size = fs::file_size(journal, ec);
    if (ec) size = 0;
    if (state.scanned && size < state.offset) state.scanned = false;  // the journal was replaced: read everything again
    if (!state.scanned) {
        if (!fs::is_directory(dir, ec)) return names;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) return {};
        state.scanned = true;
        state.offset = size;  // lines up to here name files the scan saw
        return names;
    }
    if (size == state.offset) return names;
    std::ifstream in(journal, std::ios::binary);
    in.seekg((std::streamoff)state.offset);
    std::string chunk(size - state.offset, '\0');
    in.read(&chunk[0], (std::streamsize)chunk.size());
    chunk.resize((std::size_t)in.gcount());
    std::size_t start = 0, end;
    while ((end = chunk.find('\n', start)) != std::string::npos) {  // complete lines only
        names.push_back(chunk.substr(start, end - start));
        start = end + 1;
    }
    state.offset += start;
    return names;
}

/// Reads the record files of `commits/` that are new since the last fetch. With a remote store,
/// those it has not listed are noted as unconfirmed.
static void scan_local(nb::handle self) {
    ScanState& state = scan_state(self);
    nb::object dir_obj = commits_dir(self);
    std::vector<std::string> records, deletions;
    for (const std::string& name : new_record_files(state, fs_path(dir_obj))) {
        std::string suffix;
        if (state.known.count(name) || !record_file(name, &suffix)) continue;
        (suffix == ".json" ? records : deletions).push_back(name);
    }
    if (records.empty() && deletions.empty()) return;
    if (!self.attr("remote").is_none()) {
        nb::object listed = self.attr("_known_remote"), unconfirmed = self.attr("_unconfirmed");
        for (const auto* names : {&records, &deletions})
            for (const std::string& name : *names) {
                nb::str item(name.c_str());
                if (!contains(listed, item)) unconfirmed.attr("add")(item);
            }
    }

    // New records enter the commit map in the order they were committed.
    nb::list loaded;
    long long most = (long long)setting("max_record_bytes");
    for (const std::string& name : records) {
        nb::object path = join(dir_obj, nb::str(name.c_str()));
        nb::object data;
        try {
            // A record is small: a larger file (or a link, a FIFO...) is no record of ours.
            data = read_regular_file(path, most, "max_record_bytes", "");
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_FileNotFoundError)) continue;  // named in the journal, removed since
            if (!e.matches(PyExc_ValueError)) throw;
            state.known.insert(name);
            ignore_record(self, nb::str(name.c_str()), nb::cast<std::string>(nb::str(e.value())));
            continue;
        }
        state.known.insert(name);
        nb::object parsed = parse_record(self, data, name.substr(0, UUID_TEXT));
        if (parsed.is_none()) continue;
        nb::object record = parsed[0];
        loaded.append(nb::make_tuple(parsed[1], str_of(record.attr("uuid")), record, parsed[2]));
    }
    loaded.sort();
    nb::dict commits = nb::borrow<nb::dict>(self.attr("_commits"));
    nb::dict digests = nb::borrow<nb::dict>(self.attr("_digests"));
    for (nb::handle entry : loaded) {
        nb::object record = entry[2];
        if (commits.contains(record.attr("uuid"))) continue;
        add_record(self, record, entry[0]);
        if (!entry[3].is_none()) digests[record.attr("uuid")] = entry[3];
    }
    for (const std::string& name : deletions) {
        state.known.insert(name);
        nb::object uuid = global("UUID")(nb::str(name.substr(0, UUID_TEXT).c_str()));
        nb::object record = commits.attr("get")(uuid);
        if (record.is_none())
            self.attr("_pending_deletes").attr("add")(uuid);
        else
            record.attr("set_deleted")(true);
    }
}

/// Runs read() until it succeeds. A failure (an Exception) is tried again after 0.1, 0.2, 0.4 and
/// 0.8 s, five tries in all and never past `deadline`; the last one is raised as ConnectionError
/// "Repository <name>: could not read <what> from its store (<type>: <message>) ...", from it.
template <class Read>
static nb::object read_from_store(nb::handle self, const std::string& what, double deadline, Read&& read) {
    const int tries = 5;
    double pause = 0.1;
    for (int attempt = 1;; ++attempt) {
        try {
            return read();
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            if (attempt < tries && !past(deadline - pause)) {
                global("log").attr("warning")("Repository %s: could not read %s from its store (%s); trying again",
                                              self.attr("name"), nb::str(what.c_str()), nb::str(error_text(e).c_str()));
                global("time").attr("sleep")(pause);
                pause *= 2;
                continue;
            }
            raise_from(PyExc_ConnectionError,
                       "Repository " + nb::cast<std::string>(str_of(self.attr("name"))) + ": could not read " + what +
                           " from its store (" + error_text(e) + "), tried " + std::to_string(attempt) +
                           " times; its version histories cannot be read whole, and nothing is committed, until it can",
                       e);
        }
    }
}

/// Brings the record file `item` of the store into `local` (a path in `commits/`), at most
/// max_record_bytes of it: false, with nothing written, for a larger one. A store that reads
/// small objects itself (`_read`) sends no more than that; any other downloads the file, which
/// is removed again when it is larger.
static bool fetch_record(nb::handle remote, nb::handle item, nb::handle local, long long most) {
    nb::object key = nb::str("commits/{}").attr("format")(item);
    if (nb::hasattr(remote, "_read")) {
        nb::object got = remote.attr("_read")(key, most + 1);
        if (got.is_none())
            raise(PyExc_FileNotFoundError,
                  nb::cast<std::string>(nb::str("{} is listed in the store but not found there").attr("format")(key)));
        nb::object data = got[0];
        if ((long long)nb::len(data) > most) return false;
        write_file_atomically(local, data);
        return true;
    }
    remote.attr("download")(key, local);
    if ((long long)nb::cast<double>(global("os").attr("path").attr("getsize")(local)) > most) {
        remove_quietly(local);
        return false;
    }
    return true;
}

/// Reads the record files of the remote store that this repository has not seen. Every one
/// listed is read, or the fetch fails (read_from_store): a history read in part would look
/// forked, or lack the version asked for. A record file larger than max_record_bytes is no
/// record of ours: it is ignored with a warning, and not downloaded when the listing gives its size.
static void fetch_remote(nb::handle self, nb::handle remote) {
    double deadline = transfer_deadline();
    long long most = (long long)setting("max_record_bytes");
    nb::object known = self.attr("_known_remote");
    nb::object unconfirmed = self.attr("_unconfirmed");
    nb::object dir_obj = commits_dir(self);
    bool sized = nb::hasattr(remote, "_files");  // (name, size) of the files right in commits/
    nb::object listing = read_from_store(self, "the list of its commit records", deadline, [&] {
        return sized ? remote.attr("_files")("commits") : remote.attr("list")("commits");
    });
    std::string bound = "max_record_bytes (" + std::to_string(most) + " bytes)";
    auto too_large = [&](nb::handle item, const std::string& why) {
        known.attr("add")(item);
        ignore_record(self, item, why);
    };
    nb::set listed;
    nb::list wanted;
    for (nb::handle entry : listing) {
        nb::object item = sized ? nb::object(entry[0]) : nb::borrow(entry);
        if (!nb::isinstance<nb::str>(item) || !record_file(nb::cast<std::string>(item))) continue;
        listed.add(item);
        if (contains(known, item)) continue;
        unconfirmed.attr("discard")(item);
        nb::object size = sized ? nb::object(entry[1]) : nb::none();
        if (!size.is_none() && lt(nb::int_(most), size)) {
            std::string listed_size = nb::cast<std::string>(str_of(size));
            too_large(item, "the store lists it at " + listed_size + " bytes, more than " + bound);
            continue;
        }
        wanted.append(item);
    }
    nb::setattr(self, "_listed", listed);
    if (nb::len(wanted) == 0) return;
    ensure_dir(dir_obj);
    for (nb::handle item : wanted) {
        nb::object local = join(dir_obj, item);
        if (!truthy(global("os").attr("path").attr("exists")(local))) {
            std::string what = "commit record " + nb::cast<std::string>(item);
            bool whole = truthy(read_from_store(self, what, deadline, [&] {
                return nb::object(nb::bool_(fetch_record(remote, item, local, most)));
            }));
            if (!whole) {
                too_large(item, "it holds more than " + bound);
                continue;
            }
        }
        known.attr("add")(item);
        journal_append(self, nb::cast<std::string>(item) + "\n");
    }
}

/// Refreshes the commit map from the remote store (when there is one) and the local directory.
static void repository_fetch(nb::object self) {
    nb::object remote = self.attr("remote");
    if (!remote.is_none()) fetch_remote(self, remote);
    scan_local(self);
}

/// The SHA-256 digest of the file at `path`, as hexadecimal text.
static nb::object file_sha256(nb::handle path) {
    nb::object f = global("open")(path, "rb");
    return closing(f, [&] { return global("hashlib").attr("file_digest")(f, "sha256").attr("hexdigest")(); });
}

/// The text of a record file: the record's fields, its commit time and its archive's digest.
static nb::object record_json(nb::handle record, nb::handle stamp, nb::handle digest) {
    nb::dict d;
    const char* fields[] = {"repo_path", "name",      "kind",      "feature",
                            "algorithm", "module_id", "languages", "library_version"};
    for (const char* f : fields) d[f] = record.attr(f);
    d["repo_path"] = portable(record.attr("repo_path"));
    d["uuid"] = str_of(record.attr("uuid"));
    nb::object parent = record.attr("parent_uuid");
    d["parent_uuid"] = parent.is_none() ? nb::none() : nb::object(nb::str(parent));
    d["committed_at"] = stamp;
    d["archive_sha256"] = digest;
    return global("json").attr("dumps")(d).attr("encode")("utf-8");
}

// ---- serialised commits ------------------------------------------------------------

/// Whether the repository's chore `key` is due: each runs at most once a minute.
static bool due(nb::handle self, nb::handle key) {
    nb::dict done = nb::borrow<nb::dict>(self.attr("_swept"));
    double now = nb::cast<double>(global("time").attr("monotonic")());
    nb::object last = done.attr("get")(key);
    if (!last.is_none() && now - nb::cast<double>(last) < 60.0) return false;
    done[key] = now;
    return true;
}

/// Sweeps the stale temporary files of `folder`, at most once a minute per folder.
static void sweep_folder(nb::handle self, nb::handle folder) {
    if (due(self, folder)) sweep_stale(folder, setting("stale_after"));
}

/// The uuid text of an archive named "<name>_@<uuid>.zip", or "" for any other name.
static std::string archive_uuid(const std::string& file) {
    const std::string tail = ".zip";
    std::size_t n = file.size();
    if (n < UUID_TEXT + 2 + tail.size() || file.compare(n - tail.size(), tail.size(), tail) != 0) return "";
    std::size_t start = n - tail.size() - UUID_TEXT;
    if (file.compare(start - 2, 2, "_@") != 0) return "";
    std::string id = file.substr(start, UUID_TEXT);
    return record_file(id + ".json") ? id : "";
}

/// Whether a record names the archive of uuid `id`: one in the commit map, or a record file
/// here that this version cannot read (a newer writer's, say), whose archive is not ours to judge.
static bool has_record(nb::handle self, const std::string& id) {
    if (contains(self.attr("_commits"), global("UUID")(nb::str(id.c_str())))) return true;
    std::error_code ec;
    return fs::exists(fs_path(commits_dir(self)) / (id + ".json"), ec) || ec;
}

/// Removes the archives of the local `folder` that no record names and that nobody touched for
/// stale_after seconds: a writer that died between an archive and its record left them. Runs
/// under the lock, so no writer of this directory is between the two.
static void sweep_orphans_here(nb::handle self, nb::handle folder) {
    if (!due(self, nb::make_tuple("orphans", folder))) return;
    double grace = setting("stale_after");
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    std::vector<std::pair<fs::path, std::string>> old;
    for (fs::directory_iterator it(fs_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::string id = archive_uuid(it->path().filename().string());
        std::error_code e2;
        if (id.empty() || !it->is_regular_file(e2)) continue;
        auto modified = fs::last_write_time(it->path(), e2);
        if (!e2 && std::chrono::duration<double>(now - modified).count() >= grace) old.emplace_back(it->path(), id);
    }
    for (const auto& [path, id] : old) {
        if (has_record(self, id)) continue;
        std::error_code e2;
        if (fs::remove(path, e2))
            global("log").attr("info")("Repository %s: removed %s, an archive without a record", self.attr("name"),
                                       nb::str(path.string().c_str()));
    }
}

/// The same in the store, below `prefix` ("blocks/<feature>/<algorithm>"): only while this
/// writer holds the store's lock; a failure leaves the archives for a later commit.
static void sweep_orphans_in_store(nb::handle self, nb::handle remote, nb::handle prefix) {
    if (!due(self, nb::make_tuple("store orphans", prefix))) return;
    double grace = setting("stale_after");
    nb::object listed = self.attr("_listed");  // the record files of the store, listed under the lock
    try {
        for (nb::handle item : remote.attr("list")(nb::str("{}/").attr("format")(prefix))) {
            if (!nb::isinstance<nb::str>(item)) continue;
            std::string id = archive_uuid(nb::cast<std::string>(item));
            if (id.empty() || has_record(self, id) || contains(listed, nb::str((id + ".json").c_str()))) continue;
            nb::object key = nb::str("{}/{}").attr("format")(prefix, item);
            nb::object age = remote.attr("_age")(key);
            if (age.is_none() || nb::cast<double>(nb::float_(age)) < grace) continue;
            remote.attr("_remove")(key);
            global("log").attr("info")("Repository %s: removed %s from its store, an archive without a record",
                                       self.attr("name"), key);
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        global("log").attr("warning")("Repository %s: could not sweep the archives without a record of %s (%s)",
                                      self.attr("name"), prefix, nb::str(nb::handle(e.type()).attr("__name__")));
    }
}


/// The record a new version of `model_name` follows: `parent`, or the newest version stored
/// after it (another writer's), so that a name's history stays one chain. Without `parent`,
/// a first version of the name already stored is followed the same way. Each step looks at
/// the children of one record only.
static nb::object newest_after(nb::handle self, nb::handle model_name, nb::handle parent) {
    nb::dict children = nb::borrow<nb::dict>(self.attr("_children"));
    nb::object tip = nb::borrow(parent);
    nb::set visited;
    for (;;) {
        nb::object at = tip.is_none() ? nb::none() : nb::object(tip.attr("uuid"));
        nb::object kids = children.attr("get")(nb::make_tuple(model_name, at));
        nb::object next = nb::none();
        if (!kids.is_none())
            for (std::size_t k = nb::len(kids); k > 0 && next.is_none(); --k)  // the last child is the newest
                if (!visited.contains(kids[k - 1].attr("uuid"))) next = kids[k - 1];
        if (next.is_none()) return tip;
        visited.add(next.attr("uuid"));
        tip = next;
    }
}

// ---- versions the store lacks ------------------------------------------------------

/// Takes a record out of the commit map and the indexes.
static void forget_record(nb::handle self, nb::handle record) {
    nb::object uuid = record.attr("uuid"), name = record.attr("name");
    self.attr("_commits").attr("pop")(uuid, nb::none());
    self.attr("_committed_at").attr("pop")(uuid, nb::none());
    self.attr("_digests").attr("pop")(uuid, nb::none());
    nb::dict by_name = nb::borrow<nb::dict>(self.attr("_by_name"));
    nb::list records = nb::borrow<nb::list>(by_name[name]);
    records.attr("remove")(record);
    if (nb::len(records) == 0) {
        by_name.attr("pop")(name);
        self.attr("_histories").attr("pop")(name, nb::none());
        self.attr("_dirty").attr("discard")(name);
    } else {
        self.attr("_dirty").attr("add")(name);
    }
    nb::dict children = nb::borrow<nb::dict>(self.attr("_children"));
    nb::object key = nb::make_tuple(name, record.attr("parent_uuid"));
    nb::list kids = nb::borrow<nb::list>(children[key]);
    kids.attr("remove")(record);
    if (nb::len(kids) == 0) children.attr("pop")(key);
}

/// Whether the records of the record's name that the store holds, with it, form one chain.
static bool continues_stored_chain(nb::handle self, nb::handle record) {
    nb::object stored = self.attr("_known_remote");
    nb::list chain;
    for (nb::handle r : self.attr("_by_name")[record.attr("name")])
        if (r.is(record) || contains(stored, nb::str("{}.json").attr("format")(str_of(r.attr("uuid")))))
            chain.append(r);
    return !order_version_history(chain).is_none();
}

/// Record files here that the store has not listed were left by writers that stopped before
/// their version reached the store (or were written before the repository had a remote). Under
/// the lock, each goes to the store (archive first) when it continues the name's stored chain;
/// any other is set aside, with its archive, in `commits/unshared/` and left out of the
/// histories, so no save continues a version that others cannot see.
static void share_or_set_aside(nb::handle self, nb::handle remote) {
    nb::object unconfirmed = self.attr("_unconfirmed");
    if (nb::len(unconfirmed) == 0) return;
    nb::object os = global("os");
    nb::object dir_obj = commits_dir(self);
    nb::dict commits = nb::borrow<nb::dict>(self.attr("_commits"));
    nb::object stamps = self.attr("_committed_at");
    nb::list order;  // commit order: a chain of unshared versions goes up oldest first
    for (nb::handle item : nb::list(unconfirmed)) {
        nb::object uuid = global("UUID")(nb::str(nb::cast<std::string>(item).substr(0, UUID_TEXT).c_str()));
        order.append(nb::make_tuple(stamps.attr("get")(uuid, 0), item, uuid));
    }
    order.sort();
    for (nb::handle entry : order) {
        nb::object item = entry[1], uuid = entry[2];
        unconfirmed.attr("discard")(item);
        nb::object local = join(dir_obj, item);
        if (!truthy(os.attr("path").attr("isfile")(local))) continue;
        nb::object key = nb::str("commits/{}").attr("format")(item);
        if (truthy(nb::str(item).attr("endswith")(".deleted"))) {
            remote.attr("upload")(local, key);
            self.attr("_known_remote").attr("add")(item);
            continue;
        }
        nb::object record = commits.attr("get")(uuid);
        if (record.is_none()) continue;  // not a valid record: ignored as at every fetch
        nb::object archive = archive_path_in(self.attr("root"), record.attr("repo_path"));
        bool whole = truthy(os.attr("path").attr("isfile")(archive));
        if (whole && continues_stored_chain(self, record)) {
            remote.attr("upload")(archive, portable(record.attr("repo_path")));
            remote.attr("upload")(local, key);
            self.attr("_known_remote").attr("add")(item);
            global("log").attr("warning")("Repository %s: sent version %s of '%s' to its store, where a writer that "
                                          "stopped had not sent it",
                                          self.attr("name"), str_of(uuid), record.attr("name"));
            continue;
        }
        nb::object aside = join(dir_obj, nb::str("unshared"));
        ensure_dir(aside);
        os.attr("replace")(local, join(aside, item));
        if (whole) os.attr("replace")(archive, join(aside, os.attr("path").attr("basename")(archive)));
        forget_record(self, record);
        warn(nb::cast<std::string>(
                 nb::str("Repository {}: version {} of '{}' was saved here but never reached the store, and it does "
                         "not continue the history stored there; it is left out and kept in {}")
                     .attr("format")(self.attr("name"), str_of(uuid), record.attr("name"), aside)),
             PyExc_UserWarning, 2);
    }
}

// ---- commit ----------------------------------------------------------------------

/// Saves `loaded_model` as a new version and returns its commit record.
static nb::object repository_commit(nb::object self, nb::object loaded_model, nb::object languages_supported,
                                    nb::object model_name, nb::object parent) {
    nb::object cls = nb::borrow(loaded_model.type());
    nb::object module_id = nb::getattr(cls, "MODULE_ID", nb::none());
    if (module_id.is_none() || !global("_REGISTRY").attr("get")(module_id).is(cls))
        raise(PyExc_TypeError,
              nb::cast<std::string>(
                  nb::str("Only registered blocks, workflows and resources can be saved in a model catalog (classes "
                          "registered with the core library's block(...) or workflow(...) decorator, in a module "
                          "under a 'blocks', 'workflows' or 'resources' package); {}.{} is not one")
                      .attr("format")(nb::getattr(cls, "__module__", nb::str("?")),
                                      nb::getattr(cls, "__qualname__", nb::str("?")))));
    nb::object dir_obj = commits_dir(self);
    ensure_dir(dir_obj);
    CommitLock lock(self, dir_obj);
    nb::object remote = self.attr("remote");
    repository_fetch(self);  // the records other writers stored while this one waited
    if (!remote.is_none()) share_or_set_aside(self, remote);
    parent = newest_after(self, model_name, parent);
    nb::object parent_uuid = parent.is_none() ? nb::none() : nb::object(parent.attr("uuid"));
    nb::object record = global("ModelCommitMetadata")
                            .attr("from_loaded_module")(loaded_model, model_name, nb::arg("parent_uuid") = parent_uuid,
                                                        nb::arg("languages_supported") = languages_supported);
    nb::object archive = archive_path_in(self.attr("root"), record.attr("repo_path"));
    nb::object folder = global("os").attr("path").attr("dirname")(archive);
    nb::object file_name = nb::str("{}.json").attr("format")(str_of(record.attr("uuid")));
    nb::object record_path = join(dir_obj, file_name);
    sweep_folder(self, folder);
    sweep_folder(self, dir_obj);
    sweep_orphans_here(self, folder);
    if (lock.holds_store())
        sweep_orphans_in_store(self, remote, portable(record.attr("repo_path")).attr("rsplit")("/", 1)[0]);
    nb::object stamp = global("time").attr("time_ns")();
    // a copy pulled elsewhere must be this archive: the digest of the bytes written
    nb::object digest = global("_write_archive")(loaded_model, archive);
    bool stored = false;  // the record reached the store: the version is committed
    try {
        if (remote.is_none()) {
            write_file_atomically(record_path, record_json(record, stamp, digest));
        } else {
            // The archive goes first, so a stored record never names a missing archive; the
            // record takes its name here only once the store has it.
            remote.attr("upload")(archive, portable(record.attr("repo_path")));
            write_file_atomically(record_path, record_json(record, stamp, digest), [&](nb::handle tmp) {
                lock.confirm();
                remote.attr("upload")(tmp, nb::str("commits/{}").attr("format")(file_name));
                stored = true;
                self.attr("_known_remote").attr("add")(file_name);
            });
        }
        journal_append(self, nb::cast<std::string>(file_name) + "\n");
    } catch (...) {
        if (!stored) {
            remove_quietly(record_path);
            remove_quietly(archive);
        }
        throw;
    }
    scan_state(self).known.insert(nb::cast<std::string>(file_name));
    add_record(self, record, stamp);
    self.attr("_digests")[record.attr("uuid")] = digest;
    lock.release();
    return record;
}

/// Brings the record's archive into the local directory; returns its local path. A download
/// goes to a temporary file beside it and enters the store only once it is the archive saved:
/// the one its record's digest names (records written before archives had digests: one whose
/// directory checks out), passing the bounds of a load, the entries a load reads whole.
static nb::object repository_pull(nb::object self, nb::object record) {
    nb::object path = archive_path_in(self.attr("root"), record.attr("repo_path"));
    nb::object os = global("os");
    if (truthy(os.attr("path").attr("isfile")(path))) return path;
    nb::object remote = self.attr("remote");
    if (remote.is_none())
        raise(global("FileNotFoundError"), nb::str("The model archive {} is not in repository {}")
                                               .attr("format")(portable(record.attr("repo_path")), self.attr("name")));
    nb::object folder = os.attr("path").attr("dirname")(path);
    ensure_dir(folder);
    sweep_folder(self, folder);
    nb::tuple made = temp_file_beside(path, ".tmp");
    nb::object tmp = made[1];
    try {
        remote.attr("download")(portable(record.attr("repo_path")), tmp);
        nb::object digest = self.attr("_digests").attr("get")(record.attr("uuid"));
        if (!digest.is_none() && !eq(file_sha256(tmp), digest))
            raise(global("BadZipFile"),
                  nb::str("The model archive {} from the store of repository {} is not the archive saved as version "
                          "{} (its SHA-256 differs); it is not kept")
                      .attr("format")(portable(record.attr("repo_path")), self.attr("name"),
                                      str_of(record.attr("uuid"))));
        check_model_archive(tmp);
        os.attr("replace")(tmp, path);
    } catch (...) {
        os.attr("close")(made[0]);
        remove_quietly(tmp);
        throw;
    }
    os.attr("close")(made[0]);
    return path;
}

/// Marks the record deleted, in the local directory and in the remote store.
static void repository_delete(nb::object self, nb::object record) {
    nb::object own = self.attr("_commits").attr("get")(record.attr("uuid"));
    if (own.is_none())
        raise(PyExc_ValueError,
              nb::cast<std::string>(nb::str("Commit {} is not in repository {}")
                                        .attr("format")(str_of(record.attr("uuid")), self.attr("name"))));
    nb::object dir_obj = commits_dir(self);
    nb::object file_name = nb::str("{}.deleted").attr("format")(str_of(record.attr("uuid")));
    nb::object marker = join(dir_obj, file_name);
    ensure_dir(dir_obj);
    nb::object remote = self.attr("remote");
    if (remote.is_none()) {
        write_file_atomically(marker, nb::bytes(""));
    } else {
        // As a record: the marker takes its name here only once the store has it.
        write_file_atomically(marker, nb::bytes(""), [&](nb::handle tmp) {
            remote.attr("upload")(tmp, nb::str("commits/{}").attr("format")(file_name));
            self.attr("_known_remote").attr("add")(file_name);
        });
    }
    journal_append(self, nb::cast<std::string>(file_name) + "\n");
    scan_state(self).known.insert(nb::cast<std::string>(file_name));
    own.attr("set_deleted")(true);
    if (!own.is(record) && nb::hasattr(record, "set_deleted")) record.attr("set_deleted")(true);
}

/// Version histories of this repository's names (name -> records, oldest first), kept up
/// to date as records arrive: a new newest version is appended, anything else rebuilds its
/// name's history here. The lists are shared: callers copy before changing them. A forked
/// history keeps its records in commit order (commit time, then uuid).
static nb::object repository_model_histories(nb::object self) {
    nb::object dirty = self.attr("_dirty"), forked = self.attr("_forked");
    nb::dict histories = nb::borrow<nb::dict>(self.attr("_histories"));
    nb::dict by_name = nb::borrow<nb::dict>(self.attr("_by_name"));
    nb::dict stamps = nb::borrow<nb::dict>(self.attr("_committed_at"));
    for (nb::handle name : nb::list(dirty)) {
        dirty.attr("discard")(name);
        nb::object records = by_name.attr("get")(name);
        if (records.is_none()) continue;
        nb::object chain = order_version_history(records);
        if (!chain.is_none()) {
            forked.attr("discard")(name);
            histories[name] = chain;
            continue;
        }
        forked.attr("add")(name);
        nb::list keyed;
        for (nb::handle r : records)
            keyed.append(nb::make_tuple(stamps.attr("get")(r.attr("uuid"), 0), str_of(r.attr("uuid")), r));
        keyed.sort();
        nb::list in_commit_order;
        for (nb::handle k : keyed) in_commit_order.append(k[2]);
        histories[name] = version_history_or(name, records, in_commit_order);
    }
    return histories;
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("json");
    m.import("time");
    m.import("threading");
    m.import("hashlib");
    m.import_from("zipfile", {"BadZipFile"});
    m.import_from("types", {"MappingProxyType"});
    m.import_from("uuid", {"UUID", "uuid4"});
    m.import_from("velora_ts_libs.deps.tarsel_core.module_base", {"_write_archive", "_REGISTRY"});
    m.import_from("velora_ts_libs.deps.tarsel_core.beta.catalog.model_commit_metadata", {"ModelCommitMetadata"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit", {"tekr"});
    m.set("log", global("tekr").attr("use_channel")("REPOSITORY"));
    Class(m, "Repository", {},
          "A repository of saved models: archives and commit records under the local directory\n"
          "`root`, written through to `remote` (a RemoteClient) when one is given.")
        .def("__init__", repository_init,
             {"self", "root", arg("name") = "local", arg("nickname") = "local", arg("default_repository") = false,
              arg("remote") = none()})
        .def_property("commits", repository_commits,
                      "Commit records by uuid (deleted ones included), current after fetch().")
        .def("fetch", repository_fetch, {"self"}, "Read the commit records stored since the last fetch.")
        .def("pull", repository_pull, {"self", "record"},
             "Bring the record's archive into the local directory; returns its path.")
        .def("delete", repository_delete, {"self", "record"}, "Mark the record deleted.")
        .def("commit", repository_commit,
             {"self", "loaded_model", arg("languages_supported") = none(), arg("model_name") = none(),
              arg("parent") = none()},
             "Save `loaded_model` as a new version of `model_name` following `parent`; returns\n"
             "its commit record.")
        .def("_model_histories", repository_model_histories, {"self"})
        .finish();
}
