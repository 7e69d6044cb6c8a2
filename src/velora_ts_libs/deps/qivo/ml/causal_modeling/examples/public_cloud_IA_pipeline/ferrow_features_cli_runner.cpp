// The alert feature-file generator: reads alert files, filters and orders the alerts,
// encodes them, re-grids and windows the code vectors, splits the windows into train,
// dev and test partitions and writes them to an HDF5 feature file. Importing the module
// runs nothing; main() (the console script `ferrow-features`) runs the program.
//
// The options and the alert files are checked before any work, and the outputs (the
// feature file and the codebook file) are written to temporary files beside them and
// renamed at the very end: a failed run writes nothing and prints one "ERROR: " line.
// Every alert record is checked for the fields its format reads, and the time grid's size
// for a bound, before any work on them.
#include "support/alert_ids.h"
#include "support/cli.h"
#include "support/files.h"
#include "support/unpickle.h"
#include "support/unpickle_rules.h"
#include "support/velora.h"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

using namespace velora;

namespace {


/// Every intermediate value of a run is kept under its name in the module.
nb::object store_in_module(const char* name, nb::object value) {
    // Returns the value so that a call can sit inside an assignment. A later run overwrites the
    // earlier values, and the sort-key functions depend on "args" having been stored this way.
    nb::setattr(this_module(), name, value);
    return value;
}

// Prints the text as it stands, without format expansion, so a percent sign in a file name needs
// no escaping.
void say(const std::string& text) {
    py_print(nb::str(text.c_str()));
}

// ---- filtering, ordering and partitioning ---------------------------------------------

nb::object filter_alerts(nb::object alerts, nb::object constraints, nb::object verbose) {
    // Without constraints the result is a deep copy that shares nothing with the input. With
    // constraints it is a new list holding the same alert objects, which run relies on when it
    // later traces an alert back to its file by object address.
    if (constraints.is_none()) return global("deepcopy")(alerts);
    nb::list kept;
    nb::object items = nb::list(constraints.attr("items")());
    for (nb::handle alert : alerts) {
        // The containment test stands before "&& ok" so that short-circuiting cannot skip it. An
        // alert lacking a constrained field therefore raises an error whatever the order of the
        // constraints. For a text field the test is a substring match, so "mur07" accepts
        // "mur07-a"; for a list field it is membership.
        bool ok = true;
        for (nb::handle pair : items)  // every constraint is tested, also after one failed
            ok = contains(alert[pair[nb::int_(0)]], pair[nb::int_(1)]) && ok;
        if (ok) kept.append(alert);
    }
    bool talk = truthy(verbose);
    if (talk)
        say("INFO: Filtered alerts using constraints=" + nb::cast<std::string>(global("str")(constraints)) +
            "\n --> got " + std::to_string(nb::len(kept)) + " out of " + std::to_string(nb::len(alerts)));
    for (nb::handle field : constraints) {
        nb::list values;
        for (nb::handle alert : kept)
            if (contains(alert, field)) values.append(alert[field]);
        nb::object counts = global("collections").attr("Counter")(values);
        if (talk) {
            nb::list top;
            // most_common lists values by falling frequency, and the limit keeps the message to
            // the 1000 most frequent ones.
            for (nb::handle item : counts.attr("most_common")(1000)) top.append(item[nb::int_(0)]);
            say("INFO: --> after filtering the field " + nb::cast<std::string>(global("str")(field)) +
                " has unique values " + nb::cast<std::string>(nb::str(", ").attr("join")(top)) +
                ". Check if that is ok.");
        }
    }
    return kept;
}

/// Train, dev and test blocks in time order: test last, dev right before it, train every
/// window before dev (also when dev is empty). Empty blocks are allowed.
nb::object partition_features(nb::object F, nb::object rd, nb::object rt, nb::object verbose) {
    nb::object np = global("np");
    long long n = (long long)nb::len(F);
    // int() truncates, so the rounding remainder goes to the training block. With 25 windows and
    // both ratios 0.1, d and t are 2 each, s is 23, and the blocks are train 0 to 20, dev 21 and
    // 22, test 23 and 24.
    long long d = nb::cast<long long>(global("int")(rd * nb::int_(n)));
    long long t = nb::cast<long long>(global("int")(rt * nb::int_(n)));
    // Keeps s - d from going negative, which would make the train and dev ranges start or stop
    // below zero.
    check_assert(d + t <= n);
    long long s = n - t;
    nb::object range = global("range");
    nb::object blocks[3] = {range(0, s - d), range(s - d, s), range(s, n)};
    nb::dict D;
    nb::object deepcopy = global("deepcopy");
    const char* names[3][2] = {{"X_train", "Y_train"}, {"X_dev", "Y_dev"}, {"X_test", "Y_test"}};
    for (int b = 0; b < 3; ++b) {
        nb::object idx = np.attr("arange")(blocks[b].attr("start"), blocks[b].attr("stop"));
        // X and Y receive separate copies of the same windows, so the targets equal the inputs and
        // changing one leaves the other intact. F must accept an integer index array; an empty one
        // selects no rows.
        D[names[b][0]] = deepcopy(F[idx]);
        D[names[b][1]] = deepcopy(F[idx]);
    }
    if (truthy(verbose))
        say("INFO: Partitions: |train| = " + std::to_string(s - d) + ", |dev| = " + std::to_string(d) +
            ", |test| = " + std::to_string(t) + " samples.");
    // The ranges hold window positions in F. run uses them to pick the matching rows of the
    // original alert ids, so they must describe exactly the rows copied above.
    D["trainset_simid"] = blocks[0];
    D["devset_simid"] = blocks[1];
    D["testset_simid"] = blocks[2];
    return D;
}

/// v1 ordering key: the time text parsed with the -tpstr format; a time without a zone is UTC.
nb::object v1_time_key(nb::object alert) {
    // Reads the field name and time format from the module's "args", so run must have stored the
    // parsed options before this key is used.
    nb::object args = global("args");
    nb::object dt = global("datetime");
    nb::object when = dt.attr("datetime").attr("strptime")(alert[args.attr("timefield")], args.attr("timeparsestr"));
    // The default format matches the trailing Z as a plain letter and yields a time without a
    // zone. timestamp() would read such a time as local time, so UTC is attached first:
    // "2024-05-01T12:00:00Z" becomes 1714564800.0 on a machine in any zone.
    if (when.attr("tzinfo").is_none()) when = when.attr("replace")(nb::arg("tzinfo") = dt.attr("timezone").attr("utc"));
    return when.attr("timestamp")();
}

/// v2, v3 and v4 ordering key: the "epoch_time" entry of the time field, as stored.
nb::object epoch_time_key(nb::object alert) {
    // Also needs "args" in the module. The value keeps its stored numeric type; run converts it to
    // float when it builds the timestamp list.
    return alert[global("args").attr("timefield")][nb::str("epoch_time")];
}

// ---- the alert record layout ------------------------------------------------------------

const char* const ALERT_LAYOUT = R"(alert files (one name per line of the -i file; ".json": a JSON list of alert
objects, ".pkl": a pickled list of dictionaries). Fields of an alert record:
  id                  any value; kept for every window slot the alert fills
  resource            dotted text, "host.device.port": its first three segments are encoded
  event               the event name
  service             a list (its first element is encoded), e.g. ["compute"]    v1, v2
  text                free text (tokenised, first 30 characters)                 v1, v2
  region, datacenter                                                             v2
  severity                                                                       v2, v4
  timedelta           optional; encoded in v2 when the first alert has it
  the time field      -tfield, default "lastReceiveTime":
                        v1: a time text in the -tpstr format, "2024-05-01T12:00:00Z"
                            (UTC unless the format reads a zone)
                        v2, v3, v4: an object whose "epoch_time" is a finite number
                            of POSIX seconds, {"epoch_time": 1714564800}
  Learning codebooks (no -LD) in v2, v3 or v4 reads region, datacenter, service,
  severity and text as well.
example (v2): {"id": "a1", "region": "eu", "datacenter": "dc1",
  "service": ["compute"], "event": "disk_full", "severity": "major",
  "resource": "host1.sda.part1", "text": "disk sda1 at 95 percent",
  "lastReceiveTime": {"epoch_time": 1714564800}}
The time grid (-t) may hold at most 20,000,000 points: alerts whose times span more
are refused; give a coarser -t or leave the far alerts out.)";

/// Grid points the re-gridding may make (its working memory is about 24 bytes a point).
constexpr double MAX_GRID_POINTS = 20e6;

/// The fields (the time field aside) that format `version` reads from every alert: the
/// encoder's and, when codebooks are learned, the learner's.
std::vector<const char*> needed_fields(const std::string& version, bool learning) {
    // The v1 list is the same with or without learning, while v3 and v4 need the full v2 list when
    // codebooks are learned and only their short lists when these are loaded. An unknown version
    // would fall through to the v4 list, so run rejects it beforehand. The optional timedelta is
    // left out.
    if (version == "v1") return {"id", "service", "resource", "event", "text"};
    if (version == "v2" || learning)
        return {"id", "region", "datacenter", "service", "event", "severity", "resource", "text"};
    if (version == "v3") return {"id", "event", "resource"};
    return {"id", "event", "severity", "resource"};
}

// Gives the Python type name, such as "int" or "NoneType", for use in error messages.
std::string kind_of(nb::handle value) {
    return nb::cast<std::string>(value.type().attr("__name__"));
}

/// Why an alert record does not have the layout format `version` reads, or "".
std::string layout_fault(nb::handle alert, const std::string& version, bool learning, nb::handle timefield) {
    // Presence is tested first so that the lookups further down cannot fail on a missing key. Each
    // returned text is the end of a sentence that run begins with the alert's file, position and
    // id, hence the leading "has".
    for (const char* field : needed_fields(version, learning))
        if (!contains(alert, nb::str(field))) return std::string("has no field '") + field + "'";
    nb::object resource = alert[nb::str("resource")];
    if (!is_str(resource)) return "has a " + kind_of(resource) + " as 'resource', not a dotted text";
    // The contents of service and text matter only to formats that read them, so a v3 or v4 run
    // with loaded codebooks accepts any value there. The service must not be empty because its
    // first element is encoded; a plain text is let through as well as a list or tuple.
    if (contains(alert, nb::str("service")) && (version == "v1" || version == "v2" || learning)) {
        nb::object service = alert[nb::str("service")];
        if (!(is_list(service) || is_tuple(service) || is_str(service)) || nb::len(service) == 0)
            return "has " + bounded_repr(service) +
                   " as 'service', not a list holding the service";
    }
    if (contains(alert, nb::str("text")) && (version == "v1" || version == "v2" || learning) &&
        !is_str(alert[nb::str("text")]))
        return "has a " + kind_of(alert[nb::str("text")]) + " as 'text', not a text";
    std::string tf = nb::cast<std::string>(nb::str(timefield));
    if (!contains(alert, timefield)) return "has no time field '" + tf + "' (-tfield)";
    nb::object when = alert[timefield];
    // Only the type is checked for v1. Whether the text fits the -tpstr format shows when
    // v1_time_key parses it during the sort.
    if (version == "v1") {
        if (!is_str(when)) return "has a " + kind_of(when) + " in the time field '" + tf + "', not a time text";
        return "";
    }
    if (!is_dict(when) || !contains(when, nb::str("epoch_time")))
        return "has " + (is_dict(when) ? std::string("an object without \"epoch_time\"") : "a " + kind_of(when)) +
               " in the time field '" + tf + "', not an object whose \"epoch_time\" holds POSIX seconds";
    // Python's bool is a subclass of int and would pass as a Real number, so it is excluded by
    // name. The Real test accepts integers and floats and refuses a number written as text, such
    // as "1714564800".
    nb::object t = when[nb::str("epoch_time")];
    if (is_bool(t) || !is_instance(t, import_name("numbers", "Real")))
        return "has a " + kind_of(t) + " as the \"epoch_time\" of '" + tf + "', not a number";
    // NaN and infinity are Real numbers too. NaN compares false with everything and would leave
    // the sort order undefined, and an infinite time has no place on a finite grid.
    if (!std::isfinite(nb::cast<double>(global("float")(t))))
        return "has the time " + bounded_repr(t) + " in '" + tf +
               "', not a finite number";
    return "";
}

// ---- the program --------------------------------------------------------------------------

nb::object parser() {
    // The raw formatter keeps the line breaks and columns of ALERT_LAYOUT in the help output; the
    // default formatter would reflow them into one paragraph.
    nb::object argparse = global("argparse");
    nb::object p = argparse.attr("ArgumentParser")(
        nb::arg("description") = "Extract windowed features from Ferrow json file list.",
        nb::arg("epilog") = ALERT_LAYOUT, nb::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
    // No type is given to argparse, so each option value arrives as text. run converts and checks
    // them itself, which lets it word the failures as its own errors.
    auto add = [&](const char* s, const char* l, const char* dest, bool required, const char* metavar, nb::object def,
                   const char* help) {
        p.attr("add_argument")(s, l, nb::arg("dest") = dest, nb::arg("required") = required,
                               nb::arg("metavar") = metavar, nb::arg("default") = def, nb::arg("help") = help);
    };
    add("-i", "--inFile", "infof", true, "<fof>", none(), "list of json files (file of files)");
    add("-o", "--outFile", "outfn", true, "<outfn>", none(), "h5 file with preprocessed features, sequenced by time");
    add("-t", "--timeRes", "timeres", true, "<int>", none(),
        "Time resolution in seconds. If not activated, no event padding will be done.");
    add("-tpstr", "--tpstr", "timeparsestr", false, "<str>", nb::str("%Y-%m-%dT%H:%M:%SZ"), "Time parsing string.");
    add("-tfield", "--tfield", "timefield", false, "<str>", nb::str("lastReceiveTime"),
        "Key within alert carrying timestamp");
    add("-r", "--ratioDevTest", "rdevtest", false, "<float,float>", nb::str("0.1,0.1"),
        "comma-separated: fractions of data to be used for dev and test, e.g., \"0.2,0.2\"");
    add("-C", "--C", "constraints", false, "<str,str,...>", none(),
        "Comma-separated list of fieldname:substring pairs, e.g., \"datacenter:mur07\"to be used to filter alerts. "
        "Multiple fields are AND-connected.");
    add("-win", "--win", "winlen", true, "<int>", none(), "Window length.");
    add("-owin", "--owin", "outwinlen", false, "<int>", none(), "Output window length, if different from -win");
    p.attr("add_argument")("-dropz", "--dropz", nb::arg("dest") = "dropzeros", nb::arg("action") = "store_true",
                           nb::arg("default") = false, nb::arg("help") = "Drop windows with all-zeros vectors.");
    // The allowed versions are not enforced by argparse; run compares the value with the four
    // names after the alerts are read.
    add("-v", "--v", "format_version", true, "<v1|v2|v3|v4>", none(),
        "Input data format: 'v1'=REST-API, 'v2'=dbdump, 'v3'=dbdump-simplified, 'v4'=dbdump-event-severity");
    add("-LD", "--loadDicts", "readdicts", false, "<fn>", none(),
        "Will attempt to read dictionaries from <fn> file (pkl).");
    p.attr("add_argument")("-s", "--silent", nb::arg("dest") = "silent", nb::arg("action") = "store_true",
                           nb::arg("default") = false, nb::arg("help") = "Shh, silent: nothing on standard output.");
    return p;
}

/// Two comma-separated numbers.
std::pair<nb::object, nb::object> two_floats(nb::object text) {
    // Exactly two parts are expected: "0.1,0.2" gives (0.1, 0.2). The range and sum of the numbers
    // are checked by the caller.
    auto parts = unpack(text.attr("split")(","), 2);
    return {global("float")(parts[0]), global("float")(parts[1])};
}

std::string text(nb::handle value) {
    return nb::cast<std::string>(global("str")(value));
}

/// The value of option `flag` converted by `convert` ("int" or "float"), as the program's
/// error when the text is not such a number.
nb::object number_option(const char* flag, nb::handle value, const char* convert) {
    // Only a ValueError, which int() and float() raise for unreadable text, is reworded; other
    // errors pass through unchanged. "-win 1.5" fails here because int() does not parse a decimal
    // text, while "nan" and "inf" are valid for float() and need the separate finite check.
    try {
        return global(convert)(value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, std::string("ERROR: ") + flag + " takes " +
                                    (std::string(convert) == "int" ? "an integer" : "a number") + ", got '" +
                                    text(value) + "'");
    }
}

bool finite(nb::handle x) {
    return truthy(global("np").attr("isfinite")(x));
}

/// The alerts of one alert file: a JSON list or a pickled list of alert objects.
nb::object read_alert_file(nb::handle fn, bool pkl) {
    if (!truthy(global("os").attr("path").attr("exists")(fn)))
        raise(PyExc_ValueError, "ERROR: alert file " + text(fn) + " does not exist.");
    // Binary mode serves both formats: pickle data is bytes, and json.load accepts a file that
    // yields bytes.
    nb::object fh = global("open")(fn, "rb");
    nb::object tmp;
    try {
        // a pickled alert list holds plain values and times: nothing else is resolved
        tmp = closing(fh, [&] {
            return pkl ? restricted_load(
                             fh, kAlertList,
                             "refusing to load '%s' from an alert file: alerts hold plain values and times only")
                       : global("json").attr("load")(fh);
        });
    } catch (nb::python_error& e) {
        // Errors that is_exception does not accept are passed on as they are; the rest become one
        // message naming the file.
        if (!is_exception(e)) throw;
        raise(PyExc_ValueError, "ERROR: cannot read alert file " + text(fn) + ": " + text(e.value()));
    }
    // Valid JSON or pickle data can still have the wrong shape. Checking for a list of
    // dictionaries here lets the filter and the layout check look up fields by name without
    // testing the type again.
    if (!is_list(tmp))
        raise(PyExc_ValueError, "ERROR: alert file " + text(fn) + " holds a " +
                                    kind_of(tmp) + ", not a list of alerts");
    for (nb::handle a : tmp)
        if (!is_dict(a))
            raise(PyExc_ValueError, "ERROR: alert file " + text(fn) + " holds a " +
                                        kind_of(a) +
                                        " where an alert object is expected");
    return tmp;
}

/// The feature file's datasets, written key by key (ids as arrays, never pickled).
void write_feature_file(nb::handle path, nb::handle D) {
    // The storage form is chosen by the key's text, so the key names matter: "X_train_descr" is
    // stored as JSON text, "trainset_info" goes through ids_for_storage, and the others are stored
    // as arrays. Mode "w" replaces what the path held.
    nb::object h5 = global("h5").attr("File")(path, "w", nb::arg("locking") = false);  // the caller holds its lock
    closing(h5, [&] {
        for (nb::handle k : D) {
            nb::object value = D[k];
            if (contains(k, nb::str("descr"))) {
                h5.attr("create_dataset")(k, nb::arg("data") = global("json").attr("dumps")(value));
            } else if (contains(k, nb::str("info"))) {
                h5.attr("create_dataset")(k, nb::arg("data") = ids_for_storage(value));
            } else if (!value.is_none() && nb::len(value) > 0) {
                h5.attr("create_dataset")(k, nb::arg("data") = value);
            }
        }
    });
}

void run(nb::object argv) {
    nb::object np = global("np");
    // Has to come before the sort, because both time-key functions read the options from the
    // module.
    nb::object args = store_in_module("args", parser().attr("parse_args")(argv));
    const bool verbose = !truthy(args.attr("silent"));
    store_in_module("verbose", nb::bool_(verbose));
    nb::object timeres = store_in_module("timeres", number_option("-t", args.attr("timeres"), "float"));
    // float() accepts "nan" and "inf", so finiteness is tested along with the sign. A zero
    // resolution would divide by zero when the grid size is computed.
    if (!finite(timeres) || !lt(nb::int_(0), timeres))
        raise(PyExc_ValueError,
              "ERROR: -t takes a time resolution of more than 0 seconds, got " + text(args.attr("timeres")));
    nb::object winlen = store_in_module("winlen", number_option("-win", args.attr("winlen"), "int"));
    if (lt(winlen, nb::int_(1)))
        raise(PyExc_ValueError, "ERROR: -win takes a window length of at least 1, got " + text(winlen));
    nb::object owinlen = winlen;
    if (!args.attr("outwinlen").is_none()) {
        owinlen = number_option("-owin", args.attr("outwinlen"), "int");
        if (lt(owinlen, winlen))
            raise(PyExc_ValueError,
                  "ERROR: -owin (" + text(owinlen) + ") must not be smaller than -win (" + text(winlen) + ")");
        if (verbose && !eq(owinlen, winlen))
            py_print(nb::str("INFO: Setting the output window length to %d") % nb::make_tuple(owinlen));
    }
    store_in_module("owinlen", owinlen);

    nb::object fof;
    {
        nb::object fh = global("open")(args.attr("infof"), "r");
        // One file name per line, with no trimming or skipping: a blank line is taken as a name
        // without a known extension and ends the run.
        fof = closing(fh, [&] { return fh.attr("read")().attr("splitlines")(); });
    }
    store_in_module("fof", fof);
    if (verbose) py_print(nb::str("INFO: Got %d input files to read from.") % nb::make_tuple(nb::len(fof)));
    nb::list alerts;
    // Stores the list object itself, so the extend calls below also fill the module's copy of the
    // name. After filtering, a different list is bound and has to be stored again.
    store_in_module("alerts", alerts);
    nb::object load_dicts = store_in_module("load_dicts", args.attr("readdicts"));
    nb::object alerts_ofn = store_in_module("alerts_ofn", args.attr("outfn"));
    // An output named feat.h5 gets its codebooks in feat.h5.dicts.json; that file is written only
    // when codebooks are learned.
    nb::object dicts_ofn = store_in_module("dicts_ofn", alerts_ofn + nb::str(".dicts.json"));
    if (!load_dicts.is_none() && !truthy(global("os").attr("path").attr("exists")(load_dicts)))
        raise(PyExc_ValueError,
              nb::cast<std::string>(nb::str("ERROR: loading dicts requested but file %s does not exist.") %
                                    nb::make_tuple(load_dicts)));
    // where every alert came from, to name it in a layout error
    std::unordered_map<PyObject*, std::pair<std::string, std::size_t>> origin;
    for (nb::handle fn : fof) {
        bool pkl = truthy(fn.attr("endswith")(".pkl"));
        if (!pkl && !truthy(fn.attr("endswith")(".json")))
            raise(PyExc_ValueError,
                  nb::cast<std::string>(nb::str("ERROR: donno how to handle this file type: %s") % nb::make_tuple(fn)));
        nb::object tmp = read_alert_file(fn, pkl);
        if (verbose) say("INFO: Read " + std::to_string(nb::len(tmp)) + " alerts from " + text(fn));
        std::size_t i = 0;
        // The key is the object's address, which stays valid because the alerts list holds the
        // objects and the filter passes them on uncopied. Positions count from 0 within each file.
        // If a pickled list contains one object twice, the later position is the one reported.
        for (nb::handle a : tmp) origin[a.ptr()] = {text(fn), i++};
        alerts.attr("extend")(tmp);
    }
    if (verbose) say("INFO: Total alerts: " + std::to_string(nb::len(alerts)));

    nb::object constraints = none();
    if (!args.attr("constraints").is_none()) {
        nb::dict c;
        // "datacenter:mur07, region:eu" becomes {"datacenter": "mur07", "region": "eu"}, with
        // blanks around names and values removed. Each token must split at the colon into two
        // parts, and a field given twice keeps its last value.
        for (nb::handle token : args.attr("constraints").attr("split")(",")) {
            auto parts = unpack(token.attr("strip")().attr("split")(":"), 2);
            nb::object field = parts[0].attr("strip")(), value = parts[1].attr("strip")();
            if (nb::len(field) == 0 || nb::len(value) == 0)
                raise(PyExc_ValueError,
                      "ERROR: -C takes fieldname:substring pairs, got '" + text(token.attr("strip")()) + "'");
            c[field] = value;
        }
        constraints = c;
        if (verbose) {
            say("INFO: User-supplied constraints: " + text(c));
            say("INFO: Now filtering alerts...");
        }
        // Called only when constraints exist, so the deep-copy branch is not taken and the
        // addresses in origin still match.
        alerts = nb::borrow<nb::list>(global("filter_alerts")(alerts, constraints, nb::bool_(verbose)));
        store_in_module("alerts", alerts);
    }
    store_in_module("constraints", constraints);
    // Later steps read the first and last timestamp, so an empty list must stop the run here.
    if (nb::len(alerts) == 0)
        raise(PyExc_ValueError, constraints.is_none() ? "ERROR: the alert files hold no alerts"
                                                      : "ERROR: no alert satisfies the -C constraints");

    if (verbose) say("INFO: Sorting alerts by timestamp...");
    nb::object version = args.attr("format_version");
    bool v1 = eq(version, nb::str("v1"));
    // Comes before the layout check, whose field list would treat an unknown name like v4.
    if (!v1 && !eq(version, nb::str("v2")) && !eq(version, nb::str("v3")) && !eq(version, nb::str("v4")))
        raise(PyExc_ValueError,
              "ERROR: unknown input format... -v takes v1, v2, v3 or v4, got " + repr_string(version));
    const std::string format = nb::cast<std::string>(version);
    // Runs after filtering, so alerts removed by -C are not held to the layout, and before
    // sorting, because the sort keys read the time field without checking it. Missing codebooks
    // mean learning, which widens the set of required fields.
    for (nb::handle a : alerts) {
        std::string why = layout_fault(a, format, load_dicts.is_none(), args.attr("timefield"));
        if (why.empty()) continue;
        auto from = origin.find(a.ptr());
        std::string where = from == origin.end() ? "an alert"
                                                 : "alert " + std::to_string(from->second.second) + " of " +
                                                       from->second.first;
        std::string id =
            contains(a, nb::str("id")) ? " (id " + nb::cast<std::string>(global("repr")(a[nb::str("id")])) + ")" : "";
        raise(PyExc_ValueError, "ERROR: " + where + id + " " + why +
                                    "; format " + format + " reads the layout that --help describes");
    }
    nb::object key = global(v1 ? "_v1_time_key" : "_epoch_time_key");
    // Sorts in place, so the list stored in the module is ordered too. The sort is stable and
    // alerts with equal times keep their reading order. The grid span and the time-ordered
    // partitions below both depend on ascending order.
    alerts.attr("sort")(nb::arg("key") = key);

    auto [rd, rt] = two_floats(args.attr("rdevtest"));
    // Comparisons with NaN are false, so the range tests alone would let it pass; finiteness is
    // therefore tested first. A pair such as "0.6,0.5" is refused because dev and test together
    // would need more windows than exist.
    if (!finite(rd) || !finite(rt) || lt(rd, nb::int_(0)) || lt(rt, nb::int_(0)) || lt(nb::int_(1), rd + rt))
        raise(PyExc_ValueError,
              "ERROR: -r takes two fractions of at least 0 whose sum is at most 1, got " + text(args.attr("rdevtest")));
    store_in_module("rd", rd);
    store_in_module("rt", rt);
    if (verbose) py_print(nb::str("INFO: Ratio dev=%f / test=%f") % nb::make_tuple(rd, rt));

    if (verbose) say("INFO: Encoding features...");
    nb::object fe = store_in_module(
        "fe", global("appAdapterFerrowFeatures")(nb::arg("feature_version") = version, nb::arg("verbose") = verbose));
    // the codebook file is written with the feature file, once the whole run has succeeded
    if (!load_dicts.is_none())
        fe.attr("load")(load_dicts);
    else
        fe.attr("fit")(nb::arg("alerts") = alerts);
    // Encoding needs the codebooks, so it follows the load or fit above. The three results are the
    // code vectors, the alert ids and the description of the encoded fields.
    auto encoded = unpack(fe.attr("encode")(nb::arg("alerts") = alerts), 3);
    nb::object alert_feavecs = store_in_module("alert_feavecs", encoded[0]);
    nb::object alert_ids = store_in_module("alert_ids", encoded[1]);
    nb::object descr = store_in_module("alert_encoding_descr", encoded[2]);
    // From here on, position i means the same alert in the vectors, the ids and the timestamps; a
    // differing count would pair vectors with the wrong times.
    check_assert(nb::len(alert_feavecs) == nb::len(alerts));
    nb::list stamps;
    for (nb::handle a : alerts)
        stamps.append(v1 ? v1_time_key(nb::borrow(a)) : global("float")(epoch_time_key(nb::borrow(a))));
    store_in_module("alert_timestamps", stamps);
    // The grid spans the alerts' times whole: refused before anything of it is made when it
    // would hold more points than the bound.
    const double first = nb::cast<double>(stamps[0]), last = nb::cast<double>(stamps[nb::len(stamps) - 1]);
    // Counts both end points: a span of 90 seconds at a resolution of 60 gives ceil(1.5) + 1 = 3
    // points, and alerts that all share one time give 1.
    const double points = std::ceil((last - first) / nb::cast<double>(timeres)) + 1;
    // Written as a negated comparison so that a NaN count would be refused as well as one that is
    // too large or infinite.
    if (!(points <= MAX_GRID_POINTS))
        raise(PyExc_ValueError,
              nb::cast<std::string>(
                  nb::str("ERROR: the alerts' times span {:.0f} seconds, from {} to {}, which at -t {} is "
                          "{:.0f} grid points; at most {:,.0f} are made (give a coarser -t or leave the "
                          "far alerts out)")
                      .attr("format")(last - first, stamps[0], stamps[nb::len(stamps) - 1], args.attr("timeres"),
                                      points, MAX_GRID_POINTS)));
    // Each field's size doubles as its padding code, and the declared size grows by one to make
    // room for it. A field ("discrete", 12) is padded with 12 and described as ("discrete", 13),
    // covering codes 0 to 12.
    nb::list zero_pad_code, new_descr;
    for (nb::handle pair : descr) {
        zero_pad_code.append(pair[nb::int_(1)]);
        new_descr.append(nb::make_tuple(pair[nb::int_(0)], pair[nb::int_(1)] + nb::int_(1)));
    }
    store_in_module("zero_pad_code", zero_pad_code);
    store_in_module("new_alert_encoding_descr", new_descr);

    nb::object TS = global("timeStampedToTimeEquidistant");
    nb::object ts2te = store_in_module(
        "ts2te", TS(nb::arg("time_resolution") = timeres, nb::arg("padding_object") = zero_pad_code,
                    nb::arg("bucket_assignment_func") = TS.attr("_min_distance_bucket_assignment_function"),
                    nb::arg("reconciliation_func") = TS.attr("_default_reconciliation_function"),
                    nb::arg("verbose") = verbose));
    // Turns the irregularly timed vectors into an evenly spaced sequence. The third result gives,
    // for each grid slot, the position of the alert it came from or the padding marker, and is
    // what leads back to the ids later. The drop threshold is twice the window length, so 20 for
    // windows of 10.
    auto regridded =
        unpack(ts2te.attr("transform")(nb::arg("events") = alert_feavecs, nb::arg("timestamp_list") = stamps,
                                       nb::arg("drop_n_consecutive_paddings") = nb::int_(2) * winlen),
               3);
    nb::object feavecs = store_in_module("feavecs", regridded[0]);
    store_in_module("feavecs_timestamps", regridded[1]);
    nb::object origidx = store_in_module("feavecs_origidx", regridded[2]);

    if (verbose) say("INFO: Windowing features...");
    nb::object TW = global("timeEquidistantToWindowed");
    nb::object te2win = store_in_module(
        "te2win", TW(nb::arg("wlen") = winlen, nb::arg("padding_mode") = TW.attr("PADDING_MODE_TAILPADDING"),
                     nb::arg("verbose") = verbose));
    // Uses the same padding code as the re-gridding, so padding added at the end of a window looks
    // like padding in an empty grid slot.
    nb::object winfeavecs = store_in_module(
        "winfeavecs", te2win.attr("fit")(feavecs, nb::arg("zeroobj") = zero_pad_code,
                                         nb::arg("dropz") = nb::bool_(truthy(args.attr("dropzeros")))));
    // Asked for after fit, since the indexes describe the windows that fit has just made: for each
    // window slot, its grid position or the padding marker.
    nb::object indexes = store_in_module("winfeavecs_indexes", te2win.attr("getOriginalIndexes")());
    nb::object M = TW.attr("PADDING_INDEX_MARKER");
    // Padding slots have no grid position, so their marker is swapped for the index one past the
    // end, where the marker itself is appended before the lookup. With origidx [0, M, 1] and
    // indexes [2, M], aux is [2, 3], the extended array is [0, M, 1, M] and orig_idx becomes [1,
    // M].
    nb::object aux = store_in_module("aux", np.attr("where")(np.attr("equal")(indexes, M), nb::len(origidx), indexes));
    nb::object orig_idx = store_in_module("winfeavecs_orig_idx", np.attr("append")(origidx, M)[aux]);
    // The same step once more, from alert positions to ids. Markers now stem either from window
    // padding or from grid slots without an alert. For ids [a1, b2] and orig_idx [1, M], aux2 is
    // [1, 2] and the slots receive b2 and the marker.
    nb::object aux2 =
        store_in_module("aux2", np.attr("where")(np.attr("equal")(orig_idx, M), nb::len(alert_ids), orig_idx));
    nb::object orig_ids = store_in_module("winfeavecs_orig_ids", np.attr("append")(alert_ids, M)[aux2]);

    if (verbose) say("INFO: Partitioning...");
    nb::object D = store_in_module("D", global("partition_features")(winfeavecs, rd, rt, nb::bool_(verbose)));
    // Stores the enlarged sizes, because the windows contain the padding codes that the original
    // description does not cover.
    D[global("TRAINSET_DESCR_KEY")] = new_descr;
    // The integer type is given explicitly because an empty list would otherwise become a float
    // array, which NumPy refuses as an index. Rows of orig_ids line up with the windows, so the
    // partition's range selects the ids of its own samples.
    D[global("TRAINSET_UNQID")] =
        orig_ids[np.attr("asarray")(nb::list(nb::object(D[global("TRAINSET_SIMID")])), nb::arg("dtype") = "int64")];
    // A partition without a simid entry is passed over; partition_features produces none for the
    // meta set.
    for (auto [simid, unqid] : {std::pair{"DEVSET_SIMID", "DEVSET_UNQID"}, std::pair{"METASET_SIMID", "METASET_UNQID"},
                                std::pair{"TESTSET_SIMID", "TESTSET_UNQID"}})
        if (contains(D, global(simid)))
            D[global(unqid)] =
                orig_ids[np.attr("asarray")(nb::list(nb::object(D[global(simid)])), nb::arg("dtype") = "int64")];

    if (verbose) say("INFO: Saving...");
    const bool learned = load_dicts.is_none();
    // Nothing appears under the final name until commit, so a failure while writing leaves an
    // earlier output file in place.
    OutputTemp feature_tmp(alerts_ofn);
    std::optional<OutputTemp> dicts_tmp;
    if (learned) dicts_tmp.emplace(dicts_ofn);
    write_feature_file(feature_tmp.path(), D);
    // The codebooks are saved and committed before the feature file, so a failure in saving them
    // stops the run while the feature file is still uncommitted. With loaded codebooks there is
    // nothing new to save.
    if (learned) {
        fe.attr("save")(dicts_tmp->path());
        dicts_tmp->commit();
    }
    feature_tmp.commit();
    if (verbose)
        say("INFO: New data saved in " + text(alerts_ofn) +
            " (keys=" + nb::cast<std::string>(nb::str(",").attr("join")(nb::list(D))) + ")");
}

nb::object main_(nb::object argv) {
    // run_cli turns the outcome of run into the exit status. With argv as None, argparse takes the
    // arguments of the process.
    return nb::int_(run_cli([&] { run(argv); }));
}

}  // namespace

VELORA_MODULE(m) {
    // Some values steer storage as well as naming: write_feature_file looks for "descr" and "info"
    // inside them, so changing one of those texts also changes how its dataset is written.
    // partition_features spells its own keys out literally, and they have to stay equal to the
    // values here.
    static const char* keys[][2] = {{"TRAINSET_X_KEY", "X_train"},
                                    {"TRAINSET_Y_KEY", "Y_train"},
                                    {"TRAINSET_Y_ORIG_KEY", "Y_train_original"},
                                    {"TRAINSET_FILENAMES", "trainset_filenames"},
                                    {"TRAINSET_DESCR_KEY", "X_train_descr"},
                                    {"TRAINSET_SIMID", "trainset_simid"},
                                    {"TRAINSET_UNQID", "trainset_info"},
                                    {"DEVSET_X_KEY", "X_dev"},
                                    {"DEVSET_Y_KEY", "Y_dev"},
                                    {"DEVSET_Y_ORIG_KEY", "Y_dev_original"},
                                    {"DEVSET_FILENAMES", "devset_filenames"},
                                    {"DEVSET_SIMID", "devset_simid"},
                                    {"DEVSET_UNQID", "devset_info"},
                                    {"METASET_X_KEY", "X_meta"},
                                    {"METASET_Y_KEY", "Y_meta"},
                                    {"METASET_Y_ORIG_KEY", "Y_meta_original"},
                                    {"METASET_FILENAMES", "metaset_filenames"},
                                    {"METASET_SIMID", "metaset_simid"},
                                    {"METASET_UNQID", "metaset_info"},
                                    {"TESTSET_X_KEY", "X_test"},
                                    {"TESTSET_Y_KEY", "Y_test"},
                                    {"TESTSET_Y_ORIG_KEY", "Y_test_original"},
                                    {"TESTSET_FILENAMES", "testset_filenames"},
                                    {"TESTSET_SIMID", "testset_simid"},
                                    {"TESTSET_UNQID", "testset_info"},
                                    {"X_STDSCALER", "x_stdscalerobj"},
                                    {"INP_STDSCALER", "inp_stdscalerobj"},
                                    {"INP_STDDIMS", "inp_stddims"}};
    for (auto& k : keys) m.set(k[0], nb::str(k[1]));
    // run and its helpers reach these modules by the bound names, such as "np" and "h5", through
    // global().
    m.import("numpy", "np");
    m.import("h5py", "h5");
    m.import("json");
    m.import("argparse");
    m.import("os.path");
    m.import("datetime");
    m.import("collections");
    m.import("pickle");
    m.import_from("copy", {"deepcopy"});
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters",
                  {"timeEquidistantToWindowed", "timeStampedToTimeEquidistant"});
    m.import_from(
        "velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline.app_adapter_ferrow_features",
        {"appAdapterFerrowFeatures"});
    // run calls this function and partition_features through the module by name, so the registered
    // names must match the ones it looks up.
    m.def("filter_alerts", filter_alerts, {"alerts", "constraints", arg("verbose") = true},
          "Retains only alerts complying with the constraint object. constraints: dictionary field to "
          "substring, positive when the alert's field value contains the substring. Returns a new list.");
    m.def("partition_features", partition_features, {"F", "rd", "rt", arg("verbose") = true},
          "F: features array, rd: dev set proportion, rt: test set proportion. Returns a dictionary "
          "with the train, dev and test partitions.");
    // The sort in run fetches its key function under one of these two names, depending on the
    // format version.
    m.def("_v1_time_key", v1_time_key, {"alert"}, "Sort key of a v1 alert: its time as POSIX seconds (UTC).");
    m.def("_epoch_time_key", epoch_time_key, {"alert"}, "Sort key of a v2-v4 alert: its epoch_time entry.");
    m.def("main", main_, {arg("argv") = none()},
          "Run the generator on a command line (default: the process's) and return its exit status: "
          "0, or 1 after a failed run, reported as one \"ERROR: \" line on standard error, with "
          "nothing written. Pickled alert lists may hold plain values and times only.");
}
