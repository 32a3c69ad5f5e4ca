/*
 * Runs the derived class's internal decode on the calling thread and either returns its picture or
 * reports the result through the callback.
 */
#include "media_engine/src/Video/AsyncVideoDecoder.h"

#include "media_engine/include/MediaSample.h"

namespace KZVF {

std::shared_ptr<KZPLAT::Sample> SoftwareVideoDecoder::decodeSync(std::shared_ptr<KZPLAT::Sample> frame) {
  // Only the picture is returned; a key-frame need found here is dropped.
  bool needKeyFrame = false;
  return decode(frame, needKeyFrame);
}

void SoftwareVideoDecoder::decode(std::shared_ptr<KZPLAT::Sample> frame) {
  bool needKeyFrame = false;
  std::shared_ptr<KZPLAT::Sample> picture = decode(frame, needKeyFrame);
  if (!_callback) return;
  if (picture) _callback->onDecodedData(picture);
  if (needKeyFrame) {
    const auto* param = frame ? dynamic_cast<const KZME::MESampleParam*>(frame->getParam()) : nullptr;
    _callback->onRequestIDR(param ? param->ssrc : 0);
  }
}

}  // namespace KZVF
