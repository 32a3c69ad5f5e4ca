/*
 * Turns the parameter records of a chain into indented, multi-line text for the log. The text is
 * built by nesting: the base record embeds the encryption and network texts, and the audio and
 * video records put the whole base text in front of their own section. Each text ends with a
 * newline, so a caller can append the next section without a separator. The tokens appear as a
 * fixed mask and the encryption key is left out, whatever their contents.
 */
#include "gandar/source/ProcChainParams.h"

#include <sstream>

namespace Gandar {

namespace {

// The video records share their section apart from the heading.
std::string videoSection(const char* heading, int32_t peerSsrc, const SVCParams& svc) {
  std::ostringstream out;
  out << heading << "\n";
  out << "\tPeerSscr: " << peerSsrc << "\n";
  // This tab indents only the "SVC Parameters:" heading; the lines below it bring their own tabs
  // from SVCParams::toString.
  out << "\t" << svc.toString();
  return out.str();
}

}  // namespace

std::string NetworkParams::toString() const {
  std::ostringstream out;
  out << "Network Parameters:\n";
  out << "\t_remoteIP: " << _remoteIP << "\n";
  out << "\t_remotePort: " << _remotePort << "\n";
  out << "\t_remoteRTCPPort: " << _remoteRTCPPort << "\n";
  out << "\t_localPort: " << _localPort << "\n";
  out << "\t_localIP: " << _localIP << "\n";
  out << "\t_localRTCPPort: " << _localRTCPPort << "\n";
  out << "\t_rtpChannelID: " << _rtpChannelID << "\n";
  out << "\t_rtcpChannelID: " << _rtcpChannelID << "\n";
  out << "\t_localRtcpChannelID: " << _localRtcpChannelID << "\n";
  out << "\t_peerIP: " << _peerIP << "\n";
  out << "\t_peerPort: " << _peerPort << "\n";
  out << "\t_peerSsrc: " << _peerSsrc << "\n";
  out << "\t_peerChannelID: " << _peerChannelID << "\n";
  out << "\t_sendKeepalive: " << (_sendKeepalive ? 1 : 0) << "\n";
  out << "\t_keepaliveIP: " << _keepaliveIP << "\n";
  out << "\t_keepalivePort: " << _keepalivePort << "\n";
  out << "\t_keepalivePayloadType: " << _keepalivePayloadType << "\n";
  out << "\t_keepaliveInterval: " << _keepaliveInterval << "\n";
  return out.str();
}

std::string SRTPParams::toString() const {
  std::ostringstream out;
  out << "SRTP Parameters:\n";
  out << "\tsrtpProfile: " << srtpProfile << "\n";
  // Prints the stored length without measuring `key`. ProcChainParams::toString embeds this text
  // whole, so key material added here would reach its output.
  out << "\tkeyLen: " << keyLen << "\n";
  return out.str();
}

std::string SVCSsrcAttr::toString() const {
  std::ostringstream out;
  out << "SVCSsrcAttr Parameters: \n";
  out << "\twidth: " << width << "\n";
  out << "\theight: " << height << "\n";
  out << "\tssrc: " << ssrc << "\n";
  return out.str();
}

std::string SVCParams::toString() const {
  std::ostringstream out;
  out << "SVC Parameters:\n";
  out << "\tcallFlow: " << callFlow << "\n";
  size_t index = 0;
  for (const SVCSsrcAttr& attr : ssrcAttrs) {
    // Numbering starts at 1 because the index is raised before it is printed: two entries give
    // "---Ssrc 1---" and "---Ssrc 2---". An empty list leaves just the heading and callFlow.
    out << "\t---Ssrc " << ++index << "---\n" << attr.toString();
  }
  return out.str();
}

std::string ProcChainParams::toString() const {
  std::ostringstream out;
  out << "ProcChain Parameters:\n";
  out << "\tlocalPayLoadType: " << localPayLoadType << "\n";
  out << "\tcodecPayLoadType: " << codecPayLoadType << "\n";
  out << "\tremotePayLoadType: " << remotePayLoadType << "\n";
  out << "\tmute: " << (mute ? 1 : 0) << "\n";
  out << "\t\tneedReset: " << (needReset ? 1 : 0) << "\n";
  // The tokens admit the media to the server: they never reach a log.
  out << "\t\tauthTokenRx: ******\n";
  out << "\t\tauthTokenTx: ******\n";
  // The nested text starts on the label's own line and ends with a newline, so the extra one here
  // leaves a blank line before the network section.
  out << "\t\tsrtpParams: " << srtpParams.toString() << "\n";
  out << "\t" << networkParams.toString();
  return out.str();
}

std::string AudioParams::toString() const {
  std::ostringstream out;
  // The class name in front makes this a direct call of the base version; an unqualified call
  // would be virtual and recurse into this method.
  out << ProcChainParams::toString();
  out << "Audio Parameters:\n";
  out << "\t_bitRate:" << _bitRate << "\n";
  out << "\t_recvStreamCount:" << _recvStreamCount << "\n";
  out << "\t_streamSsrcStart:" << _streamSsrcStart << "\n";
  out << "\t_sendStreamSsrc:" << _sendStreamSsrc << "\n";
  return out.str();
}

std::string VideoPeopleParams::toString() const {
  // `peerSsrc` is this record's own field, separate from networkParams._peerSsrc, which the base
  // text has already printed.
  return ProcChainParams::toString() + videoSection("VideoPeople Parameters:", peerSsrc, svcParams);
}

std::string ContentVideoParams::toString() const {
  return ProcChainParams::toString() + videoSection("Content video parameters:", peerSsrc, svcParams);
}

}  // namespace Gandar
