/*
 * Builds and runs the sending half of a call's audio. A captured buffer enters by its source id,
 * passes that source's own stage, meets the other sources in the decision stage, and then runs
 * down a linear list of stages chosen by the record's flags: tone generator, encoder, packet
 * sender, and a socket or the shared network processor. The source map is replaced as a whole, and
 * readers work on a snapshot. _paramLock covers changes to the record and the redundancy figures,
 * _statisticsLock the capture counters and RTCP figures. Teardown must follow stop(), which first
 * cuts the callers off.
 */
#include "media_engine/src/Audio/AudioSendProcChain.h"

#include <algorithm>
#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzudp/include/DBARecords.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncodeProcessor.h"
#include "media_engine/src/Audio/AudioEnhancement/EmptyAEProcessor.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/H323/DTMFGenerator.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Network/MeUtil.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Transport/KZPacketSendProcessor.h"

namespace KZAF {

namespace {

constexpr char audioSendChainTag[] = "ME";

const char* audioSendYesNo(bool value) { return value ? "yes" : "no"; }

// Counters that fell (the transport was reset) count as no progress, not
// as a wrap to a huge rate.
uint64_t audioSendRisen(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// Multiplies before dividing so that small deltas keep their precision: 6000 bytes in 2000 ms at
// scale 8 give 6000 * 8 * 1000 / 2000 = 24000 bit/s. An interval of zero yields 0 instead of a
// division by zero.
uint32_t audioSendRate(uint64_t delta, uint64_t elapsedMs, uint64_t scale) {
  return elapsedMs ? static_cast<uint32_t>(delta * scale * 1000 / elapsedMs) : 0;
}

}  // namespace

// _sources begins as an empty map rather than null, because readers dereference the snapshot
// without a check. The whole pipeline is built here, but capture handlers and the RTCP observer
// are registered only in start().
AudioSendProcChain::AudioSendProcChain(const KZME::AudioSendParam& param,
                                       KZME::IAudioSendProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _callbacks(callbacks), _rtcpSession(rtcpSession), _param(param), _sources(std::make_shared<SourceMap>()) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "construct AudioSendProcChain, sessionId=%d, ssrc=%u",
              param.basic.sessionID, static_cast<uint32_t>(param.audioCodec.ssrc));
  buildPipeline();
  // Both statistics intervals open at construction, so the first report is averaged over the time
  // since then and not over the clock's whole value.
  _lastStatisticsTime = KZPLAT::currentTimeMs();
  _lastBitrateTime = _lastStatisticsTime;
}

// stop() takes this object out of the capture sink, the RTCP session and the external host before
// teardown() deletes the stages those callers would reach.
AudioSendProcChain::~AudioSendProcChain() {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "destruct AudioSendProcChain, sessionId=%d, ssrc=%u",
              _param.basic.sessionID, static_cast<uint32_t>(_param.audioCodec.ssrc));
  stop();
  teardown();
}

// --- building ------------------------------------------------------------------

void AudioSendProcChain::appendStage(KZME::Processor* stage) {
  // Each stage attaches to the current tail, so the order of the appendStage calls is the order in
  // which data flows. The first stage has nothing before it to attach to.
  if (!_processors.empty()) stage->attachTo(_processors.back());
  _processors.push_back(stage);
}

// Makes the stage for one source. With a non-zero aeCase the entry holds the enhancement stage
// twice: `stage` owns it, and `enhancement` is a typed view for calls the base type lacks.
// Otherwise an EmptyAEProcessor fills the place and `enhancement` is left unset, which is why
// users of the entry test it first.
std::shared_ptr<AudioSendProcChain::SourceEntry> AudioSendProcChain::makeSourceEntry(
    const KZME::AudioDeviceSource& source, const KZME::AudioSendParam& param) {
  auto entry = std::make_shared<SourceEntry>();
  entry->source = source;
  if (source.aeCase != 0) {
    auto stage = std::make_unique<AudioEnhancementProcessor>(this, source.di, param.bypassAE, source.aeCase);
    stage->setMute(param.mute);
    stage->setAudioDeviceParam(KZME::kAudioDeviceCapture, param.micDevice);
    stage->setAudioDeviceParam(KZME::kAudioDeviceRender, param.speakerDevice);
    entry->enhancement = stage.get();
    entry->stage = std::move(stage);
  } else {
    entry->stage = std::make_unique<EmptyAEProcessor>(source.di);
  }
  // The one decision stage attaches to every source stage, which is where the sources converge. It
  // must therefore exist before any entry is made; buildPipeline() keeps to that order.
  if (_decision) _decision->attachTo(entry->stage.get());
  return entry;
}

// Creates the stages in data order from _param. Flags 0x46, for example, are 0x02 + 0x04 + 0x40
// and give encoder, packet sender and send socket, behind the decision stage if there are device
// sources. The flags are read only here, so an update() that does not rebuild adds or removes none
// of these stages.
void AudioSendProcChain::buildPipeline() {
  const KZME::AudioSendParam& p = _param;
  _captureSink = p.captureSink;
  _hasExternalHost = p.externalAudioHost != nullptr;
  _isExternalSide = p.basic.dumpSideExternal != 0;
  const std::string& id = p.basic.name;
  if (!p.audioDeviceSources.empty()) {
    auto decision = std::make_unique<AudioDecisionProcessor>(this, p.basic.sessionID,
                                                             "AudioDecisionProcessor" + std::to_string(p.basic.sessionID));
    // The raw pointer is taken before the unique_ptr moves into _ownedStages, which holds the
    // ownership. The other stages follow the same pattern, and teardown() clears these views
    // together with the owners.
    _decision = decision.get();
    _decision->addAudioSourceList(p.audioDeviceSources);
    _decision->setMute(p.mute);
    // The decision stage heads the list without an attachTo, since its inputs are the source
    // stages and makeSourceEntry() links those.
    _processors.push_back(_decision);
    _ownedStages.push_back(std::move(decision));
    auto sources = std::make_shared<SourceMap>();
    for (const KZME::AudioDeviceSource& source : p.audioDeviceSources) {
      // A source that is not local is still known to the decision stage through the list above,
      // but gets no stage here and so takes no captured data.
      if (!source.local) continue;
      (*sources)[source.di] = makeSourceEntry(source, p);
    }
    // The map is filled completely before it is published, so a capture call sees either the
    // former map or the finished one.
    publishSources(std::move(sources));
  }
  if (p.flags & 0x20) {
    // The lookup gives kHz and the generator takes Hz: 48 becomes 48000. The lower bound of 1
    // turns a result of zero or less into 1000 Hz, so the generator is not given a zero rate.
    const int rateKhz = KZNW::MeUtil::getSampleRateByPt(p.basic.localPayloadType);
    auto generator = std::make_unique<DTMFGenerator>(p.dtmfMode, 1000 * std::max(rateKhz, 1));
    _dtmfGenerator = generator.get();
    _ownedStages.push_back(std::move(generator));
  }
  // In-band tones join ahead of the encoder and are encoded with the speech, while the
  // telephone-event mode is appended behind the encoder further down. In another mode the
  // generator exists but is not part of the list.
  if (_dtmfGenerator && p.dtmfMode == DTMFGenerator::kInBand) appendStage(_dtmfGenerator);
  if (p.flags & 0x02) {
    auto encoder = std::make_unique<AudioEncodeProcessor>(id + "_aEnc");
    _encoder = encoder.get();
    _encoder->setPayloadType(p.basic.localPayloadType);
    _encoder->setDumpEnabled(KZME::EngineConfig::getInstance().getAudioConfig("enableAudioCodecDump") == 1);
    _encoder->setBitrate(p.audioCodec.bitrate);
    _encoder->setEncMode(p.audioCodec.encMode != 0);
    _ownedStages.push_back(std::move(encoder));
    appendStage(_encoder);
  }
  if (_dtmfGenerator && p.dtmfMode == DTMFGenerator::kTelephoneEvent) appendStage(_dtmfGenerator);
  if (p.flags & 0x08) {
    // The processor is shared between chains. The flag records whether a reference was really
    // obtained, because teardown() must give back exactly what was taken; with a null result the
    // sender is still built and only the network part is left out.
    _networkProcessor = KZNW::KZNetworkProcessorHolder::getInstance().getNetworkProc();
    _networkProcessorTaken = _networkProcessor != nullptr;
    std::unique_ptr<KZME::RtpSendProcessorParam> rtp;
    {
      std::lock_guard<std::mutex> lock(_paramLock);
      rtp = buildRtpSendParam();
    }
    // The constructor below takes ownership of `rtp`, so the values needed for the following
    // update() are copied first.
    const KZME::RtpSendProcessorParam rtpCopy = *rtp;
    auto sender = std::make_unique<KZNW::KZPacketSendProcessor>(
        id + "_aKzRtpT" + std::to_string(p.basic.sessionID), std::move(rtp), 0);
    sender->_dumpSideExternal = p.basic.dumpSideExternal != 0;
    sender->_dumpKindAlternate = p.basic.sessionID != 1;
    sender->update(&rtpCopy, &p.basic);
    _packetSender = sender.get();
    _ownedStages.push_back(std::move(sender));
    appendStage(_packetSender);
    // The sender runs from the time it is built, before start() is called. start() uses the same
    // helper again, which brings the sender back after a stop().
    startPacketSender();
    if (_networkProcessor) {
      // The network processor is linked directly instead of through appendStage(), so it is not in
      // _processors and teardown() has to detach it separately.
      _networkProcessor->attachTo(_packetSender);
      _networkProcessor->start();
      _networkProcessor->update(networkParam(p.basic));
    }
  }
  if (p.flags & 0x04) {
    std::unique_ptr<KZME::RtpSendProcessorParam> rtp;
    {
      // buildRtpSendParam() reads the redundancy values that the ARR handler changes, hence the
      // lock. It covers just the reading and is released before the sender is built and started.
      std::lock_guard<std::mutex> lock(_paramLock);
      rtp = buildRtpSendParam();
    }
    const KZME::RtpSendProcessorParam rtpCopy = *rtp;
    auto sender = std::make_unique<KZNW::PacketSendProcessor>(id + "_rtp", std::move(rtp), 0);
    sender->_dumpSideExternal = p.basic.dumpSideExternal != 0;
    sender->_dumpKindAlternate = p.basic.sessionID != 1;
    sender->update(&rtpCopy, &p.basic);
    _packetSender = sender.get();
    _ownedStages.push_back(std::move(sender));
    appendStage(_packetSender);
    startPacketSender();
  }
  if (p.flags & 0x40) {
    // Only a chain with this stage has a socket of its own; updateNatAddr() and the socket part of
    // setTcp() do nothing in a chain without it.
    KZME::SendSocketProcessorParam socketParam;
    socketParam.externalSocket = p.basic.extension;
    auto socket = std::make_unique<KZNW::SendSocketProcessor>(id + "_asskt", &socketParam);
    socket->update(&socketParam, &p.basic);
    _sendSocket = socket.get();
    _ownedStages.push_back(std::move(socket));
    appendStage(_sendSocket);
  }
}

// Undoes buildPipeline() and expects stop() to have run. Publishing an empty map first means a
// late capture call finds no stage, while the local snapshot keeps the old entries alive until the
// function returns.
void AudioSendProcChain::teardown() {
  const auto sources = sourcesSnapshot();
  publishSources(std::make_shared<SourceMap>());
  for (const auto& item : *sources) {
    // The decision stage is deleted further down, before this snapshot lets the source stages go,
    // so the link between them has to be cut here.
    if (_decision) _decision->detachFrom(item.second->stage.get());
    if (item.second->enhancement) item.second->enhancement->stop();
  }
  // Unlinks from the head, one pair at a time: for A, B, C it detaches B from A, then C from B.
  // Nothing is deleted in this loop, so both ends of a link still exist when it is cut.
  while (!_processors.empty()) {
    KZME::Processor* first = _processors.front();
    _processors.pop_front();
    if (!_processors.empty()) _processors.front()->detachFrom(first);
  }
  if (_networkProcessor && _packetSender) _networkProcessor->detachFrom(_packetSender);
  // Threaded stages stop before any is deleted, so none delivers into a
  // neighbour that is already gone.
  for (auto& stage : _ownedStages) {
    if (auto* threaded = dynamic_cast<KZME::ThreadedProcessor*>(stage.get())) threaded->stop();
  }
  _ownedStages.clear();
  // The cleared views turn the guarded calls elsewhere into no-ops. They also matter for a
  // rebuild, which may create fewer stages than before and would otherwise leave pointers to
  // deleted ones.
  _decision = nullptr;
  _encoder = nullptr;
  _packetSender = nullptr;
  _dtmfGenerator = nullptr;
  _sendSocket = nullptr;
  // Only a chain that took the shared processor gives a reference back:
  // releasing one it never took would delete it under another chain.
  if (_networkProcessorTaken) KZNW::KZNetworkProcessorHolder::getInstance().releaseNetworkProc();
  _networkProcessorTaken = false;
  _networkProcessor = nullptr;
}

// Takes the basic record as an argument so that building and update() share one mapping.
// Encryption mode 4 selects authMode 2 and every other value authMode 1. The owner's callbacks go
// straight to the network processor, so its events do not pass through this class.
KZNW::KZNetworkProcessorParam AudioSendProcChain::networkParam(const KZME::BasicParam& basic) const {
  KZNW::KZNetworkProcessorParam network;
  network.authMode = basic.encryptionMode == 4 ? 2 : 1;
  network.authKey = basic.txAuthKey;
  network.localIp = basic.localIp;
  network.localPort = basic.localPort;
  network.bindRetry = basic.socketOption;
  network.remoteIp = basic.remoteIp;
  network.remotePort = basic.remotePort;
  network.callback = _callbacks;
  return network;
}

// The caller must hold _paramLock, since the record and the three redundancy values have to belong
// together.
std::unique_ptr<KZME::RtpSendProcessorParam> AudioSendProcChain::buildRtpSendParam() const {
  auto rtp = std::make_unique<KZME::RtpSendProcessorParam>();
  const KZME::AudioSendParam& p = _param;
  rtp->ssrc = static_cast<uint32_t>(p.audioCodec.ssrc);
  rtp->dropZeroCsrc = false;
  rtp->keepAliveInterval = 5;
  rtp->cid = static_cast<uint16_t>(p.basic.remoteRtpChannelId);
  rtp->localPayloadType = static_cast<uint16_t>(p.basic.localPayloadType);
  rtp->sendPayloadType = static_cast<uint16_t>(p.basic.remotePayloadType);
  const int maxRedundant = p.audioCodec.maxRedundant;
  // The larger of the requested and the base level, limited first by the receivers' cap and then
  // by the codec's maximum, and not below 0. Requested 3, base 1, cap 2 and maximum 4 give min(3,
  // 2) = 2; with a maximum of 1 the level is 1.
  const int wanted = std::min<int>(std::max<int>(_redundantRequested, _redundantBase), _redundantCap);
  rtp->redundancyLevel = static_cast<uint8_t>(std::max(0, std::min<int>(maxRedundant, wanted)));
  // Becomes 1 only when the codec allows fewer than three copies and a receiver asked for more
  // than allowed: maximum 2 and request 3 give 1, maximum 2 and request 2 give 0. The comparison
  // uses the request itself, before the cap is applied.
  rtp->redundancySpacing = maxRedundant < 3 && _redundantRequested > maxRedundant ? 1 : 0;
  rtp->packetDuration = p.sendControl.ptime;
  rtp->withSecondary = p.sendControl.secondaryEnable;
  rtp->duplicateCount = p.sendControl.repeatNum;
  rtp->unusedCount = p.sendControl.allowedRepeats;
  rtp->unusedFlag = p.basic.cidEnable;
  return rtp;
}

KZME::RtpSendProcessorParam AudioSendProcChain::rtpSendParamForTest() {
  std::lock_guard<std::mutex> lock(_paramLock);
  return *buildRtpSendParam();
}

// Hands the sender a fresh parameter set. Callers must not hold _paramLock: it is a plain mutex
// and is taken again here. The values are copied under it, and the sender's update() runs after it
// is released, so the sender's work does not hold up readers of the record.
void AudioSendProcChain::updatePacketSender() {
  if (!_packetSender) return;
  std::unique_ptr<KZME::RtpSendProcessorParam> rtp;
  KZME::BasicParam basic;
  {
    std::lock_guard<std::mutex> lock(_paramLock);
    rtp = buildRtpSendParam();
    basic = _param.basic;
  }
  _packetSender->update(rtp.get(), &basic);
}

// --- lifecycle -------------------------------------------------------------------

bool AudioSendProcChain::start() {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "start AudioSendProcChain, sessionId=%d, ssrc=%u",
              _param.basic.sessionID, static_cast<uint32_t>(_param.audioCodec.ssrc));
  const auto sources = sourcesSnapshot();
  for (const auto& item : *sources) {
    if (!item.second->source.local) continue;
    // The stage is started before the sink learns of the handler, so the first captured buffer
    // meets a running stage.
    if (item.second->enhancement) item.second->enhancement->start();
    if (_captureSink) _captureSink->registerHandler(item.first, this);
  }
  if (_decision) _decision->start();
  if (_rtcpSession) _rtcpSession->addObserver(this);
  if (_packetSender) startPacketSender();
  // The external host receives the chain last, once the stages that take its data have been
  // started.
  if (_param.externalAudioHost) _param.externalAudioHost->updateSender(this);
  return true;
}

// Expects a packet sender to exist; both the builder and start() see to that before calling.
void AudioSendProcChain::startPacketSender() {
  _packetSender->start();
  // The packets leave on the sender's thread, which runs in the real-time
  // class as the stages before it do: at an ordinary priority (the highest
  // nice value included) a busy machine held it back behind the video
  // threads and everything else, and the sound left 50-130 ms late. A stop
  // leaves the class, so every start enters it.
  _packetSender->getWorkQueue()->enableRealtime(true, true);
}

// Ends the flow but keeps all stages and links, so start() can resume with the same pipeline. The
// external host is released before the packet sender stops, so it no longer holds this chain as
// its target.
bool AudioSendProcChain::stop() {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "stop AudioSendProcChain, sessionId=%d, ssrc=%u",
              _param.basic.sessionID, static_cast<uint32_t>(_param.audioCodec.ssrc));
  if (_param.externalAudioHost) _param.externalAudioHost->updateSender(nullptr);
  if (_packetSender) _packetSender->stop();
  if (_rtcpSession) _rtcpSession->removeObserver(this);
  const auto sources = sourcesSnapshot();
  for (const auto& item : *sources) {
    if (!item.second->source.local) continue;
    // The sink calls in with its lock held: once unregistered, no capture
    // call into this stage is in flight, so stopping it is safe.
    if (_captureSink) _captureSink->unregisterHandler(item.first);
    if (item.second->enhancement) item.second->enhancement->stop();
  }
  if (_decision) _decision->stop();
  if (KZME::DataDumper* dumper = KZME::DataDumper::getInstance(KZME::DumperSide_Vesk)) {
    dumper->requestFlushDumpFile("");
  }
  return true;
}

// Applies a new record. Going from no device sources to some, or back, changes the shape of the
// pipeline, because the decision stage exists only with sources; that case rebuilds everything and
// ends in start(). Other changes are passed to the existing stages.
bool AudioSendProcChain::update(const KZME::AudioSendParam& param) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "update AudioSendProcChain, session id=%d",
              param.basic.sessionID);
  const bool wasEmpty = _param.audioDeviceSources.empty();
  const bool isEmpty = param.audioDeviceSources.empty();
  if (wasEmpty != isEmpty) {
    // stop() and teardown() must run before _param is replaced: they reach the old external host
    // and capture sink, where this chain is still registered.
    stop();
    teardown();
    {
      std::lock_guard<std::mutex> lock(_paramLock);
      _param = param;
    }
    buildPipeline();
    start();
    return true;
  }
  if (!wasEmpty) {
    if (_decision) {
      // The decision stage gets the new mute state and source list before updateSources() attaches
      // and starts stages for the added sources.
      _decision->setMute(param.mute);
      _decision->refreshAudioSourceList(param.audioDeviceSources);
    }
    updateSources(param);
  } else if (_param.externalAudioHost != param.externalAudioHost) {
    const bool started = _packetSender && _packetSender->isStarted();
    KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain(%d) update host: %p -> %p, started: %d",
                _param.basic.sessionID, static_cast<void*>(_param.externalAudioHost.get()),
                static_cast<void*>(param.externalAudioHost.get()), started ? 1 : 0);
    // The old host lets go before the new one receives the chain. If the sender is not running,
    // neither is told anything here, and a later start() announces the chain to the host in the
    // new record.
    if (started) {
      if (_param.externalAudioHost) _param.externalAudioHost->updateSender(nullptr);
      if (param.externalAudioHost) param.externalAudioHost->updateSender(this);
    }
  }
  {
    // The replacement waits until here because the steps above compare the new record with the old
    // one. The block ends before updatePacketSender(), which takes the same lock.
    std::lock_guard<std::mutex> lock(_paramLock);
    _param = param;
  }
  _captureSink = param.captureSink;
  _hasExternalHost = param.externalAudioHost != nullptr;
  updatePacketSender();
  if (_networkProcessor) _networkProcessor->update(networkParam(param.basic));
  if (_sendSocket) _sendSocket->update(nullptr, &param.basic);
  if (_encoder) {
    _encoder->setPayloadType(param.basic.localPayloadType);
    _encoder->setEncMode(param.audioCodec.encMode != 0);
    _encoder->setBitrate(param.audioCodec.bitrate);
    _encoder->setMaxRedundant(static_cast<uint32_t>(param.audioCodec.maxRedundant));
    _encoder->setRedundantBitrate(param.audioCodec.redundantBitrate);
  }
  return true;
}

// Compares the running sources with the new list and touches only the differences, so a kept
// source continues without a gap. With a and b running and a list of b and c, all local, b keeps
// its stage, a is removed and c is added.
void AudioSendProcChain::updateSources(const KZME::AudioSendParam& param) {
  const auto current = sourcesSnapshot();
  auto next = std::make_shared<SourceMap>();
  std::vector<std::shared_ptr<SourceEntry>> removed;
  for (const auto& item : *current) {
    // The whole source record is compared, not just its id. A source with the same id but other
    // settings counts as removed and then as added, and so gets a new stage.
    const bool kept = std::any_of(param.audioDeviceSources.begin(), param.audioDeviceSources.end(),
                                  [&](const KZME::AudioDeviceSource& s) { return s == item.second->source; });
    if (kept) {
      // A kept stage has to be told the new mute state; new stages receive it in
      // makeSourceEntry().
      if (item.second->enhancement) item.second->enhancement->setMute(param.mute);
      (*next)[item.first] = item.second;
    } else {
      removed.push_back(item.second);
    }
  }
  std::vector<std::shared_ptr<SourceEntry>> added;
  for (const KZME::AudioDeviceSource& source : param.audioDeviceSources) {
    // The count check skips ids already kept and also a second listing of the same id, so there is
    // one stage per id.
    if (!source.local || next->count(source.di)) continue;
    auto entry = makeSourceEntry(source, param);
    (*next)[source.di] = entry;
    added.push_back(entry);
  }
  // Removal first: the sink stops calling for the id (it calls under its
  // lock, so none is in flight once unregistering returns), then the map no
  // longer names the stage, and only then the stage stops and goes.
  for (const auto& entry : removed) {
    if (_decision) _decision->detachFrom(entry->stage.get());
    if (_captureSink) _captureSink->unregisterHandler(entry->source.di);
  }
  publishSources(next);
  for (const auto& entry : removed) {
    if (entry->enhancement) entry->enhancement->stop();
  }
  removed.clear();
  for (const auto& entry : added) {
    // Additions come after all removals because a changed source uses the same id on both sides:
    // registering first would let the later unregister remove the new handler. As in start(), the
    // stage runs before data can arrive.
    if (entry->enhancement) entry->enhancement->start();
    if (_captureSink) _captureSink->registerHandler(entry->source.di, this);
  }
}

// --- capture entry -----------------------------------------------------------------

void AudioSendProcChain::onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  // Entry point for captured sound. An empty sample is dropped before it is counted, and the
  // source id alone decides which stage receives the data.
  if (!sample) return;
  const auto* audio = sample->getParam<KZME::AudioSampleParam>();
  KZME::DataDumper* dumper =
      KZME::DataDumper::getInstance(_isExternalSide ? KZME::DumperSide_External : KZME::DumperSide_Vesk);
  // The dump record holds a list: made only when microphone dumps are on,
  // not for every captured buffer.
  if (dumper && dumper->dumps(KZME::DumpType_AudioMic)) {
    // A sample without audio parameters is still dumped, under SSRC 0.
    dumper->requestDump(sample, KZME::DumpType_AudioMic, KZME::DumpParam(audio ? audio->ssrc : 0));
  }
  // Step times as plain numbers: this runs for every captured buffer, and
  // the text is only built for the rare slow call.
  const uint64_t startUs = KZPLAT::currentTimeUs();
  {
    // The lock is held only around the counters and not during putData() below, so a slow stage
    // does not block whoever reads the statistics.
    std::lock_guard<std::mutex> lock(_statisticsLock);
    _captureStatistics.increaseInputCount();
    _captureStatistics.markProcessStart();
  }
  const uint64_t inputUs = KZPLAT::currentTimeUs();
  // Data under this id is already encoded, so it skips enhancement, decision and encoder and goes
  // directly to the packet sender. Without an external host the id is looked up like any other
  // source.
  if (_hasExternalHost && sourceId == kExternalEncodedSourceId) {
    // Encoded audio of the external stream service; without a packet
    // sender there is nowhere for it to go.
    if (_packetSender) _packetSender->putData(sample, sourceId);
  } else {
    // The snapshot keeps the stage alive for the length of this call even if an update publishes a
    // new map meanwhile. A buffer with an unknown id is dropped silently.
    const auto sources = sourcesSnapshot();
    const auto it = sources->find(sourceId);
    if (it != sources->end()) it->second->stage->putData(sample, sourceId);
  }
  const uint64_t putUs = KZPLAT::currentTimeUs();
  {
    std::lock_guard<std::mutex> lock(_statisticsLock);
    _captureStatistics.markProcessEnd();
  }
  const uint64_t endUs = KZPLAT::currentTimeUs();
  // Whole milliseconds are compared: 10999 us count as 10 and stay quiet, 11000 us count as 11 and
  // are logged.
  if ((endUs - startUs) / 1000 > 10) {
    KZPLAT::log(audioSendChainTag, KZPLAT::kLogWarning,
                "too much handle time=[AudioSendProcChain::onPutData]\t\"pegInput\"-->%" PRIu64
                "ms\t\"putdata\"-->%" PRIu64 "ms\t\"pegend\"-->%" PRIu64 "ms\t",
                (inputUs - startUs) / 1000, (putUs - inputUs) / 1000, (endUs - putUs) / 1000);
  }
}

void AudioSendProcChain::onPutLoopbackData(const std::string& sourceId,
                                           const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample) return;
  const auto sources = sourcesSnapshot();
  const auto it = sources->find(sourceId);
  // The played sound goes to the enhancement stage of the named source as its speaker signal and
  // travels no further down the chain. Sources with the empty stage have no use for it and are
  // passed over.
  if (it != sources->end() && it->second->enhancement) it->second->enhancement->putSpeakerData(sample);
}

int32_t AudioSendProcChain::getInputLevel() { return _decision ? _decision->getMicEnergy() : 0; }

// --- fan-out operations -------------------------------------------------------------

void AudioSendProcChain::setAudioEvent(const std::string& event) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::setAudioEvent, event %s", event.c_str());
  // This group of calls concerns enhancement stages only. The settings are not replayed by
  // makeSourceEntry(), which passes on just the mute, bypass and device values, so a stage made
  // later does not receive them.
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.setAudioEvent(event); });
}

void AudioSendProcChain::setAudioFeature(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo,
              "AudioSendProcChain::setAudioFeature, aecMode(%u) aeFeatureMask(0x%x) initDelay(%u)", aecMode,
              featureMask, initDelay);
  forEachEnhancement(
      [&](AudioEnhancementBaseProcessor& s) { s.setAudioFeatures(aecMode, featureMask, static_cast<int>(initDelay)); });
}

void AudioSendProcChain::enableHowlingDetect(bool enable) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::enableHowlingDetect, enabled %d",
              enable ? 1 : 0);
  // Switches both directions together; enableMicHowlingDetection() and enableSpkHowlingDetection()
  // below change one side each.
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) {
    s.enableMicHowlingDetection(enable);
    s.enableSpkHowlingDetection(enable);
  });
}

void AudioSendProcChain::notifyAudioDeviceEvent(int type, const KZME::AudioDeviceEvent& event) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::notifyAudioDeviceEvent, type=%d", type);
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) {
    // The number is cast without a range check, so the caller must pass a valid AudioDeviceType
    // value.
    s.notifyAudioDeviceEvent(static_cast<KZME::AudioDeviceType>(type), event);
  });
}

void AudioSendProcChain::enableAEDumper(const std::string& path, uint32_t capacityMB) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::enableAEDumper, path=%s, capacity=%uMB",
              path.c_str(), capacityMB);
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.enableAEDumper(path, capacityMB); });
}

void AudioSendProcChain::disableAEDumper() {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::disableAEDumper");
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.disableAEDumper(); });
}

void AudioSendProcChain::markAEDumper() {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::markAEDumper");
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.markAEDumper(); });
}

void AudioSendProcChain::setAudioInDRCParam(int gain) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::setAudioInDRCParam, gain = %d", gain);
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.setAudioInDRCParam(gain); });
}

void AudioSendProcChain::audioConfigUpdate() {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::audioConfigUpdate.");
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.resetAudioEnhancement(); });
}

void AudioSendProcChain::enableMicHowlingDetection(bool enable) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain enableMicHowlingDetection %s",
              audioSendYesNo(enable));
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.enableMicHowlingDetection(enable); });
}

void AudioSendProcChain::enableSpkHowlingDetection(bool enable) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain enableSpkHowlingDetection %s",
              audioSendYesNo(enable));
  forEachEnhancement([&](AudioEnhancementBaseProcessor& s) { s.enableSpkHowlingDetection(enable); });
}

// --- forwarding operations -------------------------------------------------------------

KZME::AudioSendParam AudioSendProcChain::getParam() {
  // Returns a copy made under the lock, so the caller's record stays consistent while update()
  // replaces the original.
  std::lock_guard<std::mutex> lock(_paramLock);
  return _param;
}

void AudioSendProcChain::onRtcpReport(KZME::RTPStreamStatisticsMap ownStreams) {
  // Each report replaces the whole set; a stream missing from the newest one loses its earlier
  // figures. getRtpStatistics() later picks the entry of its own SSRC.
  std::lock_guard<std::mutex> lock(_statisticsLock);
  _rtpReportStatistics = std::move(ownStreams);
}

void AudioSendProcChain::setSRTPMode(int mode, const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt) {
  if (_packetSender) _packetSender->setSRTPMode(mode, key, salt);
}

void AudioSendProcChain::onProbeRequestMessage(bool enable, uint32_t bandwidth, uint16_t a, bool b, uint64_t c) {
  if (_packetSender) _packetSender->enableProbe(enable, bandwidth, a, b, c);
}

void AudioSendProcChain::setMute(bool mute) {
  // Mutes at the decision stage only and leaves the record as it is, so the next update() applies
  // the mute value of the record it is given.
  if (_decision) _decision->setMute(mute);
}

void AudioSendProcChain::updateNatAddr(const std::string& ip, uint16_t port) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::updateNatAddr ip=%s port=%u", ip.c_str(),
              static_cast<unsigned>(port));
  if (_sendSocket) _sendSocket->updateNatAddr(ip, port);
}

void AudioSendProcChain::sendDtmf(const std::string& key) {
  if (_dtmfGenerator) _dtmfGenerator->requestSendDMTFSignal(key);
}

void AudioSendProcChain::setTcp(bool enable) {
  // Works in one direction: a request to disable is ignored, and no other call here switches the
  // session or the socket back.
  if (!enable) return;
  if (_rtcpSession) _rtcpSession->setUseTcp(true);
  if (_sendSocket) _sendSocket->useTcp(true);
}

void AudioSendProcChain::enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop) {
  if (_decision) _decision->enableAudioDump(enabled, terminalLifeCycleLoop);
}

void AudioSendProcChain::updateDbaParam(const KZME::DBAParam& param) {
  // Only chains built with flag 0x08 have a network processor. It is shared, so the parameters
  // reach the same object that other chains may be using.
  if (_networkProcessor) _networkProcessor->updateDbaParam(param);
}

void AudioSendProcChain::dbaTimer(const KZUDP::KZUDPDBAInput& input) {
  if (_networkProcessor) _networkProcessor->dbaTimer(input);
}

// True means the status was filled. Without a network processor or a target the answer is false
// and the target stays untouched.
bool AudioSendProcChain::getDbaState(KZSERVICE::DBAStatusEx* status) {
  if (!_networkProcessor || !status) return false;
  _networkProcessor->getDbaStatus(status);
  return true;
}

void AudioSendProcChain::resetRecvProcChain() {
  if (_networkProcessor) _networkProcessor->resetRecvProcChain();
}

// --- events ----------------------------------------------------------------------------

void AudioSendProcChain::onHowlingDetected(bool howling) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain onHowlingDetected %s", audioSendYesNo(howling));
  // The owner may be null, so each event passed to it is checked first.
  if (_callbacks) _callbacks->onHowlingDetected(howling);
}

void AudioSendProcChain::onMicClippingDetected() {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain onMicClippingDetected");
  if (_callbacks) _callbacks->onMicClippingDetected();
}

void AudioSendProcChain::onSetMicVolumeRequest(float volumeDb) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain onSetMicVolumeRequest volumeDB=%f", volumeDb);
  if (_callbacks) _callbacks->onSetMicVolumeRequest(volumeDb);
}

void AudioSendProcChain::onMicArrayBestMicChanged(int bestMic) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain onMicArrayBestMicChanged bestMic=%d", bestMic);
  // The index is handed on as unsigned, so a negative one would arrive wrapped, -1 as 4294967295.
  if (_callbacks) _callbacks->onBestMicChangeRequest(static_cast<uint32_t>(bestMic));
}

void AudioSendProcChain::onBestMicChannelChanged(const std::string& key, int channel) {
  // Unlike its neighbours this event goes back into the pipeline, to the decision stage, and the
  // owner is not told.
  if (_decision) _decision->bestMicChannelChanged(key, channel);
}

void AudioSendProcChain::onAudioInputException(bool exception) {
  if (_callbacks) _callbacks->onAudioInputException(exception ? 1 : 0);
}

void AudioSendProcChain::onMicOutEnergyReport(int energyDb) {
  // A negative level survives only as its wrapped 32-bit value, -30 as 4294967266; the owner has
  // to convert it back to a signed number to read it.
  if (_callbacks) _callbacks->onMicOutEnergyReport(static_cast<uint32_t>(energyDb));
}

void AudioSendProcChain::onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, int speakingCount) {
  if (_callbacks) _callbacks->onActiveAudioDeviceSrcChanged(source, static_cast<uint32_t>(speakingCount));
}

// Merges the redundancy requests of several receivers into one setting for the single stream. Two
// values are held separately: the largest recent count, which rises at once and falls late, and
// the smallest recent cap, which falls at once and rises late. The sender is updated only when one
// of them changes, but every request is answered.
void AudioSendProcChain::onARRReqReceived(KZNW::IRTCPSession*, uint32_t mediaSsrc, uint8_t mainPkgLevel,
                                          uint8_t redundantPkgLevel, uint8_t count, uint8_t maxRedundantNum,
                                          uint8_t ptimeLevel) {
  KZPLAT::log(audioSendChainTag, KZPLAT::kLogInfo, "AudioSendProcChain::onARRReqReceived, ssrc=%u, number=%u, max=%u",
              mediaSsrc, static_cast<unsigned>(count), static_cast<unsigned>(maxRedundantNum));
  // Every receiver of the stream asks for what its own loss needs, through
  // one server: the largest recent request holds for a while, so the
  // encoder follows the neediest receiver instead of flipping with each.
  const uint64_t now = KZPLAT::currentTimeMs();
  // The server forwards this one stream, with its copies, to every
  // receiver: levels a lossy receiver on a wide link asks for also reach a
  // receiver whose link cannot carry them beside the other speakers, and
  // fill it. Each request states its receiver's cap, so the stream carries
  // no more than the least cap stated recently.
  const bool capChanged = !_capSeen || maxRedundantNum < _capHeld ||
                          (maxRedundantNum > _capHeld && now - _capHeldAt >= kReceiverCapHoldMs);
  // A first or lower cap applies immediately. With 2 held, a request stating 4 changes nothing
  // until kReceiverCapHoldMs have passed since 2 was last stated.
  if (capChanged) _capHeld = maxRedundantNum;
  // Restating the held cap renews its hold. A larger cap must not do so, or regular requests from
  // an unconstrained receiver would keep the low cap in force forever.
  if (capChanged || maxRedundantNum == _capHeld) _capHeldAt = now;
  _capSeen = true;
  // An equal or larger count is taken at once and renews the hold. With 3 held, a request for 1 is
  // passed over until kRedundancyHoldMs have gone by without a request for 3 or more, and then 1
  // is adopted.
  if (!_arrSeen || count >= _arrHeld || now - _arrHeldAt >= kRedundancyHoldMs) {
    const bool countChanged = count != _arrHeld || !_arrSeen;
    // The encoder hears of a changed count only. A mere renewal, or a new cap with the same count,
    // leaves it alone.
    if (countChanged && _encoder) {
      _encoder->onARRReq(mediaSsrc, mainPkgLevel, redundantPkgLevel, count, maxRedundantNum);
    }
    if (countChanged || capChanged) {
      if (_packetSender) {
        {
          // Both values change under one lock, so buildRtpSendParam() cannot combine a new count
          // with an old cap. The scope must close before updatePacketSender(), which locks again.
          std::lock_guard<std::mutex> lock(_paramLock);
          _redundantRequested = count;
          _redundantCap = _capHeld;
        }
        updatePacketSender();
      }
    }
    _arrHeld = count;
    _arrHeldAt = now;
    _arrSeen = true;
  } else if (capChanged && _packetSender) {
    {
      // The held count outlasts this request, but the cap has moved and can change the level by
      // itself, so the sender still needs new parameters.
      std::lock_guard<std::mutex> lock(_paramLock);
      _redundantCap = _capHeld;
    }
    updatePacketSender();
  }
  // The answer is what the stream carries, so a receiver refused by another
  // one's cap does not wait for levels that will not come.
  count = std::min(_arrHeld, _capHeld);
  if (_rtcpSession) {
    // The count sent back is the held count limited by the held cap: with 3 and 2 held, a receiver
    // that asked for 1 is told 2. The remaining levels are returned as they came in the request.
    _rtcpSession->sendARRAckFeedback(mediaSsrc, mainPkgLevel, redundantPkgLevel, count, maxRedundantNum, ptimeLevel, 1);
  }
}

// --- statistics ------------------------------------------------------------------------

std::map<uint32_t, KZME::AudioTxStreamStatistics> AudioSendProcChain::getRtpStatistics() {
  // Collects one record from all stages and files it under the packet sender's SSRC, or under 0
  // without a sender. The locks are taken briefly one after another and not nested, so no lock
  // order between them arises here.
  KZME::AudioTxStreamStatistics record;
  {
    std::lock_guard<std::mutex> lock(_statisticsLock);
    record.capture = _captureStatistics;
  }
  const auto sources = sourcesSnapshot();
  for (const auto& item : *sources) {
    // Only the first source with an enhancement stage, in map order, supplies these figures; with
    // several sources the others do not show up.
    if (item.second->enhancement) {
      item.second->enhancement->getStatistics(record.ec);
      break;
    }
  }
  if (_encoder) record.encoder = _encoder->getStatistics();
  uint32_t ssrc = 0;
  if (_packetSender) {
    const KZNW::PacketSendStatus status = _packetSender->getSendStatus();
    ssrc = status.ssrc;
    {
      // The RTCP figures are assigned first and the sender's own counters copied over them
      // afterwards. In the opposite order the assignment would wipe the counters.
      std::lock_guard<std::mutex> lock(_statisticsLock);
      const auto it = _rtpReportStatistics.find(ssrc);
      if (it != _rtpReportStatistics.end()) record.rtp = it->second;
    }
    KZNW::copySendCounters(status, &record.rtp);
    record.rtp.ssrc = ssrc;
    int pt = 0;
    {
      std::lock_guard<std::mutex> lock(_paramLock);
      pt = _param.basic.localPayloadType;
    }
    // An unknown payload type counts as 0 kHz here, which also makes the timestamp below 0.
    const int rateKhz = std::max(KZNW::MeUtil::getSampleRateByPt(pt), 0);
    // Milliseconds times kHz gives clock ticks: 100000 ms at 48 kHz are 4800000. The product is
    // formed in 64 bits and then cut to 32, so it wraps around as RTP timestamps do.
    record.rtp.s_rtpTimestamp = static_cast<uint32_t>(KZPLAT::currentTimeMs() * uint64_t(rateKhz));
    record.rtp.s_ntpTimestamp = KZME::EngineConfig::getInstance().getNtpTime();
    record.rtp.s_rtpClockKhz = static_cast<uint32_t>(rateKhz);
  }
  return {{ssrc, record}};
}

KZME::RTPStreamStatistics AudioSendProcChain::getKzRtpStatistics() {
  KZME::RTPStreamStatistics statistics;
  // Without a network processor the caller gets a record holding only its initial values.
  if (_networkProcessor) _networkProcessor->getStatistics(KZNW::kNetworkStreamAudio, &statistics);
  return statistics;
}

std::vector<KZME::ReportAudioTxStatistics> AudioSendProcChain::getStatistics() {
  const uint64_t now = KZPLAT::currentTimeMs();
  const uint64_t elapsed = now - _lastStatisticsTime;
  std::vector<KZME::ReportAudioTxStatistics> reports;
  // Two calls within the same millisecond have no interval to average over. The second returns an
  // empty list and leaves the baseline alone, so its progress is counted in the next report.
  if (elapsed == 0) return reports;
  const auto streams = getRtpStatistics();
  for (const auto& item : streams) {
    const KZME::AudioTxStreamStatistics& s = item.second;
    const auto last = _lastStreamStatistics.find(item.first);
    // A stream not present in the previous report is measured against 0, so its first rates
    // contain everything counted so far, and isFirst marks them. A changed SSRC starts over in the
    // same way.
    const bool hasLast = last != _lastStreamStatistics.end();
    KZME::ReportAudioTxStatistics r;
    r.isFirst = !hasLast;
    r.ssrc = item.first;
    r.captureProcess =
        audioSendRate(audioSendRisen(s.capture.inputCount, hasLast ? last->second.capture.inputCount : 0), elapsed, 1);
    r.aeProcess = audioSendRate(audioSendRisen(s.ec.outputCount, hasLast ? last->second.ec.outputCount : 0), elapsed, 1);
    r.encoderProcess =
        audioSendRate(audioSendRisen(s.encoder.outputCount, hasLast ? last->second.encoder.outputCount : 0), elapsed, 1);
    r.micRate = audioSendRate(
        audioSendRisen(s.ec.microphoneInputCount, hasLast ? last->second.ec.microphoneInputCount : 0), elapsed, 1);
    r.spkRate = audioSendRate(
        audioSendRisen(s.ec.speakerInputCount, hasLast ? last->second.ec.speakerInputCount : 0), elapsed, 1);
    // Integer arithmetic on the running count, not on the difference to the last report: 7 gives
    // 7000 / 3000 = 2, and counts below 3 give 0.
    r.howlings = s.ec.numHowlingsReported * 1000 / 3000;
    r.echoDetected = s.ec.numEchoDetected * 1000 / 3000;
    r.micText = s.ec.formatSide(false);
    r.spkText = s.ec.formatSide(true);
    r.codec = s.encoder.audioType;
    r.redundant = audioSendRate(
        audioSendRisen(s.encoder.sendRedundantPackages, hasLast ? last->second.encoder.sendRedundantPackages : 0),
        elapsed, 1);
    // Bytes are scaled by 8 into bits: a rise from 10000 to 16000 within 1000 ms gives 48000
    // bit/s.
    r.bitRate = audioSendRate(audioSendRisen(s.rtp.s_bytes, hasLast ? last->second.rtp.s_bytes : 0), elapsed, 8);
    r.countRate = audioSendRate(audioSendRisen(s.rtp.s_packets, hasLast ? last->second.rtp.s_packets : 0), elapsed, 1);
    r.jitter = s.rtp.r_jitter;
    reports.push_back(std::move(r));
  }
  // The counters and their time move on together, since the next rates divide the difference of
  // one by the difference of the other.
  _lastStreamStatistics = streams;
  _lastStatisticsTime = now;
  return reports;
}

// Rates of the network processor's audio stream since the previous call. Baseline and time are
// separate from those of getStatistics(), so the two can be polled at different intervals without
// disturbing each other.
KZME::ReportKZUDPStatistics AudioSendProcChain::getActualBitrate() {
  KZME::ReportKZUDPStatistics r;
  const KZME::RTPStreamStatistics now = getKzRtpStatistics();
  const uint64_t time = KZPLAT::currentTimeMs();
  const uint64_t elapsed = time - _lastBitrateTime;
  if (elapsed == 0) return r;
  // This is a reference to the stored baseline, not a copy, so the baseline may be overwritten
  // only after the last value has been computed from it.
  const KZME::RTPStreamStatistics& was = _lastKzRtpStatistics;
  r.sendBitrate = audioSendRate(audioSendRisen(now.s_bytes, was.s_bytes), elapsed, 8);
  r.retransBitrate = audioSendRate(audioSendRisen(now.s_retrans_bytes, was.s_retrans_bytes), elapsed, 8);
  r.probeBitrate = audioSendRate(audioSendRisen(now.s_bytesProbe, was.s_bytesProbe), elapsed, 8);
  r.sendPacketRate = audioSendRate(audioSendRisen(now.s_packets, was.s_packets), elapsed, 1);
  r.recvBitrate = audioSendRate(audioSendRisen(now.r_bytes, was.r_bytes), elapsed, 8);
  r.recvRetransBitrate = audioSendRate(audioSendRisen(now.r_totalRetransBytes, was.r_totalRetransBytes), elapsed, 8);
  r.recvProbeBitrate = audioSendRate(audioSendRisen(now.r_bytesProbe, was.r_bytesProbe), elapsed, 8);
  r.recvPacketRate = audioSendRate(audioSendRisen(now.r_packets, was.r_packets), elapsed, 1);
  // The mean of the present and the previous jitter, 20 and 30 giving 25. Adding in 64 bits keeps
  // the sum of two large 32-bit values from wrapping.
  r.jitter = static_cast<uint32_t>((uint64_t(now.r_jitter) + was.r_jitter) / 2);
  _lastKzRtpStatistics = now;
  _lastBitrateTime = time;
  return r;
}

// --- test views -----------------------------------------------------------------------------

std::vector<std::string> AudioSendProcChain::stageNamesForTest() const {
  // Lists the linear stages in data order. The per-source stages and the network processor are
  // kept outside _processors and do not appear.
  std::vector<std::string> names;
  for (const KZME::Processor* p : _processors) names.push_back(p->getName());
  return names;
}

std::vector<std::string> AudioSendProcChain::sourceIdsForTest() const {
  std::vector<std::string> ids;
  for (const auto& item : *sourcesSnapshot()) ids.push_back(item.first);
  return ids;
}

KZME::Processor* AudioSendProcChain::sourceStageForTest(const std::string& id) const {
  const auto sources = sourcesSnapshot();
  const auto it = sources->find(id);
  // The pointer does not keep the stage alive: it holds only as long as the source stays in the
  // chain.
  return it == sources->end() ? nullptr : it->second->stage.get();
}

}  // namespace KZAF

namespace KZME {

// Lets code that knows only the interface reach the DBA state. The cast yields null for a null
// chain or for another implementation, and both then return false.
bool getAudioSendChainDbaState(IAudioSendProcChain* chain, KZSERVICE::DBAStatusEx* status) {
  auto* own = dynamic_cast<KZAF::AudioSendProcChain*>(chain);
  return own && status && own->getDbaState(status);
}

}  // namespace KZME
