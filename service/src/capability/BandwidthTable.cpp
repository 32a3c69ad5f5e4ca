/*
 * Answers how much video bandwidth a resolution and frame rate need at least and at most, and at
 * which level, and picks the table that suits a session. Static grids list the offered formats; a
 * BandwidthTable finds the recipe for its type and encoder framework, copies the recipe's grid
 * into arrays indexed by cell, and applies the recipe's change. BandwidthTableSet owns the tables
 * of a normal and a high-bandwidth variant and chooses between them by the current setting at each
 * lookup. It is created once per process under a lock. Rebuilding an entry destroys the old table,
 * so pointers taken from the set must not be kept across a rebuild.
 */
#include "service/src/capability/BandwidthTable.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/capability/CapabilitySupport.h"

namespace KZSERVICE {

namespace {

// A table keeps this name when no recipe fits, for example type 2 with encoder framework 3.
const char kUnknownTableName[] = "kBwTableTypeUnknown";

struct AxisResolution {
  int width;
  int height;
};
// The position on the axis is the resolution half of a cell number, so the order must agree with
// the kRes values and with the maxFrameRateIndex lists.
const AxisResolution kResolutionAxis[BandwidthTable::kAxisSize] = {
    {160, 90}, {320, 180}, {640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}};
// Ascending order matters, since a greater index is taken to mean a faster rate. Each value has an
// exact float form, which lets frameRateIndex compare with equality.
const float kFrameRateAxis[BandwidthTable::kAxisSize] = {3.75f, 5.0f, 7.5f, 15.0f, 30.0f, 60.0f};

// Resolution and frame-rate indexes of the formats the tables name.
enum : int { kRes90 = 0, kRes180 = 1, kRes360 = 2, kRes720 = 3, kRes1080 = 4, kRes2160 = 5 };
enum : int { kFps5 = 1, kFps7_5 = 2, kFps15 = 3, kFps30 = 4, kFps60 = 5 };

// Rows are resolutions and columns frame rates: with six positions per axis, 1280x720 at 30 is 3 *
// 6 + 4 = 22. Dividing by the axis size gives the resolution back, the remainder the frame rate.
constexpr int bandwidthCellOf(int resolution, int frameRate) { return resolution * BandwidthTable::kAxisSize + frameRate; }

}  // namespace

// The offered formats of one table in both variants; every cell not listed
// offers nothing.
struct BandwidthTable::Grid {
  // Bandwidths are in bit/s. The minimum and the level serve both variants; only the maximum has a
  // separate high figure.
  struct Row {
    int resolution;
    int frameRate;
    int32_t minBandwidth;
    int32_t maxBandwidth;
    int32_t maxBandwidthHigh;
    int32_t level;
  };
  std::vector<Row> rows;
  // The fastest offered frame-rate index of each resolution, -1 for none. It is not derived from
  // the rows, so both must be edited together: the first OMX grid lists 640x360 at 30 with zero
  // bandwidth and still stops at index 3.
  std::array<int32_t, kAxisSize> maxFrameRateIndex;
};

namespace {

using Grid = BandwidthTable::Grid;

// People receive, the high table (type 0).
const Grid kPeopleRecvHigh = {
    {
        {kRes90, kFps15, 0, 0, 0, 2},
        {kRes180, kFps15, 80000, 450000, 450000, 2},
        {kRes360, kFps15, 128000, 850000, 1000000, 2},
        {kRes360, kFps30, 512000, 1000000, 1000000, 2},
        {kRes720, kFps15, 512000, 1200000, 1500000, 2},
        {kRes720, kFps30, 1000000, 2000000, 3000000, 2},
        {kRes1080, kFps15, 728000, 1500000, 2000000, 1},
        {kRes1080, kFps30, 1000000, 2500000, 4000000, 2},
        {kRes1080, kFps60, 2000000, 5000000, 8000000, 3},
        {kRes2160, kFps30, 4000000, 8000000, 8000000, 3},
    },
    {3, 3, 4, 4, 5, 4}};

// The same grid with some rows replaced (matched by format) or added.
Grid gridWithRows(const Grid& base, const std::vector<Grid::Row>& rows) {
  // Runs while the globals are initialized, in their order of definition, so a base grid has to
  // stand above the grids made from it. The copy keeps the base's maxFrameRateIndex, which new
  // rows do not extend.
  Grid grid = base;
  for (const Grid::Row& row : rows) {
    auto same = std::find_if(grid.rows.begin(), grid.rows.end(), [&row](const Grid::Row& r) {
      return r.resolution == row.resolution && r.frameRate == row.frameRate;
    });
    if (same != grid.rows.end()) {
      *same = row;
    } else {
      grid.rows.push_back(row);
    }
  }
  return grid;
}

// People receive, the normal table (type 1): lower maxima at 320x180 and
// 640x360 at 15 frames per second.
const Grid kPeopleRecvNormal = gridWithRows(kPeopleRecvHigh, {
                                                                 {kRes180, kFps15, 80000, 256000, 256000, 2},
                                                                 {kRes360, kFps15, 128000, 450000, 450000, 2},
                                                             });

// Content receive (types 5 and 6) and content send H.264.
const Grid kContent = {
    {
        {kRes720, kFps5, 128000, 500000, 800000, 1},
        {kRes720, kFps7_5, 256000, 1000000, 1000000, 1},
        {kRes720, kFps15, 512000, 1200000, 1500000, 2},
        {kRes720, kFps30, 728000, 2000000, 3000000, 2},
        {kRes1080, kFps15, 512000, 1500000, 2000000, 1},
        {kRes1080, kFps30, 728000, 2500000, 3500000, 2},
    },
    {-1, -1, -1, 4, 4, -1}};

// People send H.264, software encoder: the high people receive table with
// another 320x180 high maximum and more room at 640x360 and 30 frames per
// second. The Intel and VideoToolbox tables are this one with changes.
const Grid kPeopleSendSoftware = gridWithRows(kPeopleRecvHigh, {
                                                                   {kRes180, kFps15, 80000, 450000, 480000, 2},
                                                                   {kRes360, kFps30, 420000, 1500000, 1500000, 2},
                                                               });

// People send H.264, OMX encoder. In both OMX tables the high variant has
// the lower 320x180 maximum.
const Grid kPeopleSendOmx = {
    {
        {kRes90, kFps15, 0, 0, 0, 2},
        {kRes180, kFps15, 80000, 512000, 480000, 2},
        {kRes360, kFps15, 128000, 850000, 1000000, 2},
        {kRes360, kFps30, 0, 0, 0, 2},
        {kRes720, kFps15, 384000, 1200000, 1200000, 2},
        {kRes720, kFps30, 768000, 2000000, 2000000, 2},
        {kRes1080, kFps15, 728000, 1500000, 1500000, 2},
        {kRes1080, kFps30, 1000000, 2500000, 2500000, 2},
        {kRes1080, kFps60, 2000000, 5000000, 5000000, 2},
        {kRes2160, kFps30, 4000000, 8000000, 8000000, 3},
    },
    {3, 3, 3, 4, 5, 4}};

// People send H.264, OMX encoder of the designated machine types.
const Grid kPeopleSendOmxSecond = {
    {
        {kRes90, kFps15, 0, 0, 0, 2},
        {kRes180, kFps15, 80000, 512000, 480000, 2},
        {kRes360, kFps15, 192000, 850000, 1000000, 2},
        {kRes720, kFps15, 512000, 1200000, 1200000, 2},
        {kRes720, kFps30, 1000000, 2000000, 2000000, 2},
        {kRes1080, kFps15, 1200000, 2000000, 2000000, 2},
        {kRes1080, kFps30, 1500000, 2500000, 2500000, 2},
        {kRes1080, kFps60, 2000000, 5000000, 5000000, 2},
    },
    {3, 3, 3, 4, 5, -1}};

// People send H.265, software encoder, the same in both variants.
const Grid kPeopleSend265 = {
    {
        {kRes180, kFps15, 20000, 250000, 250000, 2},
        {kRes360, kFps15, 90000, 600000, 600000, 2},
        {kRes360, kFps30, 250000, 1200000, 1200000, 2},
        {kRes720, kFps15, 180000, 900000, 900000, 2},
        {kRes720, kFps30, 380000, 1800000, 1800000, 2},
        {kRes1080, kFps15, 512000, 1200000, 1200000, 1},
        {kRes1080, kFps30, 815000, 2300000, 2300000, 2},
        {kRes1080, kFps60, 1500000, 4500000, 4500000, 3},
        {kRes2160, kFps30, 2000000, 5000000, 5000000, 3},
    },
    {-1, 3, 4, 4, 5, 4}};

// Content send H.265, software encoder, the same in both variants.
const Grid kContentSend265 = {
    {
        {kRes720, kFps5, 90000, 400000, 400000, 1},
        {kRes720, kFps7_5, 180000, 450000, 450000, 1},
        {kRes720, kFps15, 360000, 900000, 900000, 2},
        {kRes720, kFps30, 512000, 1800000, 1800000, 2},
        {kRes1080, kFps15, 360000, 1200000, 1200000, 1},
        {kRes1080, kFps30, 512000, 2300000, 2300000, 2},
    },
    {-1, -1, -1, 4, 4, -1}};

// What a table type and encoder framework are built from: a grid, the
// changes made to it, the name.
enum class GridChange {
  kNone,
  kIntel,                     // 640x360 at 30 from 400 kbit/s, 1080p60 and 2160p30 at level 2
  kVideoToolbox,              // levels by frame rate and encoder flag
  kVideoToolboxWithout2160,   // and no 3840x2160
  kOmxSecondByMachineType,    // the second OMX grid for the designated machine types
};
// Used by the receive types, which never select an encoder framework.
constexpr int kAnyEncoder = -1;
// The constructor takes the first recipe whose type and encoder framework both fit. Framework 0
// goes with the software tables, 1 with OMX, 2 with Intel and 4 with VideoToolbox.
struct TableRecipe {
  int type;
  int encoderKind;
  const Grid* grid;
  GridChange change;
  const char* name;
};
// Several recipes share a grid: an edit to kContent reaches both content receive types and all
// H.264 content send tables. Differences between frameworks therefore belong in a GridChange, not
// in the shared grid.
const TableRecipe kTableRecipes[] = {
    {0, kAnyEncoder, &kPeopleRecvHigh, GridChange::kNone, "kBWTablePeopleRecvHigh"},
    {1, kAnyEncoder, &kPeopleRecvNormal, GridChange::kNone, "kBWTablePeopleRecvNormal"},
    {5, kAnyEncoder, &kContent, GridChange::kNone, "kBWTableContentRecvHigh"},
    {6, kAnyEncoder, &kContent, GridChange::kNone, "kBWTableContentRecvNormal"},
    {2, 0, &kPeopleSendSoftware, GridChange::kNone, "kBWTablePeopleSend Software"},
    {2, 1, &kPeopleSendOmx, GridChange::kOmxSecondByMachineType, "kBWTablePeopleSend OMX"},
    {2, 2, &kPeopleSendSoftware, GridChange::kIntel, "kBWTablePeopleSend Intel"},
    {2, 4, &kPeopleSendSoftware, GridChange::kVideoToolbox, "kBWTablePeopleSend VideoToolbox"},
    {7, 0, &kContent, GridChange::kNone, "kBWTableContentSendSoftware"},
    {7, 2, &kContent, GridChange::kNone, "kBWTableContentSend Intel"},
    {7, 4, &kContent, GridChange::kVideoToolbox, "kBWTableContentSend VideoToolbox"},
    {9, 0, &kPeopleSend265, GridChange::kNone, "kBWTablePeopleSend Software265"},
    {9, 4, &kPeopleSend265, GridChange::kVideoToolboxWithout2160, "kBWTablePeopleSend VideoToolbox265"},
    {10, 0, &kContentSend265, GridChange::kNone, "kBWTableContentSend Software265"},
    {10, 4, &kContentSend265, GridChange::kVideoToolbox, "kBWTableContentSend VideoToolbox Software265"},
};

// Send types come in pairs by codec: 2 and 9 for people, 7 and 10 for content, H.264 first and
// H.265 second.
bool isPeopleSendType(int type) { return type == 2 || type == 9; }
bool isContentSendType(int type) { return type == 7 || type == 10; }

}  // namespace

// Settles the codec and encoder framework first, because they decide which recipe fits, then fills
// the arrays from that recipe. The settings and the engine's choice are read only here, so a later
// change shows once the table is built anew.
BandwidthTable::BandwidthTable(int type, bool highBandwidth) : _name(kUnknownTableName) {
  // -1 says that a resolution is not offered at any frame rate; it remains for all of them when no
  // recipe fits.
  _maxFrameRateIndex.fill(-1);
  if (type == 0 || type == 1 || type == 5 || type == 6) {
    // Receive tables: no codec, no encoder.
  } else if (isPeopleSendType(type) || isContentSendType(type)) {
    // Must be set before the encoder is selected, since both select methods ask the engine for
    // this codec's framework.
    _codec = (type == 2 || type == 7) ? 264 : 265;
    if (isPeopleSendType(type)) {
      selectEncoderKind();
    } else {
      selectContentEncoderKind();
    }
  } else {
    // If the assertion lets execution go on, no recipe fits this type and nothing is filled in.
    KZPLAT_ASSERT(false);
  }

  for (const TableRecipe& recipe : kTableRecipes) {
    if (recipe.type != type || (recipe.encoderKind != kAnyEncoder && recipe.encoderKind != _encoderKind)) continue;
    const Grid* grid = recipe.grid;
    // Decided before the grid is copied. An exact match with either listed machine type swaps in
    // the second OMX grid, which among other things offers no 3840x2160.
    if (recipe.change == GridChange::kOmxSecondByMachineType) {
      const std::string machineType = capabilitySettings().getString(SettingsKey::KEY_VESK_MACHINE_TYPE);
      KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "VeskMachineType = %s", machineType.c_str());
      if (machineType == kOmxSecondTableMachineTypes[0] || machineType == kOmxSecondTableMachineTypes[1]) {
        grid = &kPeopleSendOmxSecond;
      }
    }
    // The grid goes in first because the changes below overwrite single cells of it.
    fillTables(*grid, highBandwidth);
    switch (recipe.change) {
      case GridChange::kIntel:
        // These replace the software grid's minimum of 420000 and its two levels of 3.
        _minBandwidth[bandwidthCellOf(kRes360, kFps30)] = 400000;
        _level[bandwidthCellOf(kRes1080, kFps60)] = 2;
        _level[bandwidthCellOf(kRes2160, kFps30)] = 2;
        break;
      case GridChange::kVideoToolboxWithout2160: {
        const int cell = bandwidthCellOf(kRes2160, kFps30);
        // The figures and the frame-rate limit go together, or 3840x2160 would still seem to be
        // offered at 30. This has to precede applyVideoToolboxLevels, which passes over level 0
        // and would otherwise give the cell a level.
        _minBandwidth[cell] = _maxBandwidth[cell] = _level[cell] = 0;
        _maxFrameRateIndex[kRes2160] = -1;
        applyVideoToolboxLevels();
        break;
      }
      case GridChange::kVideoToolbox:
        applyVideoToolboxLevels();
        break;
      default:
        break;
    }
    _name = recipe.name;
    // Stops at the first fitting recipe, so a second one for the same pair would never be used.
    break;
  }
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "BWT: construct table %p, type=%s", static_cast<void*>(this),
              _name.c_str());
}

BandwidthTable::~BandwidthTable() = default;

// Writes only the cells the grid lists. For people receive at 1280x720 and 30 the maximum is
// 2000000 in the normal variant and 3000000 in the high one, with the same minimum of 1000000.
void BandwidthTable::fillTables(const Grid& grid, bool highBandwidth) {
  for (const Grid::Row& row : grid.rows) {
    const int cell = bandwidthCellOf(row.resolution, row.frameRate);
    _minBandwidth[cell] = row.minBandwidth;
    _maxBandwidth[cell] = highBandwidth ? row.maxBandwidthHigh : row.maxBandwidth;
    _level[cell] = row.level;
  }
  _maxFrameRateIndex = grid.maxFrameRateIndex;
  // The same audio figure for each filled table, whatever its type; getAudioBandwidth of the set
  // relies on that.
  _audioBandwidth = kAudioBandwidth;
}

// The framework's value becomes the key that recipes are matched by; its flag matters later, for
// the VideoToolbox levels.
void BandwidthTable::selectEncoderKind() {
  KZME::EncoderFramework framework;
  KZME::EngineConfig::getInstance().getEncoderFramework(_codec, framework);
  _encoderKind = framework.value;
  _encoderFlag = framework.flag;
}

// Content is encoded in software unless the setting reads exactly "1" or "true"; an absent key
// counts as "false". People send has no such switch and takes the engine's framework as it comes.
void BandwidthTable::selectContentEncoderKind() {
  _encoderKind = 0;
  SDKSettings& settings = capabilitySettings();
  const std::string enabled =
      settings.hasKey(SettingsKey::enableContentHwEnc) ? settings.getString(SettingsKey::enableContentHwEnc) : "false";
  if (enabled != "1" && enabled != "true") return;
  KZME::EncoderFramework framework;
  KZME::EngineConfig::getInstance().getEncoderFramework(_codec, framework);
  // Other frameworks, 1 included, stay at 0, because no content recipe is listed for them.
  if (framework.value == 2 || framework.value == 4) {
    _encoderKind = framework.value;
    _encoderFlag = framework.flag;
  }
}

// Overwrites the grid's levels by frame rate alone: up to 15 gives 1, while 30 and 60 give 2 with
// the encoder flag and 1 without it. Cell 22 has the remainder 4, which is 30 frames per second,
// so the flag decides.
void BandwidthTable::applyVideoToolboxLevels() {
  for (int cell = 0; cell < kCellCount; ++cell) {
    // Level 0 marks a format that is not offered; giving it a level would make it look available.
    if (_level[cell] == 0) continue;
    _level[cell] = (cell % kAxisSize) <= kFps15 ? 1 : (_encoderFlag ? 2 : 1);
  }
}

// Guards each array access by cell. When the assertion returns, the getters answer 0 and setCell
// changes nothing.
bool BandwidthTable::validCell(int cell) const {
  if (cell >= 0 && cell < kCellCount) return true;
  KZPLAT_ASSERT(false);
  return false;
}

int BandwidthTable::getMinBandwidth(int cell) { return validCell(cell) ? _minBandwidth[cell] : 0; }

int BandwidthTable::getMaxBandwidth(int cell) { return validCell(cell) ? _maxBandwidth[cell] : 0; }

int BandwidthTable::getLevel(int cell) { return validCell(cell) ? _level[cell] : 0; }

// -1 stands both for a resolution that is not offered and for an index outside the axis.
int BandwidthTable::getMaxFrameRateIndex(int resolutionIndex) {
  if (resolutionIndex < 0 || resolutionIndex >= kAxisSize) {
    KZPLAT_ASSERT(false);
    return -1;
  }
  return _maxFrameRateIndex[resolutionIndex];
}

// Only ever raises figures. In the normal people receive table, 2500000 for cell 22 lifts the
// minimum from 1000000 and the maximum from 2000000 to 2500000, and leaves the level at 2. The
// change lasts until the table is rebuilt.
void BandwidthTable::setCell(int cell, int bandwidth) {
  if (!validCell(cell)) return;
  if (_minBandwidth[cell] < bandwidth) _minBandwidth[cell] = bandwidth;
  if (_maxBandwidth[cell] < bandwidth) _maxBandwidth[cell] = bandwidth;
  if (_level[cell] < 2) _level[cell] = 2;
  // Without this a cell newly opened above the resolution's fastest rate would stay beyond the
  // limit that getMaxFrameRateIndex reports.
  int32_t& fastest = _maxFrameRateIndex[cell / kAxisSize];
  if (fastest < cell % kAxisSize) fastest = cell % kAxisSize;
}

int BandwidthTable::resolutionWidth(int index) {
  if (index < 0 || index >= kAxisSize) {
    KZPLAT_ASSERT(false);
    return 0;
  }
  return kResolutionAxis[index].width;
}

int BandwidthTable::resolutionHeight(int index) {
  if (index < 0 || index >= kAxisSize) {
    KZPLAT_ASSERT(false);
    return 0;
  }
  return kResolutionAxis[index].height;
}

float BandwidthTable::frameRate(int index) {
  if (index < 0 || index >= kAxisSize) {
    KZPLAT_ASSERT(false);
    return 0.0f;
  }
  return kFrameRateAxis[index];
}

// Both sides must match exactly, so 360x640 is not found although 640x360 is. The -1 is outside
// the axis and is turned away by the methods that take an index.
int BandwidthTable::resolutionIndex(int width, int height) {
  for (int i = 0; i < kAxisSize; ++i) {
    if (kResolutionAxis[i].width == width && kResolutionAxis[i].height == height) return i;
  }
  KZPLAT_ASSERT(false);
  return -1;
}

// Nothing is rounded to the nearest rate: 29.97 does not count as 30 and gives -1.
int BandwidthTable::frameRateIndex(float framesPerSecond) {
  for (int i = 0; i < kAxisSize; ++i) {
    if (kFrameRateAxis[i] == framesPerSecond) return i;
  }
  KZPLAT_ASSERT(false);
  return -1;
}

// --- BandwidthTableSet -------------------------------------------------------

namespace {

// What buildEntry passes to the table's constructor; the position in kEntries is the entry number
// used throughout the set.
struct EntrySpec {
  int type;
  bool highBandwidth;
};
// Entries 0..7 are the normal variant, 8..13 the high-bandwidth one.
const EntrySpec kEntries[] = {{0, false}, {1, false}, {5, false}, {6, false}, {2, false},
                              {7, false}, {9, false}, {10, false}, {0, true}, {1, true},
                              {5, true},  {6, true},  {2, true},  {7, true}};
// Added to an offset below to reach the same table in the high variant. That variant ends after
// content send, so the two H.265 offsets must be used without it: 8 + 6 would lie past the last
// entry, 13.
constexpr int kHighVariantFirst = 8;
// Offsets inside a variant.
constexpr int kPeopleRecvHighEntry = 0;
constexpr int kPeopleRecvNormalEntry = 1;
constexpr int kContentRecvHighEntry = 2;
constexpr int kContentRecvNormalEntry = 3;
constexpr int kPeopleSendEntry = 4;
constexpr int kContentSendEntry = 5;
constexpr int kPeopleSend265Entry = 6;
constexpr int kContentSend265Entry = 7;

// Session type 1 is content; all other values are treated as people.
bool isContentSession(int sessionType) { return sessionType == 1; }

}  // namespace

// Returns the existing set or builds it with the lock held, so two threads cannot both build one.
// The constructor must not ask for the instance, as it would wait for the same mutex. The slot
// keeps ownership.
BandwidthTableSet* BandwidthTableSet::createInstance() {
  ProcessWideSlot<BandwidthTableSet>& slot = processWideSlot<BandwidthTableSet>();
  std::lock_guard<std::mutex> lock(slot.lock);
  if (!slot.object) slot.object.reset(new BandwidthTableSet());
  return slot.object.get();
}

// Expects createInstance to have run before; if not, it asserts and then creates the set all the
// same.
BandwidthTableSet* BandwidthTableSet::getInstance() {
  {
    // The inner scope releases the mutex before createInstance locks it again; a std::mutex must
    // not be locked twice by one thread.
    ProcessWideSlot<BandwidthTableSet>& slot = processWideSlot<BandwidthTableSet>();
    std::lock_guard<std::mutex> lock(slot.lock);
    if (slot.object) return slot.object.get();
  }
  KZPLAT_ASSERT(false);
  return createInstance();
}

// Destroys the set with its tables, so pointers obtained earlier are dead and the next
// createInstance starts from the current settings.
void BandwidthTableSet::resetForTest() {
  ProcessWideSlot<BandwidthTableSet>& slot = processWideSlot<BandwidthTableSet>();
  std::lock_guard<std::mutex> lock(slot.lock);
  slot.object.reset();
}

BandwidthTableSet::BandwidthTableSet() { rebuildAll(); }

BandwidthTableSet::~BandwidthTableSet() = default;

// The old table is gone before the new one is made. Table pointers handed out for this entry
// become invalid, and figures raised with setCell are lost.
void BandwidthTableSet::buildEntry(int entry) {
  _tables[entry].reset();
  _tables[entry] = std::make_unique<BandwidthTable>(kEntries[entry].type, kEntries[entry].highBandwidth);
}

void BandwidthTableSet::rebuildAll() {
  for (std::unique_ptr<BandwidthTable>& table : _tables) table.reset();
  // Each entry number also indexes kEntries, so kEntryCount must not exceed its 14 elements.
  for (int entry = 0; entry < kEntryCount; ++entry) buildEntry(entry);
}

// Read anew at each lookup. Since the tables of both variants are always built, switching the
// setting needs no rebuild.
bool BandwidthTableSet::highBandwidthEnabled() {
  return capabilitySettings().get<bool>(SettingsKey::enableHighBandwidth);
}

// Renews just the H.264 send table of the variant in force, for example entry 8 + 5 = 13 for
// content with high bandwidth on. The other variant and the H.265 tables keep their encoder
// choice.
void BandwidthTableSet::rebuildSendTable(int sessionType) {
  const int variant = highBandwidthEnabled() ? kHighVariantFirst : 0;
  buildEntry(variant + (isContentSession(sessionType) ? kContentSendEntry : kPeopleSendEntry));
}

// Two independent choices: the argument picks the high or normal receive table, the setting picks
// the variant. A people session asking for the high table gets entry 0, or entry 8 with high
// bandwidth on.
IBandwidthTable* BandwidthTableSet::getRecvTable(int sessionType, bool high) {
  const int variant = highBandwidthEnabled() ? kHighVariantFirst : 0;
  int entry = 0;
  if (isContentSession(sessionType)) {
    entry = high ? kContentRecvHighEntry : kContentRecvNormalEntry;
  } else {
    entry = high ? kPeopleRecvHighEntry : kPeopleRecvNormalEntry;
  }
  return _tables[variant + entry].get();
}

// Uses the same entry formula as rebuildSendTable, so it finds the table that was last rebuilt as
// long as the setting has not changed in between.
IBandwidthTable* BandwidthTableSet::getSendTable(int sessionType) {
  const int variant = highBandwidthEnabled() ? kHighVariantFirst : 0;
  return _tables[variant + (isContentSession(sessionType) ? kContentSendEntry : kPeopleSendEntry)].get();
}

// Ignores the high-bandwidth setting, because the H.265 grids have equal maxima in both variants
// and are built only once.
IBandwidthTable* BandwidthTableSet::getSend265Table(int sessionType) {
  return _tables[isContentSession(sessionType) ? kContentSend265Entry : kPeopleSend265Entry].get();
}

// Reads the normal variant whatever the setting, since the audio figure does not differ between
// the tables.
int BandwidthTableSet::getAudioBandwidth(int sessionType) {
  return _tables[isContentSession(sessionType) ? kContentRecvNormalEntry : kPeopleRecvNormalEntry]->getAudioBandwidth();
}

// Checks each index by itself, because a sum can look valid when its parts are not: resolution 0
// with frame rate 7 would be cell 7, which is 320x180 at 5. On failure the caller's cell is left
// unwritten.
IBandwidthTable* BandwidthTableSet::recvCellTable(int sessionType, int tableKind, int resolutionIndex,
                                                  int frameRateIndex, int* cell) {
  if (resolutionIndex < 0 || resolutionIndex >= BandwidthTable::kAxisSize || frameRateIndex < 0 ||
      frameRateIndex >= BandwidthTable::kAxisSize) {
    KZPLAT_ASSERT(false);
    return nullptr;
  }
  *cell = bandwidthCellOf(resolutionIndex, frameRateIndex);
  // Each kind other than kHighTableKind falls to the normal table.
  return getRecvTable(sessionType, tableKind == kHighTableKind);
}

// A null table means an index outside the axes, and the answer is then 0.
int BandwidthTableSet::getMaxBandwidth(int sessionType, int tableKind, int resolutionIndex, int frameRateIndex) {
  int cell = 0;
  IBandwidthTable* table = recvCellTable(sessionType, tableKind, resolutionIndex, frameRateIndex, &cell);
  return table != nullptr ? table->getMaxBandwidth(cell) : 0;
}

// Goes through the variant choice although the grids share their minima, because setCell can raise
// the minimum of one table alone.
int BandwidthTableSet::getMinBandwidth(int sessionType, int tableKind, int resolutionIndex, int frameRateIndex) {
  int cell = 0;
  IBandwidthTable* table = recvCellTable(sessionType, tableKind, resolutionIndex, frameRateIndex, &cell);
  return table != nullptr ? table->getMinBandwidth(cell) : 0;
}

}  // namespace KZSERVICE
