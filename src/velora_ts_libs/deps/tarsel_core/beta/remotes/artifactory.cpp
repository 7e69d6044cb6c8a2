// Client code for sending requests to Artifactory: a remote store on one repository of
// an Artifactory server, over its REST interface with HTTP basic authentication (file
// list of the storage API, deploy by PUT, streamed retrieve by GET).
//
// The server's URL must be https (plain http only to the loopback interface): every request
// carries the credentials. Every request carries the (connect, read) time-outs of the core
// library's settings and ends within its transfer_timeout, from connecting to the last byte of
// the body, also when the server trickles; bodies are asked for without content encoding and
// decoded in bounded pieces when a server encodes them anyway; a file list or an error answer
// is read up to max_answer_bytes.
#include "support/files.h"
#include "support/transfer.h"

using namespace velora;

/// Pieces joined with "/", one inserted unless the piece before already ends with "/".
static nb::object join_url(std::initializer_list<nb::handle> pieces) {
    nb::object out;
    std::size_t i = 0;
    for (nb::handle piece : pieces) {
        if (!nb::isinstance<nb::str>(piece))
            raise(PyExc_TypeError, "sequence item " + std::to_string(i) + ": expected str instance, " +
                                       type_name(piece) + " found");
        ++i;
        if (!out.is_valid()) {
            out = nb::borrow(piece);
            continue;
        }
        if (!truthy(out.attr("endswith")("/"))) out = out + nb::str("/");
        out = out + piece;
    }
    return out;
}

/// A repository path as it goes into a URL: percent-encoded with "/" kept, so that "?",
/// "#" or "%" in a name cannot change the request; "." and ".." segments are refused.
static nb::object url_path(nb::handle path) {
    if (!nb::isinstance<nb::str>(path))
        raise(PyExc_TypeError, std::string("A repository path must be a str, not ") + type_name(path));
    for (nb::handle segment : path.attr("split")("/")) {
        std::string s = nb::cast<std::string>(segment);
        if (s == "." || s == "..") raise(PyExc_ValueError, "A repository path must not contain '.' or '..' segments");
    }
    return global("quote")(path, nb::arg("safe") = "/");
}

static nb::object auth(nb::handle self) {
    return nb::make_tuple(self.attr("username"), self.attr("password"));
}

/// Reads the body of a streamed response within `deadline` and keeps it as the response's
/// content (for `text` and `json`); the response is closed.
static nb::object bounded_content(nb::handle response, double deadline, const char* what) {
    nb::object body = read_body(response, deadline, what);
    nb::setattr(response, "_content", body);
    return body;
}

/// raise_for_status, printing the failure line and the response body first (a streamed
/// response's body is read within `deadline`).
static void check_status(nb::handle response, nb::handle line, double deadline) {
    if (nb::cast<int>(response.attr("status_code")) >= 400) {
        try {
            bounded_content(response, deadline, "The error answer");
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            nb::setattr(response, "_content", nb::bytes(""));  // the status is reported all the same
        }
    }
    try {
        response.attr("raise_for_status")();
    } catch (nb::python_error& e) {
        if (!e.matches(global("requests").attr("HTTPError").ptr())) throw;
        py_print(line);
        try {
            py_print(response.attr("text"));
        } catch (nb::python_error& ignored) {
            if (!is_exception(ignored)) throw;
        }
        throw;
    }
}

static void artifactory_init(nb::object self, nb::object artifactory_url, nb::object artifactory_repo,
                             nb::object username, nb::object password) {
    // Every request carries the user name and password (basic authentication).
    if (is_str(artifactory_url) && !is_secure_url(artifactory_url))
        raise(PyExc_ValueError, "artifactory_url must be an https URL (plain http only to the loopback interface), got " +
                                    repr_string(artifactory_url));
    nb::setattr(
        self, "api_base_url",
        join_url({artifactory_url, nb::str("artifactory"), nb::str("api"), nb::str("storage"), artifactory_repo}));
    nb::setattr(self, "file_io_base_url", join_url({artifactory_url, nb::str("artifactory"), artifactory_repo}));
    nb::setattr(self, "username", username);
    nb::setattr(self, "password", password);
}

/// The request headers: the body as stored, not compressed on the way.
static nb::dict identity() {
    nb::dict headers;
    headers["Accept-Encoding"] = "identity";
    return headers;
}

/// Runs one request of the remote and what follows it so that the whole ends by the transfer
/// deadline; past it, requests' Timeout "<what> did not complete within transfer_timeout (<n> s)".
template <class Body> static auto bounded_transfer(const char* what, double deadline, Body&& body) {
    return within_deadline(deadline, [what] { transfer_timed_out(what); }, body);
}

/// The "files" of the storage API's file list of `directory` (an empty list when the directory
/// does not exist).
static nb::object file_list(nb::handle self, nb::handle directory) {
    double deadline = transfer_deadline();
    nb::object url = self.attr("api_base_url") + nb::str("/") + url_path(directory) + nb::str("/?list");
    return bounded_transfer("The file list", deadline, [&]() -> nb::object {
        nb::object response =
            global("requests").attr("get")(url, nb::arg("auth") = auth(self), nb::arg("stream") = true,
                                           nb::arg("timeout") = request_timeouts(), nb::arg("headers") = identity());
        if (eq(response.attr("status_code"), nb::int_(404))) {
            response.attr("close")();
            return nb::list();
        }
        check_status(response, nb::str("Failed to list files in {}").attr("format")(directory), deadline);
        nb::object body = global("json").attr("loads")(bounded_content(response, deadline, "The file list"));
        return body["files"];
    });
}

static nb::object artifactory_list(nb::object self, nb::object directory) {
    nb::list names;
    for (nb::handle entry : file_list(self, directory)) names.append(nb::handle(entry["uri"]).attr("lstrip")("/"));
    return names;
}

/// (name, size in bytes) of the files right in `directory` (not its folders); the size is None
/// where the list gives none.
static nb::object artifactory_files(nb::object self, nb::object directory) {
    nb::list files;
    for (nb::handle entry : file_list(self, directory)) {
        if (!is_dict(entry) || truthy(nb::handle(entry).attr("get")("folder", false))) continue;
        nb::object name = nb::handle(entry["uri"]).attr("lstrip")("/");
        if (!is_str(name) || nb::len(name) == 0 || contains(name, nb::str("/"))) continue;
        nb::object size = nb::handle(entry).attr("get")("size");
        bool count = is_int(size) && !is_bool(size) && !lt(size, nb::int_(0));
        files.append(nb::make_tuple(name, count ? size : nb::object(nb::none())));
    }
    return files;
}

// ---- an upload body that keeps the transfer deadline --------------------------------

static void deadline_reader_init(nb::object self, nb::object file, nb::object deadline) {
    nb::setattr(self, "_file", file);
    nb::setattr(self, "_deadline", deadline);
    nb::setattr(self, "_left", global("os").attr("fstat")(file.attr("fileno")()).attr("st_size"));
}

static nb::object deadline_reader_read(nb::object self, nb::object size) {
    if (past(nb::cast<double>(self.attr("_deadline")))) transfer_timed_out("The upload");
    nb::object data = self.attr("_file").attr("read")(size);
    nb::setattr(self, "_left", self.attr("_left") - nb::int_(nb::len(data)));
    return data;
}

static nb::object deadline_reader_iter(nb::object self) {
    return make_iterator([self]() -> nb::object {
        nb::object data = self.attr("read")(65536);
        return nb::len(data) ? data : nb::object();
    });
}

static nb::object deadline_reader_len(nb::object self) {
    return self.attr("_left");
}

static void artifactory_upload(nb::object self, nb::object source_file, nb::object destination_path) {
    nb::object url = self.attr("file_io_base_url") + nb::str("/") + url_path(destination_path);
    nb::object f = global("open")(source_file, "rb");
    double deadline = transfer_deadline();
    bounded_transfer("The upload", deadline, [&] {
        nb::object response;
        try {
            nb::object body = global("_DeadlineReader")(f, deadline);
            response = global("requests")
                           .attr("put")(url, nb::arg("data") = body, nb::arg("auth") = auth(self),
                                        nb::arg("timeout") = request_timeouts(), nb::arg("stream") = true);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        check_status(response, nb::str("Failed to upload file {}").attr("format")(source_file), deadline);
        bounded_content(response, deadline, "The upload's answer");
    });
}

static void artifactory_download(nb::object self, nb::object source_path, nb::object destination_path) {
    nb::object url = self.attr("file_io_base_url") + nb::str("/") + url_path(source_path);
    double deadline = transfer_deadline();
    bounded_transfer("The download", deadline, [&] {
        nb::object response =
            global("requests").attr("get")(url, nb::arg("auth") = auth(self), nb::arg("stream") = true,
                                           nb::arg("timeout") = request_timeouts(), nb::arg("headers") = identity());
        try {
            check_status(response, nb::str("Failed to download file {}").attr("format")(source_path), deadline);
        } catch (...) {
            response.attr("close")();
            throw;
        }
        global("ArtifactoryRemote").attr("_download_chunks")(response, destination_path);
    });
}

/// Streams the body into `destination_path`: written (decoded) to a temporary file beside it
/// and renamed once the whole announced length arrived within the transfer deadline, so a
/// broken transfer leaves no file.
static nb::object download_chunks(nb::object response, nb::object destination_path, nb::object chunk_size) {
    DownloadChecks checks;
    checks.deadline = transfer_deadline();
    checks.timed_out = [] { transfer_timed_out("The download"); };
    checks.encoding = response.attr("headers").attr("get")("Content-Encoding");
    checks.max_ratio = setting("max_entry_ratio");
    download_to_file(
        response.attr("raw"), chunk_size, destination_path,
        [&] { return response.attr("headers").attr("get")("Content-Length"); },
        [](long long received, nb::handle announced) {
            raise(global("requests").attr("ConnectionError"),
                  nb::str("Incomplete download: received {} of {} bytes").attr("format")(received, announced));
        },
        nullptr, checks);
    return destination_path;
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("tempfile");
    m.import("json");
    m.import("requests");
    m.import_from("requests", {"Response"});
    m.import_from("typing", {"List"});
    m.import_from("urllib.parse", {"quote"});
    m.import("velora_ts_libs.deps.tarsel_core.beta.remotes.base", "base");
    Class(m, "_DeadlineReader", {}, "An upload body read from an open file until the transfer deadline.")
        .def("__init__", deadline_reader_init, {"self", "file", "deadline"})
        .def("read", deadline_reader_read, {"self", arg("size") = -1})
        .def("__iter__", deadline_reader_iter, {"self"})
        .def("__len__", deadline_reader_len, {"self"})
        .finish();
    Class(m, "ArtifactoryRemote", {global("base").attr("RemoteClient")},
          "An implementation of a RemoteClient for Artifactory")
        .def("__init__", artifactory_init, {"self", "artifactory_url", "artifactory_repo", "username", "password"},
             "Remote on repository `artifactory_repo` of the server at `artifactory_url`. The user\n"
             "name is usually the value of ARTIFACTORY_USERNAME and the password the API key in\n"
             "ARTIFACTORY_API_KEY (read by the caller).")
        .def("list", artifactory_list, {"self", "directory"}, "Entries of a directory of the repository.")
        .def("_files", artifactory_files, {"self", "directory"},
             "(name, size in bytes or None) of the files right in `directory`.")
        .def("upload", artifactory_upload, {"self", "source_file", "destination_path"},
             "Deploy local file `source_file` at `destination_path` of the repository.")
        .def("download", artifactory_download, {"self", "source_path", "destination_path"},
             "Retrieve `source_path` of the repository into local file `destination_path`.")
        .def_staticmethod("_download_chunks", download_chunks,
                          {"response", "destination_path", arg("chunk_size") = 1000000})
        .finish();
}
