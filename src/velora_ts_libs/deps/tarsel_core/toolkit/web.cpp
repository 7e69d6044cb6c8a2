// A minimal HTTP client for simple REST calls that need a user name and a password:
// one request with HTTP basic authentication handing back the open response, and a
// chunked download of a response body into a file.
//
// Each request builds its own opener and sends through it; nothing is installed as the
// URL library's process-wide default, so concurrent calls with other credentials or
// headers cannot borrow each other's. Only http and https URLs are opened.
//
// A request ends within the settings' transfer_timeout from connecting to its last header
// (redirects included); a chunked download waits at most their read_timeout for each piece and
// ends, body included, within transfer_timeout; its body is asked for without content encoding
// and decoded in bounded pieces when a server encodes it anyway.
#include "support/files.h"
#include "support/transfer.h"

using namespace velora;

/// Warns (once per host) when credentials are about to cross the network unencrypted.
static void warn_plain_http(nb::handle url) {
    nb::object host = global("urlsplit")(url).attr("hostname");
    if (host.is_none() || contains(global("_WARNED_HOSTS"), host)) return;
    std::string name = nb::cast<std::string>(host);
    if (name == "localhost") return;
    try {
        if (truthy(global("ipaddress").attr("ip_address")(host).attr("is_loopback"))) return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    global("_WARNED_HOSTS").attr("add")(host);
    warn("Sending credentials over unencrypted http to " + name, PyExc_UserWarning, 3);
}

/// Raises socket.timeout "<what> did not complete within transfer_timeout (<n> s)".
static void timed_out(const char* what) {
    raise(global("socket").attr("timeout"),
          nb::str(nb::str("{} did not complete within transfer_timeout ({} s)")
                      .attr("format")(what, setting("transfer_timeout"))));
}

static nb::object web_request(nb::object url, nb::object username, nb::object password, nb::object headers,
                              nb::object filename, nb::object timeout, nb::object method) {
    nb::object urllib_request = global("urllib").attr("request");
    nb::object req = urllib_request.attr("Request")(url, nb::arg("method") = method);
    std::string scheme = nb::cast<std::string>(nb::str(req.attr("type")));
    if (scheme != "http" && scheme != "https")
        raise(PyExc_ValueError, "Only http and https URLs are supported, not '" + scheme + "'");
    if (username.is_none() || password.is_none())
        global("error")("<COR07530365E>", nb::handle(PyExc_ValueError)("Please provide username & password."));
    bool body = nb::isinstance<nb::str>(filename);
    // A body is sent with the credentials up front: after a 401 challenge the retry could
    // not send the already consumed body file again. Other requests answer the challenge.
    nb::object manager = body ? urllib_request.attr("HTTPPasswordMgrWithPriorAuth")()
                              : urllib_request.attr("HTTPPasswordMgrWithDefaultRealm")();
    if (body)
        manager.attr("add_password")(nb::none(), url, username, password, nb::arg("is_authenticated") = true);
    else
        manager.attr("add_password")(nb::arg("realm") = nb::none(), nb::arg("uri") = url, nb::arg("user") = username,
                                     nb::arg("passwd") = password);
    nb::object opener = urllib_request.attr("build_opener")(urllib_request.attr("HTTPBasicAuthHandler")(manager));
    if (is_dict(headers)) nb::setattr(opener, "addheaders", nb::list(headers.attr("items")()));
    if (scheme == "http") warn_plain_http(url);
    nb::object mmapped_file = nb::none();
    if (body) mmapped_file = global("open")(filename, nb::arg("mode") = "rb");
    nb::object response;
    try {
        // Connecting, the status line, headers and redirects end within transfer_timeout.
        response = within_deadline(transfer_deadline(), [] { timed_out("The request"); }, [&] {
            if (mmapped_file.is_none()) return opener.attr("open")(req, nb::arg("timeout") = timeout);
            return opener.attr("open")(req, mmapped_file, nb::arg("timeout") = timeout);
        });
    } catch (...) {
        if (!mmapped_file.is_none()) mmapped_file.attr("close")();
        throw;
    }
    return nb::make_tuple(response, mmapped_file);
}

static nb::object web_request_chunks(nb::object full_url_path, nb::object username, nb::object password,
                                     nb::object file_zip, nb::object chunk_size, nb::object show_progress_bar) {
    double deadline = transfer_deadline();
    return within_deadline(deadline, [] { timed_out("The download"); }, [&] {
        nb::dict headers;
        headers["Accept-Encoding"] = "identity";
        nb::object pair = global("WebClient")
                              .attr("request")(full_url_path, username, password, nb::arg("headers") = headers,
                                               nb::arg("timeout") = setting("read_timeout"));
        nb::object response = pair[0];
        DownloadChecks checks;
        checks.deadline = deadline;
        checks.timed_out = [] { timed_out("The download"); };
        checks.encoding = response.attr("headers").attr("get")("Content-Encoding");
        checks.max_ratio = setting("max_entry_ratio");

        std::function<nb::object(nb::handle, nb::handle)> progress;
        if (truthy(show_progress_bar))
            progress = [](nb::handle file, nb::handle announced) {
                return global("tqdm").attr("wrapattr")(file, "write", nb::arg("total") = announced);
            };
        download_to_file(
            response, chunk_size, file_zip,
            [&] {
                // The URL library takes a malformed or negative Content-Length for none: refused here.
                content_length(response.attr("headers").attr("get")("Content-Length"));
                return nb::getattr(response, "length", nb::none());
            },
            // The URL library ends a body shorter than its Content-Length like a complete one.
            [](long long received, nb::handle announced) {
                raise(global("ContentTooShortError"),
                      global("ContentTooShortError")(
                          nb::str("retrieval incomplete: got only {} out of {} bytes").attr("format")(received, announced),
                          nb::none()));
            },
            progress, checks);
        return file_zip;
    });
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("tempfile");
    m.import("ipaddress");
    m.import("socket");
    m.import("urllib.request");
    m.import("urllib.error");
    m.import_from("urllib.parse", {"urlsplit"});
    m.import_from("urllib.error", {"ContentTooShortError"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit", {"tekr"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit.errors", {"error_handler"});
    m.import_from("tqdm.auto", {"tqdm"});
    m.set("log", global("tekr").attr("use_channel")("TLKIT"));
    m.set("error", global("error_handler").attr("get")(global("log")));
    m.set("_WARNED_HOSTS", nb::set());

    nb::object traced = global("tekr").attr("logged_function")(global("log").attr("debug2"))(
        function("request", web_request,
                 {"url", arg("username") = none(), arg("password") = none(), arg("headers") = none(),
                  arg("filename") = none(), arg("timeout") = 900, arg("method") = "GET"},
                 "Send one request with HTTP basic authentication; returns (response, body file or None).\n"
                 "The caller reads and closes the response and closes the body file.",
                 "WebClient.request"));
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    Class(m, "WebClient", {}, "Makes simple REST requests for a given URL, user name and password.")
        .attr("request", staticmethod(traced))
        .def_staticmethod("request_chunks", web_request_chunks,
                          {"full_url_path", "username", "password", "file_zip", arg("chunk_size") = 1000000,
                           arg("show_progress_bar") = false},
                          "Download the body of a GET into `file_zip` in chunks; returns `file_zip`.")
        .finish();
}
