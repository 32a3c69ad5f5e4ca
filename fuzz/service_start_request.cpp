// Arbitrary bytes as a start request's JSON through the text its log line
// shows: the result is always a JSON object; a password member is always
// masked whole, an append text is masked exactly as its own masking does,
// and masking a masked text changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "service/src/conference/ConferenceManager.h"

namespace {

void startRequestCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string masked = KZSERVICE::maskCallerNumber(input);
  startRequestCheck(KZSERVICE::maskCallerNumber(masked) == masked);

  const KZPLAT::GenericMap request = KZPLAT::jsonToGenericMap(input);
  const std::string text = KZSERVICE::startRequestLogText(input);
  const KZPLAT::GenericMap logged = KZPLAT::jsonToGenericMap(text);
  startRequestCheck(!text.empty() && text[0] == '{');
  if (request.hasKey("password")) {
    startRequestCheck(logged.getType("password") == KZPLAT::GenericMap::kTypeString &&
                      logged.getString("password") == "******");
  } else {
    startRequestCheck(!logged.hasKey("password"));
  }
  if (request.getType("append") == KZPLAT::GenericMap::kTypeString) {
    startRequestCheck(logged.getType("append") == KZPLAT::GenericMap::kTypeString);
    const std::string append = request.getString("append");
    startRequestCheck(logged.getString("append") == (append.empty() ? append : KZSERVICE::maskCallerNumber(append)));
  }
  return 0;
}
