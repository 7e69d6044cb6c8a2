// Unpickling of bytes that come from outside the process (saved models, data files): only
// the globals the table of admitted globals lists for the loader are resolved, so a pickle
// cannot reach code that runs on load.
#pragma once

#include "support/admitted_globals.h"
#include "support/velora.h"

#include <string>

namespace velora {

/// The class every restricted unpickler derives from: an unpickler of its own (the opcodes of
/// protocols 0 to 5 run in C++, over `file` read in bounded pieces), made to restore only what the
/// file's bytes bound:
/// - a numpy dtype's state (BUILD) is admitted only in the form numpy writes it, with the size,
///   alignment and flags numpy gives the same descriptor rebuilt (flags read from the file would
///   make numpy take bytes for object pointers);
///   an array holding objects is restored only from a list of exactly its elements, an array of
///   zero-size elements only when empty;
/// - calls (REDUCE, NEWOBJ, NEWOBJ_EX, OBJ, INST) take their arguments as a tuple (and dict), and no
///   call takes a size or a lazy iterable from the file: containers (list, tuple, set, frozenset,
///   dict, deque, Counter, OrderedDict, defaultdict) are given only containers the file spells out,
///   bytes and bytearray only bytes or text, numpy arrays and scalars are made only by numpy's own
///   reconstructors (`_reconstruct` of an empty array), and the other sized reconstructors admitted
///   anywhere are checked the same way;
/// - the stream is read in bounded pieces (a length an opcode announces allocates only what the
///   file holds), and a stream the opcodes cannot read is an UnpicklingError with pickle's message;
/// - nothing the stream builds is nested more than 1000 deep (unpickle_nesting.h; cycles are admitted);
/// - persistent ids (unless a subclass's persistent_load gives them), extension codes and
///   out-of-band buffers are refused.
/// A subclass gives `find_class`; a method `_restored(obj)`, when defined, sees each object once its
/// state is set (both looked up on the instance once a load). Every refusal is a
/// pickle.UnpicklingError naming what was refused. Constructed with a binary `file` (read() and
/// readline()); each load() starts with an empty memo and leaves a seekable file just after its STOP.
nb::handle restricted_unpickler_base();

/// pickle.loads(data) through an Unpickler whose find_class resolves a global only when the
/// table admits it for `loader` (a Loader bit, admitted_globals.h); any other global raises
/// pickle.UnpicklingError(refusal with its "%s" replaced by "<module>.<name>") before its
/// module is imported. Persistent ids are refused as well; state of restored objects that
/// would open paths is reset with a warning (reset_path_state).
nb::object restricted_loads(nb::handle data, unsigned loader, const std::string& refusal);
/// The same for the next pickle of an open binary file.
nb::object restricted_load(nb::handle file, unsigned loader, const std::string& refusal);

}  // namespace velora
