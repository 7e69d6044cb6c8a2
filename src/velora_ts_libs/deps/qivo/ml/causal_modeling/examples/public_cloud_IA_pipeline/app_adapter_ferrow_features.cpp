// The alert encoder: learns frequency-floored codebooks from alert records (dictionaries
// of fields) and turns every alert into a vector of integer codes in one of four feature
// versions. Codebooks are stored as JSON.
#include "support/files.h"
#include "support/unpickle.h"
#include "support/velora.h"
#include "support/keep.h"

#include <string>
#include <vector>

using namespace velora;

namespace {

// Learning and encoding meet in the master dictionary, a dict of codebooks kept on the instance as
// encoder_dicts. fit builds it by counting field values, load reads it from a file and save writes
// it out, so one of fit, load or the constructor argument must supply it before encode runs.
// encode then picks the per-version function by feature_version, calls it once per alert and
// stacks the rows into arrays with the ids and a per-column description. Learning and encoding
// must cut and tokenise values in the same way, or lookups miss and fall to the null code.
nb::handle Encoder;  // the class
// Process-wide flag, so the model lookup and the possible extension of nltk's search path happen
// at most once after a success.
bool punkt_ready = false;


/// The code of `entry` in codebook d, or d's null code (its number of entries).
nb::object encode_via_dict(nb::object entry, nb::object d) {
    if (contains(d, entry)) return d[entry];
    // Real codes run from 0 to len(d) - 1, so len(d) is the first free number. With the book {a:
    // 0, b: 1}, an unknown c gets 2.
    return nb::int_((Py_ssize_t)nb::len(d));
}

// Describes one column by its number of distinct codes: the entries plus one for the null code, so
// a book of 2 entries gives ("discrete", 3).
nb::object descr_pair(nb::handle d) {
    return nb::make_tuple(nb::str("discrete"), nb::int_((Py_ssize_t)nb::len(d) + 1));
}

/// nltk's word tokeniser needs the punkt_tab model; where none is installed, the untrained
/// English model shipped with this module serves (an installed model is found first).
void ensure_punkt() {
    if (punkt_ready) return;
    nb::object data = nb::module_::import_("nltk.data");
    try {
        data.attr("find")("tokenizers/punkt_tab/english/");
    } catch (nb::python_error& e) {
        // Only nltk's "resource not found" error leads to the fallback. Any other error passes on
        // and leaves punkt_ready false, so the next call tries again.
        if (!e.matches(PyExc_LookupError)) throw;
        nb::object path = nb::module_::import_("os.path");
        nb::object here = path.attr("dirname")(path.attr("abspath")(this_module().attr("__file__")));
        // Appending, not prepending, keeps the directories already on nltk's path ahead of the
        // shipped one.
        data.attr("path").attr("append")(path.attr("join")(here, "nltk_data"));
    }
    punkt_ready = true;
}

/// Word tokens of s; every token holding a digit becomes "$NUM".
nb::object my_tokenize(nb::object s) {
    ensure_punkt();
    nb::list out;
    for (nb::handle tok : global("word_tokenize")(s)) {
        // Collapsing numbers lets alerts that differ only in a figure share one codebook entry:
        // "disk 91 full" and "disk 7 full" both become the tokens disk, $NUM, full.
        out.append(has_digit(tok) ? nb::str("$NUM") : nb::borrow(tok));
    }
    return out;
}

// Keeps the first n characters through a Python slice, so a shorter text comes back whole and no
// length check is needed.
nb::object cut(nb::handle text, int n) {
    return text[nb::slice(none(), nb::int_(n), none())];
}

// Builds the key of the text codebook. The cut comes after tokenising, so the limit counts the
// characters of the normalised text, with "$NUM" taking four. generate_lookup_dicts and the
// encoders both go through here, which keeps their keys equal.
nb::object text_string(nb::handle value, nb::handle text_preproc_fct) {
    nb::object joined = nb::str(" ").attr("join")(text_preproc_fct(value));
    return cut(joined, nb::cast<int>(global("TEXTFIELD_TAKE_NCHARS")));
}

// Collects one alert's codes and, on request, the matching column descriptions. The order of the
// add calls is the column order, and each code must be passed with the book it came from, or codes
// and descr no longer describe the same column.
struct Codes {
    nb::list codes, descr;
    bool with_descr;
    void add(nb::handle code, nb::handle d) {
        codes.append(code);
        if (with_descr) descr.append(descr_pair(d));
    }
    // The return shape depends on with_descr: a pair (codes, descr) or the bare list of codes.
    // generate_static_features relies on both.
    nb::object result() const { return with_descr ? nb::object(nb::make_tuple(codes, descr)) : nb::object(codes); }
};

/// The resource codes: first segment cut; second whole and cut; third whole and cut
/// (`all_five` false stops after the second segment). Missing segments get null codes.
void resource_codes(nb::handle alert, nb::handle books, bool all_five, Codes& c) {
    // Five books are required even when only the first three are read, since generate_lookup_dicts
    // makes all five for each version. Their contents are not checked: an empty resource book
    // gives code 0 for any segment.
    check_assert(nb::len(books) == 5 && contains(alert, nb::str("resource")));
    nb::object segs = alert[nb::str("resource")].attr("split")(".");
    int n = nb::cast<int>(global("RESOURCEFIELD_TAKE_NCHARS"));
    // Splitting a text on "." yields at least one part, so segment 0 exists even for an empty
    // resource. Parts after the third are ignored.
    std::size_t k = nb::len(segs);
    c.add(encode_via_dict(cut(segs[nb::int_(0)], n), books[nb::int_(0)]), books[nb::int_(0)]);
    for (int s = 1; s <= (all_five ? 2 : 1); ++s) {
        // Segment s has its whole-value book at 2s - 1 and its cut book at 2s: books 1 and 2 for s
        // = 1, 3 and 4 for s = 2. With a cut of 3, "abcd.efgh" looks up abc, efgh and efg, then
        // gets two null codes.
        nb::object whole = books[nb::int_(2 * s - 1)], short_ = books[nb::int_(2 * s)];
        if (k > (std::size_t)s) {
            nb::object seg = segs[nb::int_(s)];
            c.add(encode_via_dict(seg, whole), whole);
            c.add(encode_via_dict(cut(seg, n), short_), short_);
        } else {
            // A missing segment still fills its two columns, so rows have the same length whatever
            // the depth of the resource name.
            c.add(nb::int_((Py_ssize_t)nb::len(whole)), whole);
            c.add(nb::int_((Py_ssize_t)nb::len(short_)), short_);
        }
    }
}

// Gives 8 codes in a fixed order: service, five resource codes, event, text. Changing the order
// changes the meaning of the columns for users of the encoded arrays.
nb::object encode_v1(nb::object alert, nb::object master_dict, nb::object text_preproc_fct, nb::object generate_descr) {
    Codes c{{}, {}, truthy(generate_descr)};
    nb::object sd = master_dict[nb::str("service")], rd = master_dict[nb::str("resource")],
               ed = master_dict[nb::str("event")], td = master_dict[nb::str("text")];
    check_assert(nb::len(sd) > 0 && contains(alert, nb::str("service")));
    // The service field is a sequence of which only the first item counts; generate_lookup_dicts
    // learns from that same item.
    c.add(encode_via_dict(alert[nb::str("service")][nb::int_(0)], sd), sd);
    resource_codes(alert, rd, true, c);
    check_assert(nb::len(ed) > 0 && contains(alert, nb::str("event")));
    c.add(encode_via_dict(alert[nb::str("event")], ed), ed);
    check_assert(nb::len(td) > 0 && contains(alert, nb::str("text")));
    c.add(encode_via_dict(text_string(alert[nb::str("text")], text_preproc_fct), td), td);
    return c.result();
}

/// v2, v3 and v4: the walked keys, then the resource codes, then (v2) the text.
nb::object encode_walk(nb::handle alert, nb::handle master_dict, nb::handle text_preproc_fct, nb::handle generate_descr,
                       std::initializer_list<const char*> keys, const char* format, bool all_five, bool text) {
    Codes c{{}, {}, truthy(generate_descr)};
    for (const char* key : keys) {
        nb::object k = nb::str(key);
        // The codebooks, not the alert, decide whether the timedelta column exists. Once the book
        // is there, an alert without the field is an error, since skipping it would make that row
        // shorter than the others.
        if (std::string(key) == "timedelta" && !contains(master_dict, k)) continue;
        nb::object book = master_dict[k];
        if (!contains(alert, k))
            raise(PyExc_RuntimeError, std::string("ERROR: the key '") + key + "' (needed for format " + format +
                                          ") not found in the alert object");
        // With an empty book each value would get code 0, a column that carries no information, so
        // encoding stops here. fit makes the same check earlier with a fuller message.
        check_assert(nb::len(book) > 0);
        nb::object value = alert[k];
        if (std::string(key) == "service") value = value[nb::int_(0)];
        c.add(encode_via_dict(value, book), book);
    }
    resource_codes(alert, master_dict[nb::str("resource")], all_five, c);
    if (text) {
        nb::object td = master_dict[nb::str("text")];
        check_assert(nb::len(td) > 0 && contains(alert, nb::str("text")));
        c.add(encode_via_dict(text_string(alert[nb::str("text")], text_preproc_fct), td), td);
    }
    return c.result();
}

// Six walked keys, five resource codes and the text make 12 columns, or 11 when the master
// dictionary has no timedelta book.
nb::object encode_v2(nb::object alert, nb::object md, nb::object fct, nb::object descr) {
    return encode_walk(alert, md, fct, descr, {"region", "datacenter", "service", "event", "severity", "timedelta"},
                       "v2", true, true);
}
// One event code and the first three resource codes make 4 columns. The text function is accepted
// to keep the signature common to all versions but is not called.
nb::object encode_v3(nb::object alert, nb::object md, nb::object fct, nb::object descr) {
    return encode_walk(alert, md, fct, descr, {"event"}, "v3", false, false);
}
nb::object encode_v4(nb::object alert, nb::object md, nb::object fct, nb::object descr) {
    // v4 reports its missing keys under the v2 format name
    return encode_walk(alert, md, fct, descr, {"event", "severity"}, "v2", true, false);
}

// Counts the values and numbers those above the floor from 0 in order of falling frequency. For a
// five times, b three times and c twice, a floor of 2 gives {a: 0, b: 1}, and c is later encoded
// as the null code 2.
nb::object generate_capped_dict(nb::object values, nb::object count_floor, nb::object verbose) {
    check_assert(!lt(count_floor, nb::int_(0)));
    nb::object counts = global("collections").attr("Counter")(values);
    nb::dict book;
    long long code = 0;
    for (nb::handle item : counts.attr("most_common")()) {
        // The comparison is strict: a value seen exactly count_floor times is left out, and a
        // floor of 0 keeps each value seen. The code advances only for kept values, so codes stay
        // gapless, which the null code of encode_via_dict depends on.
        if (lt(count_floor, item[nb::int_(1)])) book[item[nb::int_(0)]] = nb::int_(code++);
    }
    if (truthy(verbose))
        py_print(nb::str("INFO: generate_capped_dict: created a dict with %d entries") % nb::make_tuple(nb::len(book)));
    return book;
}

// Makes the books by version, then adds resource, event and text for all versions, even those
// whose encoder doesn't read the text. Each alert must therefore hold these fields, and for v3
// also region, datacenter, service and severity.
nb::object generate_lookup_dicts(nb::object alerts, nb::object encoder_version, nb::object count_floor,
                                 nb::object verbose) {
    // Taken from the class at call time, so the learner uses whatever generate_capped_dict the
    // class holds then.
    nb::object capped = global("appAdapterFerrowFeatures").attr("generate_capped_dict");
    auto values = [&](const char* key, bool first_item) {
        nb::list out;
        for (nb::handle a : alerts) {
            nb::object v = a[nb::str(key)];
            out.append(first_item ? nb::object(v[nb::int_(0)]) : v);
        }
        return out;
    };
    nb::dict master;
    if (eq(encoder_version, nb::str("v1"))) {
        master["service"] = capped(values("service", true), 0);
        master["event"] = capped(values("event", false), 0);
    } else if (eq(encoder_version, nb::str("v2")) || eq(encoder_version, nb::str("v3")) ||
               eq(encoder_version, nb::str("v4"))) {
        for (const char* key : {"region", "datacenter", "service", "event", "severity", "timedelta"}) {
            // The first alert alone decides whether timedelta is learned. If it has the field,
            // values() reads it from each alert, so a later one without it fails. An empty list of
            // alerts already fails at this index.
            if (std::string(key) == "timedelta" && !contains(alerts[nb::int_(0)], nb::str(key))) continue;
            master[key] = capped(values(key, std::string(key) == "service"), count_floor, nb::arg("verbose") = verbose);
        }
        // Replaces the timedelta book made in the loop, so its floor is 1, not count_floor: a
        // value needs two occurrences to get a code.
        if (contains(alerts[nb::int_(0)], nb::str("timedelta")))
            master["timedelta"] = capped(values("timedelta", false), 1, nb::arg("verbose") = verbose);
    } else {
        raise(PyExc_ValueError,
              nb::cast<std::string>(nb::str("ERROR: unsupported encoder format %s") % nb::make_tuple(encoder_version)));
    }
    int n = nb::cast<int>(global("RESOURCEFIELD_TAKE_NCHARS"));
    // One list of values per resource book, in the layout resource_codes reads: first segment cut,
    // then whole and cut for the second and the third. The two functions must change together.
    nb::list segs[5];
    for (nb::handle a : alerts) {
        nb::object parts = a[nb::str("resource")].attr("split")(".");
        std::size_t k = nb::len(parts);
        segs[0].append(cut(parts[nb::int_(0)], n));
        // Absent segments add nothing, so they do not count as a value of their own; encoding
        // gives them the null code.
        for (int s = 1; s <= 2; ++s)
            if (k > (std::size_t)s) {
                segs[2 * s - 1].append(parts[nb::int_(s)]);
                segs[2 * s].append(cut(parts[nb::int_(s)], n));
            }
    }
    nb::list resource;
    // A segment needs at least six occurrences to enter its book, whatever count_floor is.
    for (auto& seg : segs) resource.append(capped(seg, 5, nb::arg("verbose") = verbose));
    master["resource"] = resource;
    // Sets the event book anew with floor 0, replacing the one made above, so for v2 to v4
    // count_floor has no effect on events. needed_codebooks states the same floor.
    master["event"] = capped(values("event", false), 0, nb::arg("verbose") = verbose);
    nb::object tokenize = global("appAdapterFerrowFeatures").attr("my_tokenize");
    nb::list texts;
    for (nb::handle a : alerts) texts.append(text_string(a[nb::str("text")], tokenize));
    master["text"] = capped(texts, 10, nb::arg("verbose") = verbose);
    return master;
}

void init(nb::object self, nb::object feature_version, nb::object verbose, nb::object encoder_dicts, nb::tuple argv,
          nb::dict kwargs) {
    // super_ gets the class defined here, not the type of self; with the latter, a subclass
    // instance would find this same __init__ again and recurse without end.
    super_(Encoder, self).attr("__init__")(*argv, **kwargs);
    nb::dict table;
    nb::object cls = global("appAdapterFerrowFeatures");
    // Insertion order shows in the error text below, which lists the supported versions as
    // v4,v3,v2,v1. The functions are read from the class, so they are called without self.
    for (const char* v : {"v4", "v3", "v2", "v1"})
        table[v] = cls.attr(("encode_one_ferrow_alert_" + std::string(v)).c_str());
    nb::setattr(self, "version_to_func_map", table);
    if (!contains(table, feature_version))
        raise(PyExc_ValueError,
              "ERROR: requested feature version " + nb::cast<std::string>(global("str")(feature_version)) +
                  " is not supported (supported versions: " +
                  nb::cast<std::string>(nb::str(",").attr("join")(table)) + ")");
    nb::setattr(self, "feature_version", feature_version);
    nb::setattr(self, "verbose", verbose);
    nb::setattr(self, "verbose_prefix", self.type().attr("__name__"));
    nb::setattr(self, "encoder_dicts", encoder_dicts);
}

/// The codebooks a version's record encoder reads by key, which must not be empty, with the
/// frequency floor each is learned with (-1: the learner's `count_floor`).
struct Needed {
    const char* field;
    // Used only for the wording of fit's error; the real floors are set in generate_lookup_dicts,
    // and a change there must be repeated here.
    int floor;
};
// The resource books are left out because the encoders accept them empty. Any version other than
// v1, v2 and v3 gets v4's list.
std::vector<Needed> needed_codebooks(const std::string& version) {
    if (version == "v1") return {{"service", 0}, {"event", 0}, {"text", 10}};
    if (version == "v2")
        return {{"region", -1},   {"datacenter", -1}, {"service", -1}, {"event", 0},
                {"severity", -1}, {"timedelta", 1},   {"text", 10}};
    if (version == "v3") return {{"event", 0}};
    return {{"event", 0}, {"severity", -1}};
}

nb::object fit(nb::object self, nb::object alerts) {
    // Not passed to the learner: it repeats the default of generate_lookup_dicts so that the
    // message can name the floor. If that default changes, this number must follow.
    nb::object count_floor = nb::int_(200);
    nb::object d = self.attr("generate_lookup_dicts")(nb::arg("alerts") = alerts,
                                                      nb::arg("encoder_version") = self.attr("feature_version"),
                                                      nb::arg("verbose") = self.attr("verbose"));
    // a codebook without entries cannot encode its field: say so now, not as a bare
    // assertion of the encoder after the codebooks have been stored
    std::string version = nb::cast<std::string>(nb::str(self.attr("feature_version")));
    // For example, 150 alerts in format v4 always stop here: no severity can occur more than 200
    // times, so its book is empty.
    for (const Needed& n : needed_codebooks(version)) {
        // A missing book is passed over, which is the case of timedelta when the first alert lacks
        // it.
        if (!contains(d, nb::str(n.field)) || nb::len(nb::object(d[n.field])) > 0) continue;
        std::string floor = n.floor < 0 ? nb::cast<std::string>(nb::str(count_floor)) : std::to_string(n.floor);
        raise(PyExc_ValueError, "ERROR: no value of the field '" + std::string(n.field) + "' occurs more than " +
                                    floor + " times in the " + std::to_string(nb::len(alerts)) +
                                    " alerts (the frequency floor of its codebook), so its codebook is empty and the "
                                    "alerts cannot be encoded in format " +
                                    version);
    }
    // Set only after the checks, so a failed fit leaves the previous codebooks in place.
    nb::setattr(self, "encoder_dicts", d);
    return d;
}

// Goes through the attribute of self, so a subclass that overrides generate_static_features
// changes encode as well.
nb::object encode(nb::object self, nb::object alerts, nb::object id_field) {
    return self.attr("generate_static_features")(alerts, nb::arg("id_field") = id_field);
}

nb::object get_encoder_params(nb::object self) {
    return self.attr("encoder_dicts");
}

std::string prefix(nb::handle self) {
    return nb::cast<std::string>(nb::str(self.attr("verbose_prefix")));
}

[[noreturn]] void unsupported_handle(nb::handle self, nb::handle f) {
    raise(PyExc_ValueError, prefix(self) + " (ERROR): unsupported handle type " +
                                nb::cast<std::string>(nb::str(f.type())));
}

// A JSON object's keys are texts: a codebook that holds other keys (integer severities,
// real time deltas, truth values, None) is written as usual and, to give its keys their
// types back, once more as a list of [key, code] pairs under TYPED_KEYS, the file's last
// member. Files without that member load as they always did.
const char* const TYPED_KEYS = "__typed_keys__";

bool text_keys_only(nb::handle book) {
    for (nb::handle k : book)
        if (!is_str(k)) return false;
    return true;
}

nb::object key_code_pairs(nb::handle book) {
    nb::list pairs;
    for (nb::handle item : book.attr("items")()) pairs.append(nb::list(item));
    return pairs;
}

/// The master dictionary as it is written: itself, or a copy that ends with TYPED_KEYS.
nb::object with_typed_keys(nb::handle d) {
    // Only a dict can take the extra member; anything else goes to the JSON writer as it is.
    if (!is_dict(d)) return nb::borrow(d);
    nb::dict typed;
    for (auto [field, value] : nb::borrow<nb::dict>(d)) {
        if (is_dict(value)) {
            // A severity book {3: 0, 5: 1} would come back from JSON with the keys "3" and "5",
            // and lookups of the integers would miss. It is therefore also kept as [[3, 0], [5,
            // 1]].
            if (!text_keys_only(value)) typed[field] = key_code_pairs(value);
        } else if (is_list(value)) {
            nb::list per_book;
            bool any = false;
            for (nb::handle book : value) {
                bool typed_book = is_dict(book) && !text_keys_only(book);
                // None holds the place of a book whose keys are all texts, so positions match the
                // list of books when restore_typed_keys walks both.
                per_book.append(typed_book ? key_code_pairs(book) : none());
                any = any || typed_book;
            }
            if (any) typed[field] = per_book;
        }
    }
    if (nb::len(typed) == 0) return nb::borrow(d);
    // The extra member goes into a shallow copy, so the dictionary in use by the encoder does not
    // gain a field that is not a codebook.
    nb::dict out = nb::borrow<nb::dict>(nb::borrow<nb::dict>(d).attr("copy")());
    out[TYPED_KEYS] = typed;
    return out;
}

nb::object codebook_from_pairs(nb::handle pairs, nb::handle self, nb::handle field) {
    nb::dict book;
    bool ok = is_list(pairs);
    if (ok)
        for (nb::handle pair : pairs) {
            // Python's bool is a subclass of int, so true and false need their own test to be
            // refused as codes. The loop stops at the first bad pair, and the half-filled book is
            // dropped by the raise below.
            ok = is_list(pair) && nb::len(pair) == 2 && is_int(pair[nb::int_(1)]) && !is_bool(pair[nb::int_(1)]);
            if (!ok) break;
            book[pair[nb::int_(0)]] = pair[nb::int_(1)];
        }
    if (!ok)
        raise(PyExc_ValueError, prefix(self) + " (ERROR): malformed codebook file: the typed keys of '" +
                                    nb::cast<std::string>(nb::str(field)) + "' are not a list of [key, code] pairs");
    return book;
}

/// The master dictionary read from a codebook file, its codebooks' keys of their own types again.
nb::object restore_typed_keys(nb::object d, nb::handle self) {
    if (!is_dict(d) || !contains(d, nb::str(TYPED_KEYS))) return d;
    // Popped, not just read, so that the helper member does not stay among the codebooks and a
    // later save can build it afresh.
    nb::object typed = d.attr("pop")(TYPED_KEYS);
    if (!is_dict(typed))
        raise(PyExc_ValueError,
              prefix(self) + " (ERROR): malformed codebook file: " + TYPED_KEYS + " is not an object");
    for (auto [field, pairs] : nb::borrow<nb::dict>(typed)) {
        nb::object value = contains(d, field) ? nb::object(d[field]) : none();
        // Two shapes are accepted, mirroring with_typed_keys: a single book with its pairs, or a
        // list of books with a list of equal length. Any other combination is refused, since the
        // pairs could not be assigned to a book.
        if (is_dict(value)) {
            d[field] = codebook_from_pairs(pairs, self, field);
        } else if (is_list(value) && is_list(pairs) && nb::len(pairs) == nb::len(value)) {
            for (std::size_t i = 0; i < nb::len(value); ++i)
                if (!pairs[nb::int_(i)].is_none())
                    value[nb::int_(i)] = codebook_from_pairs(pairs[nb::int_(i)], self, field);
        } else {
            raise(PyExc_ValueError, prefix(self) + " (ERROR): malformed codebook file: the typed keys of '" +
                                        nb::cast<std::string>(nb::str(field)) + "' have no codebook to go with");
        }
    }
    return d;
}

/// Writes what json.dump(encoder_dicts, f, indent=4) writes (with the typed keys, when
/// any); the text is made before any file is opened, so a codebook that cannot be written
/// leaves no file behind.
void save(nb::object self, nb::object f) {
    nb::object d = self.attr("encoder_dicts");
    if (d.is_none())
        raise(PyExc_RuntimeError, prefix(self) + " (ERROR): Save request failed. Encoder parameters not set.");
    // The handle is judged by having a write method, then by being a text. This comes before
    // serialising, so a wrong argument is reported first.
    bool stream = nb::hasattr(f, "write");
    if (!stream && !is_str(f)) unsupported_handle(self, f);
    // Opening with "w" truncates an existing file, so making the text first also keeps an older
    // codebook file intact when serialising fails.
    nb::object text = global("json").attr("dumps")(with_typed_keys(d), nb::arg("indent") = 4);
    if (stream) {
        // A stream belongs to the caller and is not closed here.
        f.attr("write")(text);
        return;
    }
    nb::object fh = global("open")(f, "w");
    closing(fh, [&] { fh.attr("write")(text); });
}

/// A legacy codebook file: the pickled master dictionary, plain values only (numpy scalars
/// admitted as keys); a pickle that refers to anything else is refused before it runs.
nb::object load_legacy_codebooks(nb::handle fh, nb::handle name) {
    return restricted_load(fh, kCodebook,
                           "refusing to load '%s' from the codebook file " + nb::cast<std::string>(nb::str(name)) +
                               ": codebooks hold plain values only");
}

/// JSON codebook files, or legacy pickled ones (names not ending in "json").
void load(nb::object self, nb::object f) {
    nb::object d;
    // Streams are always read as JSON; the legacy format is reachable only through a file name.
    if (nb::hasattr(f, "read")) {
        d = restore_typed_keys(global("json").attr("load")(f), self);
    } else if (is_str(f)) {
        std::string name = nb::cast<std::string>(f);
        // The test covers the last four characters, needs no dot and respects case: "books.json"
        // is read as JSON, "books.JSON" as a legacy file.
        bool json = name.size() >= 4 && name.compare(name.size() - 4, 4, "json") == 0;
        // Pickles are bytes and need binary mode, while JSON is read as text.
        nb::object fh = global("open")(f, json ? "r" : "rb");
        d = closing(fh, [&] { return json ? global("json").attr("load")(fh) : load_legacy_codebooks(fh, f); });
        if (json)
            d = restore_typed_keys(d, self);
        else if (truthy(self.attr("verbose")))
            py_print(nb::str("WARN: Pickle encoder dict format is obsolete!"));
    } else {
        unsupported_handle(self, f);
    }
    // Reached only when reading and restoring succeeded, so a failed load keeps the codebooks that
    // were set before.
    nb::setattr(self, "encoder_dicts", d);
}

// Returns the code matrix, the ids and the column description, with row i of the codes belonging
// to id i. Three alerts in format v4 give a matrix of 3 rows and 7 columns.
nb::object generate_static_features(nb::object self, nb::object alerts, nb::object id_field) {
    check_assert(is_list(alerts) && nb::len(alerts) > 0);
    nb::object fn = self.attr("version_to_func_map")[self.attr("feature_version")];
    nb::object dicts = self.attr("encoder_dicts");
    nb::object tokenize = global("appAdapterFerrowFeatures").attr("my_tokenize");
    // The description depends on the codebooks alone, so one alert is enough to get it. The first
    // alert is encoded a second time in the loop for its codes.
    nb::object descr = fn(alerts[nb::int_(0)], dicts, tokenize, true)[nb::int_(1)];
    nb::list codes, ids;
    for (nb::handle a : alerts) {
        // Rows have equal length because the encoders fill absent resource segments with null
        // codes and fail on other missing fields; asarray needs this to form a rectangular array.
        codes.append(fn(a, dicts, tokenize, false));
        ids.append(a[id_field]);
    }
    nb::object np = global("np");
    nb::object codes_a = np.attr("asarray")(codes), ids_a = np.attr("asarray")(ids);
    check_assert(nb::len(codes_a) == nb::len(ids_a));
    if (truthy(self.attr("verbose")))
        py_print(nb::str(
            (prefix(self) + " (INFO): Processed " + std::to_string(nb::len(alerts)) + " original alerts").c_str()));
    return nb::make_tuple(codes_a, ids_a, descr);
}

}  // namespace

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters",
                  {"InputAdapterRawToEncoded"});
    m.import("lazy_import");
    m.import("collections");
    m.import("numpy", "np");
    m.import("json");
    m.import("pickle");
    m.set("SERVICE_KEY", nb::str("service"));
    m.set("RESOURCE_KEY", nb::str("resource"));
    m.set("EVENT_KEY", nb::str("event"));
    m.set("TEXT_KEY", nb::str("text"));
    // This limit and the next shape the codebook keys. Codebooks learned with other values would
    // no longer match the keys built while encoding, so a change calls for a new fit.
    m.set("TEXTFIELD_TAKE_NCHARS", nb::int_(30));
    m.set("RESOURCEFIELD_TAKE_NCHARS", nb::int_(3));
    m.set("REGION_KEY", nb::str("region"));
    m.set("DATACENTER_KEY", nb::str("datacenter"));
    m.set("SEVERITY_KEY", nb::str("severity"));
    m.set("TIMEDELTA_KEY", nb::str("timedelta"));
    // The lazy callable puts off importing nltk's tokeniser until the first call, so loading this
    // module does not need it.
    m.set("word_tokenize", global("lazy_import").attr("lazy_callable")("nltk.tokenize.word_tokenize"));

    const char* cls = "appAdapterFerrowFeatures";
    auto q = [&](const char* name) { return std::string(cls) + "." + name; };
    nb::object tokenize =
        function("my_tokenize", my_tokenize, {"s"},
                 "Word tokens of s (nltk), every token holding a digit replaced by \"$NUM\".", q("my_tokenize"));
    nb::object sm = global("staticmethod");
    // Shared by the four version functions, so generate_static_features can call any of them with
    // the same arguments. By default they return bare codes without a description.
    Params encoder_params = {"alert", "master_dict", arg("text_preproc_fct") = tokenize, arg("generate_descr") = false};
    // init hands this handle to super_, so it has to be set before the first instance is created.
    // The version functions are wrapped as static methods so that a call through an instance does
    // not pass self as the alert.
    Encoder = keep(
        Class(m, cls, {global("InputAdapterRawToEncoded")},
              "Extracts multi-one-hot features from JSON-formatted alert records; supports several "
              "feature versions (v1: alerts of the REST interface, v2 and v4: database dumps, v3: "
              "database dumps trimmed for alert prediction). Legacy codebook files (pickles) are read "
              "admitting plain values only.")
            .def("__init__", init,
                 {"self", arg("feature_version") = "v4", arg("verbose") = true, arg("encoder_dicts") = none(),
                  varargs("argv"), varkw("kwargs")})
            .def("fit", fit, {"self", "alerts"}, "Learn the master dictionary from a list of alerts and return it.")
            .def("encode", encode, {"self", "alerts", arg("id_field") = "id"},
                 "Encode a list of alerts: (codes, ids, description).")
            .def("get_encoder_params", get_encoder_params, {"self"}, "The master dictionary (or None).")
            .def("load", load, {"self", "f"}, "Read a master dictionary from a stream or a file name.")
            .def("save", save, {"self", "f"}, "Write the master dictionary as JSON to a stream or a file name.")
            .attr("my_tokenize", sm(tokenize))
            .def_staticmethod("encode_via_dict", encode_via_dict, {"entry", "d"},
                              "The code of entry in codebook d, or d's null code (its number of entries).")
            .attr("encode_one_ferrow_alert_v1",
                  sm(function("encode_one_ferrow_alert_v1", encode_v1, encoder_params,
                              "Encode one alert of the monitoring source's REST interface (8 codes).",
                              q("encode_one_ferrow_alert_v1"))))
            .attr("encode_one_ferrow_alert_v2",
                  sm(function("encode_one_ferrow_alert_v2", encode_v2, encoder_params,
                              "Encode one alert of the database dump (12 codes, 11 without timedelta).",
                              q("encode_one_ferrow_alert_v2"))))
            .attr("encode_one_ferrow_alert_v3", sm(function("encode_one_ferrow_alert_v3", encode_v3, encoder_params,
                                                            "Encode one alert of the trimmed database dump (4 codes).",
                                                            q("encode_one_ferrow_alert_v3"))))
            .attr("encode_one_ferrow_alert_v4",
                  sm(function("encode_one_ferrow_alert_v4", encode_v4, encoder_params,
                              "Encode one alert of the database dump (7 codes).", q("encode_one_ferrow_alert_v4"))))
            .def_staticmethod("generate_capped_dict", generate_capped_dict,
                              {"values", "count_floor", arg("verbose") = true},
                              "Codebook of the values seen more than count_floor times, most frequent first.")
            .def_staticmethod(
                "generate_lookup_dicts", generate_lookup_dicts,
                {"alerts", arg("encoder_version") = "v1", arg("count_floor") = 200, arg("verbose") = true},
                "The master dictionary of codebooks for one feature version.")
            .def("generate_static_features", generate_static_features, {"self", "alerts", arg("id_field") = "id"},
                 "Encode a list of alerts: (codes, ids, description).")
            .finish());
}
