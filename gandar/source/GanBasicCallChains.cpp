// The chain records of a call: one builder per processing chain fills its
// record from the negotiated capability set, and the two drivers hand the
// records to the host.

#include <memory>

#include "gandar/source/CapHelper.h"
#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ScopedTrace.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const chainBuilderLogTag = "GD";

// The capability a chain is built from: the first of its list, or the FECC
// capability; null when the set has none.
const Capability* chainCapability(const CapsSet& caps, int32_t mediaType) {
  // Only the head of a list counts, so the order of the set decides which codec a chain gets. The
  // pointer still belongs to the set and must not outlive it.
  switch (mediaType) {
    case PeopleAudio:
      return caps.getPeopleAudio().empty() ? nullptr : caps.getPeopleAudio().front().get();
    case PeopleVideo:
      return caps.getPeopleVideo().empty() ? nullptr : caps.getPeopleVideo().front().get();
    case PeopleFecc:
      return caps.getPeopleFecc();
    case ContentAudio:
      return caps.getContentAudio().empty() ? nullptr : caps.getContentAudio().front().get();
    case ContentVideo:
      return caps.getContentVideo().empty() ? nullptr : caps.getContentVideo().front().get();
    case ContentFecc:
      return caps.getContentFecc();
    default:
      return nullptr;
  }
}

// The concrete type chosen here is relied on later: buildProcChain casts the record of both audio
// types to AudioParams without a check, and setSvcParams finds its target by type. An entry keeps
// its type for life, since later builds refill the same object.
std::unique_ptr<ProcChainParams> newChainRecord(int32_t mediaType) {
  switch (mediaType) {
    case PeopleAudio:
    case ContentAudio:
      return std::make_unique<AudioParams>();
    case PeopleVideo:
      return std::make_unique<VideoPeopleParams>();
    case ContentVideo:
      return std::make_unique<ContentVideoParams>();
    default:
      return std::make_unique<ProcChainParams>();
  }
}

bool isFeccMedia(int32_t mediaType) { return mediaType == PeopleFecc || mediaType == ContentFecc; }

// Used on the receive side, where one number stands for all three fields; the send side sets them
// one by one because its remote number may differ.
void setAllPayloadTypes(ProcChainParams& record, int32_t payloadType) {
  record.localPayLoadType = payloadType;
  record.codecPayLoadType = payloadType;
  record.remotePayLoadType = payloadType;
}

// Receive side of an SVC stream: one entry for the far end's SSRC base.
SVCParams receiveSvcParams(const H264SvcVideoCap& cap) {
  // Only the SSRC is set; width and height keep their defaults, unlike on the send side.
  SVCParams svc;
  svc.callFlow = 0;
  SVCSsrcAttr attr;
  attr.ssrc = cap.ssrcBase;
  svc.ssrcAttrs.push_back(attr);
  return svc;
}

// Send side: one entry per layer of the far end, in resolution order.
SVCParams sendSvcParams(const H264SvcVideoCap& cap) {
  SVCParams svc;
  svc.callFlow = 0;
  // The key of a layer is its resolution, turned into width and height, and the value is its SSRC.
  // Three layers give three entries; no layers give an empty list.
  for (const auto& layer : cap.layers) {
    SVCSsrcAttr attr;
    CapHelper::resolutionToWeidthAndHeight(layer.first, attr.width, attr.height);
    attr.ssrc = layer.second;
    svc.ssrcAttrs.push_back(attr);
  }
  return svc;
}

// A record of neither video type passes through unchanged.
void setSvcParams(ProcChainParams& record, const SVCParams& svc) {
  if (auto* people = dynamic_cast<VideoPeopleParams*>(&record)) people->setSvcParams(svc);
  if (auto* content = dynamic_cast<ContentVideoParams*>(&record)) content->setSvcParams(svc);
}

}  // namespace

// The fixed facts that set one builder apart from the others. `nullMessage` is used as a log
// format with `name` as its one argument, so it must hold exactly one %s.
struct GanBasicCall::ChainDescriptor {
  int32_t procChainId;
  bool send;
  // Gandar::MediaType: the capability and the network record of the chain.
  int32_t mediaType;
  const char* name;
  const char* nullMessage;
};

// Finds or creates the record of one chain, then fills payload types, network, keys, tokens,
// stream data and mute flag in that order. Whether this is a refill depends on the record already
// being in the list, not on the caller's `update` flag. Without a capability it returns before
// touching anything, so an older record keeps its values.
ProcChainParams* GanBasicCall::buildProcChain(const ChainDescriptor& chain, const CapsSet* caps, bool needReset) {
  const char* const fn = chain.name;
  // The people audio send builder is the one without an entry line.
  if (!(chain.send && chain.mediaType == PeopleAudio)) {
    KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  }
  ScopedTrace trace(fn, 3);
  const Capability* cap = caps != nullptr ? chainCapability(*caps, chain.mediaType) : nullptr;
  if (cap == nullptr) {
    KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogWarning, chain.nullMessage, fn);
    return nullptr;
  }
  SRTPParams srtp;
  // `caps` cannot be null here, since a capability was found in it.
  srtp.srtpProfile = caps->getCryptoType();
  srtp.key = caps->getCryptoValue();
  // The length is taken from the key string, so the two agree: a key of 30 bytes gives 30.
  srtp.keyLen = static_cast<int32_t>(srtp.key.size());

  ProcChainParams* record = findProcChainData(chain.procChainId);
  const bool existing = record != nullptr;
  // Owns a new record until it joins the list at the end; `record` is the plain pointer used for
  // both the new and the existing case.
  std::unique_ptr<ProcChainParams> created;
  if (!existing) {
    created = newChainRecord(chain.mediaType);
    record = created.get();
  }

  // With an own payload type of 96 and a remote one of 100, a send record gets 96, 96 and 100. For
  // FECC the remote field is 96 too, as the peer's number is not used.
  if (chain.send) {
    record->localPayLoadType = cap->payloadType;
    record->codecPayLoadType = cap->payloadType;
    record->remotePayLoadType = isFeccMedia(chain.mediaType) ? cap->payloadType : cap->remotePayloadType;
  } else if (existing) {
    // On a refill a remote type of zero or less means no new number, and the record keeps the
    // three it has.
    if (cap->remotePayloadType > 0) setAllPayloadTypes(*record, cap->remotePayloadType);
  } else {
    switch (chain.mediaType) {
      case PeopleAudio:
      case ContentAudio:
        setAllPayloadTypes(*record, cap->payloadType);
        break;
      case PeopleVideo:
        setAllPayloadTypes(*record, PT_H264_SVC);
        break;
      case PeopleFecc:
        setAllPayloadTypes(*record, PT_FECC);
        break;
      // Reached by content video and content FECC, which start with the peer's number instead of a
      // fixed one.
      default:
        setAllPayloadTypes(*record, cap->remotePayloadType);
        break;
    }
  }

  // No null check is needed: chainCapability knows the same six media types and has already sent
  // any other one back.
  const NetworkParams* network = networkOf(chain.mediaType);
  // The record gets a copy, so a later change of the call's addresses or ports reaches the host
  // only after the builder has run again.
  record->networkParams = getNetworkParams(*network);
  record->srtpParams = srtp;
  // Both directions carry the id of the stack call; without a stack the token is empty.
  const std::string token = stack != nullptr ? stack->getCallId(stackCallHandle) : std::string();
  record->authTokenTx = token;
  record->authTokenRx = token;

  if (chain.mediaType == PeopleAudio || chain.mediaType == ContentAudio) {
    // Valid because newChainRecord makes an AudioParams for both audio types and the capability
    // comes from an audio list.
    auto* audio = static_cast<AudioParams*>(record);
    const auto* audioCap = static_cast<const AudioCap*>(cap);
    // Sending needs the bit rate and the single SSRC stored as the remote one; receiving needs a
    // range, given by its first SSRC and the number of streams.
    if (chain.send) {
      audio->_bitRate = audioCap->bitrate;
      audio->_sendStreamSsrc = audioCap->remoteSsrc;
    } else {
      audio->_recvStreamCount = audioSsrcCount();
      audio->_streamSsrcStart = audioCap->ssrcBase;
    }
  } else if (chain.mediaType == PeopleVideo || chain.mediaType == ContentVideo) {
    // Null for a video capability of another kind, in which case the record gets no SVC data.
    const auto* svcCap = dynamic_cast<const H264SvcVideoCap*>(cap);
    // People video sends SVC layers only when SVC was negotiated; content
    // video is always SVC.
    if (svcCap != nullptr && (chain.send || cap->payloadType == PT_H264_SVC)) {
      setSvcParams(*record, chain.send ? sendSvcParams(*svcCap) : receiveSvcParams(*svcCap));
    }
  }

  // The lookup inserts a missing id as false, so a chain whose status was never set starts unmuted
  // and then shows up in the media status.
  record->mute = mediaStatus[chain.procChainId];

  if (chain.send) {
    const int payload = record->localPayLoadType;
    const int mute = record->mute ? 1 : 0;
    if (chain.mediaType == PeopleAudio || chain.mediaType == ContentAudio) {
      KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogDebug,
                  chain.mediaType == PeopleAudio ? "%s, Audio caps:payload = %d" : "%s, content audio caps:payload = %d",
                  fn, payload);
      KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogInfo,
                  "%s, audioCaps> bitrate:%d, local payload:%d, remote payload:%d, isUpdate:%d, isMute %d.", fn,
                  static_cast<const AudioCap*>(cap)->bitrate, cap->payloadType, cap->remotePayloadType,
                  existing ? 1 : 0, mute);
    } else if (isFeccMedia(chain.mediaType)) {
      KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogDebug, "%s, Fecc caps:payload = %d", fn, payload);
      KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogInfo,
                  "%s, feccCaps> local payload:%d, remote payload:%d, isUpdate:%d isMute %d.", fn, cap->payloadType,
                  cap->remotePayloadType, existing ? 1 : 0, mute);
    } else {
      KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogDebug, "%s, Video caps: payload = %d", fn, payload);
      KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogInfo,
                  "%s, videoCaps> local payload:%d, remote payload:%d, isUpdate:%d, isMute %d.", fn, cap->payloadType,
                  cap->remotePayloadType, existing ? 1 : 0, mute);
    }
  }

  // Only a refilled record takes the reset request; a new one keeps the default of its type, as
  // the host has nothing running for it yet.
  if (existing) {
    record->needReset = needReset;
  } else {
    // Ownership moves to the list but the object stays where it is, so `record` is still good to
    // return.
    addProcChainData(chain.procChainId, std::move(created));
  }
  return record;
}

// The unnamed flag is there so that all twelve builders fit the ChainBuilder type; it has no
// effect on the record. The descriptor is static and built once.
ProcChainParams* GanBasicCall::runRxAudioProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_ARX, false, PeopleAudio, "Gandar::GanBasicCall::runRxAudioProcChain",
                              "%s, rx audio params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// The first build sets all three payload types to PT_H264_SVC whatever the capability says; a
// later build takes the peer's number if it is positive.
ProcChainParams* GanBasicCall::runRxVideoProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_PVRX, false, PeopleVideo, "Gandar::GanBasicCall::runRxVideoProcChain",
                              "%s, rx video params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// Starts with PT_FECC and, like the other receive chains, moves to the peer's positive number on a
// refill.
ProcChainParams* GanBasicCall::runRxFeccProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_FECCRX, false, PeopleFecc, "Gandar::GanBasicCall::runRxFeccProcChain",
                              "%s, rx fecc params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// Follows the same steps as people audio, but with the first content audio capability and its own
// network record and mute flag.
ProcChainParams* GanBasicCall::runRxContentAudioProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_CARX, false, ContentAudio, "Gandar::GanBasicCall::runRxContentAudioProcChain",
                              "%s, rx content audio params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// Unlike people video, the first build already takes the peer's payload type.
ProcChainParams* GanBasicCall::runRxContentVideoProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_CVRX, false, ContentVideo, "Gandar::GanBasicCall::runRxContentVideoProcChain",
                              "%s, rx content video params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// Gets a plain ProcChainParams, as FECC has no stream data, and takes the peer's payload type from
// the first build on.
ProcChainParams* GanBasicCall::runRxContentFeccProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_CFECCRX, false, ContentFecc, "Gandar::GanBasicCall::runRxContentFeccProcChain",
                              "%s, rx content fecc params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// Logs no entry line of its own; its first trace is the capability line, or the warning when there
// is no audio capability.
ProcChainParams* GanBasicCall::runTxAudioProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_ATX, true, PeopleAudio, "Gandar::GanBasicCall::runTxAudioProcChain",
                              "%s, tx audio params is null!"};
  return buildProcChain(chain, caps, needReset);
}

ProcChainParams* GanBasicCall::runTxVideoProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_PVTX, true, PeopleVideo, "Gandar::GanBasicCall::runTxVideoProcChain",
                              "%s, tx people params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// Puts its own payload type in all three fields, the remote one included.
ProcChainParams* GanBasicCall::runTxFeccProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_FECCTX, true, PeopleFecc, "Gandar::GanBasicCall::runTxFeccProcChain",
                              "%s, tx fecc params is null!"};
  return buildProcChain(chain, caps, needReset);
}

ProcChainParams* GanBasicCall::runTxContentAudioProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_CATX, true, ContentAudio, "Gandar::GanBasicCall::runTxContentAudioProcChain",
                              "%s, tx content audio params is null!"};
  return buildProcChain(chain, caps, needReset);
}

// Takes one SVC entry per layer of the capability, where the receive side has a single entry.
ProcChainParams* GanBasicCall::runTxContentVideoProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_CVTX, true, ContentVideo, "Gandar::GanBasicCall::runTxContentVideoProcChain",
                              "%s, tx content people params is null!"};
  return buildProcChain(chain, caps, needReset);
}

ProcChainParams* GanBasicCall::runTxContentFeccProcChain(const CapsSet* caps, bool, bool needReset) {
  static const ChainDescriptor chain{PROC_CFECCTX, true, ContentFecc, "Gandar::GanBasicCall::runTxContentFeccProcChain",
                              "%s, tx content fecc params is null!"};
  return buildProcChain(chain, caps, needReset);
}

namespace {

using ChainBuilder = ProcChainParams* (GanBasicCall::*)(const CapsSet*, bool, bool);

// The id here goes to the host, while the one in the builder's descriptor finds the record. The
// two must match, or the host would get a record under another chain's id.
struct ChainRun {
  int32_t procChainId;
  ChainBuilder builder;
};

// runChains walks this many entries without checking them, so each table must be filled
// completely: a missing row would leave a null builder that is then called.
const size_t chainsPerDirection = 6;

// Builds every chain of the list, then hands the records to the host in the
// same order; the controller drops a null record.
void runChains(GanBasicCall& call, const ChainRun* runs, const CapsSet* caps, bool update, bool needReset,
               int32_t callIndex) {
  // Collecting plain pointers is fine because the call's list owns the records and adding entries
  // does not move them.
  ProcChainParams* records[chainsPerDirection] = {};
  for (size_t i = 0; i < chainsPerDirection; ++i) {
    const ChainBuilder builder = runs[i].builder;
    records[i] = (call.*builder)(caps, update, needReset);
  }
  GanController* controller = GanController::currentInstance();
  // The records are built and kept in the call even when there is no controller to receive them.
  if (controller == nullptr) return;
  for (size_t i = 0; i < chainsPerDirection; ++i) {
    const auto id = static_cast<uint32_t>(runs[i].procChainId);
    // The flag chooses only the host call. Records already in the list are refilled in place even
    // when it is false.
    if (update) {
      controller->procChainUpdate(callIndex, id, records[i]);
    } else {
      controller->procChainOpen(callIndex, id, records[i]);
    }
  }
}

}  // namespace

// Works on the last negotiated set; while there is none, each builder logs its warning and returns
// null.
void GanBasicCall::runRxProcChains(bool update, bool needReset) {
  const char* const fn = "Gandar::GanBasicCall::runRxProcChains";
  KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  // The order of the rows is the order in which the host gets the chains: FECC first, then audio,
  // video and the content streams.
  static const ChainRun runs[chainsPerDirection] = {
      {PROC_FECCRX, &GanBasicCall::runRxFeccProcChain},
      {PROC_ARX, &GanBasicCall::runRxAudioProcChain},
      {PROC_PVRX, &GanBasicCall::runRxVideoProcChain},
      {PROC_CARX, &GanBasicCall::runRxContentAudioProcChain},
      {PROC_CVRX, &GanBasicCall::runRxContentVideoProcChain},
      {PROC_CFECCRX, &GanBasicCall::runRxContentFeccProcChain},
  };
  runChains(*this, runs, negotiatedCaps.get(), update, needReset, _callIndex);
}

void GanBasicCall::runTxProcChains(bool update, bool needReset) {
  const char* const fn = "Gandar::GanBasicCall::runTxProcChains";
  KZPLAT::log(chainBuilderLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  // Mirrors the receive table row by row, so both directions reach the host in the same media
  // order.
  static const ChainRun runs[chainsPerDirection] = {
      {PROC_FECCTX, &GanBasicCall::runTxFeccProcChain},
      {PROC_ATX, &GanBasicCall::runTxAudioProcChain},
      {PROC_PVTX, &GanBasicCall::runTxVideoProcChain},
      {PROC_CATX, &GanBasicCall::runTxContentAudioProcChain},
      {PROC_CVTX, &GanBasicCall::runTxContentVideoProcChain},
      {PROC_CFECCTX, &GanBasicCall::runTxContentFeccProcChain},
  };
  runChains(*this, runs, negotiatedCaps.get(), update, needReset, _callIndex);
}

}  // namespace Gandar
