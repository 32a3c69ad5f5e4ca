#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Gandar {

// Addresses, ports and channel ids of one processing chain. The peer and
// keep-alive fields are never set by the signalling side.
struct NetworkParams {
  NetworkParams() = default;
  NetworkParams(const NetworkParams&) = default;
  NetworkParams& operator=(const NetworkParams&) = default;

  // Every field back to its default.
  void reset() { *this = NetworkParams(); }
  // "Network Parameters:" and one line per field; ends with a newline.
  std::string toString() const;

  std::string _remoteIP;
  int32_t _remotePort = 0;
  int32_t _remoteRTCPPort = 0;
  int32_t _localPort = 0;
  std::string _localIP;
  int32_t _localRTCPPort = 0;
  int32_t _rtpChannelID = 0;
  int32_t _rtcpChannelID = 0;
  int32_t _localRtcpChannelID = 0;
  std::string _peerIP;
  int32_t _peerPort = 0;
  int32_t _peerSsrc = 0;
  int32_t _peerChannelID = 0;
  bool _sendKeepalive = false;
  std::string _keepaliveIP;
  int32_t _keepalivePort = 0;
  int32_t _keepalivePayloadType = -1;
  int32_t _keepaliveInterval = 120;
};

// Media encryption of a chain. The key never appears in a text form.
struct SRTPParams {
  std::string toString() const;

  // Gandar::CryptoAlgType.
  int32_t srtpProfile = 0;
  // Bytes of `key`.
  int32_t keyLen = 0;
  std::string key;
};

struct SVCSsrcAttr {
  std::string toString() const;

  int32_t width = 0;
  int32_t height = 0;
  int32_t ssrc = 0;
};

struct SVCParams {
  std::string toString() const;

  int32_t callFlow = 0;
  std::vector<SVCSsrcAttr> ssrcAttrs;
};

// The parameter record of one processing chain, built and owned by the call
// and lent to the host for the length of a procChainOpen or procChainUpdate
// callback. Used as is for the far-end camera control chains.
class ProcChainParams {
 public:
  ProcChainParams() = default;
  virtual ~ProcChainParams() = default;
  // The record's text form for the log; the tokens and the key are masked.
  virtual std::string toString() const;

  void setPayloadType(int32_t payloadType) {
    localPayLoadType = payloadType;
    codecPayLoadType = payloadType;
  }
  void setRemotePayloadType(int32_t payloadType) { remotePayLoadType = payloadType; }
  void setAuthTokenRx(const std::string& token) { authTokenRx = token; }
  void setAuthTokenTx(const std::string& token) { authTokenTx = token; }
  void setNetworkParams(const NetworkParams& params) { networkParams = params; }
  void setSrtpParams(const SRTPParams& params) { srtpParams = params; }
  void setMute(bool muted) { mute = muted; }
  void setNeedReset(bool reset) { needReset = reset; }
  bool getMute() const { return mute; }

  std::string authTokenRx;
  std::string authTokenTx;
  int32_t localPayLoadType = 0;
  int32_t codecPayLoadType = 0;
  int32_t remotePayLoadType = 0;
  NetworkParams networkParams;
  SRTPParams srtpParams;
  bool mute = false;
  bool needReset = false;

 protected:
  ProcChainParams(const ProcChainParams&) = default;
  ProcChainParams& operator=(const ProcChainParams&) = default;
};

class AudioParams : public ProcChainParams {
 public:
  AudioParams() = default;
  ~AudioParams() override = default;
  std::string toString() const override;

  void setBitRate(int32_t value) { _bitRate = value; }
  void setRecvStreamCount(int32_t value) { _recvStreamCount = value; }
  void setStreamSsrcStart(int32_t value) { _streamSsrcStart = value; }
  void setSendStreamSsrc(int32_t value) { _sendStreamSsrc = value; }

  // kbit/s.
  int32_t _bitRate = 0;
  int32_t _recvStreamCount = 0;
  int32_t _streamSsrcStart = 0;
  int32_t _sendStreamSsrc = 0;
};

class VideoPeopleParams : public ProcChainParams {
 public:
  VideoPeopleParams() = default;
  ~VideoPeopleParams() override = default;
  std::string toString() const override;

  void setSvcParams(const SVCParams& params) { svcParams = params; }

  SVCParams svcParams;
  bool videoSendFlag = false;
  int32_t peerSsrc = 0;
};

// Same fields as the people video record; its own class and heading.
class ContentVideoParams : public ProcChainParams {
 public:
  ContentVideoParams() = default;
  ~ContentVideoParams() override = default;
  std::string toString() const override;

  void setSvcParams(const SVCParams& params) { svcParams = params; }

  SVCParams svcParams;
  bool videoSendFlag = false;
  int32_t peerSsrc = 0;
};

}  // namespace Gandar
