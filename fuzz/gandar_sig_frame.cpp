// One frame from the host's signalling channel, in a fresh array as the host
// hands it over, into the controller of a started stack: the frame check,
// reliable delivery and the stack behind it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/tests/FakeHost.h"
#include "google/protobuf/stubs/logging.h"
#include "kzplat/src/Log.h"

namespace {

void sigFrameSilence(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    KZPLAT::setLogLevel(-1);
    google::protobuf::SetLogHandler(&sigFrameSilence);
    return true;
  }();
  (void)quiet;
  if (size > 1 << 20) return 0;
  Gandar::GanRetransmitMgr::resetConfigForTest();
  gandartest::FakeHost host;
  Gandar::GanController controller(nullptr);
  controller.setUICallBack(&host);
  controller.setSurCallBack(&host);
  controller.networkChanged("10.0.0.5");

  uint8_t* frame = new uint8_t[size == 0 ? 1 : size];
  if (size != 0) memcpy(frame, data, size);
  int32_t length = static_cast<int32_t>(size);
  controller.msgReceived(frame, &length);
  // Refused before it was taken over.
  if (size == 0) delete[] frame;
  return 0;
}
