#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace KZSERVICE {

// Bandwidth needs of the video formats on two fixed axes: resolution index
// 0..5 (160x90 ... 3840x2160) and frame-rate index 0..5 (3.75 ... 60 fps).
// A cell is resolution index x 6 + frame-rate index (0..35).
class IBandwidthTable {
 public:
  virtual ~IBandwidthTable() = default;
  virtual int getAudioBandwidth() = 0;
  // Bit/s; 0 for a cell the table does not offer (and, after the platform
  // assertion, for a cell outside 0..35).
  virtual int getMinBandwidth(int cell) = 0;
  virtual int getMaxBandwidth(int cell) = 0;
  // 0..3; 0 for a format the table does not offer.
  virtual int getLevel(int cell) = 0;
  // The frame-rate index of the fastest format offered at the resolution,
  // or -1 (also, after the platform assertion, for an index outside 0..5).
  virtual int getMaxFrameRateIndex(int resolutionIndex) = 0;
  // Raises the cell to at least the bandwidth, level 2 and its frame rate.
  virtual void setCell(int cell, int bandwidth) = 0;
  // The encoder framework the table was built for: 0 software, 1 OMX,
  // 2 Intel, 4 VideoToolbox.
  virtual int getEncoderKind() = 0;
};

// One table, built at construction for its type and variant and never
// changed afterwards except by setCell. No lock: readers and writers share
// the service queue.
class BandwidthTable : public IBandwidthTable {
 public:
  static constexpr int kAxisSize = 6;
  static constexpr int kCellCount = kAxisSize * kAxisSize;
  static constexpr int kAudioBandwidth = 48000;

  // Types: 0 people receive high, 1 people receive normal, 2 people send
  // H.264, 5 content receive high, 6 content receive normal, 7 content send
  // H.264, 9 people send H.265, 10 content send H.265. Any other type is a
  // caller's error (platform assertion); such a table, like a send table for
  // an encoder framework its builder does not handle, offers nothing and is
  // named "kBwTableTypeUnknown". The send tables read the engine
  // configuration's encoder framework and the settings at construction.
  BandwidthTable(int type, bool highBandwidth);
  ~BandwidthTable() override;
  BandwidthTable(const BandwidthTable&) = delete;
  BandwidthTable& operator=(const BandwidthTable&) = delete;

  int getAudioBandwidth() override { return _audioBandwidth; }
  int getMinBandwidth(int cell) override;
  int getMaxBandwidth(int cell) override;
  int getLevel(int cell) override;
  int getMaxFrameRateIndex(int resolutionIndex) override;
  void setCell(int cell, int bandwidth) override;
  int getEncoderKind() override { return _encoderKind; }

  bool getEncoderFlag() const { return _encoderFlag; }
  // 264 or 265 for the send tables, 0 for the receive tables.
  int getCodec() const { return _codec; }
  const std::string& getName() const { return _name; }

  // The axes. Each asserts for an index outside 0..5 and answers 0 then.
  static int resolutionWidth(int index);
  static int resolutionHeight(int index);
  static float frameRate(int index);
  // The first index whose point matches exactly; -1 after the platform
  // assertion when none does.
  static int resolutionIndex(int width, int height);
  static int frameRateIndex(float framesPerSecond);

  // The machine types ("KEY_VESK_MACHINE_TYPE") whose OMX encoder uses the
  // second OMX people send table.
  static constexpr const char* kOmxSecondTableMachineTypes[2] = {"VeskBoxOmxModelA", "VeskBoxOmxModelB"};

  struct Grid;

 private:
  void fillTables(const Grid& grid, bool highBandwidth);
  void selectEncoderKind();
  void selectContentEncoderKind();
  // VideoToolbox tables: level 1 up to 15 frames per second; above, 2 when
  // the encoder flag is set and 1 otherwise.
  void applyVideoToolboxLevels();
  bool validCell(int cell) const;

  int32_t _audioBandwidth = kAudioBandwidth;
  std::array<int32_t, kCellCount> _minBandwidth{};
  std::array<int32_t, kCellCount> _maxBandwidth{};
  std::array<int32_t, kCellCount> _level{};
  std::array<int32_t, kAxisSize> _maxFrameRateIndex{};
  int32_t _encoderKind = 0;
  bool _encoderFlag = true;
  int32_t _codec = 0;
  std::string _name;
};

// The process's bandwidth tables, built once and answering lookups with
// the variant that "enableHighBandwidth" selects at the time of each call.
// Session type 1 is content; any other value counts as people.
//
// Threading: every operation, lookups and rebuilds alike, runs on
// "KZSRV_PROC" (creation excepted, which precedes the service's tasks). The
// set and its tables have no lock; a table pointer stays valid until the
// next rebuild of its slot.
class BandwidthTableSet {
 public:
  static constexpr int kHighTableKind = 100;

  // Creates the process-wide set when there is none (building all tables)
  // and returns it.
  static BandwidthTableSet* createInstance();
  // The set; asserts when it was never created, and creates it then.
  static BandwidthTableSet* getInstance();
  // Test only: deletes the process-wide set; no other thread may use it.
  static void resetForTest();

  ~BandwidthTableSet();
  BandwidthTableSet(const BandwidthTableSet&) = delete;
  BandwidthTableSet& operator=(const BandwidthTableSet&) = delete;

  // Deletes every table and builds all fourteen again, in entry order.
  // Runs on "KZSRV_PROC": a codec-framework change posts it there and waits,
  // so it never overlaps a lookup.
  void rebuildAll();
  // Rebuilds the H.264 send table of the session type in the variant that
  // "enableHighBandwidth" selects now. "KZSRV_PROC".
  void rebuildSendTable(int sessionType);

  IBandwidthTable* getRecvTable(int sessionType, bool high);
  IBandwidthTable* getSendTable(int sessionType);
  IBandwidthTable* getSend265Table(int sessionType);
  int getAudioBandwidth(int sessionType);
  // A cell of a receive table: the high table for table kind 100, the
  // normal one otherwise. Indexes outside 0..5 assert and answer 0.
  int getMaxBandwidth(int sessionType, int tableKind, int resolutionIndex, int frameRateIndex);
  int getMinBandwidth(int sessionType, int tableKind, int resolutionIndex, int frameRateIndex);

 private:
  static constexpr int kEntryCount = 14;

  BandwidthTableSet();
  void buildEntry(int entry);
  static bool highBandwidthEnabled();
  IBandwidthTable* recvCellTable(int sessionType, int tableKind, int resolutionIndex, int frameRateIndex,
                                 int* cell);

  std::array<std::unique_ptr<BandwidthTable>, kEntryCount> _tables;
};

}  // namespace KZSERVICE
