/*
 * Keeps one shared work queue, built on the first getInstance call, and uses _started to make
 * repeated starts and stops harmless to the queue.
 */
#include "NetTool/src/NNTReporter.h"

#include "kzplat/src/Log.h"
#include "kzplat/src/Thread.h"

namespace NNT {

NNTReporter::NNTReporter()
    : KZPLAT::WorkQueue("NNTReport"), _serverPort(0), _reportInterval(0), _started(false) {}

NNTReporter::~NNTReporter() {
  KZPLAT::log("NNT", KZPLAT::kLogInfo, "NNTReporter deconstructor");
  stopReporter();
}

NNTReporter& NNTReporter::getInstance() {
  static NNTReporter reporter;
  return reporter;
}

void NNTReporter::startReporter() {
  if (_started) return;
  start(KZPLAT::kPriorityNormal);
  _started = true;
}

void NNTReporter::stopReporter() {
  if (_started) {
    removeTasksOf(this);
    stop();
    _started = false;
  }
  // Outside the check above, so an open socket is closed even when the queue was never started.
  if (_socket.isOpen()) _socket.close();
}

}  // namespace NNT
