/*
 * Keeps one audio process per SSRC and mixes their frames into one output frame. putData only
 * fills in a packet's continuous times and queues it; the process map is touched on the getData
 * thread alone, so it needs no lock. Each getData retires, publishes, drains the queue, applies
 * control and then renders, in that order. What other threads also reach (statistics, play
 * timestamps, pending control, the pre-processor) has a mutex of its own for each, and no two of
 * them are held at once.
 */
#include "media_engine/src/ana/NetAdaptor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/AnaDump.h"
#include "media_engine/src/ana/AudioProcess.h"
#include "media_engine/src/ana/PacketParam.h"

namespace ANA {

namespace {
constexpr size_t kCsrcMapReserve = 64;
}  // namespace

// The logger is set first because the constructor already logs.
std::unique_ptr<INetAdaptor> createNetAdaptor(const NetAdaptorParam& param) {
  setLogger(param.logger);
  return std::unique_ptr<INetAdaptor>(new (std::nothrow) NetAdaptor(param));
}

NetAdaptor::NetAdaptor(const NetAdaptorParam& param) : _param(param) {
  _statistics.reserve(8);
  _statisticsBuild.reserve(8);
  _csrcMap.reserve(kCsrcMapReserve);
  // May come back null; getData then plays the first stream alone and skips the others.
  _mixFrame = KZME::createAudioSample(kFrameBytes);
  if (_mixFrame) _mixFrame->emplaceParam<PacketParam>();
  ANA_LOG(3, "NetAdaptor constructor");
}

NetAdaptor::~NetAdaptor() {
  _processes.clear();
  closeDumpWav(_outWav);
  ANA_LOG(3, "NetAdaptor destructor");
}

bool NetAdaptor::putData(const std::shared_ptr<KZPLAT::Sample>& packet) {
  _packetCounter.fetch_add(1, std::memory_order_relaxed);
  if (!packet) return false;
  {
    // Times are filled in before the push, so the getData thread reads finished values. A packet
    // the queue then refuses has still moved the history on, which does no harm to the next
    // difference.
    KZPLAT::AutoLock lock(&_preMutex);
    _pre.process(*packet);
  }
  return _queue.push(packet);
}

bool NetAdaptor::getData(KZPLAT::Sample& frame) {
  if (frame.getData() == nullptr || frame.getSize() < kFrameBytes) {
    ANA_LOG(0, "NetAdaptor getData frame of %u bytes is too small", frame.getSize());
    return false;
  }
  ++_frameCounter;
  // Every 50 frames, one second of audio, the table is emptied so that CSRCs no longer heard
  // disappear. Those still playing are entered again by noteCsrc further down; in between
  // getPlayTimestamp finds nothing for them.
  if (_frameCounter % 50 == 0) {
    KZPLAT::AutoLock lock(&_csrcMutex);
    _csrcMap.clear();
  }
  // Retiring before publishing keeps a retired stream out of the new list. Control comes after the
  // drain so that an update can reach a stream whose first packet was still in the queue.
  retireIdleProcesses();
  publishStatistics();
  drainPackets();
  applyPendingControl();

  if (_processes.empty()) {
    std::memset(frame.getData(), 0, kFrameBytes);
    frame.setUsedSize(kFrameBytes);
  } else {
    bool first = true;
    for (auto& entry : _processes) {
      AudioProcess& process = *entry.second;
      if (first) {
        // The lowest SSRC renders straight into the caller's frame, so the caller's PacketParam
        // describes that stream and not the mix.
        process.getData(frame);
        noteCsrc(packetParamOf(&frame));
        first = false;
        continue;
      }
      if (!_mixFrame) continue;
      // The mix frame is shared by the remaining streams; without this reset one stream could
      // report values left by the one before it.
      if (PacketParam* param = packetParamOf(_mixFrame.get())) *param = PacketParam();
      process.getData(*_mixFrame);
      noteCsrc(packetParamOf(_mixFrame.get()));
      // Samples are copied out: a sample's payload carries no alignment promise.
      const uint32_t n = std::min(_mixFrame->getUsedSize(), kFrameBytes) / 2;
      uint8_t* out = frame.getData();
      const uint8_t* in = _mixFrame->getData();
      for (uint32_t i = 0; i < n; ++i) {
        int16_t a;
        int16_t b;
        std::memcpy(&a, out + 2 * i, 2);
        std::memcpy(&b, in + 2 * i, 2);
        // The sum saturates after each stream: 30000 + 10000 gives 32767, and a third stream at
        // -10000 then gives 22767, not 30000.
        const int16_t sum = int16_t(std::clamp<int32_t>(int32_t(a) + int32_t(b), -32768, 32767));
        std::memcpy(out + 2 * i, &sum, 2);
      }
    }
  }

  if (_param.outDump) writeOutDump(frame.getData());
  return true;
}

void NetAdaptor::retireIdleProcesses() {
  for (auto it = _processes.begin(); it != _processes.end();) {
    if (it->second->cngStreak() <= AudioProcess::kRetireCngStreak) {
      ++it;
      continue;
    }
    const uint32_t ssrc = it->first;
    ANA_LOG(2, "NetAdaptor remove process for ssrc %u, curSize=%u", ssrc, unsigned(_processes.size()));
    {
      // Entries do not record their SSRC, so the whole table goes; the streams that remain fill it
      // again in this same getData.
      KZPLAT::AutoLock lock(&_csrcMutex);
      _csrcMap.clear();
    }
    {
      ANA_LOG(2, "try remove statistics for ssrc %u", ssrc);
      KZPLAT::AutoLock lock(&_statisticsMutex);
      auto found = std::find_if(_statistics.begin(), _statistics.end(),
                                [ssrc](const ProcessStatistics& s) { return s.ssrc == ssrc; });
      if (found != _statistics.end()) {
        _statistics.erase(found);
        ANA_LOG(2, "remove statistics for ssrc %u", ssrc);
      }
    }
    {
      KZPLAT::AutoLock lock(&_preMutex);
      // A stream that returns under this SSRC then starts its continuous times from its own first
      // packet.
      _pre.reset(ssrc);
    }
    it = _processes.erase(it);
  }
}

void NetAdaptor::publishStatistics() {
  _statisticsBuild.clear();
  // Taken before this frame's packets and rendering, so the published figures stand as the
  // previous getData left them.
  for (const auto& entry : _processes) _statisticsBuild.push_back(entry.second->statistics());
  KZPLAT::AutoLock lock(&_statisticsMutex);
  _statistics.swap(_statisticsBuild);
}

void NetAdaptor::drainPackets() {
  std::shared_ptr<KZPLAT::Sample> packet;
  while (_queue.pop(packet)) {
    const PacketParam* param = packetParamOf(packet.get());
    if (param == nullptr || !AudioProcess::hasDecoderFor(param->payloadType)) {
      // Such a stream could never be decoded; letting it in would flush the
      // stream's buffer at every switch of payload type.
      const uint64_t n = _refusedPackets.fetch_add(1, std::memory_order_relaxed);
      // n is the count before this packet, so the 1st, 501st, 1001st refusal is logged. The
      // counter is shared with the stream limit below.
      if (n % 500 == 0) {
        ANA_LOG(1, "NetAdaptor drop packet of payload type %d, ssrc=%u, dropped=%llu", param ? param->payloadType : -1,
                param ? param->ssrc : 0u, static_cast<unsigned long long>(n + 1));
      }
      packet.reset();
      continue;
    }
    auto it = _processes.find(param->ssrc);
    if (it == _processes.end()) {
      if (_processes.size() >= kMaxProcesses) {
        const uint64_t n = _refusedPackets.fetch_add(1, std::memory_order_relaxed);
        if (n % 500 == 0) {
          ANA_LOG(1, "NetAdaptor too many streams (%u), drop packet of ssrc %u", unsigned(_processes.size()),
                  param->ssrc);
        }
        packet.reset();
        continue;
      }
      std::unique_ptr<AudioProcess> process(new (std::nothrow) AudioProcess(
          param->ssrc, _param.actionDump, _param.statusDump, _param.dumpDir, _param.dumpName));
      if (!process) {
        packet.reset();
        continue;
      }
      // A new stream starts from the adaptor's creation parameters; an update waiting for its SSRC
      // is applied afterwards and replaces them.
      process->applyControl(_param.controlParam());
      it = _processes.emplace(param->ssrc, std::move(process)).first;
      ANA_LOG(2, "NetAdaptor create process for ssrc %u, process num=%d", param->ssrc, int(_processes.size()));
    }
    it->second->putPacket(packet);
    packet.reset();
  }
}

void NetAdaptor::applyPendingControl() {
  {
    KZPLAT::AutoLock lock(&_controlMutex);
    if (_pendingControl.empty()) return;
    // _takenControl is empty here, so the swap also empties the pending map. Applying then runs
    // without the lock, and updateContorlParam callers wait only for the swap.
    _takenControl.swap(_pendingControl);
  }
  for (const auto& [ssrc, control] : _takenControl) {
    auto it = _processes.find(ssrc);
    // An update for an SSRC without a process is discarded, not kept until the stream appears.
    if (it != _processes.end()) it->second->applyControl(control);
  }
  // Entries left here would be swapped back into the pending map and applied again.
  _takenControl.clear();
}

void NetAdaptor::noteCsrc(const PacketParam* param) {
  if (param == nullptr) return;
  KZPLAT::AutoLock lock(&_csrcMutex);
  auto it = std::lower_bound(_csrcMap.begin(), _csrcMap.end(), param->csrc,
                             [](const CsrcEntry& e, uint32_t csrc) { return e.csrc < csrc; });
  if (it != _csrcMap.end() && it->csrc == param->csrc) {
    it->timestamp = param->timestamp;
  } else {
    // lower_bound gave the first entry not below the CSRC, so inserting there keeps the order both
    // searches depend on.
    _csrcMap.insert(it, CsrcEntry{param->csrc, param->timestamp});
  }
}

void NetAdaptor::writeOutDump(const uint8_t* pcm) {
  // Opened at the first frame written; after a failed open the next frame tries again.
  if (_outWav == nullptr) _outWav = openDumpWav(_param.dumpDir + "/" + _param.dumpName + ".out.wav");
  if (_outWav != nullptr) WavFile_Write(_outWav, pcm, kFrameBytes);
}

std::vector<ProcessStatistics> NetAdaptor::getStatistics() {
  KZPLAT::AutoLock lock(&_statisticsMutex);
  return _statistics;
}

std::optional<uint32_t> NetAdaptor::getPlayTimestamp(uint32_t csrc) {
  KZPLAT::AutoLock lock(&_csrcMutex);
  auto it = std::lower_bound(_csrcMap.begin(), _csrcMap.end(), csrc,
                             [](const CsrcEntry& e, uint32_t c) { return e.csrc < c; });
  // 0 is also what a freshly reset PacketParam holds, so it counts as no timestamp.
  if (it == _csrcMap.end() || it->csrc != csrc || it->timestamp == 0) return std::nullopt;
  return it->timestamp;
}

void NetAdaptor::updateContorlParam(uint32_t ssrc, const ControlParam& param) {
  ANA_LOG(3, "updateContorlParam comM=%d, comF=%d", param.comM, param.comF);
  if (param.comF > 500) ANA_LOG(1, "too much delay compensation %d", param.comF);
  KZPLAT::AutoLock lock(&_controlMutex);
  // Several updates for one SSRC between two frames collapse into the last one.
  _pendingControl[ssrc] = param;
}

}  // namespace ANA
