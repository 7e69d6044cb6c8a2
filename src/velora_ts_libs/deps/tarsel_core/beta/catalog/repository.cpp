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
// Commits are serialised: a commit holds the lock file `commits/.lock` (and, over a store that
// can create an object only if it is absent, the lock object `commits/.lock` there), reads
// the records stored meanwhile and continues the name's newest version, so two writers never
// fork a history. A history forked before (by writers without the lock) keeps all its
// versions in commit order. Commits and pulls also sweep the temporary files that
// interrupted writers left beside the archives.
#include "support/catalog.h"
#include "support/transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    nb::setattr(self, "_swept", nb::dict());
    nb::setattr(self, "_scan_state", nb::capsule(new ScanState(), "velora.ScanState", [](void* p) noexcept {
                    delete static_cast<ScanState*>(p);
                }));
}

static nb::object repository_commits(nb::object self) {
    return global("MappingProxyType")(self.attr("_commits"));
}

/// Enters a record, committed at `stamp` (ns), into the commit map and the per-name index.
static void add_record(nb::handle self, nb::handle record, nb::handle stamp) {
    nb::object uuid = record.attr("uuid");
    nb::object name = record.attr("name");
    nb::dict commits = nb::borrow<nb::dict>(self.attr("_commits"));
    commits[uuid] = record;
    nb::borrow<nb::dict>(self.attr("_committed_at"))[uuid] = stamp;
    nb::borrow<nb::list>(self.attr("_by_name").attr("setdefault")(name, nb::list())).append(record);
    self.attr("_dirty").attr("add")(name);
    nb::object pending = self.attr("_pending_deletes");
    if (contains(pending, uuid)) {
        pending.attr("discard")(uuid);
        record.attr("set_deleted")(true);
    }
}

/// (record, commit time) restored from the text of `commits/<file_uuid>.json`, or None
/// (with a warning) when the file is not a valid record of this repository.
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
        // Stored with "/", kept with the platform separator; never outside the repository.
        nb::object local = str_of(kwargs["repo_path"]).attr("replace")("/", global("os").attr("sep"));
        archive_path_in(self.attr("root"), local);
        kwargs["repo_path"] = local;
        nb::object stamp = d.attr("get")("committed_at", 0);
        if (!is_exact_int(stamp)) stamp = nb::int_(0);
        return nb::make_tuple(global("ModelCommitMetadata")(**kwargs), stamp);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        global("log").attr("warning")("Repository %s: ignoring commit record %s (%s)", self.attr("name"),
                                      nb::str(file_uuid.c_str()), nb::str(e.value()));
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
    if (!f) raise(PyExc_OSError, "Cannot open the journal of repository commits: " + journal.string());
    bool ok = std::fwrite(lines.data(), 1, lines.size(), f) == lines.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) raise(PyExc_OSError, "Cannot write the journal of repository commits: " + journal.string());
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

/// Reads the record files of `commits/` that are new since the last fetch.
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

    // New records enter the commit map in the order they were committed.
    nb::list loaded;
    for (const std::string& name : records) {
        nb::object path = join(dir_obj, nb::str(name.c_str()));
        nb::object data;
        try {
            data = global("_read")(path);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            continue;  // named in the journal, removed since
        }
        state.known.insert(name);
        nb::object parsed = parse_record(self, data, name.substr(0, UUID_TEXT));
        if (parsed.is_none()) continue;
        nb::object record = parsed[0];
        loaded.append(nb::make_tuple(parsed[1], str_of(record.attr("uuid")), record));
    }
    loaded.sort();
    nb::dict commits = nb::borrow<nb::dict>(self.attr("_commits"));
    for (nb::handle entry : loaded) {
        nb::object record = entry[2];
        if (!commits.contains(record.attr("uuid"))) add_record(self, record, entry[0]);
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

/// Downloads the record files of the remote store that this repository has not seen.
static void fetch_remote(nb::handle self, nb::handle remote) {
    nb::object known = self.attr("_known_remote");
    nb::object dir_obj = commits_dir(self);
    nb::list wanted;
    for (nb::handle item : remote.attr("list")("commits")) {
        if (!nb::isinstance<nb::str>(item)) continue;
        std::string name = nb::cast<std::string>(item);
        if (!record_file(name) || contains(known, item)) continue;
        wanted.append(item);
    }
    if (nb::len(wanted) == 0) return;
    ensure_dir(dir_obj);
    for (nb::handle item : wanted) {
        nb::object local = join(dir_obj, item);
        if (!truthy(global("os").attr("path").attr("exists")(local))) {
            try {
                remote.attr("download")(nb::str("commits/{}").attr("format")(item), local);
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                global("log").attr("warning")("Repository %s: could not fetch commit record %s (%s)", self.attr("name"),
                                              item, nb::str(nb::handle(e.type()).attr("__name__")));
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

static nb::object record_json(nb::handle record, nb::handle stamp) {
    nb::dict d;
    const char* fields[] = {"repo_path", "name",      "kind",      "feature",
                            "algorithm", "module_id", "languages", "library_version"};
    for (const char* f : fields) d[f] = record.attr(f);
    d["repo_path"] = portable(record.attr("repo_path"));
    d["uuid"] = str_of(record.attr("uuid"));
    nb::object parent = record.attr("parent_uuid");
    d["parent_uuid"] = parent.is_none() ? nb::none() : nb::object(nb::str(parent));
    d["committed_at"] = stamp;
    return global("json").attr("dumps")(d, nb::arg("indent") = 1).attr("encode")("utf-8");
}

// ---- serialised commits ------------------------------------------------------------

/// Sweeps the stale temporary files of `folder`, at most once a minute per folder.
static void sweep_folder(nb::handle self, nb::handle folder) {
    nb::dict swept = nb::borrow<nb::dict>(self.attr("_swept"));
    double now = nb::cast<double>(global("time").attr("monotonic")());
    nb::object last = swept.attr("get")(folder);
    if (!last.is_none() && now - nb::cast<double>(last) < 60.0) return;
    swept[folder] = now;
    sweep_stale(folder, setting("stale_after"));
}

[[noreturn]] static void lock_timed_out(nb::handle self, const char* where) {
    raise(PyExc_TimeoutError,
          nb::cast<std::string>(nb::str("Repository {} is locked by another writer ({}); waited {} s (lock_timeout)")
                                    .attr("format")(self.attr("name"), where, setting("lock_timeout"))));
}

/// The lock of the repository's commits, held while the object lives: the lock file
/// `commits/.lock` (released by the system if the process dies) and, over a remote store that
/// creates objects only when absent, the lock object `commits/.lock` of the store.
class CommitLock {
  public:
    CommitLock(nb::handle self, nb::handle dir_obj) : self_(nb::borrow(self)) {
        double deadline = nb::cast<double>(global("time").attr("monotonic")()) + setting("lock_timeout");
        nb::object path = join(dir_obj, nb::str(".lock"));
        nb::bytes encoded(global("os").attr("fsencode")(path));
        fd_ = ::open(encoded.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            raise(PyExc_OSError, "Cannot open the commit lock of repository at " + std::string(encoded.c_str()));
        try {
            while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR)
                    raise(PyExc_OSError, "Cannot lock the commits of repository at " + std::string(encoded.c_str()));
                wait_or_fail(deadline, "lock file");
            }
            nb::object remote = self.attr("remote");
            if (!remote.is_none() && nb::hasattr(remote, "_create_exclusive")) {
                nb::object owner = nb::str("{}:{}:{}")
                                       .attr("format")(global("socket").attr("gethostname")(),
                                                       global("os").attr("getpid")(), global("time").attr("time")());
                while (!create_lock_object(remote, owner)) {
                    // A lock object older than stale_after was left by a writer that died.
                    nb::object age = remote.attr("_age")("commits/.lock");
                    if (!age.is_none() && nb::cast<double>(nb::float_(age)) > setting("stale_after")) {
                        remote.attr("_remove")("commits/.lock");
                        continue;
                    }
                    wait_or_fail(deadline, "lock object of its store");
                }
                if (!unsupported_) remote_ = remote;
            }
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    ~CommitLock() {
        if (remote_.is_valid()) {
            try {
                remote_.attr("_remove")("commits/.lock");
            } catch (nb::python_error& e) {
                // Left behind, it is taken for stale after stale_after seconds.
                e.discard_as_unraisable("removing the lock object of a repository");
            }
        }
        ::close(fd_);
    }
    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;

  private:
    /// Whether the lock object was created; true, with a warning, when the store cannot create
    /// objects conditionally (commits from several machines are then not serialised).
    bool create_lock_object(nb::handle remote, nb::handle owner) {
        try {
            return truthy(remote.attr("_create_exclusive")("commits/.lock", owner.attr("encode")("utf-8")));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_NotImplementedError)) throw;
            warn("Commits to repository " + nb::cast<std::string>(nb::str(self_.attr("name"))) +
                     " are serialised on this machine only: " + nb::cast<std::string>(nb::str(e.value())),
                 PyExc_UserWarning, 2);
            unsupported_ = true;
            return true;
        }
    }

    void wait_or_fail(double deadline, const char* where) {
        if (nb::cast<double>(global("time").attr("monotonic")()) > deadline) lock_timed_out(self_, where);
        global("time").attr("sleep")(0.02);
    }
    nb::object self_, remote_;
    int fd_ = -1;
    bool unsupported_ = false;
};

/// The record a new version of `model_name` follows: `parent`, or the newest version stored
/// after it (another writer's), so that a name's history stays one chain. Without `parent`,
/// a first version of the name already stored is followed the same way.
static nb::object newest_after(nb::handle self, nb::handle model_name, nb::handle parent) {
    nb::object records = self.attr("_by_name").attr("get")(model_name);
    if (records.is_none()) return nb::borrow(parent);
    nb::object tip = nb::borrow(parent);
    nb::set visited;
    for (;;) {
        nb::object at = tip.is_none() ? nb::none() : nb::object(tip.attr("uuid"));
        nb::object next = nb::none();
        for (nb::handle r : records)  // commit order: the last child is the newest
            if (eq(r.attr("parent_uuid"), at) && !visited.contains(r.attr("uuid"))) next = nb::borrow(r);
        if (next.is_none()) return tip;
        visited.add(next.attr("uuid"));
        tip = next;
    }
}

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
    repository_fetch(self);  // the records other writers stored while this one waited
    parent = newest_after(self, model_name, parent);
    nb::object parent_uuid = parent.is_none() ? nb::none() : nb::object(parent.attr("uuid"));
    nb::object record = global("ModelCommitMetadata")
                            .attr("from_loaded_module")(loaded_model, model_name, nb::arg("parent_uuid") = parent_uuid,
                                                        nb::arg("languages_supported") = languages_supported);
    nb::object archive = archive_path_in(self.attr("root"), record.attr("repo_path"));
    nb::object file_name = nb::str("{}.json").attr("format")(str_of(record.attr("uuid")));
    nb::object record_path = join(dir_obj, file_name);
    nb::object stamp = global("time").attr("time_ns")();
    global("_write_archive")(loaded_model, archive);
    sweep_folder(self, global("os").attr("path").attr("dirname")(archive));
    sweep_folder(self, dir_obj);
    try {
        write_file_atomically(record_path, record_json(record, stamp));
        journal_append(self, nb::cast<std::string>(file_name) + "\n");
        nb::object remote = self.attr("remote");
        if (!remote.is_none()) {
            // The archive goes first, so a stored record never names a missing archive.
            remote.attr("upload")(archive, portable(record.attr("repo_path")));
            remote.attr("upload")(record_path, nb::str("commits/{}").attr("format")(file_name));
            self.attr("_known_remote").attr("add")(file_name);
        }
    } catch (...) {
        remove_quietly(record_path);
        remove_quietly(archive);
        throw;
    }
    scan_state(self).known.insert(nb::cast<std::string>(file_name));
    add_record(self, record, stamp);
    return record;
}

/// Brings the record's archive into the local directory; returns its local path. A download
/// goes to a temporary file beside it and enters the store only once it passes the bounds of a
/// load and the entries a load reads check out whole.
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
    write_file_atomically(marker, nb::bytes(""));
    journal_append(self, nb::cast<std::string>(file_name) + "\n");
    nb::object remote = self.attr("remote");
    if (!remote.is_none()) {
        remote.attr("upload")(marker, nb::str("commits/{}").attr("format")(file_name));
        self.attr("_known_remote").attr("add")(file_name);
    }
    scan_state(self).known.insert(nb::cast<std::string>(file_name));
    own.attr("set_deleted")(true);
    if (!own.is(record) && nb::hasattr(record, "set_deleted")) record.attr("set_deleted")(true);
}

/// Version histories of this repository's names (name -> records, oldest first), kept up
/// to date as records arrive. The lists are shared: callers copy before changing them. A
/// forked history keeps its records in commit order (commit time, then uuid).
static nb::object repository_model_histories(nb::object self) {
    nb::object dirty = self.attr("_dirty");
    nb::dict histories = nb::borrow<nb::dict>(self.attr("_histories"));
    nb::dict by_name = nb::borrow<nb::dict>(self.attr("_by_name"));
    nb::dict stamps = nb::borrow<nb::dict>(self.attr("_committed_at"));
    for (nb::handle name : nb::list(dirty)) {
        nb::list keyed;
        for (nb::handle r : by_name[name])
            keyed.append(nb::make_tuple(stamps.attr("get")(r.attr("uuid"), 0), str_of(r.attr("uuid")), r));
        keyed.sort();
        nb::list in_commit_order;
        for (nb::handle k : keyed) in_commit_order.append(k[2]);
        histories[name] = version_history_or(name, by_name[name], in_commit_order);
        dirty.attr("discard")(name);
    }
    return histories;
}

static nb::object read_whole_file(nb::object path) {
    return read_file(path);
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("json");
    m.import("time");
    m.import("socket");
    m.import_from("types", {"MappingProxyType"});
    m.import_from("uuid", {"UUID"});
    m.import_from("velora_ts_libs.deps.tarsel_core.module_base", {"_write_archive", "_REGISTRY"});
    m.import_from("velora_ts_libs.deps.tarsel_core.beta.catalog.model_commit_metadata", {"ModelCommitMetadata"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit", {"tekr"});
    m.set("log", global("tekr").attr("use_channel")("REPOSITORY"));
    m.def("_read", read_whole_file, {"path"});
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
