// Documentation of operators written from their schemas: the operator's
// description, then one entry per hyperparameter (its kind, default and
// description) and the constraints between hyperparameters.
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

/// A short name of the values a property schema allows.
std::string kind_of(nb::handle schema) {
    // The tests run from the most specific keyword to the least: enum, then anyOf, then type, then
    // vadoType. A schema with both an enum and a type is therefore shown by its values. A schema
    // that isn't a dict gives "any".
    if (!is_dict(schema)) return "any";
    if (contains(schema, nb::str("enum"))) {
        std::string out;
        for (nb::handle v : schema["enum"]) {
            if (!out.empty()) out += ", ";
            out += v.is_none() ? "None" : repr_string(v);
        }
        return out;
    }
    if (contains(schema, nb::str("anyOf"))) {
        std::string out;
        // Each alternative is named by recursion, so {"anyOf": [{"type": "number"}, {"enum":
        // [None]}]} becomes "number or None".
        for (nb::handle alt : schema["anyOf"]) {
            if (!out.empty()) out += " or ";
            out += kind_of(alt);
        }
        return out;
    }
    if (contains(schema, nb::str("type"))) {
        std::string t = to_string(schema["type"]);
        // Nested arrays recurse too: an array of arrays of number reads "array of array of
        // number". An array without items stays plain "array".
        if (t == "array" && contains(schema, nb::str("items"))) return "array of " + kind_of(schema["items"]);
        return t;
    }
    if (contains(schema, nb::str("vadoType"))) return to_string(schema["vadoType"]);
    return "any";
}

// The pad goes before the text and after each newline, so continuation lines of a description line
// up under its first line.
std::string indented(const std::string& s, const std::string& pad) {
    std::string out = pad;
    for (char c : s) {
        out += c;
        if (c == '\n') out += pad;
    }
    return out;
}

nb::object set_docstrings(nb::object op) {
    nb::object schemas = op.attr("_schemas");
    std::string doc;
    if (contains(schemas, nb::str("description"))) doc += to_string(schemas["description"]) + "\n";
    nb::object url = schemas.attr("get")("documentation_url");
    if (!url.is_none()) doc += "\nDocumentation: " + to_string(url) + "\n";
    nb::object hp = op.attr("hyperparam_schema")();
    // With "allOf", entry 0 holds the hyperparameters themselves and the later entries hold
    // constraints between them; hyperparam_defaults in operators.cpp relies on the same layout.
    nb::object first = contains(hp, nb::str("allOf")) ? nb::object(hp["allOf"][0]) : hp;
    if (contains(first, nb::str("properties"))) {
        doc += "\nParameters\n----------\n";
        for (auto [name, prop] : nb::borrow<nb::dict>(first["properties"])) {
            doc += to_string(name) + " : " + kind_of(prop);
            if (contains(prop, nb::str("default")))
                doc +=
                    ", default=" + (prop["default"].is_none() ? std::string("None") : repr_string(prop["default"]));
            doc += "\n";
            std::string d = contains(prop, nb::str("description")) ? to_string(prop["description"]) : "";
            while (!d.empty() && d[0] == ' ') d.erase(0, 1);
            if (!d.empty()) doc += indented(d, "    ") + "\n";
        }
    }
    // One entry means parameters without constraints, so the Notes heading needs at least two. The
    // loop then skips entry 0, which is already written out above.
    if (contains(hp, nb::str("allOf")) && nb::len(nb::object(hp["allOf"])) > 1) {
        doc += "\nNotes\n-----\n";
        bool first_note = true;
        for (nb::handle c : hp["allOf"]) {
            if (first_note) {
                first_note = false;
                continue;
            }
            if (contains(c, nb::str("description"))) doc += to_string(c["description"]) + "\n";
        }
    }
    nb::str d(doc.c_str());
    // The text goes on the object and on its type, so help on either finds it. make_operator gives
    // each operator its own class, which keeps this from overwriting another operator's text.
    nb::setattr(op, "__doc__", d);
    nb::setattr(op.type(), "__doc__", d);
    return none();
}

}  // namespace

VELORA_MODULE(m) {
    m.def("set_docstrings", set_docstrings, {"op"},
          "Write the operator's documentation from its schemas (description, hyperparameters with\n"
          "their kinds, defaults and descriptions, constraints between them).");
}
