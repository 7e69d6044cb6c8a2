// Commit records: the immutable description of one saved version of a model in a
// repository (where its archive lies, what it is, which library made it, its own id and
// the id of the version it follows), plus a mutable deleted mark.
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;

// Builds the Python classes for commit records when the module loads: a generated frozen dataclass
// holds the fields, and a subclass adds the deleted mark and the factory. The factory checks the
// model name, has the model's module path taken apart into kind, feature, algorithm, folder and
// library version, and combines these with a fresh uuid into a record. The repository code calls
// this factory when committing and calls the constructor directly when restoring a record from
// JSON. CommitCls is filled in at the end of module setup and must be set before a record is
// constructed, because the constructor reaches its base class through it.
static nb::handle CommitCls;

static void commit_init(nb::object self, nb::tuple args, nb::dict kwargs) {
    super_(CommitCls, self).attr("__init__")(*args, **kwargs);
    // Not a field: stays assignable on the frozen record and takes no part in == or repr.
    nb::setattr(self, "_deleted", nb::bool_(false));
}

// Changes only the object in memory; Repository.delete writes the marker file first and then calls
// this.
static void commit_set_deleted(nb::object self, nb::object deleted) {
    nb::setattr(self, "_deleted", deleted);
}

static nb::object commit_deleted(nb::object self) {
    return self.attr("_deleted");
}

/// seq[i] with the interpreter's IndexError for a position past the end.
static nb::object item_at(nb::handle seq, Py_ssize_t i) {
    return item(seq, i);
}

// Works on the dotted module path of the model's class. For "pkg.blocks.syntax.lstm.model" the
// kind is "block", the feature "syntax", the algorithm "lstm", the folder blocks/syntax/lstm, and
// the version is read from pkg.
static nb::object extract_module_data(nb::object loaded_model) {
    nb::object module_path = loaded_model.attr("__module__");
    nb::list parts = nb::borrow<nb::list>(module_path.attr("split")("."));
    struct Kind {
        const char *segment, *constant;
    } kinds[] = {{"blocks", "_BLOCK_KIND"}, {"workflows", "_WORKFLOW_KIND"}, {"resources", "_RESOURCE_KIND"}};
    nb::object kind;
    Py_ssize_t kind_idx = -1;
    // Table order decides, not position in the path: a path holding both "workflows" and "blocks"
    // counts as a block. Whole segments must match, so "my_blocks" does not.
    for (const Kind& k : kinds) {
        if (contains(parts, nb::str(k.segment))) {
            kind = global(k.constant);
            kind_idx = nb::cast<Py_ssize_t>(parts.attr("index")(k.segment));
            break;
        }
    }
    if (kind_idx < 0) raise(PyExc_ValueError, "Not a block, workflow, or resource");
    // A path that stops early, such as "pkg.blocks.syntax", fails with IndexError at the
    // algorithm: index 3 of three parts.
    nb::object feature = item_at(parts, kind_idx + 1);
    nb::object algorithm = item_at(parts, kind_idx + 2);
    // Uses the plural path segment, not the kind constant, and the platform separator; the
    // repository converts it to "/" for files and stores.
    nb::object repo_path_bit = global("os").attr("path").attr("join")(item_at(parts, kind_idx), feature, algorithm);
    // The top-level package is looked up among the imported modules, never imported here.
    nb::object base_module = global("sys").attr("modules").attr("get")(item_at(parts, 0));
    check_assert(!base_module.is_none(), "Failed to find the base module!");
    nb::object base_module_version = base_module.attr("lib_config").attr("library_version");
    // The caller reads this tuple by position, so the order must stay in step with data[0] to
    // data[4] in from_loaded_module.
    return nb::make_tuple(kind, feature, algorithm, repo_path_bit, base_module_version);
}

static nb::object from_loaded_module(nb::object cls, nb::object model, nb::object name, nb::object parent_uuid,
                                     nb::object languages_supported) {
    // Repository.commit defaults its model_name to None; that case stops here, before an archive
    // is written.
    if (!nb::isinstance<nb::str>(name))
        raise(PyExc_TypeError, std::string("name must be a str, not ") + type_name(name));
    // The name becomes a file name inside the repository: a separator would move the
    // archive elsewhere, possibly out of the repository.
    std::string text = nb::cast<std::string>(name);
    if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
        text.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "Model name must not contain a path separator");
    nb::tuple data = nb::borrow<nb::tuple>(cls.attr("_extract_module_data")(model));
    nb::object new_uuid = global("uuid").attr("uuid4")();
    // The repository's orphan sweep recovers the uuid from the end of this name, so "_@", the
    // 36-character uuid and ".zip" must keep their form. The record carries the same uuid.
    nb::object file_name = nb::str("{}_@{}.zip").attr("format")(name, nb::str(new_uuid));
    nb::object repo_path = global("os").attr("path").attr("join")(data[3], file_name);
    return global("ModelCommitMetadata")(
        nb::arg("name") = name, nb::arg("repo_path") = repo_path, nb::arg("module_id") = model.attr("MODULE_ID"),
        nb::arg("kind") = data[0], nb::arg("feature") = data[1], nb::arg("algorithm") = data[2],
        nb::arg("languages") = languages_supported, nb::arg("parent_uuid") = parent_uuid,
        nb::arg("library_version") = data[4], nb::arg("uuid") = new_uuid);
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("sys");
    m.import("uuid");
    m.import("dataclasses");
    m.import_from("typing", {"List", "Optional"});
    m.import_from("uuid", {"UUID"});
    m.import_from("velora_ts_libs.deps.tarsel_core", {"ModuleBase"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit", {"tekr", "error_handler"});
    m.set("log", global("tekr").attr("use_channel")("MODEL_COMMIT"));
    m.set("error", global("error_handler").attr("get")(global("log")));
    // extract_module_data looks these constants up by name, so renaming one means changing its
    // kinds table too.
    m.set("_BLOCK_KIND", nb::str("block"));
    m.set("_WORKFLOW_KIND", nb::str("workflow"));
    m.set("_RESOURCE_KIND", nb::str("resource"));

    nb::object dataclasses = global("dataclasses");
    nb::object str_t = nb::borrow((PyObject*)&PyUnicode_Type);
    nb::object optional_uuid = global("Optional")[global("UUID")];
    nb::object languages_t = global("Optional")[global("List")[str_t]];
    nb::list fields;
    const char* names[] = {"repo_path", "name", "kind", "feature", "algorithm", "module_id"};
    for (const char* n : names) fields.append(nb::make_tuple(n, str_t));
    fields.append(nb::make_tuple("languages", languages_t));
    fields.append(nb::make_tuple("library_version", str_t));
    fields.append(nb::make_tuple("uuid", global("UUID")));
    // The one field with a default has to come last: dataclasses reject a field without a default
    // after one that has it.
    fields.append(
        nb::make_tuple("parent_uuid", optional_uuid, dataclasses.attr("field")(nb::arg("default") = nb::none())));
    nb::dict ns;
    ns["__module__"] = nb::str(m.name());
    ns["__doc__"] = nb::str("Immutable record of one saved model version.");
    m.set("ImmutableModelCommit",
          dataclasses.attr("make_dataclass")("ImmutableModelCommit", fields, nb::arg("frozen") = true,
                                             nb::arg("namespace") = ns));

    // Has to remain a plain subclass: the frozen base refuses every assignment on its own direct
    // instances, but on a subclass instance only those to its fields, which is what lets _deleted
    // be set.
    CommitCls =
        keep(Class(m, "ModelCommitMetadata", {global("ImmutableModelCommit")}, "Interface with ImmutableModelCommit")
                 .def("__init__", commit_init, {"self", varargs("args"), varkw("kwargs")})
                 .def("set_deleted", commit_set_deleted,
                      {"self", arg("deleted").annotate(nb::borrow((PyObject*)&PyBool_Type))})
                 .def_property("deleted", commit_deleted)
                 .def_classmethod("from_loaded_module", from_loaded_module,
                                  {"cls", arg("model").annotate(global("ModuleBase")), arg("name").annotate(str_t),
                                   arg("parent_uuid").annotate(global("UUID")) = none(),
                                   arg("languages_supported").annotate(global("List")[str_t]) = none()},
                                  "A new commit record for saving `model` under `name`.")
                 .def_staticmethod("_extract_module_data", extract_module_data,
                                   {arg("loaded_model").annotate(global("ModuleBase"))})
                 .finish());
}
