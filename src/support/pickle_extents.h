// Sizes and indexes a pickle declares, checked against the pickle's own length before it is
// unpickled: the unpickler allocates what an opcode declares before it reads the bytes, so a few
// bytes could otherwise ask for gigabytes.
#pragma once

#include "support/velora.h"

#include <string>

namespace velora {

/// Walks the opcodes of the pickle at the start of `data` (bytes) up to its STOP and raises
/// pickle.UnpicklingError "<what> declares <n> bytes past its end" (or "... a memo index <n> past
/// its length") when a counted string, bytes, frame or memo index reaches beyond the data.
/// An opcode it does not know ends the walk: the unpickler then reports it.
void check_pickle_extents(nb::handle data, const std::string& what);

}  // namespace velora
