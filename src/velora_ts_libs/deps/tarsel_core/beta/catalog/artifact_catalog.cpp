// The model catalog: saved models spread over several repositories, one of them the
// default. It lists the version histories of the model names, saves new versions, loads
// models back by name or commit id, brings archives into the local store, deletes, and
// draws the whole catalog as a tree.
//
// Loading reads a model archive within the bounds of the core library's settings: config.json
// no larger than max_config_bytes, and only the entries it names, each read once, each no
// larger than max_entry_bytes and expanding at most max_entry_ratio-fold (as do all of them
// together); nothing else in the archive is read or written anywhere.
#include "support/catalog.h"
#include "support/transfer.h"

#include <algorithm>

using namespace velora;

// ---- helpers -------------------------------------------------------------------

/// Version histories of one repository: kept up to date by our own repositories, built
/// from the commit map for any other repository object.
static nb::object repo_histories(nb::handle repo) {
    if (nb::hasattr(repo, "_model_histories")) return repo.attr("_model_histories")();
    return global("ArtifactCatalog").attr("_build_model_histories")(repo.attr("commits"));
}

static void check_filter(const char* name, nb::handle value) {
    if (!value.is_none() && !nb::isinstance<nb::str>(value))
        raise(PyExc_TypeError, std::string(name) + " must be a str or None, not " + type_name(value));
}

static bool is_deleted(nb::handle record) {
    return truthy(record.attr("deleted"));
}

/// The record a model reference names and its repository: by name the newest version that
/// is not deleted, by commit id that commit (deleted or not). (None, None) when unknown.
static std::pair<nb::object, nb::object> select(nb::handle self, nb::handle model) {
    if (nb::isinstance<nb::str>(model)) {
        nb::tuple found = nb::borrow<nb::tuple>(self.attr("_find_by_name")(model));
        nb::list history = nb::borrow<nb::list>(found[0]);
        for (std::size_t k = nb::len(history); k > 0; --k)
            if (!is_deleted(history[k - 1])) return {nb::borrow(history[k - 1]), nb::borrow(found[1])};
        return {nb::none(), nb::none()};
    }
    nb::tuple found = nb::borrow<nb::tuple>(self.attr("_find_by_uuid")(model));
    return {nb::borrow(found[0]), nb::borrow(found[1])};
}

[[noreturn]] static void no_such_model() {
    raise(PyExc_ValueError, "Model does not exist");
}

// ---- construction and look-ups ---------------------------------------------------

[[noreturn]] static void no_default_repo(std::size_t defaults) {
    if (defaults == 0)
        raise(PyExc_ValueError,
              "No default repo: exactly one repository must be the default; pass default_repository=True to it "
              "(Repository(root, default_repository=True))");
    raise(PyExc_ValueError, "No default repo: " + std::to_string(defaults) +
                                " repositories have default_repository=True; exactly one must be the default");
}

static void catalog_init(nb::object self, nb::object repositories) {
    nb::setattr(self, "_repositories", repositories);
    std::size_t defaults = 0;
    for (nb::handle repo : repositories) defaults += truthy(repo.attr("default_repository")) ? 1 : 0;
    if (defaults != 1) no_default_repo(defaults);
}

static nb::object catalog_repositories(nb::object self) {
    return self.attr("_repositories");
}

static void update_all_repos(nb::object self) {
    for (nb::handle repo : self.attr("repositories")) repo.attr("fetch")();
}

static nb::object build_model_histories(nb::object model_uuid_map) {
    nb::dict by_name;
    for (nb::handle record : model_uuid_map.attr("values")())
        nb::borrow<nb::list>(by_name.attr("setdefault")(record.attr("name"), nb::list())).append(record);
    nb::dict histories;
    for (auto [name, records] : by_name) histories[name] = version_history_or(name, records, records);
    return histories;
}

static nb::object filter_models(nb::object models, nb::object kind, nb::object feature, nb::object algorithm,
                                nb::object language, nb::object show_deleted) {
    check_filter("kind", kind);
    check_filter("feature", feature);
    check_filter("algorithm", algorithm);
    check_filter("language", language);
    struct Filter {
        const char* field;
        nb::handle value;
        bool membership;
    } filters[] = {{"kind", kind, false},
                   {"feature", feature, false},
                   {"algorithm", algorithm, false},
                   {"languages", language, true}};
    nb::object narrowed = models;
    for (const Filter& f : filters) {
        if (f.value.is_none() || nb::len(f.value) == 0) continue;
        nb::dict next;
        for (auto [name, history] : nb::borrow<nb::dict>(narrowed)) {
            if (nb::len(history) == 0) continue;
            nb::object got = history[0].attr(f.field);
            bool match = f.membership ? (!got.is_none() && contains(got, f.value)) : eq(got, f.value);
            if (match) next[name] = history;
        }
        narrowed = next;
    }
    if (truthy(show_deleted)) return narrowed;
    nb::dict out;
    for (auto [name, history] : nb::borrow<nb::dict>(narrowed)) {
        nb::list kept;
        for (nb::handle record : history)
            if (!is_deleted(record)) kept.append(record);
        out[name] = kept;
    }
    return out;
}

static nb::object catalog_models(nb::object self, nb::object kind, nb::object feature, nb::object algorithm,
                                 nb::object language, nb::object latest_only, nb::object show_deleted) {
    check_filter("kind", kind);
    check_filter("feature", feature);
    check_filter("algorithm", algorithm);
    check_filter("language", language);
    self.attr("_update_all_repos")();
    nb::dict merged;
    for (nb::handle repo : self.attr("repositories")) merged.attr("update")(repo_histories(repo));
    nb::object filtered =
        global("ArtifactCatalog").attr("_filter_models")(merged, kind, feature, algorithm, language, show_deleted);
    bool shared = truthy(show_deleted);  // then the lists are the repositories' own
    nb::dict out;
    for (auto [name, history] : nb::borrow<nb::dict>(filtered))
        if (nb::len(history) > 0) out[name] = shared ? nb::list(history) : nb::borrow(history);
    return out;
}

/// The history of `name` as the repositories hold it (not a copy; None when no repository
/// holds the name) and the repository that holds its oldest record. The history is the last
/// repository's that holds the name, as the merged listing has it; every repository's histories
/// are built, so a broken chain anywhere fails as it would there.
static std::pair<nb::object, nb::object> history_of(nb::handle self, nb::handle name) {
    nb::object repos = self.attr("repositories");
    nb::object history = nb::none();
    for (nb::handle repo : repos) {
        nb::object found = repo_histories(repo).attr("get")(name);
        if (!found.is_none()) history = found;
    }
    if (history.is_none() || nb::len(history) == 0) return {nb::none(), nb::none()};
    nb::object first = history[0].attr("uuid");
    for (nb::handle repo : repos)
        if (contains(repo.attr("commits"), first)) return {history, nb::borrow(repo)};
    return {history, nb::none()};
}

static nb::object find_by_name(nb::object self, nb::object name) {
    if (!nb::isinstance<nb::str>(name))
        raise(PyExc_TypeError, std::string("name must be a str, not ") + type_name(name));
    self.attr("_update_all_repos")();
    auto [history, holder] = history_of(self, name);
    if (history.is_none()) return nb::make_tuple(nb::list(), nb::none());
    return nb::make_tuple(nb::list(history), holder);
}

/// The record of commit `uuid` and its repository, after a refresh of every repository (as a
/// look-up by name makes): a version saved elsewhere is found on a machine that never listed it.
static nb::object find_by_uuid(nb::object self, nb::object uuid) {
    self.attr("_update_all_repos")();
    for (nb::handle repo : self.attr("repositories")) {
        nb::object commits = repo.attr("commits");
        if (contains(commits, uuid)) return nb::make_tuple(commits[uuid], repo);
    }
    return nb::make_tuple(nb::none(), nb::none());
}

static nb::object default_repo(nb::object self) {
    for (nb::handle repo : self.attr("repositories"))
        if (truthy(repo.attr("default_repository"))) return nb::borrow(repo);
    no_default_repo(0);
}

// ---- saving, loading, caching ----------------------------------------------------

static bool catalog_exists(nb::object self, nb::object model) {
    if (nb::isinstance<nb::str>(model)) {
        nb::tuple found = nb::borrow<nb::tuple>(self.attr("_find_by_name")(model));
        for (nb::handle record : found[0])
            if (!is_deleted(record)) return true;
        return false;
    }
    nb::tuple found = nb::borrow<nb::tuple>(self.attr("_find_by_uuid")(model));
    return !found[0].is_none() && !is_deleted(found[0]);
}

static void catalog_cache(nb::object self, nb::object model) {
    auto [record, repo] = select(self, model);
    if (record.is_none() || repo.is_none()) no_such_model();
    repo.attr("pull")(record);
}

/// Whether the record's archive lies in the repository's local directory.
static bool archive_here(nb::handle repo, nb::handle record) {
    nb::object path;
    try {
        path = archive_path_in(repo.attr("root"), record.attr("repo_path"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;  // a record whose archive would lie outside the repository is never in it
    }
    return truthy(global("os").attr("path").attr("isfile")(path));
}

static bool catalog_cached(nb::object self, nb::object model) {
    auto [record, repo] = select(self, model);
    if (record.is_none() || repo.is_none()) return false;
    return archive_here(repo, record);
}

/// Loads the model in the open archive: state entries are read in memory; a model that keeps
/// artifacts gets config.json and its "artifacts/" entries extracted into a locked temporary
/// directory, removed again before this returns.
static nb::object load_archive(nb::object archive) {
    BoundedArchive bounded{archive};
    nb::object config_entry = bounded.open(nb::str("config.json"), "max_config_bytes");
    nb::object text = closing(config_entry, [&] { return config_entry.attr("read")(); });
    nb::object config;
    try {
        config = global("json").attr("loads")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, "Not a saved model: config.json is not valid JSON");
    }
    if (is_dict(config) && nb::borrow<nb::dict>(config).contains("artifacts")) {
        LockedTempDir tmp("velora-load-");
        archive.attr("extract")("config.json", tmp.path());
        for (nb::handle name : archive.attr("namelist")()) {
            if (truthy(nb::str(name).attr("startswith")("artifacts/")) &&
                !truthy(nb::str(name).attr("endswith")("/"))) {
                bounded.admit(name, "max_entry_bytes");
                archive.attr("extract")(name, tmp.path());  // confined to the directory
            }
        }
        return global("tarsel_core").attr("load")(tmp.path());
    }
    nb::object open_entry = nb::cpp_function(
        [&bounded](nb::handle name) { return bounded.open(name, "max_entry_bytes"); });
    return global("_load_saved")(config, open_entry);
}

static nb::object catalog_load(nb::object self, nb::object model) {
    // One look-up: the newest undeleted version of a name, or the commit of an id.
    auto [record, repo] = select(self, model);
    if (record.is_none() || repo.is_none() || is_deleted(record)) no_such_model();
    nb::object archive_path = archive_path_in(repo.attr("root"), record.attr("repo_path"));
    repo.attr("pull")(record);
    // What interrupted loads left behind, looked at once a minute per temporary folder.
    nb::object scratch = global("tempfile").attr("gettempdir")();
    nb::object last = global("_SWEEPS").attr("get")(scratch);
    double now = nb::cast<double>(global("time").attr("monotonic")());
    if (last.is_none() || now - nb::cast<double>(last) > 60.0) {
        global("_SWEEPS")[scratch] = now;
        sweep_stale(scratch, setting("stale_after"), "velora-load-");
    }
    nb::object archive = open_model_archive(archive_path);
    return closing(archive, [&] { return load_archive(archive); });
}

static nb::object catalog_save(nb::object self, nb::object model, nb::object languages_supported, nb::object parent,
                               nb::object model_name) {
    if (!model_name.is_none() && !nb::isinstance<nb::str>(model_name))
        raise(PyExc_TypeError,
              std::string("model_name must be a str or None, not ") + type_name(model_name));
    bool no_name = model_name.is_none() || nb::len(model_name) == 0;
    if (parent.is_none() && no_name)
        raise(PyExc_ValueError, "Either model name or parent is required to catalog a model");
    nb::object repo = self.attr("_default_repo")();
    for (nb::handle r : self.attr("repositories")) r.attr("fetch")();
    if (no_name) model_name = parent.attr("name");
    if (parent.is_none()) {
        // The name's look-up (the repositories were just refreshed), without copying the
        // history: a save costs the same whatever the length of the name's history.
        auto [history, holder] = history_of(self, model_name);
        if (!history.is_none()) {
            // The newest version, deleted or not, keeps the name's chain a single line.
            parent = history[nb::len(history) - 1];
            repo = holder;
        }
    }
    return repo.attr("commit")(nb::arg("loaded_model") = model, nb::arg("languages_supported") = languages_supported,
                               nb::arg("model_name") = model_name, nb::arg("parent") = parent);
}

static void catalog_delete(nb::object self, nb::object model) {
    if (is_instance(model, global("UUID"))) {
        nb::tuple found = nb::borrow<nb::tuple>(self.attr("_find_by_uuid")(model));
        if (found[1].is_none()) no_such_model();
        found[1].attr("delete")(found[0]);
    } else if (nb::isinstance<nb::str>(model)) {
        nb::tuple found = nb::borrow<nb::tuple>(self.attr("_find_by_name")(model));
        for (nb::handle record : found[0]) found[1].attr("delete")(record);
    }
}

// ---- tree view -------------------------------------------------------------------

static nb::object node(nb::object label, nb::handle parent, nb::handle model) {
    return global("Node")(label, nb::arg("parent") = parent, nb::arg("model") = model);
}

/// Whether standard output is a terminal: colour codes go only there, never into a pipe or file.
static bool on_terminal() {
    nb::object out = nb::module_::import_("sys").attr("stdout");
    if (out.is_none() || !nb::hasattr(out, "isatty")) return false;
    try {
        return truthy(out.attr("isatty")());
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return false;  // a closed or detached stream
    }
}

/// A commit node labelled "<name> (v<version>)", green when its archive is in the local store
/// and red when not, on a terminal. With its repository at hand (`repo`), the archive is looked
/// for there, without a look-up per node (which would refresh every repository each time).
static nb::object commit_node(nb::handle self, nb::handle commit, nb::handle parent, bool colour,
                              nb::handle repo = nb::handle()) {
    long version = nb::cast<long>(parent.attr("depth")) - 4;
    nb::object name_str = nb::str("{} (v{})").attr("format")(commit.attr("name"), version);
    if (colour) {
        bool here = repo.is_valid() ? archive_here(repo, commit) : truthy(self.attr("cached")(commit.attr("uuid")));
        name_str = nb::str("{}{}{}").attr("format")(here ? "\x1b[32m" : "\x1b[31m", name_str, "\x1b[0m");
    }
    return node(name_str, parent, commit);
}

static void create_node(nb::object self, nb::object commit, nb::object parent) {
    commit_node(self, commit, parent, on_terminal());
}

static bool has_model(nb::object n) {
    return !n.attr("model").is_none();
}

static nb::object uuids_in_tree(nb::object n) {
    nb::set out;
    for (nb::handle found : global("findall")(n, nb::arg("filter_") = global("_has_model")))
        out.add(found.attr("model").attr("uuid"));
    return out;
}

static void add_repository_tree(nb::object self, nb::object catalog_node, nb::object repo) {
    nb::object label = nb::str("{}({})").attr("format")(repo.attr("name"), repo.attr("nickname"));
    nb::object repo_node = node(label, catalog_node, nb::none());
    nb::list records = nb::list(repo.attr("commits").attr("values")());
    std::size_t n = nb::len(records);
    bool colour = on_terminal();

    // Group levels: kind, feature, algorithm, each in order of first appearance.
    nb::dict group_nodes;  // (kind,), (kind, feature), (kind, feature, algorithm) -> node
    std::vector<nb::object> algo_of(n), uuid_of(n), parent_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle r = records[i];
        nb::object kind = r.attr("kind"), feature = r.attr("feature"), algorithm = r.attr("algorithm");
        nb::object keys[] = {nb::make_tuple(kind), nb::make_tuple(kind, feature),
                             nb::make_tuple(kind, feature, algorithm)};
        nb::object labels[] = {kind, feature, algorithm};
        nb::object up = repo_node;
        for (int level = 0; level < 3; ++level) {
            nb::object found = group_nodes.attr("get")(keys[level]);
            if (found.is_none()) {
                found = node(labels[level], up, nb::none());
                group_nodes[keys[level]] = found;
            }
            up = found;
        }
        algo_of[i] = up;
        uuid_of[i] = r.attr("uuid");
        parent_of[i] = r.attr("parent_uuid");
    }

    // Commit nodes, one generation per pass: first versions under their algorithm, then every
    // record under its parent's node once that parent is in the tree (keyed by uuid).
    nb::dict in_tree;   // uuid -> its (first) node
    nb::dict children;  // parent uuid -> positions, in commit-map order
    nb::dict holders;   // uuid -> positions holding it
    std::vector<bool> done(n, false);
    std::size_t left = n;
    auto enter = [&](std::size_t i, nb::handle at, std::vector<std::size_t>* frontier) {
        nb::object made = commit_node(self, records[i], at, colour, repo);
        done[i] = true;
        --left;
        if (!in_tree.contains(uuid_of[i])) {
            in_tree[uuid_of[i]] = made;
            if (frontier) frontier->push_back(i);
            // Other records with that uuid can no longer join the tree.
            for (nb::handle j : holders[uuid_of[i]]) {
                std::size_t k = nb::cast<std::size_t>(j);
                if (!done[k]) {
                    done[k] = true;
                    --left;
                }
            }
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        nb::borrow<nb::list>(holders.attr("setdefault")(uuid_of[i], nb::list())).append(nb::int_(i));
        if (!parent_of[i].is_none())
            nb::borrow<nb::list>(children.attr("setdefault")(parent_of[i], nb::list())).append(nb::int_(i));
    }
    std::vector<std::size_t> frontier;
    for (std::size_t i = 0; i < n; ++i)
        if (!done[i] && parent_of[i].is_none()) enter(i, algo_of[i], &frontier);
    while (left > 0) {
        std::vector<std::size_t> pass;
        for (std::size_t f : frontier) {
            nb::object kids = children.attr("get")(uuid_of[f]);
            if (!kids.is_none())
                for (nb::handle j : kids)
                    if (!done[nb::cast<std::size_t>(j)]) pass.push_back(nb::cast<std::size_t>(j));
        }
        std::sort(pass.begin(), pass.end());
        pass.erase(std::unique(pass.begin(), pass.end()), pass.end());
        if (pass.empty()) {
            // Orphans (parent not in this repository) and cycles: under their algorithm node.
            for (std::size_t i = 0; i < n; ++i)
                if (!done[i]) enter(i, algo_of[i], nullptr);
            break;
        }
        std::vector<std::size_t> next;
        for (std::size_t i : pass)
            if (!done[i]) enter(i, in_tree[parent_of[i]], &next);
        frontier.swap(next);
    }
}

static void print_tree(nb::object self) {
    nb::object catalog_node = global("Node")("ArtifactCatalog", nb::arg("model") = nb::none());
    for (nb::handle repo : self.attr("repositories")) self.attr("_add_repository_tree")(catalog_node, repo);
    py_print(global("RenderTree")(catalog_node).attr("by_attr")("name"));
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("shutil");
    m.import("tempfile");
    m.import("zipfile");
    m.import("json");
    m.import("time");
    m.import_from("typing", {"Dict", "List", "Tuple", "Set", "Union"});
    m.import_from("uuid", {"UUID"});
    m.import_from("anytree", {"Node", "RenderTree", "findall"});
    m.import_from("velora_ts_libs.deps.tarsel_core", {"ModuleBase"});
    m.import("velora_ts_libs.deps.tarsel_core", "tarsel_core");
    m.import_from("velora_ts_libs.deps.tarsel_core.module_base", {"_load_saved"});
    m.import_from("velora_ts_libs.deps.tarsel_core.beta.catalog", {"ModelCommitMetadata", "Repository"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit", {"tekr", "error_handler"});
    m.set("log", global("tekr").attr("use_channel")("CATALOG"));
    m.set("error", global("error_handler").attr("get")(global("log")));
    m.def("_has_model", has_model, {"n"});
    m.set("_SWEEPS", nb::dict());

    nb::object str_t = nb::borrow((PyObject*)&PyUnicode_Type);
    nb::object model_ref = global("Union")[nb::make_tuple(str_t, global("UUID"))];
    Class(m, "ArtifactCatalog", {}, "ArtifactCatalog of all available saved models")
        .def("__init__", catalog_init, {"self", arg("repositories").annotate(global("List")[global("Repository")])})
        .def_property("repositories", catalog_repositories)
        .def("models", catalog_models,
             {"self", arg("kind") = none(), arg("feature") = none(), arg("algorithm") = none(),
              arg("language") = none(), arg("latest_only") = false, arg("show_deleted") = false},
             "Version histories (name -> records, oldest first) of the cataloged models that meet\n"
             "the filters; deleted versions only with `show_deleted`.")
        .def("_update_all_repos", update_all_repos, {"self"})
        .def_staticmethod("_build_model_histories", build_model_histories, {"model_uuid_map"})
        .def_staticmethod("_filter_models", filter_models,
                          {"models", arg("kind") = none(), arg("feature") = none(), arg("algorithm") = none(),
                           arg("language") = none(), arg("show_deleted") = false})
        .def("_find_by_name", find_by_name, {"self", arg("name").annotate(str_t)})
        .def("_find_by_uuid", find_by_uuid, {"self", arg("uuid").annotate(global("UUID"))})
        .def("_default_repo", default_repo, {"self"})
        .def("load", catalog_load, {"self", arg("model").annotate(model_ref)},
             "The model saved under a name (its newest version) or a commit id.")
        .def("save", catalog_save,
             {"self", "model", "languages_supported", arg("parent") = none(), arg("model_name") = none()},
             "Save `model` as the next version of `model_name` (or of `parent`'s name); returns\n"
             "the new commit record.")
        .def("cached", catalog_cached, {"self", arg("model").annotate(model_ref)},
             "Whether the model's archive is in the local store.")
        .def("cache", catalog_cache, {"self", arg("model").annotate(model_ref)},
             "Bring the model's archive into the local store.")
        .def("delete", catalog_delete, {"self", "model"}, "Delete a commit (by UUID) or every version of a name.")
        .def("exists", catalog_exists, {"self", arg("model").annotate(model_ref)},
             "Whether the name has an undeleted version, or the commit exists undeleted.")
        .def("print_tree", print_tree, {"self"}, "Draw the catalog as a tree on standard output (on a terminal, a version is green when\n"
             "its archive is in the local store, red when not).")
        .def("_add_repository_tree", add_repository_tree, {"self", "catalog_node", "repo"})
        .def_staticmethod("_uuids_in_tree", uuids_in_tree, {"node"})
        .def("_create_node", create_node, {"self", "commit", "parent"})
        .finish();
}
