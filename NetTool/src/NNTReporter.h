#pragma once

#include <cstdint>
#include <string>

#include "kzplat/src/TCPClientSock.h"
#include "kzplat/src/WorkQueue.h"

namespace NNT {

// The ping tool's reporting queue ("NNTReport"). The service obtains the one
// process-wide object and stops it at shut-down; nothing is posted to it and
// nothing is sent through its socket yet.
class NNTReporter : public KZPLAT::WorkQueue {
 public:
  NNTReporter();
  // Logs "NNTReporter deconstructor"; removes its tasks and stops its queue
  // when started, closes its socket when open. Not on the queue's own thread.
  ~NNTReporter() override;

  // The process-wide reporter, made on first use. Any thread.
  static NNTReporter& getInstance();

  // Starts the queue at normal priority; a started reporter stays as it is.
  // Not on the queue's own thread (nor are stop and the destructor).
  void startReporter();
  // Removes its tasks and stops the queue when started; closes the socket.
  void stopReporter();
  bool isStarted() const { return _started; }

 private:
  // Where reports would go; unset until reports exist.
  std::string _serverIp;
  std::string _reportPath;
  [[maybe_unused]] int32_t _serverPort;
  [[maybe_unused]] int32_t _reportInterval;
  KZPLAT::TCPClientSock _socket;
  bool _started;
};

}  // namespace NNT
