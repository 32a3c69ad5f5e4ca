/*
 * Implements the parameter records that configure the audio, video, analysis and external-stream
 * chains: comparing them, turning them into text for the log, and a few queries on the video send
 * record. Equality works field by field, and the larger records build on the comparisons of the
 * records nested in them. VideoSendParam holds streams, which in turn hold layers; its sortLayers
 * brings both into ascending order, which matters because its equality depends on that order. The
 * records do no locking, so sharing one between threads is up to its user.
 */
#include "media_engine/include/ChainParams.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "kzplat/src/Log.h"
#include "media_engine/include/AudioDeviceSource.h"

namespace KZME {

namespace {

const char* chainParamsYesNo(bool value) { return value ? "YES" : "NO"; }

// Layer order: ascending frame rate. A NaN rate (never produced on purpose)
// sorts last, so the relation stays a strict weak ordering.
bool chainParamsLayerBefore(const VideoSendLayerParam& a, const VideoSendLayerParam& b) {
  // Testing a first makes two NaN rates equivalent, since both orders then give false. With the
  // tests swapped, each NaN would come before the other, which a sort cannot work with.
  if (std::isnan(a.frameRate)) return false;
  if (std::isnan(b.frameRate)) return true;
  return a.frameRate < b.frameRate;
}

// Stream order: ascending picture area. Whenever a is narrower and lower than
// b, a's area is smaller, so streams whose sizes compare that way keep that
// order; streams of incomparable sizes (wider but lower) get a consistent
// place instead of an order the sort cannot rely on.
bool chainParamsStreamBefore(const VideoSendStreamParam& a, const VideoSendStreamParam& b) {
  // Sides narrower than int would otherwise be multiplied as signed int, and 65535 x 65535 =
  // 4294836225 overflows that but still fits in 32 unsigned bits. For example, 1280x720 gives
  // 921600 and sorts before 1920x1080 with 2073600.
  const uint32_t areaA = static_cast<uint32_t>(a.width) * a.height;
  const uint32_t areaB = static_cast<uint32_t>(b.width) * b.height;
  return areaA < areaB;
}

}  // namespace

// 99 lies in RTP's dynamic range (96 to 127), where a number means only what the two ends have
// agreed on. The test therefore holds just for streams that use 99 for Opus.
bool isOpusPayloadType(int payloadType) { return payloadType == 99; }

ProcChainParam::~ProcChainParam() = default;
ProcChainParamEx::~ProcChainParamEx() = default;

// --- BasicParam --------------------------------------------------------------

bool BasicParam::operator==(const BasicParam& o) const {
  // A field added to the record must be added here too, or two records that differ only in it
  // compare as equal. The encryption and authentication keys take part, so a change of key alone
  // makes the records differ.
  return sessionID == o.sessionID && localIp == o.localIp && localPort == o.localPort &&
         localRtcpPort == o.localRtcpPort && socketOption == o.socketOption &&
         localRtpChannelId == o.localRtpChannelId && localRtcpChannelId == o.localRtcpChannelId &&
         localPayloadType == o.localPayloadType && remoteIp == o.remoteIp && remotePort == o.remotePort &&
         remoteRtpChannelId == o.remoteRtpChannelId && remoteRtcpPort == o.remoteRtcpPort &&
         remoteRtcpChannelId == o.remoteRtcpChannelId && remotePayloadType == o.remotePayloadType &&
         ptCheck == o.ptCheck && encryptionMode == o.encryptionMode && encryptionKey == o.encryptionKey &&
         txAuthKey == o.txAuthKey && rxAuthKey == o.rxAuthKey && ice == o.ice && cidEnable == o.cidEnable &&
         enableNat == o.enableNat && enableCBR == o.enableCBR && rtpSampleRate == o.rtpSampleRate &&
         enableFullRetrans == o.enableFullRetrans && maxPacketSendingQueueLen == o.maxPacketSendingQueueLen &&
         fecNum == o.fecNum && fecOnRetrans == o.fecOnRetrans;
}

// The keys are left out of the text and only the encryption mode is given, because
// VideoRecvParam::toString includes this text and its print sends it to the log. Keep it that way
// when adding fields.
std::string BasicParam::toString() const {
  std::ostringstream out;
  out << "----- BasicParam\n";
  out << "sessionID: " << sessionID << "\n";
  out << "local ip:" << localIp << " port:" << localPort << " pt: " << localPayloadType << "\n";
  out << "remote ip:" << remoteIp << " port:" << remotePort << " pt: " << remotePayloadType
      << " ptCheck: " << ptCheck << "\n";
  out << "cid enable: " << chainParamsYesNo(cidEnable) << "\n";
  out << "cid rtp remote:" << remoteRtpChannelId << " local:" << localRtpChannelId << "\n";
  out << "cid rtcp remote:" << remoteRtcpChannelId << " local:" << localRtcpChannelId << "\n";
  out << "encryption mode: " << encryptionMode << "\n";
  out << "ice: " << chainParamsYesNo(ice) << "\n";
  out << "enable nat: " << chainParamsYesNo(enableNat) << "\n";
  out << "enable CBR: " << chainParamsYesNo(enableCBR) << "\n";
  out << "rtp sample rate: " << rtpSampleRate << "\n";
  out << "enable full retrans: " << enableFullRetrans << "\n";
  out << "max packet sending queue len: " << maxPacketSendingQueueLen << "\n";
  out << "fec num: " << fecNum << "\n";
  out << "fec on retrans: " << fecOnRetrans << "\n";
  return out.str();
}

// --- Blocks and devices ----------------------------------------------------

bool AudioCodecParam::operator==(const AudioCodecParam& o) const {
  // Covers ptime, encMode and value6 as well, which AudioRecvParam's comparison of its own codec
  // block does not look at.
  return ssrc == o.ssrc && value2 == o.value2 && bitrate == o.bitrate && maxRedundant == o.maxRedundant &&
         redundantBitrate == o.redundantBitrate && value6 == o.value6 && ptime == o.ptime &&
         encMode == o.encMode;
}

bool SendControlParam::operator==(const SendControlParam& o) const {
  // The changed flag counts like the settings, so two blocks with the same values but a different
  // flag are unequal.
  return repeatNum == o.repeatNum && allowedRepeats == o.allowedRepeats && changed == o.changed &&
         sfrValue == o.sfrValue && ptime == o.ptime && redundancyOn == o.redundancyOn &&
         bandwidth == o.bandwidth && secondaryEnable == o.secondaryEnable && value9 == o.value9;
}

bool AudioDeviceInfo::operator==(const AudioDeviceInfo& o) const {
  return name == o.name && deviceId == o.deviceId && type == o.type &&
         analogVolumeSupport == o.analogVolumeSupport && endpointLevelMin == o.endpointLevelMin &&
         endpointLevelMax == o.endpointLevelMax && endpointLevelStep == o.endpointLevelStep &&
         boostLevelMin == o.boostLevelMin && boostLevelMax == o.boostLevelMax &&
         boostLevelStep == o.boostLevelStep;
}

std::string AudioDeviceSource::toString() const {
  std::ostringstream out;
  out << "di:" << di << ",local:" << local << ",aeCase:" << aeCase << ",dt:" << dt << ",et:" << et
      << ",weight:" << weight << ",cid:" << cid;
  return out.str();
}

// --- Audio records -----------------------------------------------------------

bool AudioRecvParam::operator==(const AudioRecvParam& o) const {
  // The codec block is compared by five of its fields instead of through AudioCodecParam's own
  // operator. Two receive records whose codecs differ just in value6, ptime or encMode are
  // therefore equal.
  return basic == o.basic && audioCodec.ssrc == o.audioCodec.ssrc && audioCodec.value2 == o.audioCodec.value2 &&
         audioCodec.bitrate == o.audioCodec.bitrate && audioCodec.maxRedundant == o.audioCodec.maxRedundant &&
         audioCodec.redundantBitrate == o.audioCodec.redundantBitrate && recvStreamCount == o.recvStreamCount &&
         firstStreamSsrc == o.firstStreamSsrc && flags == o.flags && localSendMute == o.localSendMute &&
         allowedRepeats == o.allowedRepeats && recordingPath == o.recordingPath;
}

// Out of line: the source list's element type is complete only here.
AudioSendParam::AudioSendParam() = default;
AudioSendParam::AudioSendParam(const AudioSendParam& other) = default;
// The noexcept matters to containers: std::vector moves elements on growth only if their move
// cannot throw, and otherwise copies them when it can, here with the whole source list.
AudioSendParam::AudioSendParam(AudioSendParam&& other) noexcept = default;
AudioSendParam& AudioSendParam::operator=(const AudioSendParam& other) = default;
AudioSendParam& AudioSendParam::operator=(AudioSendParam&& other) noexcept = default;
AudioSendParam::~AudioSendParam() = default;

// --- Video receive records ---------------------------------------------------

bool VideoRecvSubParam::operator==(const VideoRecvSubParam& o) const {
  // lipSync, deviceId and idrInterval count here but do not appear in toString, so two records can
  // print alike and still be unequal.
  return ssrc == o.ssrc && pid == o.pid && width == o.width && height == o.height && bitrate == o.bitrate &&
         surface == o.surface && lipSync == o.lipSync && isrequesting == o.isrequesting &&
         deviceId == o.deviceId && idrInterval == o.idrInterval;
}

std::string VideoRecvSubParam::toString() const {
  std::ostringstream out;
  out << "Video Recv Sub Param\n";
  // An empty ssrc is written as a word, so that it cannot be mistaken in the log for a real
  // number, and value() is read only when there is one.
  if (ssrc.isEmpty()) {
    out << "\tssrc: empty\n";
  } else {
    out << "\tssrc: " << ssrc.value() << "\n";
  }
  out << "\tpid: " << pid << "\n";
  out << "\twidth: " << width << "\n";
  out << "\theight: " << height << "\n";
  out << "\tbitrate: " << bitrate << "\n";
  out << "\tsurface: " << surface << "\n";
  out << "\tisrequesting: " << isrequesting << "\n";
  return out.str();
}

bool VideoRecvParam::operator==(const VideoRecvParam& o) const {
  // The sizes are compared well before the lists themselves, so records with a different number of
  // sub-streams are told apart without comparing any elements.
  return basic == o.basic && flags == o.flags && renderSource == o.renderSource &&
         pushDataToRender == o.pushDataToRender && rtpSessionParam == o.rtpSessionParam &&
         subParams.size() == o.subParams.size() && enableKeepAlive == o.enableKeepAlive &&
         keepAlivePt == o.keepAlivePt && recordingSourceId == o.recordingSourceId && subParams == o.subParams;
}

std::string VideoRecvParam::toString() const {
  std::ostringstream out;
  out << "Video Recv Param" << basic.sessionID << "\n";
  out << "enalbe keep alive = " << enableKeepAlive << "\n";
  out << "keep alive pt = " << keepAlivePt << "\n";
  out << "pushDataToRender = " << pushDataToRender << "\n";
  out << basic.toString();
  out << "sub param:\n";
  // Each sub-stream adds its own block of lines. With no sub-streams the text ends at the "sub
  // param:" heading.
  for (const VideoRecvSubParam& sub : subParams) out << sub.toString();
  return out.str();
}

// The text is passed as an argument to "%s" and not as the format itself, so a percent sign in a
// session ID or address is printed and not taken as a conversion. The other print methods do the
// same.
void VideoRecvParam::print() const { KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", toString().c_str()); }

// --- Video send records ------------------------------------------------------

float VideoSendStreamParam::getMaxFrameRate() const {
  // Starting from zero makes a stream without layers report 0. A NaN rate never compares greater,
  // so it is passed over: rates of 15, NaN and 30 give 30.
  float best = 0.0f;
  for (const VideoSendLayerParam& layer : layers) {
    if (layer.frameRate > best) best = layer.frameRate;
  }
  return best;
}

unsigned VideoSendStreamParam::getTotalBitrate() const {
  unsigned total = 0;
  // Layer bitrates are added up, so 300 and 500 give 800, and no layers give 0. The sum is
  // unsigned and wraps around if it exceeds the type.
  for (const VideoSendLayerParam& layer : layers) total += layer.bitrate;
  return total;
}

bool VideoSendStreamParam::operator==(const VideoSendStreamParam& o) const {
  return encoderType == o.encoderType && hosts == o.hosts && streamId == o.streamId && secondId == o.secondId &&
         width == o.width && height == o.height && layers == o.layers && noPacing == o.noPacing &&
         codecOption == o.codecOption && arbitraryResolution == o.arbitraryResolution &&
         sourceId == o.sourceId && sourceNumber == o.sourceNumber;
}

// Returns the first stream with this id, or null if there is none; a later stream with the same id
// is not reached. The pointer refers to the list's own element. Sorting a list relinks its nodes
// without moving the elements, so the pointer stays good across sortLayers, until that stream is
// removed or the list is replaced.
VideoSendStreamParam* VideoSendParam::findStream(int id) {
  for (VideoSendStreamParam& stream : streams) {
    if (stream.streamId == id) return &stream;
  }
  return nullptr;
}

const VideoSendStreamParam* VideoSendParam::findStream(int id) const {
  // Casting const away is allowed here because the other overload only searches and writes
  // nothing. The result turns const again on return, so callers cannot change the stream through
  // it.
  return const_cast<VideoSendParam*>(this)->findStream(id);
}

float VideoSendParam::getMaxFrameRate() const {
  float best = 0.0f;
  for (const VideoSendStreamParam& stream : streams) {
    // Each stream's own maximum is at least 0, so the result is 0 when there are no streams or
    // none has a positive rate.
    const float rate = stream.getMaxFrameRate();
    if (rate > best) best = rate;
  }
  return best;
}

void VideoSendParam::sortLayers() {
  // "Narrower and lower" alone is no strict weak ordering: (1,1) and (5,0) are
  // incomparable, so are (5,0) and (2,2), yet (1,1) comes before (2,2). A
  // sort fed with it may leave comparable streams out of order (or, for
  // std::sort, run out of its range); the area extends it consistently.
  streams.sort(chainParamsStreamBefore);
  // Layers are ordered within their own stream and never move between streams: rates 30, 7.5 and
  // 15 become 7.5, 15 and 30. A list sort is stable, so layers of equal rate, like streams of
  // equal area, keep the order they were given in.
  for (VideoSendStreamParam& stream : streams) stream.layers.sort(chainParamsLayerBefore);
}

bool VideoSendParam::operator==(const VideoSendParam& o) const {
  // Streams are compared in list order. Two records with the same 640x360 and 1280x720 streams in
  // opposite order are unequal until both have gone through sortLayers.
  return basic == o.basic && sendControl == o.sendControl && singleCallFlow == o.singleCallFlow &&
         streamsValue == o.streamsValue && streams == o.streams && recordingStream == o.recordingStream &&
         enableHighQualityVbr == o.enableHighQualityVbr && enableHighBw == o.enableHighBw && flags == o.flags &&
         captureSink == o.captureSink;
}

// --- Analysis records ----------------------------------------------------------

std::string AIFaceDetectParam::toString() const {
  std::ostringstream out;
  out << "===== AIFaceDetectParam =====\n";
  out << "width = " << width << "\n";
  out << "height = " << height << "\n";
  out << "frame rate = " << frameRate << "\n";
  out << "min face size = " << minFaceSize << "\n";
  out << "scaleFactor = " << scaleFactor << "\n";
  out << "preciseMode = " << preciseMode << "\n";
  out << "threshold = [";
  for (size_t i = 0; i < thresholds.size(); ++i) {
    // The comma goes before each element but the first, so there is none left over at the end: two
    // thresholds print as [a,b] and an empty list as [].
    if (i > 0) out << ",";
    out << thresholds[i];
  }
  out << "]\n";
  return out.str();
}

void AIFaceDetectParam::print() const { KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", toString().c_str()); }

// Sets a full HD picture as the starting size. The text is taken by value and moved into place, so
// a caller passing a temporary pays for no copy.
AIFaceTrackParam::AIFaceTrackParam(std::string text) : width(1920), height(1080), extraText(std::move(text)) {}

// extraText is not part of the output.
std::string AIFaceTrackParam::toString() const {
  std::ostringstream out;
  out << "===== AIFaceTrackParam =====\n";
  out << "width = " << width << "\n";
  out << "height = " << height << "\n";
  out << "frame rate = " << frameRate << "\n";
  return out.str();
}

void AIFaceTrackParam::print() const { KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", toString().c_str()); }

std::string AIVideoMotionParam::toString() const {
  std::ostringstream out;
  out << "===== AIVideoMotionParam =====\n";
  out << "width = " << width << "\n";
  out << "height = " << height << "\n";
  out << "frame rate = " << frameRate << "\n";
  out << "min face size = " << minFaceSize << "\n";
  out << "feature mask = " << featureMask << "\n";
  return out.str();
}

void AIVideoMotionParam::print() const { KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", toString().c_str()); }

// --- External-stream records -------------------------------------------------

bool ExStreamVideoRequest::operator==(const ExStreamVideoRequest& o) const {
  // isPreview is compared too, so a preview request never equals a request for the main stream
  // with the same picture settings.
  return isPreview == o.isPreview && width == o.width && height == o.height && bitrate == o.bitrate &&
         layers == o.layers && framerate == o.framerate && arbitraryResolution == o.arbitraryResolution;
}

std::string ExStreamVideoRequest::toString() const {
  std::ostringstream out;
  out << "{" << width << "x" << height << "," << layers << "layer," << bitrate << "bps," << framerate << "fps"
      << "," << isPreview << "arbitraryResolution: " << arbitraryResolution << "}";
  return out.str();
}

std::string ExStreamVideoPreviewParam::toString() const {
  std::ostringstream out;
  out << "===== ExStreamVideoPreviewParam ======\n";
  out << "width:" << width << "\n";
  out << "height:" << height << "\n";
  out << "layers:" << layers << "\n";
  out << "bitrate:" << bitrate << "\n";
  out << "framerate:" << framerate << "\n";
  out << "host:";
  for (size_t i = 0; i < host.size(); ++i) {
    if (i > 0) out << ",";
    // Hosts are printed as addresses, which lets log lines about the same object be matched. The
    // cast selects the pointer output of the stream, and a null host is printed as a null pointer.
    out << static_cast<const void*>(host[i].get());
  }
  out << "\n";
  out << "surface:" << surface << "\n";
  out << "renderSource:" << static_cast<const void*>(renderSource) << "\n";
  return out.str();
}

}  // namespace KZME
