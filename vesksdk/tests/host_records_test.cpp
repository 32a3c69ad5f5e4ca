// The records that cross the host boundary: text and array holders own deep
// copies (ASan catches a double free, a leak or a shared buffer).

#include "vesksdk/include/VeskSDK.h"  // first: the public header compiles alone

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace {

using VeskSDK::SDKArray;
using VeskSDK::SDKRosterEntry;
using VeskSDK::SDKRosterInfo;
using VeskSDK::SDKText;

TEST(HostRecords, TextHolderStates) {
  SDKText never;
  EXPECT_EQ(never.data, nullptr);
  EXPECT_EQ(never.size, 0u);
  EXPECT_STREQ(never.c_str(), "");

  SDKText empty;
  empty = "";
  ASSERT_NE(empty.data, nullptr);
  EXPECT_EQ(empty.size, 1u);
  EXPECT_EQ(empty.data[0], '\0');

  SDKText text;
  text = "first";
  text = "a longer second text";  // frees the first copy
  EXPECT_STREQ(text.data, "a longer second text");
  EXPECT_EQ(text.size, std::strlen("a longer second text") + 1);

  // Copies are deep and independent.
  SDKText copy(text);
  ASSERT_NE(copy.data, text.data);
  copy.data[0] = 'A';
  EXPECT_EQ(text.data[0], 'a');
  text = copy;
  EXPECT_STREQ(text.data, "A longer second text");
  const SDKText& sameText = text;
  text = sameText;  // self-assignment keeps the text
  EXPECT_STREQ(text.data, "A longer second text");

  // Copying a never-assigned text gives a never-assigned text.
  copy = never;
  EXPECT_EQ(copy.data, nullptr);
  EXPECT_EQ(copy.size, 0u);

  SDKText moved(std::move(text));
  EXPECT_STREQ(moved.data, "A longer second text");
  EXPECT_EQ(text.data, nullptr);  // NOLINT: the moved-from state is defined

  SDKText withNul;
  withNul.assign("ab\0cd", 5);
  EXPECT_EQ(withNul.size, 6u);
  EXPECT_EQ(std::memcmp(withNul.data, "ab\0cd", 6), 0);
}

TEST(HostRecords, ArrayHolderResizesAndCopiesDeeply) {
  SDKRosterInfo roster;
  EXPECT_EQ(roster.added.data, nullptr);
  EXPECT_EQ(roster.added.count, 0u);

  roster.added.resize(3);
  for (uint32_t i = 0; i < roster.added.count; ++i) {
    EXPECT_EQ(roster.added[i].firstText.data, nullptr);  // fresh entries are empty
    roster.added[i].firstText = ("entry " + std::to_string(i)).c_str();
    roster.added[i].firstFlag = 1;
  }
  roster.deleted.resize(2);
  roster.deleted[1] = "gone";

  SDKRosterInfo copy = roster;
  ASSERT_EQ(copy.added.count, 3u);
  EXPECT_NE(copy.added.data, roster.added.data);
  EXPECT_NE(copy.added[2].firstText.data, roster.added[2].firstText.data);
  EXPECT_STREQ(copy.added[2].firstText.data, "entry 2");
  EXPECT_EQ(copy.added[2].firstFlag, 1);
  EXPECT_STREQ(copy.deleted[1].data, "gone");

  // Resizing frees the old entries and their texts.
  roster.added.resize(1);
  EXPECT_EQ(roster.added.count, 1u);
  EXPECT_EQ(roster.added[0].firstText.data, nullptr);
  roster.added.resize(0);
  EXPECT_EQ(roster.added.data, nullptr);
  EXPECT_STREQ(copy.added[0].firstText.data, "entry 0");

  const auto& sameCopy = copy;
  copy = sameCopy;  // self-assignment keeps the entries
  EXPECT_STREQ(copy.added[1].firstText.data, "entry 1");
  copy.added = SDKArray<SDKRosterEntry>();
  EXPECT_EQ(copy.added.count, 0u);
}

TEST(HostRecords, ListenerIsNeverDeletedThroughItsInterface) {
  static_assert(!std::has_virtual_destructor<VeskSDK::IVeskSDKListener>::value,
                "the listener has no destructor slot");
  static_assert(!std::is_destructible<VeskSDK::IVeskSDKListener>::value, "only the host destroys its listener");
  SUCCEED();
}

}  // namespace
