/*
 * Decodes H.265 access units into packed I420 samples with libavcodec. decode splits each input
 * into NAL units, holds back parameter sets until a VPS, an SPS and a PPS are there to configure
 * from, then gathers the units into one packet for decodePacket, which has makePicture copy out
 * each picture. When the picture size changes, the decoder is drained and reset and the same input
 * is walked once more. needKeyFrame is reported apart from the picture, so a call can return a
 * picture and still ask for a key frame. Only the count of open decoders is shared between
 * instances, under a mutex.
 */
#include "media_engine/src/Video/Software265Decoder.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZVF {

namespace {

std::mutex& hevcOpenMutex() {
  static std::mutex mutex;
  return mutex;
}
int hevcOpenCount = 0;  // guarded by hevcOpenMutex

// The processor architecture the decoder's kernels are chosen for, by the
// CPU's feature flags (logged; libavcodec picks its kernels itself).
enum HevcCpuArch { kHevcArchUnknown = -1, kHevcArchX86Generic = 0, kHevcArchSsse3 = 1, kHevcArchSse42 = 2,
                   kHevcArchAvx2 = 3 };

// Tested from the newest extension down, because a CPU with AVX2 reports the older flags too. SSE4
// without SSE4.2 falls into the SSSE3 class.
int hevcCpuArch() {
  const int flags = av_get_cpu_flags();
  if (flags & AV_CPU_FLAG_AVX2) return kHevcArchAvx2;
  if (flags & AV_CPU_FLAG_SSE42) return kHevcArchSse42;
  if (flags & (AV_CPU_FLAG_SSSE3 | AV_CPU_FLAG_SSE4)) return kHevcArchSsse3;
  if (flags & (AV_CPU_FLAG_MMX | AV_CPU_FLAG_MMXEXT | AV_CPU_FLAG_SSE | AV_CPU_FLAG_SSE2 | AV_CPU_FLAG_SSE2SLOW |
               AV_CPU_FLAG_SSE3 | AV_CPU_FLAG_SSE3SLOW)) {
    return kHevcArchX86Generic;
  }
  KZPLAT::log("ME", KZPLAT::kLogError, "Software265Decoder get unknown cpu arch %d", flags);
  return kHevcArchUnknown;
}

// Indexed by NAL unit type minus 32, the same index that _parameterSets uses.
const char* const kHevcParameterSetLog[3] = {"Software265Decoder: get VPS nal, len %d",
                                             "Software265Decoder: get SPS nal, len %d",
                                             "Software265Decoder: get PPS nal, len %d"};

}  // namespace

int Software265Decoder::openDecoders() {
  std::lock_guard<std::mutex> lock(hevcOpenMutex());
  return hevcOpenCount;
}

// When opening fails the buffers stay empty and _handle stays null; decode checks _handle before
// it copies a set into them. The joined buffer has room for three sets of the largest size kept,
// so joining needs no check of its own.
Software265Decoder::Software265Decoder() {
  if (!openDecoder()) return;
  _statics.clearPoint();
  for (std::vector<uint8_t>& set : _parameterSets) set.resize(kParameterSetBytes);
  _configBuffer.resize(3 * kParameterSetBytes);
}

Software265Decoder::~Software265Decoder() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder destruct %p", static_cast<void*>(this));
  closeDecoder();
  _statics.clearPoint();
  av_packet_free(&_packet);
  av_frame_free(&_frame);
}

bool Software265Decoder::openDecoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (context) {
    // One decoding thread: the stage's own thread.
    context->thread_count = 1;
    // Has to come before avcodec_open2, as does the thread count: the context is set up first and
    // opened with those settings.
    _pictureBuffers.attach(context);
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
  }
  if (!_packet) _packet = av_packet_alloc();
  if (!_frame) _frame = av_frame_alloc();
  if (!context || !_packet || !_frame) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Software265Decoder: open decoder failed %8x", context ? 0u : 0xFFFFFFFFu);
    avcodec_free_context(&context);
    return false;
  }
  // Set only when context, packet and frame all exist, so code that finds _handle non-null may use
  // the other two. It also pairs with the count: closeDecoder takes one off only for a non-null
  // handle.
  _handle = context;
  {
    std::lock_guard<std::mutex> lock(hevcOpenMutex());
    ++hevcOpenCount;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder: open decoder total decoded %d", hevcOpenCount);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder: set cpu arch %d", hevcCpuArch());
  _configured = false;
  _statics.clearPoint();
  return true;
}

void Software265Decoder::closeDecoder() {
  if (_handle) {
    {
      std::lock_guard<std::mutex> lock(hevcOpenMutex());
      --hevcOpenCount;
      KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder: close decoder total=%d", hevcOpenCount);
    }
    // Sets _handle to null as well, so a second close changes no count.
    avcodec_free_context(&_handle);
  }
  _configured = false;
}

// A null packet puts libavcodec into draining, and the loop then takes out every picture it still
// holds. These are counted in the statistics and dropped, not returned to the caller.
void Software265Decoder::flushDecoder() {
  if (!_handle) return;
  if (avcodec_send_packet(_handle, nullptr) < 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Decoder flushDecoder setting flushmode failed");
  } else {
    while (avcodec_receive_frame(_handle, _frame) >= 0) {
      _statics.OutputPoint(_frame->data[0], static_cast<uint32_t>(_frame->linesize[0]),
                           static_cast<uint32_t>(_frame->height), 0);
      KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder: flush one frame");
      av_frame_unref(_frame);
    }
  }
  // Leaves the drained state so that decoding can go on.
  avcodec_flush_buffers(_handle);
}

// The context stays open; only the stream state goes. With the set lengths at 0, decoding resumes
// after a complete new VPS, SPS and PPS.
void Software265Decoder::resetDecoder() {
  flushDecoder();
  _statics.clearPoint();
  _configured = false;
  for (uint32_t& length : _parameterSetLength) length = 0;
}

bool Software265Decoder::configureStream(const uint8_t* data, uint32_t length) {
  if (!data || length == 0) {
    if (configLogged()) {
      KZPLAT::log("ME", KZPLAT::kLogError, "Software265Decoder: config decoder failed for wrong param %p, %d",
                  static_cast<const void*>(data), static_cast<int>(length));
    }
    return false;
  }
  // The header is read here; the sets themselves go to the decoder in front
  // of the next packet.
  int width = 0, height = 0;
  if (!parseH265Sps(data, length, false, &width, &height)) {
    if (configLogged()) {
      KZPLAT::log("ME", KZPLAT::kLogError, "Software265Decoder: config decoder failed to decode header");
    }
    return false;
  }
  // The size that decoded pictures are checked against from now on: decodePacket reports any other
  // as a change of size.
  _width = static_cast<uint16_t>(width);
  _height = static_cast<uint16_t>(height);
  _configured = true;
  return true;
}

// Copies _frame into a new sample, so the caller of this method may unref the frame straight away.
// Null when the sample cannot be allocated or the copy fails; the statistics then stay as they
// were.
std::shared_ptr<KZPLAT::Sample> Software265Decoder::makePicture(const KZPLAT::Sample& input, uint64_t decodeUs) {
  const uint32_t size = packedI420Size(_width, _height);
  std::shared_ptr<KZPLAT::Sample> picture = KZME::createVideoSample(size);
  if (!picture || !picture->getData() || picture->getSize() < size) return nullptr;
  if (!_copier.copy(_frame, picture->getData())) return nullptr;
  picture->setUsedSize(size);
  auto* out = static_cast<KZME::VideoSampleParam*>(picture->getParam());
  out->w = _width;
  out->h = _height;
  out->stride = _width;
  out->fmt = KZME::kPixelFormatI420;
  if (const auto* in = dynamic_cast<const KZME::VideoSampleParam*>(input.getParam())) {
    out->pts_ms = in->pts_ms;
    out->pts_ns = in->pts_ns;
    out->ssrc = in->ssrc;
    out->csrc = in->csrc;
    out->rotation = in->rotation;
    out->txTs = in->txTs;
    out->rxTs = in->rxTs;
    out->session = in->session;
    out->auxFlag2 = in->auxFlag2;
  }
  const AVRational sar = _frame->sample_aspect_ratio;
  // A ratio given by the frame is remembered, so later pictures without one go on using it. Terms
  // that do not fit the 16-bit fields are ignored.
  if (sar.num > 0 && sar.den > 0 && sar.num <= UINT16_MAX && sar.den <= UINT16_MAX) {
    _aspectRatioIdc = 255;
    _sarWidth = static_cast<uint16_t>(sar.num);
    _sarHeight = static_cast<uint16_t>(sar.den);
  }
  uint16_t sarWidth = 1, sarHeight = 1;
  if (!lookupSampleAspectRatio(_aspectRatioIdc, &sarWidth, &sarHeight) && _aspectRatioIdc != 0) {
    sarWidth = _sarWidth;
    sarHeight = _sarHeight;
  }
  out->sarW = sarWidth;
  out->sarH = sarHeight;
  _totalDecodeUs += static_cast<int64_t>(decodeUs);
  _statics.OutputPoint(picture->getData(), _width, _height, static_cast<uint32_t>(decodeUs / 1000));
  ++_outputCount;
  // From picture 200 on the total covers the 100 pictures since the last line: at 5 ms each it is
  // 500000 us, and dividing by 100000 gives 5.00 ms.
  if (_outputCount < 10 || _outputCount % 100 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "Software265Decoder::decode 0x%p output No.%d frame(%dx%d), curr %.2fms, avg %.2fms",
                static_cast<void*>(this), _outputCount, _width, _height, decodeUs / 1000.0, _totalDecodeUs / 100000.0);
    _totalDecodeUs = 0;
  }
  _lastOutput = picture;
  return picture;
}

// Returns whether the picture size changed, not whether decoding worked: failures come back as
// false with needKeyFrame set. One packet may yield several pictures or none; the last one made
// ends up in picture.
bool Software265Decoder::decodePacket(const KZPLAT::Sample& input, bool& needKeyFrame,
                                      std::shared_ptr<KZPLAT::Sample>& picture) {
  const auto* in = dynamic_cast<const KZME::MESampleParam*>(input.getParam());
  _packetBuffers.lend(_packet, _packetBuffer.data(), static_cast<int>(_packetBuffer.size()));
  _packet->pts = in ? static_cast<int64_t>(in->pts_ms) : AV_NOPTS_VALUE;
  const uint64_t startUs = KZPLAT::currentTimeUs();
  int ret = avcodec_send_packet(_handle, _packet);
  // Ends the loan before _packetBuffer can be cleared and refilled for the next walk.
  AvPacketBuffers::takeBack(_packet);
  if (ret < 0 && ret != AVERROR(EAGAIN)) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "Software265Decoder: Decode failed: ret %x Error %x, nal len %d, output present %d", ret, ret,
                static_cast<int>(_packetBuffer.size()), 0);
    needKeyFrame = true;
    return false;
  }
  bool sizeChanged = false;
  for (;;) {
    ret = avcodec_receive_frame(_handle, _frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "Software265Decoder: Decode failed: ret %x Error %x, nal len %d, output present %d", ret, ret,
                  static_cast<int>(_packetBuffer.size()), 0);
      needKeyFrame = true;
      break;
    }
    // Dropped before the copy, since makePicture sizes its sample from _width and _height. decode
    // answers the true result with a reset and a second walk.
    if (_frame->width != _width || _frame->height != _height) {
      av_frame_unref(_frame);
      sizeChanged = true;
      break;
    }
    if (isDamagedAvPicture(_frame)) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Decoder: corrupted data, bit stream may be wrong\n");
      needKeyFrame = true;
    }
    // Made even from a damaged frame. The time runs from before the send, so for a second picture
    // of the same packet it includes the work on the first.
    std::shared_ptr<KZPLAT::Sample> made = makePicture(input, KZPLAT::currentTimeUs() - startUs);
    if (made) picture = made;
    av_frame_unref(_frame);
  }
  return sizeChanged;
}

std::shared_ptr<KZPLAT::Sample> Software265Decoder::decode(const std::shared_ptr<KZPLAT::Sample>& frame,
                                                           bool& needKeyFrame) {
  needKeyFrame = false;
  if (!frame || !frame->getData()) return nullptr;
  const uint8_t* data = frame->getData();
  const uint32_t length = frame->getUsedSize();
  _statics.InputPoint(length);
  // libavcodec stands in a picture that never arrived without saying so:
  // the picture is still shown, but the sender is asked for a key frame.
  if (!_references.accessUnit(data, length)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Decoder: picture predicts from one that never arrived, need key frame");
    needKeyFrame = true;
  }
  std::shared_ptr<KZPLAT::Sample> picture;
  // A change of picture size restarts the walk once per input.
  bool restarted = false;
  for (;;) {
    _units.clear();
    splitH265NalUnits(data, length, _units);
    _packetBuffer.clear();
    bool sizeChanged = false;
    for (const NalUnit& unit : _units) {
      const uint32_t unitSize = static_cast<uint32_t>(unit.size);
      if (unit.type >= 32 && unit.type <= 34) {
        const int set = unit.type - 32;
        if (unitSize > kParameterSetBytes) {
          // Not kept: a configuration waits for a set that fits.
          KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Decoder: parameter set type %d too long, len %d",
                      unit.type, static_cast<int>(unitSize));
          needKeyFrame = true;
        } else {
          KZPLAT::log("ME", KZPLAT::kLogInfo, kHevcParameterSetLog[set], static_cast<int>(unitSize));
          if (_handle) {
            std::memcpy(_parameterSets[set].data(), unit.start, unitSize);
            _parameterSetLength[set] = unitSize;
          }
        }
        int w = 0, h = 0;
        // Finds a new size before anything of this walk reaches the decoder: leaving here skips
        // decodePacket, and the whole input is walked again after the reset.
        if (_configured && set == kSps && parseH265Sps(unit.start, unitSize, false, &w, &h) &&
            (w != _width || h != _height)) {
          sizeChanged = true;
          break;
        }
      }
      if (!_handle) continue;
      if (!_configured) {
        // Units that come before the three sets are complete are dropped. The sets may arrive in
        // any order and over several inputs; they are joined as VPS, SPS, PPS, and their lengths
        // are cleared so that a failed attempt starts collecting afresh.
        if (!_parameterSetLength[kVps] || !_parameterSetLength[kSps] || !_parameterSetLength[kPps]) continue;
        uint32_t joined = 0;
        for (int set = kVps; set <= kPps; ++set) {
          std::memcpy(_configBuffer.data() + joined, _parameterSets[set].data(), _parameterSetLength[set]);
          joined += _parameterSetLength[set];
          _parameterSetLength[set] = 0;
        }
        if (configLogged()) KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder: Configure decoder");
        if (configureStream(_configBuffer.data(), joined)) {
          _configAttempts = 0;
          KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder: Configure decoder success: %dx%d", _width,
                      _height);
          _packetBuffer.insert(_packetBuffer.end(), _configBuffer.data(), _configBuffer.data() + joined);
        } else {
          ++_configAttempts;
          if (configLogged()) {
            KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Decoder: Need more data to config, continue");
          }
          needKeyFrame = true;
        }
        // The unit at hand is the set that completed the three, so it is already in the joined
        // buffer and must not be added twice.
        continue;
      }
      // Once configured, sets travel in the packet like any other unit. Clearing the lengths keeps
      // old sets from being mixed into a later configuration.
      for (uint32_t& setLength : _parameterSetLength) setLength = 0;
      _packetBuffer.insert(_packetBuffer.end(), unit.start, unit.start + unitSize);
    }
    if (!sizeChanged && _configured && !_packetBuffer.empty()) {
      sizeChanged = decodePacket(*frame, needKeyFrame, picture);
    }
    if (!sizeChanged) break;
    if (restarted) {
      // The size changed again within one input: wait for the next key frame.
      needKeyFrame = true;
      break;
    }
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Decoder: resolution changed, reset decoder");
    resetDecoder();
    restarted = true;
    // A picture from the first walk has the old size and is not returned.
    picture.reset();
  }
  return picture;
}

}  // namespace KZVF
