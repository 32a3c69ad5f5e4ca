// The alarm rules of the statistics pass: machine load, and the media rules
// that compare each stream's fresh record with the one of the previous pass.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/EventReport.h"
#include "kzplat/src/Log.h"
#include "service/src/statistics/StatisticsCollector.h"

namespace KZSERVICE {

namespace {

// Registered with the event report manager on their first raise.
KZPLAT::EventCompressorCountPerHour alarmCpuTooHigh("ALARM_PERFORMANCE_CPU_TOOHIGH", 0, 101);
KZPLAT::EventCompressorOnlyCount alarmVideoTxCaptureTooLow("ALARM_VIDEO_TX_CAPTURE_TOO_LOW", 2, 104);
KZPLAT::EventCompressorOnlyCount alarmVideoTxEncoderTooLow("ALARM_VIDEO_TX_ENCODER_TOO_LOW", 2, 105);
KZPLAT::EventCompressorOnlyCount alarmVideoTxRtpExceedBw("ALARM_VIDEO_TX_RTP_EXCEED_BW", 0, 106);
KZPLAT::EventCompressorOnlyCount alarmVideoRxFirstOutputTooLong("ALARM_VIDEO_RX_RTP_FIRSTOUTPUT_TOOLONG", 0, 108);
KZPLAT::EventCompressorOnlyCount alarmVideoRxJitterMissSync("ALARM_VIDEO_RX_JITTER_MISSSYNC", 0, 112);
KZPLAT::EventCompressorOnlyCount alarmAudioRxFlowControlTooLow("ALARM_AUDIO_RX_FLOWCONTROL_TOOLOW", 0, 121);

// A sent video stream is not judged until its passes add up to more than this time.
constexpr uint64_t kAlarmVideoTxSettleMs = 2000;
constexpr uint32_t kAlarmFirstOutputTooLongMs = 3000;
// Applies in both directions: values from -2000 to 2000 raise nothing.
constexpr int32_t kAlarmMissSyncLimitMs = 2000;
constexpr uint64_t kAlarmFlowControlMinFrames = 200;
// Two steps: a rate below 40 is reported as an event, and one of 30 or less is also written to the
// log.
constexpr uint32_t kAlarmFlowControlLowRate = 40;
constexpr uint32_t kAlarmFlowControlVeryLowRate = 30;

// Rates come from the low 32 bits of a counter's difference; the products
// are formed in 64 bits, since 32 bits wrap from 536,871 bytes per pass on.
uint32_t alarmRatePerSecond(uint64_t current, uint64_t previous, uint32_t intervalMs) {
  // The interval must not be zero. For example, 60 more frames in 2000 ms give 60 * 1000 / 2000 =
  // 30 per second; fractions are cut off.
  const uint32_t difference = static_cast<uint32_t>(current - previous);
  return static_cast<uint32_t>(static_cast<uint64_t>(difference) * 1000u / intervalMs);
}

uint32_t alarmKbitPerSecond(uint64_t current, uint64_t previous, uint32_t intervalMs) {
  const uint32_t difference = static_cast<uint32_t>(current - previous);
  // The factor 8000 turns bytes into bits and milliseconds into seconds, and the shift divides by
  // 1024. So 250,000 bytes in 2000 ms are 1,000,000 bit/s, which gives 976.
  return static_cast<uint32_t>((static_cast<uint64_t>(difference) * 8000u / intervalMs) >> 10);
}

}  // namespace

void StatisticsCollector::statisticsCheckForResource() {
  getResourceUsage(&_collected.resourceUsage);
  const ResourceUsage& usage = _collected.resourceUsage;
  // The machine's total load: what the load-driven consumers compare with.
  const uint32_t cpu = usage.systemCpu;
  // Counts consecutive passes at or above the limit; a single pass below it starts the count again
  // from 0.
  _highCpuCount = cpu >= kCpuAlarmPercent ? _highCpuCount + 1 : 0;
  // The count times the pass length is how long the load has lasted. The event is raised again on
  // every further pass until the load drops.
  if (static_cast<uint64_t>(_highCpuCount) * kCheckIntervalMs > kCpuAlarmAfterMs) {
    KZPLAT::reportEvent(alarmCpuTooHigh, std::to_string(cpu) + "%");
    KZPLAT::log("KZSRV", KZPLAT::kLogWarning, "StatisticsCollector::statisticsCheckForResource CPU is too high(%d)",
                static_cast<int>(cpu));
  }
  // The process's part of the total load in percent: 20 of 50 gives 40. With a total of 0 the
  // process figure is taken as it is, which avoids dividing by zero.
  const uint64_t share = usage.systemCpu == 0 ? usage.processCpu
                                              : static_cast<uint64_t>(usage.processCpu) * 100u / usage.systemCpu;
  // The limit is applied here to the share, not to the load, so a process causing 9 of a total of
  // 10 counts as 90.
  if (share > kCpuAlarmPercent) {
    KZPLAT::log("KZSRV", KZPLAT::kLogInfo, "cur pro cpu %u, total cpu %u, full cpu %u", usage.workingSetKiB,
                usage.processCpu, usage.systemCpu);
  }
  // Iterates over a copy, because a callback may add or remove observers. The hasObserver test
  // skips one that an earlier callback removed, and one added meanwhile is first told on the next
  // pass.
  const std::vector<StatisticsCollectorObserver*> observers(_observers.begin(), _observers.end());
  for (StatisticsCollectorObserver* observer : observers) {
    if (hasObserver(observer)) observer->onCpuUsageUpdated(static_cast<int>(cpu));
  }
}

// Takes the fresh records by value because it writes each checkCount into them and then keeps them
// as the baseline for the next pass.
void StatisticsCollector::checkVideoTxAlarms(SessionStatisticsCache& entry,
                                             std::map<uint32_t, KZME::VideoTxStreamStatistics> current) {
  const uint32_t interval = getCheckInterval();
  const double sessionFrameRate = entry.params.videoSend.getMaxFrameRate();
  for (auto& [id, stream] : current) {
    const auto previous = entry.videoTxStreams.find(id);
    // A stream seen for the first time has nothing to subtract from, so this pass only stores it.
    if (previous == entry.videoTxStreams.end()) continue;
    const KZME::VideoTxStreamStatistics& before = previous->second;
    // The count lives in the record and is carried from pass to pass; a stream missing from one
    // pass loses it.
    stream.checkCount = before.checkCount + 1;
    // With an interval of 1000 ms, a count of 2 is still skipped and a count of 3 is judged.
    if (stream.checkCount * interval <= kAlarmVideoTxSettleMs) continue;

    const uint32_t captureRate = alarmRatePerSecond(stream.capture.processCount, before.capture.processCount, interval);
    // Measured against the session's maximum frame rate, not the stream's own. At 30 the limit is
    // 12, so a capture rate of 11 raises the event, and so does a rate of 0.
    if (captureRate < 0.4 * sessionFrameRate) KZPLAT::reportEvent(alarmVideoTxCaptureTooLow, "");

    const KZME::VideoSendStreamParam* param = entry.params.videoSend.findStream(static_cast<int>(id));
    // Without parameters for the stream the frame rate is 0, and no encoder rate can fall below
    // that, so the encoder rule stays silent.
    const float frameRate = param ? param->getMaxFrameRate() : 0.0f;
    const unsigned totalBitrate = param ? param->getTotalBitrate() : 0u;
    const uint32_t encoderRate = alarmRatePerSecond(stream.encoder.processCount, before.encoder.processCount, interval);
    // An encoder that produced nothing in the pass is left out; only a slow one is reported.
    if (encoderRate < 0.4 * static_cast<double>(frameRate) && encoderRate != 0) {
      KZPLAT::reportEvent(alarmVideoTxEncoderTooLow,
                          std::to_string(id) + ":" + std::to_string(encoderRate) + ":" + floatToString(frameRate));
    }
    // The layers hold their rates in bit/s; the rule and its text are in kbit/s.
    const unsigned totalKbit = totalBitrate / 1000u;
    const uint32_t sendBitrate = alarmKbitPerSecond(stream.rtp.s_bytes, before.rtp.s_bytes, interval);
    // Allows 20 percent above the configured total: 1,000,000 bit/s gives a limit of 1200. The
    // limit is computed from the undivided bit rate, so the remainder that totalKbit drops still
    // counts here; totalKbit serves the text only.
    if (sendBitrate > 1.2 * static_cast<double>(totalBitrate) / 1000.0) {
      KZPLAT::reportEvent(alarmVideoTxRtpExceedBw, std::to_string(id) + ":" + std::to_string(totalKbit) + "kbps:" +
                                                       std::to_string(sendBitrate) + "kbps");
    }
  }
  // Done last, since the loop holds references into the old map. Replacing the whole map also
  // forgets streams that are gone.
  entry.videoTxStreams = std::move(current);
}

void StatisticsCollector::checkVideoRxAlarms(SessionStatisticsCache& entry,
                                             std::map<uint32_t, KZME::VideoRxStreamStatistics> current) {
  for (const auto& [id, stream] : current) {
    const auto previous = entry.videoRxStreams.find(id);
    if (previous == entry.videoRxStreams.end()) continue;
    const uint32_t firstOutput = stream.rtp.r_firstValidateOutputInterval;
    // Judged only while csrc is the same as in the previous pass, so a pass in which it changed
    // raises nothing for this interval.
    if (stream.rtp.csrc == previous->second.rtp.csrc && firstOutput > kAlarmFirstOutputTooLongMs) {
      KZPLAT::reportEvent(alarmVideoRxFirstOutputTooLong, std::to_string(id) + ":" + std::to_string(firstOutput));
    }
    // The minimum is compared, not negated: INT32_MIN has no negation.
    const int32_t maximum = stream.jitter.missSyncVector.max();
    const int32_t minimum = stream.jitter.missSyncVector.min();
    // The maximum takes precedence: 2500 with -3000 reports 2500, while 100 with -2100 reports
    // -2100. Zero means that neither limit was passed.
    const int32_t missSync = maximum > kAlarmMissSyncLimitMs ? maximum : (minimum < -kAlarmMissSyncLimitMs ? minimum : 0);
    if (missSync != 0) {
      KZPLAT::reportEvent(alarmVideoRxJitterMissSync, std::to_string(id) + ":" + std::to_string(missSync) + "ms" +
                                                          doubleToString(stream.jitter.averageQueueLength));
    }
  }
  entry.videoRxStreams = std::move(current);
}

void StatisticsCollector::checkAudioTxStatistics(SessionStatisticsCache& entry,
                                                 std::map<uint32_t, KZME::AudioTxStreamStatistics> current) {
  // No rule is applied to sent audio; the records are only kept.
  entry.audioTxStreams = std::move(current);
}

void StatisticsCollector::checkAudioAlarms(SessionStatisticsCache& entry,
                                           std::map<uint32_t, KZME::AudioRxStreamStatistics> current) {
  const uint32_t interval = getCheckInterval();
  for (const auto& [id, stream] : current) {
    // Once the call has an end time no more alarms are raised, but the records are still stored
    // after the loop.
    if (_callEndTime != 0) break;
    const auto previous = entry.audioRxStreams.find(id);
    if (previous == entry.audioRxStreams.end()) continue;
    const uint64_t frames = stream.flowControl.outputCount;
    // Compares the stream's running total, not the frames of this pass, so a stream is left alone
    // until it has put out more than 200 frames.
    if (frames <= kAlarmFlowControlMinFrames) continue;
    const uint32_t rate = alarmRatePerSecond(frames, previous->second.flowControl.outputCount, interval);
    // A rate of 35 is reported but not logged; a rate of 30 is both.
    if (rate < kAlarmFlowControlLowRate) {
      KZPLAT::reportEvent(alarmAudioRxFlowControlTooLow, std::to_string(id) + ":" + std::to_string(rate));
    }
    if (rate <= kAlarmFlowControlVeryLowRate) {
      KZPLAT::log("KZSRV", KZPLAT::kLogInfo, "ALARM_AUDIO_RX_FLOWCONTROL_TOOLOW: %d", static_cast<int>(rate));
    }
  }
  entry.audioRxStreams = std::move(current);
}

}  // namespace KZSERVICE
