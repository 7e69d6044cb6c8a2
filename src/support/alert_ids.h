// The alert-id datasets of feature files ("trainset_info", "devset_info", "testset_info"):
// one id per window slot, stored as an array, never pickled. Files written before hold the
// pickled id array as bytes; they are read by an unpickler that admits plain data only.
#pragma once

#include "support/velora.h"

#include <string>

namespace velora {

/// The id array in the form it is stored: numbers (integers, reals, truth values) as they
/// are, any other ids as UTF-8 texts (str of each id).
nb::object ids_for_storage(nb::handle ids);

/// The id array of an id dataset: an array dataset as it is stored (texts as str); a
/// one-dimensional byte dataset (the pickled form) unpickled admitting only numpy arrays,
/// dtypes and scalars, which hold numbers, texts and plain containers; any other global
/// is refused with pickle.UnpicklingError before anything of it runs. `where` names the
/// dataset in that message.
nb::object read_ids(nb::handle dataset, const std::string& where);

}  // namespace velora
