/*
 * Turns stream ids and bandwidths into log text and defines how send streams and stream requests
 * compare. The id texts are built once, on first use, and handed out by reference after that; both
 * toString methods combine them with digitGroups. The comparisons decide which records an ordered
 * set treats as the same, so fields they leave out, such as index, do not make two entries
 * distinct.
 */
#include "service/src/vom/SendStreamRecords.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "service/src/capability/BandwidthTable.h"

namespace KZSERVICE {
namespace {

// Holds each id's text in both forms, so that logging costs a lookup instead of a table query and
// a format.
struct StreamIdTexts {
  std::array<std::string, kStreamIdCount> plain;
  std::array<std::string, kStreamIdCount> aligned;
  StreamIdTexts() {
    char text[32];
    for (int id = 0; id < kStreamIdCount; ++id) {
      int height = BandwidthTable::resolutionHeight(streamResolution(id));
      double fps = BandwidthTable::frameRate(streamFrameRate(id));
      std::snprintf(text, sizeof(text), "%dP %.2ffps", height, fps);
      plain[id] = text;
      std::snprintf(text, sizeof(text), "%4dP %5.2ffps", height, fps);
      aligned[id] = text;
    }
  }
};

const StreamIdTexts& streamIdTexts() {
  // The first caller builds this local static while other threads wait; the references
  // streamIdText returns stay valid until the program exits.
  static const StreamIdTexts texts;
  return texts;
}

}  // namespace

const std::string& streamIdText(int32_t id, bool aligned) {
  static const std::string none = "N/A";
  // Keeps kNoStreamId from becoming an array index.
  if (id < 0 || id >= kStreamIdCount) return none;
  return aligned ? streamIdTexts().aligned[id] : streamIdTexts().plain[id];
}

std::string digitGroups(int64_t value) {
  // Negating after the cast to unsigned gives the right magnitude even for the smallest int64_t,
  // whose own negation would overflow.
  std::string digits = std::to_string(value < 0 ? -static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
  std::string text;
  text.reserve(digits.size() + digits.size() / 3 + 1);
  if (value < 0) text += '-';
  for (size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: for 1234567, commas precede i = 1 (six left) and i = 4
    // (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

bool Stream::equals(const Stream& other) const {
  return streamId == other.streamId && bandwidth == other.bandwidth && codec == other.codec;
}

bool Stream::lessThan(const Stream& other) const {
  if (codec != other.codec) return codec < other.codec;
  if (streamId != other.streamId) return streamId < other.streamId;
  return bandwidth < other.bandwidth;
}

std::string Stream::toString(bool aligned, bool withIndex) const {
  std::ostringstream text;
  text << "(";
  if (withIndex) text << std::setw(2) << index << ", ";
  text << streamIdText(streamId, aligned) << ", codec: " << codec << ", " << layers << "L, ";
  if (aligned) text << std::setw(9);
  text << digitGroups(bandwidth) << "bps)";
  return text.str();
}

int32_t SendStreamRequest::resolution() const { return std::max(id264(), id265()) / 6; }

bool SendStreamRequest::operator==(const SendStreamRequest& other) const {
  return id264() == other.id264() && id265() == other.id265() && bandwidth == other.bandwidth;
}

bool SendStreamRequest::operator<(const SendStreamRequest& other) const {
  if (id264() != other.id264()) return id264() < other.id264();
  if (id265() != other.id265()) return id265() < other.id265();
  return bandwidth < other.bandwidth;
}

std::string SendStreamRequest::toString(bool aligned, bool withIndex) const {
  std::ostringstream text;
  // Only the weight is a floating-point value, so the two decimals apply to it alone.
  text << std::fixed << std::setprecision(2) << "(";
  if (withIndex) text << std::setw(2) << index << ", ";
  if (aligned) {
    text << "264: " << streamIdText(id264(), true) << ", 265: " << streamIdText(id265(), true) << ", "
         << std::setw(9) << digitGroups(bandwidth) << "bps, " << std::setw(2) << count;
    if (weight != 0.0) text << ", " << std::setw(5) << weight;
  } else {
    text << "264:" << streamIdText(id264(), false) << ", 265:" << streamIdText(id265(), false) << ", "
         << digitGroups(bandwidth) << "bps, " << count;
    if (weight != 0.0) text << ", " << weight;
  }
  text << ")";
  return text.str();
}

}  // namespace KZSERVICE
