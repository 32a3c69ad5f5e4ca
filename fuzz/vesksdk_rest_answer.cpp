// An HTTP status and arbitrary answer bytes through the REST client's result
// code and every answer reader. The first two bytes give the status (0..999),
// the rest is the answer. Checks: 2xx and only 2xx gives 0, every other
// status a server-refusal code; the login record's call URI is always built
// from the ids read; no reader reads out of bounds or stops.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzplat/src/Utils.h"
#include "vesksdk/src/RestAPI.h"

namespace {

void restFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = ((static_cast<long>(data[0]) << 8) | data[1]) % 1000;
  const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);

  const int32_t code = VeskSDK::RestAPI::toRestApiCode(status, answer);
  if (status >= 200 && status <= 299) {
    restFuzzCheck(code == 0);
  } else {
    restFuzzCheck(code >= 1001 && code <= 1047 && code != 1005 && code != 1016);
  }

  VeskSDK::RestAPI::readExUserIdAnswer(answer);
  const VeskSDK::RestLoginResponse login = VeskSDK::RestAPI::readLoginAnswer(answer);
  restFuzzCheck(login.callUri ==
                KZPLAT::intToString(login.userProfileId) + "@" + VeskSDK::deviceTypeName(login.userDeviceType));
  VeskSDK::RestAPI::readServerConfigAnswer(answer);
  VeskSDK::RestAPI::readUserConfigAnswer(answer);
  VeskSDK::RestGetCallUriResponse call;
  VeskSDK::RestAPI::readCallUrlAnswer(answer, &call);
  return 0;
}
