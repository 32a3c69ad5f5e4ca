#include "kzudp/src/recv/KZFECRecvProcessor.h"

#include "kzplat/src/Clock.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/SampleAllocator.h"

namespace KZUDP {

namespace {

// The decoder wants a source address; the packets' own stays in their
// parameter.
constexpr const char* kDecoderAddress = "172.0.0.1";
constexpr uint16_t kDecoderPort = 5000;
// Front room of a decoded packet, as a received datagram leaves in front of
// its payload once the header is gone.
constexpr uint32_t kDecodedHeadroom = 64;

}  // namespace

KZFECRecvProcessor::KZFECRecvProcessor(const KZFECProcessorParam& param, bool fecEnable, IKZUDPCallback* callback,
                                       KZUDPStatistics* statistics, IKZDataReceiver* dispatcher)
    : KZProcessor(param, callback, statistics),
      _fecEnable(fecEnable),
      _dispatcher(dispatcher),
      _decoder(NEW_FEC::createFecDecoder(this)) {}

KZFECRecvProcessor::~KZFECRecvProcessor() = default;

void KZFECRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  if (!_fecEnable || !param->isFec) {
    if (_dispatcher != nullptr) _dispatcher->onData(packet, param->time, param->channelId, param->getIp(), param->port);
    return;
  }
  if (packet->getUsedSize() > 0xFFFF) return;
  _lastParam = *param;
  _decoder->setResent(param->isRetrans);
  _decoder->decodePacket(packet->getData(), static_cast<uint16_t>(packet->getUsedSize()), kDecoderAddress,
                         kDecoderPort, KZPLAT::currentTimeMs(), param->channelId, _windowSize);
  // The record is the socket's and outlives this chain: what a fresh
  // decoder rebuilds adds to what the chains before it rebuilt.
  const uint64_t recovered = _decoder->recoveredPackets();
  _statistics->fecRecoveredPackets += recovered - _countedRecovered;
  _countedRecovered = recovered;
  _statistics->fecSlicesLost += _decoder->lostSlices() - _countedLost;
  _countedLost = _decoder->lostSlices();
  _statistics->fecStaleResends += _decoder->staleResends() - _countedStale;
  _countedStale = _decoder->staleResends();
}

void KZFECRecvProcessor::onTimer(uint64_t nowMs) {
  // What the FEC recovered, in the log at most every 2 s and only when it grew.
  const uint64_t recovered = _statistics->fecRecoveredPackets;
  if (recovered == _loggedRecovered || nowMs - _lastLogMs < kRecoveredLogIntervalMs) return;
  _callback->log(0, "KZFECRecvProcessor recovered=%llu,decoded=%llu,socketid=%d",
                 static_cast<unsigned long long>(recovered), static_cast<unsigned long long>(_decoded),
                 static_cast<int>(_socketId));
  _loggedRecovered = recovered;
  _lastLogMs = nowMs;
}

bool KZFECRecvProcessor::onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char*, uint16_t, uint64_t,
                                           uint64_t, uint16_t multiplexId) {
  auto sample = KZPLAT::SampleAllocator::allocate(length != 0 ? length : 1, kKZUDPParamSize, kDecodedHeadroom);
  KZBufferParam* param = sample ? sample->emplaceParam<KZBufferParam>() : nullptr;
  if (param == nullptr || (length != 0 && !sample->writeData(0, bytes, length))) {
    KZPLAT::assertFailed(__FILE__, __LINE__);
    return false;
  }
  param->isMsg = _lastParam.isMsg;
  param->channelId = multiplexId;
  param->setIp(_lastParam.getIp());
  param->port = _lastParam.port;
  param->socketId = _lastParam.socketId;
  param->time = KZPLAT::currentTimeMs();
  ++_decoded;
  if (_dispatcher != nullptr) _dispatcher->onData(sample, param->time, param->channelId, param->getIp(), param->port);
  return true;
}

void KZFECRecvProcessor::onFecError(const char*) {}

}  // namespace KZUDP
