/*
 * Checks the network processor against a scripted transport that notes the calls it gets in a
 * record, which the tests compare with expected values along with captured log lines and the
 * processor's getters. A scope object installs the factory for that transport, so it has to exist
 * before a processor's first update, when the transport and its two sockets (1 for video, 2 for
 * audio) are made. Incoming datagrams are passed to onDataReady and reach the record through the
 * transport's onRecvData; outgoing packets enter through sendPacket or putData and end in
 * sendData. The later tests add threads, gates that hold a receipt, real loopback sockets and
 * finally the real transport.
 */
#include "media_engine/src/Transport/KZNetworkProcessor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Network/NetSimulator.h"
#include "media_engine/src/Transport/KZPacketSendProcessor.h"
#include "media_engine/src/Transport/KZPktHeader.h"
#include "media_engine/src/Transport/SocketThread.h"

namespace {

using KZNW::KZNetworkProcessor;
using KZNW::KZNetworkProcessorHolder;
using KZNW::KZNetworkProcessorParam;
using KZPLAT::test::Gate;
using KZPLAT::test::waitUntil;

// What a scripted transport was asked to do. Outlives the transport, so a
// test can read it after the processor deleted the transport.
struct ScriptedTransportRecord {
  // One sendData call. The payload type is read from the packet's header during the call, so the
  // entry stays valid whatever happens to the packet afterwards.
  struct Sent {
    int32_t socketId;
    uint16_t channelId;
    uint16_t priority;
    uint8_t payloadType;
  };
  // One onRecvData call. Bytes and address are copies, so they can be compared after the sample
  // has been released.
  struct Received {
    std::vector<uint8_t> bytes;
    uint64_t timeMs;
    std::string ip;
    uint16_t port;
  };

  // Guards the lists that the processor's queue may append to while the test thread polls. The
  // adaptation lists and the reset count are written without it, so a test that runs the queue has
  // to stop the processor before it reads them.
  std::mutex lock;
  // A copy of the creation parameters, taken by the scope's factory before it makes the transport.
  KZUDP::KZUDPCreateParam created;
  // The position gives the id: the entry at index 0 is socket 1, the entry at index 1 is socket 2.
  std::vector<KZUDP::KZUDPSocketParam> sockets;
  std::vector<int32_t> deletedSockets;
  std::vector<Sent> sent;
  std::vector<Received> received;
  std::vector<std::pair<int32_t, uint16_t>> registrations;    // socket id, channel
  std::vector<std::pair<int32_t, uint16_t>> unregistrations;  // socket id, channel
  std::vector<std::pair<std::vector<uint8_t>, int32_t>> authModes;
  std::vector<std::pair<int32_t, uint32_t>> bitrates;
  std::vector<std::pair<int32_t, uint16_t>> fecNums;
  std::vector<KZUDP::KZUDPDBAParam> dbaParams;
  std::vector<KZUDP::KZUDPDBAInput> dbaInputs;
  int resets = 0;
  // Atomic because the timer test polls it from its own thread while the timer's queue counts up,
  // without taking the lock.
  std::atomic<int> timerRuns{0};
  bool destroyed = false;
  // Set by the transport's destructor if a receipt is still under way, which would mean that the
  // teardown did not wait for the queue.
  bool destroyedDuringReceipt = false;

  // Scripts.
  bool statisticsAnswer = true;
  // What getStatistics answers in place of the numbered counters.
  bool scriptedCounters = false;
  // Read only while scriptedCounters is true, and then returned for whichever socket is asked
  // about.
  KZUDP::KZUDPStatistics counters;
  // Receipt n waits at receiptGates[n] while there is one.
  std::vector<Gate*> receiptGates;
  // Gives each receipt its number. With one gate in the list, receipt 0 waits and receipt 1 and
  // later ones pass straight through.
  std::atomic<size_t> receiptsStarted{0};
  std::atomic<int> receiptsInProgress{0};

  // For polling while receipts still arrive; a direct look at the vector would race with the
  // append.
  size_t receivedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return received.size();
  }
  size_t sentCount() {
    std::lock_guard<std::mutex> guard(lock);
    return sent.size();
  }
};

// Counter n of a socket's statistics reads socketId * 1000 + n.
KZUDP::KZUDPStatistics numberedCounters(int32_t socketId) {
  KZUDP::KZUDPStatistics s;
  // The order is part of the tests: the statistics test names a counter by its place here.
  // recvBytes is twelfth, so it reads 1012 for socket 1 and 2012 for socket 2. An entry put in the
  // middle shifts the numbers of all those behind it.
  uint64_t* words[] = {&s.sentBytes,        &s.sentPackets,      &s.fecSentBytes,      &s.fecSentPackets,
                       &s.retransSentBytes, &s.retransSentPackets, &s.probeSentBytes,  &s.probeSentPackets,
                       &s.msgSentBytes,     &s.msgSentPackets,   &s.sendBitrate,       &s.recvBytes,
                       &s.recvPackets,      &s.fecRecvBytes,     &s.fecRecvPackets,    &s.retransRecvBytes,
                       &s.retransRecvPackets, &s.probeRecvBytes, &s.probeRecvBitrate,  &s.probeRecvPackets,
                       &s.msgRecvBytes,     &s.msgRecvPackets,   &s.recvBitrate,       &s.retransReqSent,
                       &s.unused25,         &s.lostPackets,      &s.unused27};
  uint64_t n = 1;
  for (uint64_t* w : words) *w = uint64_t(socketId) * 1000 + n++;
  // The table has 27 entries numbered from 1, so the numbering goes on by hand at 28.
  s.jitter = uint32_t(socketId) * 1000 + 28;
  s.jitterAccum = uint64_t(socketId) * 1000 + 29;
  s.jitterCount = uint64_t(socketId) * 1000 + 30;
  s.pacingDroppedPackets = uint64_t(socketId) * 1000 + 31;
  s.fecRecoveredPackets = uint64_t(socketId) * 1000 + 32;
  s.missingPackets = uint64_t(socketId) * 1000 + 33;
  return s;
}

// Sends end in the record and answers come from its script fields. Calls arrive on the test's
// thread or on the processor's queue, depending on whether the processor was started, which is why
// the list writes take the record's lock.
class ScriptedTransport : public KZUDP::IKZUDP {
 public:
  explicit ScriptedTransport(ScriptedTransportRecord* record) : _record(record) {}
  // A receipt counts as in progress from before its gate until its bytes are stored, so a value
  // above 0 here means the deletion overlapped one.
  ~ScriptedTransport() override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->destroyed = true;
    if (_record->receiptsInProgress.load() > 0) _record->destroyedDuringReceipt = true;
  }
  void onTimer(uint64_t) override { _record->timerRuns.fetch_add(1); }
  void onRecvData(const std::shared_ptr<KZPLAT::Sample>& datagram, uint64_t receiveTimeMs, const char* ip,
                  uint16_t port) override {
    // Only the record from here on: the test may have let the processor
    // delete us while we wait.
    ScriptedTransportRecord* record = _record;
    // Raised before the gate, so that a receipt held there already counts as in progress for the
    // destructor's check.
    record->receiptsInProgress.fetch_add(1);
    const size_t n = record->receiptsStarted.fetch_add(1);
    // Waits without holding the lock; otherwise the test could not read the record, and the
    // destructor would block instead of noting the overlap.
    if (n < record->receiptGates.size()) record->receiptGates[n]->pass();
    {
      std::lock_guard<std::mutex> guard(record->lock);
      const uint8_t* data = datagram->getData();
      // Copies the whole used size, which includes the channel trailer that the processor put back
      // on.
      record->received.push_back({std::vector<uint8_t>(data, data + datagram->getUsedSize()), receiveTimeMs, ip, port});
    }
    // Lowered only after the bytes are in the list, so the count covers the receipt's last access
    // to the record's data.
    record->receiptsInProgress.fetch_sub(1);
  }
  // Ids are handed out as 1, 2 and so on in order of creation. The tests rely on the processor
  // asking for the video socket first.
  int32_t createSocket(const KZUDP::KZUDPSocketParam* param) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->sockets.push_back(*param);
    return static_cast<int32_t>(_record->sockets.size());
  }
  // Notes the id and leaves the entry in sockets, so an id is not given out twice by one record.
  void deleteSocket(int32_t socketId) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->deletedSockets.push_back(socketId);
  }
  void sendData(int32_t socketId, const std::shared_ptr<KZPLAT::Sample>& packet, uint16_t channelId,
                uint16_t priority) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->sent.push_back({socketId, channelId, priority, KZNW::kzPktGetPayloadType(packet)});
  }
  // The receiver pointer is dropped: this transport delivers nothing to receivers, and the tests
  // look at socket id and channel.
  void registerReceiver(int32_t socketId, KZUDP::IKZDataReceiver*, uint16_t channelId) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->registrations.emplace_back(socketId, channelId);
  }
  void unRegisterReceiver(int32_t socketId, KZUDP::IKZDataReceiver*, uint16_t channelId) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->unregistrations.emplace_back(socketId, channelId);
  }
  // Key and mode are stored as a pair, so a test can see which key went along with a change of
  // mode. The mode pointer must not be null.
  void setAuthMode(const std::vector<uint8_t>& key, const int32_t* mode) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->authModes.emplace_back(key, *mode);
  }
  void resetRecvProcChain() override { ++_record->resets; }
  // A false answer leaves the caller's structure as it was, and the processor must then leave its
  // own output alone too.
  bool getStatistics(int32_t socketId, KZUDP::KZUDPStatistics* statistics) override {
    if (!_record->statisticsAnswer) return false;
    *statistics = _record->scriptedCounters ? _record->counters : numberedCounters(socketId);
    return true;
  }
  void updateDbaParam(KZUDP::KZUDPDBAParam param) override { _record->dbaParams.push_back(param); }
  void onDbaTimer(const KZUDP::KZUDPDBAInput* input) override { _record->dbaInputs.push_back(*input); }
  // Fixed and mutually different values, so that a swapped field shows up in the test of the
  // status path.
  void getDbaStatus(KZSERVICE::DBAStatusEx* status) override {
    status->hasSendBitrate = 1;
    status->sendBitrate = 640000;
    status->recvBitrate = 1280000;
    status->lastMaxUplink = 2000000;
  }
  void setBitrate(int32_t socketId, uint32_t bitrate) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->bitrates.emplace_back(socketId, bitrate);
  }
  void setFecNum(int32_t socketId, uint16_t fecNum) override {
    std::lock_guard<std::mutex> guard(_record->lock);
    _record->fecNums.emplace_back(socketId, fecNum);
  }

 private:
  // Not owned. It has to stay valid until the transport's destructor has run, because the
  // destructor writes to it.
  ScriptedTransportRecord* const _record;
};

// Keeps the two bandwidth reports and ignores the other notifications, which these tests do not
// look at.
class RecordingChainCallbacks : public KZME::IAudioSendProcChainCallbacks {
 public:
  void onHowlingDetected(bool) override {}
  void onMicClippingDetected() override {}
  void onSetMicVolumeRequest(float) override {}
  void onBestMicChangeRequest(uint32_t) override {}
  void onAudioInputException(uint8_t) override {}
  void onMicOutEnergyReport(uint32_t) override {}
  void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource&, uint32_t) override {}
  void onUpLinkBandwidthChange(uint32_t bandwidth) override { upLink.push_back(bandwidth); }
  void onDownLinkBandwidthChange(uint32_t bandwidth) override { downLink.push_back(bandwidth); }

  // Has no lock: the tests raise the transport callback themselves and read the lists right after
  // the call returns, so the report must have arrived by then.
  std::vector<uint32_t> upLink;
  std::vector<uint32_t> downLink;
};

// Serves as an identity to register and unregister; what it is given is discarded.
class IgnoringDataReceiver : public KZUDP::IKZDataReceiver {
 public:
  void onData(const std::shared_ptr<KZPLAT::Sample>&, uint64_t, uint16_t, const char*, uint16_t) override {}
};

// A private packet of `payloadType` with a few payload bytes, for channel
// and priority.
KZNW::KZPktPtr privateTestPacket(uint8_t payloadType, uint16_t channelId, uint16_t priority, uint16_t seq = 0,
                             uint32_t payloadBytes = 20) {
  // An empty pointer from a failed allocation is returned as it is, so a caller that touches the
  // packet has to expect it.
  KZNW::KZPktPtr p = KZNW::kzPktAllocateVideo(payloadBytes);
  if (!p) return p;
  // The descriptor length is counted for every payload type, audio ones included, so the packet is
  // larger than payloadBytes by header and descriptor.
  const uint32_t length = KZNW::kKZPktFixedHeaderLength + KZNW::kKZPktVideoDescriptorLength + payloadBytes;
  p->setUsedSize(length);
  // Clears the header, so the fields not set below are 0. The setters have to come after this line
  // or their values would be lost.
  std::memset(p->getData(), 0, length);
  // Fills descriptor and payload with bytes that depend on position and sequence number, cut to 8
  // bits. With seq 3, byte 20 is 143 and byte 40 is 283 - 256 = 27. Packets with neighbouring
  // numbers differ in every filled byte, so mixed-up payloads do not compare equal.
  for (uint32_t i = KZNW::kKZPktFixedHeaderLength; i < length; ++i) p->getData()[i] = uint8_t(i * 7 + seq);
  KZNW::kzPktSetPayloadType(p, payloadType);
  KZNW::kzPktSetSeq(p, seq);
  KZNW::kzPktSetSsrc(p, 0x1234);
  // Channel and priority travel in the buffer's parameter and not in the packet's bytes; the
  // processor hands them to sendData as arguments.
  auto* param = p->getParam<KZNW::KZRtpBufferParam>();
  param->channelId = channelId;
  param->priority = priority;
  return p;
}

// A datagram as the socket hands it on: trailer removed.
std::shared_ptr<KZPLAT::Sample> socketDatagram(const std::vector<uint8_t>& bytes) {
  auto sample = KZPLAT::RTCSocket::allocateRecvSample(uint32_t(bytes.size()));
  if (!sample) return sample;
  // The receiving side goes by the used size, not by the capacity, so it has to match the bytes
  // copied in.
  sample->setUsedSize(uint32_t(bytes.size()));
  std::memcpy(sample->getData(), bytes.data(), bytes.size());
  return sample;
}

// Only what the transport needs: no socket is made.
KZNetworkProcessorParam transportOnlyParam() {
  KZNetworkProcessorParam param;
  param.authKey = {1, 2, 3, 4, 5, 6, 7, 8};
  param.authMode = 1;
  return param;
}

// Both ends get the same key and mode, so two processors built from this with the ports swapped
// can talk to each other.
KZNetworkProcessorParam processorLoopbackParam(uint16_t localPort, uint16_t remotePort) {
  KZNetworkProcessorParam param;
  param.authKey = {1, 2, 3, 4, 5, 6, 7, 8};
  param.authMode = 1;
  param.localIp = "127.0.0.1";
  param.localPort = localPort;
  param.bindRetry = true;
  param.remoteIp = "127.0.0.1";
  param.remotePort = remotePort;
  return param;
}

// Installs the scripted transport for every processor made while it lives.
class ScriptedTransportScope {
 public:
  ScriptedTransportScope() {
    // The factory captures this scope, so a processor that may still create a transport must not
    // outlive it.
    KZNetworkProcessor::setTransportFactoryForTest([this](const KZUDP::KZUDPCreateParam* param) -> KZUDP::IKZUDP* {
      ++creations;
      // Counts down with each refused creation: with 1 set, the first call returns null and the
      // second makes a transport, while creations ends at 2.
      if (failCreations > 0) {
        --failCreations;
        return nullptr;
      }
      record.created = *param;
      // Ownership passes to the processor, which deletes the transport; the record stays here for
      // the test to read.
      return new ScriptedTransport(&record);
    });
  }
  // An empty function takes the factory out again, so that processors made afterwards get the real
  // transport, as the loopback exchange at the end needs.
  ~ScriptedTransportScope() { KZNetworkProcessor::setTransportFactoryForTest({}); }

  ScriptedTransportRecord record;
  int creations = 0;
  int failCreations = 0;
};

// Processors are locals of the test bodies and so are destroyed before these members, which keeps
// the record alive for the transport's last write.
class KZNetworkProcessorTest : public ::testing::Test {
 protected:
  ScriptedTransportScope transport;
  // Refers into the scope object, so it has to be declared after it.
  ScriptedTransportRecord& record = transport.record;
  // Collects lines from the start of the test; a test that counts lines for one step alone has to
  // clear it first.
  KZPLAT::LogCapture logs;
};

TEST_F(KZNetworkProcessorTest, HolderSharesOneProcessorUntilTheLastRelease) {
  KZNetworkProcessorHolder& holder = KZNetworkProcessorHolder::getInstance();
  // The second request raises the reference count and returns the same pointer, which is why the
  // line with refNum=1 appears once after two calls.
  KZNetworkProcessor* first = holder.getNetworkProc();
  KZNetworkProcessor* second = holder.getNetworkProc();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(logs.count("getNetworkProc refNum=1"), 1u);
  EXPECT_EQ(first->getName(), "kzNetWork");

  // Both chains start and configure it; the second start changes nothing.
  first->start();
  second->start();
  first->update(transportOnlyParam());
  EXPECT_TRUE(first->isStarted());

  // Two requests need two releases. The first takes the count from 2 to 1 and the processor goes
  // on running.
  holder.releaseNetworkProc();
  EXPECT_FALSE(logs.contains("release KZNetworkProcessor"));
  EXPECT_TRUE(first->isStarted());
  // Takes the count to 0 and deletes the processor, so first and second must not be used from here
  // on.
  holder.releaseNetworkProc();
  EXPECT_EQ(logs.count("release KZNetworkProcessor"), 1u);
  EXPECT_TRUE(record.destroyed);
  // Teardown gives the sockets back to the transport, video before audio, before it deletes the
  // transport itself.
  EXPECT_EQ(record.deletedSockets, (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(logs.contains("noNetworkProc"));
  // A release with nothing left to release writes one log line and is otherwise harmless.
  holder.releaseNetworkProc();
  EXPECT_EQ(logs.count("noNetworkProc"), 1u);

  // A later chain gets a new one.
  KZNetworkProcessor* third = holder.getNetworkProc();
  EXPECT_EQ(logs.count("getNetworkProc refNum=1"), 2u);
  ASSERT_NE(third, nullptr);
  // The holder is a singleton: a reference left here would carry this processor over into later
  // tests.
  holder.releaseNetworkProc();
}

TEST_F(KZNetworkProcessorTest, FirstUpdateBuildsTransportSocketsAndTimer) {
  // Declared outside the inner block, so the manual clock outlives the processor whose timer waits
  // on it.
  KZPLAT::ManualClock clock;
  RecordingChainCallbacks callbacks;
  {
    // The inner block ends the processor's life before the check at the bottom that its transport
    // was destroyed.
    KZNetworkProcessor processor;
    KZNetworkProcessorParam param = transportOnlyParam();
    param.authKey = {9, 8, 7};
    param.authMode = 2;
    param.callback = &callbacks;
    // The processor has not been started yet, and the update still has to be complete when the
    // call returns: the checks below follow without waiting.
    processor.update(param);
    EXPECT_EQ(record.created.authKey, param.authKey);
    EXPECT_EQ(record.created.authMode, 2);
    EXPECT_EQ(record.created.callback, static_cast<KZUDP::IKZUDPCallback*>(&processor));
    // The transport's outgoing datagrams go to the socket thread, which owns the way to the media
    // socket.
    EXPECT_EQ(record.created.rawSender, static_cast<KZUDP::IKZRawDataSender*>(processor.getSocketThread()));
    // The first update hands key and mode over through the creation record.
    EXPECT_TRUE(record.authModes.empty());
    ASSERT_EQ(record.sockets.size(), 2u);
    const KZUDP::KZUDPSocketParam& video = record.sockets[0];
    const KZUDP::KZUDPSocketParam& audio = record.sockets[1];
    // The video socket needs all four features on and the audio socket all four off. The chained
    // conditions fail if even one flag differs.
    EXPECT_TRUE(video.fecEnable && video.retransEnable && video.flowCtrlEnable && video.pacingEnable);
    EXPECT_EQ(video.type, 0);
    EXPECT_FALSE(audio.fecEnable || audio.retransEnable || audio.flowCtrlEnable || audio.pacingEnable);
    EXPECT_EQ(audio.type, 1);
    EXPECT_EQ(processor.getVideoSocketId(), 1);
    EXPECT_EQ(processor.getAudioSocketId(), 2);

    // The timer posted before the start runs every 20 ms once it runs. Each
    // step moves the clock only once the timer's queue waits on it again:
    // moved while the timer was being posted anew, the next deadline counted
    // from the moved time and that step never came.
    processor.start();
    ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() > 0; }));
    // The number of waits on the clock while the timer's queue is idle. A lower count in the loop
    // means that the timer is still running or being posted again.
    const size_t waiting = KZPLAT::ManualClock::waitCount();
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(waitUntil([&] { return KZPLAT::ManualClock::waitCount() >= waiting; })) << i;
      clock.advanceMs(20);
      // Step i brings the clock to 20 * i ms, by which time at least i runs are due: 1 at 20 ms, 2
      // at 40 ms, 3 at 60 ms.
      EXPECT_TRUE(waitUntil([&] { return record.timerRuns.load() >= i; })) << i;
    }
    processor.stop();
  }
  EXPECT_TRUE(record.destroyed);
}

TEST_F(KZNetworkProcessorTest, FailedTransportCreationIsRetriedByTheNextUpdate) {
  // Makes just the first creation fail, so the two updates can use equal parameters and still end
  // differently.
  transport.failCreations = 1;
  KZNetworkProcessor processor;
  IgnoringDataReceiver receiver;
  processor.update(transportOnlyParam());
  EXPECT_TRUE(logs.contains("create kzUdp fail"));
  // The sockets belong to the transport, so without one there is no id and the getter answers -1.
  EXPECT_EQ(processor.getVideoSocketId(), -1);
  processor.registerReceiver(&receiver, KZNW::kPayloadVideo, 5);
  EXPECT_TRUE(logs.contains("addReceiver invalid kzudp, RtpDataType=1,channelId=5,receiver="));
  EXPECT_FALSE(processor.sendPacket(privateTestPacket(127, 5, 0)));
  KZME::RTPStreamStatistics untouched;
  // A marker value: it shows that a request without a transport leaves the structure alone and
  // does not zero it.
  untouched.s_bytes = 77;
  processor.getStatistics(KZNW::kNetworkStreamVideo, &untouched);
  EXPECT_EQ(untouched.s_bytes, 77u);

  // The parameters are the same as before, so no changed value triggers this attempt; the missing
  // transport alone has to.
  processor.update(transportOnlyParam());
  EXPECT_EQ(transport.creations, 2);
  EXPECT_EQ(processor.getVideoSocketId(), 1);
  EXPECT_TRUE(processor.sendPacket(privateTestPacket(127, 5, 0)));
}

// Each row is an update after the ones above it, and what it must change.
TEST_F(KZNetworkProcessorTest, UpdateAppliesOnlyChangedValues) {
  const uint16_t portA = KZPLAT::test::freeUdpPort();
  const uint16_t portB = KZPLAT::test::freeUdpPort();
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  // With equal ports the row for a new local port would change nothing and could not show a
  // rebind.
  ASSERT_NE(portA, portB);
  RecordingChainCallbacks firstCallbacks, secondCallbacks;

  struct Row {
    const char* what;
    KZNetworkProcessorParam param;
    size_t authModes;  // setAuthMode calls so far
    // The ports the socket must have after the row, including those kept from rows above when the
    // row itself leaves them at zero.
    uint16_t localPort;
    uint16_t remotePort;
    bool rebound;  // the socket was replaced
  };
  KZNetworkProcessorParam first = processorLoopbackParam(portA, 40001);
  first.callback = &firstCallbacks;
  // Differs from the first row in its callback alone, to show further down that a later callback
  // does not replace the stored one.
  KZNetworkProcessorParam again = first;
  again.callback = &secondCallbacks;
  KZNetworkProcessorParam blank;  // empty texts and zero ports keep what is stored
  // Mode and bind retry are copied from the first row, so that the blank row differs from it in
  // nothing but its empty fields.
  blank.authMode = first.authMode;
  blank.bindRetry = first.bindRetry;
  KZNetworkProcessorParam newKey = blank;
  newKey.authKey = {4, 4, 4};
  KZNetworkProcessorParam newMode = blank;
  newMode.authMode = 2;
  KZNetworkProcessorParam newLocalPort = blank;
  // Repeats the mode 2 of the row above. The rows build on one another, so mode 1 here would count
  // as another change and add a setAuthMode call.
  newLocalPort.authMode = 2;
  newLocalPort.localPort = portB;
  // Names the local port that is already bound, which must not lead to a second rebind.
  KZNetworkProcessorParam newRemotePort = newLocalPort;
  newRemotePort.remotePort = 40002;
  const std::vector<Row> rows = {
      {"first", first, 0, portA, 40001, false},
      {"repeated", again, 0, portA, 40001, false},
      {"blank", blank, 0, portA, 40001, false},
      {"new key", newKey, 1, portA, 40001, false},
      {"new mode, no key", newMode, 2, portA, 40001, false},
      {"new local port", newLocalPort, 2, portB, 40001, true},
      {"new remote port only", newRemotePort, 2, portB, 40002, false},
  };

  KZNetworkProcessor processor;
  processor.start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Limits the search for the destroy line to this row; otherwise the one rebind would show in
    // the rows after it as well.
    logs.clear();
    processor.update(row.param);
    ASSERT_NE(processor.getSocketThread(), nullptr);
    // Fetched again for each row, because a rebind replaces the socket and the old pointer is then
    // no longer valid.
    KZPLAT::RTCSocket::RTCSocket* now = processor.getSocketThread()->getSocket();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(logs.contains("SocketThread destroy socket"), row.rebound);
    EXPECT_EQ(record.authModes.size(), row.authModes);
    EXPECT_EQ(now->getLocalPort(), row.localPort);
    EXPECT_EQ(now->getRemoteIp(), "127.0.0.1");
    // After the local port has moved to portB the new socket must still have 40001 as its
    // destination, although that row named no remote port.
    EXPECT_EQ(now->getRemotePort(), row.remotePort);
  }
  ASSERT_EQ(record.authModes.size(), 2u);
  // The key changed and the mode did not, so the call carries the new key with the stored mode 1.
  EXPECT_EQ(record.authModes[0], std::make_pair(std::vector<uint8_t>{4, 4, 4}, int32_t(1)));
  // A mode change without a key keeps the stored key.
  EXPECT_EQ(record.authModes[1], std::make_pair(std::vector<uint8_t>{4, 4, 4}, int32_t(2)));
  // The log was cleared at the start of the last row, so this line comes from the change to 40002.
  EXPECT_TRUE(logs.contains("SocketThread set dst ip=127.0.0.1, port=40002"));

  // The first callback set stays.
  record.created.callback->onDbaBitrate(1);
  EXPECT_EQ(firstCallbacks.upLink.size(), 1u);
  EXPECT_TRUE(secondCallbacks.upLink.empty());
  processor.stop();
}

TEST_F(KZNetworkProcessorTest, RegistrationsPerChannelAreCounted) {
  KZNetworkProcessor processor;
  IgnoringDataReceiver receiver;
  processor.update(transportOnlyParam());
  // A bare 12-byte RTP header: 0x80 for version 2, payload type 127, sequence number 0x1234, then
  // timestamp and SSRC.
  const std::vector<uint8_t> bytes = {0x80, 0x7F, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8};
  auto deliver = [&](uint16_t channelId) {
    // The socket offers one sample to every receiver of its port: it is
    // never written.
    const auto offered = socketDatagram(bytes);
    // The channel comes as an argument because the socket has already taken the trailer off the
    // bytes.
    processor.onDataReady(offered, 4242, "127.0.0.9", 5004, channelId);
    EXPECT_EQ(offered->getUsedSize(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), offered->getData()));
  };

  deliver(7);  // nobody registered
  // Two registrations for one channel: it stays open until both are taken back, so the delivery
  // after the first removal still passes.
  processor.registerReceiver(&receiver, KZNW::kPayloadVideo, 7);
  processor.registerReceiver(&receiver, KZNW::kPayloadVideo, 7);
  deliver(7);
  deliver(8);  // another channel
  processor.unRegisterReceiver(&receiver, KZNW::kPayloadVideo, 7);
  deliver(7);
  processor.unRegisterReceiver(&receiver, KZNW::kPayloadVideo, 7);
  deliver(7);
  processor.unRegisterReceiver(&receiver, KZNW::kPayloadVideo, 7);  // absent: left alone

  // Five deliveries, two receipts: one with two registrations and one with a single registration
  // left. Two registrations do not double the datagram. The deliveries before the first
  // registration, after the last removal and for channel 8 are dropped.
  ASSERT_EQ(record.received.size(), 2u);
  for (const ScriptedTransportRecord::Received& r : record.received) {
    // The channel trailer goes back on, as the peer wrote it.
    ASSERT_EQ(r.bytes.size(), bytes.size() + 4);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.bytes.begin()));
    uint8_t trailer[4];
    // Works the trailer out again for channel 7 from the same bytes, to compare it with the last
    // four bytes the transport got.
    KZPLAT::RTCSocket::writeMultiplexTrailer(bytes.data(), uint32_t(bytes.size()), 7, trailer);
    EXPECT_TRUE(std::equal(trailer, trailer + 4, r.bytes.end() - 4));
    EXPECT_EQ(r.timeMs, 4242u);
    EXPECT_EQ(r.ip, "127.0.0.9");
    EXPECT_EQ(r.port, 5004);
  }
  EXPECT_EQ(record.registrations, (std::vector<std::pair<int32_t, uint16_t>>{{1, 7}, {1, 7}}));
  // All three removals are passed on to the transport, even the one with no registration left; the
  // processor's own count must not go below zero through it.
  EXPECT_EQ(record.unregistrations.size(), 3u);

  // Audio kinds register on the audio socket; a kind without one is refused.
  processor.registerReceiver(&receiver, KZNW::kPayloadSimpleAudio, 9);
  processor.registerReceiver(&receiver, KZNW::kPayloadUnknown, 10);
  // The unknown kind was registered after the audio kind, so an audio entry at the end shows that
  // the unknown one never reached the transport.
  EXPECT_EQ(record.registrations.back(), std::make_pair(int32_t(2), uint16_t(9)));
  EXPECT_TRUE(logs.contains("addReceiver invalid socketid, RtpDataType=0,channelId=10,receiver="));
  EXPECT_TRUE(logs.contains("addReceiver socketId=2,channelId=9,receiver="));
}

TEST_F(KZNetworkProcessorTest, PacketsGoToTheSocketOfTheirKind) {
  struct Row {
    uint8_t payloadType;
    int32_t socketId;  // -1: dropped
  };
  // Covers both sockets and one type that has none. Type 0 counts as audio here, which matters to
  // the keep-alive test that follows.
  const Row rows[] = {{99, 2}, {109, 1}, {34, 1}, {127, 1}, {72, -1}, {0, 2}, {96, 1}, {113, 2}};
  KZNetworkProcessor processor;
  processor.start();
  processor.update(transportOnlyParam());
  std::vector<ScriptedTransportRecord::Sent> expected;
  uint16_t channel = 20;
  for (const Row& row : rows) {
    // The priority cycles with the channel (20 gives 2, 21 gives 0, 22 gives 1), so values taken
    // from a neighbouring packet show as a mismatch.
    processor.putData(privateTestPacket(row.payloadType, channel, uint16_t(channel % 3)), "test");
    if (row.socketId > 0) expected.push_back({row.socketId, channel, uint16_t(channel % 3), row.payloadType});
    // Advances for the dropped type as well, so each packet keeps a channel of its own by which it
    // can be recognised.
    ++channel;
  }
  // A sample too short for the header is no packet.
  auto runt = privateTestPacket(127, 99, 0);
  // Shortens the used size and not the buffer: the processor has to check the length before it
  // reads the payload type.
  runt->setUsedSize(4);
  processor.putData(runt, "test");
  processor.putData(privateTestPacket(127, 50, 1), "test");  // the last one: all before it ran
  expected.push_back({1, 50, 1, 127});
  ASSERT_TRUE(waitUntil([&] { return record.sentCount() >= expected.size(); }));
  // Ends the queue, after which the record can be read without its lock.
  processor.stop();
  // Seven of the eight rows plus the closing packet make 8 entries. The type without a socket and
  // the short sample must not add any.
  ASSERT_EQ(record.sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(int(expected[i].payloadType));
    EXPECT_EQ(record.sent[i].socketId, expected[i].socketId);
    EXPECT_EQ(record.sent[i].channelId, expected[i].channelId);
    EXPECT_EQ(record.sent[i].priority, expected[i].priority);
    EXPECT_EQ(record.sent[i].payloadType, expected[i].payloadType);
  }
}

// A keep-alive is a bare header whose payload type 0 reads as an audio
// kind: it still goes on the socket of the stream that sent it. Each socket
// numbers its packets and the peer tracks the numbers per socket, chosen by
// the channel: a video keep-alive numbered by the audio socket made the
// peer's video socket count the numbers between as lost.
TEST_F(KZNetworkProcessorTest, KeepAlivesLeaveOnTheSocketOfTheirStream) {
  struct Row {
    uint16_t payloadType;  // the stream's
    uint16_t channel;
    int32_t socketId;
  };
  const Row rows[] = {{105, 31, 1}, {109, 32, 1}, {99, 33, 2}};
  KZNetworkProcessor processor;
  processor.start();
  processor.update(transportOnlyParam());
  size_t sent = 0;
  for (const Row& row : rows) {
    auto param = std::make_unique<KZME::RtpSendProcessorParam>();
    param->cid = row.channel;
    param->keepAliveInterval = 5;
    param->localPayloadType = row.payloadType;
    param->sendPayloadType = row.payloadType;
    // Made anew for each row and destroyed at the end of it, so no stream outlives the processor
    // it sends to.
    KZNW::KZPacketSendProcessor stream("keepalive_kzRtpT", std::move(param), 1);
    stream.addDownstream(&processor);
    stream.start();  // sends its first keep-alive at once
    ++sent;
    ASSERT_TRUE(waitUntil([&] { return record.sentCount() >= sent; }));
    stream.stop();
    // Starts the next row from the real count. Had this stream sent two packets, a target of one
    // more would be met before the next stream had sent anything.
    sent = record.sentCount();
  }
  processor.stop();
  // One keep-alive of each stream at least (a slow machine may see the
  // 100 ms start timer's next one too), each on its stream's socket.
  ASSERT_GE(record.sent.size(), 3u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payloadType);
    size_t seen = 0;
    for (const ScriptedTransportRecord::Sent& s : record.sent) {
      // The channel is the one mark that ties a keep-alive to its stream, since all of them carry
      // payload type 0.
      if (s.channelId != row.channel) continue;
      ++seen;
      EXPECT_EQ(s.payloadType, 0);
      EXPECT_EQ(s.socketId, row.socketId);
    }
    EXPECT_GE(seen, 1u);
  }
}

TEST_F(KZNetworkProcessorTest, StreamTypesNameTheSockets) {
  KZNetworkProcessor processor;
  processor.update(transportOnlyParam());
  processor.setBitrate(KZNW::kNetworkStreamVideo, 1500000);
  processor.setBitrate(KZNW::kNetworkStreamAudio, 64000);
  // Neither 2 nor -1 names a stream, so the values 999 and 998 must appear on no socket.
  processor.setBitrate(2, 999);
  processor.setBitrate(-1, 998);
  processor.setFecnum(KZNW::kNetworkStreamVideo, 3);
  processor.setFecnum(KZNW::kNetworkStreamAudio, 1);
  processor.setFecnum(2, 7);
  EXPECT_EQ(record.bitrates, (std::vector<std::pair<int32_t, uint32_t>>{{1, 1500000}, {2, 64000}}));
  EXPECT_EQ(record.fecNums, (std::vector<std::pair<int32_t, uint16_t>>{{1, 3}, {2, 1}}));
}

TEST_F(KZNetworkProcessorTest, StatisticsCopyTheTransportCountersByName) {
  KZNetworkProcessor processor;
  processor.update(transportOnlyParam());

  struct Row {
    const char* field;
    // A pointer to a 64-bit member lets one loop check all the rows. The jitter has a check of its
    // own below because its member has a different type.
    uint64_t KZME::RTPStreamStatistics::*member;
    int counter;
  };
  // Two members may share a counter: r_totalRetrans and r_retransPktNum both read 17,
  // r_lostPackets and r_networkTotalLost both read 33.
  const Row rows[] = {
      {"s_bytes", &KZME::RTPStreamStatistics::s_bytes, 1},
      {"s_packets", &KZME::RTPStreamStatistics::s_packets, 2},
      {"s_fecBytes", &KZME::RTPStreamStatistics::s_fecBytes, 3},
      {"s_retrans_bytes", &KZME::RTPStreamStatistics::s_retrans_bytes, 5},
      {"s_retrans_packets", &KZME::RTPStreamStatistics::s_retrans_packets, 6},
      {"s_bytesProbe", &KZME::RTPStreamStatistics::s_bytesProbe, 7},
      {"s_packetsProbe", &KZME::RTPStreamStatistics::s_packetsProbe, 8},
      {"r_bytes", &KZME::RTPStreamStatistics::r_bytes, 12},
      {"r_fecExtra", &KZME::RTPStreamStatistics::r_fecExtra, 14},
      {"r_fecPkgNum", &KZME::RTPStreamStatistics::r_fecPkgNum, 15},
      {"r_totalRetrans", &KZME::RTPStreamStatistics::r_totalRetrans, 17},
      {"r_retransPktNum", &KZME::RTPStreamStatistics::r_retransPktNum, 17},
      {"r_bytesProbe", &KZME::RTPStreamStatistics::r_bytesProbe, 18},
      {"r_packetsExtra", &KZME::RTPStreamStatistics::r_packetsExtra, 19},
      {"r_packetsProbe", &KZME::RTPStreamStatistics::r_packetsProbe, 20},
      {"r_retransReqNum", &KZME::RTPStreamStatistics::r_retransReqNum, 24},
      {"r_retransWorkNum", &KZME::RTPStreamStatistics::r_retransWorkNum, 25},
      {"r_lostPackets", &KZME::RTPStreamStatistics::r_lostPackets, 33},
      {"r_networkTotalLost", &KZME::RTPStreamStatistics::r_networkTotalLost, 33},
      {"r_logicTotalLost", &KZME::RTPStreamStatistics::r_logicTotalLost, 26},
      {"r_fecPkgLostNum", &KZME::RTPStreamStatistics::r_fecPkgLostNum, 27},
      {"r_totalQueueTime", &KZME::RTPStreamStatistics::r_totalQueueTime, 29},
      {"r_totalQueueCount", &KZME::RTPStreamStatistics::r_totalQueueCount, 30},
      {"r_fecClcNum", &KZME::RTPStreamStatistics::r_fecClcNum, 32},
  };
  for (const int32_t streamType : {KZNW::kNetworkStreamVideo, KZNW::kNetworkStreamAudio}) {
    const int32_t socketId = streamType == KZNW::kNetworkStreamVideo ? 1 : 2;
    KZME::RTPStreamStatistics statistics;
    statistics.r_totalRetransBytes = 5;  // not a transport counter: untouched
    processor.getStatistics(streamType, &statistics);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.field);
      // Row r_bytes has counter 12: the video pass expects 1012 and the audio pass 2012, so a read
      // from the wrong socket fails as clearly as a wrong counter.
      EXPECT_EQ(statistics.*row.member, uint64_t(socketId) * 1000 + row.counter);
    }
    EXPECT_EQ(statistics.r_jitter, uint32_t(socketId) * 1000 + 28);
    EXPECT_EQ(statistics.r_totalRetransBytes, 5u);
  }

  // The received packets are those the transport numbered, the population
  // its missing count is of: its messages are left out.
  record.scriptedCounters = true;
  // Of 1000 packets received 250 are messages, which leaves 1000 - 250 = 750 numbered ones. The 75
  // missing packets are passed on unchanged.
  record.counters.recvPackets = 1000;
  record.counters.msgRecvPackets = 250;
  record.counters.missingPackets = 75;
  KZME::RTPStreamStatistics numbered;
  processor.getStatistics(KZNW::kNetworkStreamVideo, &numbered);
  EXPECT_EQ(numbered.r_packets, 750u);
  EXPECT_EQ(numbered.r_lostPackets, 75u);
  record.scriptedCounters = false;

  // No socket for the type, or a transport that has no record: unchanged.
  KZME::RTPStreamStatistics untouched;
  untouched.s_bytes = 11;
  processor.getStatistics(2, &untouched);
  EXPECT_EQ(untouched.s_bytes, 11u);
  // The transport is still there but refuses to answer, which is a different path from the unknown
  // stream type above.
  record.statisticsAnswer = false;
  processor.getStatistics(KZNW::kNetworkStreamVideo, &untouched);
  EXPECT_EQ(untouched.s_bytes, 11u);
}

TEST_F(KZNetworkProcessorTest, AdaptationRecordsAndStatusPassThrough) {
  KZNetworkProcessor processor;
  KZSERVICE::DBAStatusEx status;
  status.sendBitrate = 3;
  // Without a transport the status keeps its old contents, here the marker value 3.
  processor.getDbaStatus(&status);  // no transport yet
  EXPECT_EQ(status.sendBitrate, 3u);
  // There is nothing to reset yet, so the log line must be missing too; it appears only after the
  // second call further down.
  processor.resetRecvProcChain();
  EXPECT_FALSE(logs.contains("reset kzudp recv chain"));

  processor.update(transportOnlyParam());
  processor.start();
  processor.getDbaStatus(&status);
  EXPECT_EQ(status.hasSendBitrate, 1u);
  EXPECT_EQ(status.sendBitrate, 640000u);
  EXPECT_EQ(status.recvBitrate, 1280000u);
  EXPECT_EQ(status.lastMaxUplink, 2000000u);

  KZUDP::KZUDPDBAParam param;
  param.set(KZME::DBAParam::kUpMax, 2048000);
  param.setName("call 1");
  processor.updateDbaParam(param);
  KZUDP::KZUDPDBAInput input;
  // One marked word is enough to see that the contents of the input reach the transport, not just
  // the call.
  input.words[44] = 1234;
  processor.dbaTimer(input);
  processor.resetRecvProcChain();
  // Comes before the checks because the queue may still be working on the three calls above, and
  // their fields in the record have no lock.
  processor.stop();
  ASSERT_EQ(record.dbaParams.size(), 1u);
  EXPECT_TRUE(record.dbaParams[0].has(KZME::DBAParam::kUpMax));
  EXPECT_EQ(record.dbaParams[0].get(KZME::DBAParam::kUpMax), 2048000);
  EXPECT_EQ(record.dbaParams[0].name, "call 1");
  ASSERT_EQ(record.dbaInputs.size(), 1u);
  EXPECT_EQ(record.dbaInputs[0].words[44], 1234u);
  EXPECT_EQ(record.resets, 1);
  EXPECT_TRUE(logs.contains("reset kzudp recv chain"));
}

TEST_F(KZNetworkProcessorTest, TransportCallbacksReachTheChainAndTheLog) {
  KZNetworkProcessor processor;
  RecordingChainCallbacks callbacks;
  // The calls go through the interface the transport uses, so the test takes the same path as a
  // transport would.
  KZUDP::IKZUDPCallback* asCallback = &processor;
  asCallback->onDbaBitrate(5);  // no callback yet: nothing happens
  KZNetworkProcessorParam param = transportOnlyParam();
  param.callback = &callbacks;
  processor.update(param);
  asCallback->onDbaBitrate(512000);
  asCallback->onDbaRedvBitrate(768000);
  asCallback->onNotify(1, 2);
  // Different numbers for the two directions, so that exchanged callbacks would fail.
  EXPECT_EQ(callbacks.upLink, std::vector<uint32_t>{512000});
  EXPECT_EQ(callbacks.downLink, std::vector<uint32_t>{768000});

  struct Row {
    int transportLevel;
    int platformLevel;  // -1: not written
  };
  // Transport levels 0 to 2 map to info, warning and error; 3 and 7 lie outside that range and
  // must write nothing.
  const Row rows[] = {{0, KZPLAT::kLogInfo}, {1, KZPLAT::kLogWarning}, {2, KZPLAT::kLogError}, {3, -1}, {7, -1}};
  for (const Row& row : rows) {
    logs.clear();
    asCallback->log(row.transportLevel, "stage %s said %d", "fec", row.transportLevel);
    const std::string text = "stage fec said " + std::to_string(row.transportLevel);
    const std::vector<KZPLAT::LogCapture::Line> lines = logs.lines();
    size_t found = 0;
    for (const auto& line : lines) {
      // The capture may hold lines from elsewhere, so only those with the formatted text are
      // counted.
      if (line.text.find(text) == std::string::npos) continue;
      ++found;
      EXPECT_EQ(line.tag, "ME");
      EXPECT_EQ(line.level, row.platformLevel);
    }
    EXPECT_EQ(found, row.platformLevel < 0 ? 0u : 1u) << row.transportLevel;
  }
  // A long line is cut, never overrun.
  logs.clear();
  const std::string longText(3000, 'x');
  asCallback->log(0, "%s", longText.c_str());
  // The formatted line has to keep at least 1000 characters of the text, and a run of 1024 must
  // not occur, so the cut falls between these bounds.
  EXPECT_TRUE(logs.contains(std::string(1000, 'x')));
  EXPECT_FALSE(logs.contains(std::string(1024, 'x')));
}

// --- Threads: run under ThreadSanitizer too. --------------------------------------

class NullSocketCallback : public KZNW::ISocketTreadCallBack {
 public:
  void onDataReady(const std::shared_ptr<KZPLAT::Sample>&, uint64_t, const std::string&, uint16_t,
                   uint16_t) override {}
};

// The transport sends from its pacing queue while the processor's queue
// moves the socket to another port.
TEST(KZNetworkThreadsTest, SendsWhileTheSocketIsRebound) {
  uint16_t sinkPort = 0;
  const int sink = KZPLAT::test::bindLoopback(SOCK_DGRAM, &sinkPort);
  ASSERT_GE(sink, 0);
  // Two ports to switch between; they have to differ or the update would keep the socket that is
  // there.
  const uint16_t ports[2] = {KZPLAT::test::freeUdpPort(), KZPLAT::test::freeUdpPort()};
  ASSERT_NE(ports[0], ports[1]);
  NullSocketCallback callback;
  // Declared after the callback, so it is destroyed first and cannot call an object that is
  // already gone.
  KZNW::SocketThread socketThread(false, &callback);
  ASSERT_TRUE(socketThread.updateMediaSocket("127.0.0.1", ports[0], true));
  ASSERT_TRUE(socketThread.changeDstAddress("127.0.0.1", sinkPort));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> sends{0};
  std::thread pacing([&] {
    // The same datagram is sent again and again, so the sending side must leave it usable after
    // each call.
    auto datagram = privateTestPacket(127, 1, 0);
    while (!done.load()) {
      socketThread.sendRawData(datagram);
      sends.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const uint64_t before = sends.load();
    // Let a few sends reach each socket before it goes.
    ASSERT_TRUE(waitUntil([&] { return sends.load() > before + 2; }));
    // Port 0 of the pair is already bound when the loop starts, so step 0 takes ports[1], step 1
    // takes ports[0] and every step is a real change.
    ASSERT_TRUE(socketThread.updateMediaSocket("127.0.0.1", ports[(i + 1) % 2], true));
  }
  // Has to be set before the join, or the sending thread would never leave its loop.
  done = true;
  pacing.join();
  ::close(sink);
  ASSERT_NE(socketThread.getSocket(), nullptr);
  // The destination was set once, before the loop, and has to be carried over to every one of the
  // replacement sockets.
  EXPECT_EQ(socketThread.getSocket()->getRemotePort(), sinkPort);
}

// In a call the RTP chains (camera control at least) bind the media port
// first, with the call's destination; the factory hands the private path
// that same socket, whose destination is then already in place.
TEST(KZNetworkThreadsTest, SendsOnAMediaPortSharedWithTheRtpPath) {
  uint16_t sinkPort = 0;
  const int sink = KZPLAT::test::bindLoopback(SOCK_DGRAM, &sinkPort);
  ASSERT_GE(sink, 0);
  const uint16_t port = KZPLAT::test::freeUdpPort();
  KZPLAT::RTCSocketParam rtp;
  rtp.localIP = "127.0.0.1";
  rtp.localPort = port;
  rtp.recvWithMultipexId = true;
  rtp.remoteIP = "127.0.0.1";
  rtp.remotePort = sinkPort;
  auto& factory = KZPLAT::RTCSocket::RTCSocketFactory::getInstance();
  // Makes the socket as the RTP side would, with its destination, before the socket thread asks
  // for the same address and port.
  KZPLAT::RTCSocket::RTCSocket* rtpSocket = factory.makeSocket(rtp);
  ASSERT_NE(rtpSocket, nullptr);
  {
    // The socket thread lets go of the shared socket at the end of this block, before the RTP side
    // gives up its own hold on it.
    NullSocketCallback callback;
    KZNW::SocketThread socketThread(false, &callback);
    ASSERT_TRUE(socketThread.updateMediaSocket("127.0.0.1", port, true));
    ASSERT_EQ(socketThread.getSocket(), rtpSocket);
    // The return value is left unchecked on purpose of the case: the destination is unchanged, and
    // what counts is that the send below gets through.
    socketThread.changeDstAddress("127.0.0.1", sinkPort);
    const auto datagram = privateTestPacket(127, 1, 0);
    socketThread.sendRawData(datagram);
    // Waits up to 5 seconds, so that a send that never happens fails the test instead of blocking
    // it in recv.
    pollfd readable{sink, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "nothing was sent";
    std::vector<uint8_t> got(2048);
    const ssize_t size = ::recv(sink, got.data(), got.size(), 0);
    // sendRawData must put exactly the packet's bytes on the wire, with no trailer added.
    ASSERT_EQ(size, ssize_t(datagram->getUsedSize()));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + size, datagram->getData()));
  }
  factory.deleteSocket(rtpSocket);
  ::close(sink);
}

TEST(KZNetworkThreadsTest, TeardownTakesTheSocketAwayBeforeTheTransport) {
  ScriptedTransportScope transport;
  ScriptedTransportRecord& record = transport.record;
  KZPLAT::LogCapture logs;
  Gate first, second;
  // Receipt 0 waits at the first gate and receipt 1 at the second, so the queue is held while the
  // teardown begins.
  record.receiptGates = {&first, &second};
  auto processor = std::make_unique<KZNetworkProcessor>();
  processor->start();
  processor->update(processorLoopbackParam(KZPLAT::test::freeUdpPort(), 40003));
  IgnoringDataReceiver receiver;
  processor->registerReceiver(&receiver, KZNW::kPayloadAudio, 3);
  ASSERT_NE(processor->getSocketThread()->getSocket(), nullptr);

  // One datagram is in the transport on "kzNetWork" and one queued behind it
  // when the last chain lets go.
  const std::vector<uint8_t> bytes = {0x80, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  // The first call occupies the queue inside the transport, so the second has to wait behind it.
  processor->onDataReady(socketDatagram(bytes), 1, "127.0.0.1", 9, 3);
  processor->onDataReady(socketDatagram(bytes), 2, "127.0.0.1", 9, 3);
  // Makes sure a receipt is really under way before the teardown starts; otherwise there would be
  // no overlap to test.
  ASSERT_TRUE(first.waitEntered());
  // The teardown waits for the receipt held at the gate, so it needs a thread of its own: called
  // here, it would keep this thread from ever opening the gate.
  std::thread release([&] { processor.reset(); });
  // The socket goes before the teardown waits for the task in progress; the
  // transport goes only once the queue has stopped.
  const bool socketWentFirst = logs.waitFor("SocketThread destroy socket", 2000);
  // The gates open whatever the wait above returned, and its result is checked after the join. A
  // failing test then still ends its thread.
  first.open();
  second.open();
  release.join();
  EXPECT_TRUE(socketWentFirst);
  EXPECT_TRUE(record.destroyed);
  EXPECT_FALSE(record.destroyedDuringReceipt);
}

// A flood of datagrams while "kzNetWork" is busy queues no more than the
// bound; the rest are dropped, counted and reported once.
TEST(KZNetworkThreadsTest, AFloodWaitsInABoundedQueue) {
  ScriptedTransportScope transport;
  ScriptedTransportRecord& record = transport.record;
  KZPLAT::LogCapture logs;
  Gate busy;
  // Holds receipt 0 alone; the later ones run freely as soon as this gate opens.
  record.receiptGates = {&busy};
  KZNetworkProcessor processor;
  processor.start();
  processor.update(transportOnlyParam());
  IgnoringDataReceiver receiver;
  processor.registerReceiver(&receiver, KZNW::kPayloadAudio, 3);

  const std::vector<uint8_t> bytes = {0x80, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  processor.onDataReady(socketDatagram(bytes), 1, "127.0.0.1", 9, 3);
  // The first datagram has left the queue and is in the transport, so it takes up none of the
  // places counted below.
  ASSERT_TRUE(busy.waitEntered());
  // Five times the bound: one fifth is queued and four fifths are dropped.
  constexpr uint32_t kFlood = 5 * KZNetworkProcessor::kMaxQueuedDatagrams;
  for (uint32_t i = 0; i < kFlood; ++i) processor.onDataReady(socketDatagram(bytes), 2, "127.0.0.1", 9, 3);
  EXPECT_EQ(processor.getQueuedDatagrams(), KZNetworkProcessor::kMaxQueuedDatagrams);
  EXPECT_EQ(processor.getDroppedDatagrams(), kFlood - KZNetworkProcessor::kMaxQueuedDatagrams);

  busy.open();
  // The datagram held at the gate plus a full queue; one of the dropped ones turning up would push
  // the count past this value.
  ASSERT_TRUE(waitUntil([&] { return record.receivedCount() == 1 + KZNetworkProcessor::kMaxQueuedDatagrams; }));
  EXPECT_TRUE(waitUntil([&] { return processor.getQueuedDatagrams() == 0; }));
  // The queue takes datagrams again once it drained.
  processor.onDataReady(socketDatagram(bytes), 3, "127.0.0.1", 9, 3);
  // One more than before: dropping is a passing state and must end once the queue has room.
  ASSERT_TRUE(waitUntil([&] { return record.receivedCount() == 2 + KZNetworkProcessor::kMaxQueuedDatagrams; }));
  EXPECT_TRUE(logs.contains("datagrams dropped, receive queue full"));
  processor.stop();
}

// A datagram with its multiplex trailer, from a plain loopback socket to
// the processor's media socket, as the peer's transport would send it.
TEST(KZNetworkThreadsTest, DatagramsPassTheNetworkSimulatorWhileItIsOn) {
  KZNW::NetSimulator& simulator = KZNW::NetSimulator::receiveSide();
  simulator.configure(0, 0, 0, 0, 0);
  // Switched on before the processor binds, so that the new socket is put into the simulator.
  simulator.setMode(true);
  // Declared outside the block below, so the record can take the transport's last writes when the
  // processor is destroyed.
  ScriptedTransportScope transport;
  ScriptedTransportRecord& record = transport.record;
  const uint16_t port = KZPLAT::test::freeUdpPort();
  {
    KZNetworkProcessor processor;
    processor.start();
    processor.update(processorLoopbackParam(port, 40004));
    IgnoringDataReceiver receiver;
    processor.registerReceiver(&receiver, KZNW::kPayloadVideo, 21);
    EXPECT_EQ(simulator.getSocket(), processor.getSocketThread()->getSocket());
    // The processor itself counts as the one receiver at the simulator, whatever is registered per
    // channel.
    EXPECT_EQ(simulator.getReceiverCount(), 1u);

    uint16_t peerPort = 0;
    const int peer = KZPLAT::test::bindLoopback(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> datagram = {0x80, 127, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t trailer[4];
    KZPLAT::RTCSocket::writeMultiplexTrailer(datagram.data(), uint32_t(datagram.size()), 21, trailer);
    // 14 bytes plus the 4-byte trailer make the 18 bytes that are sent and, further down, expected
    // at the transport.
    datagram.insert(datagram.end(), trailer, trailer + 4);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(datagram.size()));
    EXPECT_TRUE(waitUntil([&] { return record.receivedCount() == 1; }));
    ::close(peer);
    processor.unRegisterReceiver(&receiver, KZNW::kPayloadVideo, 21);
    {
      // The processor is still running here, so the record is read under its lock.
      std::lock_guard<std::mutex> guard(record.lock);
      ASSERT_EQ(record.received.size(), 1u);
      // The transport sees the datagram as it crossed the wire.
      EXPECT_EQ(record.received[0].bytes, datagram);
      // The sender's port has to survive the way through the simulator as well, not just the
      // bytes.
      EXPECT_EQ(record.received[0].port, peerPort);
    }
  }
  // The socket left the simulator with the processor.
  EXPECT_EQ(simulator.getReceiverCount(), 0u);
  EXPECT_EQ(simulator.getSocket(), nullptr);
  // The receive side is one shared object, so it is switched off again for the tests that follow.
  simulator.setMode(false);
}

// Collects what the transport delivers for one channel.
class ChannelCollectingReceiver : public KZUDP::IKZDataReceiver {
 public:
  // Runs while the test thread may be reading, hence the lock. The bytes are copied out, so no
  // sample is kept beyond the call.
  void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t, uint16_t channelId, const char*,
              uint16_t) override {
    std::lock_guard<std::mutex> guard(_lock);
    const uint8_t* data = packet->getData();
    packets.emplace_back(data, data + packet->getUsedSize());
    channels.push_back(channelId);
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(_lock);
    return packets.size();
  }
  // A copy: the transport may still deliver (a redundant copy, say) while
  // the test reads.
  std::vector<std::vector<uint8_t>> received() {
    std::lock_guard<std::mutex> guard(_lock);
    return packets;
  }

 private:
  std::mutex _lock;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint16_t> channels;
};

// Taken before the packet is handed over, so the comparison does not depend on what the sending
// side does to the buffer.
std::vector<uint8_t> privatePacketBytes(const KZNW::KZPktPtr& p) {
  return std::vector<uint8_t>(p->getData(), p->getData() + p->getUsedSize());
}

// Two processors on real factory sockets, the real transport between them.
TEST(KZNetworkThreadsTest, LoopbackProcessorsExchangePacketsPerChannel) {
  {
    KZUDP::KZUDPCreateParam probeParam;
    NullSocketCallback callback;
    KZNW::SocketThread sender(false, &callback);
    probeParam.rawSender = &sender;
    KZNetworkProcessor owner;
    probeParam.callback = &owner;
    // Makes a transport directly first, so that a failed creation is reported as such and not as a
    // timeout in the exchange below.
    std::unique_ptr<KZUDP::IKZUDP> probe(KZUDP::createKZUDP(&probeParam));
    ASSERT_TRUE(probe) << "createKZUDP made no transport";
  }
  const uint16_t portA = KZPLAT::test::freeUdpPort();
  const uint16_t portB = KZPLAT::test::freeUdpPort();
  ASSERT_NE(portA, portB);
  auto a = std::make_unique<KZNetworkProcessor>();
  auto b = std::make_unique<KZNetworkProcessor>();
  a->start();
  b->start();
  // The two ends mirror each other: the local port of one is the remote port of the other.
  a->update(processorLoopbackParam(portA, portB));
  b->update(processorLoopbackParam(portB, portA));
  for (KZNetworkProcessor* p : {a.get(), b.get()}) {
    p->setBitrate(KZNW::kNetworkStreamVideo, 4000000);
    p->setBitrate(KZNW::kNetworkStreamAudio, 256000);
  }
  // Declared after the processors and so destroyed before them. The end of the test therefore
  // unregisters all three and resets both processors while these objects still exist.
  ChannelCollectingReceiver videoAtB, audioAtB, videoAtA;
  b->registerReceiver(&videoAtB, KZNW::kPayloadVideo, 11);
  b->registerReceiver(&audioAtB, KZNW::kPayloadAudio, 12);
  a->registerReceiver(&videoAtA, KZNW::kPayloadSimpleVideo, 13);

  constexpr int kPackets = 40;
  std::vector<std::vector<uint8_t>> sentVideo, sentAudio, sentBack;
  for (int i = 0; i < kPackets; ++i) {
    // Three sizes and three channels with the same sequence numbers, so packets delivered to the
    // wrong receiver do not match its list.
    auto video = privateTestPacket(127, 11, 0, uint16_t(i), 600);
    auto audio = privateTestPacket(99, 12, 0, uint16_t(i), 80);
    auto back = privateTestPacket(109, 13, 0, uint16_t(i), 300);
    sentVideo.push_back(privatePacketBytes(video));
    sentAudio.push_back(privatePacketBytes(audio));
    sentBack.push_back(privatePacketBytes(back));
    a->putData(video, "test");
    a->putData(audio, "test");
    b->putData(back, "test");
    // Datagrams for a channel nobody registered are dropped at the receiver.
    a->putData(privateTestPacket(127, 99, 0, uint16_t(i)), "test");
  }
  // At least, not exactly: the transport may deliver a redundant copy, so a count can go past 40.
  ASSERT_TRUE(waitUntil([&] {
    return videoAtB.count() >= kPackets && audioAtB.count() >= kPackets && videoAtA.count() >= kPackets;
  })) << videoAtB.count() << " " << audioAtB.count() << " " << videoAtA.count();
  // Loopback loses nothing; whatever the order, each packet arrives intact.
  const auto gotVideo = videoAtB.received(), gotAudio = audioAtB.received(), gotBack = videoAtA.received();
  for (const auto& sent : sentVideo) {
    EXPECT_NE(std::find(gotVideo.begin(), gotVideo.end(), sent), gotVideo.end());
  }
  for (const auto& sent : sentAudio) {
    EXPECT_NE(std::find(gotAudio.begin(), gotAudio.end(), sent), gotAudio.end());
  }
  for (const auto& sent : sentBack) {
    EXPECT_NE(std::find(gotBack.begin(), gotBack.end(), sent), gotBack.end());
  }

  // The counters are published when the transport's operation ends, just
  // after the receivers had the packet: wait for the last one.
  KZME::RTPStreamStatistics sentByA, receivedByB, audioByB;
  // Fetches all three records on every poll, so the values checked below are those of the last
  // poll.
  EXPECT_TRUE(waitUntil([&] {
    a->getStatistics(KZNW::kNetworkStreamVideo, &sentByA);
    b->getStatistics(KZNW::kNetworkStreamVideo, &receivedByB);
    b->getStatistics(KZNW::kNetworkStreamAudio, &audioByB);
    return sentByA.s_packets >= uint64_t(kPackets) && receivedByB.r_packets >= uint64_t(kPackets) &&
           audioByB.r_packets >= uint64_t(kPackets);
  }));
  EXPECT_GE(sentByA.s_packets, uint64_t(kPackets));
  // 40 packets with 600 payload bytes each give 24000 as the lower bound; headers and extra
  // packets can only add to it.
  EXPECT_GE(sentByA.s_bytes, uint64_t(kPackets) * 600);
  EXPECT_GE(receivedByB.r_packets, uint64_t(kPackets));
  EXPECT_GE(receivedByB.r_bytes, uint64_t(kPackets) * 600);
  EXPECT_GE(audioByB.r_packets, uint64_t(kPackets));

  // Teardown while datagrams flow both ways.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // Starts beyond the numbers 0 to 39 of the exchange above, so this traffic is distinct from
    // the packets already compared.
    uint16_t seq = 1000;
    while (!done.load()) {
      a->putData(privateTestPacket(127, 11, 0, seq++, 900), "test");
      a->putData(privateTestPacket(99, 12, 0, seq++, 80), "test");
    }
  });
  // Takes the plain pointer by value, so the thread does not read the unique_ptr that this thread
  // resets later.
  std::thread backFeeder([&, bp = b.get()] {
    uint16_t seq = 1000;
    for (int i = 0; i < 200; ++i) bp->putData(privateTestPacket(109, 13, 0, seq++, 500), "test");
  });
  const size_t before = videoAtB.count();
  // Ten more arrivals show that traffic is flowing before the teardown begins.
  EXPECT_TRUE(waitUntil([&] { return videoAtB.count() > before + 10; }));
  // This thread sends through b, so it has to end before b is destroyed. The other feeder uses a
  // and goes on, which keeps datagrams coming in during b's teardown.
  backFeeder.join();
  b->unRegisterReceiver(&videoAtB, KZNW::kPayloadVideo, 11);
  b->unRegisterReceiver(&audioAtB, KZNW::kPayloadAudio, 12);
  b.reset();
  // The feeder uses a, so it has to be stopped and joined before a is reset below.
  done = true;
  feeder.join();
  a->unRegisterReceiver(&videoAtA, KZNW::kPayloadSimpleVideo, 13);
  a.reset();
}

}  // namespace
