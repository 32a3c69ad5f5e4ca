#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzudp/src/KZUDPInterfaces.h"
#include "kzudp/src/KZUDPStatistics.h"

namespace KZUDP {

// The probe stage of one socket as its builder sees it. Called on "kzNetWork".
class IProberSender {
 public:
  virtual ~IProberSender() = default;
  // Sends a copy of a framed datagram from the history as probe filler. With
  // flag 0 nothing is sent unless the builder marks media as probe traffic.
  virtual void sendProbeCopy(const std::shared_ptr<KZPLAT::Sample>& datagram, bool flag) = 0;
  // The send statistics of the stage's socket; lives as long as the stage.
  virtual KZUDPStatistics* getStatistics() = 0;
};

// Tops real traffic up to a requested probe bitrate with copies of media
// datagrams sent in the last ~200 ms. Continuous mode probes for the whole
// requested time; windowed mode only from 900 to 1100 ms of every 1500 ms
// cycle (stretched by up to three ticks while ahead of its target). One per
// transport object. Everything but the history runs on "kzNetWork" only; the
// history is guarded by its own mutex.
class KZProbeBuilder : public KZPLAT::NoCopy {
 public:
  // The logger is the transport's and outlives the builder.
  explicit KZProbeBuilder(IKZUDPCallback* logger);
  ~KZProbeBuilder();

  // Starts (at the platform's current millisecond) or stops probing.
  void enableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool windowed);
  // Every 20 ms from the transport's tick, after all chains. Platform ms.
  void onTimer(uint64_t nowMs);

  // The probe stages register themselves under their socket id for their
  // lifetime; the sender is not owned.
  void registerSender(uint32_t socketId, IProberSender* sender);
  void unregisterSender(uint32_t socketId);

  // Counts an outgoing body (not framed) as probe traffic while probing marks media.
  void count(const std::shared_ptr<KZPLAT::Sample>& packet);
  // Keeps a framed media datagram as a candidate for probe filler.
  void addToHistory(const std::shared_ptr<KZPLAT::Sample>& datagram);
  bool isEnabled() const { return _enabled; }
  // Media passing the probe stages now counts as probe traffic.
  bool isMarking() const { return _marking; }
  bool isStopped() const { return _stopped; }

  size_t getHistorySize();
  uint64_t getHistoryBits();

 private:
  void startProbe(uint32_t bitrate, uint32_t duration, bool windowed, uint64_t nowMs);
  void stopProbe();
  void continuousTick(uint64_t nowMs);
  void windowedTick(uint64_t nowMs);
  void topUp(uint64_t elapsedMs, bool flag);
  void sendProbeBytes(int64_t bits, bool flag);
  // The next filler candidate, newest to oldest and round again; null when none.
  std::shared_ptr<KZPLAT::Sample> nextHistoryPacket();
  uint64_t sumProbeBytes() const;

  std::map<uint32_t, IProberSender*> _senders;
  IKZUDPCallback* const _logger;
  bool _enabled = false;
  uint32_t _bitrate = 0;
  uint32_t _duration = 0;
  bool _flagNewDba = false;
  // Stands for both _enable1 (continuous) and _enable2 (windowed).
  bool _marking = false;

  // Ring of recent datagrams, oldest at _historyHead; grows only when full,
  // so a steady stream reuses its slots.
  std::vector<std::shared_ptr<KZPLAT::Sample>> _history;
  size_t _historyHead = 0;
  size_t _historyCount = 0;
  // Steps back from the newest datagram that the next filler is taken from.
  size_t _historyCursor = 0;
  uint64_t _rtpListSize = 0;
  KZPLAT::Mutex _historyMutex;

  uint32_t _loopSize = 0;
  int32_t _loopCompensation = 0;
  uint64_t _lastTickTime = 0;
  uint64_t _startTime = 0;
  uint64_t _stopTime = 1100;
  uint32_t _tickCount = 0;
  uint32_t _tickTotal = 0;
  int32_t _remaining = 0;
  bool _stopped = true;
  bool _inWindow = false;
  uint64_t _startSize = 0;
  uint64_t _endSize = 0;
};

}  // namespace KZUDP
