#include "media_engine/include/MediaSample.h"

#include <cassert>
#include <cstddef>
#include <sstream>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "media_engine/src/AI/AIParam.h"

namespace KZME {

namespace {

// Places a T (constructed from args) into a sample taken by `take`; empty
// when there is no memory.
template <class T, class Take, class... Args>
std::shared_ptr<KZPLAT::Sample> msMakeDescribedSample(Take take, Args&&... args) {
  std::shared_ptr<KZPLAT::Sample> sample = take();
  if (!sample || !sample->getData()) return nullptr;
  if (!sample->emplaceParam<T>(std::forward<Args>(args)...)) return nullptr;
  return sample;
}

template <class T, class... Args>
std::shared_ptr<KZPLAT::Sample> msMakePooledSample(uint32_t size, uint32_t offsetSize, Args&&... args) {
  return msMakeDescribedSample<T>(
      [&] { return KZPLAT::SampleAllocator::allocate(size, static_cast<uint32_t>(sizeof(T)), offsetSize); },
      std::forward<Args>(args)...);
}

// As msMakePooledSample, but always newly made: the description goes with
// the sample's last reference instead of waiting in the pool for reuse.
template <class T>
std::shared_ptr<KZPLAT::Sample> msMakeUnpooledSample(uint32_t size, uint32_t offsetSize) {
  constexpr uint32_t paramSize = static_cast<uint32_t>(sizeof(T));
  // The limits the allocator applies to pooled samples.
  if (uint64_t(size) + offsetSize >= KZPLAT::SharedPool::kMaxSampleSize ||
      uint64_t(size) + paramSize + offsetSize + sizeof(KZPLAT::Sample::_checkByte) > KZPLAT::Sample::kMaxCapacity) {
    return nullptr;
  }
  return msMakeDescribedSample<T>([&] { return std::make_shared<KZPLAT::Sample>(size, paramSize, offsetSize); });
}

}  // namespace

const char* sourceKeyName(int32_t key) {
  switch (key) {
    case kSourceKeyDefault:
      return "default";
    case kSourceKeyMediaFile:
      return "mediafile";
    case kSourceKeyContent:
      return "content";
    case kSourceKeyExStream:
      return "exstream";
    default:
      return "[bad]";
  }
}

std::string MESampleParam::toString() const {
  std::ostringstream out;
  out << "{type:" << type << ",pts_ms:" << pts_ms << ",pts_ns:" << pts_ns << ",dts:" << dts << ",ssrc:" << ssrc;
  if (!csrc.empty()) out << ",csrc:" << csrc.front();
  out << ",txTs:" << txTs << ",rxTs:" << rxTs << ",dbTs:" << dbTs << ",prob:" << (prob ? 1 : 0)
      << ",session:" << session << "}";
  return out.str();
}

std::string VideoSampleParam::toString() const {
  std::ostringstream out;
  out << MESampleParam::toString() << "{seq:" << seq << ",w:" << w << ",h:" << h << ",orig_w:" << orig_w
      << ",orig_h:" << orig_h << ",sarW:" << sarW << ",sarH:" << sarH << ",rotation:" << rotation
      << ",renderCount:" << renderCount << ",fmt:" << fmt << ",IDR:" << dbTs << ",probe:" << (prob ? 1 : 0) << "}";
  return out.str();
}

std::shared_ptr<KZPLAT::Sample> createSample(uint32_t size, uint32_t offsetSize) {
  return msMakePooledSample<KZPLAT::BaseSampleParam>(size, offsetSize);
}

std::shared_ptr<KZPLAT::Sample> createVideoSample(uint32_t size, uint32_t offsetSize) {
  return msMakePooledSample<VideoSampleParam>(size, offsetSize);
}

std::shared_ptr<KZPLAT::Sample> createVideoSampleUnpooled(uint32_t size, uint32_t offsetSize) {
  return msMakeUnpooledSample<VideoSampleParam>(size, offsetSize);
}

std::shared_ptr<KZPLAT::Sample> createHWVideoSample(uint32_t size, uint32_t offsetSize) {
  // A pooled buffer keeps its description until reuse, and with it the
  // hardware buffer and the analysis record; these frames hold no pixels,
  // so they are cheap to make afresh.
  return msMakeUnpooledSample<KZVF::HWVideoBufferParam>(size, offsetSize);
}

std::shared_ptr<KZPLAT::Sample> createVideoSampleFrom(uint32_t size, const VideoSampleParam* sourceParam,
                                                      uint32_t offsetSize) {
  assert(sourceParam != NULL);
  if (sourceParam == nullptr) return nullptr;
  // Copies the video fields only, also from a hardware frame's description.
  return msMakePooledSample<VideoSampleParam>(size, offsetSize, *sourceParam);
}

std::shared_ptr<KZPLAT::Sample> createAudioSample(uint32_t size, uint32_t offsetSize) {
  return msMakePooledSample<AudioSampleParam>(size, offsetSize);
}

std::shared_ptr<KZPLAT::Sample> createAudioSampleFrom(uint32_t size, const AudioSampleParam* sourceParam,
                                                      uint32_t offsetSize) {
  assert(sourceParam != NULL);
  if (sourceParam == nullptr) return nullptr;
  return msMakePooledSample<AudioSampleParam>(size, offsetSize, *sourceParam);
}

}  // namespace KZME
