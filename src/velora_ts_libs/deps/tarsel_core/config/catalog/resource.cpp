// The catalog of downloadable resources: archives of trained resources in an Artifactory
// repository, known by structured names (type, short name, library version, block type,
// block short name, optional language, description, timestamp, joined by "_"). It parses
// and validates names, keeps only the resources the library version in use may use,
// points every six-part alias at the newest of its resources, and narrows catalogs by
// name parts. Every operation returns a new catalog and leaves its own unchanged.
#include "support/velora.h"

using namespace velora;

// Wraps a mapping in a fresh ResourceCatalog that carries over the library version and artifact
// path of `self`. The filters below return through here, so a narrowed catalog keeps judging
// resources against the same library version.
static nb::object catalog_of(nb::handle self, nb::handle mapping) {
    return global("ResourceCatalog")(mapping, self.attr("library_version"), self.attr("artifact_path"));
}

// Goes by the number of pieces alone: type, short name, block type, block short name, language and
// description make six. A full name with a version, both block parts and a timestamp has seven
// pieces, or nine with a language.
static bool is_aliased(nb::object key) {
    return nb::len(key.attr("split")("_")) == 6;
}

// Consumes the pieces from both ends, because the optional language sits in the middle.
// "a_b_v0-0-5_c_d_lang_en_e_2024-01-02" gives type a, short name b, version 0.0.5, block type c,
// block short name d, language en, description e, and a timestamp made from 2024, 01 and 02.
static nb::object split_resource_key(nb::object resource_key) {
    global("error").attr("type_check")("<COR53460717E>", nb::borrow((PyObject*)&PyUnicode_Type),
                                       nb::arg("resource_key") = resource_key);
    nb::list parts = nb::borrow<nb::list>(resource_key.attr("split")("_"));
    // Missing pieces become None instead of raising on an empty list, so a short or foreign name
    // still parses and is left for _check_valid_resource to judge.
    auto first = [&]() -> nb::object { return nb::len(parts) ? parts.attr("pop")(0) : nb::none(); };
    auto last = [&]() -> nb::object { return nb::len(parts) ? parts.attr("pop")() : nb::none(); };
    nb::dict out;
    out["resource_type"] = first();
    out["resource_shortname"] = first();
    nb::object version = nb::none();
    // A six-part alias has no version piece; taking one would swallow its block type. The length
    // test keeps lstrip from being called on None.
    if (nb::len(parts) && !is_aliased(resource_key)) {
        nb::object text = first().attr("lstrip")("v");
        version = nb::str(".").attr("join")(text.attr("split")("-"));
    }
    out["library_version"] = version;
    // Timestamp and description must come off the end first: only then is a language, if present,
    // the last piece with its "lang" marker just before it.
    nb::object stamp = last();
    nb::object timestamp =
        stamp.is_none() ? nb::none() : global("base").attr("_get_timestamp")(stamp.attr("split")("-"));
    nb::object description = last();
    nb::object language = nb::none();
    std::size_t n = nb::len(parts);
    // The test n >= 2 comes first because n is unsigned and n - 2 would wrap around for a shorter
    // list.
    if (n >= 2 && eq(parts[n - 2], nb::str("lang"))) {
        language = last();
        // Drops the "lang" marker itself, which would otherwise be taken for a block part below.
        last();
    }
    // Whatever is left belongs to the block. With nothing left both parts are None, and pieces
    // beyond the second are ignored.
    out["block_type"] = first();
    out["block_shortname"] = first();
    out["language"] = language;
    out["description"] = description;
    out["timestamp"] = timestamp;
    return out;
}

// Block type, block short name and language are not tested, as a resource may lack them; the alias
// then says "multi" in their place. The dict must hold the five keys read here, as the result of
// split_resource_key does.
static bool check_valid_resource(nb::object resource_dict) {
    return truthy(resource_dict["resource_type"]) && truthy(resource_dict["resource_shortname"]) &&
           truthy(global("isvalidversion")(resource_dict["library_version"])) && truthy(resource_dict["timestamp"]) &&
           truthy(resource_dict["description"]);
}

/// The parsed name of the archive a location points at (its last segment without ".zip").
static nb::object archive_name(nb::handle location) {
    // A location without a slash is taken whole: "repo/x_y.zip" and "x_y.zip" both give "x_y".
    nb::object last = nb::str(location).attr("rsplit")("/", 1)[-1];
    if (truthy(last.attr("endswith")(".zip"))) last = last[nb::slice(nb::none(), nb::int_(-4), nb::none())];
    return last;
}

// The placeholder keeps an alias at exactly six pieces, which is what is_aliased counts. The
// pieces themselves hold no underscore, since they come from a split on it.
static nb::object part_or_multi(nb::handle parsed, const char* key) {
    nb::object v = parsed[key];
    return truthy(v) ? v : nb::object(nb::str("multi"));
}

// Makes one pass in which `filtered` is both the result and the record of the best location found
// so far for each alias. A valid name is checked against the library version and then competes for
// its alias; any other key is judged by the archive it points at.
static nb::object alias_filter_resources(nb::object self, nb::object resources) {
    nb::object error = global("error");
    error.attr("type_check")("<COR50327132E>", nb::borrow((PyObject*)&PyDict_Type), nb::arg("resources") = resources);
    nb::object log = global("log");
    nb::dict filtered;  // a shallow copy; the argument stays as it is
    filtered.update(resources);
    nb::object cls = global("ResourceCatalog");
    for (nb::handle item : nb::list(resources.attr("items")())) {
        nb::object resource = item[0], location = item[1];
        log.attr("debug")(nb::str("For resource: {}").attr("format")(resource));
        nb::object parsed = cls.attr("_split_resource_key")(resource);
        if (truthy(cls.attr("_check_valid_resource")(parsed))) {
            log.attr("debug")("Resource %s is considered valid", resource);
            nb::object resource_version = parsed["library_version"];
            // A result of 1 means the resource needs a newer library than the one in use. It is
            // dropped before its alias is built, so it cannot displace an older resource that is
            // usable.
            if (nb::cast<int>(
                    global("config").attr("compare_versions")(resource_version, self.attr("library_version"))) == 1) {
                log.attr("debug")("Resource %s requires library version >= %s", resource, resource_version);
                filtered.attr("pop")(resource, nb::none());
                continue;
            }
            // Version and timestamp are left out so that all releases of one resource share an
            // alias: "a_b_v0-0-5_c_d_e_<timestamp>" becomes "a_b_c_d_multi_e".
            nb::list pieces;
            pieces.append(parsed["resource_type"]);
            pieces.append(parsed["resource_shortname"]);
            pieces.append(part_or_multi(parsed, "block_type"));
            pieces.append(part_or_multi(parsed, "block_shortname"));
            pieces.append(part_or_multi(parsed, "language"));
            pieces.append(parsed["description"]);
            nb::object alias = nb::str("_").attr("join")(pieces);
            log.attr("debug")("Resource %s has alias %s", resource, alias);
            if (!filtered.contains(alias)) {
                filtered[alias] = location;
                continue;
            }
            // The alias is already taken, by an earlier resource of this loop or by an entry of
            // the argument.
            nb::object current = filtered[alias];
            if (!nb::isinstance<nb::str>(current)) continue;
            // Only the location is stored under an alias, so the version and timestamp of the
            // current holder are read back from its archive's file name.
            nb::object other = cls.attr("_split_resource_key")(archive_name(current));
            // Without a version on both sides there is no order to go by, and the current holder
            // stays.
            if (parsed["library_version"].is_none() || other["library_version"].is_none()) continue;
            // Library version first, then the timestamp: only exact duplicates tie.
            int newer = nb::cast<int>(global("BaseCatalog").attr("compare_module_versions")(parsed, other));
            if (newer == 0) {
                std::string text = nb::cast<std::string>(
                    nb::str("Two resources are exactly the same version! This: {0}").attr("format")(resource));
                check_assert(false, text.c_str());
            } else if (newer == 1) {
                // Only a strictly newer resource takes over the alias; an older one leaves it
                // alone, so the order of the entries does not decide the winner.
                filtered[alias] = location;
            }
            continue;
        }
        log.attr("debug")(nb::str("First level invalid resource: {}").attr("format")(resource));
        // A key that is no full resource name, such as an alias, survives if the archive behind it
        // has a valid name.
        if (nb::isinstance<nb::str>(location)) {
            nb::object target = cls.attr("_split_resource_key")(archive_name(location));
            if (!truthy(cls.attr("_check_valid_resource")(target))) {
                log.attr("debug")("Invalid zip resource found and will not be returned: %s", resource);
                filtered.attr("pop")(resource, nb::none());
            }
        } else {
            // A value that is not a string has no archive name to check, so the entry goes.
            log.attr("debug")("Catalog value invalid and will not be returned: %s", resource);
            filtered.attr("pop")(resource, nb::none());
        }
    }
    return filtered;
}

// The raw listing passes through alias_filter_resources before it is wrapped, so the catalog holds
// full names and aliases side by side. The alias and latest variants below both start from this
// result.
static nb::object get_resources(nb::object self, nb::object username, nb::object password) {
    nb::object all_resources = self.attr("_get_all_artifacts")("resources", username, password);
    return catalog_of(self, self.attr("alias_filter_resources")(all_resources));
}

static nb::object get_alias_resources(nb::object self, nb::object username, nb::object password) {
    return self.attr("get_resources")(username, password).attr("filter_non_aliased")();
}

static nb::object get_latest_resources(nb::object self, nb::object username, nb::object password) {
    return self.attr("get_resources")(username, password).attr("filter_non_latest")();
}

static nb::object filter_non_aliased(nb::object self) {
    nb::dict out;
    for (nb::handle item : self.attr("items")())
        if (is_aliased(item[0])) out[item[0]] = item[1];
    return catalog_of(self, out);
}

// Works from the aliases, since they already point at the newest resources. The catalog must
// therefore still contain its aliases when this is called.
static nb::object filter_non_latest(nb::object self) {
    return catalog_of(self, self.attr("_filter_non_latest")(self.attr("filter_non_aliased")()));
}

static nb::object by_begin(nb::object self, nb::tuple values) {
    return catalog_of(self, self.attr("_filter_begin")(*values));
}
// Serves the short name, block type, block short name and language filters alike. It is not told
// which part was meant, so these four give the same result for the same values.
static nb::object by_inner(nb::object self, nb::tuple values) {
    return catalog_of(self, self.attr("_filter_inner")(*values));
}
// The description is the last piece of an alias; in a full name the timestamp follows it.
static nb::object by_end(nb::object self, nb::tuple values) {
    return catalog_of(self, self.attr("_filter_end")(*values));
}

// The reverse of what split_resource_key does to the version piece; the two must change together.
static nb::object format_library_version(nb::object ver) {
    return nb::str("v") + nb::str(ver).attr("replace")(".", "-");
}

// The formatter turns the dotted values into the form that names use. Without it "0.0.5" would be
// looked for as it stands, while names spell it "v0-0-5".
static nb::object by_library_version(nb::object self, nb::tuple values) {
    return catalog_of(self,
                      self.attr("_filter_inner")(*values, nb::arg("formatter") = global("_format_library_version")));
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit", {"tekr", "isvalidversion"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit.errors", {"error_handler"});
    m.import("velora_ts_libs.deps.tarsel_core.config.catalog.base", "base");
    m.import("velora_ts_libs.deps.tarsel_core.config", "config");
    m.import_from("velora_ts_libs.deps.tarsel_core.config.catalog.base", {"BaseCatalog"});
    // The order matters: the channel needs `tekr` imported above, and the error handler on the
    // next line is fetched with this log.
    m.set("log", global("tekr").attr("use_channel")("CFGPXNRSC"));
    m.set("error", global("error_handler").attr("get")(global("log")));
    m.def("_format_library_version", format_library_version, {"ver"}, "\"0.0.5\" -> \"v0-0-5\", as in resource names.");
    const char* credentials = "Artifactory credentials; None takes ARTIFACTORY_USERNAME and ARTIFACTORY_API_KEY.";
    // The static methods are looked up by these names from alias_filter_resources, so renaming one
    // here breaks it at run time, not at compile time. The `_filter_*` helpers and
    // `_get_all_artifacts` are not defined here and are expected from BaseCatalog.
    Class(m, "ResourceCatalog", {global("BaseCatalog")}, "Catalog of downloadable resources by name and alias.")
        .def("get_resources", get_resources, {"self", arg("username") = none(), arg("password") = none()},
             "Every usable resource of the repository under its full name, plus the aliases.")
        .def("get_alias_resources", get_alias_resources, {"self", arg("username") = none(), arg("password") = none()},
             credentials)
        .def("get_latest_resources", get_latest_resources, {"self", arg("username") = none(), arg("password") = none()},
             credentials)
        .def("filter_non_aliased", filter_non_aliased, {"self"}, "Only the entries whose key is an alias.")
        .def("filter_non_latest", filter_non_latest, {"self"}, "The latest resources under their full names.")
        .def("filter_by_resource_type", by_begin, {"self", varargs("resource_types")})
        .def("filter_by_resource_shortname", by_inner, {"self", varargs("resource_shortnames")})
        .def("filter_by_block_type", by_inner, {"self", varargs("block_types")})
        .def("filter_by_block_shortname", by_inner, {"self", varargs("block_shortnames")})
        .def("filter_by_language", by_inner, {"self", varargs("languages")})
        .def("filter_by_library_version", by_library_version, {"self", varargs("library_versions")},
             "Resources of the given library versions, given dotted (\"0.0.5\").")
        .def("filter_by_resource_description", by_end, {"self", varargs("descriptions")})
        .def("alias_filter_resources", alias_filter_resources, {"self", "resources"},
             "The valid, usable entries of `resources`, plus each alias pointing at its newest resource.")
        .def_staticmethod("_split_resource_key", split_resource_key, {"resource_key"})
        .def_staticmethod("_check_valid_resource", check_valid_resource, {"resource_dict"})
        .def_staticmethod("is_aliased", is_aliased, {"key"})
        .finish();
}
