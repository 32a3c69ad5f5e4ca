/*
 * Divides receive bandwidth in bit/s at two scales: splitReceiveBandwidth fills sessions level by
 * level, and allocateTileBandwidth spreads one total over a session's tiles, earlier tiles first.
 * Both price a picture format by a table minimum. ReceiveLevel compares a share with the floor of
 * the tiles and shrinks or drops tiles from the end when it falls short, while
 * keepFundingOfReorder reuses an earlier funding. Apart from the level and its two timers, what
 * must last between calls is held by the caller and passed in.
 */
#include "service/src/layout/ReceiveBandwidth.h"

#include <algorithm>
#include <array>

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/layout/ILayoutResourceManager.h"
#include "service/src/layout/LayoutCalculatorBase.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const receiveBandwidthLogTag = "KZSRV";

// Decides which tiles take part in funding: a zero or negative side or frame rate rules a tile
// out.
bool hasSize(const LayoutElement& tile) {
  return tile._expected.width > 0 && tile._expected.height > 0 && tile._expected.frameRate > 0.0f;
}

void noBandwidth(LayoutElement& tile) {
  tile._state = kLayoutStateNoBandwidth;
  tile._sourceId.clear();
}

// Widened to 64 bits before subtracting, so extreme values cannot overflow; the result is negative
// when the tile already holds more than its upper bandwidth.
int64_t roomToMax(const LayoutElement& tile) {
  return int64_t{tile._expected.upperBandwidth} - tile._expected.bandwidth;
}

// The four ladder steps fill levels 0 to 3, and level 5 takes the sum of the tiles' upper
// bandwidths.
constexpr size_t splitDemandLevels = 6;
constexpr uint32_t lowBandwidthContentLimit = 2048000;
constexpr int32_t expectedMinimumTableKind = 300;

// What a session would need at four quality steps, per session type.
const std::array<VideoCapability, 4> peopleSplitLadder{
    VideoCapability(640, 360, 15.0f), VideoCapability(640, 360, 15.0f), VideoCapability(1280, 720, 15.0f),
    VideoCapability(1920, 1080, 30.0f)};
// Content keeps 1920x1080 on every step and varies the frame rate alone, unlike the people ladder,
// which starts at 640x360.
const std::array<VideoCapability, 4> contentSplitLadder{
    VideoCapability(1920, 1080, 15.0f), VideoCapability(1920, 1080, 15.0f), VideoCapability(1920, 1080, 30.0f),
    VideoCapability(1920, 1080, 30.0f)};

// Returns 0 for an empty format and for one with no table index, so such a tile adds nothing to
// its session's demand.
int64_t splitTableMinimum(BandwidthTableSet* tables, int sessionType, int32_t tableKind, const VideoCapability& cap) {
  if (cap.width == 0 && cap.height == 0 && cap.frameRate == 0.0f) return 0;
  const int resolution = BandwidthTable::resolutionIndex(cap.width, cap.height);
  const int rate = BandwidthTable::frameRateIndex(cap.frameRate);
  if (resolution < 0 || rate < 0) return 0;
  return tables->getMinBandwidth(sessionType, tableKind, resolution, rate);
}

// Sums are built in 64 bits and stored in 32; clamping keeps a large one from wrapping to a
// negative demand. 3,000,000,000 becomes 2,147,483,647.
int32_t clampSplitDemand(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

}  // namespace

// The plans are function statics, built on the first call, so the returned references stay valid
// for later callers. The two differ in `weighted` alone.
const BandwidthPlan& peopleBandwidthPlan(bool weighted) {
  static const std::vector<VideoCapability> steps{{320, 180, 15.0f},   {320, 180, 15.0f},  {640, 360, 15.0f},
                                                  {640, 360, 15.0f},   {1280, 720, 15.0f}, {1280, 720, 15.0f},
                                                  {1280, 720, 30.0f},  {1920, 1080, 15.0f}, {1920, 1080, 30.0f},
                                                  {1920, 1080, 60.0f}};
  static const BandwidthPlan equal{{320, 180, 15.0f}, {640, 360, 15.0f}, 180, steps, false};
  static const BandwidthPlan byHeight{{320, 180, 15.0f}, {640, 360, 15.0f}, 180, steps, true};
  return weighted ? byHeight : equal;
}

const BandwidthPlan& contentBandwidthPlan() {
  // The steps go from low to high. A 1920x1080 tile at 15 qualifies for the four 1280x720 steps
  // because both its sides are larger, then for 1920x1080 at 15, and not for the last one at 30.
  static const BandwidthPlan plan{{1280, 720, 5.0f},
                                  {1920, 1080, 15.0f},
                                  1920,
                                  {{1280, 720, 5.0f},
                                   {1280, 720, 7.5f},
                                   {1280, 720, 15.0f},
                                   {1280, 720, 30.0f},
                                   {1920, 1080, 15.0f},
                                   {1920, 1080, 30.0f}},
                                  false};
  return plan;
}

// Works in three passes over one running remainder: a floor for each sized tile in order, then the
// plan's steps, then the rest by equal or weighted shares. A pass sees only what the earlier ones
// left.
std::vector<LayoutElement> allocateTileBandwidth(std::vector<LayoutElement> tiles, int64_t bandwidth,
                                                 ILayoutResourceManager& resources, const BandwidthPlan& plan,
                                                 const char* logPrefix) {
  if (tiles.empty()) return tiles;
  int64_t remaining = bandwidth;
  if (remaining == 0) {
    // With nothing to share, sized tiles are marked as left out; tiles without a size pass through
    // with their state unchanged.
    for (LayoutElement& tile : tiles) {
      if (hasSize(tile)) noBandwidth(tile);
    }
    return tiles;
  }
  auto minOf = [&resources](const VideoCapability& c, const LayoutElement& tile) {
    return int64_t{resources.getMin(c.width, c.height, c.frameRate, tile._deviceType, tile._minTableKind)};
  };

  bool funded = false;
  for (LayoutElement& tile : tiles) {
    if (!hasSize(tile)) continue;
    const int64_t smallMin = minOf(plan.smallMin, tile);
    const int64_t largeMin = minOf(plan.largeMin, tile);
    const int64_t audio = resources.getAudioBandwidth(tile._deviceType);
    int64_t given = -1;
    // A tall tile that cannot have the large minimum falls back to the small one: with minimums of
    // 600 and 200 and 400 left, it gets 200. Funding at the audio figure is kept for a list of
    // exactly one tile.
    if (tile._expected.height > plan.largeHeightThreshold && remaining >= largeMin) {
      given = largeMin;
    } else if (remaining >= smallMin) {
      given = smallMin;
    } else if (tiles.size() == 1 && remaining >= audio) {
      given = audio;
    }
    // -1 marks a refusal, which keeps it apart from a grant of 0. The loop goes on after it, since
    // a later tile may have a smaller minimum that still fits.
    if (given < 0) {
      noBandwidth(tile);
      continue;
    }
    tile._expected.bandwidth = static_cast<int32_t>(given);
    remaining -= given;
    funded = true;
  }

  if (remaining > 0 && funded) {
    // A step is offered to the whole list before the next one begins, so quality rises across the
    // tiles together and does not go to the first tile in full.
    for (const VideoCapability& step : plan.steps) {
      bool qualifiedOnce = false;
      for (LayoutElement& tile : tiles) {
        const VideoCapability& c = tile._expected;
        const bool qualifies = (step.width == c.width && step.height == c.height && c.frameRate >= step.frameRate) ||
                               (step.width < c.width && step.height < c.height);
        if (!qualifies) {
          // The first tile decides whether a step is offered: if it does not qualify, the step
          // ends for the rest too. Once it has qualified, later tiles that do not are just passed
          // over.
          if (!qualifiedOnce) break;
          continue;
        }
        qualifiedOnce = true;
        int64_t need = minOf(step, tile);
        // `need` is a target and not an addition, capped at the tile's upper bandwidth. A tile
        // holding 350 with a need of 600 gets 250, or 100 if that is all that remains.
        need = std::min<int64_t>(need, c.upperBandwidth);
        if (c.bandwidth > 0 && c.bandwidth < need) {
          const int64_t give = std::min<int64_t>(need - c.bandwidth, remaining);
          tile._expected.bandwidth += static_cast<int32_t>(give);
          remaining -= give;
        }
      }
    }
  }

  if (remaining > 0 && !plan.weighted) {
    int64_t n = static_cast<int64_t>(tiles.size());
    // Shares what is left in rounds. With 900 left and room for 100, 500 and 500, the share is 300
    // and the tiles get 100, 300 and 300; the two counted in n then split the last 200. The test
    // against n keeps the share at 1 or more, so a round cannot be spent handing out zeros.
    while (n > 0 && remaining > 0 && remaining >= n) {
      const int64_t share = remaining / n;
      n = 0;
      for (LayoutElement& tile : tiles) {
        const VideoCapability& c = tile._expected;
        if (c.bandwidth <= 0 || c.bandwidth >= c.upperBandwidth) continue;
        const int64_t room = roomToMax(tile);
        const int64_t give = room < share ? room : share;
        if (room >= share) ++n;
        tile._expected.bandwidth += static_cast<int32_t>(give);
        remaining -= give;
      }
    }
  } else if (remaining > 0) {
    KZPLAT::log(receiveBandwidthLogTag, 2, "%s::calculateExpectedLayout(), veskroom use new logic to alloc bandwidth",
                logPrefix);
    // The weight is the square of the height in whole units of 90: 180 gives 4, 360 gives 16, 720
    // gives 64. A tile lower than 90 weighs 0 and gets nothing here.
    auto weightOf = [](const LayoutElement& tile) {
      const int64_t h = tile._expected.height / 90;
      return h * h;
    };
    int64_t weights = 0;
    for (const LayoutElement& tile : tiles) weights += weightOf(tile);
    for (int round = 0; round < 10 && weights > 0; ++round) {
      // With 1600 left and tiles of 360 and 180, the weights sum to 20 and a unit is 80, so they
      // get 1280 and 320 if they have the room. The first sum covers every tile; later rounds
      // count those still below their upper bandwidth.
      const int64_t unit = remaining / weights;
      size_t full = 0;
      for (LayoutElement& tile : tiles) {
        const VideoCapability& c = tile._expected;
        if (c.bandwidth < 1 || c.bandwidth >= c.upperBandwidth) {
          ++full;
          continue;
        }
        const int64_t give = std::min<int64_t>(roomToMax(tile), weightOf(tile) * unit);
        tile._expected.bandwidth += static_cast<int32_t>(give);
        remaining -= give;
        if (tile._expected.bandwidth >= tile._expected.upperBandwidth) ++full;
      }
      weights = 0;
      for (const LayoutElement& tile : tiles) {
        if (tile._expected.bandwidth > 0 && tile._expected.bandwidth < tile._expected.upperBandwidth) {
          weights += weightOf(tile);
        }
      }
      // Stops when a unit would be worth 1 or less, or when no tile can take more; the round limit
      // bounds the loop in other cases.
      if (weights >= remaining || weights == 0 || full == tiles.size()) break;
    }
  }
  return tiles;
}

bool keepFundingOfReorder(std::vector<LayoutElement>& tiles, int64_t bandwidth, const TileFunding& last) {
  if (bandwidth != last.bandwidth || tiles.size() != last.asked.size() || last.asked.size() != last.funded.size()) {
    return false;
  }
  const uint32_t all = VideoCapability::kFormat | VideoCapability::kBandwidth | VideoCapability::kLowerBandwidth |
                       VideoCapability::kUpperBandwidth;
  std::vector<size_t> from(tiles.size());
  // Pairs tiles one to one: two identical tiles must match two separate entries, not the same one
  // twice.
  std::vector<bool> taken(tiles.size(), false);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const LayoutElement& tile = tiles[i];
    bool found = false;
    for (size_t j = 0; j < last.asked.size() && !found; ++j) {
      const LayoutElement& asked = last.asked[j];
      if (taken[j] || asked._pid != tile._pid || asked._deviceType != tile._deviceType ||
          asked._minTableKind != tile._minTableKind || !asked._expected.equals(tile._expected, all) ||
          asked._expected.id != tile._expected.id) {
        continue;
      }
      taken[j] = found = true;
      from[i] = j;
    }
    if (!found) return false;
  }
  // Writing starts only after the whole list has matched, which is what leaves the tiles as they
  // were on a false return.
  for (size_t i = 0; i < tiles.size(); ++i) {
    const LayoutElement& funded = last.funded[from[i]];
    tiles[i]._expected.bandwidth = funded._expected.bandwidth;
    // Only a tile that the funding itself left out is marked. One that had been asked in that
    // state already keeps the state it comes with.
    if (funded._state == kLayoutStateNoBandwidth && last.asked[from[i]]._state != kLayoutStateNoBandwidth) {
      noBandwidth(tiles[i]);
    }
  }
  return true;
}

uint32_t expectedTileMinimum(BandwidthTableSet* tables, int32_t sessionType, const LayoutElement& tile,
                             const SplitRules& rules) {
  if (sessionType == 1) return static_cast<uint32_t>(tables->getMinBandwidth(1, expectedMinimumTableKind, 2, 1));
  if (sessionType != 0) return 0;
  // A tile left out for bandwidth: counted, it would hold the downlink
  // estimate at the floor of the layout that did not fit.
  if (tile._state == kLayoutStateNoBandwidth && !hasSize(tile)) return 0;
  const VideoCapability peopleLarge(640, 360, 15.0f);
  const VideoCapability peopleSmall(320, 180, 15.0f);
  // Starts from the lowest table index the rules allow and raises it to 1 or 2 when the tile is
  // not below 320x180 or 640x360 at 15.
  int resolution = rules.peopleMinimumFrom160x90 ? 0 : 1;
  if (!tile._expected.lessThan(peopleLarge)) {
    resolution = 2;
  } else if (!tile._expected.lessThan(peopleSmall)) {
    resolution = 1;
  }
  return static_cast<uint32_t>(tables->getMinBandwidth(0, expectedMinimumTableKind, resolution, 3));
}

std::vector<LayoutElement> ReceiveLevel::apply(std::vector<LayoutElement> tiles, int level,
                                               ILayoutResourceManager& resources) {
  if (level <= 0) return tiles;
  const VideoCapability small(320, 180, 15.0f);
  // Level 1 drops nothing, so level 3 over four sized tiles drops the last two and limits the
  // first two. Tiles without a size do not use up a drop.
  int dropping = level - 1;
  for (auto tile = tiles.rbegin(); tile != tiles.rend(); ++tile) {
    if (!hasSize(*tile)) continue;
    if (dropping > 0) {
      --dropping;
      // Blanking the expectation as well as the state makes hasSize false, which is what lets
      // expectedTileMinimum count the dropped tile as 0.
      tile->_expected = VideoCapability();
      noBandwidth(*tile);
      continue;
    }
    if (!small.lessThan(tile->_expected)) continue;
    VideoCapability cap = small;
    // The frame rate is lowered but not raised: a 640x360 tile at 7.5 becomes 320x180 at 7.5. The
    // id is carried over because `cap` starts as a copy of the small format.
    cap.frameRate = std::min(tile->_expected.frameRate, small.frameRate);
    cap.id = tile->_expected.id;
    tile->_expected = LayoutCalculator::withTableBandwidth(&resources, cap, tile->_deviceType, tile->_maxTableKind,
                                                           tile->_maxTableKind == 300);
  }
  return tiles;
}

// Equals the number of sized tiles, since level n drops n - 1: four tiles allow level 4, which
// leaves the first. An empty list gives 0.
int ReceiveLevel::deepest(const std::vector<LayoutElement>& tiles) {
  return static_cast<int>(std::count_if(tiles.begin(), tiles.end(), hasSize));
}

// Moves by one step at most per call, apart from the clamp to the deepest level. nowMs must not
// run backwards: the dwell is an unsigned difference, and an earlier time would wrap to a huge one
// and trigger the step.
bool ReceiveLevel::update(uint32_t share, int deepestLevel, const std::function<uint32_t(int)>& need,
                          uint64_t nowMs) {
  const int before = _level;
  // Fewer tiles may have lowered the limit since the last call. The clamp waits for no dwell and
  // counts as a change of level.
  _level = std::min(_level, deepestLevel);
  auto isShort = [&] {
    // With a floor of 1,000,000 at level 0, a share of 1,100,000 is short, being under 1,150,000.
    // From level 1 down the share must fall below the floor itself.
    return share != 0 && _level < deepestLevel && share < need(_level) * (_level == 0 ? kShortRatio : kDropRatio);
  };
  // Measured against the level above: if that needs 1,000,000, the share must reach 1,250,000.
  auto roomy = [&] { return share != 0 && _level > 0 && share >= need(_level - 1) * kRoomRatio; };
  // Each condition counts from when it began; after a step, from the step.
  auto track = [nowMs](std::optional<uint64_t>& since, bool holds) {
    if (!holds) {
      since.reset();
    } else if (!since) {
      since = nowMs;
    }
  };
  track(_shortSince, isShort());
  track(_roomySince, roomy());
  // Leaving level 0 has no dwell and happens in the call that finds the share short. The short
  // test comes first, so it wins when both dwells have passed.
  if (_shortSince && nowMs - *_shortSince >= (_level == 0 ? 0 : kDropDwellMs)) {
    ++_level;
  } else if (_roomySince && nowMs - *_roomySince >= kUpDwellMs) {
    --_level;
  }
  if (_level == before) return false;
  // Both timers restart against the new level, so time gathered at the old one cannot trigger a
  // second step early, and pending() is right as soon as this returns.
  _shortSince.reset();
  _roomySince.reset();
  track(_shortSince, isShort());
  track(_roomySince, roomy());
  KZPLAT::log(receiveBandwidthLogTag, 2, "receive level %d -> %d, share %u, need %u", before, _level, share,
              need(_level));
  return true;
}

void splitReceiveBandwidth(uint32_t total, std::vector<SplitSession>& sessions, const SplitRules& rules,
                           BandwidthTableSet* tables, uint32_t& reportedMin, uint32_t& reportedMax,
                           const std::function<void(uint32_t, uint32_t)>& report) {
  struct Demand {
    std::array<int32_t, splitDemandLevels> level{};
    int64_t allocation = 0;
  };
  std::vector<Demand> demands(sessions.size());
  struct {
    uint32_t min = 0;
    uint32_t max = 0;
  } expected;
  for (size_t s = 0; s < sessions.size(); ++s) {
    const SplitSession& session = sessions[s];
    Demand& demand = demands[s];
    const int32_t type = session.sessionType;
    if (type == 0 || type == 1) {
      const auto& ladder = type == 0 ? peopleSplitLadder : contentSplitLadder;
      for (size_t step = 0; step < ladder.size(); ++step) {
        int64_t sum = 0;
        for (const LayoutElement& tile : session.tiles) {
          // A tile below the step is priced at its own format, so a step does not ask for more
          // than the tile wants.
          const VideoCapability& used = tile._expected.lessThan(ladder[step]) ? tile._expected : ladder[step];
          sum += splitTableMinimum(tables, type, tile._minTableKind, used);
        }
        demand.level[step] = clampSplitDemand(sum);
      }
    }
    int64_t full = 0;
    for (const LayoutElement& tile : session.tiles) {
      full += tile._expected.upperBandwidth;
      if (session.wantedMax == 0) expected.max += static_cast<uint32_t>(tile._expected.upperBandwidth);
      expected.min += expectedTileMinimum(tables, type, tile, rules);
    }
    expected.max += session.wantedMax;
    demand.level[5] = clampSplitDemand(full);
  }

  // Levels are cumulative targets, content served before people at each.
  int64_t remainder = total;
  for (size_t level = 0; level < splitDemandLevels; ++level) {
    for (int type : {1, 0}) {
      for (size_t s = 0; s < sessions.size(); ++s) {
        if (sessions[s].sessionType != type) continue;
        Demand& demand = demands[s];
        // Levels are targets, so a session gets just the difference. With 2000 in total, content
        // targets of 800 then 1500 and people targets of 300 then 900, the first level gives 800
        // and 300, the next 700 to content and the last 200 to people.
        const int64_t diff = int64_t{demand.level[level]} - demand.allocation;
        if (diff <= 0) continue;
        const int64_t give = std::min(diff, remainder);
        demand.allocation += give;
        remainder -= give;
      }
    }
  }

  auto indexOf = [&sessions](int32_t sessionId) -> int {
    for (size_t s = 0; s < sessions.size(); ++s) {
      if (sessions[s].sessionId == sessionId) return static_cast<int>(s);
    }
    return -1;
  };
  const int people = indexOf(0);
  const int content = indexOf(1);
  auto logged = [&demands](int index) { return index >= 0 ? static_cast<uint32_t>(demands[index].allocation) : 0u; };
  if (!rules.quiet) {
    KZPLAT::log(receiveBandwidthLogTag, 2, "%s: bwsplit result t:%u, p:%u, c:%u", rules.logPrefix, total,
                logged(people), logged(content));
  }

  // Replaces the level split below the limit when content was given something: 1,000,000 becomes
  // 800,000 for content and 200,000 for people. The limit also keeps the products well inside 32
  // bits.
  if (SDKSettingsManager::getInstance().settings().get<bool>(SettingsKey::enableLowBandwidthContentPrefer) &&
      total < lowBandwidthContentLimit && content >= 0 && demands[content].allocation > 0) {
    if (people >= 0) demands[people].allocation = total * 2 / 10;
    demands[content].allocation = total * 8 / 10;
    if (!rules.quiet) {
      KZPLAT::log(receiveBandwidthLogTag, 2, "%s: bwsplit result for low bandwidth content prefer. t:%u, p:%u, c:%u",
                  rules.logPrefix, total, logged(people), logged(content));
    }
  }

  // The cast loses nothing: an allocation starts at 0, grows by positive amounts and cannot exceed
  // `total`.
  for (size_t s = 0; s < sessions.size(); ++s) sessions[s].allocation = static_cast<uint32_t>(demands[s].allocation);

  // A quiet split leaves the reported values alone too, so a trial cannot use up a change that the
  // next real split has to report.
  if (!rules.quiet && (expected.max != reportedMax || expected.min != reportedMin)) {
    KZPLAT::log(receiveBandwidthLogTag, 2, "%s: update expected bandwidth min:%u -> %u, max:%u -> %u", rules.logPrefix,
                reportedMin, expected.min, reportedMax, expected.max);
    if (report) report(expected.min, expected.max);
    reportedMin = expected.min;
    reportedMax = expected.max;
  }
}

}  // namespace KZSERVICE
