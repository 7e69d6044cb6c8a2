// The remote-store contract of the core library: a store of files addressed by
// "/"-separated, store-relative paths.
#include "support/velora.h"

using namespace velora;

// Builds an abstract Python class from three native functions whose bodies only raise
// NotImplementedError with the method's name. Because each is wrapped in abstractmethod on an ABC
// subclass, Python refuses to instantiate a derived store until it overrides all three. The bodies
// therefore run only when called explicitly, for instance through super() from an override.
static nb::object remote_list(nb::object, nb::object) {
    raise(PyExc_NotImplementedError, "list");
}
static void remote_upload(nb::object, nb::object, nb::object) {
    raise(PyExc_NotImplementedError, "upload");
}
static void remote_download(nb::object, nb::object, nb::object) {
    raise(PyExc_NotImplementedError, "download");
}

VELORA_MODULE(m) {
    m.import_from("abc", {"ABC", "abstractmethod"});
    nb::object abstract = global("abstractmethod");
    // ABCMeta collects the abstract names while the class is being created, so each function is
    // wrapped before it is attached; marking one afterwards would not block instantiation.
    Class(m, "RemoteClient", {global("ABC")}, "Base of the remote stores: list, upload and download files.")
        .attr("list", abstract(function("list", remote_list, {"self", "prefix"},
                                        "Names of the files below a prefix or directory.", "RemoteClient.list")))
        .attr("upload",
              abstract(function("upload", remote_upload, {"self", "source_file", "destination_path"},
                                "Store local file `source_file` at `destination_path`.", "RemoteClient.upload")))
        .attr("download", abstract(function("download", remote_download, {"self", "source_path", "destination_path"},
                                            "Write the stored file `source_path` to local `destination_path`.",
                                            "RemoteClient.download")))
        .finish();
}
