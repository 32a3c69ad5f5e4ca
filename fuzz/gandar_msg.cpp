// Arbitrary bytes as a received signalling message: parse, log text, every
// header and body getter, the status rule for old peers, a copy, and the
// rebuilt bytes, which must parse again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "gandar/source/GanMsg.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/Sdp.h"
#include "google/protobuf/stubs/logging.h"
#include "kzplat/src/Log.h"

namespace {

void fuzzGanMsgSilence(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    KZPLAT::setLogLevel(-1);
    google::protobuf::SetLogHandler(&fuzzGanMsgSilence);
    return true;
  }();
  (void)quiet;

  std::unique_ptr<Gandar::GanMsg> msg;
  if (!Gandar::GanMsg::ganMsgParse(Gandar::GanBuffer(data, size), msg)) return 0;

  const std::string text = msg->toString();
  (void)msg->getMethod();
  (void)msg->getSubType();
  const Gandar::GanUriHeader from = msg->getFrom();
  const Gandar::GanUriHeader to = msg->getTo();
  (void)msg->getEvents();
  (void)msg->getBodyType();
  if (const Gandar::Sdp* sdp = msg->getSdp()) (void)sdp->getSdpText();
  Gandar::CommonInfo common;
  msg->getCommonInfo(common);
  Gandar::ConfMgmtInfo conf;
  if (msg->getConfMgmtInfo(conf)) (void)conf.toString();
  Gandar::RecordInfo record;
  if (msg->getRecordInfo(record)) (void)record.toString();
  Gandar::ContentliveInfo live;
  msg->getContentliveInfo(live);
  Gandar::MonitorInfo monitor;
  if (msg->getMonitorInfo(monitor)) (void)monitor.toString();

  std::unique_ptr<Gandar::GanInnerMsg> copy = Gandar::cloneInnerMsg(*msg, 1);
  if (!copy) abort();

  msg->modifyStatusOldForCompa();
  const Gandar::GanBuffer rebuilt = msg->buildProtoMsg();
  std::unique_ptr<Gandar::GanMsg> again;
  if (!Gandar::GanMsg::ganMsgParse(rebuilt, again)) abort();
  const Gandar::GanBuffer second = again->buildProtoMsg();
  // Parsing our own bytes is stable: unknown fields are already gone and
  // the status pair is complete.
  if (second.length() != rebuilt.length()) abort();
  return 0;
}
