#include "kzplat/src/LogServer.h"

#include <errno.h>
#include <stdio_ext.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <new>

namespace KZPLAT {

namespace {

constexpr uint32_t kLogServerCheckEveryLines = 20;
constexpr uint32_t kLogServerLinesPerPass = 32;
// Slots start on this boundary, so a gap at the end of the ring is always
// big enough for a padding slot's header.
constexpr size_t kLogServerSlotAlign = 16;

enum LogSlotState : uint32_t { kLogSlotBuilding, kLogSlotReady, kLogSlotPadding };

size_t logServerAlign(size_t n) { return (n + kLogServerSlotAlign - 1) & ~(kLogServerSlotAlign - 1); }

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); accept either.
[[maybe_unused]] const char* logServerErrorText(int ret, const char* buffer) { return ret == 0 ? buffer : "unknown error"; }
[[maybe_unused]] const char* logServerErrorText(const char* ret, const char*) { return ret; }

FILE* logServerOpenAppend(const std::string& path) {
  FILE* file = fopen(path.c_str(), "a+");
  // Position at the end so that the first size check sees the real size of
  // an existing file (an "a+" stream starts at offset 0).
  if (file) fseek(file, 0, SEEK_END);
  return file;
}

bool logServerFileExists(const std::string& path) {
  FILE* probe = fopen(path.c_str(), "r");
  if (!probe) return false;
  fclose(probe);
  return true;
}

bool logServerPut(const char* text, size_t length, FILE* file) { return fwrite(text, 1, length, file) == length; }

}  // namespace

// Header of one slot in the ring; the line's text follows it.
struct LogServer::Slot {
  uint32_t size;    // bytes the slot takes in the ring, header included
  uint32_t length;  // bytes of text to write, line feed included
  uint32_t state;   // LogSlotState
  uint32_t droppedBefore;  // lines refused (ring full) since the slot before

  char* text() { return reinterpret_cast<char*>(this + 1); }
};

LogServer::LogServer(size_t queueBytes) : _ringBytes(logServerAlign(queueBytes)) {
  static_assert(sizeof(Slot) % kLogServerSlotAlign == 0, "slot header keeps the slots aligned");
}

LogServer::~LogServer() { close(); }

LogServer& LogServer::getInstance() {
  // Never freed: objects destroyed after it at exit may still log. The
  // closer stops the writer and closes the file at exit all the same.
  static LogServer* const instance = new LogServer;
  static struct Closer {
    ~Closer() { instance->close(); }
  } closer;
  return *instance;
}

void LogServer::open(const std::string& path, uint32_t maxFileSize, uint32_t numFiles) {
  std::lock_guard<std::mutex> state(_stateLock);
  if (_open.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> file(_fileLock);
    _file = logServerOpenAppend(path);
    _path = path;
    _maxFileSize = maxFileSize;
    // Rotation counts generations down from N-1; zero files would wrap.
    _numFiles = numFiles < 1 ? 1 : numFiles;
    _linesSinceCheck = 0;
  }
  // The banner goes out before the ring accepts lines, so it always heads
  // the session and the writer never shares the stream with us.
  writeLine(kBanner);
  {
    // A closed server holds no slot: close waited until the writer handed
    // every one back.
    std::lock_guard<std::mutex> ring(_ringLock);
    if (!_ring) _ring.reset(new (std::nothrow) unsigned char[_ringBytes]);
    _head = _tail = _used = 0;
    _stopping = false;
  }
  if (!_thread.start("UDP logger server", this, &LogServer::run)) {
    std::lock_guard<std::mutex> file(_fileLock);
    if (_file) fclose(_file);
    _file = nullptr;
    return;
  }
  {
    std::lock_guard<std::mutex> ring(_ringLock);
    _accepting = _ring != nullptr;
  }
  _open.store(true, std::memory_order_release);
}

void LogServer::close() {
  std::lock_guard<std::mutex> state(_stateLock);
  if (!_open.load(std::memory_order_relaxed)) return;
  _open.store(false, std::memory_order_release);
  {
    // From here on lines are refused; the writer empties the ring, lines
    // still being built included, and then ends.
    std::lock_guard<std::mutex> ring(_ringLock);
    _accepting = false;
    _stopping = true;
  }
  _ringWake.notify_all();
  _thread.join();
  std::lock_guard<std::mutex> file(_fileLock);
  if (_file) fclose(_file);
  _file = nullptr;
}

LogServer::Slot* LogServer::slotAt(size_t offset) const {
  return std::launder(reinterpret_cast<Slot*>(_ring.get() + offset));
}

char* LogServer::reserveLine(size_t room) {
  const size_t need = logServerAlign(sizeof(Slot) + room);
  std::lock_guard<std::mutex> lock(_ringLock);
  if (!_accepting) return nullptr;
  if (_used == 0) _head = _tail = 0;
  // A slot never wraps: the end of the ring becomes padding and the slot
  // starts at the beginning.
  const size_t padding = _head + need > _ringBytes ? _ringBytes - _head : 0;
  if (need > _ringBytes || _used + padding + need > _ringBytes) {
    ++_dropped;
    ++_droppedUnreported;
    return nullptr;
  }
  // The writer notes the lines lost here in front of this one.
  const uint32_t droppedBefore = _droppedUnreported;
  _droppedUnreported = 0;
  if (_head + need > _ringBytes) {
    if (padding > 0) new (slotAt(_head)) Slot{static_cast<uint32_t>(padding), 0, kLogSlotPadding, 0};
    _used += padding;
    _head = 0;
  }
  Slot* slot = new (slotAt(_head)) Slot{static_cast<uint32_t>(need), 0, kLogSlotBuilding, droppedBefore};
  _head += need;
  _used += need;
  return slot->text();
}

void LogServer::commitLine(char* line, size_t length) {
  if (length > kMaxLineLength) length = kMaxLineLength;
  line[length] = '\n';
  Slot* slot = std::launder(reinterpret_cast<Slot*>(line - sizeof(Slot)));
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(_ringLock);
    // The newest slot gives back what the line did not use.
    const size_t offset = reinterpret_cast<unsigned char*>(slot) - _ring.get();
    const size_t keep = logServerAlign(sizeof(Slot) + length + 1);
    if (offset + slot->size == _head && keep < slot->size) {
      _used -= slot->size - keep;
      _head = offset + keep;
      slot->size = static_cast<uint32_t>(keep);
    }
    slot->length = static_cast<uint32_t>(length + 1);
    slot->state = kLogSlotReady;
    wake = _writerWaiting;
  }
  if (wake) _ringWake.notify_one();
}

void LogServer::pushLine(const std::string& line) {
  if (!isOpen()) return;
  // Like the line as text: it ends at its first NUL.
  const size_t length = strnlen(line.c_str(), kMaxLineLength);
  char* slot = reserveLine(length + 1);
  if (!slot) return;
  memcpy(slot, line.data(), length);
  commitLine(slot, length);
}

LogServer::Counters LogServer::getCounters() const {
  Counters counters;
  {
    std::lock_guard<std::mutex> lock(_ringLock);
    counters.dropped = _dropped;
  }
  std::lock_guard<std::mutex> lock(_fileLock);
  counters.written = _written;
  counters.writeFailures = _writeFailures;
  counters.unwritten = _unwritten;
  return counters;
}

void LogServer::run() {
  std::unique_lock<std::mutex> lock(_ringLock);
  for (;;) {
    // Take the finished lines from the oldest on, a few at a time so that
    // callers never wait long for the lock; a line still being built holds
    // back the ones behind it, which keeps the order.
    size_t end = _tail;
    size_t bytes = 0;
    for (uint32_t taken = 0; bytes < _used && taken < kLogServerLinesPerPass; ++taken) {
      if (end == _ringBytes) end = 0;
      const Slot* slot = slotAt(end);
      if (slot->state == kLogSlotBuilding) break;
      bytes += slot->size;
      end += slot->size;
    }
    if (bytes == 0) {
      if (_stopping && _used == 0) {
        // Lines refused after the last one taken.
        const uint32_t dropped = _droppedUnreported;
        _droppedUnreported = 0;
        lock.unlock();
        std::lock_guard<std::mutex> file(_fileLock);
        writeDropNoteLocked(dropped);
        return;
      }
      _writerWaiting = true;
      _ringWake.wait(lock);
      _writerWaiting = false;
      continue;
    }
    const size_t start = _tail;
    lock.unlock();

    {
      std::lock_guard<std::mutex> file(_fileLock);
      size_t offset = start;
      for (size_t done = 0; done < bytes;) {
        if (offset == _ringBytes) offset = 0;
        Slot* slot = slotAt(offset);
        if (slot->state == kLogSlotReady) {
          writeDropNoteLocked(slot->droppedBefore);
          if (writeBytesLocked(slot->text(), slot->length))
            ++_written;
          else
            ++_unwritten;
        }
        done += slot->size;
        offset += slot->size;
      }
    }

    lock.lock();
    _tail = end;
    _used -= bytes;
  }
}

void LogServer::writeDropNoteLocked(uint32_t dropped) {
  if (dropped == 0) return;
  char note[96];
  const int n = snprintf(note, sizeof note, "-----> logsvr: %u lines dropped, queue full\n", dropped);
  if (n > 0) writeBytesLocked(note, static_cast<size_t>(n));
}

std::string LogServer::numberedName(uint32_t n) const {
  if (n == 0) return _path;
  return _path + "." + std::to_string(n);
}

void LogServer::writeLine(const char* text) {
  std::lock_guard<std::mutex> lock(_fileLock);
  writeBytesLocked(text, strlen(text));
}

bool LogServer::writeBytesLocked(const char* text, size_t length) {
  // Somebody may delete or move the file away; look for it now and then and
  // start a new one (without a banner) when it is gone.
  if (_linesSinceCheck > kLogServerCheckEveryLines) {
    _linesSinceCheck = 0;
    if (access(_path.c_str(), F_OK) != 0) reopenLocked();
  }
  if (_file) {
    // An unreadable position (-1) counts as too large: the file is rotated.
    const long position = ftell(_file);
    if (position < 0 || static_cast<unsigned long>(position) > _maxFileSize) rotateLocked();
  }
  if (!_file) return false;

  // A line counts as written only once the flush took it to the file: a
  // buffered stream reports most failures (a full disk) only there.
  const size_t written = fwrite(text, 1, length, _file);
  if (written == length && fflush(_file) == 0) {
    ++_linesSinceCheck;
    return true;
  }
  const int error = errno;
  ++_writeFailures;
  char errorBuffer[256];
  const char* errorText = logServerErrorText(strerror_r(error, errorBuffer, sizeof errorBuffer), errorBuffer);
  char errorLine[512];
  // A failed flush shows as a write that returned -1.
  const ssize_t reported = written == length ? -1 : static_cast<ssize_t>(written);
  snprintf(errorLine, sizeof errorLine, "-----> logsvr: write %zd return %zd, errno = %s\n",
           static_cast<ssize_t>(length), reported, errorText);
  discardAndReopenLocked();
  if (!_file) return false;
  _linesSinceCheck = 0;
  if (logServerPut(errorLine, strlen(errorLine), _file) && logServerPut(text, length, _file) && fflush(_file) == 0)
    return true;
  // The new stream fails as well: give up on this line with a fresh stream
  // for the next one.
  ++_writeFailures;
  discardAndReopenLocked();
  return false;
}

void LogServer::discardAndReopenLocked() {
  // What the failed stream still buffers would otherwise be written at the
  // close, behind the lines that replace it.
  if (_file) __fpurge(_file);
  reopenLocked();
}

void LogServer::reopenLocked() {
  if (_file) fclose(_file);
  _file = logServerOpenAppend(_path);
}

void LogServer::rotate() {
  std::lock_guard<std::mutex> lock(_fileLock);
  rotateLocked();
}

void LogServer::rotateLocked() {
  if (_file) fclose(_file);
  _file = nullptr;
  // A failed remove or rename is not reported; the next generation goes on.
  const std::string oldest = numberedName(_numFiles - 1);
  if (logServerFileExists(oldest)) remove(oldest.c_str());
  for (uint32_t k = _numFiles - 1; k >= 1; --k) {
    const std::string from = numberedName(k - 1);
    if (logServerFileExists(from)) rename(from.c_str(), numberedName(k).c_str());
  }
  _file = logServerOpenAppend(_path);
}

}  // namespace KZPLAT
