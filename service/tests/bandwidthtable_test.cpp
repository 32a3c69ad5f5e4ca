/*
 * Checks the video bandwidth grid a table offers per resolution and frame rate, and the shared set
 * that hands such tables out. A table is built from a type and a high flag, and a send table also
 * depends on the encoder record and shared settings, so the tests write those first and construct
 * or rebuild afterwards. The grid tests build tables directly and read cells; the set tests go
 * through the singleton and compare the same lookup before and after a setting or encoder change.
 * Out-of-range arguments must trip an assertion and still return a fallback value.
 */
#include <gtest/gtest.h>

#include <string>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::settings;

class BandwidthTableTest : public captest::CapabilityTest {};

// Flattens a grid position row by row, six frame rates to a resolution: cell(2, 4) is 2 * 6 + 4 =
// 16, and the last one, cell(5, 5), is 35.
int cell(int resolution, int frameRate) { return resolution * 6 + frameRate; }

// This changes the shared engine configuration, not a table. A table already built keeps its
// encoder until it is rebuilt, so call this before constructing the table under test.
void setEncoder(int codec, bool flag, int value) {
  KZME::EngineConfig::getInstance().setEncoderFramework(codec, flag, value);
}

TEST_F(BandwidthTableTest, Axes) {
  EXPECT_EQ(BandwidthTable::resolutionIndex(1280, 720), 3);
  EXPECT_EQ(BandwidthTable::frameRateIndex(7.5f), 2);
  EXPECT_EQ(BandwidthTable::resolutionWidth(5), 3840);
  EXPECT_EQ(BandwidthTable::resolutionHeight(0), 90);
  EXPECT_FLOAT_EQ(BandwidthTable::frameRate(0), 3.75f);
  // Lookups match exactly and never round to a neighbour: one extra line of height is enough to
  // turn index 3 into -1.
  CAP_EXPECT_ASSERT(EXPECT_EQ(BandwidthTable::resolutionIndex(1280, 721), -1));
  CAP_EXPECT_ASSERT(EXPECT_EQ(BandwidthTable::frameRateIndex(25.0f), -1));
  CAP_EXPECT_ASSERT(EXPECT_EQ(BandwidthTable::resolutionWidth(6), 0));
  CAP_EXPECT_ASSERT(EXPECT_EQ(BandwidthTable::frameRate(-1), 0.0f));
}

// A few cells of every grid: (type, high, encoder codec/flag/value, machine
// type) -> name, cell, min, max, level, highest frame-rate index of the
// cell's resolution.
TEST_F(BandwidthTableTest, GridCellsPerTypeAndEncoder) {
  struct Case {
    int type;
    bool high;
    // The value stands before the flag in a row, while setEncoder takes the flag first; keep the
    // two orders apart when adding rows.
    int encoderValue;
    bool encoderFlag;
    const char* machineType;
    const char* name;
    int cell;
    int min;
    int max;
    // The level does not follow from the limits: the cell(0, 3) row of type 0 has 0 for both
    // limits and still level 2.
    int level;
    // This belongs to the whole resolution, so it can be set although the row's own cell is empty:
    // for OMX, cell(2, 4) is 0/0 while resolution 2 still goes up to index 3. It is -1 when the
    // resolution offers no frame rate.
    int maxFrameRateIndex;
  } cases[] = {
      {1, false, 0, true, "", "kBWTablePeopleRecvNormal", cell(1, 3), 80000, 256000, 2, 3},
      {0, false, 0, true, "", "kBWTablePeopleRecvHigh", cell(1, 3), 80000, 450000, 2, 3},
      {0, true, 0, true, "", "kBWTablePeopleRecvHigh", cell(4, 4), 1000000, 4000000, 2, 5},
      {0, false, 0, true, "", "kBWTablePeopleRecvHigh", cell(0, 3), 0, 0, 2, 3},
      {1, true, 0, true, "", "kBWTablePeopleRecvNormal", cell(5, 4), 4000000, 8000000, 3, 4},
      {5, false, 0, true, "", "kBWTableContentRecvHigh", cell(3, 1), 128000, 500000, 1, 4},
      {6, true, 0, true, "", "kBWTableContentRecvNormal", cell(3, 1), 128000, 800000, 1, 4},
      {6, true, 0, true, "", "kBWTableContentRecvNormal", cell(2, 4), 0, 0, 0, -1},
      {2, false, 0, true, "", "kBWTablePeopleSend Software", cell(2, 4), 420000, 1500000, 2, 4},
      {2, true, 0, true, "", "kBWTablePeopleSend Software", cell(1, 3), 80000, 480000, 2, 3},
      {2, false, 2, true, "", "kBWTablePeopleSend Intel", cell(2, 4), 400000, 1500000, 2, 4},
      {2, false, 2, true, "", "kBWTablePeopleSend Intel", cell(4, 5), 2000000, 5000000, 2, 5},
      {2, false, 4, true, "", "kBWTablePeopleSend VideoToolbox", cell(1, 3), 80000, 450000, 1, 3},
      {2, false, 4, true, "", "kBWTablePeopleSend VideoToolbox", cell(5, 4), 4000000, 8000000, 2, 4},
      {2, false, 1, true, "", "kBWTablePeopleSend OMX", cell(2, 4), 0, 0, 2, 3},
      {2, true, 1, true, "", "kBWTablePeopleSend OMX", cell(1, 3), 80000, 480000, 2, 3},
      {2, false, 1, true, "", "kBWTablePeopleSend OMX", cell(1, 3), 80000, 512000, 2, 3},
      {2, false, 1, true, "VeskBoxOmxModelB", "kBWTablePeopleSend OMX", cell(4, 3), 1200000, 2000000, 2, 5},
      {2, false, 1, true, "VeskBoxOmxModelA", "kBWTablePeopleSend OMX", cell(5, 4), 0, 0, 0, -1},
      {7, true, 0, true, "", "kBWTableContentSendSoftware", cell(4, 4), 728000, 3500000, 2, 4},
      {9, true, 0, true, "", "kBWTablePeopleSend Software265", cell(4, 4), 815000, 2300000, 2, 5},
      {9, false, 0, true, "", "kBWTablePeopleSend Software265", cell(0, 3), 0, 0, 0, -1},
      {9, false, 4, true, "", "kBWTablePeopleSend VideoToolbox265", cell(4, 5), 1500000, 4500000, 2, 5},
      {9, false, 4, true, "", "kBWTablePeopleSend VideoToolbox265", cell(5, 4), 0, 0, 0, -1},
      {9, false, 4, false, "", "kBWTablePeopleSend VideoToolbox265", cell(3, 4), 380000, 1800000, 1, 4},
      {10, false, 0, true, "", "kBWTableContentSend Software265", cell(3, 4), 512000, 1800000, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " cell " + std::to_string(c.cell));
    // Both codecs get the same record, so a row need not say which one its table type reads.
    // Encoder and machine type are written for each row and before the table is built, which keeps
    // one row's values out of the next.
    setEncoder(264, c.encoderFlag, c.encoderValue);
    setEncoder(265, c.encoderFlag, c.encoderValue);
    settings().set(SettingsKey::KEY_VESK_MACHINE_TYPE, c.machineType);
    BandwidthTable table(c.type, c.high);
    EXPECT_EQ(table.getName(), c.name);
    EXPECT_EQ(table.getMinBandwidth(c.cell), c.min);
    EXPECT_EQ(table.getMaxBandwidth(c.cell), c.max);
    EXPECT_EQ(table.getLevel(c.cell), c.level);
    // Integer division undoes cell(): 16 / 6 gives resolution 2.
    EXPECT_EQ(table.getMaxFrameRateIndex(c.cell / 6), c.maxFrameRateIndex);
    EXPECT_EQ(table.getAudioBandwidth(), 48000);
  }
}

TEST_F(BandwidthTableTest, SendTablesTakeTheEncoderRecord) {
  KZPLAT::LogCapture log;
  setEncoder(264, false, 4);
  BandwidthTable people(2, false);
  EXPECT_EQ(people.getEncoderKind(), 4);
  EXPECT_FALSE(people.getEncoderFlag());
  EXPECT_EQ(people.getCodec(), 264);
  // A false encoder flag holds the level to 1 at most in every cell; with the flag true, the
  // VideoToolbox rows above reach 2.
  for (int c = 0; c < BandwidthTable::kCellCount; ++c) EXPECT_LE(people.getLevel(c), 1) << "cell " << c;

  // Content tables use a hardware encoder only when the setting asks for it,
  // and then only Intel or VideoToolbox.
  BandwidthTable contentSoftware(7, false);
  // The encoder record still says kind 4 here; the content table ignores it until
  // enableContentHwEnc is set.
  EXPECT_EQ(contentSoftware.getEncoderKind(), 0);
  EXPECT_EQ(contentSoftware.getName(), "kBWTableContentSendSoftware");
  settings().set(SettingsKey::enableContentHwEnc, "true");
  BandwidthTable contentVt(7, false);
  EXPECT_EQ(contentVt.getName(), "kBWTableContentSend VideoToolbox");
  EXPECT_EQ(contentVt.getLevel(cell(3, 4)), 1);  // flag false
  EXPECT_EQ(contentVt.getLevel(cell(3, 3)), 1);
  // Kind 1 is accepted by a people table but not by a content table, which falls back to software
  // even with enableContentHwEnc still on.
  setEncoder(264, true, 1);
  BandwidthTable contentOmx(7, false);
  EXPECT_EQ(contentOmx.getEncoderKind(), 0);
  EXPECT_EQ(contentOmx.getName(), "kBWTableContentSendSoftware");

  setEncoder(264, true, 1);
  settings().set(SettingsKey::KEY_VESK_MACHINE_TYPE, "VeskBoxOmxModelA");
  BandwidthTable omx(2, false);
  EXPECT_TRUE(log.contains("VeskMachineType = VeskBoxOmxModelA"));
  EXPECT_EQ(omx.getMinBandwidth(cell(2, 3)), 192000);
}

TEST_F(BandwidthTableTest, TablesWithoutABuilderOfferNothing) {
  // Neither pairing has a people builder: kind 3 for 264, kind 2 for 265.
  setEncoder(264, true, 3);
  setEncoder(265, true, 2);
  std::unique_ptr<KZPLAT::LogCapture> log = std::make_unique<KZPLAT::LogCapture>();
  BandwidthTable people(2, false);
  BandwidthTable people265(9, false);
  BandwidthTable content265(10, false);
  // Two of the three tables report the unknown type; the content table is not among them because
  // it found a builder.
  EXPECT_EQ(log->count("type=kBwTableTypeUnknown"), 2u);
  log.reset();  // one capture at a time
  std::unique_ptr<BandwidthTable> badType;
  CAP_EXPECT_ASSERT(badType = std::make_unique<BandwidthTable>(4, false));
  for (BandwidthTable* table : {&people, &people265, badType.get()}) {
    // The pointer stays null if the assertion kept the assignment above from completing.
    if (table == nullptr) continue;
    EXPECT_EQ(table->getName(), "kBwTableTypeUnknown");
    for (int c = 0; c < BandwidthTable::kCellCount; ++c) {
      EXPECT_EQ(table->getMinBandwidth(c) + table->getMaxBandwidth(c) + table->getLevel(c), 0);
    }
    for (int r = 0; r < BandwidthTable::kAxisSize; ++r) EXPECT_EQ(table->getMaxFrameRateIndex(r), -1);
    EXPECT_EQ(table->getAudioBandwidth(), 48000);
  }
  // Content H.265 with the software encoder (hardware encoding not asked for).
  EXPECT_EQ(content265.getName(), "kBWTableContentSend Software265");

  // Outside the grid: reported, answered with 0.
  CAP_EXPECT_ASSERT(EXPECT_EQ(people265.getMaxBandwidth(36), 0));
  // The grid has 36 cells, 0 to 35, so both 36 and -1 fall just outside it.
  CAP_EXPECT_ASSERT(EXPECT_EQ(people265.getLevel(-1), 0));
  // The fallback here is -1 and not 0, because 0 is a valid frame-rate index.
  CAP_EXPECT_ASSERT(EXPECT_EQ(people265.getMaxFrameRateIndex(6), -1));
}

TEST_F(BandwidthTableTest, SetCellOnlyRaises) {
  BandwidthTable table(6, false);
  table.setCell(cell(3, 3), 100000);  // below what the cell has
  EXPECT_EQ(table.getMinBandwidth(cell(3, 3)), 512000);
  EXPECT_EQ(table.getMaxBandwidth(cell(3, 3)), 1200000);
  // One figure fills both limits of the new cell, gives it level 2 and lifts the highest
  // frame-rate index of its resolution to 5.
  table.setCell(cell(2, 5), 900000);  // a format the table did not offer
  EXPECT_EQ(table.getMinBandwidth(cell(2, 5)), 900000);
  EXPECT_EQ(table.getMaxBandwidth(cell(2, 5)), 900000);
  EXPECT_EQ(table.getLevel(cell(2, 5)), 2);
  EXPECT_EQ(table.getMaxFrameRateIndex(2), 5);
  // Passing 0 does not withdraw a cell: it is still offered at level 2, and resolution 3 still
  // goes up to index 4.
  table.setCell(cell(3, 1), 0);
  EXPECT_EQ(table.getLevel(cell(3, 1)), 2);
  EXPECT_EQ(table.getMaxFrameRateIndex(3), 4);
  CAP_EXPECT_ASSERT(table.setCell(40, 1));
}

TEST_F(BandwidthTableTest, SetFollowsHighBandwidthAtEveryLookup) {
  BandwidthTableSet* set = BandwidthTableSet::createInstance();
  EXPECT_EQ(BandwidthTableSet::getInstance(), set);
  // The arguments are session type, table kind, resolution index and frame-rate index; the set
  // works out the cell itself.
  EXPECT_EQ(set->getMaxBandwidth(0, BandwidthTableSet::kHighTableKind, 4, 4), 2500000);
  EXPECT_EQ(set->getMaxBandwidth(0, 0, 1, 3), 256000);
  EXPECT_EQ(set->getMinBandwidth(1, 0, 3, 1), 128000);
  EXPECT_EQ(set->getMaxBandwidth(1, 0, 3, 1), 500000);
  EXPECT_EQ(set->getSendTable(0)->getMaxBandwidth(cell(1, 3)), 450000);
  EXPECT_EQ(set->getAudioBandwidth(0), 48000);
  EXPECT_EQ(set->getAudioBandwidth(1), 48000);

  // Nothing is rebuilt after this switch. The same set pointer answers from the other variant, so
  // callers should fetch a send table again instead of holding on to the old pointer.
  settings().set(SettingsKey::enableHighBandwidth, true);
  EXPECT_EQ(set->getMaxBandwidth(0, BandwidthTableSet::kHighTableKind, 4, 4), 4000000);
  // Only the maximum differs between the variants in this cell; the minimum stays at 128000.
  EXPECT_EQ(set->getMinBandwidth(1, 0, 3, 1), 128000);
  EXPECT_EQ(set->getMaxBandwidth(1, 0, 3, 1), 800000);
  EXPECT_EQ(set->getSendTable(0)->getMaxBandwidth(cell(1, 3)), 480000);
  EXPECT_EQ(set->getMaxBandwidth(7, 0, 1, 3), 256000);  // any type but 1 is people
  // Resolution 6 is one past the axis; the set asserts and answers 0 as a single table does.
  CAP_EXPECT_ASSERT(EXPECT_EQ(set->getMaxBandwidth(0, 0, 6, 0), 0));

  // The H.265 tables are one per session type, whatever the setting.
  EXPECT_EQ(set->getSend265Table(1)->getMaxBandwidth(cell(3, 4)), 1800000);
  settings().set(SettingsKey::enableHighBandwidth, false);
  EXPECT_EQ(set->getSend265Table(1)->getMaxBandwidth(cell(3, 4)), 1800000);
  EXPECT_EQ(set->getSend265Table(0)->getMaxBandwidth(cell(4, 4)), 2300000);
}

TEST_F(BandwidthTableTest, RebuildsOnTheServiceQueuePickUpTheEncoder) {
  KZMessageProcessor processor;
  BandwidthTableSet* set = BandwidthTableSet::createInstance();
  // The test sets no encoder before this point, so it relies on the record starting at kind 0.
  EXPECT_EQ(set->getSendTable(0)->getEncoderKind(), 0);

  setEncoder(264, true, 2);
  // The rebuild runs on the service queue, and the checks below need it finished. It covers one
  // session type, and only the variant that the high-bandwidth setting selects at that moment.
  captest::runOnServiceQueue(processor, [set] { set->rebuildSendTable(0); });
  EXPECT_EQ(set->getSendTable(0)->getEncoderKind(), 2);
  EXPECT_EQ(set->getSendTable(1)->getEncoderKind(), 0);
  settings().set(SettingsKey::enableHighBandwidth, true);
  EXPECT_EQ(set->getSendTable(0)->getEncoderKind(), 0);  // the other variant was not rebuilt

  setEncoder(265, true, 4);
  // Unlike the single rebuild, this also reaches the high variant selected now and the H.265
  // tables.
  captest::runOnServiceQueue(processor, [set] { set->rebuildAll(); });
  EXPECT_EQ(set->getSendTable(0)->getEncoderKind(), 2);
  EXPECT_EQ(set->getSend265Table(0)->getEncoderKind(), 4);

  // With the set dropped, asking for it without createInstance asserts but still yields a non-null
  // pointer.
  BandwidthTableSet::resetForTest();
  CAP_EXPECT_ASSERT(EXPECT_NE(BandwidthTableSet::getInstance(), nullptr));
}

}  // namespace
}  // namespace KZSERVICE
