// The product message catalogue: identifiers to English texts that name the
// values passed with them.
#include "support/velora.h"

#include <cstring>
#include <string>

using namespace velora;

namespace {

// Builds a message string from an identifier and positional values. get_message looks the
// identifier up in one constant table, fills the placeholders of the text found, and falls back to
// a generic sentence for an unknown identifier, so a missing entry does not raise an error.
struct Entry {
    const char* id;
    const char* text;  // {k} stands for the k-th positional value
};

// The included fragments supply the entries of this one array, so each must expand to valid Entry
// initialisers.
const Entry kMessages[] = {
#include "catalogue_foundation.inc"
#include "catalogue_features.inc"
#include "catalogue_windows.inc"
#include "catalogue_meta.inc"
#include "catalogue_engine.inc"
#include "catalogue_forecaster.inc"
#include "catalogue_anomaly.inc"
#include "catalogue_causal.inc"
#include "catalogue_imputers.inc"
#include "catalogue_road.inc"
};

// Compares in table order, so the first entry wins if an identifier occurs twice; nullptr means
// unknown.
const char* find_text(const std::string& id) {
    for (const Entry& e : kMessages)
        if (id == e.id) return e.text;
    return nullptr;
}

std::string str_of(nb::handle value) {
    return nb::cast<std::string>(nb::str(value));
}

// Replaces {k} by str(args[k]); a placeholder without a value is kept as it is.
std::string fill(const char* text, const nb::tuple& args) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '{') {
            const char* q = p + 1;
            std::size_t k = 0;
            bool digits = false;
            while (*q >= '0' && *q <= '9') {
                k = k * 10 + std::size_t(*q - '0');
                ++q;
                digits = true;
            }
            // With the single value a, "{0} of {1}" becomes "a of {1}". Braces without digits stay
            // as well.
            if (digits && *q == '}' && k < args.size()) {
                out += str_of(args[k]);
                // Moves to the closing brace, which the loop's increment then passes. Inserted
                // values are not searched for placeholders.
                p = q;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

}  // namespace

static nb::object get_message(nb::tuple args, nb::object message_id) {
    std::string id = message_id.is_none() ? std::string("VELORATSLIBS0000E") : str_of(message_id);
    const char* text = find_text(id);
    std::string body;
    if (text) {
        body = fill(text, args);
    } else {
        // For an unknown identifier X and the values 1 and 2 the result reads "X: Message X with
        // values: 1, 2."
        body = "Message " + id;
        if (args.size()) {
            body += " with values: ";
            for (std::size_t i = 0; i < args.size(); ++i) body += (i ? ", " : "") + str_of(args[i]);
        }
        body += ".";
    }
    return nb::str((id + ": " + body).c_str());
}

VELORA_MODULE(m) {
    Class(m, "Messages", {}, "Product messages by identifier.")
        .def_staticmethod("get_message", get_message, {varargs("args"), kwonly("message_id") = none()},
                          "Return the text of message `message_id`, naming the values passed.")
        .finish();
}
