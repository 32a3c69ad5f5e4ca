#pragma once

// The service's chain records: the engine's records with the few fields the
// service keeps beside them (mute states and what the parameter converter
// adds). Handed to the processing-chain manager as
// std::shared_ptr<KZME::ProcChainParam>; plain values, copied freely.

#include <vector>

#include "media_engine/include/ChainParams.h"

namespace KZSERVICE {

struct AudioRecvParamEx : KZME::AudioRecvParam {
  bool mute = false;  // the receive chain's local mute state
};

struct AudioSendParamEx : KZME::AudioSendParam {};

struct VideoRecvParamEx : KZME::VideoRecvParam {
  int firstStreamId = 0;  // pid of the first sub-parameter, 65000 without one
  bool mute = false;      // the receive chain's local mute state

  // The engine record's equality, the first stream id and the mute state
  // (the layout results compare receive records this way).
  bool operator==(const VideoRecvParamEx& other) const;
  bool operator!=(const VideoRecvParamEx& other) const { return !(*this == other); }
};

struct VideoSendParamEx : KZME::VideoSendParam {
  std::vector<KZME::VideoRecvSubParam> svcRecvEntries;  // the SVC receive entries
  bool mute = false;                                    // the send chain's local mute state
  bool extraFlag = false;  // the signalling video record's byte flag
  unsigned iceStreamId = 0;  // the peer's SSRC: every send stream takes it while ICE is on
};

struct H224ParamEx : KZME::H224Param {
  bool mute = false;
};

}  // namespace KZSERVICE
