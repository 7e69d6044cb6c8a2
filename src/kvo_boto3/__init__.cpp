// Clients of an S3-compatible object store that authenticates with an API key:
// boto3 clients and resources whose requests carry an OAuth bearer token.
//
// With Config(signature_version="oauth") the API key is exchanged for a token at
// the token endpoint (form POST of grant_type and apikey; JSON access_token and
// expires_in). The token is cached until 80% of its lifetime has passed and is
// attached to every request, with the service instance id, just before it is
// sent (after botocore logged the request), as a value whose repr hides it, so
// it shows in no log record. Keys and tokens go only to https URLs (plain http
// only to the loopback interface); TLS is verified.
#include "support/velora.h"

#include <chrono>
#include <string>

using namespace velora;

namespace {

/// Seconds to wait for the token endpoint (connect and read).
constexpr double kRequestTimeout = 30.0;
/// Share of a token's lifetime after which a new one is fetched.
constexpr double kRefreshShare = 0.8;

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void require_secure(nb::handle url, const char* what) {
    if (!is_secure_url(url))
        raise(PyExc_ValueError, std::string(what) +
                                    " must be an https URL (plain http only to the loopback interface), got " +
                                    nb::cast<std::string>(nb::repr(url)));
}

/// RAII hold of a threading.Lock.
struct LockHold {
    nb::object lock;
    explicit LockHold(nb::object l) : lock(std::move(l)) { lock.attr("acquire")(); }
    ~LockHold() {
        nb::error_scope pending;  // an error on its way out stays set across the release
        try {
            lock.attr("release")();
        } catch (...) {  // release's own error is dropped: the error in flight matters
        }
    }
};

}  // namespace

// ---- token provider ------------------------------------------------------------

static void provider_init(nb::object self, nb::object api_key, nb::object service_instance_id,
                          nb::object auth_endpoint) {
    require_secure(auth_endpoint, "kvo_auth_endpoint");
    nb::setattr(self, "_api_key", api_key);
    nb::setattr(self, "_service_instance_id", service_instance_id);
    nb::setattr(self, "auth_endpoint", auth_endpoint);
    nb::setattr(self, "_token", none());
    nb::setattr(self, "_refresh_at", nb::float_(0.0));
    nb::setattr(self, "_lock", nb::module_::import_("threading").attr("Lock")());
}

static nb::object provider_fetch(nb::object self) {
    nb::object requests = nb::module_::import_("requests");
    nb::dict form;
    form["grant_type"] = global("GRANT_TYPE");
    form["apikey"] = self.attr("_api_key");
    nb::dict headers;
    headers["Accept"] = "application/json";
    // No redirects: a redirected POST would carry the key to a host nobody checked.
    nb::object response = requests.attr("post")(self.attr("auth_endpoint"), nb::arg("data") = form,
                                                nb::arg("headers") = headers, nb::arg("timeout") = kRequestTimeout,
                                                nb::arg("verify") = true, nb::arg("allow_redirects") = false);
    const long status = nb::cast<long>(response.attr("status_code"));
    if (status < 200 || status >= 300) {
        nb::object text =
            nb::str("token request to {} failed with status {}").attr("format")(self.attr("auth_endpoint"), status);
        nb::object error = requests.attr("exceptions").attr("HTTPError")(text, nb::arg("response") = response);
        raise(error.type(), error);
    }
    nb::object answer = response.attr("json")();
    nb::object token = is_dict(answer) ? answer.attr("get")("access_token") : none();
    if (!is_str(token) || !truthy(token))
        raise(PyExc_RuntimeError, "the token endpoint answered without an access_token");
    nb::object expires_in = answer.attr("get")("expires_in", 3600);
    const double lifetime = nb::cast<double>(nb::float_(expires_in));
    nb::setattr(self, "_token", token);
    nb::setattr(self, "_refresh_at", nb::float_(now_seconds() + kRefreshShare * lifetime));
    return token;
}

static nb::object provider_token(nb::object self) {
    LockHold hold(self.attr("_lock"));
    nb::object token = self.attr("_token");
    if (!token.is_none() && now_seconds() < nb::cast<double>(self.attr("_refresh_at"))) return token;
    return provider_fetch(self);
}

static nb::object provider_sign_request(nb::object self, nb::object request, nb::dict) {
    // The token goes only where the key may go.
    require_secure(request.attr("url"), "the request URL");
    nb::object token = self.attr("token")();
    nb::object headers = request.attr("headers");
    // The request object is logged by botocore and may be formatted later (buffering
    // log handlers): the header value hides itself from repr.
    headers["Authorization"] = global("_SecretHeaderValue")(nb::str("Bearer ") + token);
    nb::object instance_id = self.attr("_service_instance_id");
    if (!instance_id.is_none()) headers[global("INSTANCE_ID_HEADER")] = nb::str(instance_id);
    return none();
}

static nb::object secret_repr(nb::object) {
    return nb::str("'***'");
}

static nb::object provider_repr(nb::object self) {
    return nb::str("<OAuth token provider for {}>").attr("format")(self.attr("auth_endpoint"));
}

// ---- factories -----------------------------------------------------------------

/// The provider for an "oauth" configuration, or None for any other.
static nb::object oauth_provider(nb::dict kwargs, nb::object api_key, nb::object instance_id,
                                 nb::object auth_endpoint) {
    nb::object config = kwargs.attr("get")("config");
    const bool oauth = !config.is_none() && eq(nb::getattr(config, "signature_version", none()), nb::str("oauth"));
    if (!oauth) {
        if (!api_key.is_none() || !instance_id.is_none() || !auth_endpoint.is_none())
            raise(PyExc_ValueError,
                  "kvo_api_key_id, kvo_service_instance_id and kvo_auth_endpoint need "
                  "config=Config(signature_version=\"oauth\")");
        return none();
    }
    if (api_key.is_none() || auth_endpoint.is_none())
        raise(PyExc_ValueError, "signature version \"oauth\" needs kvo_api_key_id and kvo_auth_endpoint");
    nb::object endpoint_url = kwargs.attr("get")("endpoint_url");
    if (!endpoint_url.is_none()) require_secure(endpoint_url, "endpoint_url");
    nb::object provider = global("_OAuthTokenProvider")(api_key, instance_id, auth_endpoint);
    // botocore signs nothing itself; the provider's header is the authentication.
    nb::object Config = nb::module_::import_("botocore.config").attr("Config");
    nb::object unsigned_ = nb::module_::import_("botocore").attr("UNSIGNED");
    kwargs["config"] = config.attr("merge")(Config(nb::arg("signature_version") = unsigned_));
    return provider;
}

/// boto3.<factory>(*args, **kwargs), with the token provider on the client's events.
static nb::object make(const char* factory, nb::tuple args, nb::object api_key, nb::object instance_id,
                       nb::object auth_endpoint, nb::dict kwargs) {
    nb::object provider = oauth_provider(kwargs, api_key, instance_id, auth_endpoint);
    nb::object made = global("boto3").attr(factory)(*args, **kwargs);
    if (!provider.is_none()) {
        nb::object client = nb::hasattr(made.attr("meta"), "client") ? made.attr("meta").attr("client") : made;
        client.attr("meta").attr("events").attr("register")("before-send", provider.attr("sign_request"));
    }
    return made;
}

static nb::object client(nb::tuple args, nb::object api_key, nb::object instance_id, nb::object auth_endpoint,
                         nb::dict kwargs) {
    return make("client", args, api_key, instance_id, auth_endpoint, kwargs);
}

static nb::object resource(nb::tuple args, nb::object api_key, nb::object instance_id, nb::object auth_endpoint,
                           nb::dict kwargs) {
    return make("resource", args, api_key, instance_id, auth_endpoint, kwargs);
}

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Object-store clients over boto3 that authenticate with an API key and OAuth tokens "
                             "(Config(signature_version=\"oauth\"))."));
    m.import("boto3");
    m.set("GRANT_TYPE", nb::str("urn:kvo:params:oauth:grant-type:apikey"));
    m.set("INSTANCE_ID_HEADER", nb::str("kvo-service-instance-id"));

    Class(m, "_SecretHeaderValue", {nb::handle((PyObject*)&PyUnicode_Type)},
          "A header value (str) whose repr does not show it.")
        .def("__repr__", secret_repr, {"self"})
        .finish();

    Class(m, "_OAuthTokenProvider", {},
          "Exchanges an API key for bearer tokens at a token endpoint and attaches them to requests.")
        .def("__init__", provider_init, {"self", "api_key", "service_instance_id", "auth_endpoint"})
        .def("token", provider_token, {"self"}, "A valid bearer token, fetched when the cached one is stale.")
        .def("sign_request", provider_sign_request, {"self", "request", varkw("kwargs")},
             "botocore before-send handler: sets the Authorization and instance-id headers.")
        .def("__repr__", provider_repr, {"self"})
        .finish();

    const auto params = [] {
        return Params{varargs("args"), kwonly("kvo_api_key_id") = none(), kwonly("kvo_service_instance_id") = none(),
                      kwonly("kvo_auth_endpoint") = none(), varkw("kwargs")};
    };
    m.def("client", client, params(),
          "boto3.client(*args, **kwargs); with config=Config(signature_version=\"oauth\") requests are\n"
          "authenticated with bearer tokens obtained for kvo_api_key_id at kvo_auth_endpoint.");
    m.def("resource", resource, params(),
          "boto3.resource(*args, **kwargs); with config=Config(signature_version=\"oauth\") requests are\n"
          "authenticated with bearer tokens obtained for kvo_api_key_id at kvo_auth_endpoint.");
}
