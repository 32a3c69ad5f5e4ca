/*
 * Turns the running counters of media snapshots into the figures of one report, for network, audio
 * and video. An update takes the growth since the last sample, from the owner's previous() or, in
 * AudioDict, from copies it keeps itself, and adds it to histograms and totals; some figures are
 * just the latest reading. buildMap renders them, and reset starts the next report while leaving
 * those baselines alone. The owner must therefore replace previous() only after the updates have
 * run. setTarget chooses whose receive streams count for lip sync and video.
 */
#include "service/src/statistics/MediaStatisticsDicts.h"

#include <algorithm>
#include <cstdint>

#include "kzplat/src/Date.h"
#include "kzplat/src/Log.h"
#include "service/src/statistics/MediaStatistics.h"

namespace KZSERVICE {

namespace {

constexpr const char* statisticsDictLogTag = "KZSRV";
// The first howling is shown in the server's time zone.
constexpr int16_t howlingTimeHourOffset = 8;

// The unsigned subtraction wraps and the cast brings the sign back: current 3 and previous 5 give
// -2. Callers rely on the negative value to notice a counter that went backwards.
int64_t counterDiff(uint64_t current, uint64_t previous) { return static_cast<int64_t>(current - previous); }

// The sums of one update; a difference that takes any of them below zero
// (a counter that went backwards) zeroes the whole group, and the streams
// after it still add.
template <size_t N>
struct UpdateSums {
  std::array<int64_t, N> sums{};
  // The check is on the running sums, not on the single differences. With sums of 10 and 4,
  // differences of 2 and -3 leave 12 and 1 and are kept, while 2 and -5 would make the second -1
  // and clear both, including what earlier streams added.
  void add(const std::array<int64_t, N>& diffs) {
    bool negative = false;
    for (size_t i = 0; i < N; ++i) {
      sums[i] += diffs[i];
      negative = negative || sums[i] < 0;
    }
    if (negative) sums.fill(0);
  }
};

// Rounds to the nearest whole unit of 128 bytes, which is 1024 bits: 200 gives 264 / 128 = 2.
uint64_t roundedDiv128(uint64_t value) { return (value + 64) / 128; }

// difference * factor as the unsigned count it feeds; a counter that went
// backwards (or a negative factor from a scale counter that did) counts 0
// rather than converting a negative value to unsigned.
uint64_t scaledDiff(int64_t difference, float factor) {
  const float product = static_cast<float>(difference) * factor;
  // Written as a negated comparison so that a product that is not a number also returns 0.
  if (!(product > 0)) return 0;
  // Converting a float of 2^64 or more to a 64-bit integer is undefined, so such a product is held
  // at the largest value.
  return product < 0x1p64f ? static_cast<uint64_t>(product) : UINT64_MAX;
}

KZPLAT::GenericMap lostPatternMap(const KZME::NetLostPattern& p) {
  KZPLAT::GenericMap m;
  m.setInteger("lost1", p.netLost1);
  m.setInteger("lost2", p.netLost2);
  m.setInteger("lost3", p.netLost3);
  m.setInteger("lost4", p.netLost4);
  m.setInteger("lost5", p.netLost5);
  m.setInteger("lost6", p.netLost6);
  m.setInteger("lost7", p.netLost7);
  m.setInteger("lost8", p.netLost8);
  m.setInteger("lost30", p.netLost9_30);
  m.setInteger("lost100", p.netLost31_100);
  m.setInteger("lost100up", p.netLost100_unlimit);
  return m;
}

template <class Map>
const typename Map::mapped_type* previousOf(const Map& previous, typename Map::key_type id) {
  const auto it = previous.find(id);
  // A null return means the id was absent from the previous update. Callers differ in what they do
  // then: NetworkDict compares with an all-zero record, VideoDict takes no difference. The pointer
  // refers into the map passed in and lasts only as long as that entry.
  return it == previous.end() ? nullptr : &it->second;
}

}  // namespace

// --- Helpers -----------------------------------------------------------------

uint32_t StatisticsHistogram::bucketOf(uint64_t value, uint32_t width) {
  // Values of 2^32 and above go straight to the last bucket, whatever the width. The width must
  // not be 0, as the next line divides by it.
  if (value >> 32) return 9;
  return static_cast<uint32_t>(std::min<uint64_t>(value / width, 9));
}

void StatisticsHistogram::add(uint64_t value) { ++_counts[bucketOf(value, _width)]; }

KZPLAT::GenericMap StatisticsHistogram::toMap() const {
  KZPLAT::GenericMap m;
  // The key is the bucket's upper bound, which the bucket itself excludes. With width 10, the
  // value 25 falls in bucket 2 and appears under "30". The last bucket is open-ended: 95 and 5000
  // both appear under "100".
  for (size_t i = 0; i < _counts.size(); ++i) m.setInteger(std::to_string((i + 1) * _width), _counts[i]);
  return m;
}

// Rounds large counts to a power-of-two unit that grows with the size, and leaves counts below
// 10240 exact. For 60000 the shift is 12 and the unit 4096: 60000 + 2048 = 62048, and clearing the
// low 12 bits gives 61440.
uint64_t coarsenByteCount(uint64_t value) {
  unsigned shift = 0;
  if (value >= 1024000)
    shift = 16;
  else if (value >= 512000)
    shift = 15;
  else if (value >= 102400)
    shift = 13;
  else if (value >= 51200)
    shift = 12;
  else if (value >= 10240)
    shift = 10;
  if (shift == 0) return value;
  const uint64_t unit = uint64_t{1} << shift;
  return (value + unit / 2) & ~(unit - 1);
}

void RunLengthList::append(int64_t value) {
  // A run holds its length first and its value second. Appending 5, 5, 7 leaves the runs (2, 5)
  // and (1, 7).
  if (!_runs.empty() && _runs.back().second == value)
    ++_runs.back().first;
  else
    _runs.emplace_back(1, value);
}

std::vector<KZPLAT::GenericMap> RunLengthList::toMaps() const {
  std::vector<KZPLAT::GenericMap> out;
  out.reserve(_runs.size());
  for (const auto& run : _runs) {
    KZPLAT::GenericMap element;
    // The run length becomes the key and the value stays the value, so the runs (2, 5) and (1, 7)
    // give {"2": 5} and {"1": 7}. Each run gets a map of its own because two runs of equal length
    // would otherwise share a key.
    element.setInteger(std::to_string(run.first), run.second);
    out.push_back(std::move(element));
  }
  return out;
}

// The low six bits of the source id are ignored, so up to 64 ids belong to one target: 0x1043 and
// 0x1040 both match target 0x1040. A target id with any of those bits set matches nothing.
bool isTargetStream(uint32_t csrc, uint32_t targetId) { return (csrc & ~uint32_t{0x3F}) == targetId; }

// --- BaseDict ----------------------------------------------------------------

void BaseDict::update(const MediaStatisticsSnapshot& snapshot) {
  (void)snapshot;
  // buildMap renders only when this flag is set, so an override of update has to call this base
  // version.
  _updated = true;
  ++_updateCount;
}

void BaseDict::reset() {
  // Clearing the flag makes a report that follows without a new update come out empty instead of
  // showing zeros. The update count is left running.
  _updated = false;
  _map.clear();
}

// --- NetworkDict -------------------------------------------------------------

NetworkDict::NetworkDict(MediaStatistics* owner) : BaseDict("network", owner) { NetworkDict::reset(); }

void NetworkDict::reset() {
  // Drops what was gathered for the report. The comparison baseline belongs to the owner and is
  // untouched, so the next update adds only the growth since the last one.
  BaseDict::reset();
  for (StatisticsHistogram* h : {&_vRecvPackets, &_vRetransPackets, &_vLostPackets, &_vRecvBytes, &_vRetransBytes,
                                 &_vProbeBytes, &_aRecvPackets, &_aLostPackets, &_aRecvBytes, &_aProbeBytes})
    h->reset();
  _missOrder = _duplicated = 0;
  _lostDown = KZME::NetLostPattern();
  _lostUp = KZME::NetLostPattern();
  _sentVideoBytes = _sentAudioBytes = _sentVideoPackets = _sentAudioPackets = _sentVideoFails = _sentAudioFails = 0;
  _vupOneHop.clear();
  for (RunLengthList& list : _bandwidth) list.clear();
}

void NetworkDict::update(const MediaStatisticsSnapshot& snapshot) {
  const MediaStatisticsSnapshot& previous = _owner->previous();
  // Stands in as the previous record of a stream first seen in this update, so that its whole
  // count so far is taken as growth.
  static const KZME::RTPStreamStatistics noSample;

  // Video receive: packets, lost, retransmitted, bytes, probe bytes,
  // retransmitted bytes.
  UpdateSums<6> video;
  auto addVideo = [&video](const KZME::RTPStreamStatistics& c, const KZME::RTPStreamStatistics& p) {
    video.add({counterDiff(c.r_packets, p.r_packets), counterDiff(c.r_lostPackets, p.r_lostPackets),
               counterDiff(c.r_totalRetrans, p.r_totalRetrans), counterDiff(c.r_bytes, p.r_bytes),
               counterDiff(c.r_bytesProbe, p.r_bytesProbe), counterDiff(c.r_totalRetransBytes, p.r_totalRetransBytes)});
  };
  for (const auto& stream : snapshot.videoRxStreams) {
    const auto* old = previousOf(previous.videoRxStreams, stream.first);
    addVideo(stream.second.rtp, old ? old->rtp : noSample);
  }
  // The send RTP record carries receive counters as well, and they join the same sums as the
  // receive streams.
  addVideo(snapshot.videoTxRtp, previous.videoTxRtp);
  // Each histogram gets one entry per update, for the sum over the streams and not for each
  // stream. UpdateSums leaves no sum below zero, so the conversion to unsigned keeps the value.
  _vRecvPackets.add(video.sums[0]);
  _vRetransPackets.add(video.sums[2]);
  _vLostPackets.add(video.sums[1]);
  _vRecvBytes.add(video.sums[3]);
  // Coarsened first and then divided: 60000 bytes become 61440 and are entered as 480.
  _vRetransBytes.add(roundedDiv128(coarsenByteCount(video.sums[5])));
  _vProbeBytes.add(roundedDiv128(coarsenByteCount(video.sums[4])));

  // Audio receive: packets, lost, bytes, probe bytes.
  UpdateSums<4> audio;
  auto addAudio = [&audio](const KZME::RTPStreamStatistics& c, const KZME::RTPStreamStatistics& p) {
    audio.add({counterDiff(c.r_packets, p.r_packets), counterDiff(c.r_lostPackets, p.r_lostPackets),
               counterDiff(c.r_bytes, p.r_bytes), counterDiff(c.r_bytesProbe, p.r_bytesProbe)});
  };
  for (const auto& stream : snapshot.audioRxStreams) {
    const auto* old = previousOf(previous.audioRxStreams, stream.first);
    const KZME::RTPStreamStatistics& p = old ? old->rtp : noSample;
    const KZME::RTPStreamStatistics& c = stream.second.rtp;
    addAudio(c, p);
    // These two are clamped one stream at a time, outside the group sums, so a counter that went
    // backwards adds 0 here and does not clear what the other streams gave.
    _missOrder += std::max<int64_t>(counterDiff(c.r_netMissOrder, p.r_netMissOrder), 0);
    _duplicated += std::max<int64_t>(counterDiff(c.r_netDuplicated, p.r_netDuplicated), 0);
    // The loss patterns are taken over as they are, not as differences. With several audio
    // streams, the one with the highest map key is the one that remains.
    _lostDown = c.downLinkePattern;
    _lostUp = c.uplinkPattern;
  }
  addAudio(snapshot.audioTxRtp, previous.audioTxRtp);
  _aRecvPackets.add(audio.sums[0]);
  _aLostPackets.add(audio.sums[1]);
  // The limit only triggers the log line; the value has already been added to the histogram.
  if (audio.sums[1] > 1000)
    KZPLAT::log(statisticsDictLogTag, KZPLAT::kLogDebug, "Too much lost in RTP !!!!, num=%d",
                static_cast<int>(audio.sums[1]));
  _aRecvBytes.add(audio.sums[2]);
  _aProbeBytes.add(roundedDiv128(coarsenByteCount(audio.sums[3])));

  // Send side: bytes, packets, failed sends.
  UpdateSums<3> videoSent, audioSent;
  auto sentDiffs = [](const KZME::RTPStreamStatistics& c, const KZME::RTPStreamStatistics& p) {
    return std::array<int64_t, 3>{counterDiff(c.s_bytes, p.s_bytes), counterDiff(c.s_packets, p.s_packets),
                                  counterDiff(c.s_totalSendFailNum, p.s_totalSendFailNum)};
  };
  for (const auto& stream : snapshot.videoTxStreams) {
    const auto* old = previousOf(previous.videoTxStreams, stream.first);
    // A difference that takes a sum below zero clears bytes, packets and failed sends together, so
    // the three totals keep covering the same streams.
    videoSent.add(sentDiffs(stream.second.rtp, old ? old->rtp : noSample));
  }
  videoSent.add(sentDiffs(snapshot.videoTxRtp, previous.videoTxRtp));
  for (const auto& stream : snapshot.audioTxStreams) {
    const auto* old = previousOf(previous.audioTxStreams, stream.first);
    audioSent.add(sentDiffs(stream.second.rtp, old ? old->rtp : noSample));
  }
  audioSent.add(sentDiffs(snapshot.audioTxRtp, previous.audioTxRtp));
  _sentVideoBytes += videoSent.sums[0];
  _sentVideoPackets += videoSent.sums[1];
  _sentVideoFails += videoSent.sums[2];
  _sentAudioBytes += audioSent.sums[0];
  _sentAudioPackets += audioSent.sums[1];
  _sentAudioFails += audioSent.sums[2];

  _vupOneHop = snapshot.vupOneHop;
  const auto figures = snapshot.sendBandwidth.find(0);
  // Without an entry for channel 0 nothing is appended, so the run lengths count the updates that
  // had figures and not all updates.
  if (figures != snapshot.sendBandwidth.end()) {
    for (size_t i = 0; i < _bandwidth.size(); ++i)
      _bandwidth[i].append(static_cast<int64_t>(figures->second[i] / 1000));
  }
  BaseDict::update(snapshot);
}

void NetworkDict::buildMap() {
  _map.clear();
  // With no update since the last reset the map stays empty, and the owner still writes it under
  // the dictionary's name.
  if (!_updated) return;
  KZPLAT::GenericMap aList;
  aList.setObject("recv", _aRecvPackets.toMap());
  aList.setObject("lost", _aLostPackets.toMap());
  aList.setInteger("missOduplicatedrder", static_cast<int64_t>(_missOrder));
  aList.setInteger("", static_cast<int64_t>(_duplicated));
  KZPLAT::GenericMap vList;
  vList.setObject("recv", _vRecvPackets.toMap());
  vList.setObject("rt", _vRetransPackets.toMap());
  vList.setObject("lost", _vLostPackets.toMap());
  KZPLAT::GenericMap lr;
  lr.setObject("AList", aList);
  lr.setObject("VList", vList);
  lr.setObject("lostup", lostPatternMap(_lostUp));
  lr.setObject("lostdown", lostPatternMap(_lostDown));

  KZPLAT::GenericMap set;
  set.setStringArray("vupOneHop", _vupOneHop);
  static const char* const figureKeys[] = {"t", "p", "r"};
  KZPLAT::GenericMap aup, adown;
  for (size_t i = 0; i < 3; ++i) {
    // The first three run lists are the upward figures and the next three the downward ones, in
    // the order in which update appended them.
    aup.setObjectArray(figureKeys[i], _bandwidth[i].toMaps());
    adown.setObjectArray(figureKeys[i], _bandwidth[i + 3].toMaps());
  }
  set.setObject("aup", aup);
  set.setObject("adown", adown);
  KZPLAT::GenericMap btA;
  btA.setObject("recv", _aRecvBytes.toMap());
  btA.setObject("probe", _aProbeBytes.toMap());
  KZPLAT::GenericMap btV;
  btV.setObject("recv", _vRecvBytes.toMap());
  btV.setObject("probe", _vProbeBytes.toMap());
  btV.setObject("rt", _vRetransBytes.toMap());
  KZPLAT::GenericMap bt;
  // The sent bytes are converted only here, from the whole total, so that rounding happens once
  // and does not add up over the updates.
  bt.setInteger("sentBTV", static_cast<int64_t>(roundedDiv128(_sentVideoBytes)));
  bt.setInteger("sentBTA", static_cast<int64_t>(roundedDiv128(_sentAudioBytes)));
  bt.setInteger("sentVideoNum", static_cast<int64_t>(_sentVideoPackets));
  bt.setInteger("sentAudioNum", static_cast<int64_t>(_sentAudioPackets));
  bt.setInteger("sentVideoFailNum", static_cast<int64_t>(_sentVideoFails));
  bt.setInteger("sentAudioFailNum", static_cast<int64_t>(_sentAudioFails));
  bt.setObject("set", set);
  bt.setObject("AList", btA);
  bt.setObject("VList", btV);
  _map.setObject("lr", lr);
  _map.setObject("bt", bt);
}

// --- AudioDict ---------------------------------------------------------------

AudioDict::AudioDict(MediaStatistics* owner) : BaseDict("audio", owner) { AudioDict::reset(); }

void AudioDict::reset() {
  // The flow control and encoder samples kept for comparison survive this, as does the target.
  // Clearing them would lose the growth of the first update after each report.
  BaseDict::reset();
  _lipsync.fill(0);
  for (StatisticsHistogram* h : {&_stretch, &_compress, &_drop, &_cng, &_conceal, &_expand, &_len, &_usedRdt, &_vad})
    h->reset();
  _howlings = _firstHowlingTime = _echoDetected = _txGlitch = 0;
  _atxDelay = _atxDelayNum = 0;
  _rxGlitch = _arxDelay = _arxDelayNum = 0;
}

void AudioDict::setTarget(const SDKLayoutElement& target) { _target = target.pid; }

void AudioDict::update(const MediaStatisticsSnapshot& snapshot) {
  bool haveMissSync = false;
  double missSync = 0;
  for (const auto& stream : snapshot.videoRxStreams) {
    // If several video streams belong to the target, the average of the last one in map order is
    // used. If none does, no lip sync bucket is counted for this update.
    if (!isTargetStream(stream.second.rtp.csrc, _target)) continue;
    haveMissSync = true;
    missSync = stream.second.jitter.missSyncVector.getAverage();
  }
  if (haveMissSync) {
    size_t bucket = 3;  // m0
    // The outer limits are tested before the inner ones, since 500 would also pass the test for
    // 300. A value of 120 lands in bucket 2, "p100"; -350 fails the test against -499, passes the
    // one against -299 and lands in bucket 5, "n300".
    if (missSync >= 500)
      bucket = 0;
    else if (missSync >= 300)
      bucket = 1;
    else if (missSync >= 100)
      bucket = 2;
    else if (missSync < -499)
      bucket = 6;
    else if (missSync < -299)
      bucket = 5;
    else if (missSync < -99)
      bucket = 4;
    ++_lipsync[bucket];
  }
  updateReceive(snapshot);
  updateSend(snapshot);
  BaseDict::update(snapshot);
}

void AudioDict::updateReceive(const MediaStatisticsSnapshot& snapshot) {
  if (snapshot.audioRxStreams.empty()) {
    // An update without audio still enters a 0 in each of these histograms, so they keep one entry
    // per update. The flow control baseline stays as it was.
    for (StatisticsHistogram* h : {&_len, &_stretch, &_compress, &_drop, &_cng, &_conceal, &_expand, &_usedRdt})
      h->add(0);
    return;
  }
  // Only the stream with the lowest map key is measured.
  const KZME::AudioRxStreamStatistics& stream = snapshot.audioRxStreams.begin()->second;
  _rxGlitch = stream.glitchCount;
  _arxDelay = stream.output.totalDelayTime;
  _arxDelayNum = stream.output.totalDelayClcNum;

  // stretch, compress, drop, cng, conceal, expand
  std::array<uint64_t, 6> scaled{};
  int64_t lengthSum = 0;
  int64_t redundancySum = 0;
  int64_t lastFrames = 0;
  uint64_t compared = 0;
  for (const KZME::AudioFlowControlProcChainStatistics& record : stream.flowControl.flowControl) {
    const auto old = std::find_if(_lastFlowControl.begin(), _lastFlowControl.end(),
                                  [&record](const KZME::AudioFlowControlProcChainStatistics& r) {
                                    return r.ssrc == record.ssrc;
                                  });
    // A record with no earlier sample of the same ssrc is skipped and only becomes the baseline
    // for the next update. A delayCount that went down is treated as a restarted record and
    // skipped too.
    if (old == _lastFlowControl.end() || record.delayCount < old->delayCount) continue;
    const int64_t frames = counterDiff(record.delayCount, old->delayCount);
    // The factor is the decoded samples per counted frame, divided by 127. With 100 frames and
    // 25400 more samples it is 254 / 127 = 2, so a stretch growth of 30 counts as 60. No new
    // frames would mean a division by zero, hence the fixed 0.5.
    const float factor =
        frames ? static_cast<float>(counterDiff(record.decodedSamples, old->decodedSamples)) / frames / 127 : 0.5f;
    scaled[0] += scaledDiff(counterDiff(record.stretchAmount, old->stretchAmount), factor);
    scaled[1] += scaledDiff(counterDiff(record.compressAmount, old->compressAmount), factor);
    scaled[2] += scaledDiff(counterDiff(record.dropAmount, old->dropAmount), factor);
    scaled[3] += scaledDiff(counterDiff(record.cngSamples, old->cngSamples), factor);
    scaled[4] += scaledDiff(counterDiff(record.concealedSamples, old->concealedSamples), factor);
    scaled[5] += scaledDiff(counterDiff(record.expandedSamples, old->expandedSamples), factor);
    lengthSum += counterDiff(record.sizeSum, old->sizeSum);
    redundancySum += counterDiff(record.redundantCount, old->redundantCount);
    lastFrames = frames;
    ++compared;
  }
  lengthSum = std::max<int64_t>(lengthSum, 0);
  redundancySum = std::max<int64_t>(redundancySum, 0);
  if (compared > 1) {
    // The last compared record may have had no new frames, so 0 is replaced by 1 before dividing.
    lengthSum /= lastFrames ? lastFrames : 1;
    // An integer mean over the compared records: 10 and 21 add up to 31 and give 15.
    for (uint64_t& sum : scaled) sum /= compared;
    redundancySum /= static_cast<int64_t>(compared);
  }
  // Adding 5 makes the division by ten round to the nearest: 47 gives 5.
  _len.add((lengthSum + 5) / 10);
  _stretch.add(scaled[0]);
  _compress.add(scaled[1]);
  _drop.add(scaled[2]);
  _cng.add(scaled[3]);
  _conceal.add(scaled[4]);
  _expand.add(scaled[5]);
  _usedRdt.add(redundancySum);
  // Replaced as a whole, so an ssrc missing from this sample has no baseline if it returns and is
  // skipped once.
  _lastFlowControl = stream.flowControl.flowControl;
}

void AudioDict::updateSend(const MediaStatisticsSnapshot& snapshot) {
  if (snapshot.audioTxStreams.empty()) {
    // Without a send stream these four fall back to 0, while the delay figures and the encoder
    // baseline keep their last values.
    _howlings = _firstHowlingTime = _echoDetected = _txGlitch = 0;
    return;
  }
  const KZME::AudioTxStreamStatistics& stream = snapshot.audioTxStreams.begin()->second;
  _howlings = stream.ec.numHowlingsReported;
  _firstHowlingTime = stream.ec.firstHowlingTime;
  _echoDetected = stream.ec.numEchoDetected;
  _txGlitch = stream.ec.glitchCount;
  // Both are the stream's current totals and not the growth since the last report, so a reset does
  // not restart them at the source.
  _atxDelay = stream.rtp.s_totalDelay;
  _atxDelayNum = stream.rtp.s_packets;
  // The first sample only sets the baseline, so no vad entry is made for it.
  if (_lastEncoder)
    _vad.add(std::max<int64_t>(counterDiff(stream.encoder.inputVadCnt, _lastEncoder->inputVadCnt), 0));
  _lastEncoder = stream.encoder;
}

void AudioDict::buildMap() {
  _map.clear();
  if (!_updated) return;
  static const char* const lipsyncKeys[] = {"p500", "p300", "p100", "m0", "n100", "n300", "n500"};
  KZPLAT::GenericMap lipsync;
  // The keys follow the bucket numbers chosen in update, with "m0" in the middle as bucket 3.
  for (size_t i = 0; i < _lipsync.size(); ++i) lipsync.setInteger(lipsyncKeys[i], _lipsync[i]);
  KZPLAT::GenericMap fc;
  fc.setObject("stretch", _stretch.toMap());
  fc.setObject("compress", _compress.toMap());
  fc.setObject("drop", _drop.toMap());
  fc.setObject("cng", _cng.toMap());
  fc.setObject("conceal", _conceal.toMap());
  fc.setObject("expand", _expand.toMap());
  fc.setObject("len", _len.toMap());
  fc.setObject("usedRdt", _usedRdt.toMap());
  KZPLAT::GenericMap ae;
  ae.setInteger("howlings", static_cast<int64_t>(_howlings));
  ae.setString("1sthowling", KZPLAT::Date::fromMilliseconds(_firstHowlingTime).toSecondString(howlingTimeHourOffset));
  ae.setInteger("echodetected", static_cast<int64_t>(_echoDetected));
  KZPLAT::GenericMap ain;
  ain.setObject("vad", _vad.toMap());
  ain.setInteger("glitch", static_cast<int64_t>(_txGlitch));
  ain.setInteger("atxDelay", static_cast<int64_t>(_atxDelay));
  ain.setInteger("atxDelayNum", static_cast<int64_t>(_atxDelayNum));
  KZPLAT::GenericMap aout;
  aout.setInteger("glitch", static_cast<int64_t>(_rxGlitch));
  aout.setInteger("arxDelay", static_cast<int64_t>(_arxDelay));
  aout.setInteger("arxDelayNum", static_cast<int64_t>(_arxDelayNum));
  _map.setObject("lipsync", lipsync);
  _map.setObject("fc", fc);
  _map.setObject("ae", ae);
  _map.setObject("ain", ain);
  _map.setObject("aout", aout);
}

// --- VideoDict ---------------------------------------------------------------

VideoDict::VideoDict(MediaStatistics* owner) : BaseDict("video", owner) { VideoDict::reset(); }

void VideoDict::reset() {
  BaseDict::reset();
  _resolution.fill(0);
  _framerate.fill(0);
  _counters.fill(0);
}

void VideoDict::setTarget(const SDKLayoutElement& target) {
  // The layout is handed over again on every change of it (a tile's state,
  // its size): only another participant makes the streams of one update
  // belong partly to the old target. Skipping on every hand-over left the
  // call record's receive figures (retransmissions, frame rates) at 0.
  if (target.pid == _target) return;
  _target = target.pid;
  // Used up by the next update, which clears it again.
  _targetChanged = true;
}

void VideoDict::update(const MediaStatisticsSnapshot& snapshot) {
  const MediaStatisticsSnapshot& previous = _owner->previous();
  std::array<int64_t, counterCount> sums{};
  auto add = [&sums](Counter counter, int64_t difference) {
    // Clamped after each addition and for this counter alone: a sum of 5 with a difference of -8
    // becomes 0, and a following 3 gives 3. The other counters keep their sums, unlike in
    // UpdateSums.
    sums[counter] = std::max<int64_t>(sums[counter] + difference, 0);
  };

  // The receive streams of the update right after a target change belong
  // partly to the old target; they are left out once.
  if (_targetChanged) {
    // What is left out here is not made up later, because the owner moves previous() on after this
    // update.
    _targetChanged = false;
  } else {
    // Whole seconds; a period under 1000 ms would give 0 and break the division below, so 2 is
    // used instead.
    const int32_t periodSeconds = _owner->period() / 1000 ? _owner->period() / 1000 : 2;
    for (const auto& stream : snapshot.videoRxStreams) {
      const KZME::VideoRxStreamStatistics& c = stream.second;
      if (!isTargetStream(c.rtp.csrc, _target)) continue;
      // Only the width decides, and any other width counts as the last class. This comes before
      // the look-up of the earlier sample, so a new stream is counted here although it has no
      // differences yet.
      switch (c.decoder.width) {
        case 1920: ++_resolution[0]; break;
        case 1280: ++_resolution[1]; break;
        case 640: ++_resolution[2]; break;
        default: ++_resolution[3]; break;
      }
      const auto* p = previousOf(previous.videoRxStreams, stream.first);
      if (!p) continue;
      add(dropAsIdrRecv, counterDiff(c.rtp.r_dropFrameAsIdr, p->rtp.r_dropFrameAsIdr));
      add(dropAsLostRecv, counterDiff(c.rtp.r_dropFrameAsLost, p->rtp.r_dropFrameAsLost));
      add(dropAsDepRecv, counterDiff(c.rtp.r_dropFrameAsDep, p->rtp.r_dropFrameAsDep));
      add(dropAsTimeoutRecv, counterDiff(c.rtp.r_dropFrameAsTimeout, p->rtp.r_dropFrameAsTimeout));
      add(decIn, counterDiff(c.decoder.inputCount, p->decoder.inputCount));
      add(retransReq, counterDiff(c.rtp.r_retransReqNum, p->rtp.r_retransReqNum));
      add(retransRecv, counterDiff(c.rtp.r_retransPktNum, p->rtp.r_retransPktNum));
      add(retransWork, counterDiff(c.rtp.r_retransWorkNum, p->rtp.r_retransWorkNum));
      const int64_t frames = counterDiff(c.jitter.outputCount, p->jitter.outputCount);
      if (frames >= 0) {
        const int64_t fps = (frames + periodSeconds / 2) / periodSeconds;
        // Rounded to the nearest rate and then sorted into classes. Over 2 seconds, 25 frames give
        // (25 + 1) / 2 = 13 and land in "13f", 17 give 9 and land in "9f", and 0 lands in "0f".
        ++_framerate[fps >= 13 ? 0 : fps >= 9 ? 1 : fps >= 5 ? 2 : fps >= 1 ? 3 : 4];
      }
    }
    const KZME::RTPStreamStatistics& c = snapshot.videoTxRtp;
    const KZME::RTPStreamStatistics& p = previous.videoTxRtp;
    add(totalSendRetrans, counterDiff(c.s_retrans_packets, p.s_retrans_packets));
    add(totalSend, counterDiff(c.s_packets, p.s_packets));
    // The same three retransmission counters as for the target's streams, so both sources add up
    // in one figure.
    add(retransReq, counterDiff(c.r_retransReqNum, p.r_retransReqNum));
    add(retransRecv, counterDiff(c.r_retransPktNum, p.r_retransPktNum));
    add(retransWork, counterDiff(c.r_retransWorkNum, p.r_retransWorkNum));
  }

  int64_t delaySum = 0;
  int64_t frameSum = 0;
  for (const auto& stream : snapshot.videoTxStreams) {
    const auto* p = previousOf(previous.videoTxStreams, stream.first);
    if (!p) break;
    const KZME::VideoTxStreamStatistics& c = stream.second;
    add(encIn, counterDiff(c.encoder.inputCount, p->encoder.inputCount));
    add(encOut, counterDiff(c.encoder.outputCount, p->encoder.outputCount));
    add(dropAsIdrSend, counterDiff(c.rtp.s_totalDropAsIdr, p->rtp.s_totalDropAsIdr));
    add(dropAsDelaySend, counterDiff(c.rtp.s_totalDropAsDelay, p->rtp.s_totalDropAsDelay));
    add(totalSendRetrans, counterDiff(c.rtp.s_retrans_packets, p->rtp.s_retrans_packets));
    add(totalSend, counterDiff(c.rtp.s_packets, p->rtp.s_packets));
    delaySum += counterDiff(c.rtp.s_totalDelay, p->rtp.s_totalDelay);
    frameSum += counterDiff(c.rtp.s_totalFrameNum, p->rtp.s_totalFrameNum);
    if (delaySum < 0 || frameSum < 0) break;
  }
  // The clamping in add keeps the sums at zero or more, so the cast cannot turn a small negative
  // into a huge count.
  for (size_t i = 0; i < counterCount; ++i) _counters[i] += static_cast<uint64_t>(sums[i]);
  BaseDict::update(snapshot);
}

void VideoDict::buildMap() {
  _map.clear();
  if (!_updated) return;
  static const char* const resolutionKeys[] = {"1080P", "720P", "360P", "180P"};
  static const char* const framerateKeys[] = {"13f", "9f", "5f", "1f", "0f"};
  static const char* const counterKeys[] = {
      "encIn",          "encOut",        "DropAsIdrSend",     "DropAsDelaySend", "DropAsIdrRecv",
      "DropAsLostRecv", "DropAsDepRecv", "DropAsTimeoutRecv", "decIn",           "retransReq",
      "retransRecv",    "retransWork",   "totalSend",         "totalSendRetrans"};
  // This checks the number of keys only. Their order has to follow the Counter values, since the
  // loop below pairs them by index.
  static_assert(sizeof(counterKeys) / sizeof(counterKeys[0]) == counterCount, "one key per counter");
  KZPLAT::GenericMap resolution;
  for (size_t i = 0; i < _resolution.size(); ++i) resolution.setInteger(resolutionKeys[i], _resolution[i]);
  KZPLAT::GenericMap framerate;
  for (size_t i = 0; i < _framerate.size(); ++i) framerate.setInteger(framerateKeys[i], _framerate[i]);
  _map.setObject("resolution", resolution);
  _map.setObject("framerate", framerate);
  for (size_t i = 0; i < counterCount; ++i) _map.setInteger(counterKeys[i], static_cast<int64_t>(_counters[i]));
}

}  // namespace KZSERVICE
