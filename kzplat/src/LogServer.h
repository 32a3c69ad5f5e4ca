#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "kzplat/src/Thread.h"

namespace KZPLAT {

// Appends finished log lines to a file on its own thread ("UDP logger
// server") and rotates the file by size into path.1 (newest) .. path.(N-1)
// (oldest). Callers only queue lines, so they never wait for the disk.
// The process uses the one object that getInstance returns; tests may make
// their own.
//
// Lines wait for the writer in one preallocated ring of line slots: a caller
// reserves a slot big enough for any line, builds the line in it and commits
// it, which trims the slot to the line when nothing was reserved behind it.
// The writer hands each slot back once the line is in the file, so logging
// allocates nothing per line. When the ring has no room the line is dropped
// (the writer notes how many in the file); nobody ever waits for room.
class LogServer {
 public:
  // Most characters of a line as written; the writer adds one line feed.
  static constexpr size_t kMaxLineLength = 10238;
  static constexpr const char* kBanner = "\n\n******** New Log Session ********\n\n";
  // Bytes of the slot ring, made at the first open and kept: tens of
  // thousands of ordinary lines.
  static constexpr size_t kDefaultQueueBytes = 4u << 20;

  // What happened to the lines handed to the server since it was made.
  struct Counters {
    uint64_t written = 0;        // lines in the file, flushed without error
    uint64_t writeFailures = 0;  // failed writes or flushes (each took the reopen path)
    uint64_t unwritten = 0;      // lines the writer could not get into a file
    uint64_t dropped = 0;        // lines refused because the ring was full
  };

  explicit LogServer(size_t queueBytes = kDefaultQueueBytes);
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
  // Refuses new lines, lets the writer write every line queued before (or
  // being built when) the close began, stops it and closes the file. Lines
  // pushed afterwards are dropped. Any thread, not the writer's.
  void close();
  bool isOpen() const { return _open.load(std::memory_order_acquire); }

  // Queues a copy of the line (cut to kMaxLineLength) when open, drops it
  // otherwise. Any thread.
  void pushLine(const std::string& line);

  // Building a line in place: reserveLine gives `room` writable bytes, or
  // null when the server is closed or the ring is full (the line is then
  // dropped). Every reserved line must be committed, soon and from the same
  // caller: the writer waits for it to keep the order. commitLine queues the
  // first `length` bytes (length < room, at most kMaxLineLength); the byte
  // after them is overwritten with the line feed. Any thread.
  char* reserveLine(size_t room);
  void commitLine(char* line, size_t length);

  Counters getCounters() const;

  // The writer's own steps, public for the banner and for tests: existence
  // check, size check (rotating when over the maximum), write and flush.
  // Serialised on the file lock, so safe from any thread.
  void writeLine(const char* text);
  void rotate();
  // Generation n of the file: the path for 0, else path + "." + n.
  std::string numberedName(uint32_t n) const;

 private:
  struct Slot;

  void run();
  Slot* slotAt(size_t offset) const;
  bool writeBytesLocked(const char* text, size_t length);
  void writeDropNoteLocked(uint32_t dropped);
  void rotateLocked();
  void reopenLocked();
  void discardAndReopenLocked();

  // Guards open and close against each other.
  std::mutex _stateLock;
  std::atomic<bool> _open{false};
  Thread _thread;

  // Guards the ring's bookkeeping and the slots' headers. A committed
  // slot's text belongs to the writer until it hands the slot back.
  mutable std::mutex _ringLock;
  std::condition_variable _ringWake;
  const size_t _ringBytes;
  std::unique_ptr<unsigned char[]> _ring;
  size_t _head = 0;  // where the next slot starts
  size_t _tail = 0;  // the oldest slot
  size_t _used = 0;  // bytes from tail to head, padding included
  bool _accepting = false;
  bool _stopping = false;
  bool _writerWaiting = false;
  // Refused lines not yet noted: they go with the next slot, or at close.
  uint32_t _droppedUnreported = 0;
  uint64_t _dropped = 0;

  // Guards everything below: the writer, the banner and close use the file.
  mutable std::mutex _fileLock;
  FILE* _file = nullptr;
  std::string _path;
  uint32_t _maxFileSize = 0;
  uint32_t _numFiles = 1;
  uint32_t _linesSinceCheck = 0;
  uint64_t _written = 0;
  uint64_t _writeFailures = 0;
  uint64_t _unwritten = 0;
};

}  // namespace KZPLAT
