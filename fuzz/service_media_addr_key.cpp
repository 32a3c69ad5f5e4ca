// Arbitrary text as the signalling record's media key and as the forced
// remote address setting, through the chain parameter conversion. The key
// must decode to no more than three bytes per four characters (or not at
// all), a chain opens only with a usable key, and a taken address must carry a port of 1..65535 that matches the
// text after its first colon.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/ChainParams.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace {

using KZSERVICE::KZServiceTypeConverter;

void fuzzCheck(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KZPLAT::setLogLevel(KZPLAT::kLogError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first half is the key text, the second the address text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string keyText = text.substr(0, size / 2);
  const std::string addressText = text.substr(size / 2);

  std::vector<uint8_t> key = {0xAA};
  if (KZServiceTypeConverter::decodeKeyText(keyText, &key)) {
    fuzzCheck(key.size() - 1 <= keyText.size() / 4 * 3);
  } else {
    fuzzCheck(key.size() == 1);
  }

  std::string ip = "unchanged";
  int port = -1;
  const bool taken = KZServiceTypeConverter::parseRemoteAddress(addressText, &ip, &port);
  if (taken) {
    fuzzCheck(port >= 1 && port <= 65535);
    fuzzCheck(ip.find(':') == std::string::npos && addressText.compare(0, ip.size(), ip) == 0);
    fuzzCheck(std::atoi(addressText.c_str() + ip.size() + 1) == port);
  } else {
    fuzzCheck(ip == "unchanged" && port == -1);
  }

  Gandar::ProcChainParams fecc;
  fecc.networkParams._remoteIP = "10.0.0.2";
  fecc.networkParams._remotePort = 6000;
  fecc.networkParams._remoteRTCPPort = 6001;
  fecc.srtpParams.keyLen = static_cast<int32_t>(keyText.size());
  fecc.srtpParams.key = keyText;
  KZSERVICE::SDKSettingsManager::getInstance().settings().set(KZSERVICE::SettingsKey::KEY_FORCE_MEDIA_REMOTE_ADDR,
                                                              addressText);
  auto param = std::dynamic_pointer_cast<KZME::H224Param>(
      KZServiceTypeConverter::toEngineParam(fecc, 4, 0, 0, "np", nullptr, nullptr));
  // A chain opens only with a key of its cipher's length.
  fuzzCheck((param != nullptr) == KZServiceTypeConverter::hasUsableMediaKey(fecc));
  if (!param) return 0;
  fuzzCheck(param->basic.encryptionKey.size() <= keyText.size());
  if (taken) {
    fuzzCheck(param->basic.remoteIp == ip && param->basic.remotePort == port && param->basic.remoteRtcpPort == port);
  } else {
    fuzzCheck(param->basic.remoteIp == "10.0.0.2" && param->basic.remotePort == 6000 &&
              param->basic.remoteRtcpPort == 6001);
  }
  return 0;
}
