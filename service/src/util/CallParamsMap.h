#pragma once

#include <map>
#include <string>
#include <vector>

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

// The callees a host adds to a call: "call_index" (integer, else -1),
// "append" (text, else empty) and "call_added_uris", a list of maps whose
// text "uri" maps to its "uri_alias" texts (none when that is no list of
// texts); an element without a text "uri" is skipped.
struct AddedCallees {
  int32_t callIndex = -1;
  std::string append;
  std::map<std::string, std::vector<std::string>> callees;
};
AddedCallees readAddedCallees(const KZPLAT::GenericMap& map);

// The callees a host withdraws: "call_index" as above and
// "call_added_uris" as a list of texts (else none).
struct CancelledCallees {
  int32_t callIndex = -1;
  std::vector<std::string> uris;
};
CancelledCallees readCancelledCallees(const KZPLAT::GenericMap& map);

}  // namespace KZSERVICE
