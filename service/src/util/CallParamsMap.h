#pragma once

#include "gandar/source/GanCallParams.h"
#include "kzplat/src/GenericMap.h"

namespace KZSERVICE {

// The call records built from the host's named call parameters. A key is
// used only when the map holds it with exactly the type the record needs
// (an integer for the index and mode, a text, a boolean, a list of texts or
// of maps) and, for 32-bit members, a value that fits; otherwise the member
// keeps the record's default. Unknown keys are ignored. The raw request text
// is left to the caller. Pure functions: any thread.
Gandar::MakeCallParams buildMakeCallParams(const KZPLAT::GenericMap& map);
Gandar::AnswerCallParams buildAnswerCallParams(const KZPLAT::GenericMap& map);

}  // namespace KZSERVICE
