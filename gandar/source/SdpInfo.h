#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gandar/source/CapsSet.h"

namespace Gandar {

// One side's media as a call describes it; the stack turns it into the body
// of an offer or answer. The call that places a call creates and owns its
// record and sets the crypto type; the stack writes `connection` and
// `version` before each re-offer. A plain value of the signalling queue.
struct SdpInfo {
  // The media address.
  std::string connection;
  std::string version;
  std::string append;
  // Gandar::CryptoAlgType.
  int32_t cryptoType = 0;
  std::vector<MediaProfile> medias;
  // Channel id to name.
  std::map<int32_t, std::string> channels;
};

}  // namespace Gandar
