// Declared constructors and bodies that carry data, exercised by tests/support/test_constructors.py.
#include "support/velora.h"

using namespace velora;

namespace {

/// The rest of Logged's constructor: what it finds once the arguments are stored.
void log_init(const char* tag, const InitArgs& args) {
    nb::list seen;
    for (std::size_t i = 0; i < args.size(); ++i)
        seen.append(nb::make_tuple(args.name(i), args.value(i), nb::getattr(args.self(), args.name(i))));
    nb::setattr(args.self(), "seen_", seen);
    nb::setattr(args.self(), "tag_", nb::str(tag));
    if (truthy(args["fail"])) raise(PyExc_ValueError, "refused");
}

void ask_undeclared(const InitArgs& args) {
    args["nope"];
}

enum class Op { Add, Mul };

nb::object apply(Op op, nb::object self, nb::object x) {
    return op == Op::Add ? add(self.attr("alpha"), x) : mul(self.attr("alpha"), x);
}

/// Methods whose parameter lists come from a table: name, parameters after self.
struct Summing {
    const char* name;
    const char* params;
};
constexpr Summing kSumming[] = {{"pair", "a b"}, {"triple", "a b c"}};

/// The arguments after self as (name, value) pairs, and self's alpha.
nb::object summed(const InitArgs& args) {
    nb::list seen;
    for (std::size_t i = 0; i < args.size(); ++i) seen.append(nb::make_tuple(args.name(i), args.value(i)));
    return nb::make_tuple(args.self().attr("alpha"), seen, args["a"]);
}

}  // namespace

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator"});
    Class(m, "Plain", {global("BaseEstimator")}, "Stores its parameters.")
        .def_init({"self", "alpha", arg("items") = nb::list(), kwonly("mode") = "fast", varkw("options")},
                  "Build a Plain.")
        .def("added", with_data(apply, Op::Add), {"self", "x"}, "alpha + x")
        .def("multiplied", with_data(apply, Op::Mul), {"self", "x"}, "alpha * x")
        .finish();
    Class summing(m, "Summing", {}, "Methods read from a table.");
    summing.def_init({"self", arg("alpha") = 1});
    for (const Summing& row : kSumming) {
        Params params = {"self"};
        for (const std::string& name : split_fields(row.params, ' ')) params.push_back(arg(name.c_str()) = 0);
        summing.def_args(row.name, summed, params, row.name);
    }
    summing.finish();
    Class(m, "Logged", {}, "Runs a body once its arguments are stored.")
        .def_init({"self", arg("alpha") = 1, arg("fail") = false}, with_data(log_init, "logged"))
        .finish();
    Class(m, "Asking", {}, "Asks its arguments for a parameter it does not declare.")
        .def_init({"self"}, ask_undeclared)
        .finish();
}
