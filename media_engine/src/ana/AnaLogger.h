#pragma once
// The logging interface of the adaptive jitter buffer library and its one
// process-wide logger pointer. Every ANA class logs only while the pointer is
// set; formatting is skipped entirely otherwise.

namespace ANA {

// Levels: 0 error, 1 warning, 2 info, 3 debug.
class Logger {
 public:
  virtual ~Logger() = default;
  // printf-style; may be called on any thread that runs ANA code.
  virtual void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void flush() = 0;
};

// The process-wide logger (null: ANA stays silent). The caller keeps
// ownership and keeps the logger alive while ANA objects exist.
void setLogger(Logger* logger);
Logger* getLogger();

}  // namespace ANA

#define ANA_LOG(level, ...)                                     \
  do {                                                          \
    if (::ANA::Logger* anaLogger = ::ANA::getLogger()) {        \
      anaLogger->log((level), __VA_ARGS__);                     \
    }                                                           \
  } while (0)
