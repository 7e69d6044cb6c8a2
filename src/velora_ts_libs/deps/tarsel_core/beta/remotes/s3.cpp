// A remote store on one bucket of an S3-compatible object store (boto3): list the
// objects below a key prefix, upload and download files, each transfer reporting its
// progress through a `ProgressPercentage` object (a progress bar and a log line per report).
#include "support/files.h"
#include "support/transfer.h"
#include "support/velora.h"

using namespace velora;

// ---- progress --------------------------------------------------------------------

static void progress_init(nb::object self, nb::object client, nb::object bucket, nb::object filename,
                          nb::object download) {
    nb::setattr(self, "_filename", filename);
    if (truthy(download)) {
        nb::object head = client.attr("head_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = filename);
        nb::setattr(self, "_size", head["ContentLength"]);
        // Kept so the download need not ask the store for the object's size a second time.
        nb::setattr(self, "_etag", head.attr("get")("ETag"));
    } else {
        nb::setattr(self, "_size", nb::float_(global("os").attr("path").attr("getsize")(filename)));
    }
    nb::setattr(self, "_seen_so_far", nb::int_(0));
    nb::object bar = global("tqdm")(nb::arg("total") = self.attr("_size"));
    bar.attr("set_description")(nb::str("Transfer progress for file: {}").attr("format")(filename));
    nb::setattr(bar, "bar_format", nb::str("{l_bar}{bar:20}{r_bar}"));
    nb::setattr(self, "progress_bar", bar);
    nb::setattr(self, "_lock", global("threading").attr("Lock")());
}

/// One report from a transfer thread; the four steps form one critical section.
static void progress_call(nb::object self, nb::object bytes_amount) {
    nb::object lock = self.attr("_lock");
    lock.attr("acquire")();
    try {
        nb::setattr(self, "_seen_so_far", self.attr("_seen_so_far") + bytes_amount);
        nb::object size = self.attr("_size");
        // An empty transfer is complete as soon as it reports.
        nb::object percentage =
            truthy(size) ? self.attr("_seen_so_far") / size * nb::int_(100) : nb::object(nb::float_(100.0));
        self.attr("progress_bar").attr("update")(bytes_amount);
        // Large uploads report every few kilobytes: the line is only formatted when it is written.
        nb::object log = global("log");
        if (truthy(log.attr("isEnabledFor")(20)))
            log.attr("info")(nb::str("File transfer progress: {} {} / {}  {:2.2f}")
                                 .attr("format")(self.attr("_filename"), self.attr("_seen_so_far"), size, percentage));
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// ---- the remote ------------------------------------------------------------------

static void s3_init(nb::object self, nb::object bucket, nb::object access_key_id, nb::object secret_access_key,
                    nb::object endpoints, nb::object read_timeout, nb::object connect_timeout,
                    nb::object max_attempts) {
    nb::object error = global("error");
    nb::object str_t = nb::borrow((PyObject*)&PyUnicode_Type), int_t = nb::borrow((PyObject*)&PyLong_Type);
    error.attr("type_check")("<COR00859207E>", str_t, nb::arg("bucket") = bucket);
    error.attr("type_check")("<COR67757676E>", str_t, nb::arg("access_key_id") = access_key_id);
    error.attr("type_check")("<COR38256218E>", str_t, nb::arg("secret_access_key") = secret_access_key);
    error.attr("type_check")("<COR02124016E>", str_t, nb::arg("endpoints") = endpoints);
    error.attr("type_check")("<COR36997701E>", int_t, nb::arg("read_timeout") = read_timeout);
    error.attr("type_check")("<COR17541074E>", int_t, nb::arg("connect_timeout") = connect_timeout);
    error.attr("type_check")("<COR98188577E>", int_t, nb::arg("max_attempts") = max_attempts);
    nb::setattr(self, "bucket", bucket);
    nb::dict retries;
    retries["max_attempts"] = nb::int_(max_attempts);
    nb::object config = global("BotoClientConfig")(nb::arg("read_timeout") = nb::float_(read_timeout),
                                                   nb::arg("connect_timeout") = nb::float_(connect_timeout),
                                                   nb::arg("retries") = retries);
    nb::object resource = global("boto3").attr("resource")(
        "s3", nb::arg("config") = config, nb::arg("aws_access_key_id") = access_key_id,
        nb::arg("aws_secret_access_key") = secret_access_key, nb::arg("endpoint_url") = endpoints);
    nb::setattr(self, "client", resource.attr("meta").attr("client"));
}

/// Reports a store failure under `error_id` with `text` filled with `value`, if `e` is one.
static void report(nb::python_error& e, std::initializer_list<const char*> kinds, const char* error_id,
                   const char* text, nb::handle value) {
    for (const char* kind : kinds) {
        if (e.matches(global(kind).ptr())) {
            nb::object cause = nb::borrow(e.value());
            nb::object exc = nb::handle(PyExc_Exception)(nb::str(text).attr("format")(value));
            global("error")(error_id, exc, cause);
        }
    }
    throw e;
}

/// Bytes a listing page counts for: its answer's length, or its keys' where no length came.
static double page_bytes(nb::handle page, double keys) {
    nb::object headers = page.attr("get")("ResponseMetadata", nb::dict()).attr("get")("HTTPHeaders", nb::dict());
    nb::object length = headers.attr("get")("content-length");
    double answer = 0;
    try {
        if (!length.is_none()) answer = nb::cast<double>(nb::float_(content_length(length)));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
    return std::max(answer, keys);
}

/// Walks the listing of the keys that begin with `prefix` page by page (a listing returns at most
/// 1,000 keys at a time), handing each key and its size to `visit`; with a `delimiter`, keys
/// holding it after the prefix are left out. The whole listing ends within transfer_timeout and
/// holds at most max_answer_bytes of answers; a store that hands back a continuation token it gave
/// before would be followed for ever and is refused.
template <class Visit>
static void walk_listing(nb::handle self, nb::handle prefix, nb::handle delimiter, nb::handle shown, Visit&& visit) {
    double deadline = transfer_deadline();
    auto timed_out = [] {
        raise(PyExc_TimeoutError,
              nb::cast<std::string>(nb::str("The listing did not complete within transfer_timeout ({} s)")
                                        .attr("format")(setting("transfer_timeout"))));
    };
    within_deadline(deadline, timed_out, [&] {
        nb::object token = nb::none();
        nb::set tokens;
        double answered = 0, most = setting("max_answer_bytes");
        do {
            if (past(deadline)) timed_out();
            nb::dict kwargs;
            kwargs["Bucket"] = self.attr("bucket");
            kwargs["Prefix"] = prefix;
            if (!delimiter.is_none()) kwargs["Delimiter"] = delimiter;
            if (!token.is_none()) kwargs["ContinuationToken"] = token;
            nb::object page;
            try {
                page = self.attr("client").attr("list_objects_v2")(**kwargs);
            } catch (nb::python_error& e) {
                report(e, {"ClientError"}, "<COR27484357E>", "Failed to list files in folder {}.", shown);
            }
            nb::object contents = page.attr("get")("Contents");
            double keys = 0;
            if (!contents.is_none()) {
                for (nb::handle entry : contents) {
                    nb::str key = nb::str(nb::handle(entry["Key"]));
                    keys += (double)nb::len(key.attr("encode")("utf-8", "surrogatepass"));
                    visit(key, nb::handle(entry).attr("get")("Size"));
                }
            }
            answered += page_bytes(page, keys);
            if (answered > most)
                raise(PyExc_ValueError,
                      nb::cast<std::string>(
                          nb::str("The store's listing of {!r} holds more than max_answer_bytes ({} bytes)")
                              .attr("format")(shown, (long long)most)));
            token = truthy(page.attr("get")("IsTruncated", false)) ? nb::object(page.attr("get")("NextContinuationToken"))
                                                                   : nb::none();
            if (!token.is_none()) {
                if (tokens.contains(token))
                    raise(PyExc_ValueError, nb::cast<std::string>(
                                                nb::str("The store's listing of {!r} repeats a continuation token")
                                                    .attr("format")(shown)));
                tokens.add(token);
            }
        } while (!token.is_none());
    });
}

static nb::object s3_list(nb::object self, nb::object prefix) {
    global("error").attr("type_check")("<COR11286273E>", nb::borrow((PyObject*)&PyUnicode_Type),
                                       nb::arg("prefix") = prefix);
    nb::list names;
    walk_listing(self, prefix, nb::none(), prefix, [&](nb::str key, nb::handle) {
        if (!truthy(key.attr("endswith")("/"))) names.append(key.attr("rsplit")("/", 1)[-1]);
    });
    return names;
}

/// (name, size in bytes) of the objects right in `directory` ("commits": the keys "commits/<name>"
/// with no further "/"); the size is None where the store gives none.
static nb::object s3_files(nb::object self, nb::object directory) {
    global("error").attr("type_check")("<COR11286273E>", nb::borrow((PyObject*)&PyUnicode_Type),
                                       nb::arg("directory") = directory);
    nb::object prefix = directory;
    if (nb::len(directory) > 0 && !truthy(directory.attr("endswith")("/"))) prefix = directory + nb::str("/");
    std::size_t skip = nb::len(prefix);
    nb::list files;
    walk_listing(self, prefix, nb::str("/"), directory, [&](nb::str key, nb::handle size) {
        nb::object name = key[slice_of(nb::int_(skip), none())];
        if (nb::len(name) == 0 || contains(name, nb::str("/"))) return;
        files.append(nb::make_tuple(name, is_int(size) && !is_bool(size) ? nb::borrow(size) : nb::none()));
    });
    return files;
}

static void s3_upload(nb::object self, nb::object source_file, nb::object destination_path) {
    nb::object str_t = nb::borrow((PyObject*)&PyUnicode_Type);
    global("error").attr("type_check")("<COR84770267E>", str_t, nb::arg("source_file") = source_file);
    global("error").attr("type_check")("<COR67235207E>", str_t, nb::arg("destination_path") = destination_path);
    nb::object client = self.attr("client");
    nb::object progress;
    try {
        progress = global("ProgressPercentage")(client, self.attr("bucket"), source_file, nb::arg("download") = false);
        try {
            client.attr("upload_file")(nb::arg("Filename") = source_file, nb::arg("Bucket") = self.attr("bucket"),
                                       nb::arg("Key") = destination_path, nb::arg("Callback") = progress);
        } catch (...) {
            progress.attr("progress_bar").attr("close")();
            throw;
        }
        progress.attr("progress_bar").attr("close")();
    } catch (nb::python_error& e) {
        // boto3's managed upload turns the store's ClientError into S3UploadFailedError.
        report(e, {"ClientError", "S3UploadFailedError"}, "<COR85263832E>", "Failed to upload file {}.", source_file);
    }
}

static void known_size_on_queued(nb::object self, nb::object future, nb::dict) {
    nb::object meta = future.attr("meta");
    meta.attr("provide_transfer_size")(self.attr("size"));
    meta.attr("provide_object_etag")(self.attr("etag"));
}

static void s3_download(nb::object self, nb::object source_path, nb::object destination_path) {
    nb::object str_t = nb::borrow((PyObject*)&PyUnicode_Type);
    global("error").attr("type_check")("<COR35880262E>", str_t, nb::arg("source_path") = source_path);
    global("error").attr("type_check")("<COR75081224E>", str_t, nb::arg("destination_path") = destination_path);
    nb::object client = self.attr("client");
    nb::object bucket = self.attr("bucket");
    try {
        // The size request of the progress object fails for a missing key before any file is made.
        nb::object progress = global("ProgressPercentage")(client, bucket, source_path, nb::arg("download") = true);
        try {
            // The managed download of client.download_file, told the size and ETag already
            // known, so it does not ask the store again; it writes to a temporary file
            // beside the target and renames it when complete.
            nb::object known = global("_KnownObject")();
            nb::setattr(known, "size", progress.attr("_size"));
            nb::setattr(known, "etag", progress.attr("_etag"));
            nb::list subscribers;
            subscribers.append(known);
            subscribers.append(global("ProgressCallbackInvoker")(progress));
            nb::object manager = global("create_transfer_manager")(client, global("TransferConfig")());
            try {
                manager.attr("download")(bucket, source_path, destination_path, nb::none(), subscribers)
                    .attr("result")();
            } catch (nb::python_error& e) {
                manager.attr("shutdown")();
                if (e.matches(global("S3TransferRetriesExceededError").ptr()))
                    raise(global("RetriesExceededError"), nb::handle(e.value()).attr("last_exception"));
                throw;
            }
            manager.attr("shutdown")();
        } catch (...) {
            progress.attr("progress_bar").attr("close")();
            throw;
        }
        progress.attr("progress_bar").attr("close")();
    } catch (nb::python_error& e) {
        report(e, {"ClientError"}, "<COR32359221E>", "Failed to download file {}.", source_path);
    }
}

// ---- the lock object of repositories ------------------------------------------------
//
// A repository's lock over a bucket is one small object that writers create only when it is
// absent, and replace or delete only while it is still the version they saw (conditional
// requests on its ETag), so two writers never both believe they hold it.

/// The store's error code of a ClientError ("NoSuchKey", "404", ...).
static nb::object error_code(nb::python_error& e) {
    return nb::handle(e.value()).attr("response").attr("get")("Error", nb::dict()).attr("get")("Code");
}

/// Whether a ClientError says the object is not the version a conditional request named
/// (changed meanwhile, or gone).
static bool not_that_version(nb::python_error& e) {
    nb::object code = error_code(e);
    for (const char* c : {"PreconditionFailed", "ConditionalRequestConflict", "NoSuchKey", "404", "412"})
        if (eq(code, nb::str(c))) return true;
    return false;
}

/// Runs a conditional request: its result, or nb::none() when the store refused its condition.
/// NotImplementedError when the client library or the store cannot make the request conditional.
template <class Request> static nb::object conditional(Request&& request) {
    try {
        return request();
    } catch (nb::python_error& e) {
        if (e.matches(global("ParamValidationError").ptr()))
            raise(PyExc_NotImplementedError, "this boto3 cannot make a request conditional");
        if (!e.matches(global("ClientError").ptr())) throw;
        if (not_that_version(e)) return nb::none();
        if (eq(error_code(e), nb::str("NotImplemented")))
            raise(PyExc_NotImplementedError, "the store cannot make a request conditional");
        throw;
    }
}

/// Stores `data` at `key` only if no object is there: the new object's ETag, or False when
/// one is there.
static nb::object s3_create_exclusive(nb::object self, nb::object key, nb::object data) {
    nb::object put = conditional([&] {
        return self.attr("client").attr("put_object")(nb::arg("Bucket") = self.attr("bucket"), nb::arg("Key") = key,
                                                      nb::arg("Body") = data, nb::arg("IfNoneMatch") = "*");
    });
    return put.is_none() ? nb::object(nb::bool_(false)) : nb::object(put["ETag"]);
}

/// Replaces the object at `key` by `data` only while it is the version `etag`: the new ETag,
/// or False when it changed or is gone.
static nb::object s3_replace(nb::object self, nb::object key, nb::object data, nb::object etag) {
    nb::object put = conditional([&] {
        return self.attr("client").attr("put_object")(nb::arg("Bucket") = self.attr("bucket"), nb::arg("Key") = key,
                                                      nb::arg("Body") = data, nb::arg("IfMatch") = etag);
    });
    return put.is_none() ? nb::object(nb::bool_(false)) : nb::object(put["ETag"]);
}

/// Seconds between an object's LastModified and the answer's Date, both the store's clock (so
/// a machine whose clock is off judges ages right); this machine's clock when no Date came.
static nb::object store_age(nb::handle response) {
    nb::object headers = response.attr("get")("ResponseMetadata", nb::dict()).attr("get")("HTTPHeaders", nb::dict());
    nb::object date = headers.attr("get")("date");
    nb::object now = nb::none();
    if (!date.is_none()) {
        try {
            now = global("parsedate_to_datetime")(date).attr("timestamp")();
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
        }
    }
    if (now.is_none()) now = global("time").attr("time")();
    return nb::float_(now - response["LastModified"].attr("timestamp")());
}

/// Seconds since the object at `key` was stored (the store's clock); None when there is none.
static nb::object s3_age(nb::object self, nb::object key) {
    nb::object head;
    try {
        head = self.attr("client").attr("head_object")(nb::arg("Bucket") = self.attr("bucket"), nb::arg("Key") = key);
    } catch (nb::python_error& e) {
        if (!e.matches(global("ClientError").ptr()) || !not_that_version(e)) throw;
        return nb::none();
    }
    return store_age(head);
}

/// (data, etag, age in seconds) of the small object at `key` (at most `limit` bytes are read);
/// None when there is none.
static nb::object s3_read(nb::object self, nb::object key, nb::object limit) {
    nb::object got;
    try {
        got = self.attr("client").attr("get_object")(nb::arg("Bucket") = self.attr("bucket"), nb::arg("Key") = key);
    } catch (nb::python_error& e) {
        if (!e.matches(global("ClientError").ptr()) || !not_that_version(e)) throw;
        return nb::none();
    }
    nb::object body = got["Body"];
    nb::object data = closing(body, [&] { return body.attr("read")(limit); });
    return nb::make_tuple(data, got["ETag"], store_age(got));
}

/// Deletes the object at `key` (only while it is the version `etag`, when given): False when
/// that version is no longer there.
static bool s3_remove(nb::object self, nb::object key, nb::object etag) {
    nb::dict kwargs;
    kwargs["Bucket"] = self.attr("bucket");
    kwargs["Key"] = key;
    if (etag.is_none()) {
        self.attr("client").attr("delete_object")(**kwargs);
        return true;
    }
    kwargs["IfMatch"] = etag;
    return !conditional([&] { return self.attr("client").attr("delete_object")(**kwargs); }).is_none();
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("threading");
    m.import("time");
    m.import("boto3");
    m.import_from("email.utils", {"parsedate_to_datetime"});
    m.import_from("typing", {"List"});
    m.import_from("botocore.config", {"Config"});
    m.set("BotoClientConfig", global("Config"));
    m.import_from("botocore.exceptions", {"ClientError", "ParamValidationError"});
    m.import_from("boto3.exceptions", {"S3UploadFailedError", "RetriesExceededError"});
    m.import_from("boto3.s3.transfer", {"TransferConfig", "create_transfer_manager", "ProgressCallbackInvoker"});
    m.set("S3TransferRetriesExceededError", nb::module_::import_("s3transfer.exceptions").attr("RetriesExceededError"));
    m.import_from("s3transfer.subscribers", {"BaseSubscriber"});
    m.import_from("tqdm", {"tqdm"});
    m.import("velora_ts_libs.deps.tarsel_core.beta.remotes.base", "base");
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit", {"tekr", "error_handler"});
    m.set("log", global("tekr").attr("use_channel")("S3REMOTE"));
    m.set("error", global("error_handler").attr("get")(global("log")));

    Class(m, "_KnownObject", {global("BaseSubscriber")}, "Tells a managed download the object's size and ETag.")
        .def("on_queued", known_size_on_queued, {"self", "future", varkw("kwargs")})
        .finish();
    Class(m, "ProgressPercentage", {}, "Log file transfer progress.")
        .def("__init__", progress_init, {"self", "client", "bucket", "filename", "download"})
        .def("__call__", progress_call, {"self", "bytes_amount"})
        .finish();
    Class(m, "S3Remote", {global("base").attr("RemoteClient")}, "An implementation of a RemoteClient for S3 storage.")
        .def("__init__", s3_init,
             {"self", "bucket", "access_key_id", "secret_access_key", "endpoints", arg("read_timeout") = 120,
              arg("connect_timeout") = 10, arg("max_attempts") = 0})
        .def("list", s3_list, {"self", "prefix"}, "Base names of the objects whose keys begin with `prefix`.")
        .def("_files", s3_files, {"self", "directory"},
             "(name, size in bytes or None) of the objects right in `directory`.")
        .def("upload", s3_upload, {"self", "source_file", "destination_path"},
             "Upload local file `source_file` to key `destination_path`.")
        .def("download", s3_download, {"self", "source_path", "destination_path"},
             "Download key `source_path` to local file `destination_path`.")
        .def("_create_exclusive", s3_create_exclusive, {"self", "key", "data"},
             "Store `data` at `key` only if no object is there: its ETag, or False.")
        .def("_replace", s3_replace, {"self", "key", "data", "etag"},
             "Replace the object at `key` by `data` only while it is the version `etag`: the new\n"
             "ETag, or False.")
        .def("_read", s3_read, {"self", "key", arg("limit") = 1 << 16},
             "(data, etag, age in seconds) of the small object at `key`, or None.")
        .def("_age", s3_age, {"self", "key"}, "Seconds since the object at `key` was stored, or None.")
        .def("_remove", s3_remove, {"self", "key", arg("etag") = none()},
             "Delete the object at `key` (only while it is the version `etag`, when given).")
        .finish();
}
