#include "support/unpickle.h"

#include "support/admitted_globals.h"
#include "support/interrupt.h"
#include "support/keep.h"
#include "support/unpickle_nesting.h"
#include "support/unpickle_rules.h"
#include "support/unpickle_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velora {

namespace {

constexpr int kHighestProtocol = 5;

// ---- the memo -------------------------------------------------------------------------------

/// The objects PUT, BINPUT, LONG_BINPUT and MEMOIZE keep. Indexes come from the file: those
/// near the count of entries live in a vector, any other in a hash map, so a far index costs
/// one entry, not the room up to it.
class Memo {
  public:
    void put(std::uint64_t index, const Held& value) {
        if (index >= dense_.size() && index < 2 * count_ + 1024) dense_.resize(index + 1);
        if (index < dense_.size()) {
            if (!dense_[index].obj.is_valid() && !sparse_.erase(index)) ++count_;
            dense_[index] = value;
            return;
        }
        if (sparse_.insert_or_assign(index, value).second) ++count_;
    }
    const Held* get(std::uint64_t index) const {
        if (index < dense_.size() && dense_[index].obj.is_valid()) return &dense_[index];
        auto at = sparse_.find(index);
        return at == sparse_.end() ? nullptr : &at->second;
    }
    /// The index MEMOIZE gives: the number of entries.
    std::uint64_t size() const { return count_; }

  private:
    std::vector<Held> dense_;
    std::unordered_map<std::uint64_t, Held> sparse_;
    std::uint64_t count_ = 0;
};

// ---- text arguments of protocol 0 ---------------------------------------------------------------

/// The object a C API call made, or an UnpicklingError "<what>" from the ValueError (a bad
/// number, a text that does not decode) it raised.
nb::object argument(PyObject* made, const char* what) {
    if (made) return nb::steal(made);
    nb::python_error e;
    if (!e.matches(PyExc_ValueError)) throw e;
    raise_from(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str(what), e);
}

/// int(text, base) of a number written out (INT, LONG, GET, PUT), as Python reads it.
nb::object integer(std::string_view text, int base) {
    std::string s(text);
    if (s.find('\0') != std::string::npos) unreadable("could not convert string to int");
    return argument(PyLong_FromString(s.c_str(), nullptr, base), "could not convert string to int");
}

/// A memo index written out (GET, PUT); -1 when it is negative or past any memo (2**63).
long long memo_index(std::string_view text) {
    int overflow = 0;
    long long index = PyLong_AsLongLongAndOverflow(integer(text, 10).ptr(), &overflow);
    return overflow || index < 0 ? -1 : index;
}

nb::object ascii_text(std::string_view text, const char* what) {
    return argument(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"), what);
}

/// A line holding a name (GLOBAL, INST): not empty.
std::string_view name_line(PickleStream& in) {
    std::string_view text = in.line();
    if (text.empty()) unreadable("pickle data was truncated");
    return text;
}

nb::object utf8_name(PickleStream& in) {
    std::string_view text = name_line(in);
    return argument(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"),
                    "could not decode a GLOBAL argument");
}

[[noreturn]] void invalid_opcode(int op) {
    char text[40];
    if (0x20 <= op && op <= 0x7e && op != '\'' && op != '\\')
        std::snprintf(text, sizeof text, "invalid load key, '%c'.", op);
    else
        std::snprintf(text, sizeof text, "invalid load key, '\\x%02x'.", op);
    unreadable(text);
}

// ---- calls and states ------------------------------------------------------------------------

/// obj.__setstate__ when it has one (any error but AttributeError raised), else an invalid object.
nb::object setstate_of(nb::handle obj) {
    PyObject* method = PyObject_GetAttrString(obj.ptr(), "__setstate__");
    if (method) return nb::steal(method);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

/// BUILD: inst.__setstate__(state), or the state dict into inst.__dict__ and the slot state
/// (the second of a pair) set as attributes.
void set_state(nb::handle inst, nb::handle state) {
    if (nb::object setstate = setstate_of(inst); setstate.is_valid()) {
        setstate(state);
        return;
    }
    nb::handle dict_state = state, slot_state;
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        dict_state = PyTuple_GET_ITEM(state.ptr(), 0);
        slot_state = PyTuple_GET_ITEM(state.ptr(), 1);
    }
    if (!dict_state.is_none()) {
        if (!PyDict_Check(dict_state.ptr())) unreadable("state is not a dictionary");
        nb::object target = inst.attr("__dict__");
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict_state.ptr(), &at, &key, &value)) {
            PyObject* name = Py_NewRef(key);
            if (PyUnicode_CheckExact(name)) PyUnicode_InternInPlace(&name);  // as attribute names are
            nb::object held = nb::steal(name);
            if (PyObject_SetItem(target.ptr(), held.ptr(), value) != 0) throw nb::python_error();
        }
    }
    if (slot_state.is_valid()) {
        if (!PyDict_Check(slot_state.ptr())) unreadable("slot state is not a dictionary");
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(slot_state.ptr(), &at, &key, &value))
            if (PyObject_SetAttr(inst.ptr(), key, value) != 0) throw nb::python_error();
    }
}

/// Whether `obj` is one of the arguments (or keyword values) it was returned from.
bool among(nb::handle obj, nb::handle args, nb::handle kwargs) {
    if (PyTuple_Check(args.ptr()))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
            if (PyTuple_GET_ITEM(args.ptr(), i) == obj.ptr()) return true;
    if (kwargs.is_valid() && PyDict_Check(kwargs.ptr())) {
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &at, &key, &value))
            if (value == obj.ptr()) return true;
    }
    return false;
}

// ---- the opcode engine ------------------------------------------------------------------------

/// One load(): the opcodes of a pickle run over a stack, marks and memo of its own, every call
/// and state checked by the rules (unpickle_rules.h), every object's nesting kept (Nesting).
class Engine {
  public:
    Engine(nb::handle self, nb::handle file)
        : self_(self), in_(file), find_class_(self.attr("find_class")),
          restored_(nb::getattr(self, "_restored", nb::none())) {}

    nb::object load();

  private:
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    [[noreturn]] void underflow() const {
        unreadable(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found");
    }
    /// Pops the last mark: where its items start.
    std::size_t marker() {
        if (marks_.empty()) unreadable("could not find MARK");
        std::size_t mark = marks_.back();
        marks_.pop_back();
        return mark;
    }
    void push(nb::object obj, std::int32_t node) { stack_.push_back(Held{std::move(obj), node}); }
    void push_leaf(PyObject* made) {
        if (!made) throw nb::python_error();
        push(nb::steal(made), Nesting::kLeaf);
    }
    Held pop() {
        if (stack_.size() <= fence()) underflow();
        Held top = std::move(stack_.back());
        stack_.pop_back();
        return top;
    }
    /// Drops what the stack held from `from` on.
    void drop_from(std::size_t from);
    /// Lets go of an object the engine used up (a call's arguments, a state).
    void used_up(Held& held) {
        held.obj.reset();
        nesting_.let_go(held.node);
    }

    /// A container made of the items from `start` on (TUPLE, LIST, DICT, FROZENSET), which
    /// replaces them; `make` builds it from the items.
    template <class Make> void make_of(std::size_t start, bool tuple, Make make);
    Held pop_tuple(std::size_t start);
    void push_global(nb::handle module, nb::handle name);
    /// Pushes what a call returned: it holds what its arguments hold.
    void push_result(nb::object result, const Held& args, const Held* kwargs);
    void reduce();
    void new_object(bool with_kwargs);
    void instantiate(const Held& cls, Held args);
    void build();
    void append_items(std::ptrdiff_t start);
    void set_items(std::ptrdiff_t start);
    void add_items();
    void put(std::uint64_t index) {
        if (stack_.size() <= fence()) underflow();
        memo_.put(index, stack_.back());
    }
    void get(std::uint64_t index);
    void persistent(nb::handle pid);

    nb::handle self_;
    PickleStream in_;
    nb::object find_class_, restored_;
    std::vector<Held> stack_;
    std::vector<std::size_t> marks_;
    Memo memo_;
    Nesting nesting_;
};

void Engine::drop_from(std::size_t from) {
    while (stack_.size() > from) {
        Held held = std::move(stack_.back());
        stack_.pop_back();
        used_up(held);
    }
}

template <class Make> void Engine::make_of(std::size_t start, bool tuple, Make make) {
    if (start < fence() || start > stack_.size()) underflow();
    const Held* items = stack_.data() + start;
    std::size_t n = stack_.size() - start;
    Nesting::Plan plan = nesting_.plan(items, n, tuple);
    nb::object made = make(items, n);
    std::int32_t node = nesting_.made(made, plan, items, n);
    stack_.resize(start);
    push(std::move(made), node);
}

Held Engine::pop_tuple(std::size_t start) {
    make_of(start, true, [](const Held* items, std::size_t n) {
        nb::object t = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
        if (!t.is_valid()) throw nb::python_error();
        for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(items[i].obj.ptr()));
        return t;
    });
    Held top = std::move(stack_.back());
    stack_.pop_back();
    return top;
}

void Engine::push_global(nb::handle module, nb::handle name) {
    // A global outlives the load (its module holds it) and is printed by name: what it comes to
    // hold is not freed or printed with what holds it, so it counts as a leaf.
    push(find_class_(module, name), Nesting::kLeaf);
}

void Engine::push_result(nb::object result, const Held& args, const Held* kwargs) {
    std::int32_t node = nesting_.adopt(result, 1);
    nb::handle keywords = kwargs ? nb::handle(kwargs->obj) : nb::handle();
    if (node >= 0 && !result.is(args.obj)) {
        if (among(result, args.obj, keywords)) {
            // it returned one of its arguments: that one does not hold itself, the others it may
            for (nb::handle a : nb::borrow<nb::tuple>(args.obj))
                if (!a.is(result)) nesting_.hold(node, nesting_.adopt(a, 1), 1);
            if (keywords.is_valid())
                for (auto [k, v] : nb::borrow<nb::dict>(keywords))
                    if (!v.is(result)) nesting_.hold(node, nesting_.adopt(v, 1), 1);
        } else {
            nesting_.hold(node, args.node, 0);
            if (kwargs) nesting_.hold(node, kwargs->node, 0);
        }
    }
    push(std::move(result), node);
}

void Engine::reduce() {
    Held args = pop(), func = pop();
    check_call(func.obj, args.obj, nb::handle());
    nb::object result = nb::steal(PyObject_CallObject(func.obj.ptr(), args.obj.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    push_result(std::move(result), args, nullptr);
    used_up(args);
    used_up(func);
}

void Engine::new_object(bool with_kwargs) {
    Held kwargs;
    if (with_kwargs) kwargs = pop();
    Held args = pop(), cls = pop();
    check_call(cls.obj, args.obj, with_kwargs ? nb::handle(kwargs.obj) : nb::handle());
    std::string op = with_kwargs ? "NEWOBJ_EX" : "NEWOBJ";
    if (!PyType_Check(cls.obj.ptr())) unreadable(op + " class argument must be a type, not " + type_name(cls.obj));
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.obj.ptr());
    if (!type->tp_new) unreadable(op + " class argument '" + type->tp_name + "' doesn't have __new__");
    if (!PyTuple_Check(args.obj.ptr())) unreadable(op + " args argument must be a tuple, not " + type_name(args.obj));
    if (with_kwargs && !PyDict_Check(kwargs.obj.ptr()))
        unreadable(op + " kwargs argument must be a dict, not " + type_name(kwargs.obj));
    nb::object result = nb::steal(type->tp_new(type, args.obj.ptr(), with_kwargs ? kwargs.obj.ptr() : nullptr));
    if (!result.is_valid()) throw nb::python_error();
    push_result(std::move(result), args, with_kwargs ? &kwargs : nullptr);
    used_up(args);
    used_up(kwargs);
    used_up(cls);
}

/// OBJ and INST: cls(*args), or cls.__new__(cls) for a class given no arguments and no
/// __getinitargs__.
void Engine::instantiate(const Held& cls, Held args) {
    check_call(cls.obj, args.obj, nb::handle());
    nb::object result;
    if (PyTuple_GET_SIZE(args.obj.ptr()) == 0 && PyType_Check(cls.obj.ptr())) {
        PyObject* initargs = PyObject_GetAttrString(cls.obj.ptr(), "__getinitargs__");
        if (!initargs && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        if (!initargs) result = cls.obj.attr("__new__")(cls.obj);
        Py_XDECREF(initargs);
    }
    if (!result.is_valid()) {
        result = nb::steal(PyObject_CallObject(cls.obj.ptr(), args.obj.ptr()));
        if (!result.is_valid()) throw nb::python_error();
    }
    push_result(std::move(result), args, nullptr);
    used_up(args);
}

void Engine::build() {
    if (stack_.size() < fence() + 2) underflow();
    Held state = pop();
    Held inst = stack_.back();
    check_build_state(inst.obj, state.obj);
    // an instance's attributes live in a dict of their own: a level; any other state is taken
    // apart by its __setstate__ (an array's state tuple, a pair of dicts), so the instance holds
    // what it holds
    nesting_.hold(inst.node, state.node, PyDict_CheckExact(state.obj.ptr()) ? 1 : 0);
    set_state(inst.obj, state.obj);
    used_up(state);
    if (!restored_.is_none()) restored_(inst.obj);
}

void Engine::append_items(std::ptrdiff_t start) {
    std::ptrdiff_t len = static_cast<std::ptrdiff_t>(stack_.size());
    if (start > len || start <= static_cast<std::ptrdiff_t>(fence())) underflow();
    if (start == len) return;
    nb::object target = stack_[start - 1].obj;
    std::int32_t node = stack_[start - 1].node;
    for (std::ptrdiff_t i = start; i < len; ++i) nesting_.hold(node, stack_[i].node, 1);
    if (PyList_CheckExact(target.ptr())) {
        for (std::ptrdiff_t i = start; i < len; ++i)
            if (PyList_Append(target.ptr(), stack_[i].obj.ptr()) != 0) throw nb::python_error();
    } else if (nb::object extend = nb::getattr(target, "extend", nb::none()); !extend.is_none()) {
        nb::list items;
        for (std::ptrdiff_t i = start; i < len; ++i) items.append(stack_[i].obj);
        extend(items);
    } else {
        nb::object append = target.attr("append");
        for (std::ptrdiff_t i = start; i < len; ++i) append(stack_[i].obj);
    }
    stack_.resize(start);
}

void Engine::set_items(std::ptrdiff_t start) {
    std::ptrdiff_t len = static_cast<std::ptrdiff_t>(stack_.size());
    if (start > len || start <= static_cast<std::ptrdiff_t>(fence())) underflow();
    if (start == len) return;
    if ((len - start) % 2 != 0) unreadable("odd number of items for SETITEMS");
    nb::object target = stack_[start - 1].obj;
    std::int32_t node = stack_[start - 1].node;
    for (std::ptrdiff_t i = start; i < len; ++i) nesting_.hold(node, stack_[i].node, 1);
    bool dict = PyDict_CheckExact(target.ptr());
    for (std::ptrdiff_t i = start; i < len; i += 2) {
        PyObject *key = stack_[i].obj.ptr(), *value = stack_[i + 1].obj.ptr();
        if ((dict ? PyDict_SetItem(target.ptr(), key, value) : PyObject_SetItem(target.ptr(), key, value)) != 0)
            throw nb::python_error();
    }
    stack_.resize(start);
}

void Engine::add_items() {
    std::size_t start = marker(), len = stack_.size();
    if (start > len || start <= fence()) underflow();
    if (start == len) return;
    nb::object target = stack_[start - 1].obj;
    std::int32_t node = stack_[start - 1].node;
    for (std::size_t i = start; i < len; ++i) nesting_.hold(node, stack_[i].node, 1);
    if (PySet_Check(target.ptr())) {
        for (std::size_t i = start; i < len; ++i)
            if (PySet_Add(target.ptr(), stack_[i].obj.ptr()) != 0) throw nb::python_error();
    } else {
        nb::object add = target.attr("add");
        for (std::size_t i = start; i < len; ++i) add(stack_[i].obj);
    }
    stack_.resize(start);
}

void Engine::get(std::uint64_t index) {
    const Held* held = memo_.get(index);
    if (!held) unreadable("Memo value not found at index " + std::to_string(index));
    stack_.push_back(*held);
}

void Engine::persistent(nb::handle pid) {
    nb::object obj = self_.attr("persistent_load")(pid);
    std::int32_t node = nesting_.adopt(obj, 0);
    push(std::move(obj), node);
}

nb::object Engine::load() {
    int op = in_.opcode();
    if (op < 0) raise(PyExc_EOFError, "Ran out of input");
    for (std::uint32_t count = 1;; op = in_.opcode(), ++count) {
        if (op < 0) unreadable("pickle data was truncated");
        if ((count & 0xffff) == 0) check_signals();
        switch (op) {
            case '.': {  // STOP
                Held value = pop();
                in_.finish();
                return std::move(value.obj);
            }
            case 0x80: {  // PROTO
                int proto = static_cast<unsigned char>(*in_.read(1));
                if (proto > kHighestProtocol) unreadable("unsupported pickle protocol: " + std::to_string(proto));
                break;
            }
            case 0x95:  // FRAME
                in_.frame(in_.count(8));
                break;

            // ---- values ----
            case 'N':
                push(nb::none(), Nesting::kLeaf);
                break;
            case 0x88:
                push(nb::bool_(true), Nesting::kLeaf);
                break;
            case 0x89:
                push(nb::bool_(false), Nesting::kLeaf);
                break;
            case 'J': {  // BININT: 4 bytes, signed
                std::int32_t v = static_cast<std::int32_t>(in_.count(4));
                push_leaf(PyLong_FromLong(v));
                break;
            }
            case 'K':
                push_leaf(PyLong_FromLong(static_cast<long>(in_.count(1))));
                break;
            case 'M':
                push_leaf(PyLong_FromLong(static_cast<long>(in_.count(2))));
                break;
            case 0x8a:    // LONG1
            case 0x8b: {  // LONG4: a signed count of little-endian two's complement bytes
                long long size = op == 0x8a ? static_cast<long long>(in_.count(1))
                                            : static_cast<std::int32_t>(in_.count(4));
                if (size < 0) unreadable("LONG pickle has negative byte count");
                const char* p = in_.read(static_cast<std::uint64_t>(size));
                push_leaf(size == 0 ? PyLong_FromLong(0)
                                    : _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(p),
                                                            static_cast<std::size_t>(size), 1, 1));
                break;
            }
            case 'I': {  // INT: a number written out, "00"/"01" for False/True
                std::string_view text = in_.line();
                if (text == "00" || text == "01")
                    push(nb::bool_(text == "01"), Nesting::kLeaf);
                else
                    push(integer(text, 0), Nesting::kLeaf);
                break;
            }
            case 'L': {  // LONG: a number written out, perhaps ending in 'L'
                std::string_view text = in_.line();
                if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
                push(integer(text, 0), Nesting::kLeaf);
                break;
            }
            case 'F': {  // FLOAT: float(text)
                std::string_view text = in_.line();
                nb::bytes written(text.data(), text.size());
                push(argument(PyFloat_FromString(written.ptr()), "could not convert string to float"), Nesting::kLeaf);
                break;
            }
            case 'G': {  // BINFLOAT: 8 bytes, big-endian
                double v = PyFloat_Unpack8(in_.read(8), 0);
                if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
                push_leaf(PyFloat_FromDouble(v));
                break;
            }
            case 'C':
            case 'B':
            case 0x8e: {  // SHORT_BINBYTES, BINBYTES, BINBYTES8
                std::uint64_t n = in_.count(op == 'C' ? 1 : op == 'B' ? 4 : 8);
                push(in_.take(n, false), Nesting::kLeaf);
                break;
            }
            case 0x96:  // BYTEARRAY8
                push(in_.take(in_.count(8), true), Nesting::kLeaf);
                break;
            case 'U':
            case 'T': {  // SHORT_BINSTRING, BINSTRING: a Python 2 str, ASCII text
                std::uint64_t n = in_.count(op == 'U' ? 1 : 4);
                push(ascii_text(std::string_view(in_.read(n), n), "could not decode a BINSTRING argument as ASCII"),
                     Nesting::kLeaf);
                break;
            }
            case 'S': {  // STRING: a quoted, escaped Python 2 str
                std::string_view text = in_.line();
                if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"'))
                    unreadable("the STRING opcode argument must be quoted");
                nb::bytes quoted(text.data() + 1, text.size() - 2);
                nb::object raw;
                try {
                    raw = item(nb::module_::import_("codecs").attr("escape_decode")(quoted), 0);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    raise_from(nb::module_::import_("pickle").attr("UnpicklingError"),
                               nb::str("could not decode a STRING argument"), e);
                }
                std::string_view bytes(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
                push(ascii_text(bytes, "could not decode a STRING argument as ASCII"), Nesting::kLeaf);
                break;
            }
            case 'V': {  // UNICODE: raw-unicode-escape text
                std::string_view text = in_.line();
                push(argument(PyUnicode_DecodeRawUnicodeEscape(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr),
                              "could not decode a UNICODE argument"),
                     Nesting::kLeaf);
                break;
            }
            case 0x8c:
            case 'X':
            case 0x8d: {  // SHORT_BINUNICODE, BINUNICODE, BINUNICODE8: UTF-8, lone surrogates kept
                std::uint64_t n = in_.count(op == 0x8c ? 1 : op == 'X' ? 4 : 8);
                const char* p = in_.read(n);
                push(argument(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "surrogatepass"),
                              "could not decode a BINUNICODE argument"),
                     Nesting::kLeaf);
                break;
            }

            // ---- containers ----
            case ')':
                push(nb::tuple(), Nesting::kLeaf);
                break;
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
                std::size_t n = static_cast<std::size_t>(op - 0x84);
                if (stack_.size() < n) underflow();
                stack_.push_back(pop_tuple(stack_.size() - n));
                break;
            }
            case 't':
                stack_.push_back(pop_tuple(marker()));
                break;
            case ']':
                make_of(stack_.size(), false, [](const Held*, std::size_t) { return nb::object(nb::list()); });
                break;
            case '}':
                make_of(stack_.size(), false, [](const Held*, std::size_t) { return nb::object(nb::dict()); });
                break;
            case 0x8f:  // EMPTY_SET
                make_of(stack_.size(), false, [](const Held*, std::size_t) { return nb::object(nb::set()); });
                break;
            case 'l':
                make_of(marker(), false, [](const Held* items, std::size_t n) {
                    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
                    if (!list.is_valid()) throw nb::python_error();
                    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, Py_NewRef(items[i].obj.ptr()));
                    return list;
                });
                break;
            case 'd': {
                std::size_t start = marker();
                if ((stack_.size() - start) % 2 != 0) unreadable("odd number of items for DICT");
                make_of(start, false, [](const Held* items, std::size_t n) {
                    nb::dict dict;
                    for (std::size_t i = 0; i < n; i += 2)
                        if (PyDict_SetItem(dict.ptr(), items[i].obj.ptr(), items[i + 1].obj.ptr()) != 0)
                            throw nb::python_error();
                    return nb::object(dict);
                });
                break;
            }
            case 0x91:  // FROZENSET
                make_of(marker(), true, [](const Held* items, std::size_t n) {
                    nb::list values;
                    for (std::size_t i = 0; i < n; ++i) values.append(items[i].obj);
                    nb::object set = nb::steal(PyFrozenSet_New(values.ptr()));
                    if (!set.is_valid()) throw nb::python_error();
                    return set;
                });
                break;
            case 'a':  // APPEND
                if (stack_.size() < fence() + 2) underflow();
                append_items(static_cast<std::ptrdiff_t>(stack_.size()) - 1);
                break;
            case 'e':  // APPENDS
                append_items(static_cast<std::ptrdiff_t>(marker()));
                break;
            case 's':  // SETITEM
                set_items(static_cast<std::ptrdiff_t>(stack_.size()) - 2);
                break;
            case 'u':  // SETITEMS
                set_items(static_cast<std::ptrdiff_t>(marker()));
                break;
            case 0x90:  // ADDITEMS
                add_items();
                break;

            // ---- the stack, marks and memo ----
            case '(':
                marks_.push_back(stack_.size());
                break;
            case '0':  // POP: the top item, or a mark with nothing above it
                if (!marks_.empty() && marks_.back() == stack_.size()) {
                    marks_.pop_back();
                } else {
                    Held top = pop();
                    used_up(top);
                }
                break;
            case '1':  // POP_MARK
                drop_from(marker());
                break;
            case '2':  // DUP
                if (stack_.size() <= fence()) underflow();
                stack_.push_back(stack_.back());
                break;
            case 'g': {
                std::string written(in_.line());
                long long index = memo_index(written);
                if (index < 0) unreadable("Memo value not found at index " + written);
                get(static_cast<std::uint64_t>(index));
                break;
            }
            case 'h':
                get(in_.count(1));
                break;
            case 'j':
                get(in_.count(4));
                break;
            case 'p': {
                std::string written(in_.line());
                if (stack_.size() <= fence()) underflow();
                long long index = memo_index(written);
                if (index < 0) unreadable(written.find('-') != std::string::npos ? "negative PUT argument"
                                                                                 : "PUT argument out of range");
                put(static_cast<std::uint64_t>(index));
                break;
            }
            case 'q':
                put(in_.count(1));
                break;
            case 'r':
                put(in_.count(4));
                break;
            case 0x94:  // MEMOIZE
                put(memo_.size());
                break;

            // ---- globals, calls and states ----
            case 'c': {  // GLOBAL: module and name lines, UTF-8
                nb::object module = utf8_name(in_);
                nb::object name = utf8_name(in_);
                push_global(module, name);
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                Held name = pop(), module = pop();
                if (!PyUnicode_CheckExact(module.obj.ptr()) || !PyUnicode_CheckExact(name.obj.ptr()))
                    unreadable("STACK_GLOBAL requires str");
                push_global(module.obj, name.obj);
                break;
            }
            case 'R':
                reduce();
                break;
            case 0x81:
                new_object(false);
                break;
            case 0x92:
                new_object(true);
                break;
            case 'o': {  // OBJ: class and arguments after a mark
                std::size_t start = marker();
                if (stack_.size() < start + 1) underflow();
                Held args = pop_tuple(start + 1);
                Held cls = pop();
                instantiate(cls, std::move(args));
                used_up(cls);
                break;
            }
            case 'i': {  // INST: module and name lines (ASCII), arguments after a mark
                std::size_t start = marker();
                nb::object module = ascii_text(name_line(in_), "could not decode an INST argument as ASCII");
                nb::object name = ascii_text(name_line(in_), "could not decode an INST argument as ASCII");
                instantiate(Held{find_class_(module, name), Nesting::kLeaf}, pop_tuple(start));
                break;
            }
            case 'b':
                build();
                break;
            case 'P': {  // PERSID
                std::string_view text = in_.line();
                nb::object pid = nb::steal(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
                if (!pid.is_valid()) {
                    PyErr_Clear();
                    unreadable("persistent IDs in protocol 0 must be ASCII strings");
                }
                persistent(pid);
                break;
            }
            case 'Q': {  // BINPERSID
                Held pid = pop();
                persistent(pid.obj);
                break;
            }

            // ---- refused ----
            case 0x82:
            case 0x83:
            case 0x84:
                refuse_loading("an extension code (EXT1, EXT2, EXT4): globals are admitted by name only");
            case 0x97:
            case 0x98:
                refuse_loading("out-of-band buffers (NEXT_BUFFER, READONLY_BUFFER)");
            default:
                invalid_opcode(op);
        }
    }
}

/// load(): the pickle's object.
nb::object engine_load(nb::handle self) {
    nb::object file = nb::getattr(self, "_file", nb::none());
    if (file.is_none())
        unreadable("Unpickler.__init__() was not called by " + nb::cast<std::string>(nb::str(self.type().attr("__name__"))) +
                   ".__init__()");
    return Engine(self, file).load();
}

/// __init__(self, file): a binary file with read() and readline(), read from its current position.
void engine_init(nb::handle self, nb::handle file) {
    if (!nb::hasattr(file, "read") || !nb::hasattr(file, "readline"))
        raise(PyExc_TypeError, "file must have 'read' and 'readline' attributes");
    nb::setattr(self, "_file", file);
}

// ---- restricted loads -----------------------------------------------------------------------

[[noreturn]] void no_persistent_ids(nb::handle, nb::handle) {
    refuse_loading("a persistent id");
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
    nb::dict ns;
    ns["__module__"] = "velora_ts_libs";
    ns["__doc__"] = "Unpickler that restores only what the file's own bytes bound (see restricted_unpickler_base).";
    ns["__init__"] = nb::cpp_function(engine_init, nb::is_method());
    ns["load"] = nb::cpp_function(engine_load, nb::is_method());
    ns["persistent_load"] = nb::cpp_function(no_persistent_ids, nb::is_method());
    ns["find_class"] = nb::cpp_function(no_globals, nb::is_method());
    base = keep(nb::module_::import_("builtins").attr("type")("RestrictedUnpicklerBase", nb::make_tuple(), ns));
    return base;
}

nb::object restricted_load(nb::handle file, unsigned loader, const std::string& refusal) {
    return unpickler(file, loader, refusal).attr("load")();
}

nb::object restricted_loads(nb::handle data, unsigned loader, const std::string& refusal) {
    return restricted_load(nb::module_::import_("io").attr("BytesIO")(data), loader, refusal);
}

}  // namespace velora
