/*
 * Decodes received H.263, H.264 and H.265 access units through libavcodec and hands back at most
 * one packed I420 picture for each. The constructor opens the decoder; a failure shows only as
 * _initialised staying false, which makes decode refuse its input. For each input, decode lends
 * the bytes to the reused _packet, sends it, drains _frame until the codec wants more, and lets
 * makePicture copy the first picture. needKeyFrame travels beside the result, so a damaged picture
 * can be returned together with a request for a key frame. Context, packet and frame are reused
 * without a lock, so calls on one instance must not overlap.
 */
#include "media_engine/src/Video/SoftwareFFDecoder.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZVF {

namespace {

const char* const kFFOpenSite = "KZVF::SoftwareFFDecoder::openDecoder";

std::mutex& ffOpenMutex() {
  static std::mutex mutex;
  return mutex;
}

// An unlisted payload type gives AV_CODEC_ID_NONE, on which the constructor stops before anything
// is allocated.
int ffCodecIdOf(int payloadType) {
  switch (payloadType) {
    case 34: case 96: return AV_CODEC_ID_H263;
    case 105: case 106: case 109: case 110: case 111: return AV_CODEC_ID_H264;
    case 98: return AV_CODEC_ID_HEVC;
    default: return AV_CODEC_ID_NONE;
  }
}

// Whether an H.264 or H.265 packet holds a slice. The decoder refuses a
// packet of parameter sets alone, which is no decoding error: they are kept
// for the picture that follows.
bool ffCarriesPicture(int codecId, const uint8_t* data, int size) {
  // H.263 has no NAL units to look through, so decode treats every send error on it as a real one.
  if (codecId != AV_CODEC_ID_H264 && codecId != AV_CODEC_ID_HEVC) return true;
  const uint8_t* const end = data + size;
  int codeLength = 0;
  const uint8_t* const first = findStartCode(data, uint32_t(size), &codeLength);
  for (const uint8_t* at = first; at != nullptr;) {
    const uint8_t header = at[codeLength];
    // H.264 keeps the type in the low five bits and H.265 in the six bits above the lowest: 0x67
    // gives 7, an H.264 SPS, and 0x40 gives 32, an H.265 VPS. Slices are types 1 to 5 in H.264 and
    // those below 32 in H.265.
    const int type = codecId == AV_CODEC_ID_H264 ? header & 0x1F : (header >> 1) & 0x3F;
    if (codecId == AV_CODEC_ID_H264 ? (type >= 1 && type <= 5) : type < 32) return true;
    // The search resumes behind the header byte just read; the comparison with end keeps a start
    // code at the very tail from giving findStartCode an empty or negative length.
    const uint8_t* next = at + codeLength + 1;
    at = next < end ? findStartCode(next, uint32_t(end - next), &codeLength) : nullptr;
  }
  // A packet without start codes is taken as picture data.
  return first == nullptr;
}

}  // namespace

SoftwareFFDecoder::SoftwareFFDecoder(int payloadType) : _codecId(ffCodecIdOf(payloadType)) {
  if (_codecId == AV_CODEC_ID_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SoftwareFFDecoder::SoftwareFFDecoder : unsupported algorithm type %d",
                payloadType);
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SoftwareFFDecoder::SoftwareFFDecoder : open decoder algorithm type %d",
              payloadType);
  _initialised = openDecoder();
}

SoftwareFFDecoder::~SoftwareFFDecoder() { closeDecoder(); }

// Returns false at the first step that fails and leaves what was allocated so far in the members;
// the destructor's closeDecoder releases it.
bool SoftwareFFDecoder::openDecoder() {
  // Codec registration is implicit since FFmpeg 4; the lock keeps opening
  // serialised as several decoding stages may open at once.
  std::lock_guard<std::mutex> lock(ffOpenMutex());
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(_codecId));
  if (!codec) {
    KZPLAT::log("ME", KZPLAT::kLogError, "%s : Codec not found _codecId = %d", kFFOpenSite, _codecId);
    return false;
  }
  _ff_ctx = avcodec_alloc_context3(codec);
  if (!_ff_ctx) {
    KZPLAT::log("ME", KZPLAT::kLogError, "%s : Could not allocate video codec context", kFFOpenSite);
    return false;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SoftwareFFDecoder::openDecoder this:%p, _ff_ctx:%p", static_cast<void*>(this),
              static_cast<void*>(_ff_ctx));
  _pictureBuffers.attach(_ff_ctx);
#if defined(AV_CODEC_CAP_TRUNCATED) && defined(AV_CODEC_FLAG_TRUNCATED)
  if (_codecId != AV_CODEC_ID_H263 && _codecId != AV_CODEC_ID_H263P &&
      (codec->capabilities & AV_CODEC_CAP_TRUNCATED)) {
    _ff_ctx->flags |= AV_CODEC_FLAG_TRUNCATED;
  }
#endif
  if (avcodec_open2(_ff_ctx, codec, nullptr) < 0) {
    KZPLAT::log("ME", KZPLAT::kLogError, "%s : Could not open codec", kFFOpenSite);
    return false;
  }
  _packet = av_packet_alloc();
  if (!_packet) {
    KZPLAT::log("ME", KZPLAT::kLogError, "%s : Could not alloc memory for packet", kFFOpenSite);
    return false;
  }
  _frame = av_frame_alloc();
  if (!_frame) {
    KZPLAT::log("ME", KZPLAT::kLogError, "%s : Could not alloc memory for frame", kFFOpenSite);
    return false;
  }
  return true;
}

void SoftwareFFDecoder::closeDecoder() {
  if (_ff_ctx) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SoftwareFFDecoder::closeDecoder this:%p, &_ff_ctx:%p, _ff_ctx:%p",
                static_cast<void*>(this), static_cast<void*>(&_ff_ctx), static_cast<void*>(_ff_ctx));
    // After a failed avcodec_open2 there is a context that was never opened, and after a failed
    // allocation there may be no frame; neither can be drained.
    if (avcodec_is_open(_ff_ctx) && _frame) {
      // A null packet puts the decoder into draining mode: it gives out the pictures it still
      // holds and ends with AVERROR_EOF. They are dropped, as no caller is left to take them.
      if (avcodec_send_packet(_ff_ctx, nullptr) < 0) {
        KZPLAT::log("ME", KZPLAT::kLogError, "SoftwareFFDecoder::closeDecoder send NULL pkt fail");
      } else {
        for (;;) {
          const int ret = avcodec_receive_frame(_ff_ctx, _frame);
          if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
          if (ret < 0) {
            KZPLAT::log("ME", KZPLAT::kLogError, "SoftwareFFDecoder::closeDecoder send NULL pkt fail and receive fail");
            break;
          }
          av_frame_unref(_frame);
        }
      }
    }
    // The context goes while _pictureBuffers still exists, since member destructors run only after
    // the destructor's body. The FFmpeg free functions here also reset the pointers and accept
    // null, so a partly opened decoder passes through the same lines.
    avcodec_free_context(&_ff_ctx);
  }
  av_packet_free(&_packet);
  av_frame_free(&_frame);
  _decodeCount = 0;
}

// Copies _frame into a new sample and returns null when the size is unusable, the allocation fails
// or the copier refuses the frame; decode then tries the next picture of the same input. startUs
// is taken early in the decode call, so the measured time includes sending the packet and the
// copy.
std::shared_ptr<KZPLAT::Sample> SoftwareFFDecoder::makePicture(const KZPLAT::Sample& input, uint64_t startUs,
                                                               int received) {
  const int w = _frame->width, h = _frame->height;
  const uint32_t size = (w > 0 && h > 0) ? packedI420Size(uint32_t(w), uint32_t(h)) : 0;
  if (size == 0) return nullptr;
  std::shared_ptr<KZPLAT::Sample> picture = KZME::createVideoSample(size);
  if (!picture || !picture->getData() || picture->getSize() < size) return nullptr;
  if (!_copier.copy(_frame, picture->getData())) return nullptr;
  picture->setUsedSize(size);
  auto* out = static_cast<KZME::VideoSampleParam*>(picture->getParam());
  out->w = static_cast<uint16_t>(w);
  out->h = static_cast<uint16_t>(h);
  out->stride = static_cast<uint32_t>(w);
  out->pts_ms = static_cast<uint64_t>(_frame->pts);
  // FFmpeg reports an unknown aspect ratio as 0/1. A zero numerator therefore sets both fields to
  // 1, giving square pixels, while 4/3 passes through as 4 and 3.
  out->sarW = static_cast<uint16_t>(_frame->sample_aspect_ratio.num ? _frame->sample_aspect_ratio.num : 1);
  out->sarH = static_cast<uint16_t>(_frame->sample_aspect_ratio.den && _frame->sample_aspect_ratio.num
                                        ? _frame->sample_aspect_ratio.den
                                        : 1);
  out->fmt = KZME::kPixelFormatI420;
  // The time stamp above comes from the decoder's frame, but these fields come from the input just
  // sent. An input with another parameter type leaves them as createVideoSample made them.
  if (const auto* in = dynamic_cast<const KZME::VideoSampleParam*>(input.getParam())) {
    out->ssrc = in->ssrc;
    out->csrc = in->csrc;
    out->rotation = in->rotation;
    out->txTs = in->txTs;
    out->rxTs = in->rxTs;
    out->session = in->session;
    out->auxFlag2 = in->auxFlag2;
    out->captureFlag = in->captureFlag;
  }
  const int64_t elapsed = static_cast<int64_t>(KZPLAT::currentTimeUs() - startUs);
  _totalDecodeUs += elapsed;
  const int number = _ff_ctx->frame_number;
  if (number < 10) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SoftwareFFDecoder::decode 0x%p output No.%d frame(%dx%d), curr %.2fms",
                static_cast<void*>(this), number, w, h, elapsed / 1000.0);
  }
  if (number % 100 == 0) {
    // The sum is taken as that of 100 pictures; dividing the microseconds by 100 and by 1000 gives
    // the mean in milliseconds, so 450000 us become 4.50 ms.
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "SoftwareFFDecoder::decode 0x%p output No.%d frame(%dx%d), curr %.2fms, avg %.2fms",
                static_cast<void*>(this), number, w, h, elapsed / 1000.0, _totalDecodeUs / 100000.0);
    _totalDecodeUs = 0;
  }
  // decode stops calling this once it has a picture, so a count above 1 means that earlier
  // pictures of this input could not be made.
  if (received > 1) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SoftwareFFDecoder::decode 0x%p output No.%d frame(%dx%d), received %d",
                static_cast<void*>(this), number, w, h, received);
  }
  return picture;
}

std::shared_ptr<KZPLAT::Sample> SoftwareFFDecoder::decode(const std::shared_ptr<KZPLAT::Sample>& frame,
                                                          bool& needKeyFrame) {
  // Cleared first, so a null result alone is no request for a key frame; the paths that need one
  // set the flag themselves.
  needKeyFrame = false;
  if (!_initialised) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SoftwareFFDecoder: decoder is not initialized");
    return nullptr;
  }
  if (!frame || !frame->getData()) return nullptr;
  ++_decodeCount;
  const uint64_t startUs = KZPLAT::currentTimeUs();
  if (_lastInputUs != 0 && startUs - _lastInputUs < 9000) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SoftwareFFDecoder::decode input too fast %lldus",
                static_cast<long long>(startUs - _lastInputUs));
  }
  _lastInputUs = startUs;
  const auto* in = dynamic_cast<const KZME::MESampleParam*>(frame->getParam());
  const uint32_t csrc = in && !in->csrc.empty() ? in->csrc.front() : 0;

  // Every input is one whole access unit and goes to the decoder as one
  // packet. (FFmpeg's parser, told so, hands an input on as it is, but the
  // H.264 one first copies it into a block of its own for each picture.)
  const uint8_t* const packetData = frame->getData();
  const int packetSize = static_cast<int>(frame->getUsedSize());
  std::shared_ptr<KZPLAT::Sample> first;
  int pictures = 0;
  const int packets = packetSize > 0 ? 1 : 0;
  // libavcodec's H.265 decoder stands in a picture that never arrived
  // without saying so: the picture is still shown, but the sender is asked
  // for a key frame.
  if (_codecId == AV_CODEC_ID_HEVC && packets > 0 &&
      !_references.accessUnit(packetData, static_cast<uint32_t>(packetSize))) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "SoftwareFFDecoder::decode 0x%p csrc %u picture predicts from one that never arrived, need key frame",
                static_cast<void*>(this), csrc);
    needKeyFrame = true;
  }
  if (packets > 0) {
    _packetBuffers.lend(_packet, packetData, packetSize);
    // The milliseconds go through the codec untouched and come back in _frame->pts, which
    // makePicture stores as pts_ms, so a reordered picture keeps its own time.
    _packet->pts = in ? static_cast<int64_t>(in->pts_ms) : AV_NOPTS_VALUE;
    _packet->dts = in ? in->dts : AV_NOPTS_VALUE;
    int ret = avcodec_send_packet(_ff_ctx, _packet);
    // Done before the result is looked at, so the error return below leaves the packet in the same
    // state as a success does.
    AvPacketBuffers::takeBack(_packet);
    // Invalid data is forgiven only for a packet without a slice: ret stays negative, the receive
    // loop is skipped, and the call ends without a picture and without a new key frame request.
    if (ret < 0 && !(ret == AVERROR_INVALIDDATA && !ffCarriesPicture(_codecId, packetData, packetSize))) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "SoftwareFFDecoder::ffmpeg decode inner error need key frame errorcode=%d", ret);
      needKeyFrame = true;
      return nullptr;
    }
    int received = 0;
    while (ret >= 0) {
      ret = avcodec_receive_frame(_ff_ctx, _frame);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
      if (ret < 0) {
        KZPLAT::log("ME", KZPLAT::kLogError, "SoftwareFFDecoder::decode error during decode errorcode=%d", ret);
        needKeyFrame = true;
        return nullptr;
      }
      ++received;
      // A concealed picture is still shown, but the sender must be asked
      // for a key frame or the damage stays until its next one.
      if (isDamagedAvPicture(_frame)) {
        KZPLAT::log("ME", KZPLAT::kLogWarning, "SoftwareFFDecoder::decode 0x%p csrc %u corrupted picture, need key frame",
                    static_cast<void*>(this), csrc);
        needKeyFrame = true;
      }
      // Only the first picture of an input is handed on, so later ones are
      // not even copied.
      if (!first) first = makePicture(*frame, startUs, received);
      if (first) ++pictures;
      av_frame_unref(_frame);
    }
  }
  if (pictures > 0) {
    if (pictures > 1) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "SoftwareFFDecoder::decode output %d frame, will lost frame", pictures);
    }
    const auto* video = dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam());
    if (_decodeCount == 1 && pictures == 1 && video && video->isKeyFrame) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "SoftwareFFDecoder::decode 0x%p csrc %u dump first IDR with output from parser",
                  static_cast<void*>(this), csrc);
    }
    return first;
  }
  if (packets > 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SoftwareFFDecoder::decode 0x%p csrc %u split No.0 pkt size:%d",
                static_cast<void*>(this), csrc, packetSize);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SoftwareFFDecoder::decode 0x%p csrc %u no output frame",
              static_cast<void*>(this), csrc);
  return nullptr;
}

}  // namespace KZVF
