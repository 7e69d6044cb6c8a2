// Ready-made objects for an S3-compatible object store that authenticates with an
// API key and OAuth tokens: transfer manager, client, resource, resolved endpoints
// and a CSV reader.
//
// The store's endpoint document is fetched over https (plain http only from the
// loopback interface), with a time-out and verified TLS, and only bare host names
// taken from it are used, so the API key goes nowhere the credentials did not name.
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

/// Seconds to wait for the endpoint document (connect and read).
constexpr double kRequestTimeout = 30.0;

/// A host name, IPv4 address or bracketed IPv6 address, with an optional port.
bool is_bare_host(nb::handle value) {
    // Anything that is not a string is refused here, including the None of an absent entry;
    // re.fullmatch would raise a TypeError for it instead of giving an answer.
    if (!is_str(value)) return false;
    // Each label has 1 to 63 characters: one alphanumeric, up to 61 more with hyphens allowed, and
    // a closing alphanumeric. Slashes, "@", "?" and spaces match nowhere, so "a-b.c:443" passes
    // while "a-b.c/path" and "user@a-b.c" do not.
    static const char* pattern =
        "(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*"
        "|\\[[0-9A-Fa-f:.]+\\])(?::[0-9]{1,5})?";
    // fullmatch has to cover the whole string, so text after a valid host is refused, even a
    // single trailing newline.
    nb::object match = nb::module_::import_("re").attr("fullmatch")(pattern, value);
    return !match.is_none();
}

/// A host read from the endpoint document, refused unless it is a bare host[:port].
nb::object document_host(nb::handle host) {
    // The repr puts the refused value in quotes and escapes control characters, so stray blanks or
    // line breaks show up in the message.
    if (!is_bare_host(host))
        raise(PyExc_ValueError, "the endpoint document names " + nb::cast<std::string>(nb::repr(host)) +
                                    " where a bare host name was expected");
    return nb::borrow(host);
}

/// GET of the endpoint document named by the credentials, decoded from JSON.
nb::object endpoint_document(nb::handle credentials) {
    // With a dict, a missing "endpoints" key gives None here rather than a KeyError, and the value
    // then goes through the same URL check as a given one.
    nb::object url = credentials.attr("get")("endpoints");
    nb::object requests = global("requests");
    if (!is_secure_url(url)) {
        // requests' own error for an unusable URL (also a ValueError); nothing is sent.
        nb::object error = requests.attr("exceptions").attr("InvalidURL");
        raise(error, nb::str("the endpoints URL must use https (plain http only to the loopback interface), "
                             "got {!r}")
                         .attr("format")(url));
    }
    // In requests the time-out applies to connecting and to each wait for data, not to the whole
    // download, so a slow but steady answer may take longer than 30 seconds.
    nb::object response = requests.attr("get")(url, nb::arg("timeout") = kRequestTimeout, nb::arg("verify") = true);
    // A redirect may not lead the document fetch to plain http.
    nb::object final_url = nb::getattr(response, "url", none());
    // requests follows redirects by itself, so the final address is known only once the response
    // is there. The check stands before json(), so the body of a refused response is never
    // decoded.
    if (is_str(final_url) && !is_secure_url(final_url))
        raise(requests.attr("exceptions").attr("InvalidURL"),
              nb::str("the endpoint document was redirected to {!r}, which is not https").attr("format")(final_url));
    return response.attr("json")();
}

/// "public" for the True object itself, "private" for anything else.
nb::str pub_string(nb::handle is_public) {
    // The comparison is by identity, not by truth or equality: the integer 1 equals True in Python
    // but still gives "private".
    return nb::str(is_public.ptr() == Py_True ? "public" : "private");
}

/// Creates the client or resource of the object-store library for the service shape.
nb::object make_store_object(const char* factory, const char* log_text, nb::object credentials, nb::object resiliency,
                             nb::object region, nb::object is_public, nb::object location) {
    // The document is fetched anew on every call, so each client or resource costs one extra
    // request and sees the current host list.
    nb::object document = endpoint_document(credentials);
    nb::object token_host = document_host(document["identity-endpoints"]["iam-token"]);
    nb::str pub = pub_string(is_public);
    // The table is nested as resiliency, region, "public" or "private", then location. The
    // fallback below covers only a location missing from an existing table; an unknown resiliency
    // or region raises a KeyError on this line.
    nb::object table = document["service-endpoints"][resiliency][region][pub];
    nb::object store_host;
    if (contains(table, location)) {
        store_host = table[location];
    } else {
        // The location is listed under another resiliency and region: the region
        // table beside this module tells which.
        nb::object os = global("os");
        // The path is built from the module's own __file__, so the lookup does not depend on the
        // working directory of the process.
        nb::object path =
            os.attr("path").attr("join")(os.attr("path").attr("dirname")(global("__file__")), "dov_regions.json");
        nb::object regions;
        {
            // There is no "with" block here, so the file is closed by hand on both ways out: after
            // a good load, and before an error from json.load is passed on.
            nb::object file = global("open")(path, "r");
            try {
                regions = global("json").attr("load")(file);
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        }
        // The region file is keyed by "public" or "private" first and by location second. A
        // location it does not list raises a KeyError, which csv_to_pandasdf turns into its
        // message about the location.
        nb::object entry = regions[pub][location];
        resiliency = entry["resiliency"];
        region = entry["region"];
        // The resiliency and region from the file replace the caller's values for this second
        // lookup, while the public or private choice stays as the caller made it.
        store_host = document["service-endpoints"][resiliency][region][pub][location];
    }
    // Both branches meet here, so a host found through the region file passes the same check as
    // one found directly.
    store_host = document_host(store_host);
    nb::object api_key = credentials.attr("get")("apikey");
    nb::object instance_id = credentials.attr("get")("resource_instance_id");
    // Only the host comes from the document; scheme and path are fixed here, so the document
    // cannot switch the token request to plain http.
    nb::object auth_endpoint = nb::str("https://") + token_host + nb::str("/oidc/token");
    nb::object service_endpoint = nb::str("https://") + store_host;
    global("LOGGER").attr("info")(log_text);
    nb::object config = global("Config")(nb::arg("signature_version") = "oauth");
    // "client" and "resource" take the same keywords, which lets one call serve both. Note that
    // region_name receives the location, such as "us-geo", and not the region argument.
    return global("kvo_boto3")
        .attr(factory)("s3", nb::arg("kvo_api_key_id") = api_key, nb::arg("kvo_service_instance_id") = instance_id,
                       nb::arg("kvo_auth_endpoint") = auth_endpoint, nb::arg("config") = config,
                       nb::arg("region_name") = location, nb::arg("endpoint_url") = service_endpoint);
}

}  // namespace

// Picks the variant by whether the credentials hold a non-empty "ENDPOINT"; a missing or empty one
// leads to the external variant. Both are called with the same five arguments, so their signatures
// must stay alike.
static nb::object kvo_dov_s3_transfer_agent(nb::object credentials, nb::object resiliency, nb::object region,
                                            nb::object is_public, nb::object location) {
    const char* variant = truthy(credentials.attr("get")("ENDPOINT")) ? "_kvo_dov_s3_transfer_agent_internal"
                                                                      : "_kvo_dov_s3_transfer_agent_external";
    return global(variant)(credentials, resiliency, region, is_public, location);
}

// The three unnamed parameters keep the signature equal to that of the external variant and have
// no effect. The endpoint comes straight from the credentials, without fetching a document, and a
// missing key raises a KeyError because the entries are read by index.
static nb::object transfer_agent_internal(nb::object credentials, nb::object, nb::object, nb::object,
                                          nb::object location) {
    nb::object api_key = credentials["KVO_API_KEY_ID"];
    nb::object instance_id = credentials["IAM_SERVICE_ID"];
    nb::object auth_endpoint = credentials["KVO_AUTH_ENDPOINT"];
    nb::object config = global("Config")(nb::arg("signature_version") = "oauth");
    nb::object endpoint = credentials["ENDPOINT"];
    nb::object client = global("kvo_boto3")
                            .attr("client")(nb::arg("service_name") = "s3", nb::arg("kvo_api_key_id") = api_key,
                                            nb::arg("kvo_service_instance_id") = instance_id,
                                            nb::arg("kvo_auth_endpoint") = auth_endpoint, nb::arg("config") = config,
                                            nb::arg("region_name") = location, nb::arg("endpoint_url") = endpoint);
    return global("S3Transfer")(client);
}

// The client comes from the module's boto3client, so the endpoint lookup, the region fallback and
// the host checks apply here as well.
static nb::object transfer_agent_external(nb::object credentials, nb::object resiliency, nb::object region,
                                          nb::object is_public, nb::object location) {
    return global("S3Transfer")(global("boto3client")(credentials, resiliency, region, is_public, location));
}

// Resolves the same four values that make_store_object hands to the library, but creates no client
// and returns them as a dict. The store host is fixed to the public "us-geo" entry; an absent API
// key or instance id appears as None.
static nb::object creds_details(nb::object credentials) {
    nb::object document = endpoint_document(credentials);
    nb::object token_host = document_host(document["identity-endpoints"]["iam-token"]);
    nb::object store_host = document_host(document["service-endpoints"]["cross-region"]["us"]["public"]["us-geo"]);
    nb::dict resolved;
    resolved["api_key"] = credentials.attr("get")("apikey");
    resolved["service_instance_id"] = credentials.attr("get")("resource_instance_id");
    resolved["auth_endpoint"] = nb::str("https://") + token_host + nb::str("/oidc/token");
    resolved["service_endpoint"] = nb::str("https://") + store_host;
    return resolved;
}

static nb::object boto3client(nb::object credentials, nb::object resiliency, nb::object region, nb::object is_public,
                              nb::object location) {
    return make_store_object("client", "Creating client...", credentials, resiliency, region, is_public, location);
}

static nb::object boto3resource(nb::object credentials, nb::object resiliency, nb::object region, nb::object is_public,
                                nb::object location) {
    return make_store_object("resource", "Creating resources...", credentials, resiliency, region, is_public, location);
}

static nb::object csv_to_pandasdf(nb::object credentials, nb::object object_name, nb::object resiliency,
                                  nb::object region, nb::object is_public, nb::object location, nb::dict kwargs) {
    nb::object logger = global("LOGGER");
    // The rename happens only when "bucket" is absent; if both keys are present, "bucket" wins and
    // "BUCKET" stays. It changes the caller's own dict, so a second call with the same dict logs
    // no warning.
    if (contains(credentials, nb::str("BUCKET")) && !contains(credentials, nb::str("bucket"))) {
        logger.attr("warning")(
            "please use lower case \"bucket\" instead of \"BUCKET\",            fixing for "
            "backward compatibility");
        credentials["bucket"] = credentials.attr("pop")("BUCKET");
    }
    if (!contains(credentials, nb::str("bucket"))) raise(PyExc_Exception, "credentials must bucket key");

    // Fetched before the try block, so that the handler can compare against it without a lookup
    // that might itself fail while an error is being handled.
    nb::object client_error = global("ClientError");
    try {
        nb::object client = global("boto3client")(credentials, resiliency, region, is_public, location);
        // The encoding is read with get and not removed, so it also travels on to read_csv with
        // the other keyword arguments.
        nb::object encoding = kwargs.attr("get")("encoding", "UTF-8");
        nb::object answer =
            client.attr("get_object")(nb::arg("Bucket") = credentials["bucket"], nb::arg("Key") = object_name);
        // The whole object is read and decoded in memory before parsing, so memory use grows with
        // the size of the object.
        nb::object text = answer["Body"].attr("read")().attr("decode")(encoding);
        nb::object stream = global("StringIO")(text);
        return global("pd").attr("read_csv")(stream, **kwargs);
    } catch (nb::python_error& e) {
        if (e.matches(client_error)) {
            nb::object error = nb::borrow(e.value());
            nb::object code = error.attr("response")["Error"]["Code"];
            // Only a missing object gets the hint about location and key; other client errors,
            // such as denied access, are logged with their text and raised as a general error.
            if (eq(code, nb::str("NoSuchKey"))) {
                logger.attr("error")("Please provide correct location and object key");
                raise_from_none(PyExc_Exception, "Please provide correct location and object key");
            }
            logger.attr("error")(nb::str("boto3 client error: {}").attr("format")(nb::str(error)));
            raise_from_none(PyExc_Exception, "Error in boto3 client");
        }
        // Takes any KeyError from the try block, whether it came from the endpoint document, the
        // region file or a later step.
        if (e.matches(PyExc_KeyError)) {
            logger.attr("error")(
                "Please provide correct location. resiliency and region are optional"
                " but you can try to skip them if you are not sure of correct values.");
            raise_from_none(PyExc_Exception, "Please provide correct location and object key");
        }
        // Other errors, such as the ValueError for a refused host or a decoding error, reach the
        // caller unchanged.
        throw;
    }
}

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("A collection of Amazon s3 related utilities."));
    m.import("logging");
    m.import("os");
    m.import("json");
    m.import_from("io", {"StringIO"});
    m.import("pandas", "pd");
    m.import("requests");
    m.import("kvo_boto3");
    m.import_from("kvo_boto3.s3.transfer", {"S3Transfer"});
    m.import_from("kvo_botocore.client", {"Config"});
    m.import_from("kvo_botocore.exceptions", {"ClientError"});
    // Needs the logging import above, because the module is looked up by its bound name.
    m.set("LOGGER", global("logging").attr("getLogger")(m.name()));

    // Builds a new parameter list for each definition. Python callers use the keyword "public";
    // the C++ parameters are called is_public because public is a reserved word in C++.
    const auto five = [] {
        return Params{"credentials", arg("resiliency") = "cross-region", arg("region") = "us", arg("public") = true,
                      arg("location") = "us-geo"};
    };
    m.def("kvo_dov_s3_transfer_agent", kvo_dov_s3_transfer_agent, five(),
          "Based on credentials returns S3Transfer instance");
    m.def("_kvo_dov_s3_transfer_agent_internal", transfer_agent_internal, five());
    m.def("_kvo_dov_s3_transfer_agent_external", transfer_agent_external, five(),
          "returns an kvo cloud s3 compatible transfer agent");
    m.def("creds_details", creds_details, {"credentials"},
          "Resolves endpoint and host configuration for given credentials");
    m.def("boto3client", boto3client, five(), "returns an kvo boto3 client");
    m.def("boto3resource", boto3resource, five(), "returns an kvo boto3 client");
    m.def("csv_to_pandasdf", csv_to_pandasdf,
          {"credentials", "object_name", arg("resiliency") = "cross-region", arg("region") = "us", arg("public") = true,
           arg("location") = "us-geo", varkw("kwargs")},
          "\n    Method to fetch data from dov and convert it to dataframe.\n    Returns:\n        Pandas dataframe\n  "
          "  ");
}
