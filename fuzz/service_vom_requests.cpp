// Arbitrary server stream requests, encoder capabilities, send bandwidths,
// host requests and session changes through one send-stream manager, with a
// calculation after each step. No stream may carry a bandwidth of 0 or less,
// no layer bitrate may exceed the signed 32-bit range (a wrapped negative
// bandwidth), and every stream gets its assignment.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CapabilityProbe.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/src/vom/VomManager.h"

namespace {

using KZSERVICE::MCUStreamReq;
using KZSERVICE::VideoCapability;

// A fixed machine: the capabilities come from the input, not from the host.
class VomFuzzProbe : public KZSERVICE::CapabilityProbe {
 public:
  std::string cpuNamePiece() override { return "3.60GHz"; }
  // The counter moves only in sleepMs, by a fixed step whatever the length asked for. Two readings
  // around one sleep therefore differ by 360000000 on every host, which keeps speed measurements
  // repeatable.
  uint64_t readTimeStampCounter() override { return _counter; }
  void sleepMs(uint32_t) override { _counter += 360000000; }
  int logicalProcessorCount() override { return 8; }
  int cpuFlags() override { return 0x8000 | 0x200 | 0x10; }

 private:
  uint64_t _counter = 1000;
};

// Reads past the end give zeros instead of failing, so a truncated input still decodes to complete
// values; only the step loop asks whether input is left.
class VomFuzzInput {
 public:
  VomFuzzInput(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  bool empty() const { return _pos >= _size; }
  uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
  // Puts the first byte highest: 00 00 01 F4 gives 500.
  uint32_t word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return value;
  }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _pos = 0;
};

// Holds the checks on results. They abort from inside the manager's call, so the stack at the
// abort still shows the calculation that produced the bad result.
struct VomFuzzCallback : KZSERVICE::IVideoOutManagerCallback {
  void storeSessionResult(uint32_t, const KZSERVICE::VomResult& result) override {
    for (const KZSERVICE::Stream& stream : result.streams) {
      if (stream.bandwidth <= 0) std::abort();
    }
    // Compares the counts only, so a result without streams passes if it has no assignments
    // either.
    if (result.assignments.size() != result.vtxParam.streams.size()) std::abort();
    for (const KZME::VideoSendStreamParam& sp : result.vtxParam.streams) {
      for (const KZME::VideoSendLayerParam& layer : sp.layers) {
        // The field is compared as unsigned: a bandwidth of -1 stored in 32 bits reads 0xFFFFFFFF
        // and is caught here.
        if (layer.bitrate > 0x7FFFFFFFu) std::abort();
      }
    }
  }
  void onVOMEncoderCapabilityChanged(uint32_t, bool) override {}
};

// Mostly sizes and rates on the table axes, sometimes not.
VideoCapability vomFuzzCapability(VomFuzzInput& in) {
  // The low three bits choose the size and the next three the rate: byte 0x23 gives 1280x720 at
  // 30. The 0x0 size and the zero rate are deliberate entries, and a read past the end gives
  // 160x90 at 3.75.
  static const int sizes[][2] = {{160, 90}, {320, 180}, {640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160},
                                 {1000, 700}, {0, 0}};
  static const float rates[] = {3.75f, 5.0f, 7.5f, 15.0f, 30.0f, 60.0f, 24.0f, 0.0f};
  const uint8_t b = in.byte();
  return VideoCapability(sizes[b & 7][0], sizes[b & 7][1], rates[(b >> 3) & 7]);
}

// Makes 0 to 4 requests. Resolutions and bandwidths are counted separately, 0 to 3 each, so their
// lists may differ in length or be empty.
std::vector<MCUStreamReq> vomFuzzRequests(VomFuzzInput& in) {
  std::vector<MCUStreamReq> requests(in.byte() % 5);
  for (MCUStreamReq& request : requests) {
    request.mask = in.byte();
    for (int i = 0, n = in.byte() % 4; i < n; ++i) {
      static const int payloadTypes[] = {106, 98, 106, 0};
      const uint8_t b = in.byte();
      // The remainder keeps the sign, so both indexes range from -7 to 7: byte 0x0B gives 3 and
      // 0xFF gives -1.
      request.resolutions.push_back({static_cast<int8_t>(in.byte()) % 8, static_cast<int8_t>(in.byte()) % 8,
                                     payloadTypes[b & 3]});
    }
    for (int i = 0, n = in.byte() % 4; i < n; ++i) {
      const uint8_t b = in.byte();
      // Plausible kbps mostly; whole 32-bit values now and then.
      const uint32_t kbps = (b & 0x80) ? in.word() : static_cast<uint32_t>(in.byte()) * 40;
      // Bit 7 of b selects a whole word for kbps and bit 6 one for the weight. With b 0x05 one
      // more byte is read, for at most 255 * 40 = 10200 kbps, and the weight is 5; with 0xC5 two
      // words are read.
      const uint32_t weight = (b & 0x40) ? in.word() : (b & 7);
      request.bandwidths.push_back({kbps, weight});
    }
  }
  return requests;
}

}  // namespace

// Runs once before the first input. The system type set here applies only to this setup, since
// each input picks its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KZPLAT::setLogLevel(KZPLAT::kLogError);
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, 10);
  settings.set(KZSERVICE::SettingsKey::enableCodec265V2, true);
  KZSERVICE::BandwidthTableSet::createInstance();
  // Static, so the probe remains valid after this function returns.
  static VomFuzzProbe probe;
  KZSERVICE::CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VomFuzzInput in(data, size);
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  static const int systemTypes[] = {0, 5, 10, 14};
  // One byte configures the run. 0x56 selects system type 10, priority mode 1, no arbitrary
  // resolution, an extra capability for 264 but not 265, and 1 as the manager's second argument.
  const uint8_t setup = in.byte();
  settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, systemTypes[setup & 3]);
  settings.set(KZSERVICE::SettingsKey::ResolutionFrameratePriorityMode, (setup >> 2) & 1);
  settings.set(KZSERVICE::SettingsKey::enableArbitraryResolutionNew, ((setup >> 3) & 1) != 0);
  std::map<int, VideoCapability> exCaps;
  if (setup & 0x10) exCaps[264] = vomFuzzCapability(in);
  if (setup & 0x20) exCaps[265] = vomFuzzCapability(in);
  // Passed even when the map is empty, because the resource manager is shared by all inputs and
  // would otherwise not hear that this one has no extra capabilities.
  KZSERVICE::CodecResourceManager::getInstance()->setExDeviceEncCap(exCaps);

  // Declared before the manager, which gets its address, and so destroyed after it.
  VomFuzzCallback callback;
  KZSERVICE::VomManager manager(1, (setup >> 6) & 1, &callback);
  // The cap of 24 steps bounds the time spent on a long input.
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    switch (in.byte() % 12) {
      case 0:
      case 1:
        manager.updateMCURequestStreams(vomFuzzRequests(in));
        break;
      case 2:
        manager.setSendBandwidth(in.word());
        break;
      case 3: {
        const uint8_t b = in.byte();
        // These are the rates of vomFuzzCapability times 100, in the same order. The index comes
        // from b, so the rate drawn with the size is ignored.
        static const uint32_t rates[] = {375, 500, 750, 1500, 3000, 6000, 2400, 0};
        VideoCapability size = vomFuzzCapability(in);
        manager.updateHostRequestStream((b & 1) ? 265 : 264, size.width, size.height, rates[(b >> 1) & 7],
                                        (b & 0x80) ? in.word() : static_cast<uint32_t>(in.byte()) * 40);
        break;
      }
      case 4:
        manager.updateHasContent(in.byte() & 1);
        break;
      case 5: {
        const uint8_t b = in.byte();
        manager.onProcChainStateChanged(b & 1, (b >> 1) & 1);
        break;
      }
      case 6: {
        KZSERVICE::VideoSendParamEx param;
        for (int i = 0, n = in.byte() % 3; i < n; ++i) {
          KZME::VideoRecvSubParam entry;
          if (in.byte() & 1) entry.ssrc = in.word();
          param.svcRecvEntries.push_back(entry);
        }
        manager.updateEncoderParam(param);
        // The finishing call is optional, so the calculation below also runs on parameters whose
        // update was never declared finished.
        if (in.byte() & 1) manager.updateEncoderParamFinished();
        break;
      }
      case 7:
        manager.updateDualStreamType(in.byte() % 4);
        break;
      case 8:
        manager.onContentSceneChanged(in.byte() % 5);
        break;
      case 9: {
        KZME::ExVideoDeviceSource device;
        if (in.byte() & 1) device.deviceId = "capture";
        manager.setExDevice(device);
        break;
      }
      case 10:
        manager.onEncoderResourceChanged();
        break;
      default:
        // The manager stays in use after a reset: the calculation follows at once, and later steps
        // build on the cleared state.
        manager.reset();
        break;
    }
    // Runs after every step, so each change is checked on its own by the callback and not only in
    // the final state.
    manager.calculate();
    (void)manager.getRequestBandwidth(in.byte() % 6);
    (void)manager.toString();
  }
  return 0;
}
