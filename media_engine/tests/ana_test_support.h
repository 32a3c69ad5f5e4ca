/*
 * Builds samples that carry a filled PacketParam and records what is logged through ANA. Each
 * builder creates an audio sample, re-types its parameter area and copies the PacketFields into
 * it, giving nullptr if either step fails, so a test has to check the pointer before using it. The
 * logger takes over the ANA logger slot when constructed and puts the former one back when
 * destroyed, so nested loggers must end in reverse order of creation.
 */
#pragma once
// Helpers shared by the adaptive jitter buffer's suites: packet samples and
// a logger that keeps its lines.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/PacketParam.h"

namespace ana_test {

struct PacketFields {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t recv = 0;
  bool rdt = false;
  int32_t durationMs = 20;
  uint32_t ssrc = 1;
  uint32_t csrc = 1;
  int32_t payloadType = 99;
};

// An audio sample whose parameter area is re-typed to a PacketParam, as the
// audio adaptor stage does.
inline std::shared_ptr<KZPLAT::Sample> makePacket(const PacketFields& fields) {
  std::shared_ptr<KZPLAT::Sample> sample = KZME::createAudioSample(64);
  ANA::PacketParam* p = sample ? sample->emplaceParam<ANA::PacketParam>() : nullptr;
  if (p == nullptr) return nullptr;
  p->ssrc = fields.ssrc;
  p->csrc = fields.csrc;
  p->seq = fields.seq;
  p->timestamp = fields.timestamp;
  p->netRecvTimestamp = fields.recv;
  p->isRdt = fields.rdt;
  p->durationMs = fields.durationMs;
  p->payloadType = fields.payloadType;
  return sample;
}

// As makePacket, with the payload bytes written into the sample.
inline std::shared_ptr<KZPLAT::Sample> makePayloadPacket(const PacketFields& fields,
                                                         const std::vector<uint8_t>& payload) {
  std::shared_ptr<KZPLAT::Sample> sample = KZME::createAudioSample(uint32_t(payload.size()) + 16);
  ANA::PacketParam* p = sample ? sample->emplaceParam<ANA::PacketParam>() : nullptr;
  if (p == nullptr) return nullptr;
  p->ssrc = fields.ssrc;
  p->csrc = fields.csrc;
  p->seq = fields.seq;
  p->timestamp = fields.timestamp;
  p->netRecvTimestamp = fields.recv;
  p->isRdt = fields.rdt;
  p->durationMs = fields.durationMs;
  p->payloadType = fields.payloadType;
  p->size = int32_t(payload.size());
  // An empty payload skips the write and still gives a valid sample with size 0; a refused write
  // gives nullptr.
  if (!payload.empty() && !sample->writeData(0, payload.data(), uint32_t(payload.size()))) return nullptr;
  return sample;
}

// Derives the stamp from the number at 20 ms a packet, so seq 3 gets 60. After a wrap from 65535
// to 0 the stamp drops to 0 too, so a test of continuous stamps across the wrap must fill
// PacketFields itself.
inline std::shared_ptr<KZPLAT::Sample> makePacket(uint16_t seq, bool rdt = false) {
  PacketFields fields;
  fields.seq = seq;
  fields.timestamp = uint32_t(seq) * 20u;
  fields.rdt = rdt;
  return makePacket(fields);
}

// The pointer is dereferenced unchecked: the sample must already carry a PacketParam.
inline const ANA::PacketParam& paramOf(const std::shared_ptr<KZPLAT::Sample>& sample) {
  return *ANA::packetParamOf(sample.get());
}

// Installs itself as the process-wide ANA logger for its lifetime.
class RecordingLogger : public ANA::Logger {
 public:
  // The former logger is read in the initializer, before setLogger replaces it; the other way
  // round, this object would restore itself.
  RecordingLogger() : _previous(ANA::getLogger()) { ANA::setLogger(this); }
  ~RecordingLogger() override { ANA::setLogger(_previous); }
  void log(int level, const char* format, ...) override {
    // Text beyond 511 characters is cut, so a fragment past that point is not found by count.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines.push_back(std::to_string(level) + " " + text);
  }
  void flush() override { ++flushes; }
  size_t count(const std::string& fragment) const {
    size_t n = 0;
    // Adds one for a line that holds the fragment, however often it occurs there.
    for (const std::string& line : lines) n += line.find(fragment) != std::string::npos;
    return n;
  }

  std::vector<std::string> lines;
  int flushes = 0;

 private:
  ANA::Logger* _previous;
};

}  // namespace ana_test
