/*
 * Chooses the set of send streams that serves the requests best within the send bandwidth and the
 * encoder capabilities. calculate() normalizes and numbers the requests, derives candidate streams
 * from them, fills one score row per candidate and picks small pools of promising ones. One of two
 * searches then combines pool entries, and the best combination becomes the result, to which a
 * 160x90 stream may be added. Candidates are known by their index in _candidates, and the steps
 * share member state, so they must run in that order.
 */
#include "service/src/vom/VomCalculator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/util/KZServiceSettings.h"

namespace KZSERVICE {
namespace {

constexpr size_t kReservedCandidates = 100;
constexpr size_t kLevelSearchPoolLimit = 20;
constexpr int32_t kDepthSearchLimit = 4;
// With more requests than this, a combination above the send bandwidth is rejected instead of
// lowered.
constexpr int32_t kReductionRequestLimit = 10;
constexpr int32_t k90pBandwidthCap = 80000;
constexpr int32_t kId720p5fps = 19;
constexpr int32_t kId360p30fps = 16;
constexpr int32_t kFrameRate30Index = 4;
double calculatorElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// How much of the requested picture height a stream of resolution x gives,
// squared; 0 when the request (resolution y) is smaller.
double resolutionRatio(int32_t x, int32_t y) {
  if (y < x) return 0.0;
  if (x == y) return 1.0;
  if (x < 0 || x > 5 || y < 0 || y > 5) return 0.0;
  // 360 lines for 720 requested give 0.5 x 0.5 = 0.25.
  double r = static_cast<double>(BandwidthTable::resolutionHeight(x)) / BandwidthTable::resolutionHeight(y);
  return r * r;
}

}  // namespace

VOMCalculator::VOMCalculator(IBandwidthTable* table264, IBandwidthTable* table265)
    : _tables{{kCodec264, table264}, {kCodec265, table265}} {
  // Reads _tables, which the initializer list has filled by now. _minStream, from resolution 1 up,
  // is the fallback for requests and searches; _min90pStream, from resolution 0, is for
  // completeWith90p.
  _minStream = firstStream(6, kStreamIdCount);
  _min90pStream = firstStream(0, 6);
}

// Takes the lowest H.264 cell in [fromCell, toCell) that the table offers, at its minimum
// bandwidth. When none is offered, the default Stream with id -1 comes back.
Stream VOMCalculator::firstStream(int32_t fromCell, int32_t toCell) const {
  for (int32_t cell = fromCell; cell < toCell; ++cell) {
    int32_t minimum = minBandwidth(kCodec264, cell);
    if (minimum > 0) return Stream(cell, level(kCodec264, cell), minimum, kCodec264);
  }
  return Stream();
}

void VOMCalculator::setCapabilities(const std::vector<int32_t>& h264, const std::vector<int32_t>& h265) {
  std::vector<int32_t>& caps264 = _caps[kCodec264];
  caps264 = h264;
  if (!caps264.empty()) {
    // scoreSolution searches this list by bisection, which needs ascending order; the last entry
    // is then the maximum for fittingCell.
    std::sort(caps264.begin(), caps264.end());
    _maxCap[kCodec264] = caps264.back();
  } else {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogError, "VOMCalculator::setCapabilities H264 capbility error.");
  }
  std::vector<int32_t>& caps265 = _caps[kCodec265];
  caps265 = h265;
  if (!caps265.empty()) {
    std::sort(caps265.begin(), caps265.end());
    _maxCap[kCodec265] = caps265.back();
  } else {
    _maxCap[kCodec265] = -1;
  }
}

void VOMCalculator::setBandwidthTable(IBandwidthTable* table264) { _tables[kCodec264] = table264; }

void VOMCalculator::setBandwidthTable265(IBandwidthTable* table265) { _tables[kCodec265] = table265; }

IBandwidthTable* VOMCalculator::table(int32_t codec) const {
  auto it = _tables.find(codec);
  return it == _tables.end() ? nullptr : it->second;
}

// Cells outside the table read as "not offered" without reaching the
// table's own range assertion.
int32_t VOMCalculator::minBandwidth(int32_t codec, int32_t id) const {
  IBandwidthTable* t = table(codec);
  return (t && id >= 0 && id < kStreamIdCount) ? t->getMinBandwidth(id) : 0;
}

int32_t VOMCalculator::maxBandwidth(int32_t codec, int32_t id) const {
  IBandwidthTable* t = table(codec);
  return (t && id >= 0 && id < kStreamIdCount) ? t->getMaxBandwidth(id) : 0;
}

int32_t VOMCalculator::level(int32_t codec, int32_t id) const {
  IBandwidthTable* t = table(codec);
  return (t && id >= 0 && id < kStreamIdCount) ? t->getLevel(id) : 0;
}

void VOMCalculator::calculate(int32_t sendBandwidth, int32_t resFpsMode,
                              const std::set<SendStreamRequest>& requests, std::set<Stream>& out,
                              int32_t& expected) {
  out.clear();
  _sendBandwidth = std::max(sendBandwidth, 0);
  _resFpsMode = resFpsMode;
  _requests.clear();
  _requests90p.clear();
  _candidateSet.clear();
  _candidates.clear();
  _scores.clear();
  _complete.clear();
  _pool.clear();
  _h265Candidates.clear();
  _cache.clear();
  _memberBounds.clear();
  _best = Solution();
  _requestCount = 0;
  _candidates.reserve(kReservedCandidates);
  // A row has one column per request plus nine: six resolutions, the total and two flags.
  _scores.reserve(kReservedCandidates * (static_cast<size_t>(requests.size()) + 9));
  int32_t modelIndex = KZServiceSettings::kRoomModelOther;
  _skipH264Uhd = KZServiceSettings::getHardwareModelIndex(&modelIndex) && modelIndex >= 0 && modelIndex <= 2;

  auto start = std::chrono::steady_clock::now();
  expected = expectedBandwidth(requests);
  prepareRequests(requests);
  buildCandidates();
  buildPools(requests.size() <= 5 ? 5 : 1);
  auto searchStart = std::chrono::steady_clock::now();
  // The level search tries pool entries on each combination it keeps, so it is held to small
  // pools; a larger pool, or no complete candidate, leads to the depth-limited search.
  if (!_complete.empty() && _pool.size() <= kLevelSearchPoolLimit) {
    findSolution();
  } else {
    findSolutionEx();
  }
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "findSolution: %.3fms", calculatorElapsedMs(searchStart));
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: calctime: %.3fms", calculatorElapsedMs(start));

  for (int32_t member : _best.members) out.insert(_candidates[member]);
  completeWith90p(out);
}

// Only the largest request of each H.264 resolution counts. If normalizing leaves them as they
// are, 1200000 and 900000 at resolution 3 and 500000 at resolution 2 give 1700000.
int32_t VOMCalculator::expectedBandwidth(const std::set<SendStreamRequest>& requests) const {
  std::map<int32_t, int32_t> largest;
  for (const SendStreamRequest& request : requests) {
    SendStreamRequest copy = request;
    normalizeRequest(copy);
    int32_t& entry = largest[streamResolution(copy.id264())];
    entry = std::max(entry, copy.bandwidth);
  }
  int64_t sum = 0;
  for (const auto& entry : largest) sum += entry.second;
  return clampToInt32(sum);
}

// Returns the cell to use for a request, or a negative id when none fits. A cell fits when the
// codec's largest capability covers it, the table offers it and the bandwidth reaches its minimum.
// For asked = 22 (resolution 3, rate 4) the first pass tries 22, 17, 16, 11 and 10; the second
// walks down from 22 through every cell to 0.
int32_t VOMCalculator::fittingCell(int32_t codec, int32_t asked, int32_t bandwidth) const {
  auto fits = [&](int32_t cell) {
    int32_t minimum = minBandwidth(codec, cell);
    return cell <= _maxCap.at(codec) && minimum > 0 && bandwidth >= minimum;
  };
  const int32_t from = std::min(asked, kStreamIdCount - 1);
  // A smaller picture at the asked frame rate (30 frames/s where more is
  // asked) comes before a slower one of the asked size: a rate below the
  // large picture's floor would otherwise halve the frame rate to keep a
  // picture it cannot fill (1280x720 at 15 frames/s below 1 Mbit/s, where
  // 640x360 runs at 30).
  const int32_t keptRate = std::min(streamFrameRate(from), kFrameRate30Index);
  for (int32_t cell = from; cell >= 6; --cell) {
    if (streamFrameRate(cell) >= keptRate && fits(cell)) return cell;
  }
  // No smaller picture keeps the rate: the largest cell the bandwidth reaches.
  int32_t id = from;
  while (id >= 0 && !fits(id)) --id;
  return id;
}

// Replaces the ids asked for by ids that the tables, capabilities and bandwidth allow. The
// bandwidth may drop to the chosen cell's maximum, or become that of _minStream when nothing fits.
void VOMCalculator::normalizeRequest(SendStreamRequest& request) const {
  const int32_t asked264 = request.id264();
  int32_t id = fittingCell(kCodec264, asked264, request.bandwidth);
  // Must precede the H.265 choice below, which is made for the capped bandwidth.
  if (id >= 0 && request.bandwidth > maxBandwidth(kCodec264, id)) request.bandwidth = maxBandwidth(kCodec264, id);
  // A request above resolution 0 does not fall to resolution 0: it gets _minStream, even when that
  // takes more than the request's bandwidth.
  if (id < 0 || (streamResolution(asked264) > 0 && streamResolution(id) == 0)) {
    request.ids[kCodec264] = _minStream.streamId;
    request.bandwidth = _minStream.bandwidth;
  } else {
    request.ids[kCodec264] = id;
  }
  if (h265InUse()) {
    request.ids[kCodec265] = std::max(fittingCell(kCodec265, request.id265(), request.bandwidth), kNoStreamId);
  }
}

void VOMCalculator::prepareRequests(const std::set<SendStreamRequest>& requests) {
  int64_t total = 0;
  // Requests skipped below for having no bandwidth still count here, so the weights can add up to
  // less than 1.
  for (const SendStreamRequest& request : requests) total += request.count;
  int32_t nextNumber = 0;
  for (const SendStreamRequest& request : requests) {
    if (request.bandwidth == 0) continue;
    SendStreamRequest c = request;
    // No requesters at all leaves every weight at 0 rather than dividing by 0.
    c.weight = total > 0 ? static_cast<double>(c.count) / static_cast<double>(total) : 0.0;
    c.bandwidth = std::min(c.bandwidth, _sendBandwidth);
    normalizeRequest(c);
    // Resolution 0 takes no part in the search; completeWith90p serves these requests afterwards.
    if (streamResolution(c.id264()) == 0) {
      _requests90p.insert(c);
      continue;
    }
    // Normalizing can make two requests equal. They become one with counts and weights added, for
    // example 0.25 and 0.5 to 0.75, under the number already given, so the numbers run from 0
    // without gaps and can serve as score columns.
    auto existing = _requests.find(c);
    if (existing != _requests.end()) {
      c.count = clampToInt32(static_cast<int64_t>(c.count) + existing->count);
      c.weight += existing->weight;
      c.index = existing->index;
      _requests.erase(existing);
    } else {
      c.index = nextNumber++;
    }
    _requests.insert(c);
  }
  _requestCount = static_cast<int32_t>(_requests.size());
}

void VOMCalculator::buildCandidates() {
  // Added first so that finishSearch has a valid index for it even when no request yields a
  // candidate.
  _minStream.index = addCandidate(_minStream);
  for (const SendStreamRequest& request : _requests) {
    if (request.id264() > 0) buildStream(kCodec264, request.bandwidth, request.id264());
    if (h265InUse() && request.id265() > 0) buildStream(kCodec265, request.bandwidth, request.id265());
  }
}

// Adds the cells from 6 up to the requested one that the bandwidth reaches, each at two
// bandwidths: the cell's minimum, which leaves room for other streams, and the most the request
// can use. addCandidate drops the second when both are equal.
void VOMCalculator::buildStream(int32_t codec, int32_t bandwidth, int32_t id) {
  if (id < 6 || id >= kStreamIdCount) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogError, "VOMCalculator::buildStream parameter error. requestStreamId = %d",
                id);
    return;
  }
  for (int32_t cell = 6; cell <= id; ++cell) {
    if (_skipH264Uhd && codec == kCodec264 && streamResolution(cell) == 5) {
      KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOMCalculator::buildStream ignore h264 4k");
      continue;
    }
    int32_t minimum = minBandwidth(codec, cell);
    if (minimum > 0 && bandwidth >= minimum) {
      int32_t layers = level(codec, cell);
      addCandidate(Stream(cell, layers, minimum, codec));
      addCandidate(Stream(cell, layers, std::min(bandwidth, maxBandwidth(codec, cell)), codec));
    }
  }
  if (_skipH264Uhd && codec == kCodec264 && streamResolution(id) == 5) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOMCalculator::buildStream ignore h264 4k ext stream.");
    return;
  }
  addUpgrades(Stream(id, level(codec, id), std::min(bandwidth, maxBandwidth(codec, id)), codec));
}

// Offers one or two faster rates of the same picture, since dropping layers can still serve the
// request. The factors undo the shares in subStreamsOf: 800000 with a level 3 target one step up
// becomes 1000000, and dropping one layer gives 1000000 x 8 / 10 = 800000 at the requested id
// again.
void VOMCalculator::addUpgrades(const Stream& stream) {
  // Bandwidth factor by the target cell's level, for one and two frame-rate steps.
  static constexpr double kFactor[2][4] = {{0.0, 0.0, 1.5, 1.25}, {0.0, 0.0, 0.0, 2.0}};
  for (int32_t step = 1; step <= 2; ++step) {
    int32_t target = stream.streamId + step;
    if (target >= kStreamIdCount || streamResolution(target) != streamResolution(stream.streamId)) continue;
    int32_t minimum = minBandwidth(stream.codec, target);
    if (minimum <= 0) continue;
    int32_t layers = level(stream.codec, target);
    double factor = (layers >= 0 && layers <= 3) ? kFactor[step - 1][layers] : 0.0;
    int64_t offered = static_cast<int64_t>(stream.bandwidth * factor);
    if (offered > 0 && offered >= minimum) {
      addCandidate(Stream(target, layers, minimum, stream.codec));
      addCandidate(Stream(target, layers, clampToInt32(std::min<int64_t>(offered, maxBandwidth(stream.codec, target))),
                          stream.codec));
    }
  }
}

// Stores the stream and returns its index; for an equal one already stored it just returns that
// index. The new row gets, per request, the weighted score of the first sub-stream that serves it,
// with sums per resolution and in total. scoreSolution calls this during the search, so
// _candidates and _scores can grow, and pointers or references into them must not be kept across a
// call.
int32_t VOMCalculator::addCandidate(Stream stream) {
  auto existing = _candidateSet.find(stream);
  if (existing != _candidateSet.end()) return existing->index;
  const int32_t index = static_cast<int32_t>(_candidates.size());
  stream.index = index;
  _candidateSet.insert(stream);
  _candidates.push_back(stream);
  _scores.resize(_scores.size() + rowSize(), 0.0);
  double* const values = row(index);
  values[servesAllColumn()] = 1.0;

  int32_t resolution = stream.streamId == kId720p5fps ? 2 : streamResolution(stream.streamId);
  resolution = std::min(std::max(resolution, 0), 5);
  std::array<Stream, 3> subStreams;
  const int subCount = std::max(subStreamsOf(stream, subStreams), 0);
  for (const SendStreamRequest& request : _requests) {
    for (int i = 0; i < subCount; ++i) {
      const Stream& sub = subStreams[i];
      // Sub-streams come with the highest rate first, so the first match is the fastest the
      // request can take.
      if (request.bandwidth >= sub.bandwidth && request.id(sub.codec) >= sub.streamId) {
        double weighted = calcScore(sub, request) * request.weight;
        values[request.index] = weighted;
        values[resolutionColumn(resolution)] += weighted;
        values[totalColumn()] += weighted;
        break;
      }
    }
    // A request of weight 0 also scores 0 and so reads as unserved.
    if (values[request.index] == 0.0) {
      values[servesAllColumn()] = 0.0;
      // An unserved request needs a further stream of at least _minStream's bandwidth. With 500000
      // to send, a cell minimum of 420000 and a _minStream of 100000 need 520000, so
      // selectTopCandidates will pass this candidate over.
      int64_t needed = static_cast<int64_t>(minBandwidth(stream.codec, stream.streamId)) + _minStream.bandwidth;
      if (needed > _sendBandwidth) values[cannotFitColumn()] = 1.0;
    }
  }
  return index;
}

// Lists what receivers can get from the stream by dropping temporal layers: each dropped layer
// lowers the id, and with it the rate, by one and leaves a share of the bandwidth. At level 3, id
// 22 at 1000000 also gives 21 at 800000 and 20 at 500000. A level outside 1..3 gives -1, which the
// callers turn into no sub-streams.
int VOMCalculator::subStreamsOf(const Stream& stream, std::array<Stream, 3>& subs) const {
  const int64_t bandwidth = stream.bandwidth;
  auto dropped = [&](int32_t layersDropped, int64_t bps) {
    Stream sub = stream;
    sub.streamId = stream.streamId - layersDropped;
    sub.layers = stream.layers - layersDropped;
    sub.bandwidth = static_cast<int32_t>(bps);
    return sub;
  };
  subs[0] = stream;
  switch (level(stream.codec, stream.streamId)) {
    case 1:
      return 1;
    case 2:
      subs[1] = dropped(1, bandwidth * 2 / 3);
      return 2;
    case 3:
      subs[1] = dropped(1, bandwidth * 8 / 10);
      subs[2] = dropped(2, bandwidth * 5 / 10);
      return 3;
    default:
      KZPLAT::assertFailed("..\\..\\src\\vom\\VomCalculator", 1642);
      return -1;
  }
}

std::vector<Stream> VOMCalculator::getSubStreams(const Stream& stream) const {
  std::array<Stream, 3> subs;
  const int count = subStreamsOf(stream, subs);
  return std::vector<Stream>(subs.begin(), subs.begin() + std::max(count, 0));
}

// Keeps members ascending and unique, so a combination looks the same in whatever order it was
// built; the hash and the lookups of known combinations depend on it.
void VOMCalculator::addMember(Members& members, int32_t candidate) {
  auto at = std::lower_bound(members.begin(), members.end(), candidate);
  if (at == members.end() || *at != candidate) members.insert(at, candidate);
}

size_t VOMCalculator::MembersHash::operator()(const Members& members) const {
  size_t hash = members.size();
  for (int32_t member : members) hash = hash * 1000003u ^ static_cast<size_t>(member);
  return hash;
}

namespace {

// The parts both scores share.
struct ScoreParts {
  bool serves = false;
  double frameRate = 0.0;      // frame-rate score
  double codecTerm = 0.0;      // codec term of the resolution ratio
  double bandwidth = 0.0;      // bandwidth score
  double specialRate = -1.0;   // 4 / (Fr + 1) in the 640x360-for-720p mode, else < 0
};

// Computes the terms of a score. serves stays false when the request's id for this codec is below
// the stream's, as with -1 for no stream, when its bandwidth is too small or when an id is out of
// range.
ScoreParts scoreParts(const Stream& s, const SendStreamRequest& r, int32_t resFpsMode, IBandwidthTable* table) {
  ScoreParts parts;
  const int32_t a = r.id(s.codec);
  if (a < s.streamId || r.bandwidth < s.bandwidth || s.streamId < 0 || a >= kStreamIdCount) return parts;
  parts.serves = true;
  const int32_t rs = streamResolution(s.streamId), fs = streamFrameRate(s.streamId);
  const int32_t rr = streamResolution(a), fr = streamFrameRate(a);
  const int32_t y = r.resolution();
  // H.265 gains a fifth plus a little per resolution step: at resolution 3 a full match gives 1.2
  // + 0.004 = 1.204.
  auto codecTerm = [&](double f) { return s.codec == kCodec265 ? 1.2 * f + (rs + 1) * 0.001 : f; };
  auto maxBw = [&](int32_t cell) { return table ? table->getMaxBandwidth(cell) : 0; };
  // At the requested size the rate is compared with the requested one, so rate 2 for 4 gives 3 / 5
  // = 0.6; at a smaller size it is compared with the fastest rate that size offers.
  if (rs == rr) {
    parts.frameRate = static_cast<double>(fs + 1) / (fr + 1);
  } else {
    // The fastest rate of the stream's resolution; a table without one
    // counts the stream's own rate as the fastest.
    int32_t highest = table ? std::max(table->getMaxFrameRateIndex(rs), fs) : fs;
    parts.frameRate = static_cast<double>(fs + 1) / (highest + 1);
  }
  const int64_t cap = rs == rr ? maxBw(a) : std::max(maxBw(rs * 6 + 4), maxBw(rs * 6 + 3));
  const int64_t b = std::min<int64_t>(r.bandwidth, cap);
  parts.bandwidth = std::min((static_cast<double>(s.bandwidth) + 1.0) / (static_cast<double>(b) + 1.0), 1.0);
  // In this mode 640x360 at rate 4 counts as the full 1280x720 picture: its ratio is 1 instead of
  // 0.25 when 1280x720 is the largest size asked. The rate term is 4 / 5 = 0.8 for a request at
  // rate 4.
  if (resFpsMode == 1 && rs == 2 && fs == 4 && rr == 3) {
    parts.specialRate = 4.0 / (fr + 1);
    parts.codecTerm = codecTerm(resolutionRatio(3, y));
  } else {
    parts.codecTerm = codecTerm(resolutionRatio(rs, y));
  }
  return parts;
}

}  // namespace

// Gives the mean of the three terms x 100: a full H.264 match scores 100, an H.265 one at
// resolution 3 scores (1 + 1.204 + 1) / 3 x 100 = 106.8.
double VOMCalculator::calcScore(const Stream& stream, const SendStreamRequest& request) const {
  ScoreParts parts = scoreParts(stream, request, _resFpsMode, table(stream.codec));
  if (!parts.serves) return 0.0;
  double e = (parts.specialRate >= 0.0 ? parts.specialRate : parts.frameRate) + parts.codecTerm;
  return (e + parts.bandwidth) / 3.0 * 100.0;
}

// Weighs the picture size by 24 x 24 = 576 against 100 each for rate and bandwidth, so a full
// H.264 match gives 776 / 3 = 258.67.
double VOMCalculator::calcDetailScore(const Stream& stream, const SendStreamRequest& request) const {
  ScoreParts parts = scoreParts(stream, request, _resFpsMode, table(stream.codec));
  if (!parts.serves) return 0.0;
  double e = (parts.specialRate >= 0.0 ? parts.specialRate : parts.frameRate) * 100.0 + parts.codecTerm * 24.0 * 24.0;
  return (e + parts.bandwidth * 100.0) / 3.0;
}

// Returns up to count indexes with the highest values in the column, in no particular order. Once
// the list is full, a better value replaces its smallest; equal values leave the earlier candidate
// in place. Candidates with 0 in the column or marked as unable to fit are passed over.
std::vector<int32_t> VOMCalculator::selectTopCandidates(int32_t column, size_t count, bool servesAll) const {
  std::vector<int32_t> top;
  for (size_t i = 0; i < _candidates.size(); ++i) {
    const double* const values = row(static_cast<int32_t>(i));
    if (values[column] == 0.0 || values[cannotFitColumn()] == 1.0) continue;
    if (servesAll && values[servesAllColumn()] == 0.0) continue;
    if (top.size() < count) {
      top.push_back(static_cast<int32_t>(i));
      continue;
    }
    size_t smallest = 0;
    for (size_t k = 1; k < top.size(); ++k) {
      if (row(top[k])[column] < row(top[smallest])[column]) smallest = k;
    }
    if (!top.empty() && values[column] > row(top[smallest])[column]) top[smallest] = static_cast<int32_t>(i);
  }
  return top;
}

// Collects the best three candidates of each resolution and of each request in _pool, where shared
// ones count once, and the best that serve all requests in _complete. The pools are final before a
// search starts: candidates added by lowering do not enter them.
void VOMCalculator::buildPools(size_t completeCount) {
  constexpr size_t kTopCount = 3;
  for (int32_t resolution = 0; resolution < 6; ++resolution) {
    for (int32_t index : selectTopCandidates(resolutionColumn(resolution), kTopCount, false)) _pool.insert(index);
  }
  for (int32_t number = 0; number < _requestCount; ++number) {
    for (int32_t index : selectTopCandidates(number, kTopCount, false)) _pool.insert(index);
  }
  for (size_t i = 0; i < _candidates.size(); ++i) {
    if (_resFpsMode == 1 && _candidates[i].streamId == kId360p30fps) _pool.insert(static_cast<int32_t>(i));
    if (_candidates[i].codec == kCodec265) _h265Candidates.insert(static_cast<int32_t>(i));
  }
  for (int32_t index : selectTopCandidates(totalColumn(), completeCount, true)) _complete.insert(index);
}

bool VOMCalculator::evaluate(Solution& solution) {
  auto cached = _cache.find(solution);
  if (cached != _cache.end()) {
    solution.score = cached->second;
    return cached->second >= 0;
  }
  const int32_t result = scoreSolution(solution);
  _cache[solution] = result > 0 ? static_cast<int32_t>(solution.score) : result;
  return result > 0;
}

bool VOMCalculator::evaluateInLevel(Solution& solution) {
  // The level search looks combinations up before they have a score: only a
  // combination that left a request unserved is ever found again, and is
  // then taken with score 0 (and grown further).
  if (_unservedSeen.count(solution.members) != 0) {
    solution.score = 0.0;
    return true;
  }
  const int32_t result = scoreSolution(solution);
  if (result == 0) _unservedSeen.insert(solution.members);
  return result > 0;
}

// Returns -1 when the combination cannot be sent, 0 when it leaves a request unserved and 1 with
// the score set. A combination above the send bandwidth is first lowered to fit, which replaces
// solution.members, so callers must go on with the members they get back.
int32_t VOMCalculator::scoreSolution(Solution& solution) {
  solution.score = 0.0;
  const size_t allowed = _caps[kCodec264].size() + (h265InUse() ? 1 : 0);
  if (solution.members.size() > allowed || solution.members.size() > static_cast<size_t>(_requestCount)) {
    return -1;
  }

  // Each capability serves one stream whose id is not above its own.
  _freeCaps264 = _caps[kCodec264];
  _freeCaps265 = _caps[kCodec265];
  for (int32_t member : solution.members) {
    const Stream& stream = _candidates[member];
    std::vector<int32_t>& free = stream.codec == kCodec265 ? _freeCaps265 : _freeCaps264;
    // Taking the smallest sufficient capability keeps larger ones free: with 16 and 22, a stream
    // of id 10 takes 16 and leaves 22 for one of id 22.
    auto it = std::lower_bound(free.begin(), free.end(), stream.streamId);
    if (it == free.end()) return -1;
    free.erase(it);
  }

  int64_t total = 0, totalMinimum = 0;
  for (int32_t member : solution.members) {
    const Stream& stream = _candidates[member];
    total += stream.bandwidth;
    totalMinimum += minBandwidth(stream.codec, stream.streamId);
  }
  if (total > _sendBandwidth) {
    // Past this test totalMinimum <= _sendBandwidth < total, so the ratio below has a positive
    // divisor and is at most 1.
    if (_requestCount > kReductionRequestLimit || totalMinimum > _sendBandwidth) return -1;
    // Lower every member in proportion to its room above its cell's minimum.
    const double ratio = static_cast<double>(total - _sendBandwidth) / static_cast<double>(total - totalMinimum);
    _lowered.clear();
    for (int32_t member : solution.members) {
      Stream stream = _candidates[member];
      int64_t room = static_cast<int64_t>(stream.bandwidth) - minBandwidth(stream.codec, stream.streamId);
      // For example, 1200000 (minimum 800000) and 600000 (minimum 400000) against 1500000 are
      // 300000 over with 600000 of room, a ratio of 0.5, and become 1000000 and 500000. Rounding
      // the cut up keeps the sum within the limit.
      stream.bandwidth = clampToInt32(stream.bandwidth - static_cast<int64_t>(std::ceil(room * ratio)));
      _lowered.push_back(stream);
    }
    Members members;
    members.reserve(_lowered.size());
    // Works from the copies in _lowered, because addCandidate may move _candidates.
    for (const Stream& stream : _lowered) addMember(members, addCandidate(stream));
    solution.members = std::move(members);
  }

  double sum = 0.0;
  for (const SendStreamRequest& request : _requests) {
    double best = 0.0;
    for (int32_t member : solution.members) best = std::max(best, row(member)[request.index]);
    if (best == 0.0) return 0;
    sum += best;
  }
  solution.score = sum;
  return 1;
}

// Finds the most a candidate, lowered or not, can score for one request. Bounds are computed on
// first use and kept per candidate and request, with -1 for not yet known; the table is extended
// as lowering adds candidates.
double VOMCalculator::memberBound(int32_t candidate, const SendStreamRequest& request) {
  const size_t slot = static_cast<size_t>(candidate) * static_cast<size_t>(_requestCount) + request.index;
  if (_memberBounds.size() <= slot) _memberBounds.resize(_candidates.size() * static_cast<size_t>(_requestCount), -1.0);
  double& bound = _memberBounds[slot];
  if (bound >= 0.0) return bound;
  // What the member, or any member lowered from it, can score for the
  // request: one of its sub-streams at the most bandwidth it can have while
  // serving the request (the score grows with the bandwidth).
  std::array<Stream, 3> subs;
  const int count = std::max(subStreamsOf(_candidates[candidate], subs), 0);
  double best = 0.0;
  for (int i = 0; i < count; ++i) {
    Stream sub = subs[i];
    sub.bandwidth = std::min(sub.bandwidth, request.bandwidth);
    best = std::max(best, calcScore(sub, request) * request.weight);
  }
  bound = best;
  return bound;
}

// Tells whether a combination with up to additions more members could still beat _best. The
// estimate errs on the high side, since each request takes its best member with no regard to the
// total bandwidth.
bool VOMCalculator::mayImprove(const Solution& solution, size_t additions) {
  const size_t allowed = std::min(_caps[kCodec264].size() + (h265InUse() ? 1 : 0), static_cast<size_t>(_requestCount));
  additions = std::min(additions, allowed > solution.members.size() ? allowed - solution.members.size() : 0);
  // Per request, the most the members can score, lowered or not.
  _boundScratch.assign(static_cast<size_t>(_requestCount), 0.0);
  for (int32_t member : solution.members) {
    for (const SendStreamRequest& request : _requests) {
      double& top = _boundScratch[request.index];
      top = std::max(top, memberBound(member, request));
    }
  }
  double bound = 0.0;
  for (const SendStreamRequest& request : _requests) bound += _boundScratch[request.index];
  // Members taken later add at most the best any of them can score per
  // request above the members.
  if (additions > 0) {
    _poolScratch.assign(static_cast<size_t>(_requestCount), 0.0);
    for (int32_t index : _pool) {
      if (conflictsLevel(solution, index)) continue;
      for (const SendStreamRequest& request : _requests) {
        double& top = _poolScratch[request.index];
        top = std::max(top, memberBound(index, request));
      }
    }
    for (const SendStreamRequest& request : _requests) {
      // With member bests of 30 and 20 and pool bests of 40 and 10, the bound is 50 + 10 + 0 = 60.
      bound += std::max(0.0, _poolScratch[request.index] - _boundScratch[request.index]);
    }
  }
  // The bound is summed in another order than a score: a margin far above
  // the rounding keeps it above every score it stands for.
  return bound * (1.0 + 1e-9) + 1e-9 > _best.score;
}

// Without H.265 a combination holds one stream per resolution. Id 19 counts as resolution 2, as in
// addCandidate, so it conflicts with 16 but not with 22.
bool VOMCalculator::conflictsLevel(const Solution& solution, int32_t candidate) const {
  if (h265InUse()) return conflictsDepth(solution, candidate);
  auto resolution = [](int32_t id) { return id == kId720p5fps ? 2 : streamResolution(id); };
  const int32_t res = resolution(_candidates[candidate].streamId);
  for (int32_t member : solution.members) {
    if (resolution(_candidates[member].streamId) == res) return true;
  }
  return false;
}

// Two streams of one codec never share a resolution; streams of the two
// codecs share it only up to 640x360.
bool VOMCalculator::conflictsDepth(const Solution& solution, int32_t candidate) const {
  const Stream& e = _candidates[candidate];
  const int32_t res = streamResolution(e.streamId);
  for (int32_t member : solution.members) {
    const Stream& m = _candidates[member];
    if (streamResolution(m.streamId) != res) continue;
    if (m.codec == e.codec || res > 2) return true;
  }
  return false;
}

// Searches breadth first: each round extends the combinations kept in level by one pool entry, and
// the set drops those reached twice. Combinations that cannot be sent or leave a request unserved
// are not carried on, apart from the case evaluateInLevel describes.
void VOMCalculator::findSolution() {
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOMCalculator::findSolution()");
  _unservedSeen.clear();
  std::set<Solution> level;
  for (int32_t index : _complete) {
    Solution solution;
    solution.members.push_back(index);
    if (!evaluateInLevel(solution)) continue;
    level.insert(solution);
    if (solution.score > _best.score) _best = solution;
  }
  // H.265 candidates start a branch unscored, even when they serve only some requests; they can
  // affect _best only once they have grown.
  for (int32_t index : _h265Candidates) {
    Solution solution;
    solution.members.push_back(index);
    level.insert(solution);
  }
  const size_t rounds = _caps[kCodec264].size();
  _searchWork = 0;
  bool budgetLeft = true;
  for (size_t round = 0; round < rounds && !level.empty() && budgetLeft; ++round) {
    std::set<Solution> next;
    for (const Solution& solution : level) {
      // Only strictly better combinations replace the best one, so a
      // combination whose growth cannot beat it may go unexplored: nothing
      // it leads to would change the result.
      if (_boundedSearch && !mayImprove(solution, rounds - round)) continue;
      // Tested between combinations, not inside the pool loop, so the count can pass the budget by
      // less than one pool's size. A budget of 0 means no limit.
      if (_searchBudget > 0 && _searchWork >= _searchBudget) {
        // The service queue waits for this call: past the budget the best
        // combination found so far is the answer. Counted in combinations,
        // not time, so that the answer does not depend on the machine's load.
        KZPLAT::log(kVomLogTag, KZPLAT::kLogWarning,
                    "VOMCalculator::findSolution stopped at its budget of %u combinations", _searchBudget);
        budgetLeft = false;
        break;
      }
      for (int32_t index : _pool) {
        if (conflictsLevel(solution, index)) continue;
        ++_searchWork;
        Solution grown;
        // assign rather than =: g++ 12 at -O3 warns of a null destination
        // in the inlined copy into the empty vector.
        grown.members.assign(solution.members.begin(), solution.members.end());
        addMember(grown.members, index);
        if (!evaluateInLevel(grown)) continue;
        next.insert(grown);
        if (grown.score > _best.score) _best = grown;
      }
    }
    level = std::move(next);
  }
  _unservedSeen.clear();
  finishSearch();
}

// Searches depth first from one starting combination, the first complete candidate that evaluate
// accepts. With none, _best stays empty and finishSearch decides.
void VOMCalculator::findSolutionEx() {
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOMCalculator::findSolutionEx()");
  _cache.clear();
  Solution seed;
  bool seeded = false;
  for (int32_t index : _complete) {
    Solution solution;
    solution.members.push_back(index);
    if (!evaluate(solution)) continue;
    if (solution.score > _best.score) _best = solution;
    seed = solution;
    seeded = true;
    break;
  }
  if (seeded && !_pool.empty()) {
    int32_t depth = static_cast<int32_t>(_caps[kCodec264].size());
    if (h265InUse()) {
      depth = static_cast<int32_t>(std::max(_caps[kCodec264].size(), _caps[kCodec265].size())) + 1;
    }
    // The limit counts the starting stream, so extend gets one less: at 4, up to three pool
    // entries are added.
    depth = std::min(depth, kDepthSearchLimit);
    Solution start;
    start.members = seed.members;
    extend(depth - 1, _pool.begin(), start);
  }
  finishSearch();
}

// Adds pool entries moving only forward, so that one selection is not tried in several orders. The
// search does not change _pool, so the iterators stay valid while evaluate adds candidates.
void VOMCalculator::extend(int32_t depth, std::set<int32_t>::const_iterator from, const Solution& solution) {
  for (auto it = from; it != _pool.end(); ++it) {
    Solution grown = solution;
    if (!conflictsDepth(grown, *it)) {
      addMember(grown.members, *it);
      // The deeper calls build on grown even when it was rejected, and on its lowered members when
      // evaluate exchanged them.
      if (evaluate(grown) && grown.score > _best.score) _best = grown;
    }
    auto after = std::next(it);
    if (depth >= 2 && after != _pool.end()) extend(depth - 1, after, grown);
  }
}

void VOMCalculator::finishSearch() {
  // Without a usable result the answer is _minStream, unless there are no requests or no
  // bandwidth; then it stays empty.
  if ((_best.score == 0.0 || _best.members.empty()) && _requestCount > 0 && _sendBandwidth > 0) {
    _best.members = {_minStream.index};
  }
  _cache.clear();
}

// Adds the 160x90 stream for the requests prepareRequests set aside, taking bandwidth from the
// largest chosen stream when what is left does not suffice.
void VOMCalculator::completeWith90p(std::set<Stream>& out) const {
  if (_requests90p.empty() || _min90pStream.streamId < 0) return;
  int32_t m = k90pBandwidthCap;
  // One stream serves all these requests, so the smallest sets the bandwidth: 60000 and 100000
  // give 60000.
  for (const SendStreamRequest& request : _requests90p) m = std::min(m, request.bandwidth);
  Stream s90 = _min90pStream;
  s90.bandwidth = std::max(s90.bandwidth, m);
  int64_t total = 0;
  auto largest = out.end();
  for (auto it = out.begin(); it != out.end(); ++it) {
    total += it->bandwidth;
    if (largest == out.end() || it->bandwidth > largest->bandwidth) largest = it;
  }
  if (total + m <= _sendBandwidth || largest == out.end()) {
    out.insert(s90);
    return;
  }
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo,
              "VOM: bandwidth not enough, remodify for 90P. total: %d, 90P: %d, maxBandwidthInStream:%d",
              _sendBandwidth, m, largest->bandwidth);
  // With 1000000 to send, streams of 700000 and 280000 plus 60000 for 160x90 are 40000 over, so
  // the largest drops to 660000.
  const int64_t lowered = largest->bandwidth - (total + m - _sendBandwidth);
  // After the fallback the send bandwidth may not even cover the largest
  // stream: lowering it to 0 or below would hand the encoder no (or, as an
  // unsigned layer bitrate, an enormous) bitrate, so it stays as it is and
  // the 160x90 stream is left out.
  if (lowered <= 0) return;
  // The bandwidth is part of the set's ordering, so a changed copy replaces the entry; it must be
  // taken before erase invalidates the iterator.
  Stream changed = *largest;
  changed.bandwidth = static_cast<int32_t>(lowered);
  out.erase(largest);
  out.insert(changed);
  out.insert(s90);
}

}  // namespace KZSERVICE
