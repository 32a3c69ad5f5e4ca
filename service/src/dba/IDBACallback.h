#pragma once

#include <cstdint>

namespace KZSERVICE {

// What the bandwidth-adaptation handler reports to its owner, the call's AV
// session manager. Every operation is called on "KZSRV_PROC", from inside a
// handler operation, a service event or a handler timer. Declared in slot order.
class IDBACallback {
 public:
  // The peer asks this endpoint to probe at bitrate (bit/s) for duration ms.
  virtual void onProbeRequest(uint32_t bitrate, uint16_t duration, uint8_t flag) = 0;
  // The peer asks this endpoint to stop probing.
  virtual void onProbeStop() = 0;
  // The send bitrate after loss compensation, bit/s.
  virtual void onUplinkBitrateChanged(uint32_t bitrate) = 0;
  // The receive bitrate the peer should use, bit/s.
  virtual void onDownlinkBitrateChanged(uint32_t bitrate) = 0;
  // A bandwidth message towards the peer.
  virtual void sendBandwidthMessage(uint32_t a, uint32_t b, uint32_t c) = 0;
  // Send one DBR; bitrate in units of 1024 bit/s, duration in ms.
  virtual void sendDBR(uint8_t subtype, uint16_t seq, uint16_t bitrate, uint16_t duration, uint8_t flag) = 0;
  virtual void setUplinkBitrate(uint32_t bitrate) = 0;
  virtual void setDownlinkBitrate(uint32_t bitrate) = 0;

 protected:
  ~IDBACallback() = default;
};

}  // namespace KZSERVICE
