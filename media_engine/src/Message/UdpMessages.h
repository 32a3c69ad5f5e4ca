#pragma once

// The roster, layout, conference and text messages of the private control
// channel. Each class reads and writes its body (prefix included); size()
// is the exact length its write produces. A count field bounds its list: a
// write with more entries than the count can express, or with a text longer
// than its length prefix, fails instead of wrapping.

#include <cstdint>
#include <string>
#include <vector>

#include "media_engine/include/ControlMessageRecords.h"
#include "media_engine/src/Message/UDPMsgMessage.h"

namespace KZMG {

// Type 0: the conference's participant list.
class RosterMessage : public UDPMsgMessage {
 public:
  RosterMessage() : UDPMsgMessage(kUdpMsgRoster) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint32_t total = 0;
  uint32_t entriesSize = 0;  // summed entry sizes, set by read
  std::vector<KZME::RosterInfo> rosters;
};

// Type 1: the participants to be shown.
class ForceLayoutMessage : public UDPMsgMessage {
 public:
  ForceLayoutMessage() : UDPMsgMessage(kUdpMsgForceLayout) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  std::vector<uint32_t> pids;  // at most 255
};

// Type 2.
class LayoutPollingMessage : public UDPMsgMessage {
 public:
  LayoutPollingMessage() : UDPMsgMessage(kUdpMsgLayoutPolling) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint8_t number = 0;
  uint16_t startIdx = 0;
};

// Type 3: asks the peer to restart its receive sequence for this sender.
class ResetMsgSeqMessage : public UDPMsgMessage {
 public:
  ResetMsgSeqMessage() : UDPMsgMessage(kUdpMsgResetMsgSeq) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint8_t version = 6;
  uint32_t value = 0;  // retransmission enabled, 0 or 1
};

// Type 4.
class FecReqMessage : public UDPMsgMessage {
 public:
  FecReqMessage() : UDPMsgMessage(kUdpMsgFecReq) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  bool fecOnRetrans = false;
  uint32_t fecNum = 0;  // 8 bits on the wire
};

// Type 5: the client's identity when statistics reporting starts.
class StatisticsStartToMcu : public UDPMsgMessage {
 public:
  StatisticsStartToMcu() : UDPMsgMessage(kUdpMsgStatisticsStart) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  KZME::StatisticsStartParam param;
};

// Type 10: conference parameters.
class ConfParamNotifMessage : public UDPMsgMessage {
 public:
  ConfParamNotifMessage() : UDPMsgMessage(kUdpMsgConfParamNotif) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  KZME::UdpConfParam param;
};

// Type 11: a list of endpoint ids.
class ForcedRosterMessage : public UDPMsgMessage {
 public:
  ForcedRosterMessage() : UDPMsgMessage(kUdpMsgForcedRoster) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  std::vector<std::string> epids;  // at most 255
};

// Type 12: events reported to the server (the class name is spelled so).
class EvnetReportMessage : public UDPMsgMessage {
 public:
  EvnetReportMessage() : UDPMsgMessage(kUdpMsgEventReport) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint8_t value = 0;  // written; not read
  std::vector<KZME::EventInfo> events;  // at most 255
};

// Type 14: a text for all participants.
class BroadcastMessage : public UDPMsgMessage {
 public:
  BroadcastMessage() : UDPMsgMessage(kUdpMsgBroadcast) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  std::string msg;
  uint8_t value = 0;  // kept when a received body has no trailing byte
};

// Type 17: a text for one participant.
class UnicastMessage : public UDPMsgMessage {
 public:
  UnicastMessage() : UDPMsgMessage(kUdpMsgUnicast) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint32_t value = 0;  // the addressee
  std::string shortText;
  std::string longText;
};

// Type 25: the roster as a full list (mode 0) or as changes (mode 1).
class BulkRosterMessage : public UDPMsgMessage {
 public:
  BulkRosterMessage() : UDPMsgMessage(kUdpMsgBulkRoster) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint16_t value = 0;  // kept, not reported
  uint32_t mode = 0;
  uint32_t total = 0;
  std::vector<KZME::RosterInfo> added;
  std::vector<KZME::RosterInfo> changed;
  std::vector<uint32_t> removed;
  uint32_t entriesSize = 0;  // summed entry sizes, set by read
};

}  // namespace KZMG
