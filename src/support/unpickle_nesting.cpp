// The nesting heights of what a pickle builds (see unpickle_nesting.h).
#include "support/unpickle_nesting.h"

#include "support/unpickle_rules.h"

#include <algorithm>
#include <limits>

namespace velora {

namespace {

[[noreturn]] void too_deep() {
    refuse_loading("an object nested more than " + std::to_string(Nesting::kMaxNesting) + " deep");
}

[[noreturn]] void too_wide() {
    refuse_loading("a tuple spanning more than " + std::to_string(Nesting::kMaxTupleSpan) +
                   " tuples through shared parts: hashing or comparing it would not end");
}

// Exact types only, so an instance of a subclass, which may carry attributes of its own, is not
// counted as a tuple here.
bool tuple_like(PyObject* obj) {
    return PyTuple_CheckExact(obj) || PyFrozenSet_CheckExact(obj);
}

}  // namespace

// ---- address index ---------------------------------------------------------------------

std::size_t Nesting::Index::home(const PyObject* key) const {
    // Fibonacci hashing of the address (objects are 16-byte aligned)
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >> shift_);
}

std::int32_t Nesting::Index::find(const PyObject* key) const {
    // With no slots the mask below would wrap to the largest size_t, so an empty table is answered
    // first.
    if (slots_.empty()) return -1;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
        if (slots_[i].key == key) return slots_[i].node;
        // A free slot ends the run of entries sharing nearby homes. Insertion keeps at least half
        // the slots free, so the probe always reaches one.
        if (!slots_[i].key) return -1;
    }
}

void Nesting::Index::insert(const PyObject* key, std::int32_t node) {
    // Growth comes before probing and keeps the table at most half full: the 33rd key in 64 slots
    // makes 66 > 64 and doubles it.
    if (2 * (used_ + 1) > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Slot{});
        // The slot count is a power of two, so this leaves exactly its index bits of the 64-bit
        // product: 64 slots give a shift of 58 and homes 0 to 63.
        shift_ = 64 - __builtin_ctzll(slots_.size());
        // The reinsertion below counts every key again.
        used_ = 0;
        for (const Slot& s : old)
            if (s.key) insert(s.key, s.node);
    }
    std::size_t mask = slots_.size() - 1, i = home(key);
    while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask;
    // A key already present keeps its slot and only gets the new node number, so it is not counted
    // twice.
    if (!slots_[i].key) ++used_;
    slots_[i] = Slot{key, node};
}

void Nesting::Index::erase(const PyObject* key) {
    if (slots_.empty()) return;
    std::size_t mask = slots_.size() - 1, i = home(key);
    while (slots_[i].key != key) {
        if (!slots_[i].key) return;
        i = (i + 1) & mask;
    }
    // Backward-shift deletion: move up every later entry of the run whose home the hole cuts off.
    for (std::size_t j = (i + 1) & mask; slots_[j].key; j = (j + 1) & mask) {
        std::size_t k = home(slots_[j].key);
        // An entry may stay only if its home lies cyclically after the hole and up to its own
        // slot. With the hole at 3 and the entry at 5, home 4 stays, while home 3 moves, since a
        // probe from 3 would stop at the hole. The second form covers a run that wraps past the
        // end of the table.
        bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (!stays) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Slot{};
    --used_;
}

// ---- heights -------------------------------------------------------------------------------

bool Nesting::holds_nothing(PyObject* obj) {
    // The comparison is with exact types because an instance of a subclass can hold attributes. An
    // empty tuple holds nothing either.
    PyTypeObject* t = Py_TYPE(obj);
    return obj == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
           t == &PyBytes_Type || t == &PyBool_Type || t == &PyByteArray_Type || t == &PyComplex_Type ||
           (t == &PyTuple_Type && PyTuple_GET_SIZE(obj) == 0);
}

std::int32_t Nesting::new_node(nb::handle obj, int height) {
    if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        refuse_loading("a pickle of more than 2147483647 objects");
    std::int32_t node = static_cast<std::int32_t>(nodes_.size());
    // The node owns a reference, so the address used as index key cannot be reused while the node
    // still holds the object.
    nodes_.push_back(Node{nb::borrow(obj), height, 0, -1});
    if (indexed_) index_.insert(obj.ptr(), node);
    return node;
}

Nesting::Plan Nesting::plan(const Held* items, std::size_t n, bool tuple) {
    // A tuple of leaves needs no node: its height and span are both 1, which the kFlat marker
    // alone conveys.
    if (tuple && std::all_of(items, items + n, [](const Held& h) { return h.node == kLeaf; })) return {1, 1, true};
    int height = 0;
    long long span = tuple ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        height = std::max(height, height_of(items[i].node));
        // Shared parts count once for each appearance, as a walk over the tuple would meet them. A
        // pair holding one flat tuple twice spans 1 + 1 + 1 = 3, and a pair holding that pair
        // twice spans 7.
        if (tuple) span += items[i].node == kFlat ? 1 : items[i].node >= 0 ? nodes_[items[i].node].span : 0;
        if (span > kMaxTupleSpan) too_wide();
    }
    if (height + 1 > kMaxNesting) too_deep();
    return {height + 1, span, false};
}

// Takes the same items that plan() measured; the limits were checked there, so only the node and
// its links are recorded here.
std::int32_t Nesting::made(nb::handle obj, const Plan& plan, const Held* items, std::size_t n) {
    if (plan.flat) return holds_nothing(obj.ptr()) ? kLeaf : kFlat;
    std::int32_t node = new_node(obj, plan.height);
    nodes_[node].span = static_cast<std::int32_t>(plan.span);
    for (std::size_t i = 0; i < n; ++i)
        if (items[i].node >= 0) link(items[i].node, node, 1);
    return node;
}

std::int32_t Nesting::find(PyObject* obj) {
    // The index is built on the first lookup; from then on new_node() and let_go() keep it
    // current. Nodes already let go are skipped.
    if (!indexed_) {
        for (std::size_t node = 0; node < nodes_.size(); ++node)
            if (nodes_[node].obj.is_valid()) index_.insert(nodes_[node].obj.ptr(), static_cast<std::int32_t>(node));
        indexed_ = true;
    }
    return index_.find(obj);
}

long long Nesting::span_of(PyObject* obj, int guard) {
    std::int32_t known = find(obj);
    // Stopping at a known node keeps the recursion to the tuples that have no node yet.
    if (known >= 0) return nodes_[known].span;
    if (guard > 64) refuse_loading("tuples nested deeper than the stream made them");
    long long span = 1;
    Py_ssize_t n = PyTuple_CheckExact(obj) ? PyTuple_GET_SIZE(obj) : 0;
    if (PyTuple_CheckExact(obj)) {
        for (Py_ssize_t i = 0; i < n && span <= kMaxTupleSpan; ++i)
            if (tuple_like(PyTuple_GET_ITEM(obj, i))) span += span_of(PyTuple_GET_ITEM(obj, i), guard + 1);
    } else {
        nb::object it = nb::steal(PyObject_GetIter(obj));
        if (!it) throw nb::python_error();
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object held = nb::steal(item);
            if (tuple_like(item) && span <= kMaxTupleSpan) span += span_of(item, guard + 1);
        }
        // PyIter_Next returns null both at the end and on an error, so the two are told apart
        // here.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (span > kMaxTupleSpan) too_wide();
    return span;
}

std::int32_t Nesting::adopt(nb::handle obj, int height) {
    if (holds_nothing(obj.ptr())) return kLeaf;
    // an object nothing else refers to (the caller's reference only) is new: no node has it
    if (Py_REFCNT(obj.ptr()) > 1)
        if (std::int32_t known = find(obj.ptr()); known >= 0) return known;
    long long span = tuple_like(obj.ptr()) ? span_of(obj.ptr(), 0) : 0;
    std::int32_t node = new_node(obj, height);
    nodes_[node].span = static_cast<std::int32_t>(span);
    return node;
}

int Nesting::height_of(std::int32_t item) {
    if (item < 0) return item == kLeaf ? 0 : 1;
    const Node& held = nodes_[item];
    // The total is kept across calls, so many holders of one wide tuple add up even when each
    // holder's own span is within its limit.
    if (held.span > 1 && (reached_ += held.span) > kMaxTuplesReached)
        refuse_loading("tuples reaching more than " + std::to_string(kMaxTuplesReached) +
                       " tuples in all through shared parts: hashing them would not end");
    return held.height;
}

void Nesting::link(std::int32_t item, std::int32_t holder, int weight) {
    if (edges_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        refuse_loading("a pickle of more than 2147483647 items");
    // The holders of an item form a linked list through edges_, newest first and ended by -1.
    edges_.push_back(Edge{holder, nodes_[item].holders, weight});
    nodes_[item].holders = static_cast<std::int32_t>(edges_.size() - 1);
}

void Nesting::hold(std::int32_t holder, std::int32_t item, int weight) {
    if (holder < 0) return;
    int height = height_of(item);
    // The link is recorded even when the holder is already high enough, because the item may
    // deepen later and must then raise this holder.
    if (item >= 0) link(item, holder, weight);
    if (height + weight > nodes_[holder].height) raise_height(holder, height + weight);
}

void Nesting::raise_height(std::int32_t start, int height) {
    if (height > kMaxNesting) too_deep();
    nodes_[start].height = height;
    // An explicit work list replaces recursion, so long chains of holders do not use up the C++
    // stack.
    work_.assign(1, start);
    while (!work_.empty()) {
        std::int32_t node = work_.back();
        work_.pop_back();
        int h = nodes_[node].height;
        for (std::int32_t e = nodes_[node].holders; e >= 0; e = edges_[e].next) {
            // The count runs across calls, bounding the total work of repeated deepening and not
            // just one pass.
            if (++steps_ > kMaxSteps)
                refuse_loading("a pickle that keeps deepening objects it has already nested (more than " +
                               std::to_string(kMaxSteps) + " steps)");
            Edge& edge = edges_[e];
            if (edge.weight == kClosesCycle) continue;
            int need = h + edge.weight;
            // A holder already high enough ends the climb along this edge. If a node rises to 5, a
            // holder at 6 over weight 1 stays, while one at 4 becomes 6 and is queued.
            if (need <= nodes_[edge.holder].height) continue;
            // The holders of `start` were consistent before, so coming back to it means the link
            // just made into it closed a cycle (a tree whose nodes know their parent, a linked
            // list running both ways). The collector, not a chain of deallocations, frees a
            // cycle: its closing link no longer counts, and the chains hanging from it still do.
            if (edge.holder == start) {
                edge.weight = kClosesCycle;
                continue;
            }
            if (need > kMaxNesting) too_deep();
            nodes_[edge.holder].height = need;
            work_.push_back(edge.holder);
        }
    }
}

void Nesting::let_go(std::int32_t node) {
    if (node < 0) return;
    Node& n = nodes_[node];
    // A count of 1 means the node's own reference is the last one.
    if (!n.obj.is_valid() || Py_REFCNT(n.obj.ptr()) != 1) return;
    // The key goes before the reference does, since a later object may be given the same address.
    // The node keeps its number, height and links, so edges naming it stay valid.
    if (indexed_) index_.erase(n.obj.ptr());
    n.obj.reset();
}

}  // namespace velora
