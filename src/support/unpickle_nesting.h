// How deep the objects a pickle builds are nested, kept while the stream is read: a chain too
// deep to free, print or compare (deques, slices and object arrays are freed recursively in C)
// is refused before it exists.
#pragma once

#include "support/velora.h"

#include <cstdint>
#include <vector>

namespace velora {

/// An object on the unpickler's stack or in its memo, with its node in `Nesting`.
struct Held {
    nb::object obj;
    std::int32_t node = -1;  // Nesting::kLeaf
};

/// The objects a pickle made, each with its height: 1 + the height of the deepest thing it holds
/// (an empty container 1; numbers, text, bytes and None 0). Putting an item into a container
/// raises the container's height, and with it the height of every object already holding the
/// container (each node keeps its holders), so a container filled after it was nested is counted.
/// Objects whose nodes are kept are held until the load ends, so their addresses stay theirs.
/// A link that closes a cycle (an object that comes to hold itself through the memo) counts no
/// more once the cycle is closed: heights are those of the chains around the cycles.
///
/// Refused with pickle.UnpicklingError, before the object is changed:
/// - a height above kMaxNesting ("an object nested more than 1000 deep");
/// - a tuple or frozenset that reaches more than kMaxTupleSpan tuples and frozensets through
///   shared parts (hashing or comparing it would walk them all), or such tuples put into
///   containers and calls (where they are hashed) reaching more than kMaxTuplesReached in all;
/// - more than kMaxSteps steps spent raising the heights of objects already held.
class Nesting {
  public:
    /// Nodes of things that can never hold anything the stream makes: numbers, text, bytes,
    /// None (height 0), and tuples and frozensets of those (height 1).
    static constexpr std::int32_t kLeaf = -1, kFlat = -2;
    static constexpr int kMaxNesting = 1000;
    static constexpr long long kMaxTupleSpan = 10'000'000;
    static constexpr long long kMaxTuplesReached = 100'000'000;
    static constexpr long long kMaxSteps = 50'000'000;

    /// Whether `obj` holds nothing the stream could nest (numbers, text, bytes, None, ()).
    static bool holds_nothing(PyObject* obj);

    /// The height and span a container of the `n` items will have (refused when too deep), found
    /// before the container is made (making a dict or frozenset hashes its items).
    struct Plan {
        int height;
        long long span;  // tuples and frozensets: the tuples and frozensets reached from it
        bool flat;       // a tuple or frozenset of items that hold nothing
    };
    Plan plan(const Held* items, std::size_t n, bool tuple);
    /// The node of `obj`, a container the stream made itself (EMPTY_LIST, LIST, TUPLE, DICT,
    /// FROZENSET, ...) of the `n` items, as `plan` found it.
    std::int32_t made(nb::handle obj, const Plan& plan, const Held* items, std::size_t n);
    /// The node of an object the stream did not make itself (what a call returned): the node it
    /// already has, or a new one of height `height`.
    std::int32_t adopt(nb::handle obj, int height);
    /// `holder` holds `item` (weight 1), or what `item` holds (weight 0: a call's result holds
    /// what its arguments hold, an object what its state holds).
    void hold(std::int32_t holder, std::int32_t item, int weight);
    /// Lets go of the object of `node` when nothing but this bookkeeping refers to it any more
    /// (an argument tuple after its call): nothing can reach it again, its node stays for its
    /// items' holders.
    void let_go(std::int32_t node);

  private:
    struct Node {
        nb::object obj;          // kept for the load, so that no other object takes its address
        std::int32_t height;
        std::int32_t span;       // tuples and frozensets: the tuples and frozensets reached from it
        std::int32_t holders;    // first edge to a holder, -1 for none
    };
    struct Edge {
        std::int32_t holder;
        std::int32_t next;
        std::int32_t weight;  // 1, 0, or kClosesCycle
    };
    static constexpr std::int32_t kClosesCycle = -1;
    /// Object address -> node, open addressing (the load's nodes only).
    class Index {
      public:
        std::int32_t find(const PyObject* key) const;
        void insert(const PyObject* key, std::int32_t node);
        void erase(const PyObject* key);

      private:
        struct Slot {
            const PyObject* key = nullptr;
            std::int32_t node = -1;
        };
        std::size_t home(const PyObject* key) const;
        std::vector<Slot> slots_;
        std::size_t used_ = 0;
        int shift_ = 64;
    };

    std::int32_t new_node(nb::handle obj, int height);
    /// The node of `obj`, -1 when it has none. The address index is built at the first look-up (a
    /// pickle of plain containers never needs one) and kept from then on.
    std::int32_t find(PyObject* obj);
    /// The height of `item` as a holder sees it; an item that reaches shared tuples is counted
    /// towards kMaxTuplesReached (putting it there may hash it).
    int height_of(std::int32_t item);
    void link(std::int32_t item, std::int32_t holder, int weight);
    void raise_height(std::int32_t start, int height);
    /// The span of a tuple or frozenset made outside the stream's own opcodes.
    long long span_of(PyObject* obj, int guard);

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::int32_t> work_;
    Index index_;
    bool indexed_ = false;
    long long steps_ = 0;
    long long reached_ = 0;
};

}  // namespace velora
