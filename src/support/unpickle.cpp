#include "support/unpickle.h"

#include "support/keep.h"
#include "support/unpickle_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

namespace velora {

namespace {

// ---- tuples the file nests or shares -----------------------------------------------

// Hashing or comparing a tuple walks it as a tree: a tuple nested a few thousand deep overflows
// the interpreter's stack, one whose parts are shared (t1 = (t0, t0), t2 = (t1, t1), ...) takes
// 2**depth steps. Each tuple (and frozenset) the stream makes is measured once, when made.
constexpr long long kMaxTupleDepth = 1000;
constexpr long long kMaxTupleSpan = 10'000'000;

/// (depth, span) of a tuple or frozenset: span counts the tuples and frozensets reached when it
/// is walked as a tree. Known ones come from `spans` (id -> (object, depth, span)).
std::pair<long long, long long> measure(nb::handle obj, nb::dict spans, int guard) {
    nb::object key = nb::int_(reinterpret_cast<std::uintptr_t>(obj.ptr()));
    if (spans.contains(key)) {
        nb::object known = spans[key];
        return {nb::cast<long long>(item(known, 1)), nb::cast<long long>(item(known, 2))};
    }
    if (guard > 64) refuse_loading("tuples nested deeper than the stream made them");
    long long depth = 1, span = 1;
    for (nb::handle child : obj) {
        if (!PyTuple_CheckExact(child.ptr()) && !PyFrozenSet_CheckExact(child.ptr())) continue;
        auto [d, w] = measure(child, spans, guard + 1);
        depth = std::max(depth, d + 1);
        span = std::min(span + w, kMaxTupleSpan + 1);
    }
    if (depth > kMaxTupleDepth)
        refuse_loading("a tuple nested " + std::to_string(depth) + " deep: hashing it would overflow the stack");
    if (span > kMaxTupleSpan)
        refuse_loading("a tuple spanning more than " + std::to_string(kMaxTupleSpan) +
                       " tuples through shared parts: hashing or comparing it would not end");
    spans[key] = nb::make_tuple(obj, depth, span);
    return {depth, span};
}

/// Measures what is on top of the stack when it is a tuple or a frozenset.
void measure_top(nb::handle self) {
    nb::object stack = self.attr("stack");
    if (!is_exact_list(stack) || nb::len(stack) == 0) return;
    nb::object top = item(stack, -1);
    if (!PyTuple_CheckExact(top.ptr()) && !PyFrozenSet_CheckExact(top.ptr())) return;
    nb::object spans = nb::getattr(self, "_spans", nb::none());
    if (spans.is_none()) {
        spans = nb::dict();
        nb::setattr(self, "_spans", spans);
    }
    measure(top, nb::borrow<nb::dict>(spans), 0);
}

/// The opcode `name` of pickle's Python unpickler, then the measure of what it made.
template <const char* Name> void measured(nb::handle self) {
    nb::module_::import_("pickle").attr("_Unpickler").attr(Name)(self);
    measure_top(self);
}
constexpr char kLoadTuple[] = "load_tuple", kLoadTuple1[] = "load_tuple1", kLoadTuple2[] = "load_tuple2",
               kLoadTuple3[] = "load_tuple3", kLoadFrozenset[] = "load_frozenset";

nb::object python_unpickler() {
    return nb::module_::import_("pickle").attr("_Unpickler");
}

nb::list stack_of(nb::handle self) {
    nb::object stack = self.attr("stack");
    if (!is_exact_list(stack)) refuse_loading("a pickle whose stack is broken");
    return nb::borrow<nb::list>(stack);
}

void checked_build(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) < 2) return python_unpickler().attr("load_build")(self), void();
    nb::object state = item(stack, -1), inst = item(stack, -2);
    check_build_state(inst, state);
    python_unpickler().attr("load_build")(self);
    nb::object restored = nb::getattr(self, "_restored", nb::none());
    if (!restored.is_none()) restored(inst);
}

void checked_reduce(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) >= 2) check_call(item(stack, -2), item(stack, -1), nb::handle());
    python_unpickler().attr("load_reduce")(self);
    measure_top(self);
}

void checked_newobj(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) >= 2) check_call(item(stack, -2), item(stack, -1), nb::handle());
    python_unpickler().attr("load_newobj")(self);
    measure_top(self);
}

void checked_newobj_ex(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) >= 3) check_call(item(stack, -3), item(stack, -2), item(stack, -1));
    python_unpickler().attr("load_newobj_ex")(self);
    measure_top(self);
}

void checked_instantiate(nb::handle self, nb::handle klass, nb::handle args) {
    check_call(klass, nb::tuple(nb::borrow(args)), nb::handle());
    python_unpickler().attr("_instantiate")(self, klass, args);
    measure_top(self);
}

[[noreturn]] void no_persistent_ids(nb::handle, nb::handle) {
    refuse_loading("a persistent id");
}

/// load(): the pickle's object; a stream the opcodes cannot read (an unknown opcode, a memo
/// index never put, a stack emptied too soon) is an UnpicklingError as in pickle's C unpickler.
nb::object checked_load(nb::handle self) {
    try {
        return python_unpickler().attr("load")(self);
    } catch (nb::python_error& e) {
        nb::object struct_error = nb::module_::import_("struct").attr("error");
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_IndexError) && !e.matches(struct_error)) throw;
        std::string text = "Refusing to load a malformed pickle (" + nb::cast<std::string>(nb::type_name(e.type())) +
                           ": " + nb::cast<std::string>(nb::str(e.value())) + ")";
        raise_from(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str(text.c_str()), e);
    }
}

// ---- reading the stream ---------------------------------------------------------------

/// Bytes read at most at once: a length the stream announces (BINBYTES8, FRAME, ...) is read
/// piece by piece, so what is allocated is what the file holds, not what it claims.
constexpr long long kReadPiece = 1 << 20;

nb::object reader_read(nb::handle self, long long n) {
    nb::object file = self.attr("_file");
    if (n < 0 || n <= kReadPiece) return file.attr("read")(n);
    nb::list pieces;
    while (n > 0) {
        nb::object piece = file.attr("read")(std::min(n, kReadPiece));
        long long got = static_cast<long long>(nb::len(piece));
        if (got == 0) break;
        pieces.append(piece);
        n -= got;
    }
    return nb::bytes("", 0).attr("join")(pieces);
}

nb::object reader_readline(nb::handle self) {
    return self.attr("_file").attr("readline")();
}

/// The file an unpickler reads, read in bounded pieces.
nb::object bounded_reader(nb::handle file) {
    static nb::handle reader_type;
    if (!reader_type) {
        nb::dict ns;
        ns["read"] = nb::cpp_function(reader_read, nb::is_method());
        ns["readline"] = nb::cpp_function(reader_readline, nb::is_method());
        ns["__slots__"] = nb::make_tuple("_file");
        reader_type = keep(nb::module_::import_("builtins").attr("type")("BoundedReader", nb::make_tuple(), ns));
    }
    nb::object reader = reader_type();
    nb::setattr(reader, "_file", file);
    return reader;
}

void bounded_init(nb::handle self, nb::handle file) {
    python_unpickler().attr("__init__")(self, bounded_reader(file));
}

/// BYTEARRAY8: the bytes read first (bounded by the file), then copied into the bytearray
/// (pickle's own loader allocates the announced length before reading).
void bounded_bytearray8(nb::handle self) {
    nb::object size = nb::module_::import_("struct").attr("unpack")("<Q", self.attr("read")(8));
    nb::object data = self.attr("read")(item(size, 0));
    if (!eq(nb::int_(nb::len(data)), item(size, 0))) refuse_loading("a pickle whose data is truncated");
    self.attr("append")(nb::module_::import_("builtins").attr("bytearray")(data));
}

/// find_class of the base itself: a subclass says what it admits.
[[noreturn]] void no_globals(nb::handle, nb::handle module, nb::handle name) {
    refuse_loading("'" + nb::cast<std::string>(nb::str(module)) + "." + nb::cast<std::string>(nb::str(name)) +
                   "': no global is admitted");
}

/// _restored of the file loaders' unpicklers: state that would open paths later is reset.
void reset_restored(nb::handle, nb::handle obj) {
    std::string said = reset_path_state(obj);
    if (!said.empty()) warn(said, PyExc_UserWarning);
}

/// An Unpickler subclass for `file` whose find_class admits the table's globals of `loader`.
nb::object unpickler(nb::handle file, unsigned loader, const std::string& refusal) {
    nb::object error = nb::module_::import_("pickle").attr("UnpicklingError");
    auto find_class = [loader, refusal](nb::handle module, nb::handle name) -> nb::object {
        return find_admitted(loader, module, name, refusal);
    };
    auto persistent_load = [refusal, error](nb::handle) -> nb::object {
        raise(error, nb::str(refusal_text(refusal, "a persistent id").c_str()));
    };
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    nb::dict ns;
    ns["find_class"] = staticmethod(nb::cpp_function(find_class));
    ns["persistent_load"] = staticmethod(nb::cpp_function(persistent_load));
    ns["_restored"] = nb::cpp_function(reset_restored, nb::is_method());
    nb::object cls = nb::module_::import_("builtins")
                         .attr("type")("RestrictedUnpickler", nb::make_tuple(restricted_unpickler_base()), ns);
    return cls(file);
}

}  // namespace

nb::handle restricted_unpickler_base() {
    static nb::handle base;
    if (base) return base;
    nb::module_ pickle = nb::module_::import_("pickle");
    nb::dict dispatch = nb::borrow<nb::dict>(python_unpickler().attr("dispatch").attr("copy")());
    auto opcode = [&](const char* name) { return item(pickle.attr(name), 0); };
    dispatch[opcode("BUILD")] = nb::cpp_function(checked_build);
    dispatch[opcode("REDUCE")] = nb::cpp_function(checked_reduce);
    dispatch[opcode("NEWOBJ")] = nb::cpp_function(checked_newobj);
    dispatch[opcode("NEWOBJ_EX")] = nb::cpp_function(checked_newobj_ex);
    dispatch[opcode("BYTEARRAY8")] = nb::cpp_function(bounded_bytearray8);
    dispatch[opcode("TUPLE")] = nb::cpp_function(measured<kLoadTuple>);
    dispatch[opcode("TUPLE1")] = nb::cpp_function(measured<kLoadTuple1>);
    dispatch[opcode("TUPLE2")] = nb::cpp_function(measured<kLoadTuple2>);
    dispatch[opcode("TUPLE3")] = nb::cpp_function(measured<kLoadTuple3>);
    dispatch[opcode("FROZENSET")] = nb::cpp_function(measured<kLoadFrozenset>);
    nb::dict ns;
    ns["dispatch"] = dispatch;
    ns["__module__"] = "velora_ts_libs";
    ns["__doc__"] = "Unpickler that restores only what the file's own bytes bound (see restricted_unpickler_base).";
    ns["_instantiate"] = nb::cpp_function(checked_instantiate, nb::is_method());
    ns["persistent_load"] = nb::cpp_function(no_persistent_ids, nb::is_method());
    ns["find_class"] = nb::cpp_function(no_globals, nb::is_method());
    ns["load"] = nb::cpp_function(checked_load, nb::is_method());
    ns["__init__"] = nb::cpp_function(bounded_init, nb::is_method());
    base = keep(nb::module_::import_("builtins").attr("type")("RestrictedUnpicklerBase",
                                                             nb::make_tuple(python_unpickler()), ns));
    return base;
}

nb::object restricted_load(nb::handle file, unsigned loader, const std::string& refusal) {
    return unpickler(file, loader, refusal).attr("load")();
}

nb::object restricted_loads(nb::handle data, unsigned loader, const std::string& refusal) {
    return restricted_load(nb::module_::import_("io").attr("BytesIO")(data), loader, refusal);
}

}  // namespace velora
