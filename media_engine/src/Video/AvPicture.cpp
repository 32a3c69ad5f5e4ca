#include "media_engine/src/Video/AvPicture.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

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

}  // namespace KZVF
