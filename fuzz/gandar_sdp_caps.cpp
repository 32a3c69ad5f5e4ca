// Arbitrary bytes as a peer's media description: read into the peer's
// capability set, negotiated against a full local set, and described back.
// Negotiation may only narrow the local set and never invents a codec.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/stubs/logging.h>

#include "gandar/source/CapabilityManager.h"
#include "gandar/source/CapsSet.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Log.h"

namespace {

void sdpCapsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gandar::CapabilityManager* const manager = [] {
    KZPLAT::setLogLevel(-1);
    google::protobuf::SetLogHandler(nullptr);
    Gandar::seedSsrcRandom(1);
    return new Gandar::CapabilityManager(nullptr);
  }();

  google::protobuf::Any received;
  received.set_type_url("type.googleapis.com/GanProto.GanBody.SdpBody");
  received.set_value(std::string(reinterpret_cast<const char*>(data), size));
  Gandar::Sdp sdp;
  if (!sdp.sdpParseSdpBody(received)) return 0;

  Gandar::CapsSet remote;
  remote.initByRemoteSdp(&sdp);
  const Gandar::CapsSet local = manager->getFullLocalCaps();
  Gandar::CapsSet negotiated(local);
  negotiated.negotiateWithRemoteCaps(remote);

  sdpCapsFuzzCheck(negotiated.getPeopleAudio().size() <= local.getPeopleAudio().size());
  sdpCapsFuzzCheck(negotiated.getPeopleVideo().size() == local.getPeopleVideo().size());
  sdpCapsFuzzCheck(negotiated.getContentAudio().size() <= local.getContentAudio().size());
  sdpCapsFuzzCheck(negotiated.getContentVideo().size() <= local.getContentVideo().size());
  for (const auto& cap : negotiated.getPeopleAudio()) sdpCapsFuzzCheck(cap->payloadType == 99);
  sdpCapsFuzzCheck(negotiated.getCryptoType() >= 0 && negotiated.getCryptoType() <= 3);

  const auto list = manager->makeMediaListFromCaps(negotiated, {});
  sdpCapsFuzzCheck(list.size() >= 3 && list.size() <= 6);
  // The peer's own set copies without fault.
  const Gandar::CapsSet copy(remote);
  sdpCapsFuzzCheck(copy.getPeopleAudio().size() == remote.getPeopleAudio().size());
  return 0;
}
