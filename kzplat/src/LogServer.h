#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "kzplat/src/MsgQueue.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

// Appends finished log lines to a file on its own thread ("UDP logger
// server") and rotates the file by size into path.1 (newest) .. path.(N-1)
// (oldest). Callers only queue lines, so they never wait for the disk.
// The process uses the one object that getInstance returns; tests may make
// their own.
class LogServer {
 public:
  // Most characters of a line as written; the writer adds one line feed.
  static constexpr size_t kMaxLineLength = 10238;
  static constexpr const char* kBanner = "\n\n******** New Log Session ********\n\n";

  LogServer();
  // Closes the server.
  virtual ~LogServer();
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;

  // The process-wide server, made on first use (thread-safe). It is closed
  // at process exit but its memory is kept, so late lines are dropped safely.
  static LogServer& getInstance();

  // Opens the file (append), starts the writer and writes the session banner
  // on the calling thread. Does nothing when already open: the first
  // settings stay. A file count below 1 counts as 1. Any thread, not the
  // writer's.
  void open(const std::string& path, uint32_t maxFileSize, uint32_t numFiles);
  // Stops and joins the writer, drops the lines still queued, closes the
  // file. Lines pushed afterwards are dropped. Any thread, not the writer's.
  void close();
  bool isOpen() const { return _open.load(std::memory_order_acquire); }

  // Queues the line when open, drops it otherwise. Any thread.
  void pushLine(std::string line);

  // The writer's own steps, public for the banner and for tests: existence
  // check, size check (rotating when over the maximum), write and flush.
  // Serialised on the file lock, so safe from any thread.
  void writeLine(const char* text);
  void rotate();
  // Generation n of the file: the path for 0, else path + "." + n.
  std::string numberedName(uint32_t n) const;

 private:
  void run();
  void rotateLocked();
  void reopenLocked();

  // Guards open and close against each other.
  std::mutex _stateLock;
  std::atomic<bool> _open{false};
  // Lives as long as the server; closed while the server is.
  MsgQueue<std::string> _queue;
  Thread _thread;

  // Guards everything below: the writer, the banner and close use the file.
  std::mutex _fileLock;
  FILE* _file = nullptr;
  std::string _path;
  uint32_t _maxFileSize = 0;
  uint32_t _numFiles = 1;
  uint32_t _linesSinceCheck = 0;
  // The writer's copy of the line in hand; one per server, not per line.
  std::unique_ptr<char[]> _lineBuffer;
};

}  // namespace KZPLAT
