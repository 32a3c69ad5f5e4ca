#include "media_engine/src/Video/AvPicture.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "kzplat/src/Sample.h"
#include "kzplat/src/SharedPool.h"

namespace KZVF {

AvPictureCopier::~AvPictureCopier() { sws_freeContext(_sws); }

bool isDamagedAvPicture(const AVFrame* frame) {
  return frame != nullptr && (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0);
}

bool AvPictureCopier::copy(const AVFrame* frame, uint8_t* dst) {
  if (!frame || !dst || frame->width <= 0 || frame->height <= 0) return false;
  const int w = frame->width, h = frame->height;
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  uint8_t* planes[3] = {dst, dst + size_t(w) * h, dst + size_t(w) * h + size_t(hw) * hh};
  int strides[3] = {w, hw, hw};
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // Full-range pictures are brought to the limited range the rest of the
  // engine assumes, so only limited 8-bit 4:2:0 is copied as it is.
  if (format == AV_PIX_FMT_YUV420P && frame->color_range != AVCOL_RANGE_JPEG) {
    if (!frame->data[0] || !frame->data[1] || !frame->data[2]) return false;
    const int widths[3] = {w, hw, hw};
    const int heights[3] = {h, hh, hh};
    for (int p = 0; p < 3; ++p) {
      for (int row = 0; row < heights[p]; ++row) {
        std::memcpy(planes[p] + size_t(strides[p]) * row, frame->data[p] + ptrdiff_t(frame->linesize[p]) * row,
                    size_t(widths[p]));
      }
    }
    return true;
  }
  // Bicubic, as ffmpeg's command line converts with -pix_fmt.
  _sws = sws_getCachedContext(_sws, w, h, format, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!_sws) return false;
  // To the limited range of I420 from the stream's own range, as ffmpeg's
  // command line converts: limited unless the stream says full, except gray,
  // which libswscale always takes as full range.
  const bool gray = format == AV_PIX_FMT_GRAY8 || format == AV_PIX_FMT_GRAY10LE || format == AV_PIX_FMT_GRAY12LE;
  const bool sourceFull = frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                          format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P || gray;
  const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
  sws_setColorspaceDetails(_sws, coefficients, sourceFull, coefficients, 0, 0, 1 << 16, 1 << 16);
  return sws_scale(_sws, frame->data, frame->linesize, 0, h, planes, strides) == h;
}

AvPacketBuffers::~AvPacketBuffers() {
  for (AVBufferRef*& buffer : _buffers) av_buffer_unref(&buffer);
}

void AvPacketBuffers::lend(AVPacket* packet, const uint8_t* data, int size) {
  packet->buf = nullptr;
  packet->data = const_cast<uint8_t*>(data);
  packet->size = size;
  if (data == nullptr || size <= 0) return;
  const size_t needed = size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE;
  for (AVBufferRef*& buffer : _buffers) {
    if (buffer != nullptr && !av_buffer_is_writable(buffer)) continue;  // the decoder holds it still
    if (buffer == nullptr || buffer->size < needed) {
      // With room to spare: the next key frame is seldom much larger.
      av_buffer_unref(&buffer);
      buffer = av_buffer_alloc(needed + needed / 2);
      if (buffer == nullptr) return;
    }
    std::memcpy(buffer->data, data, size_t(size));
    std::memset(buffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet->buf = buffer;
    packet->data = buffer->data;
    return;
  }
}

void AvPacketBuffers::takeBack(AVPacket* packet) {
  packet->buf = nullptr;
  packet->data = nullptr;
  packet->size = 0;
}

namespace {

// The widest alignment libavcodec's kernels ask of a plane (AVX-512).
constexpr size_t kPictureAlign = 64;
// Behind each plane, as libavcodec's allocator leaves: some kernels read a
// little past a plane's last row.
constexpr size_t kPlaneSlack = 16 + kPictureAlign - 1;

size_t alignUp(size_t value) { return (value + kPictureAlign - 1) / kPictureAlign * kPictureAlign; }

// Where the planes of a picture lie in one buffer: libavcodec's dimension
// and stride alignment for the codec, then each plane on an aligned offset.
struct PictureLayout {
  int linesize[4] = {};
  size_t offset[4] = {};
  size_t planes = 0;
  size_t bytes = 0;
};

bool layPicture(AVCodecContext* context, const AVFrame* frame, PictureLayout* layout) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  int w = frame->width, h = frame->height;
  int strideAlign[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &w, &h, strideAlign);
  // As libavcodec does: a wider row until every plane's stride is aligned,
  // never the strides one by one (some kernels rely on their ratios).
  for (int tries = 0;; ++tries) {
    if (tries == 16 || av_image_fill_linesizes(layout->linesize, format, w) < 0) return false;
    bool aligned = true;
    for (int i = 0; i < 4; ++i) {
      if (strideAlign[i] > 0 && layout->linesize[i] % strideAlign[i] != 0) aligned = false;
    }
    if (aligned) break;
    w += w & ~(w - 1);
  }
  const ptrdiff_t linesizes[4] = {layout->linesize[0], layout->linesize[1], layout->linesize[2],
                                  layout->linesize[3]};
  size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, h, linesizes) < 0) return false;
  for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
    layout->offset[i] = layout->bytes;
    layout->bytes += alignUp(sizes[i] + kPlaneSlack);
    ++layout->planes;
  }
  return layout->planes > 0;
}

}  // namespace

// Slots live in a deque, which never moves them: a buffer's opaque is its
// slot. Slots are reused, so the deque grows only with the most buffers out
// at once.
struct AvPictureBuffers::Slot {
  State* state = nullptr;
  std::shared_ptr<KZPLAT::Sample> sample;
  Slot* nextFree = nullptr;
};

struct AvPictureBuffers::State {
  std::mutex lock;
  std::deque<Slot> slots;
  Slot* freeSlots = nullptr;
  size_t out = 0;
  bool ownerGone = false;
  // The decoder's own list, of its picture size, not the process pool's: a
  // picture size switch closes the old size's list, whose buffers then go
  // as they come back, instead of waiting for the pool's idle sweeps.
  std::shared_ptr<KZPLAT::SharedBufferList> list;
  uint64_t listBytes = 0;
};

AvPictureBuffers::AvPictureBuffers() : _state(new State) {}

AvPictureBuffers::~AvPictureBuffers() {
  bool last = false;
  std::shared_ptr<KZPLAT::SharedBufferList> list;
  {
    std::lock_guard<std::mutex> lock(_state->lock);
    _state->ownerGone = true;
    last = _state->out == 0;
    list = std::move(_state->list);
  }
  // Free buffers go now, those still out when they come back.
  if (list) list->close();
  if (last) delete _state;
}

void AvPictureBuffers::attach(AVCodecContext* context) {
  context->opaque = _state;
  context->get_buffer2 = &AvPictureBuffers::getBuffer;
#if defined(FF_API_THREAD_SAFE_CALLBACKS) && FF_API_THREAD_SAFE_CALLBACKS
  // Older libavcodec warns at every open with a callback of the caller's
  // unless it is said to be thread-safe, which it is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

size_t AvPictureBuffers::held() const {
  std::lock_guard<std::mutex> lock(_state->lock);
  return _state->out;
}

int AvPictureBuffers::getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* state = static_cast<State*>(context->opaque);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  PictureLayout layout;
  if (state == nullptr || context->codec == nullptr || !(context->codec->capabilities & AV_CODEC_CAP_DR1) ||
      context->codec_type != AVMEDIA_TYPE_VIDEO || frame->format != context->pix_fmt || descriptor == nullptr ||
      (descriptor->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) != 0 || frame->width <= 0 ||
      frame->height <= 0 || !layPicture(context, frame, &layout)) {
    return avcodec_default_get_buffer2(context, frame, flags);
  }
  const uint64_t bytes = KZPLAT::SharedPool::roundSize(layout.bytes + kPictureAlign);
  if (bytes >= KZPLAT::SharedPool::kMaxSampleSize) return AVERROR(ENOMEM);
  std::shared_ptr<KZPLAT::SharedBufferList> list;
  std::shared_ptr<KZPLAT::SharedBufferList> closed;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (!state->list || state->listBytes != bytes) {
      closed = std::move(state->list);
      state->list = std::make_shared<KZPLAT::SharedBufferList>(uint32_t(bytes));
      state->listBytes = bytes;
    }
    list = state->list;
  }
  if (closed) closed->close();  // a new picture size: the old size's buffers go
  std::shared_ptr<KZPLAT::Sample> sample = list->get(0, 0);
  if (!sample || !sample->getData()) return AVERROR(ENOMEM);
  uint8_t* const base = sample->getData();
  uint8_t* const data = base + (alignUp(reinterpret_cast<uintptr_t>(base)) - reinterpret_cast<uintptr_t>(base));
  // The picture is the sample's used bytes: the check word then stands
  // behind it, where a decoder's overrun would hit it, not at its start,
  // where every decoded picture overwrote it and came back reported as an
  // overrun.
  sample->setUsedSize(uint32_t(data - base) + uint32_t(layout.bytes));
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->freeSlots != nullptr) {
      slot = state->freeSlots;
      state->freeSlots = slot->nextFree;
    } else {
      state->slots.emplace_back();
      slot = &state->slots.back();
      slot->state = state;
    }
    slot->nextFree = nullptr;
    slot->sample = std::move(sample);
    ++state->out;
  }
  AVBufferRef* buffer = av_buffer_create(data, layout.bytes, &AvPictureBuffers::releaseBuffer, slot, 0);
  if (buffer == nullptr) {
    releaseBuffer(slot, data);
    return AVERROR(ENOMEM);
  }
  frame->buf[0] = buffer;
  for (size_t i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = i < layout.planes ? data + layout.offset[i] : nullptr;
    frame->linesize[i] = i < layout.planes ? layout.linesize[i] : 0;
  }
  frame->extended_data = frame->data;
  return 0;
}

void AvPictureBuffers::releaseBuffer(void* opaque, uint8_t*) {
  auto* slot = static_cast<Slot*>(opaque);
  State* const state = slot->state;
  std::shared_ptr<KZPLAT::Sample> sample;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    sample = std::move(slot->sample);
    slot->nextFree = state->freeSlots;
    state->freeSlots = slot;
    --state->out;
    last = state->ownerGone && state->out == 0;
  }
  // Back to the list outside the lock: the list takes a lock of its own.
  sample.reset();
  if (last) delete state;
}

}  // namespace KZVF
