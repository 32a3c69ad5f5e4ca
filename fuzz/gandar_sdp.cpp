// Arbitrary bytes as a received media description. A description that reads
// must give its text form and connection without fault, and the description
// the call would send back from what was read must read back to the same
// text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/stubs/logging.h>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Log.h"

namespace {

void sdpFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

google::protobuf::Any sdpFuzzPack(const GanProto::GanBody_SdpBody& body) {
  google::protobuf::Any any;
  any.PackFrom(body);
  return any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    KZPLAT::setLogLevel(-1);
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;

  google::protobuf::Any received;
  received.set_type_url("type.googleapis.com/GanProto.GanBody.SdpBody");
  received.set_value(std::string(reinterpret_cast<const char*>(data), size));

  Gandar::Sdp parsed;
  if (!parsed.sdpParseSdpBody(received)) {
    sdpFuzzCheck(!parsed.isValid() && parsed.getSdpText().empty());
    return 0;
  }
  sdpFuzzCheck(parsed.isValid());
  sdpFuzzCheck(!parsed.getSdpText().empty());
  sdpFuzzCheck(parsed.getProfiles().size() == static_cast<size_t>(parsed.body().medias_size()));
  const std::string address = parsed.sdpGetString();
  sdpFuzzCheck(address.empty() || address == parsed.getConnection());
  (void)parsed.getRtpPort(0);

  // What this side would describe from it.
  Gandar::SdpInfo info;
  info.connection = parsed.getConnection();
  info.version = parsed.getVersion();
  info.append = parsed.body().append();
  info.cryptoType = parsed.getCryptoType();
  info.medias = parsed.getProfiles();
  for (const GanProto::GanBody_Channel& channel : parsed.body().channellist()) {
    info.channels[channel.id()] = channel.name();
  }
  Gandar::Sdp rebuilt;
  rebuilt.setFrom(info);
  sdpFuzzCheck(rebuilt.isValid());

  google::protobuf::Any onWire;
  sdpFuzzCheck(onWire.ParseFromString(sdpFuzzPack(rebuilt.body()).SerializeAsString()));
  Gandar::Sdp reread;
  sdpFuzzCheck(reread.sdpParseSdpBody(onWire));
  sdpFuzzCheck(reread.getSdpText() == rebuilt.getSdpText());
  return 0;
}
