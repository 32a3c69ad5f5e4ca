/*
 * Passes captured buffers to the media engine and builds each render buffer from the engine's
 * sources, the monitored microphone and the ring tone. AddStream and RemoveStream replace one of
 * four lists (people or content, per flow) and keep that flow's type mask in step; the callbacks
 * read both to decide where a buffer goes. OnCaptureData fills the listen fifo that OnRenderData
 * drains, so monitoring needs both callbacks running. A ring tone is heard once StartPlayWavfile
 * has chosen it, it carries a conversion from _ResetRender, and AddStream has set ST_RingTone on
 * the render flow.
 */
#include "winnmedia/src/AudioStreams.h"

#include <algorithm>
#include <cstring>

#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

namespace {

constexpr const char* kStreamsTag = "AudioStreams";
const char* const kDefaultAudioDevice = "defaultAudioDevice";

// Searching backwards from position 0 can match at index 0 alone, so a mismatch costs one
// comparison, not a scan of the whole id.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Local media-file and external-stream sources: the only content sources
// mixed into the speaker.
bool isLocalContentSource(const std::string& sourceId) {
  return startsWith(sourceId, "duvoderev_") || startsWith(sourceId, "media_file_audio_source_id");
}

float clampUnit(float v) { return std::min(1.0f, std::max(-1.0f, v)); }

// Everything but ST_Content maps to the people list, so a caller checks isListed first; a type
// such as ST_RingTone would otherwise land among the people streams.
int listIndex(uint32_t type) { return type == ST_Content ? 1 : 0; }
bool isListed(uint32_t type) { return type == ST_People || type == ST_Content; }
int flowIndex(int flow) { return flow == kDataFlowCapture ? 1 : 0; }

}  // namespace

const char* AudioStreamTypeName(uint32_t type) {
  switch (type) {
    case ST_None: return "ST_None";
    case ST_People: return "ST_People";
    case ST_Content: return "ST_Content";
    case ST_RingTone: return "ST_RingTone";
    case ST_MicTest: return "ST_MicTest";
    case ST_ListenToInput1: return "ST_ListenToInput1";
    case ST_ListenToInput2: return "ST_ListenToInput2";
    default: return "ST_Unknown";
  }
}

const char* DataFlowName(int flow) {
  switch (flow) {
    case kDataFlowRender: return "eRender";
    case kDataFlowCapture: return "eCapture";
    default: return "eUnknown";
  }
}

// The lists start empty rather than null, since snapshots are dereferenced without a check. The
// scratch buffer gets its full size here, 3840000 / 4 = 960000 samples, so no render call has to
// grow it.
AudioStreams::AudioStreams() : _scratch(kScratchBytes / sizeof(float)) {
  InitLock(&_lock);
  for (auto& flow : _lists)
    for (auto& list : flow) list = std::make_shared<const StreamList>();
  _listenFifo.reset();
}

AudioStreams::~AudioStreams() { DeleteLock(&_lock); }

// Hands out the list pointer itself, so the caller must hold _lock for as long as it uses the
// reference; snapshot() is the form for use without the lock.
AudioStreams::Snapshot& AudioStreams::slot(uint32_t type, int flow) { return _lists[flowIndex(flow)][listIndex(type)]; }

AudioStreams::Snapshot AudioStreams::snapshot(uint32_t type, int flow) const {
  AutoLock lock(&_lock);
  return _lists[flowIndex(flow)][listIndex(type)];
}

uint32_t AudioStreams::Mask(int flow) const {
  AutoLock lock(&_lock);
  return flow == kDataFlowCapture ? _captureMask : _renderMask;
}

// The lock is already released when the strings are copied; the snapshot keeps the list alive and
// unchanged meanwhile.
AudioStreams::StreamList AudioStreams::Streams(uint32_t type, int flow) const {
  if (!isListed(type)) return {};
  return *snapshot(type, flow);
}

// Under the lock. Logs the list that the data paths now read.
void AudioStreams::updateActiveStreams(uint32_t type, int flow) {
  std::string ids;
  for (const auto& stream : *slot(type, flow)) {
    ids += "[" + stream.sourceId + ", " + std::to_string(stream.sourceKey) + "];";
  }
  WriteLog(2, kStreamsTag, "ActiveStreamIds: AudioStreamType: %s, EDataFlow: %s, streamids: %s",
           AudioStreamTypeName(type), DataFlowName(flow), ids.c_str());
}

void AudioStreams::logChange(const char* op, uint32_t type, const std::string& sourceId, int32_t sourceKey,
                             int flow) {
  WriteLog(2, kStreamsTag, "%s: useExternalPeopleInput_=%d, useExternalContentInput_=%d, loopbackAsContent_=%d", op,
           int(_useExternalPeopleInput), int(_useExternalContentInput), int(_loopbackAsContent));
  WriteLog(2, kStreamsTag, "%s: AudioStreamType=%s, EDataFlow=%s, sourceId=%s, sourceKey=%d", op,
           AudioStreamTypeName(type), DataFlowName(flow), sourceId.c_str(), int(sourceKey));
}

// Adding the same id and key twice stores two entries, and each gets its own delivery. A type
// without a list just sets its mask bit.
void AudioStreams::AddStream(uint32_t type, const std::string& sourceId, int32_t sourceKey, int flow) {
  Snapshot old;  // released after the lock: a data path may hold the last other reference
  {
    AutoLock lock(&_lock);
    (flow == kDataFlowCapture ? _captureMask : _renderMask) |= type;
    if (isListed(type)) {
      Snapshot& current = slot(type, flow);
      auto next = std::make_shared<StreamList>(*current);
      next->push_back({sourceId, sourceKey});
      old = std::move(current);
      current = std::move(next);
      updateActiveStreams(type, flow);
    }
    logChange("AddStream", type, sourceId, sourceKey, flow);
  }
}

// A listed type loses its mask bit with its last entry: of two people streams, the first removal
// leaves ST_People set. One call takes out one entry, and an unknown id or key changes nothing.
// Types without a list are not counted, so a single call clears their bit whatever the id.
void AudioStreams::RemoveStream(uint32_t type, const std::string& sourceId, int32_t sourceKey, int flow) {
  Snapshot old;
  {
    AutoLock lock(&_lock);
    uint32_t& mask = flow == kDataFlowCapture ? _captureMask : _renderMask;
    if (isListed(type)) {
      Snapshot& current = slot(type, flow);
      const StreamId wanted{sourceId, sourceKey};
      auto it = std::find(current->begin(), current->end(), wanted);
      if (it != current->end()) {
        auto next = std::make_shared<StreamList>(*current);
        // The iterator belongs to the old list, so its offset is applied to the copy.
        next->erase(next->begin() + (it - current->begin()));
        if (next->empty()) mask &= ~type;
        old = std::move(current);
        current = std::move(next);
      }
      updateActiveStreams(type, flow);
    } else {
      mask &= ~type;
    }
    logChange("RemoveStream", type, sourceId, sourceKey, flow);
  }
}

// Both inputs share one fifo, so switching on either resets it, even while the other is being
// monitored.
void AudioStreams::EnableListenToInput(int input, bool on) {
  const uint32_t bit = input == 1 ? ST_ListenToInput1 : ST_ListenToInput2;
  AutoLock lock(&_lock);
  if (on) {
    _listenFifo.reset();
    _captureMask |= bit;
  } else {
    _captureMask &= ~bit;
  }
}

// A cached file moves to the front when played, which leaves the least recently played one at the
// back to be dropped. After A, B, C and D, playing A again and then E drops B.
void AudioStreams::StartPlayWavfile(const std::string& path, uint32_t loopCount) {
  std::lock_guard<std::mutex> toneLock(_ringToneLock);
  auto it = _ringToneFiles.begin();
  while (it != _ringToneFiles.end() && it->first != path) ++it;
  RingTone tone;
  if (it != _ringToneFiles.end()) {
    tone = it->second;
    _ringToneFiles.splice(_ringToneFiles.begin(), _ringToneFiles, it);
  } else {
    tone = RingTone(WavFileContent_new(path.c_str()), WavFileContent_free);
    if (!tone) {
      WriteLog(1, kStreamsTag, "StartPlayWavfile WavFileContent_new failed\n");
      return;
    }
    _ringToneFiles.emplace_front(path, tone);
    // The tone being played stays alive through _ringTone until replaced.
    if (_ringToneFiles.size() > kRingToneFiles) _ringToneFiles.pop_back();
  }
  RingTone previous;  // freed after the lock
  AutoLock lock(&_lock);
  previous = std::exchange(_ringTone, std::move(tone));
  // Tone, position and count change under one lock, so the render thread cannot apply an old
  // position to a new tone. Playing the same file again starts it from the beginning.
  _playPosition = 0;
  _playCount = loopCount ? loopCount : kDefaultPlayCount;
}

// _ringToneLock is held throughout, so StartPlayWavfile cannot install another tone while this one
// is out for conversion; putting it back at the end therefore overwrites nothing.
void AudioStreams::_ResetRender(const PCMFormat& format) {
  std::lock_guard<std::mutex> toneLock(_ringToneLock);
  RingTone tone;
  uint64_t position = 0;
  uint32_t count = 0;
  {
    AutoLock lock(&_lock);
    if (!_ringTone) return;
    // Keeps a conversion already made to this format.
    if (_ringTone->convertedData && PcmFormat_Equal(&_ringTone->convertedFormat, &format)) return;
    // Taken from the render thread while it is converted in place.
    tone = std::move(_ringTone);
    position = _playPosition;
    count = _playCount;
  }
  if (!WavFileContent_resample(tone.get(), &format)) {
    WriteLog(1, kStreamsTag, "_ResetRender resample wav file failed\n");
    AutoLock lock(&_lock);
    _playPosition = 0;
    _playCount = 0;
    return;
  }
  AutoLock lock(&_lock);
  _ringTone = std::move(tone);
  _playPosition = position;
  _playCount = count;
}

// A stream gets the buffer when its id equals the device id, or when it is a people stream named
// "defaultAudioDevice" and the data comes from microphone 1. With a null deviceId the second way
// alone remains.
void AudioStreams::deliverCapture(uint32_t kind, const uint8_t* data, uint32_t bytes, const PCMFormat& format,
                                  int64_t timestamp, int ordinal, const char* deviceId) {
  const Snapshot streams = snapshot(kind, kDataFlowCapture);
  for (const auto& stream : *streams) {
    const bool ownDevice = deviceId && stream.sourceId == deviceId;
    const bool defaultMic = ordinal == 1 && kind == ST_People && stream.sourceId == kDefaultAudioDevice;
    if (ownDevice || defaultMic) {
      DS_PutAudioData(stream.sourceId, stream.sourceKey, kind == ST_Content, data, bytes, format, timestamp);
    }
  }
}

bool AudioStreams::OnCaptureData(const uint8_t* data, uint32_t bytes, const PCMFormat& format, int64_t timestamp,
                                 int ordinal, const char* deviceId) {
  const uint32_t mask = Mask(kDataFlowCapture);
  if (((mask & ST_ListenToInput1) && ordinal == 1) || ((mask & ST_ListenToInput2) && ordinal == 2)) {
    _listenFifo.write(data, bytes, format);
  }
  deliverCapture(ST_People, data, bytes, format, timestamp, ordinal, deviceId);
  deliverCapture(ST_Content, data, bytes, format, timestamp, ordinal, deviceId);
  return true;
}

// Device ids play no part here: each people capture stream with a non-empty id gets the played
// signal.
bool AudioStreams::OnLoopbackData(const uint8_t* data, uint32_t bytes, const PCMFormat& format, int64_t timestamp) {
  const Snapshot streams = snapshot(ST_People, kDataFlowCapture);
  for (const auto& stream : *streams) {
    if (!stream.sourceId.empty()) {
      DS_PutLoopbackData(stream.sourceId, stream.sourceKey, data, bytes, format, timestamp);
    }
  }
  return true;
}

void AudioStreams::addScratch(float* out, uint32_t n) const {
  const float* in = _scratch.data();
  for (uint32_t i = 0; i < n; ++i) out[i] += in[i];
}

bool AudioStreams::OnRenderData(float* out, uint32_t bytes, const PCMFormat& format) {
  if (!out) return true;
  memset(out, 0, bytes);
  // The sources write whole requests into the scratch buffer: a larger one
  // stays silent rather than overrun it.
  if (bytes > kScratchBytes) return true;
  const uint32_t n = bytes / sizeof(float);
  float* scratch = _scratch.data();
  int sources = 0;

  const Snapshot people = snapshot(ST_People, kDataFlowRender);
  for (const auto& stream : *people) {
    if (stream.sourceId.empty()) continue;
    if (DS_GetAudioData(stream.sourceId, stream.sourceKey, format, bytes, scratch)) {
      ++sources;
      addScratch(out, n);
    }
  }

  // The listen bits are kept in the capture mask although the monitor is heard here; the fifo is
  // not read unless one of them is set.
  if ((Mask(kDataFlowCapture) & (ST_ListenToInput1 | ST_ListenToInput2)) &&
      _listenFifo.read(scratch, bytes, format)) {
    ++sources;
    addScratch(out, n);
  }

  // In the condition below the pull has to stand first: with the id test in front,
  // short-circuiting would skip it for the other sources.
  const Snapshot content = snapshot(ST_Content, kDataFlowRender);
  for (const auto& stream : *content) {
    if (stream.sourceId.empty()) continue;
    // Other content sources are still pulled, so they keep draining.
    if (DS_GetAudioData(stream.sourceId, stream.sourceKey, format, bytes, scratch) &&
        isLocalContentSource(stream.sourceId)) {
      ++sources;
      addScratch(out, n);
    }
  }

  // Averages the sources that delivered: 0.8 and 0.6 add up to 1.4 and come out as 0.7. One that
  // returned nothing is not counted and does not lower the rest. A single source passes unscaled.
  if (sources > 1) {
    const float scale = 1.0f / float(sources);
    for (uint32_t i = 0; i < n; ++i) out[i] = clampUnit(out[i] * scale);
  }

  // Held through the whole mix, so that the tone, its samples and its position cannot be swapped
  // halfway.
  AutoLock lock(&_lock);
  if ((_renderMask & ST_RingTone) && _ringTone && _ringTone->convertedData) {
    const uint64_t toneSamples = _ringTone->convertedBytes / sizeof(float);
    // Enough of the allowed repetitions left for the whole buffer; 64 bits
    // since a long tone times the play count passes 32. A tone of no whole
    // sample has nothing to play.
    const uint64_t allowed = uint64_t(_ringTone->convertedBytes) * _playCount;
    // With 4000 converted bytes (1000 samples), a count of 2 and buffers of 1600 bytes, 8000 bytes
    // are allowed. At position 1600 the sum is 1600 + 6400 = 8000 and the buffer plays; at 2000 it
    // is 9600 and the tone stays silent. A remainder shorter than a buffer is not played.
    if (toneSamples > 0 && allowed >= uint64_t(bytes) + sizeof(float) * _playPosition) {
      const auto* tone = reinterpret_cast<const float*>(_ringTone->convertedData);
      for (uint32_t i = 0; i < n; ++i) {
        // The mix is halved under the tone: 0.6 with a tone sample of 0.5 gives 0.8, with 0.9 it
        // reaches 1.2 and is cut to 1.
        out[i] = clampUnit(out[i] / 2 + tone[_playPosition % toneSamples]);
        ++_playPosition;
      }
    }
  }
  return true;
}

}  // namespace WinNMedia
