// The data dumper and its records: index headers, pcap records (read back by
// an independent dissector, tshark), file names, the one-picture-per-size
// rule, the recorders and their saves.

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Dump/DumpRecords.h"

namespace KZME {
namespace dump_test {

using Bytes = std::vector<uint8_t>;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

// --- Packets and samples

struct Rtp {
  uint8_t pt = 99;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  bool marker = false;
  std::vector<uint32_t> csrcs;
  bool ext = false;
  uint8_t flags0 = 0;
  uint8_t flags1 = 0;
  Bytes extData;  // a multiple of 4 bytes
  size_t payload = 20;
  uint8_t padding = 0;  // bytes of padding, the last one holding the count
};

void putBE(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes rtpBytes(const Rtp& r) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(0x80 | (r.padding ? 0x20 : 0) | (r.ext ? 0x10 : 0) | r.csrcs.size()));
  b.push_back(static_cast<uint8_t>((r.marker ? 0x80 : 0) | r.pt));
  putBE(b, r.seq, 2);
  putBE(b, r.ts, 4);
  putBE(b, r.ssrc, 4);
  for (uint32_t c : r.csrcs) putBE(b, c, 4);
  if (r.ext) {
    b.push_back(r.flags0);
    b.push_back(r.flags1);
    putBE(b, r.extData.size() / 4, 2);
    b.insert(b.end(), r.extData.begin(), r.extData.end());
  }
  for (size_t i = 0; i < r.payload; ++i) b.push_back(static_cast<uint8_t>(i));
  if (r.padding) {
    b.insert(b.end(), r.padding - 1, 0);
    b.push_back(r.padding);
  }
  return b;
}

// A received datagram as the socket layer hands it over.
SamplePtr recvSample(const Bytes& bytes) {
  SamplePtr sample = KZPLAT::RTCSocket::allocateRecvSample(static_cast<uint32_t>(bytes.size()));
  if (sample && !bytes.empty()) sample->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return sample;
}

SamplePtr bareSample(const Bytes& bytes) {
  SamplePtr sample = createSample(static_cast<uint32_t>(bytes.size() + 1));
  if (sample && !bytes.empty()) sample->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return sample;
}

SamplePtr videoSample(uint32_t used, uint16_t w, uint16_t h, int32_t type, uint8_t fill = 0x11) {
  SamplePtr sample = createVideoSampleUnpooled(used);
  auto* video = sample->getParam<VideoSampleParam>();
  video->w = w;
  video->h = h;
  video->type = type;
  Bytes bytes(used, fill);
  if (used) sample->writeData(0, bytes.data(), used);
  return sample;
}

SamplePtr pcmSample(const std::string& text, uint32_t rate = 48000) {
  SamplePtr sample = createAudioSample(static_cast<uint32_t>(text.size()));
  sample->getParam<AudioSampleParam>()->format.sampleRate = rate;
  sample->writeData(0, text.data(), static_cast<uint32_t>(text.size()));
  return sample;
}

Bytes usedBytes(const SamplePtr& sample) {
  return Bytes(sample->getData(), sample->getData() + sample->getUsedSize());
}

// What a record writes, through an in-memory stream.
template <class Write>
Bytes written(Write write) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* file = open_memstream(&buffer, &length);
  write(file);
  fclose(file);
  Bytes out(buffer, buffer + length);
  free(buffer);
  return out;
}

Bytes hexBytes(const std::string& hex) {
  Bytes out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

std::string hexText(const Bytes& bytes) {
  std::string out;
  char cell[4];
  for (uint8_t b : bytes) {
    snprintf(cell, sizeof cell, "%02X ", b);
    out += cell;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// --- pcap files

struct PcapRecord {
  uint32_t seconds = 0;
  uint32_t micros = 0;
  Bytes ip;      // 20 bytes
  Bytes udp;     // 8 bytes
  Bytes packet;  // the dumped bytes
};

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The records of a pcap file; `ok` is false when the layout does not add up.
std::vector<PcapRecord> readPcap(const std::string& text, bool* ok) {
  *ok = false;
  std::vector<PcapRecord> records;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  if (text.size() < 24) return records;
  size_t at = 24;
  while (at < text.size()) {
    if (text.size() - at < 16) return records;
    PcapRecord record;
    record.seconds = le32(data + at);
    record.micros = le32(data + at + 4);
    const uint32_t captured = le32(data + at + 8);
    if (captured != le32(data + at + 12) || captured < 28 || text.size() - at - 16 < captured) return records;
    const uint8_t* ip = data + at + 16;
    record.ip.assign(ip, ip + 20);
    record.udp.assign(ip + 20, ip + 28);
    record.packet.assign(ip + 28, ip + captured);
    records.push_back(record);
    at += 16 + captured;
  }
  *ok = true;
  return records;
}


// tshark's reading of a pcap file with UDP port 5000 taken as `protocol`,
// one line per frame, fields separated by blanks.
std::vector<std::string> tsharkRead(const std::string& pcap, const std::string& protocol,
                                    const std::vector<std::string>& fields) {
  std::string command = "tshark -n -o ip.check_checksum:TRUE -d udp.port==5000," + protocol + " -r " + pcap +
                        " -T fields -E separator=' '";
  for (const std::string& field : fields) command += " -e " + field;
  command += " 2>/dev/null";
  std::vector<std::string> lines;
  std::istringstream in(KZPLAT::test::commandOutput(command));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// --- The dumper's queue

// Holds the dumper's queue until released, so a test can act between a
// request and its handling.
struct QueueGate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void hold() { opened.wait_for(std::chrono::seconds(30)); }
  void release() { open.set_value(); }
};

struct QueueMark {
  void pass() {}
};

// Returns once every task posted before it has run.
void drain(DataDumper& dumper) {
  QueueMark mark;
  dumper.postAndWait("&QueueMark::pass", false, &mark, &QueueMark::pass);
}

// Flushes (closes and reopens) the open dump files, then drains.
void flush(DataDumper& dumper) {
  dumper.requestFlushDumpFile("test");
  drain(dumper);
}

uint32_t bit(DumpType kind) { return 1u << kind; }

std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// ======================================================================
// Records

// The index header of every record class: the 20 common bytes (media time,
// request time, kind, size, id) and the class part.
TEST(DumpRecordsTest, IndexHeaders) {
  const uint64_t requested = 0x0000018C12345678ull;

  SamplePtr picture = videoSample(345600 + 7, 640, 360, -1);
  picture->getParam<VideoSampleParam>()->pts_ms = 0x100000005ull;  // media time keeps the low 32 bits

  SamplePtr frame = videoSample(1000, 0, 0, 98);
  frame->getParam<VideoSampleParam>()->isKeyFrame = 1;
  frame->getParam<VideoSampleParam>()->frameType = 2;
  frame->getParam<VideoSampleParam>()->pts_ms = 33;

  Rtp video;
  video.pt = 98, video.seq = 0x1234, video.ts = 0xA0B0C0D0, video.ssrc = 0x55667788, video.marker = true;
  video.csrcs = {0x01020304};
  video.ext = true, video.flags1 = 0x06;  // first, retransmitted
  video.extData = hexBytes("00 00 00 11 00 22 00 33 00 00 00 00");
  Rtp plainVideo = video;
  plainVideo.csrcs.clear(), plainVideo.ext = false;
  // Declares one word: the flags and oriSeq are there, hop and pr0OriSeq
  // are not (the payload follows, and must not be read as them).
  Rtp shortExt = video;
  shortExt.extData = hexBytes("00 00 00 11");

  SamplePtr pcm = pcmSample(std::string(960, 'p'));
  pcm->getParam<AudioSampleParam>()->csrc = CsrcList{0xAABBCCDD};

  Rtp audio;
  audio.seq = 7, audio.ts = 960, audio.ssrc = 0x11111111, audio.csrcs = {0x22222222};
  Bytes truncated = rtpBytes(audio);
  truncated.resize(6);  // seq is there, the time stamp half, SSRC and CSRC not

  struct Case {
    const char* name;
    SamplePtr sample;
    DumpType kind;
    uint32_t id;
    const char* expected;
  };
  const Case cases[] = {
      {"picture", picture, DumpType_VideoDecYuv, 7,
       "00 00 00 05 00 00 01 8C 12 34 56 78 0B 05 46 07 00 00 00 07 02 80 01 68"},
      {"bitstream", frame, DumpType_VideoEnc, 9, "00 00 00 21 00 00 01 8C 12 34 56 78 09 00 03 E8 00 00 00 09 62 09"},
      {"video packet", recvSample(rtpBytes(video)), DumpType_VideoIn, 5,
       "A0 B0 C0 D0 00 00 01 8C 12 34 56 78 0C 00 00 34 00 00 00 05 01 02 03 04 12 34 00 11 00 22 00 33 07"},
      {"video packet without extension", recvSample(rtpBytes(plainVideo)), DumpType_VideoOut, 5,
       "A0 B0 C0 D0 00 00 01 8C 12 34 56 78 0D 00 00 20 00 00 00 05 55 66 77 88 12 34 00 00 00 00 00 00 02"},
      {"video packet with short extension", recvSample(rtpBytes(shortExt)), DumpType_ContentIn, 5,
       "A0 B0 C0 D0 00 00 01 8C 12 34 56 78 05 00 00 2C 00 00 00 05 01 02 03 04 12 34 00 11 00 00 00 00 07"},
      {"pcm", pcm, DumpType_AudioMic, 3,
       "00 00 00 00 00 00 01 8C 12 34 56 78 0F 00 03 C0 00 00 00 03 80 BB 00 00 DD CC BB AA"},
      {"audio packet with csrc", recvSample(rtpBytes(audio)), DumpType_AudioIn, 1,
       "00 00 03 C0 00 00 01 8C 12 34 56 78 13 00 00 24 00 00 00 01 22 22 22 22 00 07"},
      {"truncated audio packet", recvSample(truncated), DumpType_AudioOut, 1,
       "00 00 00 00 00 00 01 8C 12 34 56 78 14 00 00 06 00 00 00 01 00 00 00 00 00 07"},
      {"rtcp", bareSample(hexBytes("81 C9 00 01 00 00 00 01")), DumpType_RtcpIn, 0xFFFFFFFF,
       "00 00 00 00 00 00 01 8C 12 34 56 78 15 00 00 08 FF FF FF FF C9 01"},
      {"rtcp under 4 bytes", bareSample(hexBytes("81 C9")), DumpType_RtcpOut, 2,
       "00 00 00 00 00 00 01 8C 12 34 56 78 16 00 00 02 00 00 00 02 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.sample);
    DumpDataPtr record = makeDumpData(c.sample, c.kind, c.id);
    ASSERT_TRUE(record);
    record->timestampMs = requested;
    size_t reported = 0;
    const Bytes header = written([&](FILE* f) { reported = record->writeHeader(f); });
    EXPECT_EQ(hexText(header), hexText(hexBytes(c.expected)));
    EXPECT_EQ(reported, header.size());
  }

  // Kinds without a record class.
  for (int32_t kind : {0, 23, 24, -1}) EXPECT_FALSE(makeDumpData(picture, kind, 1)) << kind;
}

// The pcap record of a 172-byte packet at T ms: 216 bytes, T / 1000 seconds,
// (T mod 1000) x 1000 microseconds, lengths 200 and 180, DF, TTL 255, UDP,
// the param's addresses and ports, a valid IPv4 checksum and the packet bytes.
TEST(DumpRecordsTest, PcapRecordLayout) {
  Rtp rtp;
  rtp.payload = 172 - 12;
  const Bytes packet = rtpBytes(rtp);
  ASSERT_EQ(packet.size(), 172u);
  SamplePtr sample = recvSample(packet);
  AudioRtpDumpData record(sample, DumpType_AudioIn, 1);
  record.timestampMs = 1700000123456ull;
  const DumpParam param(1, "192.0.2.1", 6000, "127.0.0.1", 5000);
  const Bytes out = written([&](FILE* f) { record.writePayload(f, sample, param); });
  ASSERT_EQ(out.size(), 216u);

  const std::string text(out.begin(), out.end());
  bool ok = false;
  const std::vector<PcapRecord> records = readPcap(std::string(24, '\0') + text, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(records.size(), 1u);
  const PcapRecord& r = records[0];
  EXPECT_EQ(r.seconds, 1700000123u);
  EXPECT_EQ(r.micros, 456000u);
  EXPECT_EQ(le32(out.data() + 8), 200u);
  EXPECT_EQ(hexText(r.ip), "45 00 00 C8 00 00 40 00 FF 11 " + hexText({r.ip[10], r.ip[11]}) + " C0 00 02 01 7F 00 00 01");
  EXPECT_EQ(hexText(r.udp), "17 70 13 88 00 B4 00 00");
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (r.ip[i] << 8) | r.ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "IPv4 header checksum";
  EXPECT_EQ(r.packet, packet);

  // Texts that are no dotted IPv4 address give the parser's error value.
  const Bytes odd = written([&](FILE* f) { record.writePayload(f, sample, DumpParam(1, "", 1, "host", 2)); });
  EXPECT_EQ(hexText(Bytes(odd.begin() + 28, odd.begin() + 36)), "FF FF FF FF FF FF FF FF");
}

TEST(DumpRecordsTest, IpHeaderChecksumFoldsEveryCarry) {
  struct Case {
    std::vector<uint16_t> words;
    uint16_t expected;
  };
  const Case cases[] = {
      {{0x0001, 0x0002}, 0xFFFC},
      {{0xFFFF, 0x0001}, 0xFFFE},          // one carry
      {{0xFFFF, 0xFFFF, 0x0001}, 0xFFFE},  // the first fold carries again
      {{0x0000}, 0xFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpData::ipHeaderChecksum(c.words.data(), c.words.size()), c.expected);
}

// Pictures write one I420 picture from the description's size, never more
// than the used bytes; other payloads are the used bytes.
TEST(DumpRecordsTest, Payloads) {
  SamplePtr picture = videoSample(345600 + 100, 640, 360, -1);
  VideoRawDumpData raw(picture, DumpType_VideoDecYuv, 7);
  EXPECT_EQ(written([&](FILE* f) { raw.writePayload(f, picture, DumpParam(7)); }).size(), 345600u);
  SamplePtr shortPicture = videoSample(1000, 640, 360, -1);
  EXPECT_EQ(written([&](FILE* f) { raw.writePayload(f, shortPicture, DumpParam(7)); }).size(), 1000u);

  SamplePtr pcm = pcmSample("abcdef");
  AudioRawDumpData pcmRecord(pcm, DumpType_AudioMic, 1);
  const Bytes pcmOut = written([&](FILE* f) { pcmRecord.writePayload(f, pcm, DumpParam(1)); });
  EXPECT_EQ(std::string(pcmOut.begin(), pcmOut.end()), "abcdef");
}

// ======================================================================
// The dumper

class DataDumperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_folder.ok());
    EngineConfig::getInstance().setMediaDebugFolder(_folder.path());
  }
  void TearDown() override { EngineConfig::getInstance().setMediaDebugFolder(""); }

  std::string file(const std::string& name) const { return _folder.file(name); }

  KZPLAT::test::TempDir _folder{"dump"};
};

// Every pcap kind: tshark reads our records with good IPv4 checksums and our
// sequence numbers, time stamps and SSRCs. Packets are copied when asked for:
// what the caller does to its buffer afterwards (the receive path strips
// padding in place) never reaches the file.
TEST_F(DataDumperTest, PcapKindsReadByTshark) {
  if (KZPLAT::test::commandOutput("command -v tshark").empty()) KZPLAT_TEST_MISSING_TOOL("tshark is not installed");
  struct Case {
    DumpType kind;
    const char* file;
  };
  const Case rtpCases[] = {
      {DumpType_ContentIn, "media.content.in.pcap"}, {DumpType_ContentOut, "media.content.out.pcap"},
      {DumpType_VideoIn, "media.video.in.pcap"},     {DumpType_VideoOut, "media.video.out.pcap"},
      {DumpType_AudioIn, "media.audio.in.pcap"},     {DumpType_AudioOut, "media.audio.out.pcap"},
  };
  uint32_t mask = bit(DumpType_RtcpIn) | bit(DumpType_RtcpOut);
  for (const Case& c : rtpCases) mask |= bit(c.kind);

  DataDumper dumper(DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);
  dumper.setDataDump(mask);
  drain(dumper);

  QueueGate gate;
  dumper.post("&QueueGate::hold", false, &gate, &QueueGate::hold);
  std::vector<Bytes> originals;
  for (const Case& c : rtpCases) {
    for (uint16_t n = 0; n < 2; ++n) {
      Rtp rtp;
      rtp.pt = c.kind == DumpType_AudioIn || c.kind == DumpType_AudioOut ? 99 : 98;
      rtp.seq = static_cast<uint16_t>(100 * c.kind + n);
      rtp.ts = 0xF0000000u + 1000u * c.kind + n;
      rtp.ssrc = 0x10000u * c.kind + n;
      rtp.padding = 4;
      const Bytes bytes = rtpBytes(rtp);
      SamplePtr sample = recvSample(bytes);
      // The second packet goes between addresses whose header sum folds twice.
      const DumpParam param = n == 0 ? DumpParam(1, "127.0.0.2", 6000, "127.0.0.1", 5000)
                                     : DumpParam(1, "255.255.255.255", 65535, "255.255.255.255", 5000);
      dumper.requestDump(sample, c.kind, param);
      // As the receive path does once the packet is handed on.
      sample->setUsedSize(sample->getUsedSize() - 4);
      sample->getData()[2] = 0xEE;
      originals.push_back(bytes);
    }
  }
  const Bytes rr = hexBytes("80 C9 00 01 00 00 BE EF");
  SamplePtr rtcpIn = bareSample(rr);
  dumper.requestDump(rtcpIn, DumpType_RtcpIn, DumpParam({11, 22}, "127.0.0.2", 6001, "127.0.0.1", 5000));
  rtcpIn->getData()[1] = 0;  // the session tags datagrams it has handled
  dumper.requestDump(bareSample(rr), DumpType_RtcpOut, DumpParam(1, "127.0.0.1", 5000, "127.0.0.1", 5000));
  gate.release();
  flush(dumper);

  size_t next = 0;
  for (const Case& c : rtpCases) {
    SCOPED_TRACE(c.file);
    const std::string text = KZPLAT::test::readFile(file(c.file));
    bool ok = false;
    const std::vector<PcapRecord> records = readPcap(text, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].packet, originals[next]);
    EXPECT_EQ(records[1].packet, originals[next + 1]);
    next += 2;

    const std::vector<std::string> lines =
        tsharkRead(file(c.file), "rtp", {"ip.checksum.status", "rtp.seq", "rtp.timestamp", "rtp.ssrc"});
    ASSERT_EQ(lines.size(), 2u);
    for (uint16_t n = 0; n < 2; ++n) {
      char expected[96];
      snprintf(expected, sizeof expected, "1 %u %u 0x%08x", 100u * c.kind + n, 0xF0000000u + 1000u * c.kind + n,
               0x10000u * c.kind + n);
      EXPECT_EQ(lines[n], expected);
    }
  }

  // The received RTCP datagram named two SSRCs: once per id.
  const std::vector<std::string> in =
      tsharkRead(file("media.rtcp.in.pcap"), "rtcp", {"ip.checksum.status", "rtcp.pt", "rtcp.senderssrc"});
  EXPECT_EQ(in, (std::vector<std::string>{"1 201 0x0000beef", "1 201 0x0000beef"}));
  const std::vector<std::string> out =
      tsharkRead(file("media.rtcp.out.pcap"), "rtcp", {"ip.checksum.status", "rtcp.pt", "rtcp.senderssrc"});
  EXPECT_EQ(out, (std::vector<std::string>{"1 201 0x0000beef"}));

  // Every record left its header in the index: 12 video/audio packets and
  // three RTCP records.
  const size_t videoHeaders = 8 * (20 + 13), audioHeaders = 4 * (20 + 6), rtcpHeaders = 3 * (20 + 2);
  EXPECT_EQ(KZPLAT::test::readFile(file("media.debug")).size(), videoHeaders + audioHeaders + rtcpHeaders);
}

// File names by kind, stream id, picture size and codec; both sides.
TEST_F(DataDumperTest, FileNames) {
  struct Case {
    DumpType kind;
    uint32_t id;
    SamplePtr sample;
    size_t headerLength;
  };
  Rtp rtp;
  const Case cases[] = {
      {DumpType_AudioIn, 1, recvSample(rtpBytes(rtp)), 26},
      {DumpType_VideoEnc, 1234, videoSample(100, 0, 0, 105), 22},
      {DumpType_VideoEnc, 9, videoSample(100, 0, 0, 98), 22},
      {DumpType_VideoEnc, 9, videoSample(100, 0, 0, 100), 22},
      {DumpType_ContentDec, 9, videoSample(100, 0, 0, 111), 22},
      {DumpType_VideoDecYuv, 1234, videoSample(345600, 640, 360, -1), 24},
      {DumpType_VideoJitterYuv, 1234, videoSample(100, 16, 16, -1), 24},
      {DumpType_ContentJitterYuv, 4294967295u, videoSample(100, 16, 16, -1), 24},
      {DumpType_AudioMic, 3, pcmSample("abcd"), 28},
  };
  uint32_t mask = 0;
  for (const Case& c : cases) mask |= bit(c.kind);

  DataDumper dumper(DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);
  dumper.setDataDump(mask);
  drain(dumper);
  size_t indexLength = 0;
  for (const Case& c : cases) {
    dumper.requestDump(c.sample, c.kind, DumpParam(c.id));
    indexLength += c.headerLength;
  }
  flush(dumper);

  DataDumper external(DumperSide_External);
  external.setMediaDumpEnabled(true);
  external.requestDump(bareSample(hexBytes("80 C9 00 01 00 00 00 01")), DumpType_RtcpOut, DumpParam(1));
  drain(external);
  EXPECT_EQ(filesIn(_folder.path()).count("external_media.rtcp.out.pcap"), 0u) << "side 1 writes once its mask is set";
  external.setDataDump(bit(DumpType_RtcpOut));
  drain(external);
  external.requestDump(bareSample(hexBytes("80 C9 00 01 00 00 00 01")), DumpType_RtcpOut, DumpParam(1));
  flush(external);

  EXPECT_EQ(filesIn(_folder.path()),
            (std::set<std::string>{"media.debug", "media.audio.in.pcap", "media_1234.video.enc.264",
                                   "media_9.video.enc.265", "media_9.video.enc.263", "media_9.content.dec.264",
                                   "media_1234_640x360.video.dec.yuv", "media_1234.video.jitter.yuv",
                                   "media_-1.content.jitter.yuv", "media.audio.mic.pcm", "external_media.debug",
                                   "external_media.rtcp.out.pcap"}));
  EXPECT_EQ(KZPLAT::test::readFile(file("media.debug")).size(), indexLength);
  EXPECT_EQ(KZPLAT::test::readFile(file("media.audio.mic.pcm")), "abcd");
}

// Pictures around the codecs keep the first picture per stream and size;
// another size opens another file.
TEST_F(DataDumperTest, OnePicturePerStreamAndSize) {
  DataDumper dumper(DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);
  dumper.setDataDump(bit(DumpType_VideoDecYuv));
  drain(dumper);
  dumper.requestDump(videoSample(345600, 640, 360, -1, 0xAA), DumpType_VideoDecYuv, DumpParam(7));
  dumper.requestDump(videoSample(345600, 640, 360, -1, 0xBB), DumpType_VideoDecYuv, DumpParam(7));
  dumper.requestDump(videoSample(1382400, 1280, 720, -1, 0xCC), DumpType_VideoDecYuv, DumpParam(7));
  flush(dumper);

  const std::string small = KZPLAT::test::readFile(file("media_7_640x360.video.dec.yuv"));
  EXPECT_EQ(small, std::string(345600, '\xAA'));
  EXPECT_EQ(KZPLAT::test::readFile(file("media_7_1280x720.video.dec.yuv")).size(), 1382400u);
  // Every picture still leaves its header in the index.
  EXPECT_EQ(KZPLAT::test::readFile(file("media.debug")).size(), 3u * 24);
}

// A mask change and the 3-hourly reset both start every file afresh.
TEST_F(DataDumperTest, FilesStartAfreshAfterMaskChangeAndReset) {
  KZPLAT::ManualClock clock;
  DataDumper dumper(DumperSide_Vesk);
  ASSERT_TRUE(dumper.start());
  dumper.setDataDump(bit(DumpType_AudioOut));
  drain(dumper);

  auto send = [&](uint16_t seq) {
    Rtp rtp;
    rtp.seq = seq;
    dumper.requestDump(bareSample(rtpBytes(rtp)), DumpType_AudioOut, DumpParam(1, "127.0.0.1", 5000, "127.0.0.1", 5000));
    flush(dumper);
  };
  auto seqs = [&] {
    bool ok = false;
    std::vector<uint16_t> out;
    for (const PcapRecord& r : readPcap(KZPLAT::test::readFile(file("media.audio.out.pcap")), &ok)) {
      out.push_back(static_cast<uint16_t>((r.packet[2] << 8) | r.packet[3]));
    }
    EXPECT_TRUE(ok);
    return out;
  };

  send(1);
  send(2);
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{1, 2}));
  dumper.setDataDump(bit(DumpType_AudioOut));
  send(3);
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{3}));
  clock.advanceMs(DataDumper::kResetIntervalMs);
  dumper.settleTimersForTest();
  send(4);
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{4}));
  EXPECT_TRUE(dumper.stop());
}

// The recorders work without a media debug folder: 6001 received packets
// leave the latest 6000, saved oldest first; sent packets and microphone
// blocks are saved beside them. The microphone block is the dumper's copy.
// Nothing is written anywhere else, and stop empties the recorders.
TEST_F(DataDumperTest, RecordersAndSave) {
  EngineConfig::getInstance().setMediaDebugFolder("");
  KZPLAT::test::TempDir saves("dump-save");
  ASSERT_TRUE(saves.ok());

  DataDumper dumper(DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);
  dumper.setDataDump(bit(DumpType_AudioIn) | bit(DumpType_AudioOut) | bit(DumpType_AudioMic));
  drain(dumper);
  for (uint32_t n = 0; n <= DataDumper::kRecorderCapacity; ++n) {
    Rtp rtp;
    rtp.seq = static_cast<uint16_t>(n);
    dumper.requestDump(recvSample(rtpBytes(rtp)), DumpType_AudioIn, DumpParam(1, "127.0.0.2", 6000, "127.0.0.1", 5000));
  }
  Rtp sent;
  sent.seq = 77;
  dumper.requestDump(bareSample(rtpBytes(sent)), DumpType_AudioOut, DumpParam(1, "127.0.0.1", 5000, "127.0.0.1", 5000));

  QueueGate gate;
  dumper.post("&QueueGate::hold", false, &gate, &QueueGate::hold);
  SamplePtr mic = pcmSample("AAAA");
  dumper.requestDump(mic, DumpType_AudioMic, DumpParam(0));
  memcpy(mic->getData(), "ZZZZ", 4);  // the capture buffer is reused
  gate.release();
  dumper.requestDump(pcmSample("BBBB"), DumpType_AudioMic, DumpParam(0));
  dumper.saveDump(saves.path());
  drain(dumper);

  std::set<std::string> names = filesIn(saves.path());
  ASSERT_EQ(names.size(), 3u);
  std::string in, out, pcm;
  for (const std::string& name : names) {
    const std::string text = KZPLAT::test::readFile(saves.file(name));
    if (name.rfind("audio_in.", 0) == 0) in = text;
    if (name.rfind("audio_out.", 0) == 0) out = text;
    if (name.rfind("mic_in.", 0) == 0) pcm = text;
  }
  bool ok = false;
  const std::vector<PcapRecord> received = readPcap(in, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(received.size(), DataDumper::kRecorderCapacity);
  for (size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ((received[i].packet[2] << 8) | received[i].packet[3], static_cast<int>((i + 1) & 0xFFFF)) << i;
  }
  const std::vector<PcapRecord> sentRecords = readPcap(out, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(sentRecords.size(), 1u);
  EXPECT_EQ(sentRecords[0].packet[3], 77);
  EXPECT_EQ(pcm, "AAAABBBB");
  EXPECT_TRUE(filesIn(_folder.path()).empty());

  // The network-status series were fed too.
  KZPLAT::GenericMap status;
  dumper.getStatusDumpAndReset(status);
  EXPECT_FALSE(status.getString("data").empty());

  // After a stop the recorders are empty: header-only pcap files, empty PCM.
  EXPECT_TRUE(dumper.stop());
  dumper.setMediaDumpEnabled(true);
  KZPLAT::test::TempDir again("dump-save");
  dumper.saveDump(again.path());
  drain(dumper);
  for (const std::string& name : filesIn(again.path())) {
    EXPECT_EQ(KZPLAT::test::readFile(again.file(name)).size(), name.rfind("mic_in.", 0) == 0 ? 0u : 24u) << name;
  }
  EXPECT_EQ(filesIn(again.path()).size(), 3u);
}

// With mask 0 nothing is written or recorded, whatever the kind.
TEST_F(DataDumperTest, MaskZeroDumpsNothing) {
  DataDumper dumper(DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);
  Rtp rtp;
  for (DumpType kind : {DumpType_AudioIn, DumpType_AudioOut, DumpType_VideoIn, DumpType_RtcpIn}) {
    dumper.requestDump(recvSample(rtpBytes(rtp)), kind, DumpParam(1));
  }
  dumper.requestDump(pcmSample("abcd"), DumpType_AudioMic, DumpParam(1));
  dumper.requestDump(videoSample(100, 0, 0, 98), DumpType_VideoEnc, DumpParam(1));
  KZPLAT::test::TempDir saves("dump-save");
  dumper.saveDump(saves.path());
  drain(dumper);
  EXPECT_TRUE(filesIn(_folder.path()).empty());
  for (const std::string& name : filesIn(saves.path())) {
    EXPECT_EQ(KZPLAT::test::readFile(saves.file(name)).size(), name.rfind("mic_in.", 0) == 0 ? 0u : 24u) << name;
  }
  KZPLAT::GenericMap status;
  dumper.getStatusDumpAndReset(status);
  EXPECT_EQ(status.getString("data"), "");
}

// A save with an empty folder would write at the root of the file system:
// it is refused, one error line per file.
TEST_F(DataDumperTest, SaveWithEmptyFolderIsRefused) {
  auto rootSaves = [] {
    size_t count = 0;
    for (const std::string& name : filesIn("/")) {
      if (name.rfind("audio_in.", 0) == 0 || name.rfind("audio_out.", 0) == 0 || name.rfind("mic_in.", 0) == 0) ++count;
    }
    return count;
  };
  const size_t before = rootSaves();
  KZPLAT::LogCapture logs;
  DataDumper dumper(DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);
  dumper.setDataDump(bit(DumpType_AudioIn));
  drain(dumper);
  Rtp rtp;
  dumper.requestDump(recvSample(rtpBytes(rtp)), DumpType_AudioIn, DumpParam(1));
  dumper.saveDump("");
  drain(dumper);
  EXPECT_EQ(logs.count("Error: Fail to create the dump file"), 3u);
  EXPECT_EQ(rootSaves(), before);

  // Without a running queue the save is refused by the queue.
  EXPECT_TRUE(dumper.stop());
  logs.clear();
  KZPLAT::test::TempDir saves("dump-save");
  dumper.saveDump(saves.path());
  EXPECT_TRUE(logs.contains("item cannot insert to workQueue mp_debugger"));
  EXPECT_TRUE(filesIn(saves.path()).empty());
}

}  // namespace dump_test
}  // namespace KZME
