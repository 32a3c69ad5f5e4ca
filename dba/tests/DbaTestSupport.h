#pragma once

// A recording owner for the bandwidth adaptation core, and a feeder that
// turns per-interval figures into the cumulative statistics the core takes.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dba/include/IDBA.h"

namespace dba_test {

struct ProbeRequest {
  bool probe;
  uint32_t bitrate;
  uint32_t durationMs;
  bool flag;
  bool operator==(const ProbeRequest& o) const {
    return probe == o.probe && bitrate == o.bitrate && durationMs == o.durationMs && flag == o.flag;
  }
};

// Formats every log line like an owner would, into fixed storage; does
// nothing else. Shared with the fuzz target.
class FormattingCallback : public DBA::IDBACallback {
 public:
  void log(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    std::vsnprintf(_line, sizeof _line, format, args);
    va_end(args);
    onLine(_line);
  }
  void onBitrateChanged(uint32_t) override {}
  void sendDBR(bool, uint32_t, uint32_t, bool) override {}

 protected:
  virtual void onLine(const char*) {}

 private:
  char _line[1024];
};

// Keeps the formatted lines, the bitrates and the probe requests.
class RecordingCallback : public FormattingCallback {
 public:
  void onBitrateChanged(uint32_t bitrate) override { bitrates.push_back(bitrate); }
  void sendDBR(bool probe, uint32_t bitrate, uint32_t durationMs, bool flag) override {
    probes.push_back({probe, bitrate, durationMs, flag});
  }

  // The newest status line, empty when none.
  std::string lastStatus() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind("DBA status:", 0) == 0) return *it;
    }
    return {};
  }
  // The integer after "name=" in the newest status line.
  long statusField(const char* name) const {
    const std::string line = lastStatus();
    const std::string key = std::string(",") + name + "=";
    const size_t at = line.find(key);
    return at == std::string::npos ? -999 : std::strtol(line.c_str() + at + key.size(), nullptr, 10);
  }
  bool logged(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }

  std::vector<std::string> lines;
  std::vector<uint32_t> bitrates;
  std::vector<ProbeRequest> probes;

 protected:
  void onLine(const char* line) override { lines.emplace_back(line); }
};

// One interval's figures.
struct Interval {
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t bytes = 0;
  uint64_t qtMs = 0;  // mean queueing time of the received packets
  uint32_t rtt = 0;
  uint32_t dbr = 0;
};

class StatsFeeder {
 public:
  DBA::ReceiveStatistics next(const Interval& i) {
    _s.time += 500;
    _s.num += i.received;
    _s.lostNum += i.lost;
    _s.size += i.bytes;
    _s.qt += i.qtMs * i.received;
    _s.qtNum += i.received;
    _s.rtt = i.rtt;
    _s.dbr = i.dbr;
    return _s;
  }
  // bitrate in bit/s over 500 ms, 1000-byte packets.
  static Interval at(uint32_t bitrate, uint64_t qtMs = 0, uint64_t lost = 0) {
    Interval i;
    i.bytes = uint64_t{bitrate} / 16;
    i.received = i.bytes / 1000 + 1;
    i.lost = lost;
    i.qtMs = qtMs;
    i.rtt = 40;
    return i;
  }
  DBA::ReceiveStatistics& current() { return _s; }

 private:
  DBA::ReceiveStatistics _s;
};

// Reads big-endian integers of a fuzz input; past its end it gives zeros.
// Shared by the fuzz targets of the core and of its service-side owner.
class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  bool empty() const { return _pos >= _size; }
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && _pos < _size; ++i) v = v << 8 | _data[_pos++];
    return v;
  }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _pos = 0;
};

}  // namespace dba_test
