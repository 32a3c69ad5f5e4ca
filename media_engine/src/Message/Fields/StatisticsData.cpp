/*
 * Turns an engine statistics report into the field group that forms the message body. fill() sets
 * the values, and getFields() lists the members in wire order for the group's read and write.
 */
#include "media_engine/src/Message/Fields/StatisticsData.h"

namespace KZMG {

// With all five present an entry takes 8 bytes: 1 of bitmap, then 1 + 1 + 1 + 2 + 2.
void VideoQualityData::getFields(std::vector<IField*>& fields) {
  fields.insert(fields.end(), {&reserved, &streamCount, &frameRate, &width, &height});
}

// A field's place here is its bitmap bit, so new fields go at the end. bit0 and bits7 must stay
// adjacent and both present: together they fill the byte before the byte-aligned fields.
void StatisticsData::getFields(std::vector<IField*>& fields) {
  fields.insert(fields.end(),
                {&bit0, &bits7, &startFlag, &lipSync, &captureEnergy, &audioRecvDelay, &renderEnergy, &audioSendDelay,
                 &plcPct, &audioRecvLost, &recvStreams, &sendStreams, &videoSendDelay, &videoRecvDelay,
                 &videoRecvLost, &videoRecvJitter, &rxPxRatio, &audioDownLinkBw, &videoDownLinkBw, &upLinkTotalBw,
                 &downLinkTotalBw, &maxLayoutFreezeTime, &maxOtherFreezeTime, &downMinExpectedBw,
                 &downMaxExpectedBw, &upExpectedBw, &text});
}

namespace {

// More than 255 streams would make FieldRepeat fail the write.
std::vector<VideoQualityData> toQualityData(const std::vector<KZME::McuStatistics::Stream>& streams) {
  std::vector<VideoQualityData> list(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    list[i].reserved.setValue(0);
    list[i].streamCount.setValue(streams[i].streamCount);
    list[i].frameRate.setValue(streams[i].frameRate);
    list[i].width.setValue(streams[i].width);
    list[i].height.setValue(streams[i].height);
  }
  return list;
}

}  // namespace

void StatisticsData::fill(const KZME::McuStatistics& s) {
  bit0.setValue(0);
  bits7.setValue(0);
  startFlag.setValue(s.startFlag);
  lipSync.setValue(s.lipSync);
  captureEnergy.setValue(s.captureEnergy);
  // The mask wraps rather than clamps: 300 is stored as 44.
  audioRecvDelay.setValue(s.audioRecvDelay & 0xFF);
  renderEnergy.setValue(s.renderEnergy);
  audioSendDelay.setValue(s.audioSendDelay & 0xFF);
  plcPct.setValue(s.plcPct & 0xFF);
  audioRecvLost.setValue(s.audioRecvLost & 0xFF);
  recvStreams.setValue(toQualityData(s.recvStreams));
  sendStreams.setValue(toQualityData(s.sendStreams));
  videoSendDelay.setValue(s.videoSendDelay & 0xFF);
  videoRecvDelay.setValue(s.videoRecvDelay & 0xFF);
  videoRecvLost.setValue(s.videoRecvLost & 0xFF);
  videoRecvJitter.setValue(s.videoRecvJitter & 0xFF);
  // Any kind other than exactly "people", an empty one included, takes the content figure.
  rxPxRatio.setValue((s.streamKind == "people" ? s.peopleRxPxRatio : s.contentRxPxRatio) & 0xFF);
  audioDownLinkBw.setValue(s.audioDownLinkBw & 0xFFFF);
  videoDownLinkBw.setValue(s.videoDownLinkBw & 0xFFFF);
  upLinkTotalBw.setValue(s.upLinkTotalBw & 0xFFFF);
  downLinkTotalBw.setValue(s.downLinkTotalBw & 0xFFFF);
  maxLayoutFreezeTime.setValue(s.maxLayoutFreezeTime);
  maxOtherFreezeTime.setValue(s.maxOtherFreezeTime);
  downMinExpectedBw.setValue(s.downMinExpectedBw);
  downMaxExpectedBw.setValue(s.downMaxExpectedBw);
  upExpectedBw.setValue(s.upExpectedBw);
  // Clears the presence left by an earlier use, so the text takes no bytes.
  text.setPresent(false);
}

}  // namespace KZMG
