// The H.224 chain with its real RTP stages on loopback UDP, facing a scripted
// peer made of our own control message manager, message classes, H.281 and
// HDLC routines and RTP stages.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/RtpReceiveProcessorParam.h"
#include "media_engine/src/Message/FeccMessage.h"
#include "media_engine/src/Message/Fields/StatisticsData.h"
#include "media_engine/src/Message/H224ProcChain.h"
#include "media_engine/src/Message/H281FrameUnpacker.h"
#include "media_engine/src/Message/HdlcFramer.h"
#include "media_engine/src/Message/StreamMessages.h"
#include "media_engine/src/Message/UDPMessageManager.h"
#include "media_engine/src/Message/UdpMessages.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/SendSocketProcessor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using KZMG::H224ProcChain;

// One number serves as the local, remote and send payload type at both ends, so the chain's stages
// and the peer's accept each other's packets without any mapping between types.
constexpr int h224TestPayloadType = 100;

// Every callback as one line of text, in arrival order; any thread.
class H224RecordingCallbacks : public KZME::IMessageProcChainCallbacks {
 public:
  // The order and spelling of these fields form the contract with the tests, which compare whole
  // lines. A bool goes through std::to_string and so prints as 1 or 0: the private packet in the
  // first payload test is expected with flag=1, the standard frames with flag=0.
  void onFeccRequestReceived(uint32_t ssrc, uint32_t action, uint32_t value, uint32_t timeout, bool flag) override {
    add("fecc ssrc=" + std::to_string(ssrc) + " action=" + std::to_string(action) + " value=" +
        std::to_string(value) + " timeout=" + std::to_string(timeout) + " flag=" + std::to_string(flag));
  }
  void onEPMapReceived(std::vector<KZME::RosterInfo> endpoints, uint32_t total) override {
    add("roster total=" + std::to_string(total) + " " + roster(endpoints));
  }
  void onBulkRosterReceived(bool isFull, const std::vector<KZME::RosterInfo>& added,
                            const std::vector<KZME::RosterInfo>& changed, const std::vector<uint32_t>& deleted,
                            uint32_t total) override {
    // A semicolon follows each id instead of separating them, so {3, 4} becomes "3;4;" and an
    // empty list leaves nothing between "removed=" and " total=". The roster and stream lists are
    // written the same way.
    std::string removed;
    for (uint32_t pid : deleted) removed += std::to_string(pid) + ";";
    add("bulk full=" + std::to_string(isFull) + " added=" + roster(added) + " changed=" + roster(changed) +
        " removed=" + removed + " total=" + std::to_string(total));
  }
  void onMcuStreamRequestReceived(std::vector<KZSERVICE::MCUStreamReq> requests) override {
    // The text from toString is appended as it comes, including its closing space; that is why the
    // expected line of the stream request row ends in a space.
    std::string text = "mcu";
    for (const KZSERVICE::MCUStreamReq& request : requests) {
      text += " ssrc=" + std::to_string(request.ssrc) + " " + request.toString();
    }
    add(text);
  }
  void onConfParamReceived(uint16_t type, uint16_t value1, uint16_t value2) override {
    add("conf " + std::to_string(type) + "," + std::to_string(value1) + "," + std::to_string(value2));
  }
  void onBroadcastRecv(uint32_t type, const std::string& msg) override {
    add("broadcast " + std::to_string(type) + ":" + msg);
  }
  void onSetSessionResourceReceived(const KZME::SessionResource& r) override {
    std::string streams;
    for (uint32_t ssrc : r.streamSsrcs) streams += std::to_string(ssrc) + ";";
    add("resource session=" + std::to_string(r.sessionId) + " audioSsrc=" + std::to_string(r.audioSsrc) +
        " streams=" + streams);
  }
  void onUnicastRecv(const std::string& shortString, const std::string& longString) override {
    add("unicast " + shortString + "|" + longString);
  }

  // Returns a copy made under the lock, so a test can walk through the lines while the chain's
  // threads go on adding to the original.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(_lock);
    return _lines;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_lock);
    return _lines.size();
  }
  // Waits for at least n lines, not exactly n, and returns false if they do not come within
  // waitUntil's bound. A test that must rule out extra callbacks compares count() or lines()
  // afterwards.
  bool waitForCount(size_t n) {
    return KZPLAT::test::waitUntil([&] { return count() >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lock);
    _lines.clear();
  }

 private:
  static std::string roster(const std::vector<KZME::RosterInfo>& list) {
    std::string text;
    for (const KZME::RosterInfo& r : list) text += std::to_string(r.pid) + ":" + r.epid + ":" + r.disName + ";";
    return text;
  }
  // The caller has built the complete line before the lock is taken, so the lock covers just the
  // append and two callbacks on different threads cannot mix their texts.
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(_lock);
    _lines.push_back(std::move(line));
  }

  std::mutex _lock;
  std::vector<std::string> _lines;
};

// The far end: RTP receive stage -> tap, RTP send stage -> socket stage, and
// a control message manager of its own. The tap keeps every payload and,
// in message mode, hands it to the peer's manager, which acknowledges and
// delivers as the server's would.
class H224ScriptedPeer : public KZMG::IUDPMessageManagerCallback {
 public:
  // One received payload split by its message header: the header as parsed, and the bytes that
  // follow it up to the end of the payload.
  struct Fragment {
    KZMG::UdpMsgHeader header;
    Bytes body;
  };

  H224ScriptedPeer(uint32_t ssrc, uint16_t chainPort, bool messageMode)
      : _tap(this), _messageMode(messageMode), _port(portOtherThan(chainPort)) {
    // The stages are built and joined before either is started. The manager comes last because it
    // sends through onSendData, which needs _send; the receive stage starts after that, so the tap
    // finds a manager from the first datagram on.
    auto receive = std::make_unique<KZME::RtpReceiveProcessorParam>();
    receive->localPayloadType = h224TestPayloadType;
    receive->remotePayloadType = h224TestPayloadType;
    receive->cidEnable = false;
    _receive = std::make_unique<KZNW::PacketReceiveProcessor>("peer_recv", std::move(receive), 1, false);
    _receive->bindAddress("127.0.0.1", _port, 0, true);
    _tap.attachTo(_receive.get());

    auto send = std::make_unique<KZME::RtpSendProcessorParam>();
    send->ssrc = ssrc;
    send->localPayloadType = h224TestPayloadType;
    send->sendPayloadType = h224TestPayloadType;
    _send = std::make_unique<KZNW::PacketSendProcessor>("peer_send", std::move(send), 1);
    _socket = std::make_unique<KZNW::SendSocketProcessor>("peer_skt", nullptr);
    // The destination is set before the send stage starts, so even the first acknowledgement has
    // somewhere to go.
    retarget(chainPort);
    _socket->attachTo(_send.get());
    _manager = std::make_unique<KZMG::UDPMessageManager>(this);
    _receive->start();
    _send->start();
  }
  ~H224ScriptedPeer() override {
    // Teardown runs from the input side to the output side: the receive stage stops first, then
    // the manager goes, and the send stage stops after it because the manager sends through it.
    // The tap and the socket stage are detached last, while the stages they hang on still exist.
    _receive->stop();
    {
      // The tap uses the manager under this same lock and checks it for null, so a datagram still
      // in progress either finishes with the live manager or finds none.
      std::lock_guard<std::mutex> lock(_managerLock);
      _manager.reset();
    }
    _send->stop();
    _tap.detachFrom(_receive.get());
    _socket->detachFrom(_send.get());
  }

  // The chain's port may not be bound yet: a port of its own, or the two
  // would share one socket.
  static uint16_t portOtherThan(uint16_t chainPort) {
    // The helper may hand out the number the chain has picked but not yet bound, so it is asked
    // again until the two differ.
    uint16_t port = KZPLAT::test::freeUdpPort();
    while (port == chainPort) port = KZPLAT::test::freeUdpPort();
    return port;
  }
  uint16_t port() const { return _port; }
  // Points the outgoing socket at a chain port, at construction and again when a test moves the
  // chain. The local port stays the one the receive stage is bound to, so the chain sees the
  // peer's traffic coming from the address it sends to.
  void retarget(uint16_t chainPort) {
    KZME::BasicParam basic;
    basic.localIp = "127.0.0.1";
    basic.localPort = _port;
    basic.remoteIp = "127.0.0.1";
    basic.remotePort = chainPort;
    basic.cidEnable = false;
    basic.enableNat = false;
    basic.socketOption = true;
    _socket->update(nullptr, &basic);
  }
  // A manager with fresh message ids, as a restarted server has.
  void restartManager() {
    // Held across both steps, so the tap cannot see the gap between the old manager and the new
    // one. The recorded payloads and deliveries are left alone, which lets a test compare counts
    // from before and after the restart.
    std::lock_guard<std::mutex> lock(_managerLock);
    _manager.reset();
    _manager = std::make_unique<KZMG::UDPMessageManager>(this);
  }

  // Sends through the manager, which gives the message its header and id. The lock is held for the
  // whole call; that works because onSendData, which the manager sends through, takes no lock
  // itself.
  void send(KZMG::UDPMsgMessage& message) {
    std::lock_guard<std::mutex> lock(_managerLock);
    _manager->sendMessage(message);
  }
  // Sends the bytes as they are, past the manager: no message header, no id and no resend. It is
  // the way to feed the chain camera control packets and malformed input.
  void sendRaw(const Bytes& payload) {
    KZME::SamplePtr sample = KZMG::UDPMessageManager::makeDatagram(static_cast<uint32_t>(payload.size()));
    // A failed ASSERT leaves just this helper, not the test that called it. The test goes on and
    // would then normally fail at its own wait for the missing packet.
    ASSERT_TRUE(sample);
    std::memcpy(sample->getData(), payload.data(), payload.size());
    ASSERT_TRUE(sample->setUsedSize(static_cast<uint32_t>(payload.size())));
    _send->putData(sample, "peer");
  }

  // Copies the whole list under the lock. An index taken from one call stays valid in later ones,
  // because payloads are appended and not removed during the peer's life.
  std::vector<Bytes> payloads() {
    std::lock_guard<std::mutex> lock(_lock);
    return _payloads;
  }
  bool waitForPayloads(size_t n) {
    return KZPLAT::test::waitUntil([&] { return payloads().size() >= n; });
  }
  // The data fragments received (resends included) and the acknowledgements.
  std::vector<Fragment> fragments(bool acks) {
    // Parses the recorded payloads afresh on each call and keeps those whose ack flag equals the
    // argument, in order of arrival.
    std::lock_guard<std::mutex> lock(_lock);
    std::vector<Fragment> out;
    for (const Bytes& payload : _payloads) {
      Fragment fragment;
      // read returns the length of the header, which is where the body begins, or a negative
      // number when the payload does not start with a readable one. Such payloads are skipped, not
      // treated as errors.
      const int headerLength = fragment.header.read(payload.data(), payload.size());
      if (headerLength < 0 || fragment.header.ack != acks) continue;
      fragment.body.assign(payload.begin() + headerLength, payload.end());
      out.push_back(std::move(fragment));
    }
    return out;
  }
  // The body of the first single-fragment message of the type received
  // after `skip` earlier ones; empty when none came within the bound.
  Bytes waitForMessage(uint8_t type, size_t skip = 0) {
    // Each polling round scans from the first payload again, so the two counters start over with
    // it. With skip = 1, the first message raises seen from 0 to 1 and the second, having another
    // id, meets seen == 1 and supplies the body.
    Bytes body;
    KZPLAT::test::waitUntil([&] {
      size_t seen = 0;
      uint16_t lastId = 0;
      for (const Fragment& f : fragments(false)) {
        // A message that fits one fragment has index 0 and the last-fragment mark together; pieces
        // of longer messages fail one of the two tests and are passed over.
        if (f.header.type != type || !f.header.lastFragment || f.header.fragIndex != 0) continue;
        // The id is compared only once a message has been counted, because lastId starts at 0 and
        // that start value must not pass for a message already seen.
        if (seen > 0 && f.header.msgId == lastId) continue;  // a resend
        lastId = f.header.msgId;
        if (seen++ == skip) {
          body = f.body;
          return true;
        }
      }
      return false;
    });
    return body;
  }
  // An acknowledgement carries the type of the message it answers, so the type is enough to find
  // it. The message id is not compared.
  bool waitForAck(uint8_t type) {
    return KZPLAT::test::waitUntil([&] {
      for (const Fragment& f : fragments(true)) {
        if (f.header.type == type) return true;
      }
      return false;
    });
  }

  // What the peer's manager delivered.
  std::vector<std::string> delivered() {
    std::lock_guard<std::mutex> lock(_lock);
    return _delivered;
  }
  size_t deliveredCount(const std::string& prefix) {
    size_t n = 0;
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix: "reset" counts "reset version=6 value=1", while a line with "reset" further in would
    // not count.
    for (const std::string& line : delivered()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // The manager's way out to the wire. It must not take _managerLock: send() and the tap already
  // hold it when they call into the manager, and std::mutex cannot be locked twice by one thread.
  void onSendData(const std::shared_ptr<KZPLAT::Sample>& sample) override { _send->putData(sample, "peer"); }
  // For most message kinds a bare name is recorded, which is enough to count them. Conference
  // parameters, broadcasts and resets also carry values, and the tests compare those of broadcasts
  // and resets.
  void onRosterReceived(const KZMG::RosterMessage&) override { deliver("roster"); }
  void onBulkRosterReceived(const KZMG::BulkRosterMessage&) override { deliver("bulk"); }
  void receiveMcuStreamRequest(const KZMG::MCUVideoRequestMessage&) override { deliver("mcu"); }
  void onConfParamReceived(const KZMG::ConfParamNotifMessage& m) override {
    deliver("conf " + std::to_string(m.param.type));
  }
  void onBroadcastReceived(const KZMG::BroadcastMessage& m) override { deliver("broadcast " + m.msg); }
  void onSetSessionResourceReceived(const KZMG::SetSessionResourceMessage&) override { deliver("resource"); }
  void onUnicastReceived(const KZMG::UnicastMessage&) override { deliver("unicast"); }
  void onResetMsgSeqReceived(const KZMG::ResetMsgSeqMessage& m) override {
    deliver("reset version=" + std::to_string(m.version) + " value=" + std::to_string(m.value));
  }

 private:
  // Sits behind the receive stage and reaches into the peer's private members, which a nested
  // class may do. It keeps a plain pointer, so the peer has to outlive it; being a member of the
  // peer, it does.
  class Tap : public KZME::NoneThreadProcessor {
   public:
    explicit Tap(H224ScriptedPeer* peer) : NoneThreadProcessor("peer_tap"), _peer(peer) {}
    bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
      // An empty sample is neither recorded nor handed on, so payload counts and indexes refer to
      // payloads with content.
      if (sample->getUsedSize() == 0) return true;
      {
        // The payload is recorded before the manager sees it, so whatever the manager delivers or
        // acknowledges already has its payload in the list. This lock is released before the
        // manager is called, since a delivery made during that call takes _lock again in deliver.
        std::lock_guard<std::mutex> lock(_peer->_lock);
        _peer->_payloads.emplace_back(sample->getData(), sample->getData() + sample->getUsedSize());
      }
      // In standard mode the payloads are camera control frames without a message header, so they
      // are recorded and go no further.
      if (_peer->_messageMode) {
        std::lock_guard<std::mutex> lock(_peer->_managerLock);
        // Null once the destructor has reset the manager; a datagram that arrives then has been
        // recorded but is not answered.
        if (_peer->_manager) _peer->_manager->onDataReceived(sample);
      }
      return true;
    }

   private:
    H224ScriptedPeer* _peer;
  };

  // Reached from the manager's callbacks, thus possibly while _managerLock is held. Taking _lock
  // here is fine because no code in this class takes _managerLock while holding _lock.
  void deliver(std::string line) {
    std::lock_guard<std::mutex> lock(_lock);
    _delivered.push_back(std::move(line));
  }

  // Declared ahead of the stages, so it is destroyed after them: members go in reverse order of
  // declaration.
  Tap _tap;
  const bool _messageMode;
  const uint16_t _port;
  std::unique_ptr<KZNW::PacketReceiveProcessor> _receive;
  std::unique_ptr<KZNW::PacketSendProcessor> _send;
  std::unique_ptr<KZNW::SendSocketProcessor> _socket;
  // Swapped by restartManager while the tap hands it datagrams.
  std::mutex _managerLock;
  // Guarded by _managerLock once the peer has started.
  std::unique_ptr<KZMG::UDPMessageManager> _manager;
  // Guards the two lists below. It may be taken inside _managerLock but not the other way round,
  // or the tap and a delivery could block each other.
  std::mutex _lock;
  std::vector<Bytes> _payloads;
  std::vector<std::string> _delivered;
};

// The record the tests start from, with both ends on loopback. Fields not set here keep their
// defaults, among them standardFecc, so a chain built from it runs in private mode.
KZME::H224Param h224TestParam(uint16_t localPort, uint16_t remotePort) {
  KZME::H224Param param;
  param.type = 4;
  param.basic.sessionID = 1;
  param.basic.name = "t_";
  param.basic.localIp = "127.0.0.1";
  param.basic.localPort = localPort;
  param.basic.socketOption = true;
  param.basic.localPayloadType = h224TestPayloadType;
  param.basic.remoteIp = "127.0.0.1";
  param.basic.remotePort = remotePort;
  param.basic.remotePayloadType = h224TestPayloadType;
  param.basic.cidEnable = false;
  return param;
}

// The H.224 frames of the client-management answers and of a start action.
const Bytes h224ClientList = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x00, 0x01, 0x81};
const Bytes h224ExtraCapabilities = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x02, 0x00, 0x81, 0x00, 0x17, 0xF0};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If packing fails,
// length remains 0 and the result is empty.
Bytes h224Framed(const Bytes& frame) {
  uint8_t packed[H224ProcChain::kFeccBufferSize];
  size_t length = 0;
  EXPECT_TRUE(HdlcFramer::pack(frame.data(), frame.size(), packed, sizeof(packed), &length));
  return Bytes(packed, packed + length);
}

// Returns an empty vector for bytes that do not unframe, so a bad payload shows up as a mismatch
// with the expected frame instead of ending the test here.
Bytes h224Unframed(const Bytes& packed) {
  uint8_t frame[H224ProcChain::kFeccBufferSize];
  size_t length = 0;
  if (!HdlcFramer::unpack(packed.data(), packed.size(), frame, sizeof(frame), &length)) return {};
  return Bytes(frame, frame + length);
}

class H224ProcChainTest : public ::testing::Test {
 protected:
  // The chain goes first, while the peer it talks to and the callbacks it points to still exist.
  void TearDown() override {
    chain.reset();
    peers.clear();
  }
  // Between the rows of a table: a new chain and peer, nothing recorded.
  void restart() {
    // Callbacks and logs are cleared only after the old chain is gone; clearing them sooner would
    // let a late line from it count towards the next row.
    TearDown();
    callbacks.clear();
    logs.clear();
  }

  // A started peer (message mode unless standard) and a started chain
  // facing it, the record changed by `change` first.
  void startChain(const std::function<void(KZME::H224Param&)>& change = nullptr) {
    // Each side needs the other's port, so the chain's is picked first and the peer is built with
    // it. Then the peer's real port replaces the 0 in the record. The peer is already listening
    // when the chain starts, or the messages of the start would be lost.
    chainPort = KZPLAT::test::freeUdpPort();
    param = h224TestParam(chainPort, 0);
    // Runs before the peer exists, because standardFecc decides the peer's mode. A remote port set
    // by the change has no effect, as it is overwritten below.
    if (change) change(param);
    peers.push_back(std::make_unique<H224ScriptedPeer>(0xA1, chainPort, !param.standardFecc));
    param.basic.remotePort = peers.back()->port();
    chain = std::make_unique<H224ProcChain>(param, &callbacks);
    ASSERT_TRUE(chain->start());
  }
  // The peer made by startChain. A test that adds another appends it, so this one stays in front.
  H224ScriptedPeer& peer() { return *peers.front(); }
  // The five reset-sequence messages of a private start have arrived.
  void waitForResets(H224ScriptedPeer& at) {
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return at.deliveredCount("reset") >= 5; }));
  }

  // The logs and callbacks are declared before the chain, so they are destroyed after it. The
  // chain holds a pointer to callbacks and would otherwise be left with a dangling one.
  KZPLAT::LogCapture logs;
  H224RecordingCallbacks callbacks;
  std::vector<std::unique_ptr<H224ScriptedPeer>> peers;
  uint16_t chainPort = 0;
  KZME::H224Param param;
  std::unique_ptr<H224ProcChain> chain;
};

// A private start restarts the peer's receive numbering five times over,
// carrying the engine version and the retransmission flag; a standard start
// introduces the camera-control client instead, framed or not.
TEST_F(H224ProcChainTest, StartSendsResetSequenceOrClientManagement) {
  for (const bool retrans : {false, true}) {
    SCOPED_TRACE(retrans);
    startChain([&](KZME::H224Param& p) { p.rtpRetrans = retrans; });
    waitForResets(peer());
    const std::string expected = std::string("reset version=6 value=") + (retrans ? "1" : "0");
    // Compares the complete list, so a sixth reset or another message delivered by then fails the
    // test just as a wrong value does.
    EXPECT_EQ(std::vector<std::string>(5, expected), peer().delivered());
    restart();
  }
  for (const bool hdlc : {false, true}) {
    SCOPED_TRACE(hdlc);
    startChain([&](KZME::H224Param& p) {
      p.standardFecc = true;
      p.hdlcFraming = hdlc;
    });
    // The client list and the extra capabilities are one payload each, and the order in which they
    // are sent is part of the check.
    ASSERT_TRUE(peer().waitForPayloads(2));
    const std::vector<Bytes> got = peer().payloads();
    EXPECT_EQ(h224ClientList, hdlc ? h224Unframed(got[0]) : got[0]);
    EXPECT_EQ(h224ExtraCapabilities, hdlc ? h224Unframed(got[1]) : got[1]);
    if (hdlc) {
      // Unframing alone would accept different framings of the same content; this compares the
      // exact bytes on the wire as well.
      EXPECT_EQ(h224Framed(h224ClientList), got[0]);
    }
    restart();
  }
}

// Private mode: the camera control header picks the packet out; the discard
// pattern is dropped; anything else, also a payload shorter than the header,
// is a control message fragment.
TEST_F(H224ProcChainTest, PrivatePayloadsGoWhereTheirHeaderSays) {
  startChain([](KZME::H224Param& p) { p.basic.dumpSideExternal = 1; });
  waitForResets(peer());

  Bytes fecc(KZMG::FeccMessage::kHeader, KZMG::FeccMessage::kHeader + KZMG::FeccMessage::kHeaderSize);
  Bytes shortFecc = fecc;
  // The header is intact, but 16 bytes fall short of the 20 of a complete packet. It is therefore
  // recognised as camera control and then refused for its size, instead of being passed to the
  // message manager.
  shortFecc.resize(16, 0);
  // The first four bytes are the ssrc, most significant byte first: 0x01020304 is 16909060, the
  // number in the expected callback. Then come action 2, value 7, timeout 9 and a closing byte.
  fecc.insert(fecc.end(), {0x01, 0x02, 0x03, 0x04, 2, 7, 9, 0});
  Bytes discarded(KZMG::FeccMessage::kDiscardHeader,
                  KZMG::FeccMessage::kDiscardHeader + KZMG::FeccMessage::kHeaderSize);
  // Padded to the full 20 bytes, so the length gives no reason to drop it and the header pattern
  // must decide.
  discarded.resize(20, 0);
  // A whole layout-polling message, 8 bytes in all: the manager takes it in
  // and acknowledges it.
  KZMG::UdpMsgHeader header;
  // Id 1 with the last-fragment mark and the fragment index left at its default makes this a
  // complete message, which the log line below shows as "msgId 1 seq 0 last 1".
  header.type = KZMG::kUdpMsgLayoutPolling;
  header.msgId = 1;
  header.lastFragment = true;
  KZMG::LayoutPollingMessage polling;
  Bytes message(4 + static_cast<size_t>(polling.size()));
  ASSERT_EQ(8u, message.size());
  ASSERT_EQ(4, header.write(message.data(), message.size()));
  ASSERT_EQ(4, polling.write(message.data() + 4, message.size() - 4));

  // The two packets that must be dropped go ahead of the good ones. Once the last is acknowledged
  // and the callback has come, a wrong report from the earlier ones would show in the exact
  // comparison of lines.
  peer().sendRaw(shortFecc);
  peer().sendRaw(discarded);
  peer().sendRaw(fecc);
  peer().sendRaw(message);
  ASSERT_TRUE(peer().waitForAck(KZMG::kUdpMsgLayoutPolling));
  ASSERT_TRUE(callbacks.waitForCount(1));
  EXPECT_EQ(std::vector<std::string>{"fecc ssrc=16909060 action=2 value=7 timeout=9 flag=1"}, callbacks.lines());
  EXPECT_TRUE(logs.contains("parse fecc packet fail, too small size"));
  EXPECT_TRUE(logs.contains("the fecc Message Packet Received error"));
  EXPECT_TRUE(logs.contains("recv udp msg type 2 msgId 1 seq 0 last 1"));
  EXPECT_TRUE(logs.contains("The fecc msg received with ssrc 16909060 action 2, value 7, timeout 9."));
  // Only that message reached the manager.
  EXPECT_EQ(1u, peer().fragments(true).size());

  // And the chain's own camera control packet.
  const size_t before = peer().payloads().size();
  EXPECT_TRUE(chain->sendFecc(0xCAFE0001, 3, 15, 4));
  // The packet is looked for by its header, not by its position, because other payloads from the
  // chain, such as acknowledgements or resends, may arrive around it.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    for (const Bytes& p : peer().payloads()) {
      if (KZMG::FeccMessage::beginsWithHeader(p.data(), p.size())) return true;
    }
    return false;
  }));
  Bytes sent;
  for (const Bytes& p : peer().payloads()) {
    // The peer records just what it receives, so its own camera control packets sent earlier are
    // not in this list and a match can only have come from sendFecc.
    if (KZMG::FeccMessage::beginsWithHeader(p.data(), p.size())) sent = p;
  }
  ASSERT_GT(peer().payloads().size(), before);
  KZMG::FeccMessage read;
  ASSERT_TRUE(read.read(sent.data(), sent.size()));
  EXPECT_EQ(20u, sent.size());
  EXPECT_EQ(0xCAFE0001u, read.ssrc);
  EXPECT_EQ(3, read.action);
  EXPECT_EQ(15, read.value);
  EXPECT_EQ(4, read.timeout);
  // The log shows the ssrc as an unsigned decimal: 0xCAFE0001 is 3405643777.
  EXPECT_TRUE(logs.contains("send fecc msg, ssrc=3405643777, acton=3, value=15, timeout = 4"));
}

// Standard mode, with and without HDLC framing: the frame sent never depends
// on the ssrc, the peer's actions are reported with ssrc 2010, its
// client-management questions are answered, and broken input is only logged.
TEST_F(H224ProcChainTest, StandardCameraControl) {
  for (const bool hdlc : {false, true}) {
    SCOPED_TRACE(hdlc);
    startChain([&](KZME::H224Param& p) {
      p.standardFecc = true;
      p.hdlcFraming = hdlc;
    });
    H224ScriptedPeer& far = peer();
    ASSERT_TRUE(far.waitForPayloads(2));  // the start's client management
    // Positions are counted from the start of the chain: 0 and 1 are its client management, 2 and
    // 3 the two actions, 4 and 5 the answers. at() throws if a frame is missing, so each use
    // follows a wait for enough payloads.
    const auto frameAt = [&](size_t i) {
      const Bytes p = far.payloads().at(i);
      return hdlc ? h224Unframed(p) : p;
    };
    const auto toChain = [&](const Bytes& frame) { far.sendRaw(hdlc ? h224Framed(frame) : frame); };

    // The same action is sent under two ssrcs, and both frames are compared with one expected
    // frame.
    EXPECT_TRUE(chain->sendFecc(1, KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_SECOND_STEP, 5));
    EXPECT_TRUE(chain->sendFecc(999999, KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_SECOND_STEP, 5));
    ASSERT_TRUE(far.waitForPayloads(4));
    const Bytes action = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x01, 0xC0, 0x05};
    EXPECT_EQ(action, frameAt(2));
    EXPECT_EQ(action, frameAt(3));
    // This action cannot be packed into a standard frame, so the call returns false. It must not
    // send anything either: position 4 below is expected to hold the first answer.
    EXPECT_FALSE(chain->sendFecc(1, KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_1_CONTINUOUS, 5));
    EXPECT_TRUE(logs.contains("H224ProcChain::onsendStandardFECC pack fecc Message error"));

    // A start of pan right, then a stop of zoom, from the peer.
    toChain({0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x01, 0xC0, 0x00});
    toChain({0x00, 0x61, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x03, 0x0C});
    ASSERT_TRUE(callbacks.waitForCount(2));
    // The start is expected with timeout 10 although its frame ends in 0x00, and the stop with
    // timeout 0.
    EXPECT_EQ((std::vector<std::string>{"fecc ssrc=2010 action=1 value=4 timeout=10 flag=0",
                                        "fecc ssrc=2010 action=3 value=15 timeout=0 flag=0"}),
              callbacks.lines());

    // Its two client-management questions.
    toChain({0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x01, 0xFF});
    // The first answer is awaited before the second question goes out, which fixes which answer
    // lands at position 4 and which at 5.
    ASSERT_TRUE(far.waitForPayloads(5));
    toChain({0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x02, 0xFF});
    ASSERT_TRUE(far.waitForPayloads(6));
    EXPECT_EQ(h224ClientList, frameAt(4));
    EXPECT_EQ(h224ExtraCapabilities, frameAt(5));

    // A management frame that asks nothing, and a frame in the other framing.
    toChain({0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x00});
    // Such a frame causes neither a callback nor an answer, so the log line is the one sign that
    // the chain has dealt with it.
    ASSERT_TRUE(logs.waitFor("the fecc Message Packet Received error"));
    // An action of focus alone, unframed: HDLC mode cannot unframe it.
    far.sendRaw({0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x01, 0x03});
    // The same bytes fail at different stages. With HDLC on, they cannot be unframed; with it off,
    // the frame is read but its action is not supported. Either way the log line is awaited, so
    // the counts below are taken after the input was handled.
    ASSERT_TRUE(logs.waitFor(hdlc ? "the hdlc fecc Message Packet Received error"
                                  : "H281FrameUnpacker unsupport Action command"));
    // Still the two callbacks and six payloads from before: the last two inputs were neither
    // reported nor answered.
    EXPECT_EQ(2u, callbacks.count());
    EXPECT_EQ(6u, far.payloads().size());
    restart();
  }
}

// What the server sends reaches the callbacks with every field the slot
// carries (the unicast addressee is not passed on).
TEST_F(H224ProcChainTest, ServerMessagesReachTheCallbacks) {
  KZME::RosterInfo alice;
  alice.pid = 7;
  alice.epid = "ep7";
  alice.disName = "Alice";
  KZME::RosterInfo bob;
  bob.pid = 9;
  bob.epid = "ep9";
  bob.disName = "Bob";

  // Each row sends one message from the peer and names the single line the callbacks must record
  // for it.
  const struct {
    const char* name;
    std::function<void(H224ScriptedPeer&)> send;
    const char* expected;
  } rows[] = {
      {"roster",
       [&](H224ScriptedPeer& p) {
         KZMG::RosterMessage m;
         m.total = 12;
         m.rosters = {alice, bob};
         p.send(m);
       },
       "roster total=12 7:ep7:Alice;9:ep9:Bob;"},
      {"full bulk roster",
       [&](H224ScriptedPeer& p) {
         KZMG::BulkRosterMessage m;
         // Mode 0 arrives as full=1, and the row below shows mode 1 arriving as full=0, so the
         // callback's flag is the opposite of the number in the message.
         m.mode = 0;
         m.total = 2;
         m.added = {alice, bob};
         p.send(m);
       },
       "bulk full=1 added=7:ep7:Alice;9:ep9:Bob; changed= removed= total=2"},
      {"bulk roster changes",
       [&](H224ScriptedPeer& p) {
         KZMG::BulkRosterMessage m;
         m.mode = 1;
         m.total = 5;
         m.added = {alice};
         m.changed = {bob};
         m.removed = {3, 4};
         p.send(m);
       },
       "bulk full=0 added=7:ep7:Alice; changed=9:ep9:Bob; removed=3;4; total=5"},
      {"stream request",
       [](H224ScriptedPeer& p) {
         KZMG::MCUVideoRequestMessage m;
         KZSERVICE::MCUStreamReq request;
         request.ssrc = 4321;
         request.mask = 1;
         // The three numbers come out as res:3, fr:5 and pt:106, and the pair in the next line as
         // bw:1200 and wt:2.
         request.resolutions = {{3, 5, 106}};
         request.bandwidths = {{1200, 2}};
         m.requests = {request};
         p.send(m);
       },
       "mcu ssrc=4321 mask:1[res:3,fr:5,pt:106] [bw:1200,wt:2] "},
      {"conference parameter",
       [](H224ScriptedPeer& p) {
         KZMG::ConfParamNotifMessage m;
         // 65535 is the largest value a uint16_t can hold, so the row also shows that nothing
         // narrows the field or treats it as signed on the way.
         m.param = {3, 400, 65535};
         p.send(m);
       },
       "conf 3,400,65535"},
      {"broadcast",
       [](H224ScriptedPeer& p) {
         KZMG::BroadcastMessage m;
         m.msg = "all hands";
         // The message's value becomes the type argument of the callback, hence the 2 ahead of the
         // colon in the expected line.
         m.value = 2;
         p.send(m);
       },
       "broadcast 2:all hands"},
      {"session resource",
       [](H224ScriptedPeer& p) {
         KZMG::SetSessionResourceMessage m;
         m.resource.sessionId = 2;
         m.resource.audioSsrc = 77;
         m.resource.streamSsrcs = {100, 101};
         p.send(m);
       },
       "resource session=2 audioSsrc=77 streams=100;101;"},
      {"unicast",
       [](H224ScriptedPeer& p) {
         KZMG::UnicastMessage m;
         // The addressee; it is set so that the row shows it missing from the callback's line.
         m.value = 42;
         m.shortText = "to you";
         m.longText = "a longer text for one participant";
         p.send(m);
       },
       "unicast to you|a longer text for one participant"},
  };
  startChain();
  waitForResets(peer());
  size_t expected = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.send(peer());
    // Rows share one chain and one list of lines. Waiting for exactly one more line per row makes
    // the last line the one this row caused.
    ASSERT_TRUE(callbacks.waitForCount(++expected));
    EXPECT_EQ(row.expected, callbacks.lines().back());
  }
  EXPECT_TRUE(logs.contains("H224ProcChain::receiveMcuStreamRequest begin"));
  EXPECT_TRUE(logs.contains("MCUStreamReq(mask:1[res:3,fr:5,pt:106] [bw:1200,wt:2] )"));
  EXPECT_TRUE(logs.contains("H224ProcChain::receiveMcuStreamRequest end"));
}

// Every send operation puts its message on the wire with the caller's
// values and logs its line.
TEST_F(H224ProcChainTest, SendOperationsReachThePeer) {
  using Check = std::function<void(const Bytes&)>;
  // Each row calls one send operation, names the message type to look for at the peer, and reads
  // the body back with the matching message class. A null log means that no log line is compared
  // for that row.
  const struct {
    const char* name;
    std::function<void(H224ProcChain&)> call;
    uint8_t type;
    Check check;
    const char* log;
  } rows[] = {
      {"force layout", [](H224ProcChain& c) { c.sendForceLayoutReq({5, 6}); }, KZMG::kUdpMsgForceLayout,
       [](const Bytes& b) {
         KZMG::ForceLayoutMessage m;
         // read returns a positive length when the body parses; the values are compared only after
         // that, since a failed ASSERT leaves the lambda.
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ((std::vector<uint32_t>{5, 6}), m.pids);
       },
       "H224ProcChain::sendForceLayoutReq {5,6}"},
      {"forced roster", [](H224ProcChain& c) { c.sendForceRosterReq({11, 12}, 99); }, KZMG::kUdpMsgForcedRoster,
       [](const Bytes& b) {
         KZMG::ForcedRosterMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         // The numeric ids are read back as text, so 11 and 12 become "11" and "12". The sequence
         // number 99 is checked only through the log line.
         EXPECT_EQ((std::vector<std::string>{"11", "12"}), m.epids);
       },
       "H224ProcChain::sendForceRosterReq seq:99, {11,12}"},
      {"layout polling", [](H224ProcChain& c) { c.sendLayoutPollingReq(300, 4); }, KZMG::kUdpMsgLayoutPolling,
       [](const Bytes& b) {
         KZMG::LayoutPollingMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ(300, m.startIdx);
         EXPECT_EQ(4, m.number);
       },
       "H224ProcChain::sendLayoutPollingReq startIdx:300, number:4"},
      {"fec request", [](H224ProcChain& c) { c.sendFecReq(true, 3); }, KZMG::kUdpMsgFecReq,
       [](const Bytes& b) {
         KZMG::FecReqMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_TRUE(m.fecOnRetrans);
         EXPECT_EQ(3u, m.fecNum);
       },
       "H224ProcChain::sendFecReq fecOnRetrans:1, fecNum:3"},
      {"statistics start",
       [](H224ProcChain& c) {
         KZME::StatisticsStartParam start;
         start.netType = 2;
         start.deviceId = "dev";
         start.machineType = "box";
         c.sendStatisticsStartToMcu(start);
       },
       KZMG::kUdpMsgStatisticsStart,
       [](const Bytes& b) {
         KZMG::StatisticsStartToMcu m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ(2, m.param.netType);
         EXPECT_EQ("dev", m.param.deviceId);
         EXPECT_EQ("box", m.param.machineType);
       },
       nullptr},
      {"statistics",
       [](H224ProcChain& c) {
         KZME::McuStatistics s;
         s.startFlag = 1;
         s.upLinkTotalBw = 1500;
         // With the stream kind "content", the ratio of 80 given in contentRxPxRatio is read back
         // from the message's rxPxRatio field.
         s.streamKind = "content";
         s.contentRxPxRatio = 80;
         s.recvStreams.push_back({1280, 720, 1, 30});
         c.sendStatistics(s);
       },
       KZMG::kUdpMsgStatistics,
       [](const Bytes& b) {
         KZMG::StatisticsMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ(1u, m._data.startFlag.value());
         EXPECT_EQ(1500u, m._data.upLinkTotalBw.value());
         EXPECT_EQ(80u, m._data.rxPxRatio.value());
         ASSERT_EQ(1u, m._data.recvStreams.value().size());
         EXPECT_EQ(720u, m._data.recvStreams.value()[0].height.value());
       },
       nullptr},
      {"stream assignment",
       [](H224ProcChain& c) {
         KZSERVICE::StreamAssignment a;
         a.ssrc = 500;
         // Two of the three bandwidths are set, and the log line prints the remaining one as 0:
         // bw:[100,200,0].
         a.kbps[0] = 100;
         a.kbps[1] = 200;
         a.resolutionLevel = 3;
         a.frameRateLevel = 5;
         c.sendUdpStreamAssignment({a});
       },
       KZMG::kUdpMsgVideoAssignment,
       [](const Bytes& b) {
         KZMG::VideoAssignmentMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         ASSERT_EQ(1u, m.assignments.size());
         EXPECT_EQ(500u, m.assignments[0].ssrc);
         EXPECT_EQ(200, m.assignments[0].kbps[1]);
       },
       "StreamInfo(ssrc:500,res:3,fr:5,pt:106,bw:[100,200,0])"},
      {"stream request with layout",
       [](H224ProcChain& c) {
         KZSERVICE::StreamRequest r;
         r.ssrc = 600;
         r.pid = 8;
         r.kbps = 900;
         r.levels = {{3, 5, 106}};
         KZME::UdpLayoutInfo layout;
         layout.value1 = 1;
         layout.value2 = 2;
         layout.value32 = 3;
         // The mixer's first number and its four values are printed as one run in the log,
         // [4,5,6,7,8]; on the wire they are separate, and values[3] is the 8.
         layout.mixers.push_back({4, {5, 6, 7, 8}});
         c.sendUdpStreamRequest({r}, layout);
       },
       KZMG::kUdpMsgVideoRequest,
       [](const Bytes& b) {
         KZMG::VideoRequestMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         ASSERT_EQ(1u, m.requests.size());
         EXPECT_EQ(8u, m.requests[0].pid);
         EXPECT_TRUE(m.hasLayout);
         ASSERT_EQ(1u, m.layout.mixers.size());
         EXPECT_EQ(8, m.layout.mixers[0].values[3]);
       },
       "StreamReq(layoutinfo layout = [1,2,3] video mixer info = [4,5,6,7,8])"},
      {"stream request",
       [](H224ProcChain& c) {
         KZSERVICE::StreamRequest r;
         r.ssrc = 601;
         r.pid = 9;
         r.kbps = 300;
         // The message carries levels, while the log translates them: level 2 appears as 640_360
         // and frame rate level 4 as fr:15.
         r.levels = {{2, 4, 98}};
         c.sendUdpStreamRequest({r});
       },
       KZMG::kUdpMsgVideoRequest,
       [](const Bytes& b) {
         KZMG::VideoRequestMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         ASSERT_EQ(1u, m.requests.size());
         EXPECT_EQ(601u, m.requests[0].ssrc);
         // The overload without a layout must leave the flag off; the row before it shows the flag
         // on for the same message type.
         EXPECT_FALSE(m.hasLayout);
       },
       "StreamReq(ssrc:601,pid:9,bw:300[res:640_360,fr:15,pt:98] )"},
      {"conference parameter", [](H224ProcChain& c) { c.sendUdpConfParam({1, 2, 3}); },
       KZMG::kUdpMsgConfParamNotif,
       [](const Bytes& b) {
         KZMG::ConfParamNotifMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ(2, m.param.value1);
         EXPECT_EQ(3, m.param.value2);
       },
       "H224ProcChain::sendUdpConfParam, param=(1,2,3)"},
      {"event report",
       [](H224ProcChain& c) {
         KZME::EventInfo e;
         // This field is filled in but not compared after reading; the four below it are.
         e.reserved = 77;
         e.value1 = 10;
         e.value8 = 2;
         e.value2 = 30;
         e.text = "late";
         c.sendEventReport({e});
       },
       KZMG::kUdpMsgEventReport,
       [](const Bytes& b) {
         KZMG::EvnetReportMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         ASSERT_EQ(1u, m.events.size());
         EXPECT_EQ(10, m.events[0].value1);
         EXPECT_EQ(2, m.events[0].value8);
         EXPECT_EQ(30, m.events[0].value2);
         EXPECT_EQ("late", m.events[0].text);
       },
       nullptr},
      {"broadcast", [](H224ProcChain& c) { c.sendBroadcast(4, "hello"); }, KZMG::kUdpMsgBroadcast,
       [](const Bytes& b) {
         KZMG::BroadcastMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ("hello", m.msg);
         EXPECT_EQ(4, m.value);
       },
       "H224ProcChain::sendBroadcast, param=(hello)"},
      {"audio request", [](H224ProcChain& c) { c.sendAudioRequest({{21, true}}, true); }, KZMG::kUdpMsgAudioRequest,
       [](const Bytes& b) {
         KZMG::AudioRequestMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         ASSERT_EQ(1u, m.items.size());
         EXPECT_EQ(21, m.items[0].pid);
         EXPECT_TRUE(m.items[0].solo);
       },
       "AudioReq(pid:21,solo:1)"},
      {"start media session", [](H224ProcChain& c) { c.sendStartMediaSession(2, true, false, true, false); },
       KZMG::kUdpMsgStartMediaSession,
       [](const Bytes& b) {
         KZMG::StartMediaSessionMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ(2, m.sessionId);
         EXPECT_EQ(1, m.atxMute);
         EXPECT_EQ(1, m.vtxMute);
         EXPECT_EQ(0, m.vrxMute);
       },
       "H224ProcChain::sendStartMediaSession, param: sessionId=2, atxMute=1, arxMute=0, vtxMute=1, vrxMute=0"},
      {"update media session", [](H224ProcChain& c) { c.sendUpdateMediaSession(3, false, true, false, true); },
       KZMG::kUdpMsgUpdateMediaSession,
       [](const Bytes& b) {
         KZMG::UpdateMediaSessionMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ(3, m.sessionId);
         EXPECT_EQ(1, m.arxMute);
         EXPECT_EQ(1, m.vrxMute);
       },
       "H224ProcChain::sendUpdateMediaSession, param: sessionId=3, atxMute=0, arxMute=1, vtxMute=0, vrxMute=1"},
      {"stop media session", [](H224ProcChain& c) { c.sendStopMediaSession(4); }, KZMG::kUdpMsgStopMediaSession,
       [](const Bytes& b) {
         KZMG::StopMediaSessionMessage m;
         ASSERT_GT(m.read(b.data(), b.size()), 0);
         EXPECT_EQ(4, m.sessionId);
       },
       "H224ProcChain::sendStopMediaSession, param: sessionId=4"},
  };
  startChain();
  waitForResets(peer());
  size_t videoRequests = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.call(*chain);
    // The peer keeps the payloads of earlier rows, and two rows send a video request. The first
    // looks with skip 0 and the second with skip 1, or it would be checked against the first one's
    // body. The other types occur once in the table.
    const size_t skip = row.type == KZMG::kUdpMsgVideoRequest ? videoRequests++ : 0;
    const Bytes body = peer().waitForMessage(row.type, skip);
    // An empty body means that no message of the type arrived in time; the check would only add
    // misleading failures.
    ASSERT_FALSE(body.empty());
    row.check(body);
    if (row.log) {
      EXPECT_TRUE(logs.contains(row.log)) << row.log;
    }
  }
}

// A new local port alone changes nothing of the message numbering: a
// restarted peer's first message counts as old. A new remote port starts
// the numbering afresh on both sides.
TEST_F(H224ProcChainTest, UpdateResetsTheNumberingOnlyForANewRemoteAddress) {
  for (const bool newRemote : {false, true}) {
    SCOPED_TRACE(newRemote);
    startChain();
    waitForResets(peer());
    // Two messages move the chain's receive numbering past 1, so a later message numbered 1 counts
    // as old unless the numbering is reset.
    for (const char* text : {"one", "two"}) {
      const size_t before = callbacks.count();
      KZMG::BroadcastMessage m;
      m.msg = text;
      peer().send(m);
      ASSERT_TRUE(callbacks.waitForCount(before + 1));
    }
    // Drops what the start itself logged, so the checks for reset lines below refer to the update
    // alone.
    logs.clear();

    KZME::H224Param next = param;
    H224ScriptedPeer* far = &peer();
    if (newRemote) {
      // The second peer is built for the chain's unchanged port and is listening before the
      // update, so the resets sent to it are not lost. Its manager is new and numbers from the
      // start.
      peers.push_back(std::make_unique<H224ScriptedPeer>(0xB2, chainPort, true));
      far = peers.back().get();
      next.basic.remotePort = far->port();
    } else {
      next.basic.localPort = KZPLAT::test::freeUdpPort();
      far->restartManager();
      // The peer is aimed at the new port before the chain has moved there; nothing is sent to
      // that port until update has returned.
      far->retarget(static_cast<uint16_t>(next.basic.localPort));
    }
    // For the old peer this already includes the five resets of the start, as restarting its
    // manager does not clear the record; for a new peer none are expected yet. The checks below
    // therefore work with the difference.
    const size_t resetsBefore = far->deliveredCount("reset");
    ASSERT_TRUE(chain->update(next));

    KZMG::BroadcastMessage late;
    late.msg = "fresh";
    far->send(late);
    if (newRemote) {
      // Three callbacks are "one", "two" and now "fresh", whose id the chain would have refused
      // had its receive numbering not been restarted.
      ASSERT_TRUE(callbacks.waitForCount(3));
      EXPECT_EQ("broadcast 0:fresh", callbacks.lines().back());
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return far->deliveredCount("reset") >= resetsBefore + 5; }));
      EXPECT_TRUE(logs.contains("reset udp msg recv seq"));
      EXPECT_TRUE(logs.contains("PktRecvProc reset input sessoin"));
    } else {
      // The refused message produces no callback, so its log line is what can be waited for. idx=1
      // is the first id of the restarted manager, already used up by "one".
      ASSERT_TRUE(logs.waitFor("recv old udp msg idx=1"));
      // Anything the update sent is on the wire before this.
      chain->sendBroadcast(0, "sync");
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return far->deliveredCount("broadcast sync") == 1; }));
      // The "sync" message has arrived by now, so a reset sent by the update ahead of it would
      // already have been counted.
      EXPECT_EQ(resetsBefore, far->deliveredCount("reset"));
      EXPECT_EQ(2u, callbacks.count());
      EXPECT_FALSE(logs.contains("reset udp msg recv seq"));
      EXPECT_FALSE(logs.contains("PktRecvProc reset input sessoin"));
    }
    restart();
  }
}

// The learned peer address moves the destination only when NAT is on and
// keep-alive off; with keep-alive on the chain only logs.
TEST_F(H224ProcChainTest, RecvAddrChangeMovesTheDestinationOnlyWithoutKeepAlive) {
  // Both rows have NAT enabled and differ only in keep-alive, so a difference in where the
  // broadcast lands comes from that setting.
  for (const int keepAlive : {1, 0}) {
    SCOPED_TRACE(keepAlive);
    startChain([&](KZME::H224Param& p) {
      p.basic.enableNat = true;
      p.enableKeepAlive = keepAlive;
    });
    waitForResets(peer());
    // The chain has taken the peer's address from its traffic: nothing moves
    // the destination back after this.
    ASSERT_TRUE(logs.waitFor("PktRecvProc nat change to 127.0.0.1:" + std::to_string(peer().port())));
    ASSERT_TRUE(logs.waitFor("h224_skt get keepalive pkt"));
    uint16_t decoyPort = 0;
    // A bare UDP socket with no RTP stage behind it: the test only needs to know whether a
    // datagram reaches this port.
    const int decoy = KZPLAT::test::bindLoopback(SOCK_DGRAM, &decoyPort);
    ASSERT_GE(decoy, 0);
    chain->onRecvAddrChange("127.0.0.1", decoyPort);
    chain->sendBroadcast(0, "where");
    pollfd ready{decoy, POLLIN, 0};
    if (keepAlive) {
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer().deliveredCount("broadcast where") == 1; }));
      EXPECT_TRUE(logs.contains("H224ProcChain::onRecvAddrChange,enableNat:1, enableKeepAlive=1, port=" +
                                std::to_string(decoyPort)));
      // A timeout of 0 asks without waiting. That is enough here because the peer has already
      // received the broadcast, which shows where it was sent.
      EXPECT_EQ(0, ::poll(&ready, 1, 0));
    } else {
      // Waits up to 10 seconds, the timeout being in milliseconds, and returns 1 as soon as the
      // one watched socket has something to read.
      EXPECT_EQ(1, ::poll(&ready, 1, 10000));
      EXPECT_FALSE(logs.contains("H224ProcChain::onRecvAddrChange"));
    }
    ::close(decoy);
    restart();
  }
}

// update swaps the record while the receive stage reads it for every
// payload: under ThreadSanitizer, no access may race, and no payload is lost
// or misread on the way.
TEST(H224ProcChainRaceTest, UpdateRacesReceivedPayloads) {
  // Order of declaration matters: the chain is destroyed first, then the peer, then the callbacks,
  // so the chain's pointer to the callbacks stays valid throughout its life.
  H224RecordingCallbacks callbacks;
  const uint16_t chainPort = KZPLAT::test::freeUdpPort();
  H224ScriptedPeer peer(0xC3, chainPort, true);
  const KZME::H224Param param = h224TestParam(chainPort, peer.port());
  H224ProcChain chain(param, &callbacks);
  ASSERT_TRUE(chain.start());
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer.deliveredCount("reset") >= 5; }));

  std::atomic<bool> done{false};
  std::atomic<int> updates{0};
  std::thread updater([&] {
    // The thread changes its own copy; param itself is const and shared for reading only, so the
    // test adds no race of its own.
    KZME::H224Param next = param;
    while (!done.load()) {
      const int i = updates.fetch_add(1);
      // The fields flip at different rates, giving changing combinations. Round 0 has
      // retransmission and HDLC on, interval 5 and NAT off; round 1 has both off, interval 6 and
      // NAT on. Ports and addresses stay as they were, so no update has a reason to restart the
      // numbering.
      next.rtpRetrans = i % 2 == 0;
      next.hdlcFraming = i % 3 == 0;
      next.keepAliveInterval = 5 + i % 2;
      next.basic.enableNat = i % 2 == 1;
      next.basic.dumpSideExternal = i % 2;
      chain.update(next);
      chain.onRecvAddrChange("", 0);
    }
  });

  constexpr int packets = 100;
  size_t reports = 0;
  for (int i = 0; i < packets; ++i) {
    KZMG::FeccMessage fecc;
    fecc.ssrc = static_cast<uint32_t>(i);
    // i stays below 100, so the cast to eight bits loses nothing.
    fecc.value = static_cast<uint8_t>(i);
    Bytes bytes(KZMG::FeccMessage::kSize);
    fecc.write(bytes.data(), bytes.size());
    peer.sendRaw(bytes);
    ++reports;
    // True for 0, 10, up to 90, which adds ten broadcasts to the hundred camera control packets:
    // 110 reports in all, with messages for the manager mixed into the stream.
    if (i % 10 == 0) {
      KZMG::BroadcastMessage m;
      m.msg = "b" + std::to_string(i);
      peer.send(m);
      ++reports;
    }
    // Each round waits for its reports before the next packet goes out. The sockets therefore
    // never hold a long queue that could overflow, and a lost camera control packet, which sendRaw
    // does not repeat, stops the test at the very round it belongs to.
    ASSERT_TRUE(callbacks.waitForCount(reports));
  }
  // The thread looks at the flag once per round, so it completes the update it is in and join
  // returns soon after.
  done = true;
  updater.join();
  // Guards against a run in which the thread hardly got going and the packets met no concurrent
  // update.
  EXPECT_GT(updates.load(), 1);
  size_t fecc = 0;
  for (const std::string& line : callbacks.lines()) fecc += line.rfind("fecc ", 0) == 0 ? 1 : 0;
  // Broadcast lines are left out by the prefix, so exactly one report per camera control packet is
  // required; a packet misread as a message would be missing here.
  EXPECT_EQ(static_cast<size_t>(packets), fecc);
  // Still the five resets of the start: the many updates, none with a new remote address, have not
  // sent more.
  EXPECT_EQ(5u, peer.deliveredCount("reset"));
}

}  // namespace
