#include "kzplat/src/LogServer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

namespace KZPLAT {

namespace {

constexpr uint32_t kLogServerPopTimeoutMs = 100;
constexpr uint32_t kLogServerCheckEveryLines = 20;
constexpr size_t kLogServerLineBufferSize = 10240;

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

}  // namespace

LogServer::LogServer() : _lineBuffer(new char[kLogServerLineBufferSize]) { _queue.close(); }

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
  // The banner goes out before the queue accepts lines, so it always heads
  // the session and the writer never shares the stream with us.
  writeLine(kBanner);
  _queue.reopen();
  _open.store(true, std::memory_order_release);
  if (!_thread.start("UDP logger server", this, &LogServer::run)) {
    _open.store(false, std::memory_order_release);
    _queue.close();
    std::lock_guard<std::mutex> file(_fileLock);
    if (_file) fclose(_file);
    _file = nullptr;
  }
}

void LogServer::close() {
  std::lock_guard<std::mutex> state(_stateLock);
  if (!_open.load(std::memory_order_relaxed)) return;
  _open.store(false, std::memory_order_release);
  // Stop first, then close the queue: the close wakes a waiting pop, and the
  // writer then sees the stop instead of waiting again.
  _thread.requestStop();
  _queue.close();
  _thread.join();
  std::lock_guard<std::mutex> file(_fileLock);
  if (_file) fclose(_file);
  _file = nullptr;
}

void LogServer::pushLine(std::string line) {
  if (!isOpen()) return;
  _queue.push(std::move(line));
}

void LogServer::run() {
  std::string line;
  while (!_thread.isStopRequested()) {
    if (!_queue.pop(kLogServerPopTimeoutMs, line)) continue;
    char* buffer = _lineBuffer.get();
    int n = snprintf(buffer, kMaxLineLength + 1, "%s", line.c_str());
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) > kMaxLineLength ? kMaxLineLength : static_cast<size_t>(n));
    buffer[len] = '\n';
    buffer[len + 1] = '\0';
    writeLine(buffer);
  }
}

std::string LogServer::numberedName(uint32_t n) const {
  if (n == 0) return _path;
  return _path + "." + std::to_string(n);
}

void LogServer::writeLine(const char* text) {
  std::lock_guard<std::mutex> lock(_fileLock);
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
  if (!_file) return;

  const size_t length = strlen(text);
  const size_t written = fwrite(text, 1, length, _file);
  if (written == length) {
    ++_linesSinceCheck;
    fflush(_file);
    return;
  }
  char errorBuffer[256];
  const char* errorText = logServerErrorText(strerror_r(errno, errorBuffer, sizeof errorBuffer), errorBuffer);
  char errorLine[512];
  snprintf(errorLine, sizeof errorLine, "-----> logsvr: write %zd return %zd, errno = %s\n",
           static_cast<ssize_t>(length), static_cast<ssize_t>(written), errorText);
  reopenLocked();
  if (!_file) return;
  _linesSinceCheck = 0;
  fwrite(errorLine, 1, strlen(errorLine), _file);
  fwrite(text, 1, length, _file);
  fflush(_file);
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
