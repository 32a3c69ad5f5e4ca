#pragma once

// What the control message manager asks of its owner: send one datagram, and
// take each complete message of a type the client acts on.

#include <memory>

#include "kzplat/src/Sample.h"

namespace KZMG {

class RosterMessage;
class BulkRosterMessage;
class MCUVideoRequestMessage;
class ConfParamNotifMessage;
class BroadcastMessage;
class SetSessionResourceMessage;
class UnicastMessage;
class ResetMsgSeqMessage;

// Every operation is called on the manager's queue "udpMsg" and must not block
// it (nor post-and-wait to "udpMsg"). A message passed by reference lives only
// for the call: the owner copies what it keeps.
class IUDPMessageManagerCallback {
 public:
  virtual ~IUDPMessageManagerCallback() = default;

  // One fragment or acknowledgement, complete as it goes on the wire (header
  // then body share) in the sample's used bytes; the sample carries a
  // KZME::MESampleParam of type 100. The manager keeps its own reference
  // and may hand the same sample again for a resend: the owner must not
  // change its bytes.
  virtual void onSendData(const std::shared_ptr<KZPLAT::Sample>& sample) = 0;
  // Type 0.
  virtual void onRosterReceived(const RosterMessage& message) = 0;
  // Type 25.
  virtual void onBulkRosterReceived(const BulkRosterMessage& message) = 0;
  // Type 9.
  virtual void receiveMcuStreamRequest(const MCUVideoRequestMessage& message) = 0;
  // Type 10.
  virtual void onConfParamReceived(const ConfParamNotifMessage& message) = 0;
  // Type 14.
  virtual void onBroadcastReceived(const BroadcastMessage& message) = 0;
  // Type 22.
  virtual void onSetSessionResourceReceived(const SetSessionResourceMessage& message) = 0;
  // Type 17.
  virtual void onUnicastReceived(const UnicastMessage& message) = 0;
  // Type 3: the peer restarted its numbering; the owner normally answers with
  // UDPMessageManager::resetRecvStatus (which only posts, so it may be called
  // from here).
  virtual void onResetMsgSeqReceived(const ResetMsgSeqMessage& message) = 0;
};

}  // namespace KZMG
