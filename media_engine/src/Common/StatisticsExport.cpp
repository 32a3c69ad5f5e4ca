/*
 * Turns statistics records into JSON text. Small builders first copy a record's fields into a
 * generic map, nesting the common processor counters, value summaries and loss patterns as
 * objects. The exporters then wrap a single stage under its section name, or gather the stages of
 * one audio or video stream into one object, and serialize the map once at the end. Records are
 * only read, and no lock is taken here, so a caller must keep them from changing during an export.
 */
#include "media_engine/include/StatisticsExport.h"

#include "kzplat/src/GenericMap.h"

namespace KZME {

// The key is the member's own name. Every integer field is widened to the
// map's signed 64 bits: unsigned ones without sign, signed ones with it.
#define KZME_EXPORT_INTEGER(map, record, member) (map).setInteger(#member, static_cast<int64_t>((record).member))

namespace {

// Copies just the fields common to the stages, whatever the record's full type is. The result has
// no name of its own; the caller picks the key it goes under.
KZPLAT::GenericMap baseObjectOf(const ProcessorStatistics& s) {
  KZPLAT::GenericMap m;
  // The macro makes the member's name the JSON key, so renaming a member here also renames the key
  // that readers of the text look for.
  KZME_EXPORT_INTEGER(m, s, taskQueueLen);
  KZME_EXPORT_INTEGER(m, s, inputCount);
  KZME_EXPORT_INTEGER(m, s, outputCount);
  KZME_EXPORT_INTEGER(m, s, dropCount);
  KZME_EXPORT_INTEGER(m, s, processCount);
  KZME_EXPORT_INTEGER(m, s, totalProcessTime);
  KZME_EXPORT_INTEGER(m, s, startTime);
  KZME_EXPORT_INTEGER(m, s, processBeginTime);
  KZME_EXPORT_INTEGER(m, s, maxProcessInterval);
  KZME_EXPORT_INTEGER(m, s, timeOfMaxProcessInterval);
  KZME_EXPORT_INTEGER(m, s, secondProcessInterval);
  KZME_EXPORT_INTEGER(m, s, timeOfSecondProcessInterval);
  return m;
}

// A stage object that starts with the base object under "Channel".
KZPLAT::GenericMap channelObjectOf(const ProcessorStatistics& s) {
  KZPLAT::GenericMap m;
  // Nesting keeps the common counters apart from the fields that the stage builders add beside
  // this object.
  m.setObject("Channel", baseObjectOf(s));
  return m;
}

KZPLAT::GenericMap encoderObjectOf(const AudioEncoderStatistics& s) {
  // The builder starts from the map with "Channel" in it and adds its own fields at the same
  // level, giving {"Channel":{...},"totalByte":...}.
  KZPLAT::GenericMap m = channelObjectOf(s);
  KZME_EXPORT_INTEGER(m, s, totalByte);
  KZME_EXPORT_INTEGER(m, s, sendRedundantPackages);
  KZME_EXPORT_INTEGER(m, s, receivedRedundantPackageReq0);
  KZME_EXPORT_INTEGER(m, s, receivedRedundantPackageReq1);
  KZME_EXPORT_INTEGER(m, s, receivedRedundantPackageReq2);
  KZME_EXPORT_INTEGER(m, s, receivedRedundantPackageReq3);
  KZME_EXPORT_INTEGER(m, s, receivedRedundantPackageReq4);
  KZME_EXPORT_INTEGER(m, s, sendResponseCount);
  KZME_EXPORT_INTEGER(m, s, audioType);
  KZME_EXPORT_INTEGER(m, s, inputVadCnt);
  return m;
}

KZPLAT::GenericMap enhancementObjectOf(const AudioEnhancementStatistics& s) {
  KZPLAT::GenericMap m = channelObjectOf(s);
  // Each of these five is a value summary and becomes a nested object with size, average,
  // deviation, variance, sum, maximum and minimum, not a list of samples.
  m.setObject("mic", s.mic.toGenericMap());
  m.setObject("spk", s.spk.toGenericMap());
  m.setObject("micEnergy", s.micEnergy.toGenericMap());
  m.setObject("spkEnergy", s.spkEnergy.toGenericMap());
  m.setObject("inputEnergy", s.inputEnergy.toGenericMap());
  KZME_EXPORT_INTEGER(m, s, glitchCount);
  KZME_EXPORT_INTEGER(m, s, speakerInputCount);
  KZME_EXPORT_INTEGER(m, s, microphoneInputCount);
  KZME_EXPORT_INTEGER(m, s, numHowlingsReported);
  KZME_EXPORT_INTEGER(m, s, firstHowlingTime);
  KZME_EXPORT_INTEGER(m, s, numEchoDetected);
  return m;
}

KZPLAT::GenericMap outputObjectOf(const AudioOutputStatistics& s) {
  // Takes the common counters along under "Channel", so a reader finds inputCount at
  // Channel.inputCount and totalDelayTime directly in the stage.
  KZPLAT::GenericMap m = channelObjectOf(s);
  m.setObject("outputEnergy", s.outputEnergy.toGenericMap());
  KZME_EXPORT_INTEGER(m, s, totalDelayTime);
  KZME_EXPORT_INTEGER(m, s, totalDelayClcNum);
  return m;
}

KZPLAT::GenericMap decoderObjectOf(const VideoDecoderStatistics& s) {
  // The frame counters that print() writes for a decoder, such as the IDR and p0 counts, are not
  // among the exported fields.
  KZPLAT::GenericMap m = channelObjectOf(s);
  KZME_EXPORT_INTEGER(m, s, csrc);
  KZME_EXPORT_INTEGER(m, s, dropCountForIDR);
  KZME_EXPORT_INTEGER(m, s, badFrameCount);
  KZME_EXPORT_INTEGER(m, s, failureFrameCount);
  KZME_EXPORT_INTEGER(m, s, IDRRequestCount);
  KZME_EXPORT_INTEGER(m, s, maxFreezeTime);
  KZME_EXPORT_INTEGER(m, s, freezeStdVar);
  KZME_EXPORT_INTEGER(m, s, width);
  KZME_EXPORT_INTEGER(m, s, height);
  KZME_EXPORT_INTEGER(m, s, videoType);
  KZME_EXPORT_INTEGER(m, s, lastGoodFrameTS);
  m.setObject("freezeTimeVector", s.freezeTimeVector.toGenericMap());
  KZME_EXPORT_INTEGER(m, s, averageFreeze);
  return m;
}

KZPLAT::GenericMap videoEncoderObjectOf(const VideoEncoderStatistics& s) {
  // Starts from an empty map, so this stage has no "Channel" object and its fields stand alone.
  KZPLAT::GenericMap m;
  KZME_EXPORT_INTEGER(m, s, responderIDRCount);
  KZME_EXPORT_INTEGER(m, s, responderBackpressure);
  KZME_EXPORT_INTEGER(m, s, width);
  KZME_EXPORT_INTEGER(m, s, height);
  KZME_EXPORT_INTEGER(m, s, algorithmType);
  return m;
}

KZPLAT::GenericMap jitterObjectOf(const VideoJitterStatistics& s) {
  KZPLAT::GenericMap m = channelObjectOf(s);
  KZME_EXPORT_INTEGER(m, s, missSyncDuration);
  // The key takes over the member's spelling with three s, and a reader must look for exactly
  // that.
  KZME_EXPORT_INTEGER(m, s, misssSyncTotal);
  m.setObject("queueLengthVector", s.queueLengthVector.toGenericMap());
  m.setObject("missSyncVector", s.missSyncVector.toGenericMap());
  m.setObject("delayVector", s.delayVector.toGenericMap());
  // Goes in as a decimal because the integer macro would cut the fraction: an average of 2.75
  // would come out as 2.
  m.setDecimal("averageQueueLength", s.averageQueueLength);
  return m;
}

KZPLAT::GenericMap rtpObjectOf(const RTPStreamStatistics& s) {
  // A flat record without a "Channel" object. Sender fields (s_) and receiver fields (r_) are both
  // written whichever way the stream runs; isSender tells the reader which side it is.
  KZPLAT::GenericMap m;
  m.setBoolean("isSender", s.isSender);
  m.setString("cname", s.cname);
  KZME_EXPORT_INTEGER(m, s, ssrc);
  KZME_EXPORT_INTEGER(m, s, csrc);
  KZME_EXPORT_INTEGER(m, s, s_bytes);
  KZME_EXPORT_INTEGER(m, s, s_packets);
  KZME_EXPORT_INTEGER(m, s, s_bytesProbe);
  KZME_EXPORT_INTEGER(m, s, s_packetsProbe);
  KZME_EXPORT_INTEGER(m, s, s_retrans_bytes);
  KZME_EXPORT_INTEGER(m, s, s_retrans_packets);
  KZME_EXPORT_INTEGER(m, s, s_rtpTimestamp);
  KZME_EXPORT_INTEGER(m, s, s_ntpTimestamp);
  KZME_EXPORT_INTEGER(m, s, s_roundTripTime);
  KZME_EXPORT_INTEGER(m, s, s_totalDelay);
  KZME_EXPORT_INTEGER(m, s, s_totalFrameNum);
  KZME_EXPORT_INTEGER(m, s, s_totalSendFailNum);
  KZME_EXPORT_INTEGER(m, s, s_totalDropAsIdr);
  KZME_EXPORT_INTEGER(m, s, s_totalDropAsDelay);
  KZME_EXPORT_INTEGER(m, s, r_bytes);
  KZME_EXPORT_INTEGER(m, s, r_packets);
  KZME_EXPORT_INTEGER(m, s, r_bytesProbe);
  KZME_EXPORT_INTEGER(m, s, r_packetsProbe);
  KZME_EXPORT_INTEGER(m, s, r_payloadtype);
  KZME_EXPORT_INTEGER(m, s, r_primarylen);
  KZME_EXPORT_INTEGER(m, s, r_blocknum);
  KZME_EXPORT_INTEGER(m, s, r_ptime);
  KZME_EXPORT_INTEGER(m, s, r_repeats);
  KZME_EXPORT_INTEGER(m, s, r_lostPackets);
  KZME_EXPORT_INTEGER(m, s, r_totalRetrans);
  KZME_EXPORT_INTEGER(m, s, r_totalRetransBytes);
  KZME_EXPORT_INTEGER(m, s, r_fecPkgNum);
  KZME_EXPORT_INTEGER(m, s, r_fecPkgLostNum);
  KZME_EXPORT_INTEGER(m, s, r_fecRdtNum);
  KZME_EXPORT_INTEGER(m, s, r_fecLeftLost);
  KZME_EXPORT_INTEGER(m, s, r_totalPr0);
  KZME_EXPORT_INTEGER(m, s, r_fractionLost);
  KZME_EXPORT_INTEGER(m, s, r_jitter);
  KZME_EXPORT_INTEGER(m, s, r_maxSeq);
  KZME_EXPORT_INTEGER(m, s, r_ntpTimestamp);
  KZME_EXPORT_INTEGER(m, s, r_lastFirSeq);
  KZME_EXPORT_INTEGER(m, s, r_totalQueueTime);
  KZME_EXPORT_INTEGER(m, s, r_networkTotalLost);
  KZME_EXPORT_INTEGER(m, s, r_networkPr0Lost);
  KZME_EXPORT_INTEGER(m, s, r_logicTotalLost);
  KZME_EXPORT_INTEGER(m, s, r_logicPr0Lost);
  KZME_EXPORT_INTEGER(m, s, r_lostCausedIDRNumber);
  KZME_EXPORT_INTEGER(m, s, r_timeoutNumber);
  KZME_EXPORT_INTEGER(m, s, r_repeatPkgNumber);
  KZME_EXPORT_INTEGER(m, s, r_firstValidateOutputInterval);
  // The two loss patterns are objects of run-length counters, so their keys are written by hand;
  // the text must match what readers expect, since no member name is taken over here.
  m.setObject("downLinkePattern", s.downLinkePattern.toGenericMap());
  m.setObject("uplinkPattern", s.uplinkPattern.toGenericMap());
  KZME_EXPORT_INTEGER(m, s, r_netDuplicated);
  KZME_EXPORT_INTEGER(m, s, r_netMissOrder);
  KZME_EXPORT_INTEGER(m, s, r_uplinkTotalLost);
  KZME_EXPORT_INTEGER(m, s, r_uplinkTotalPkg);
  KZME_EXPORT_INTEGER(m, s, r_dropFrameAsIdr);
  KZME_EXPORT_INTEGER(m, s, r_dropFrameAsLost);
  KZME_EXPORT_INTEGER(m, s, r_dropFrameAsDep);
  KZME_EXPORT_INTEGER(m, s, r_dropFrameAsTimeout);
  KZME_EXPORT_INTEGER(m, s, r_retransReqNum);
  KZME_EXPORT_INTEGER(m, s, r_retransPktNum);
  KZME_EXPORT_INTEGER(m, s, r_retransWorkNum);
  return m;
}

// Wraps one stage under its section name: "AudioEncoder" gives
// {"AudioEncoder":{"Channel":{...},"totalByte":...}}.
std::string sectionText(const char* section, const KZPLAT::GenericMap& stage) {
  KZPLAT::GenericMap outer;
  outer.setObject(section, stage);
  return KZPLAT::genericMapToJson(outer);
}

// The stage objects go straight into the stream object: parsing each stage's
// text back would give the same maps, since every value is an integer, a
// finite decimal, a boolean, a text or an object.
struct StreamMember {
  // Not owned: the text must outlive the call, which the string literals in the exporters below
  // do.
  const char* key;
  KZPLAT::GenericMap stage;
};

// Unlike sectionText this adds no outer name: the stage keys are the top level of the text, as in
// {"rtp":{...},"decoder":{...}}.
std::string streamText(std::initializer_list<StreamMember> members) {
  KZPLAT::GenericMap stream;
  // The elements of an initializer list are const, so a stage cannot be moved out of it and is
  // passed on as it is.
  for (const StreamMember& member : members) stream.setObject(member.key, member.stage);
  return KZPLAT::genericMapToJson(stream);
}

}  // namespace

// Puts the common counters directly under the section name, without a "Channel" level: "AudioPlay"
// gives {"AudioPlay":{"taskQueueLen":...}}. Fields that a derived record adds are not included.
std::string ProcessorStatistics::toKeyValues(const std::string& sectionName) const {
  KZPLAT::GenericMap outer;
  outer.setObject(sectionName, baseObjectOf(*this));
  return KZPLAT::genericMapToJson(outer);
}

template <class T>
KZPLAT::GenericMap ValueSummary<T>::toGenericMap() const {
  // The summary is reduced to seven figures, computed by its own methods at the time of the call.
  // Average, deviation and variance stay decimals; the sum and the extremes are widened to 64
  // bits.
  KZPLAT::GenericMap m;
  m.setInteger("size", static_cast<int64_t>(size()));
  m.setDecimal("average", getAverage());
  m.setDecimal("stdVar", stdVar());
  m.setDecimal("var", var());
  m.setInteger("summary", static_cast<int64_t>(summary()));
  m.setInteger("max", static_cast<int64_t>(max()));
  m.setInteger("min", static_cast<int64_t>(min()));
  return m;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A summary of another type needs its own line, placed after the definition.
template KZPLAT::GenericMap ValueSummary<int>::toGenericMap() const;
template KZPLAT::GenericMap ValueSummary<unsigned>::toGenericMap() const;

// Writes every counter that addLostRun can raise, zeros included, so the set of keys is the same
// for each pattern. A new length range needs a counter in both places.
KZPLAT::GenericMap NetLostPattern::toGenericMap() const {
  KZPLAT::GenericMap m;
  KZME_EXPORT_INTEGER(m, *this, netLost1);
  KZME_EXPORT_INTEGER(m, *this, netLost2);
  KZME_EXPORT_INTEGER(m, *this, netLost3);
  KZME_EXPORT_INTEGER(m, *this, netLost4);
  KZME_EXPORT_INTEGER(m, *this, netLost5);
  KZME_EXPORT_INTEGER(m, *this, netLost6);
  KZME_EXPORT_INTEGER(m, *this, netLost7);
  KZME_EXPORT_INTEGER(m, *this, netLost8);
  KZME_EXPORT_INTEGER(m, *this, netLost9_30);
  KZME_EXPORT_INTEGER(m, *this, netLost31_100);
  KZME_EXPORT_INTEGER(m, *this, netLost100_unlimit);
  return m;
}

// These six stages go through toKeyValues with a fixed section name. The name becomes the
// top-level key, so changing it breaks whoever looks the section up.
std::string exportVideoCaptureStatistics(const VideoCaptureStatistics& s) { return s.toKeyValues("VideoCapture"); }
std::string exportVideoResampleStatistics(const VideoResampleStatistics& s) { return s.toKeyValues("VideoResample"); }
std::string exportVideoRenderStatistics(const VideoRenderStatistics& s) { return s.toKeyValues("VideoRender"); }
std::string exportAudioCaptureStatistics(const AudioCaptureStatistics& s) { return s.toKeyValues("AudioCapture"); }
std::string exportAudioPlayStatistics(const AudioPlayStatistics& s) { return s.toKeyValues("AudioPlay"); }
std::string exportAudioFlowControlStatistics(const ANAStatistics& s) { return s.toKeyValues("AudioFlowControl"); }

// This stage and those below have fields beyond the common ones, so each goes through its own
// builder and sectionText instead of toKeyValues.
std::string exportAudioEncoderStatistics(const AudioEncoderStatistics& s) {
  return sectionText("AudioEncoder", encoderObjectOf(s));
}
std::string exportAudioEnhancementStatistics(const AudioEnhancementStatistics& s) {
  return sectionText("AudioEnhancement", enhancementObjectOf(s));
}
std::string exportAudioOutputStatistics(const AudioOutputStatistics& s) {
  return sectionText("AudioOutput", outputObjectOf(s));
}
std::string exportVideoDecoderStatistics(const VideoDecoderStatistics& s) {
  return sectionText("VideoDecoder", decoderObjectOf(s));
}
std::string exportVideoEncoderStatistics(const VideoEncoderStatistics& s) {
  return sectionText("VideoEncoder", videoEncoderObjectOf(s));
}
std::string exportVideoJitterStatistics(const VideoJitterStatistics& s) {
  return sectionText("VideoJitter", jitterObjectOf(s));
}
std::string exportRTPStreamStatistics(const RTPStreamStatistics& s) { return sectionText("RTPStream", rtpObjectOf(s)); }

// The stages stand in the order in which received audio passes through them. "flowControl" and
// "play" hold the common counters directly, while "output" keeps them one level down, under
// "Channel".
std::string exportAudioRxStatistics(const AudioRxStreamStatistics& s) {
  return streamText({{"rtp", rtpObjectOf(s.rtp)},
                     {"flowControl", baseObjectOf(s.flowControl)},
                     {"output", outputObjectOf(s.output)},
                     {"play", baseObjectOf(s.play)}});
}

// The stages run from capture to network. "ec" is the enhancement stage, built by the same
// function as the "AudioEnhancement" section, so both texts show the same fields.
std::string exportAudioTxStatistics(const AudioTxStreamStatistics& s) {
  return streamText({{"capture", baseObjectOf(s.capture)},
                     {"ec", enhancementObjectOf(s.ec)},
                     {"encoder", encoderObjectOf(s.encoder)},
                     {"rtp", rtpObjectOf(s.rtp)}});
}

// "decoder" and "jitter" carry their common counters under "Channel"; "render" is the bare common
// object, and "rtp" has none of them.
std::string exportVideoRxStatistics(const VideoRxStreamStatistics& s) {
  return streamText({{"rtp", rtpObjectOf(s.rtp)},
                     {"decoder", decoderObjectOf(s.decoder)},
                     {"jitter", jitterObjectOf(s.jitter)},
                     {"render", baseObjectOf(s.render)}});
}

// Only "capture" and "resample" show the common processor counters here, since neither the video
// encoder builder nor the RTP builder adds them.
std::string exportVideoTxStatistics(const VideoTxStreamStatistics& s) {
  return streamText({{"capture", baseObjectOf(s.capture)},
                     {"resample", baseObjectOf(s.resample)},
                     {"encoder", videoEncoderObjectOf(s.encoder)},
                     {"rtp", rtpObjectOf(s.rtp)}});
}

#undef KZME_EXPORT_INTEGER

}  // namespace KZME
