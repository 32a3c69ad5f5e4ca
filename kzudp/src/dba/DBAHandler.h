#pragma once

// The transport's endpoint of bandwidth adaptation: owns the adaptation core
// and is its callback, exchanges DBR and TMMBR messages with the far side and
// reports the uplink target and the core's bitrate to the transport's owner.
//
// Threading: every operation, and every callback of the core, runs on the
// network processor's queue "kzNetWork". No lock.

#include <cstdint>
#include <functional>
#include <string>

#include "dba/include/IDBA.h"
#include "kzudp/include/DBARecords.h"
#include "kzudp/src/KZUDPInterfaces.h"
#include "kzudp/src/KZUDPMessage.h"

namespace KZUDP {

// The transport object as the adaptation endpoint sees it. Called on "kzNetWork".
class IKZDBAHandlerCallBack {
 public:
  // Sends the message through the transport's message stage; its overwrite
  // and reliable options are set. The message is copied before the call returns.
  virtual void sendDbaMessage(const KZUDPMessage& message) = 0;
  // Starts probing at bitrate (bit/s) for durationMs. packed: bits 0-7 the
  // windowed-probing flag, 8-15 the DBR subtype, 16-31 its sequence number.
  virtual void enableProbe(uint32_t bitrate, uint32_t durationMs, uint32_t packed) = 0;
  virtual void disableProbe() = 0;

 protected:
  ~IKZDBAHandlerCallBack() = default;
};

class DBAHandler : public DBA::IDBACallback {
 public:
  // DBR subtypes.
  enum : uint8_t {
    kProbeRequest = 1,
    kProbeStop = 2,
    kProbeAck = 3,
    kMaxIndication = 4,
    kMaxIndicationAck = 5,
    kStartIndication = 6,
    kStartIndicationAck = 7,
  };
  // The core's own remote cap, handed back when the record says the far
  // side announced none.
  static constexpr uint32_t kDefaultRemoteMax = 8388608;

  using CoreFactory = std::function<DBA::IDBA*(DBA::IDBACallback*)>;

  // owner and transport are not owned and outlive the handler. The core comes
  // from createCore (DBA::createDBA unless a test scripts one); the handler
  // owns it. Without a core the handler still exchanges messages.
  DBAHandler(IKZUDPCallback* owner, IKZDBAHandlerCallBack* transport, const CoreFactory& createCore = DBA::createDBA);
  ~DBAHandler();
  DBAHandler(const DBAHandler&) = delete;
  DBAHandler& operator=(const DBAHandler&) = delete;

  // The transport's update-DBA-parameters entry: a record with kEnable
  // present is a command (1 starts, or updates a running endpoint; 0
  // stops); any other record updates. kVideoRecvClosed present and 1 also
  // resets the received sequence.
  void applyParam(const KZME::DBAParam& param);

  void start(const KZME::DBAParam& param);
  void stop();
  void update(const KZME::DBAParam& param);
  void resetRecvSeq() { _lastRecvSeq = 0xFFFF; }

  // Received messages of type 1 and 2.
  void onDBR(const KZProbeReqMessage& message);
  void onTMMBR(uint32_t bitrate, uint16_t contLost);
  // Used by the transport's adaptation step in TMMBR mode.
  void sendTMMBR(uint32_t bitrate, uint16_t contLost);

  // Read and cleared by the transport's adaptation step.
  bool started() const { return _started; }
  bool bitrateChanged() const { return _bitrateChanged; }
  void clearBitrateChanged() { _bitrateChanged = false; }
  uint32_t currentBitrate() const { return _redv; }
  uint32_t reportCap() const { return _param[kReportCap]; }
  bool tmmbrMode() const { return _tmmbrMode == 1; }
  DBA::IDBA* core() const { return _core; }
  uint32_t uplinkTarget() const { return _uplinkTarget; }
  uint32_t serverBitrate() const { return _serverBitrate; }
  uint32_t lastIndicationBitrate() const { return _lastIndBitrate; }
  void setBitrateChanged(bool changed) { _bitrateChanged = changed; }

  // DBA::IDBACallback, called by the core from within the calls above.
  void log(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void onBitrateChanged(uint32_t bitrate) override;
  void sendDBR(bool probe, uint32_t bitrate, uint32_t durationMs, bool flag) override;

 private:
  // The fourteen 32-bit parameters in the record's order (record field i + 1).
  enum ParamIndex {
    kUplinkStart = 0,
    kUplinkMax,
    kTargetCap,
    kLoweredMax,
    kRecvProbeLimit,
    kIndicationExtra,
    kLocalMax,
    kReportCap,
    kStartBitrate,
    kCrossLimit,
    kUserMax,
    kOwnProbeLimit,
    kMinBitrate,
    kServerCap,
    kParamCount
  };

  void adjustUp(uint32_t bitrate);
  void sendMaxIndication(uint32_t bitrate, uint32_t extra);
  void sendStartIndication(uint32_t bitrate);
  void sendDBRMessage(uint8_t subtype, bool flag, uint32_t bitrate, uint16_t duration, uint16_t seq, bool reliable);
  void echo(const KZProbeReqMessage& received, uint8_t subtype);

  IKZUDPCallback* const _owner;
  IKZDBAHandlerCallBack* const _transport;
  DBA::IDBA* _core = nullptr;

  uint32_t _lastIndBitrate = 0;
  uint32_t _lastIndExtra = 0;
  uint32_t _uplinkTarget = 524288;
  uint16_t _contLost = 0;
  uint32_t _serverBitrate = 585728;
  uint32_t _lastReportedTarget = 0;
  uint32_t _redv = 0;
  bool _bitrateChanged = false;
  bool _started = false;
  uint16_t _dbrSeq = 0;
  uint16_t _lastRecvSeq = 0xFFFF;
  uint16_t _lastIndSeq = 0;
  uint16_t _lastStartIndSeq = 0;
  uint32_t _param[kParamCount] = {};
  uint32_t _tmmbrMode = 0;
  std::string _name;
};

// bitrate x 100 / (100 - lossPercent), truncated and held at the largest
// 32-bit value; at 100 % and beyond there is nothing to compensate against
// and the bitrate stays.
uint32_t lossCompensatedBitrate(uint32_t bitrate, uint32_t lossPercent);

}  // namespace KZUDP
