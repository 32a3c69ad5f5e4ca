/*
 * Pins the text forms and the ordering of the stream records that SendStreamRecords.h and
 * StreamAssignment.h supply. The first two tests compare whole strings, so a changed space, digit
 * group or field order fails them. The last one checks through std::set which fields make two
 * records distinct and in what order records sort. The tests share no state, and each builds its
 * own records.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "media_engine/include/StreamAssignment.h"
#include "service/src/vom/SendStreamRecords.h"

namespace KZSERVICE {
namespace {

// The expected texts fit id = resolution * 6 + rate: 22 = 3 * 6 + 4 reads as 720P 30.00fps, and 16
// = 2 * 6 + 4 as 360P 30.00fps. Ids -1 and 36 lie just outside the range and must give N/A.
TEST(SendStreamRecordsTest, Texts) {
  SendStreamRequest weighted(22, -1, 1200000, 1);
  weighted.weight = 0.5;
  weighted.index = 3;
  Stream indexed(22, 3, 1200000);
  indexed.index = 7;
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {streamIdText(0, false), "90P 3.75fps"},
      {streamIdText(7, false), "180P 5.00fps"},
      {streamIdText(14, false), "360P 7.50fps"},
      {streamIdText(21, false), "720P 15.00fps"},
      {streamIdText(28, false), "1080P 30.00fps"},
      {streamIdText(35, false), "2160P 60.00fps"},
      {streamIdText(0, true), "  90P  3.75fps"},
      {streamIdText(21, true), " 720P 15.00fps"},
      {streamIdText(28, true), "1080P 30.00fps"},
      {streamIdText(35, true), "2160P 60.00fps"},
      {streamIdText(-1, false), "N/A"},
      {streamIdText(-1, true), "N/A"},
      {streamIdText(36, false), "N/A"},
      {digitGroups(512000), "512,000"},
      {digitGroups(1234567), "1,234,567"},
      {digitGroups(999), "999"},
      {digitGroups(0), "0"},
      {digitGroups(-1234), "-1,234"},
      {Stream(22, 3, 1200000).toString(), "(720P 30.00fps, codec: 264, 3L, 1,200,000bps)"},
      {Stream(1, 1, 500, 265).toString(true), "(  90P  5.00fps, codec: 265, 1L,       500bps)"},
      {indexed.toString(true, true), "( 7,  720P 30.00fps, codec: 264, 3L, 1,200,000bps)"},
      {SendStreamRequest(22, -1, 1200000, 1).toString(), "(264:720P 30.00fps, 265:N/A, 1,200,000bps, 1)"},
      {SendStreamRequest().toString(), "(264:N/A, 265:N/A, 0bps, 0)"},
      {weighted.toString(), "(264:720P 30.00fps, 265:N/A, 1,200,000bps, 1, 0.50)"},
      {weighted.toString(true, true), "( 3, 264:  720P 30.00fps, 265: N/A, 1,200,000bps,  1,  0.50)"},
      {SendStreamRequest(16, 22, 64000, 12).toString(true),
       "(264:  360P 30.00fps, 265:  720P 30.00fps,    64,000bps, 12)"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each wrong text.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(SendStreamRecordsTest, McuRequestText) {
  MCUStreamReq request;
  request.resolutions.push_back({3, 5, 106});
  request.bandwidths.push_back({1200, 2});
  EXPECT_EQ(request.toString(), "mask:0[res:3,fr:5,pt:106] [bw:1200,wt:2] ");
  request.mask = 3;
  request.resolutions.push_back({2, 4, 98});
  // The second resolution was added after the bandwidth yet prints before it: the text groups
  // entries by kind, not by time of insertion.
  EXPECT_EQ(request.toString(), "mask:3[res:3,fr:5,pt:106] [res:2,fr:4,pt:98] [bw:1200,wt:2] ");
  EXPECT_EQ(StreamAssignment().payloadType, 106);
}

TEST(SendStreamRecordsTest, OrderingIgnoresBookkeepingFields) {
  Stream stream(22, 3, 1000000);
  Stream copy = stream;
  copy.index = 5;
  copy.ssrc = 1234;
  copy.layers = 1;
  EXPECT_EQ(stream, copy);
  // EXPECT_EQ above exercises equality, while the set exercises the ordering; the two must agree
  // on which fields they ignore.
  std::set<Stream> streams{stream, copy};
  EXPECT_EQ(streams.size(), 1u);

  // Codec first, then id, then bandwidth.
  std::set<Stream> ordered{Stream(9, 1, 80000, 265), Stream(22, 1, 900000), Stream(22, 1, 800000),
                           Stream(28, 1, 100000)};
  std::string order;
  for (const Stream& s : ordered) order += std::to_string(s.codec) + ":" + std::to_string(s.streamId) + ":" +
                                           std::to_string(s.bandwidth) + " ";
  EXPECT_EQ(order, "264:22:800000 264:22:900000 264:28:100000 265:9:80000 ");

  SendStreamRequest a(22, -1, 1000000, 1);
  SendStreamRequest b(22, -1, 1000000, 4);
  b.weight = 0.3;
  // A set keeps the first of two equivalent records, so a stays and b, with count 4, is dropped.
  // Both records left have count 1, so the check on begin() does not depend on which sorts first.
  std::set<SendStreamRequest> requests{a, b, SendStreamRequest(22, 16, 1000000, 1)};
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.begin()->count, 1);
  // Without a first id the resolution comes from the second one: 28 / 6 = 4.
  EXPECT_EQ(SendStreamRequest(-1, 28, 0, 0).resolution(), 4);
}

}  // namespace
}  // namespace KZSERVICE
