#pragma once

// The network timing history of received audio packets, per sending stream
// (SSRC): the latest 3000 packets' sequence numbers, send, arrival and media
// time stamps and probe flags. Read out as one base64-encoded
// audioDumpStat.Content message (DumpData.proto) under the key "data", after
// which the history is forgotten.
//
// Every operation runs on the data dumper's queue; no lock of its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Sample.h"

namespace KZME {

// One received packet as the dumper hands it over. Fields the packet does
// not carry (no audio extension) are 0 and false.
struct NetStatusDataHelperData {
  uint32_t oriTs = 0;   // RTP timestamp
  uint32_t sendTs = 0;  // audio extension's send time (sender's ms clock)
  uint32_t recvTs = 0;  // arrival, engine ms clock (low 32 bits)
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint16_t oriSeq = 0;  // audio extension's original sequence
  int32_t payloadType = 0;
  bool isProbe = false;
};

// The values of a received RTP packet (its arrival time from the socket
// layer's receive description). The audio extension's send time and
// original sequence are read for payload type 99 only, and every extension
// field only as far as the extension reaches; the rest is 0 and false. Any
// thread.
NetStatusDataHelperData netStatusDataOf(const std::shared_ptr<KZPLAT::Sample>& packet);

// The history of one SSRC; the six lists always have the same length.
struct NetStatusSeries {
  int32_t payloadType = 0;  // of the packet that created the series
  int32_t packetCount = 0;  // packets appended since then (saturates)
  std::deque<uint16_t> seq;
  std::deque<uint16_t> oriSeq;
  std::deque<uint32_t> sendTs;
  std::deque<uint32_t> oriTs;
  std::deque<uint32_t> recvTs;
  std::deque<uint8_t> isProbe;
};

class NetStatusDataHelper {
 public:
  static constexpr size_t kMaxPackets = 3000;

  // Appends one packet, keeping the latest kMaxPackets of its SSRC.
  void dumpDumpData(NetStatusDataHelperData data);
  // Stores the base64 text of every series under "data" (empty text when
  // there is none).
  void fillStatus(KZPLAT::GenericMap* map);
  // Forgets every series.
  void reset();

  const std::map<uint32_t, NetStatusSeries>& series() const { return _series; }

 private:
  std::map<uint32_t, NetStatusSeries> _series;  // ascending SSRC
};

}  // namespace KZME
