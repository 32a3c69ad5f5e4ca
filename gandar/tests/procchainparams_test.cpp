// Chain parameter records: defaults, copies, reset and their log texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gandar/source/ProcChainParams.h"

namespace {

using namespace Gandar;

// Adjacent literals join into one string, so each tab and newline is part of the exact match. The
// srtpParams line runs straight into the nested record's own heading. The two token lines show
// asterisks although no token was set, and the keepalive payload type (-1) and interval (120) are
// the numeric defaults that are not 0.
const char* const defaultBaseText =
    "ProcChain Parameters:\n"
    "\tlocalPayLoadType: 0\n"
    "\tcodecPayLoadType: 0\n"
    "\tremotePayLoadType: 0\n"
    "\tmute: 0\n"
    "\t\tneedReset: 0\n"
    "\t\tauthTokenRx: ******\n"
    "\t\tauthTokenTx: ******\n"
    "\t\tsrtpParams: SRTP Parameters:\n"
    "\tsrtpProfile: 0\n"
    "\tkeyLen: 0\n"
    "\n"
    "\tNetwork Parameters:\n"
    "\t_remoteIP: \n"
    "\t_remotePort: 0\n"
    "\t_remoteRTCPPort: 0\n"
    "\t_localPort: 0\n"
    "\t_localIP: \n"
    "\t_localRTCPPort: 0\n"
    "\t_rtpChannelID: 0\n"
    "\t_rtcpChannelID: 0\n"
    "\t_localRtcpChannelID: 0\n"
    "\t_peerIP: \n"
    "\t_peerPort: 0\n"
    "\t_peerSsrc: 0\n"
    "\t_peerChannelID: 0\n"
    "\t_sendKeepalive: 0\n"
    "\t_keepaliveIP: \n"
    "\t_keepalivePort: 0\n"
    "\t_keepalivePayloadType: -1\n"
    "\t_keepaliveInterval: 120\n";

NetworkParams filledNetwork() {
  NetworkParams params;
  params._remoteIP = "10.0.0.2";
  params._remotePort = 1;
  params._remoteRTCPPort = 2;
  params._localPort = 3;
  params._localIP = "10.0.0.1";
  params._localRTCPPort = 4;
  params._rtpChannelID = 5;
  params._rtcpChannelID = 6;
  params._localRtcpChannelID = 7;
  params._peerIP = "10.0.0.3";
  params._peerPort = 8;
  params._peerSsrc = 9;
  params._peerChannelID = 10;
  params._sendKeepalive = true;
  params._keepaliveIP = "10.0.0.4";
  params._keepalivePort = 11;
  params._keepalivePayloadType = 12;
  params._keepaliveInterval = 13;
  return params;
}

TEST(ProcChainParamsTest, FreshAudioRecordText) {
  // Held through a base pointer, so the audio block appears only if toString is dispatched to the
  // derived type.
  const std::unique_ptr<ProcChainParams> record = std::make_unique<AudioParams>();
  EXPECT_EQ(record->toString(), std::string(defaultBaseText) +
                                    "Audio Parameters:\n"
                                    "\t_bitRate:0\n"
                                    "\t_recvStreamCount:0\n"
                                    "\t_streamSsrcStart:0\n"
                                    "\t_sendStreamSsrc:0\n");
  // The base record alone ends after the network block.
  EXPECT_EQ(ProcChainParams().toString(), defaultBaseText);
}

TEST(ProcChainParamsTest, VideoRecordsListTheirSvcEntries) {
  SVCParams svc;
  svc.callFlow = 2;
  // Each entry is width, height, ssrc. The text numbers the entries from 1 in vector order.
  svc.ssrcAttrs = {{1280, 720, 71}, {640, 360, 72}};
  const std::string svcText =
      "\tSVC Parameters:\n"
      "\tcallFlow: 2\n"
      "\t---Ssrc 1---\n"
      "SVCSsrcAttr Parameters: \n"
      "\twidth: 1280\n"
      "\theight: 720\n"
      "\tssrc: 71\n"
      "\t---Ssrc 2---\n"
      "SVCSsrcAttr Parameters: \n"
      "\twidth: 640\n"
      "\theight: 360\n"
      "\tssrc: 72\n";

  VideoPeopleParams people;
  people.setSvcParams(svc);
  people.peerSsrc = 5;
  // Setting this flag adds no line: the expected text goes from the peer ssrc straight to the SVC
  // block.
  people.videoSendFlag = true;
  EXPECT_EQ(people.toString(), std::string(defaultBaseText) + "VideoPeople Parameters:\n\tPeerSscr: 5\n" + svcText);

  // Shares the SVC block with the people record but has its own heading. Its peer ssrc is left
  // unset and prints as 0.
  ContentVideoParams content;
  content.setSvcParams(svc);
  EXPECT_EQ(content.toString(), std::string(defaultBaseText) + "Content video parameters:\n\tPeerSscr: 0\n" + svcText);
}

TEST(ProcChainParamsTest, SettersAndMaskedSecrets) {
  AudioParams record;
  // One call fills both the local and the codec payload type, while the remote type has its own
  // setter, hence 99, 99 and 120 below.
  record.setPayloadType(99);
  record.setRemotePayloadType(120);
  record.setAuthTokenRx("call-id-secret");
  record.setAuthTokenTx("call-id-secret");
  record.setNetworkParams(filledNetwork());
  // The second value matches the six characters of the key. The text may show that length but not
  // the key itself.
  record.setSrtpParams(SRTPParams{1, 6, "hidden"});
  record.setMute(true);
  record.setNeedReset(true);
  record.setBitRate(48);
  const std::string text = record.toString();
  EXPECT_EQ(record.localPayLoadType, 99);
  EXPECT_EQ(record.codecPayLoadType, 99);
  EXPECT_TRUE(record.getMute());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // The search text spans neighbouring lines, so it checks their order as well as their values.
  // Flags print as 1.
  EXPECT_NE(text.find("\tremotePayLoadType: 120\n\tmute: 1\n\t\tneedReset: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tsrtpProfile: 1\n\tkeyLen: 6\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t_sendKeepalive: 1\n\t_keepaliveIP: 10.0.0.4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t_bitRate:48\n"), std::string::npos) << text;
}

TEST(ProcChainParamsTest, NetworkResetAndCopies) {
  NetworkParams params = filledNetwork();
  // The text lists each field that filledNetwork sets, so equal texts stand in for a field by
  // field comparison.
  const std::string filled = params.toString();
  // The reference names the same object, which makes the next line a self-assignment that must
  // lose nothing.
  NetworkParams& alias = params;
  params = alias;
  EXPECT_EQ(params.toString(), filled);

  NetworkParams copy;
  copy = params;
  EXPECT_EQ(copy.toString(), filled);

  // Reset goes back to the constructor's defaults rather than to zeros: the payload type returns
  // from 12 to -1 and the interval from 13 to 120.
  params.reset();
  EXPECT_EQ(params.toString(), NetworkParams().toString());
  EXPECT_EQ(params._keepalivePayloadType, -1);
  EXPECT_EQ(params._keepaliveInterval, 120);
  EXPECT_FALSE(params._sendKeepalive);
}

}  // namespace
