/*
 * Brings I420 frames to a stream's geometry in up to three steps: turn a portrait picture, crop or
 * pad it to 16:9, then scale it. In arbitrary-resolution mode the turn is left out, shaping is
 * limited to one input size, and the configured size acts as a pixel budget instead of an exact
 * target. Each step that changes the picture allocates a new frame, so an input that already fits
 * comes back as the same sample. FrameScaler and I420Scaler offer plain scaling between packed
 * buffers with the same plane layout and filter choice.
 */
#include "media_engine/src/Video/VideoResampler.h"

#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <cassert>
#include <cmath>

#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/FrameCopy.h"

namespace KZVF {

namespace {

// Plane pointers of a packed I420 frame whose luma stride is `stride`.
struct ResamplePlanes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t yStride = 0;
  int32_t cStride = 0;
};

// A stride of 0 means rows packed at the picture's width. Chroma sizes round up, so a 5 pixel wide
// row has 3 chroma bytes. For a packed 640x360 frame, u starts at 230400 and v at 288000.
ResamplePlanes resamplePlanesOf(const uint8_t* data, int32_t stride, int32_t width, int32_t height) {
  ResamplePlanes p;
  p.yStride = stride > 0 ? stride : width;
  p.cStride = (p.yStride + 1) / 2;
  p.y = data;
  p.u = data + static_cast<size_t>(p.yStride) * height;
  p.v = p.u + static_cast<size_t>(p.cStride) * ((height + 1) / 2);
  return p;
}

// 640x360 takes 230400 luma bytes and two chroma planes of 57600, 345600 in all. The rounding must
// match resamplePlanesOf, or the last plane would run past the buffer.
size_t resampleI420Size(int32_t width, int32_t height) {
  return static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
}

// For formats outside these ranges the result is 0, which resamplePlanesOf reads as rows packed at
// the width.
uint32_t resampleStrideFor(int32_t fmt, int32_t width) {
  if (fmt == 4 || fmt == 5) return static_cast<uint32_t>(2 * width);
  if (fmt >= 6 && fmt <= 9) return static_cast<uint32_t>(width);
  return 0;
}

// A new frame of packed I420 at width x height with the fields of `from`.
std::shared_ptr<KZPLAT::Sample> newResampledFrame(const KZME::VideoSampleParam* from, int32_t width, int32_t height) {
  const size_t size = resampleI420Size(width, height);
  auto frame = KZME::createVideoSampleFrom(static_cast<uint32_t>(size), from);
  // Callers write the planes straight away, so a frame without memory, or one that refuses the
  // size, is given up here as null.
  if (!frame || !frame->getData() || !frame->setUsedSize(static_cast<uint32_t>(size))) return nullptr;
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->w = static_cast<uint16_t>(width);
  param->h = static_cast<uint16_t>(height);
  param->stride = static_cast<uint32_t>(width);
  return frame;
}

libyuv::RotationMode resampleRotationMode(int32_t degrees) {
  switch (degrees) {
    case 90:
      return libyuv::kRotate90;
    case 180:
      return libyuv::kRotate180;
    case 270:
      return libyuv::kRotate270;
    default:
      return libyuv::kRotate0;
  }
}

// A new frame turned by `degrees`, the rotation field cleared.
std::shared_ptr<KZPLAT::Sample> rotateResampleFrame(const std::shared_ptr<KZPLAT::Sample>& sample, int32_t degrees) {
  auto* param = sample->getParam<KZME::VideoSampleParam>();
  const int32_t w = param->w, h = param->h;
  // Only quarter turns exchange width and height; a half turn keeps them.
  const bool swap = degrees == 90 || degrees == 270;
  const int32_t nw = swap ? h : w, nh = swap ? w : h;
  auto out = newResampledFrame(param, nw, nh);
  if (!out) return nullptr;
  auto* outParam = out->getParam<KZME::VideoSampleParam>();
  // The sample aspect ratio belongs to the axes, so it turns with the picture.
  if (swap) std::swap(outParam->sarW, outParam->sarH);
  outParam->rotation = 0;
  const ResamplePlanes s = resamplePlanesOf(sample->getData(), static_cast<int32_t>(param->stride), w, h);
  const ResamplePlanes d = resamplePlanesOf(out->getData(), nw, nw, nh);
  // The size passed is that of the source; libyuv derives the turned size from the mode.
  libyuv::I420Rotate(s.y, s.yStride, s.u, s.cStride, s.v, s.cStride, const_cast<uint8_t*>(d.y), d.yStride,
                     const_cast<uint8_t*>(d.u), d.cStride, const_cast<uint8_t*>(d.v), d.cStride, w, h,
                     resampleRotationMode(degrees));
  return out;
}

}  // namespace

// Chooses by height only. Scaling 720 to 360 or 1080 to 720 is bilinear; 1080 to 360 and 720 to
// 180 use the box filter, which averages the source pixels under each output pixel in strong
// reductions.
int scaleFilterFor(int32_t srcHeight, int32_t dstHeight) {
  const bool bilinear = (dstHeight > 288 && srcHeight < 1024) || dstHeight > 576;
  return bilinear ? libyuv::kFilterBilinear : libyuv::kFilterBox;
}

bool FrameScaler::init(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight) {
  _srcWidth = srcWidth;
  _srcHeight = srcHeight;
  _dstWidth = dstWidth;
  _dstHeight = dstHeight;
  return true;
}

bool FrameScaler::scale(const std::shared_ptr<KZPLAT::Sample>& src, const std::shared_ptr<KZPLAT::Sample>& dst) {
  if (!isInitialized()) return false;
  assert(src && src->getData() && dst && dst->getData());
  // Repeats the assertion's test because asserts vanish in release builds; there the call returns
  // false.
  if (!src || !src->getData() || !dst || !dst->getData()) return false;
  scaleData(src->getData(), dst->getData());
  return true;
}

// Both buffers must be packed at exactly the widths given to init. Only the data pointers arrive
// here, so a stride or size recorded in the samples has no effect.
void I420Scaler::scaleData(const uint8_t* src, uint8_t* dst) {
  const ResamplePlanes s = resamplePlanesOf(src, _srcWidth, _srcWidth, _srcHeight);
  const ResamplePlanes d = resamplePlanesOf(dst, _dstWidth, _dstWidth, _dstHeight);
  libyuv::I420Scale(s.y, s.yStride, s.u, s.cStride, s.v, s.cStride, _srcWidth, _srcHeight,
                    const_cast<uint8_t*>(d.y), d.yStride, const_cast<uint8_t*>(d.u), d.cStride,
                    const_cast<uint8_t*>(d.v), d.cStride, _dstWidth, _dstHeight,
                    static_cast<libyuv::FilterMode>(scaleFilterFor(_srcHeight, _dstHeight)));
}

std::shared_ptr<KZPLAT::Sample> rotateVideoSample(const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample || !sample->getData()) return sample;
  auto* param = sample->getParam<KZME::VideoSampleParam>();
  // Rotation counts quarter turns, so 1 to 3 become 90, 180 and 270 degrees. Anything else returns
  // the caller's own sample, not a copy, whereas a failed allocation yields null.
  if (!param || param->rotation == 0 || param->rotation > 3) return sample;
  return rotateResampleFrame(sample, param->rotation * 90);
}

VideoResampler::VideoResampler() {
  // The shared black rows are built by the first user, once per process.
  (void)blackLineLuma();
}

// Takes no lock, so calls must not overlap with resample; VideoResampleProcessor runs both on its
// queue while it is started.
void VideoResampler::setParam(int32_t width, int32_t height, bool crop, bool arbitraryResolution) {
  _width = width;
  _height = height;
  _crop = crop;
  _arbitraryResolution = arbitraryResolution;
}

std::shared_ptr<KZPLAT::Sample> VideoResampler::rotate(const std::shared_ptr<KZPLAT::Sample>& sample) {
  auto* param = sample->getParam<KZME::VideoSampleParam>();
  int32_t rotation = 0;
  // Only portrait pictures marked as turned sideways are rotated: 720x1280 with rotation 1 becomes
  // 1280x720. Landscape pictures and half turns pass unchanged.
  if (param->w < param->h) {
    if (param->rotation == 1) rotation = 90;
    if (param->rotation == 3) rotation = 270;
  }
  // The last angle is remembered so that the log gets a line only when it changes.
  if (rotation != _rotation) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "FrameRotater change rotate mode from %d to %d, res %dx%d, src rotation %d, pixel format %d",
                _rotation, rotation, param->w, param->h, param->rotation, param->fmt);
    _rotation = rotation;
  }
  if (_rotation == 0) return sample;
  return rotateResampleFrame(sample, _rotation);
}

std::shared_ptr<KZPLAT::Sample> VideoResampler::resample(const std::shared_ptr<KZPLAT::Sample>& sample) {
  assert(sample && sample->getData());
  if (!sample || !sample->getData()) return nullptr;
  auto* inParam = sample->getParam<KZME::VideoSampleParam>();
  if (!inParam || inParam->w == 0 || inParam->h == 0) return nullptr;

  std::shared_ptr<KZPLAT::Sample> frame = sample;
  if (!_arbitraryResolution) {
    frame = rotate(sample);
    if (!frame) return nullptr;
  }
  // From here param follows the working frame while inParam stays with the caller's sample, whose
  // timing is copied to the result at the end.
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  int32_t w = param->w, h = param->h;

  // Normal mode brings every picture to 16:9. Arbitrary mode does so only for 640x480 pictures
  // that are to be cropped and are not on their side.
  const bool shape = !_arbitraryResolution ||
                     (_crop && w == 640 && h == 480 && (param->rotation == 0 || param->rotation == 2));
  if (shape) {
    const float kWide = 16.0f / 9.0f;
    const float ratio = static_cast<float>(w) / static_cast<float>(h);
    // The tolerance absorbs float rounding, so a picture that is already 16:9 is not copied.
    if (std::fabs(kWide - ratio) > 0.00001f) {
      const bool wide = ratio >= kWide;
      // Padding keeps the whole picture (content); cropping fills the frame
      // (people).
      const bool keepWidth = wide != _crop;
      int32_t nw = keepWidth ? w : static_cast<int32_t>(static_cast<float>(h) * kWide);
      int32_t nh = keepWidth ? static_cast<int32_t>(static_cast<float>(w) / kWide) : h;
      // Even sizes are needed because the chroma planes below are laid out with plain halves; only
      // then do their offsets agree with resamplePlanesOf, which rounds up.
      nw = static_cast<int32_t>(makeEven(static_cast<uint32_t>(nw)));
      nh = static_cast<int32_t>(makeEven(static_cast<uint32_t>(nh)));
      auto shaped = newResampledFrame(param, nw, nh);
      if (!shaped) return nullptr;
      const ResamplePlanes s = resamplePlanesOf(frame->getData(), static_cast<int32_t>(param->stride), w, h);
      uint8_t* dy = shaped->getData();
      uint8_t* du = dy + static_cast<size_t>(nw) * nh;
      uint8_t* dv = du + static_cast<size_t>(nw / 2) * (nh / 2);
      // Bars are filled by value, so any padded width is safe.
      copyPlaneCentered(s.y, w, h, s.yStride, dy, nw, nh, nw, 1, blackLineLuma(), false);
      copyPlaneCentered(s.u, w / 2, h / 2, s.cStride, du, nw / 2, nh / 2, nw / 2, 1, blackLineChroma(), false);
      copyPlaneCentered(s.v, w / 2, h / 2, s.cStride, dv, nw / 2, nh / 2, nw / 2, 1, blackLineChroma(), false);
      frame = shaped;
      // The pointer is fetched again because replacing the frame may have freed a rotated one, and
      // the old pointer with it.
      param = frame->getParam<KZME::VideoSampleParam>();
      w = nw;
      h = nh;
    }
  }

  int32_t tw = _width, th = _height;
  if (_arbitraryResolution) {
    tw = w;
    th = h;
    // Computed in double, so large configured sizes do not overflow an integer product.
    const double budget = static_cast<double>(_width) * _height;
    if (budget > 0) {
      const double ratio = static_cast<double>(w) * h / budget;
      if (ratio > 1.00001) {
        // Dividing both sides by the root of the area ratio keeps the shape. For 1920x1080 and a
        // budget of 1280x720 the ratio is 2.25 and the root 1.5, giving 1280x720. A picture within
        // the budget is not enlarged.
        const double root = std::sqrt(ratio);
        tw = static_cast<int32_t>(w / root);
        th = static_cast<int32_t>(h / root);
      }
      tw = static_cast<int32_t>(makeEven(static_cast<uint32_t>(tw)));
      th = static_cast<int32_t>(makeEven(static_cast<uint32_t>(th)));
      // A very thin picture can shrink to nothing on one side; it then keeps its own size, even
      // though that exceeds the budget.
      if (tw == 0 || th == 0) {
        tw = w;
        th = h;
      }
    }
  }
  // With no usable target configured, the picture keeps the size it has reached so far.
  if (tw <= 0 || th <= 0) {
    tw = w;
    th = h;
  }

  std::shared_ptr<KZPLAT::Sample> out = frame;
  // When the size already fits, no frame is allocated, and the result may be the caller's own
  // sample.
  if (tw != w || th != h) {
    out = newResampledFrame(param, tw, th);
    if (!out) return nullptr;
    const ResamplePlanes s = resamplePlanesOf(frame->getData(), static_cast<int32_t>(param->stride), w, h);
    const ResamplePlanes d = resamplePlanesOf(out->getData(), tw, tw, th);
    libyuv::I420Scale(s.y, s.yStride, s.u, s.cStride, s.v, s.cStride, w, h, const_cast<uint8_t*>(d.y),
                      d.yStride, const_cast<uint8_t*>(d.u), d.cStride, const_cast<uint8_t*>(d.v), d.cStride, tw, th,
                      static_cast<libyuv::FilterMode>(scaleFilterFor(h, th)));
  }
  auto* outParam = out->getParam<KZME::VideoSampleParam>();
  // Compares the parameter blocks themselves: they are the same only when no step made a new
  // frame, and then there is nothing to carry over.
  if (outParam != inParam) {
    outParam->fmt = inParam->fmt;
    outParam->pts_ms = inParam->pts_ms;
    outParam->pts_ns = inParam->pts_ns;
    outParam->dts = inParam->dts;
    outParam->rxTs = inParam->rxTs;
    outParam->txTs = inParam->txTs;
    outParam->rotation = inParam->rotation;
    outParam->orig_w = inParam->orig_w;
    outParam->orig_h = inParam->orig_h;
  }
  // A frame passed through is the capture sink's sample, which every stream
  // of the sink shares: write only what differs, so streams that want it as
  // it is leave it untouched while another reads it.
  auto setIfDifferent = [](auto& field, auto value) {
    if (field != value) field = value;
  };
  setIfDifferent(outParam->w, static_cast<uint16_t>(tw));
  setIfDifferent(outParam->h, static_cast<uint16_t>(th));
  // The shaped and scaled picture is declared to have square pixels, whatever ratio the input
  // carried.
  setIfDifferent(outParam->sarW, static_cast<decltype(outParam->sarW)>(1));
  setIfDifferent(outParam->sarH, static_cast<decltype(outParam->sarH)>(1));
  setIfDifferent(outParam->stride, static_cast<decltype(outParam->stride)>(resampleStrideFor(outParam->fmt, tw)));
  return out;
}

}  // namespace KZVF
