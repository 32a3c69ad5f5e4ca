/*
 * Turns each control message into body bytes and back. Every writer starts with the prefix, then
 * puts down its fields in the order its reader takes them, and fills the extension with zeros;
 * size() adds up the same parts, so the three methods of a message must change together. The
 * extension length set by the prefix read stays in the object and also shapes a later size() or
 * write(). A failed read or write returns -1 and may leave lists or buffer partly filled, so the
 * result has to be checked before either is used.
 */
#include "media_engine/src/Message/UdpMessages.h"

#include "kzplat/src/Log.h"

namespace KZMG {
namespace {

// Four bytes of pid, two of entry size, one of code and two of packed flags.
constexpr size_t kRosterFixedBytes = 9;

// The roster entry's texts in wire order with their two failure texts (no
// length byte / text does not fit).
struct RosterTextField {
  // A pointer to member lets the size, read and write loops share one table, so the three cannot
  // disagree on the order of the texts.
  std::string KZME::RosterInfo::*member;
  const char* readFail;
  const char* readFail1;
  const char* writeFail;
  const char* writeFail1;
};
// The order here is the wire format. multiGroupInfo has to stay last, because the reader may end
// an entry just before it.
const RosterTextField rosterTexts[] = {
    {&KZME::RosterInfo::deviceType, "read roster deviceType fail", "read roster deviceType1 fail",
     "write roster deviceType fail", "write roster deviceType1 fail"},
    {&KZME::RosterInfo::epid, "read roster epid fail", "read roster epid1 fail", "write roster epid fail",
     "write roster epid1 fail"},
    {&KZME::RosterInfo::disName, "read roster disName fail", "read roster disName1 fail",
     "write roster disName fail", "write roster disName1 fail"},
    {&KZME::RosterInfo::assoId, "read roster assoId fail", "read roster assoId1 fail", "write roster assoId fail",
     "write roster assoId1 fail"},
    {&KZME::RosterInfo::hidRea, "read roster hidRea fail", "read roster hidRea1 fail", "write roster hidRea fail",
     "write roster hidRea1 fail"},
    {&KZME::RosterInfo::alias, "read roster alias fail", "read roster alias1 fail", "write roster alias fail",
     "write roster alias1 fail"},
    {&KZME::RosterInfo::multiGroupInfo, "read roster multiGroupInfo fail", "read roster multiGroupInfo1 fail",
     "write roster multiGroupInfo fail", "write roster multiGroupInfo1 fail"},
};
// The writer's 16-bit entry size relies on this count: 9 + 7 * 256 = 1801 at most.
static_assert(sizeof(rosterTexts) / sizeof(rosterTexts[0]) == 7, "seven texts per roster entry");

// Counts the fixed part as well, as the entry size on the wire does. Seven empty texts give 9 + 7
// = 16 bytes; a three-letter epid makes it 19.
size_t rosterEntrySize(const KZME::RosterInfo& info) {
  size_t bytes = kRosterFixedBytes;
  for (const RosterTextField& t : rosterTexts) bytes += 1 + (info.*(t.member)).size();
  return bytes;
}

// Reads one entry at the cursor and leaves the cursor at the end the entry declares, not where its
// last known text stopped. The declared size is added to sizeSum only when the whole entry was
// accepted.
int readRosterInfo(MsgReader& r, KZME::RosterInfo& info, uint32_t& sizeSum, const char* infoFail,
                   const char* sizeFail) {
  const size_t start = r.pos();
  if (!r.has(kRosterFixedBytes)) return udpMsgFail(KZPLAT::kLogInfo, infoFail);
  info.pid = r.u32();
  const uint16_t entrySize = r.u16();
  info.code = r.u8();
  const uint8_t b7 = r.u8();
  const uint8_t b8 = r.u8();
  // The low four bits are a number and the upper four are single flags: 0x53 gives level4 = 3,
  // flag0 = 1, flag1 = 0, flag4 = 1 and flag5 = 0.
  info.level4 = b7 & 0x0F;
  info.flag0 = (b7 >> 4) & 1;
  info.flag1 = (b7 >> 5) & 1;
  info.flag4 = (b7 >> 6) & 1;
  info.flag5 = (b7 >> 7) & 1;
  info.flag6 = b8 & 1;
  info.flag7 = (b8 >> 1) & 1;
  // flag9 sits below flag8 on the wire; the writer uses the same order, so the two lines must not
  // be sorted by name.
  info.flag9 = (b8 >> 2) & 1;
  info.flag8 = (b8 >> 3) & 1;
  info.flag2 = (b8 >> 4) & 1;
  info.flag3 = (b8 >> 5) & 1;
  // The first test keeps the unsigned subtraction from wrapping for a size below 9. Such an entry
  // goes on to the check after the texts, which rejects it because more than that has been
  // consumed by then.
  if (entrySize > kRosterFixedBytes && !r.has(entrySize - kRosterFixedBytes)) return udpMsgFail(KZPLAT::kLogInfo, sizeFail);
  for (const RosterTextField& t : rosterTexts) {
    // The last text is read only while the entry has bytes left, so that
    // entries of older senders end before it.
    if (t.member == &KZME::RosterInfo::multiGroupInfo && r.pos() - start >= entrySize) break;
    // The text is bounded by the body, not by the entry, so it can run into the next entry; the
    // comparison after the loop catches that.
    const int result = r.shortString(info.*(t.member));
    if (result != 0) return udpMsgFail(KZPLAT::kLogInfo, result == 1 ? t.readFail : t.readFail1);
  }
  // With a declared size of 16 and a first text of three letters, the texts end at 19 or later and
  // the entry is refused. Without this the cursor would move backwards below.
  if (r.pos() - start > entrySize) return udpMsgFail(KZPLAT::kLogInfo, "read roster parse > read");
  // Newer senders may append fields: step over them.
  r.setPos(start + entrySize);
  sizeSum += entrySize;
  return 0;
}

// Checks room for the fixed part once; each text then checks its own. A text over 255 characters
// fails here with the earlier fields already in the buffer.
int writeRosterInfo(MsgWriter& w, const KZME::RosterInfo& info) {
  if (!w.has(kRosterFixedBytes)) return udpMsgFail(KZPLAT::kLogInfo, "write roster command info fail");
  w.u32(info.pid);
  w.u16(static_cast<uint16_t>(rosterEntrySize(info)));  // at most 9 + 7 * 256
  w.u8(static_cast<uint8_t>(info.code));
  // Any nonzero flag becomes exactly one bit, so a flag holding 2 cannot spill into its neighbour.
  auto bit = [](uint8_t flag, int shift) { return static_cast<uint8_t>((flag != 0 ? 1 : 0) << shift); };
  w.u8(static_cast<uint8_t>((info.level4 & 0x0F) | bit(info.flag0, 4) | bit(info.flag1, 5) | bit(info.flag4, 6) |
                            bit(info.flag5, 7)));
  w.u8(static_cast<uint8_t>(bit(info.flag6, 0) | bit(info.flag7, 1) | bit(info.flag9, 2) | bit(info.flag8, 3) |
                            bit(info.flag2, 4) | bit(info.flag3, 5)));
  for (const RosterTextField& t : rosterTexts) {
    const int result = w.shortString(info.*(t.member));
    if (result != 0) return udpMsgFail(KZPLAT::kLogInfo, result == 1 ? t.writeFail : t.writeFail1);
  }
  return 0;
}

// Prefix, then room for `fixed` bytes: the common start of every writer.
// Returns the writer's start position or -1.
int startMessageWrite(UDPMsgMessage& msg, uint8_t* buffer, size_t room, size_t fixed, int level, const char* fail) {
  const int prefix = msg.writePrefix(buffer, room);
  if (prefix < 0) return -1;
  // The subtraction cannot wrap, because writePrefix() succeeds only when its bytes fit. Callers
  // whose extension directly follows the fixed fields include _extLen in fixed and can then write
  // both without further checks.
  if (room - static_cast<size_t>(prefix) < fixed) return udpMsgFail(level, fail);
  return prefix;
}

}  // namespace

// --- Type 0 -------------------------------------------------------------------
int RosterMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  rosters.clear();
  entriesSize = 0;
  // One byte of entry count and four of total. The two are independent values and are not
  // compared.
  if (!r.has(5)) return udpMsgFail(KZPLAT::kLogInfo, "read roster command fail");
  const uint8_t count = r.u8();
  total = r.u32();
  // Here the extension lies between the fixed fields and the entries, so it must be stepped over
  // before the first entry is read.
  if (!r.skip(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "read roster command fail");
  // The list was cleared, so each entry starts with default values, and a text an older sender
  // leaves out does not show one from an earlier read. The one-byte count caps the list at 255.
  rosters.resize(count);
  for (KZME::RosterInfo& info : rosters) {
    if (readRosterInfo(r, info, entriesSize, "read roster command info fail", "read roster info size fail") < 0)
      return -1;
  }
  return static_cast<int>(r.pos());
}

int RosterMessage::write(uint8_t* buffer, size_t room) {
  // The count goes out in one byte; a longer list is refused rather than cut.
  if (rosters.size() > 0xFF) return udpMsgFail(KZPLAT::kLogInfo, "write roster command fail");
  const int prefix = startMessageWrite(*this, buffer, room, 5 + _extLen, KZPLAT::kLogInfo, "write roster command fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u8(static_cast<uint8_t>(rosters.size()));
  w.u32(total);
  w.zeros(_extLen);
  for (const KZME::RosterInfo& info : rosters) {
    if (writeRosterInfo(w, info) < 0) return -1;
  }
  return static_cast<int>(w.pos());
}

// Must add up what write() puts down, including the extension zeros. With no extension and one
// entry of empty texts this is 1 + 5 + 16 = 22.
int RosterMessage::size() {
  size_t bytes = prefixSize() + 5 + _extLen;
  for (const KZME::RosterInfo& info : rosters) bytes += rosterEntrySize(info);
  return static_cast<int>(bytes);
}

// --- Type 1 -------------------------------------------------------------------
int ForceLayoutMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  pids.clear();
  if (!r.has(1)) return udpMsgFail(KZPLAT::kLogInfo, "read fix layout Message fail");
  const uint8_t count = r.u8();
  // Skipping the extension first matters, as the second test measures what remains after it. It
  // covers all the pids at once, so the loop below reads without checks.
  if (!r.skip(_extLen) || !r.has(4u * count)) return udpMsgFail(KZPLAT::kLogInfo, "read fix layout Message fail");
  for (int i = 0; i < count; ++i) pids.push_back(r.u32());
  return static_cast<int>(r.pos());
}

int ForceLayoutMessage::write(uint8_t* buffer, size_t room) {
  if (pids.size() > 0xFF) return udpMsgFail(KZPLAT::kLogInfo, "write fix layout Message fail");
  // The fixed size covers the whole rest of the body, so nothing after this call can run out of
  // room. Three pids without an extension need 1 + 12 bytes behind the one-byte prefix.
  const int prefix = startMessageWrite(*this, buffer, room, 1 + _extLen + 4 * pids.size(), KZPLAT::kLogInfo,
                                "write fix layout Message fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u8(static_cast<uint8_t>(pids.size()));
  w.zeros(_extLen);
  for (uint32_t pid : pids) w.u32(pid);
  return static_cast<int>(w.pos());
}

int ForceLayoutMessage::size() { return static_cast<int>(prefixSize() + 1 + _extLen + 4 * pids.size()); }

// --- Type 2 -------------------------------------------------------------------
int LayoutPollingMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  if (!r.has(3)) return udpMsgFail(KZPLAT::kLogInfo, "read fix layout Message fail");
  number = r.u8();
  startIdx = r.u16();
  // The extension comes after the fields and is not read, so the result counts only the prefix and
  // the three field bytes.
  return static_cast<int>(r.pos());
}

int LayoutPollingMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = startMessageWrite(*this, buffer, room, 3 + _extLen, KZPLAT::kLogInfo, "write fix layout Message fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u8(number);
  w.u16(startIdx);
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

int LayoutPollingMessage::size() { return prefixSize() + 3 + _extLen; }

// --- Type 3 -------------------------------------------------------------------
int ResetMsgSeqMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // Both fields are zeroed when the body is too short, so a reused object does not show values
  // from an earlier message. A failed prefix returns before this and leaves them as they were.
  if (!r.has(6)) {
    version = 0;
    value = 0;
    return udpMsgFail(KZPLAT::kLogError, "read reset seq Command fail");
  }
  version = r.u8();
  // Passes over the byte that write() sets to 0. The skip cannot fail, as the six bytes were
  // checked together.
  r.skip(1);
  value = r.u32();
  return static_cast<int>(r.pos());
}

int ResetMsgSeqMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = startMessageWrite(*this, buffer, room, 6 + _extLen, KZPLAT::kLogError, "write ret req Command fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u8(version);
  w.u8(0);
  w.u32(value);
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

int ResetMsgSeqMessage::size() { return prefixSize() + 6 + _extLen; }

// --- Type 4 -------------------------------------------------------------------
int FecReqMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  if (!r.has(2)) return udpMsgFail(KZPLAT::kLogInfo, "read fix layout Message fail");
  // Only bit 0 counts: 0x03 reads as true, 0x02 as false. The writer sends just 0 or 1.
  fecOnRetrans = (r.u8() & 0x01) != 0;
  fecNum = r.u8();
  return static_cast<int>(r.pos());
}

int FecReqMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = startMessageWrite(*this, buffer, room, 2 + _extLen, KZPLAT::kLogInfo, "write fix layout Message fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u8(fecOnRetrans ? 1 : 0);
  w.u8(static_cast<uint8_t>(fecNum));
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

int FecReqMessage::size() { return prefixSize() + 2 + _extLen; }

// --- Type 5 -------------------------------------------------------------------
namespace {
// One failure text per direction, unlike the roster table, so a missing length byte and a text
// that does not fit are logged alike.
struct StatisticsStartTextField {
  std::string KZME::StatisticsStartParam::*member;
  const char* readFail;
  const char* writeFail;
};
// The reader, the writer and size() all walk this table, which makes its order the wire order. A
// text added here is expected from every sender, because the reader has no early end.
const StatisticsStartTextField statisticsStartTexts[] = {
    {&KZME::StatisticsStartParam::deviceId, "read start deviceId fail", "write start data deviceId fail"},
    {&KZME::StatisticsStartParam::swVersion, "read start swVersion fail", "write start data swVersion fail"},
    {&KZME::StatisticsStartParam::osVersion, "read start osVersion fail", "write start data osVersion fail"},
    {&KZME::StatisticsStartParam::pairingId, "read start deviceParingId fail",
     "write start data deviceParingId fail"},
    {&KZME::StatisticsStartParam::machineType, "read start machineType fail", "write start data machineType fail"},
};
}  // namespace

int StatisticsStartToMcu::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  if (!r.has(4)) return udpMsgFail(KZPLAT::kLogInfo, "read start stat Message fail");
  param.reserved = r.u8();
  param.flag = r.u8();
  param.netType = r.u8();
  param.sysType = r.u8();
  for (const StatisticsStartTextField& t : statisticsStartTexts) {
    if (r.shortString(param.*(t.member)) != 0) return udpMsgFail(KZPLAT::kLogInfo, t.readFail);
  }
  return static_cast<int>(r.pos());
}

int StatisticsStartToMcu::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return udpMsgFail(KZPLAT::kLogInfo, "write StatisticsStartToMcu writeToBuffer fail");
  MsgWriter w(buffer, room, prefix);
  if (!w.has(4)) return udpMsgFail(KZPLAT::kLogInfo, "write StatisticsStartToMcu fail");
  w.u8(param.reserved);
  w.u8(param.flag);
  w.u8(param.netType);
  w.u8(param.sysType);
  for (const StatisticsStartTextField& t : statisticsStartTexts) {
    if (w.shortString(param.*(t.member)) != 0) return udpMsgFail(KZPLAT::kLogInfo, t.writeFail);
  }
  // The extension follows texts of varying length, so its room can only be checked once they are
  // written.
  if (!w.has(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "write StatisticsStartToMcu fail");
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

// Each text costs its length plus one length byte. Five empty texts and no extension give 1 + 4 +
// 5 = 10.
int StatisticsStartToMcu::size() {
  size_t bytes = prefixSize() + 4 + _extLen;
  for (const StatisticsStartTextField& t : statisticsStartTexts) bytes += 1 + (param.*(t.member)).size();
  return static_cast<int>(bytes);
}

// --- Type 10 ------------------------------------------------------------------
int ConfParamNotifMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // Three 16-bit fields, high byte first; one check covers them all.
  if (!r.has(6)) return udpMsgFail(KZPLAT::kLogInfo, "read ConfParamNotif Message fail");
  param.type = r.u16();
  param.value1 = r.u16();
  param.value2 = r.u16();
  return static_cast<int>(r.pos());
}

int ConfParamNotifMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = startMessageWrite(*this, buffer, room, 6 + _extLen, KZPLAT::kLogInfo, "write ConfParamNotif Message fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u16(param.type);
  w.u16(param.value1);
  w.u16(param.value2);
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

int ConfParamNotifMessage::size() { return prefixSize() + 6 + _extLen; }

// --- Type 11 ------------------------------------------------------------------
int ForcedRosterMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  epids.clear();
  if (!r.has(2)) return udpMsgFail(KZPLAT::kLogError, "read force roster Command fail");
  const uint8_t count = r.u8();
  r.skip(1);
  // As with the rosters, the extension stands before the list, so the strings start only after it.
  if (!r.skip(_extLen)) return udpMsgFail(KZPLAT::kLogError, "read force roster Command fail");
  // The list gets its full length before any string is read. After a failure the remaining strings
  // are empty, and only the -1 tells that from a real list.
  epids.resize(count);
  for (std::string& epid : epids) {
    const int result = r.shortString(epid);
    if (result != 0)
      return udpMsgFail(KZPLAT::kLogError, result == 1 ? "read force roster detail fail len" : "read force roster detail str");
  }
  return static_cast<int>(r.pos());
}

int ForcedRosterMessage::write(uint8_t* buffer, size_t room) {
  if (epids.size() > 0xFF) return udpMsgFail(KZPLAT::kLogError, "write force roster Command fail");
  const int prefix = startMessageWrite(*this, buffer, room, 2 + _extLen, KZPLAT::kLogError, "write force roster Command fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u8(static_cast<uint8_t>(epids.size()));
  w.u8(0);
  w.zeros(_extLen);
  // An epid over 255 characters makes shortString() return 1, and the whole message fails instead
  // of going out with a shortened epid.
  for (const std::string& epid : epids) {
    const int result = w.shortString(epid);
    if (result != 0)
      return udpMsgFail(KZPLAT::kLogError, result == 1 ? "write force roster epid fail" : "write force roster epid1 fail");
  }
  return static_cast<int>(w.pos());
}

int ForcedRosterMessage::size() {
  size_t bytes = prefixSize() + 2 + _extLen;
  for (const std::string& epid : epids) bytes += 1 + epid.size();
  return static_cast<int>(bytes);
}

// --- Type 12 ------------------------------------------------------------------
int EvnetReportMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  events.clear();
  if (!r.has(2)) return udpMsgFail(KZPLAT::kLogInfo, "read EvnetReportMessage Message fail");
  const uint8_t count = r.u8();
  r.skip(1);
  events.resize(count);
  for (KZME::EventInfo& event : events) {
    // Two 16-bit values and one byte. The check is repeated for each event because the text before
    // it has a varying length; the text then checks itself.
    if (!r.has(5)) return udpMsgFail(KZPLAT::kLogInfo, "read EvnetReportMessage Message1 fail");
    event.value1 = r.u16();
    event.value2 = r.u16();
    event.value8 = r.u8();
    const int result = r.shortString(event.text);
    if (result != 0) return udpMsgFail(KZPLAT::kLogInfo, result == 1 ? "read event data fail" : "read event data fail1");
  }
  return static_cast<int>(r.pos());
}

int EvnetReportMessage::write(uint8_t* buffer, size_t room) {
  if (events.size() > 0xFF) return udpMsgFail(KZPLAT::kLogInfo, "write EvnetReportMessage fail");
  // Only the count and value bytes are reserved here. The extension comes after the events and
  // gets its own check at the end.
  const int prefix = startMessageWrite(*this, buffer, room, 2, KZPLAT::kLogInfo, "write EvnetReportMessage fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u8(static_cast<uint8_t>(events.size()));
  w.u8(value);
  for (const KZME::EventInfo& event : events) {
    if (!w.has(5)) return udpMsgFail(KZPLAT::kLogInfo, "write EvnetReportMessage fail1");
    w.u16(event.value1);
    w.u16(event.value2);
    w.u8(event.value8);
    const int result = w.shortString(event.text);
    if (result != 0) return udpMsgFail(KZPLAT::kLogInfo, result == 1 ? "write event data fail" : "write event data fail1");
  }
  if (!w.has(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "write EvnetReportMessage fail1");
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

int EvnetReportMessage::size() {
  size_t bytes = prefixSize() + 2 + _extLen;
  // Five fixed bytes and the text's length byte make 6 per event. A single event with a
  // four-letter text gives 1 + 2 + 6 + 4 = 13 without an extension.
  for (const KZME::EventInfo& event : events) bytes += 6 + event.text.size();
  return static_cast<int>(bytes);
}

// --- Type 14 ------------------------------------------------------------------
int BroadcastMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // The long form is used, so the text may reach 65535 bytes. If the body ends right after it,
  // value keeps what the object held before the read.
  const int result = r.longString(msg);
  if (result != 0)
    return udpMsgFail(KZPLAT::kLogInfo, result == 1 ? "BroadcastMessage read msg size fail" : "BroadcastMessage read msg data fail");
  // Older senders end the body after the text.
  if (r.has(1)) value = r.u8();
  return static_cast<int>(r.pos());
}

int BroadcastMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  const int result = w.longString(msg);
  if (result != 0)
    return udpMsgFail(KZPLAT::kLogInfo, result == 1 ? "write BroadcastMessage len fail" : "write BroadcastMessage data fail");
  // The value byte and the extension are checked together, so the two writes below need no test of
  // their own.
  if (!w.has(1 + size_t{_extLen})) return udpMsgFail(KZPLAT::kLogInfo, "write BroadcastMessage data fail");
  w.u8(value);
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

// The 3 is two length bytes plus the value byte: "hello" without an extension takes 1 + 5 + 3 = 9.
int BroadcastMessage::size() { return static_cast<int>(prefixSize() + msg.size() + 3 + _extLen); }

// --- Type 17 ------------------------------------------------------------------
int UnicastMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // Secures the four bytes of value; both strings check their own bounds.
  if (!r.has(6)) return udpMsgFail(KZPLAT::kLogInfo, "UnicastCommand read msg size fail");
  value = r.u32();
  // The short text has to be taken first, as its length decides where the long one begins. The ||
  // stops at the first failure, so the long text is not read from a wrong position.
  if (r.shortString(shortText) != 0 || r.longString(longText) != 0)
    return udpMsgFail(KZPLAT::kLogInfo, "UnicastCommand read msg data fail");
  return static_cast<int>(r.pos());
}

int UnicastMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = startMessageWrite(*this, buffer, room, 6, KZPLAT::kLogInfo, "write UnicastCommand len fail");
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  w.u32(value);
  if (w.shortString(shortText) != 0) return udpMsgFail(KZPLAT::kLogInfo, "write UnicaseCommand data fail");
  if (w.longString(longText) != 0 || !w.has(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "write UnicastCommand data fail");
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

// Apart from the prefix, 4 bytes of value, 1 and 2 length bytes and both texts. Two empty texts
// give 1 + 4 + 1 + 2 = 8.
int UnicastMessage::size() {
  return static_cast<int>(prefixSize() + 4 + 1 + shortText.size() + 2 + longText.size() + _extLen);
}

// --- Type 25 ------------------------------------------------------------------
int BulkRosterMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  added.clear();
  changed.clear();
  removed.clear();
  entriesSize = 0;
  if (!r.has(10)) return udpMsgFail(KZPLAT::kLogInfo, "read roster Ex command fail");
  // Counts from this byte itself, so the next part starts at prefix + fixedLength. The writer
  // sends 10, and a sender with two more fixed bytes would send 12.
  const uint8_t fixedLength = r.u8();
  value = r.u16();
  total = r.u32();
  const uint16_t count = r.u16();
  mode = r.u8();
  // Newer senders may lengthen the fixed part.
  r.setPos(prefix + size_t{fixedLength});
  // Also catches a fixedLength that points past the end: has() fails for any position beyond the
  // body, even when _extLen is 0.
  if (!r.skip(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "read roster Ex command fail");
  // Items are appended one by one instead of sizing a list from the 16-bit count, so memory grows
  // with what the body really holds.
  for (uint32_t i = 0; i < count; ++i) {
    // In any mode but 1 there is no command byte, and this default sends each entry to added.
    uint8_t command = 1;
    if (mode == 1) {
      if (!r.has(1)) return udpMsgFail(KZPLAT::kLogInfo, "read roster ex command info fail");
      command = r.u8();
      // A removal carries a bare pid and no roster entry, so it takes 5 bytes with its command and
      // adds nothing to entriesSize. Command 1 goes to added, any other to changed.
      if (command == 2) {
        if (!r.has(4)) return udpMsgFail(KZPLAT::kLogInfo, "read roster ex command info fail");
        removed.push_back(r.u32());
        continue;
      }
    }
    KZME::RosterInfo info;
    if (readRosterInfo(r, info, entriesSize, "read roster ex command info fail", "read roster ex info size fail") < 0)
      return -1;
    (command == 1 ? added : changed).push_back(std::move(info));
  }
  return static_cast<int>(r.pos());
}

int BulkRosterMessage::write(uint8_t* buffer, size_t room) {
  if (mode != 0 && mode != 1) return udpMsgFail(KZPLAT::kLogInfo, "write rosterEx command fail5");
  // Mode 0 has no way to mark a change or a removal, so changed and removed are neither counted
  // nor written.
  const size_t items = mode == 0 ? added.size() : added.size() + changed.size() + removed.size();
  if (items > 0xFFFF) return udpMsgFail(KZPLAT::kLogInfo, mode == 0 ? "write rosterEx command fail2" : "write rosterEx command fail3");
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  if (!w.has(10 + size_t{_extLen})) return -1;
  // The fixed part's own length: this byte, then 2 + 4 + 2 + 1. A field added before the extension
  // must raise this number, the room check above and size().
  w.u8(10);
  w.u16(value);
  w.u32(total);
  w.u16(static_cast<uint16_t>(items));
  w.u8(static_cast<uint8_t>(mode));
  w.zeros(_extLen);
  if (mode == 0) {
    for (const KZME::RosterInfo& info : added) {
      if (writeRosterInfo(w, info) < 0) return udpMsgFail(KZPLAT::kLogInfo, "write rosterEx command fail2");
    }
    return static_cast<int>(w.pos());
  }
  // The lists go out as added, changed, removed. The reader keeps the order within a list, but not
  // how items of different lists were mixed.
  for (const KZME::RosterInfo& info : added) {
    if (!w.has(1)) return udpMsgFail(KZPLAT::kLogInfo, "write rosterEx command fail3");
    w.u8(1);
    if (writeRosterInfo(w, info) < 0) return udpMsgFail(KZPLAT::kLogInfo, "write rosterEx command fail3");
  }
  for (const KZME::RosterInfo& info : changed) {
    if (!w.has(1)) return udpMsgFail(KZPLAT::kLogInfo, "write rosterEx command fail4");
    w.u8(3);
    if (writeRosterInfo(w, info) < 0) return udpMsgFail(KZPLAT::kLogInfo, "write rosterEx command fail4");
  }
  for (uint32_t pid : removed) {
    if (!w.has(5)) return udpMsgFail(KZPLAT::kLogInfo, "write roster command info fail");
    w.u8(2);
    w.u32(pid);
  }
  return static_cast<int>(w.pos());
}

// Mode 1 adds a command byte to each entry and 5 bytes per removal. One removal alone gives 1 + 10
// + 5 = 16. The result depends on mode, so set that before calling.
int BulkRosterMessage::size() {
  size_t bytes = prefixSize() + 10 + _extLen;
  for (const KZME::RosterInfo& info : added) bytes += rosterEntrySize(info) + (mode == 1 ? 1 : 0);
  if (mode == 1) {
    for (const KZME::RosterInfo& info : changed) bytes += rosterEntrySize(info) + 1;
    bytes += 5 * removed.size();
  }
  return static_cast<int>(bytes);
}

}  // namespace KZMG
