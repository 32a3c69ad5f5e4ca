// Arbitrary bytes as the text of a unicast event: through the event record
// the media side posts, then the handler's reading of it; a message that
// reaches the host survives being written back as JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/UnicastMessage.h"

namespace {

void uctCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KZSERVICE::UnicastRecvParam param;
  param.confId = 3;
  param.longString.assign(reinterpret_cast<const char*>(data), size);
  const KZPLAT::Event event = KZSERVICE::makeServiceEvent(KZSERVICE::kMsgUnicastRecv, param);
  KZSERVICE::UnicastRecvParam read;
  uctCheck(KZSERVICE::readEventParam(event, &read));
  uctCheck(read.longString == param.longString);

  KZPLAT::GenericMap message;
  if (!KZSERVICE::readUnicastMessage(read.longString, message)) return 0;
  uctCheck(!read.longString.empty() && message.hasKey("inoutNotify"));
  const KZPLAT::GenericMap back = KZPLAT::jsonToGenericMap(KZPLAT::genericMapToJson(message));
  uctCheck(back.hasKey("inoutNotify"));
  return 0;
}
