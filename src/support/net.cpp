// Where a credential may be sent: the URL rule shared by every module that talks
// to a web service with a key or token.
#include "support/net.h"

namespace velora {

bool is_secure_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return false;
    nb::object parts = nb::module_::import_("urllib.parse").attr("urlsplit")(url);
    nb::object scheme = parts.attr("scheme").attr("lower")();
    nb::object host = parts.attr("hostname");  // lower case, IPv6 brackets removed
    if (host.is_none() || !truthy(host)) return false;
    if (eq(scheme, nb::str("https"))) return true;
    if (!eq(scheme, nb::str("http"))) return false;
    if (eq(host, nb::str("localhost"))) return true;
    try {
        return truthy(nb::module_::import_("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;  // a host name other than localhost
    }
}

}  // namespace velora
