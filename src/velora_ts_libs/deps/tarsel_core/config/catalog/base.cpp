// The base of the core library's catalogs of downloadable resources: a mapping of
// resource name to download location (a URL whose last segment is the archive), with the
// library version in use and the Artifactory repository the resources come from. It lists
// the repository and narrows catalogs by the "_"-separated parts of the names.
#include "support/keep.h"
#include "support/transfer.h"

using namespace velora;

static nb::handle BaseCatalogCls;

/// `YYYY-MM-DD-HH-MM-SS` pieces ("2021", "07", ...) as a datetime; None for anything else.
static nb::object get_timestamp(nb::object pieces) {
    try {
        if (!is_list(pieces) && !is_tuple(pieces)) return nb::none();
        if (nb::len(pieces) != 6) return nb::none();
        nb::list numbers;
        for (nb::handle piece : pieces) {
            if (!nb::isinstance<nb::str>(piece) || !truthy(piece.attr("isdigit")()) || !truthy(piece.attr("isascii")()))
                return nb::none();
            numbers.append(nb::int_(piece));
        }
        return global("datetime")(*nb::tuple(numbers));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return nb::none();
    }
}

static void catalog_init(nb::object self, nb::object mapping, nb::object library_version, nb::object artifact_path) {
    super_(BaseCatalogCls, self).attr("__init__")(mapping.is_none() ? nb::object(nb::dict()) : mapping);
    nb::setattr(self, "library_version", library_version);
    nb::setattr(self, "artifact_path", artifact_path);
}

/// The resource archives of folder `kind` of the repository: full name -> download location.
static nb::object get_all_artifacts(nb::object self, nb::object kind, nb::object username, nb::object password) {
    nb::object environ = global("os").attr("environ");
    if (username.is_none()) username = environ.attr("get")("ARTIFACTORY_USERNAME");
    if (password.is_none()) password = environ.attr("get")("ARTIFACTORY_API_KEY");
    nb::object base = nb::str(self.attr("artifact_path")).attr("rstrip")("/");
    std::string text = nb::cast<std::string>(base);
    std::size_t at = text.find("/artifactory/");
    if (at == std::string::npos)
        raise(PyExc_ValueError, "artifact_path must be the URL of an Artifactory repository (.../artifactory/<repo>)");
    nb::object folder = global("quote")(kind, nb::arg("safe") = "");
    std::string listing = text.substr(0, at) + "/artifactory/api/storage/" + text.substr(at + 13) + "/" +
                          nb::cast<std::string>(folder) + "/?list";
    nb::object auth =
        username.is_none() || password.is_none() ? nb::none() : nb::object(nb::make_tuple(username, password));
    if (!auth.is_none() && !is_secure_url(nb::str(listing.c_str())))
        raise(PyExc_ValueError, "artifact_path must be an https URL (plain http only to the loopback interface) to "
                                "send credentials, got " + repr_string(base));
    // Bounded like every transfer of the core library: (connect, read) time-outs, a deadline for
    // the whole listing from connecting to the last byte, and at most max_answer_bytes of it.
    double deadline = transfer_deadline();
    nb::object listed = within_deadline(
        deadline, [] { transfer_timed_out("The resource listing"); },
        [&]() -> nb::object {
            nb::object response = global("requests").attr("get")(listing, nb::arg("auth") = auth,
                                                                 nb::arg("stream") = true,
                                                                 nb::arg("timeout") = request_timeouts());
            if (eq(response.attr("status_code"), nb::int_(404))) {
                response.attr("close")();
                return nb::object();  // no such folder
            }
            try {
                response.attr("raise_for_status")();
            } catch (...) {
                response.attr("close")();
                throw;
            }
            return global("json").attr("loads")(read_body(response, deadline, "The resource listing"));
        });
    if (!listed.is_valid()) return nb::dict();
    nb::dict artifacts;
    for (nb::handle entry : listed.attr("get")("files", nb::list())) {
        if (truthy(entry.attr("get")("folder", false))) continue;
        nb::object file_name = global("unquote")(nb::handle(entry["uri"]).attr("lstrip")("/"));
        if (!truthy(file_name.attr("endswith")(".zip"))) continue;
        nb::object name = file_name[nb::slice(nb::none(), nb::int_(-4), nb::none())];
        artifacts[name] =
            nb::str("{}/{}/{}").attr("format")(base, folder, global("quote")(file_name, nb::arg("safe") = ""));
    }
    return artifacts;
}

/// Entries whose key has a "_"-separated part, among those `positions` selects, in `values`.
static nb::object filter_parts(nb::handle self, nb::tuple values, nb::handle formatter, int where) {
    nb::list wanted;
    for (nb::handle v : values) wanted.append(formatter.is_none() ? nb::borrow(v) : formatter(v));
    nb::dict out;
    for (auto [key, location] : nb::borrow<nb::dict>(self)) {  // a catalog is a dict
        if (nb::len(values) == 0) {
            out[key] = location;
            continue;
        }
        nb::list parts = nb::borrow<nb::list>(nb::str(key).attr("split")("_"));
        std::size_t n = nb::len(parts);
        std::size_t lo = 0, hi = n;  // parts [lo, hi) take part
        if (where == 0)
            hi = n > 0 ? 1 : 0;
        else if (where == 2)
            lo = n > 0 ? n - 1 : 0;
        else {
            lo = 1;
            hi = n > 1 ? n - 1 : 0;
        }
        for (std::size_t i = lo; i < hi; ++i) {
            if (contains(wanted, parts[i])) {
                out[key] = location;
                break;
            }
        }
    }
    return out;
}

static nb::object filter_begin(nb::object self, nb::tuple values) {
    return filter_parts(self, values, nb::none(), 0);
}
static nb::object filter_inner(nb::object self, nb::tuple values, nb::object formatter) {
    return filter_parts(self, values, formatter, 1);
}
static nb::object filter_end(nb::object self, nb::tuple values) {
    return filter_parts(self, values, nb::none(), 2);
}

/// Aliases turned into the full names they point at: full name -> location.
static nb::object filter_non_latest(nb::object, nb::object aliases) {
    nb::dict out;
    for (nb::handle item : aliases.attr("items")()) {
        nb::object location = item[1];
        nb::object last = nb::str(location).attr("rsplit")("/", 1)[-1];
        nb::object name = global("unquote")(last);
        if (truthy(name.attr("endswith")(".zip"))) name = name[nb::slice(nb::none(), nb::int_(-4), nb::none())];
        out[name] = location;
    }
    return out;
}

static int sign_of(int c) {
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

/// 1 when resource `a` (a parsed name) is newer than `b`, 0 when both are the same
/// version, -1 when older: by library version, then by timestamp (a missing one is oldest).
static int compare_module_versions(nb::object a, nb::object b) {
    int by_version = nb::cast<int>(global("compare_versions")(a["library_version"], b["library_version"]));
    if (by_version != 0) return sign_of(by_version);
    nb::object ta = a.attr("get")("timestamp"), tb = b.attr("get")("timestamp");
    if (ta.is_none() || tb.is_none()) return ta.is_none() && tb.is_none() ? 0 : (ta.is_none() ? -1 : 1);
    if (eq(ta, tb)) return 0;
    return lt(tb, ta) ? 1 : -1;
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("json");
    m.import("requests");
    m.import_from("datetime", {"datetime"});
    m.import_from("urllib.parse", {"quote", "unquote"});
    m.import_from("velora_ts_libs.deps.tarsel_core.config", {"compare_versions"});
    m.def("_get_timestamp", get_timestamp, {"pieces"},
          "The datetime of timestamp pieces YYYY, MM, DD, HH, MM, SS; None when they are not one.");
    BaseCatalogCls =
        keep(Class(m, "BaseCatalog", {nb::borrow((PyObject*)&PyDict_Type)},
                   "Catalog of downloadable resources: resource name -> download location.")
                 .def("__init__", catalog_init,
                      {"self", arg("mapping") = none(), arg("library_version") = none(), arg("artifact_path") = none()})
                 .def("_get_all_artifacts", get_all_artifacts,
                      {"self", "kind", arg("username") = none(), arg("password") = none()},
                      "List folder `kind` of the Artifactory repository `artifact_path`: resource\n"
                      "name -> location. Credentials default to ARTIFACTORY_USERNAME and\n"
                      "ARTIFACTORY_API_KEY.")
                 .def("_filter_begin", filter_begin, {"self", varargs("values")},
                      "Entries whose first name part is one of `values`.")
                 .def("_filter_inner", filter_inner, {"self", varargs("values"), kwonly("formatter") = none()},
                      "Entries with one of `values` (through `formatter`) in a part other than\n"
                      "the first and the last.")
                 .def("_filter_end", filter_end, {"self", varargs("values")},
                      "Entries whose last name part is one of `values`.")
                 .def("_filter_non_latest", filter_non_latest, {"self", "aliases"},
                      "The full names (and locations) the given aliases point at.")
                 .def_staticmethod("compare_module_versions", compare_module_versions, {"a", "b"})
                 .finish());
}
