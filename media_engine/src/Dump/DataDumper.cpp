/*
 * Writes media samples to debug files and keeps recent audio in memory for saving on request.
 * Producers call requestDump on their own thread; it filters by the kind mask, copies samples that
 * may change later and posts the rest to the dumper's queue. There dump() feeds the recorders and,
 * when a debug folder is set, writes an index entry and the payload for the stream ids. The file
 * map and the recorders have no lock: queue tasks use them, and stop() and the destructor touch
 * them after stopping the queue.
 */
#include "media_engine/src/Dump/DataDumper.h"

#include <cinttypes>
#include <string>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/OsUtil.h"
#include "kzplat/src/Thread.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"

namespace KZME {
namespace {

constexpr const char* kDumperLogTag = "ME";

bool ddIsBitstreamKind(int32_t kind) {
  return kind == DumpType_ContentEnc || kind == DumpType_ContentDec || kind == DumpType_VideoEnc ||
         kind == DumpType_VideoDec;
}
bool ddIsPictureKind(int32_t kind) {
  return kind == DumpType_ContentEncYuv || kind == DumpType_ContentDecYuv || kind == DumpType_VideoEncYuv ||
         kind == DumpType_VideoDecYuv;
}
bool ddIsJitterKind(int32_t kind) { return kind == DumpType_ContentJitterYuv || kind == DumpType_VideoJitterYuv; }

// Samples a producer may change or reuse once it has handed them over: the
// packets (the receive path strips padding in place, the RTCP session tags
// datagrams it has dumped, the send path reuses its buffers) and the
// microphone blocks, which the recorder keeps.
bool ddIsCopiedKind(int32_t kind) { return isPcapDumpType(kind) || kind == DumpType_AudioMic; }

// Ends the file name of a bitstream dump: payload type 98 gives "265", 105 gives "264". A type not
// listed gives "263", including the -1 that dump() uses for a sample without video parameters.
const char* ddCodecName(int32_t payloadType) {
  switch (payloadType) {
    case 98:
      return "265";
    case 105:
    case 106:
    case 109:
    case 110:
    case 111:
      return "264";
    default:
      return "263";
  }
}

// A copy of the used bytes; microphone blocks keep their audio description.
std::shared_ptr<KZPLAT::Sample> ddCopySample(const std::shared_ptr<KZPLAT::Sample>& sample, int32_t kind) {
  const uint32_t used = sample->getUsedSize();
  const AudioSampleParam* audio =
      kind == DumpType_AudioMic ? dynamic_cast<const AudioSampleParam*>(sample->getParam()) : nullptr;
  std::shared_ptr<KZPLAT::Sample> copy = audio ? createAudioSampleFrom(used, audio) : createSample(used);
  if (!copy) return nullptr;
  // An empty sample is still copied, with a used size of 0; a null result means that the
  // allocation or the write failed.
  if (used > 0 && !copy->writeData(0, sample->getData(), used)) return nullptr;
  copy->setUsedSize(used);
  return copy;
}

}  // namespace

DataDumper* DataDumper::getInstance(int32_t side) {
  KZPLAT_ASSERT(side == DumperSide_Vesk || side == DumperSide_External);
  // The configuration is made first so that it outlives both dumpers.
  EngineConfig::getInstance();
  // Each dumper is built on the first request for its side and lives until the process exits.
  // Statics are destroyed in reverse order of construction, which is why the configuration has to
  // come first.
  if (side == DumperSide_Vesk) {
    static DataDumper vesk(DumperSide_Vesk);
    return &vesk;
  }
  if (side == DumperSide_External) {
    static DataDumper external(DumperSide_External);
    return &external;
  }
  return nullptr;
}

DataDumper::DataDumper(int32_t side) : KZPLAT::WorkQueue("mp_debugger"), _side(side) {
  setBusyThresholds(50, 20);
}

DataDumper::~DataDumper() {
  // The queue's thread must be gone before the members it uses.
  stop();
  // stop() clears the recorders but leaves the files open, so they are closed here. The handle is
  // null for a file that could not be opened.
  for (auto& entry : _files) {
    if (entry.second.handle) fclose(entry.second.handle);
  }
  _files.clear();
}

bool DataDumper::start() {
  std::lock_guard<std::mutex> lock(_controlMutex);
  if (isRunning()) return true;
  setStopLogEnabled(false);
  // With the media dump disabled in the configuration, nothing is started here and the result is
  // false.
  if (EngineConfig::getInstance().isMediaDumpEnabled()) {
    KZPLAT::WorkQueue::start(KZPLAT::kPriorityNormal);
    _resetTimerId = KZPLAT_POST_TIMER(*this, kResetIntervalMs, true, this, &DataDumper::handleResetFile);
  }
  return isRunning();
}

bool DataDumper::stop() {
  std::lock_guard<std::mutex> lock(_controlMutex);
  // The order matters: the timer is cancelled while its queue still exists to take the call, then
  // the queue stops, and the recorders are cleared last because tasks use them without a lock.
  if (_resetTimerId) {
    cancelTimer(_resetTimerId);
    _resetTimerId = nullptr;
  }
  if (isRunning()) KZPLAT::WorkQueue::stop();
  // No task runs any more: the recorders are ours.
  clearRecorders();
  return !isRunning();
}

void DataDumper::setMediaDumpEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(_controlMutex);
  // The queue also serves the network status, so turning the dump off stops it only when
  // _netStatusEnabled is false.
  if (enabled || _netStatusEnabled) {
    if (!isRunning()) KZPLAT::WorkQueue::start(KZPLAT::kPriorityNormal);
  } else if (isRunning()) {
    KZPLAT::WorkQueue::stop();
  }
}

void DataDumper::requestDump(const std::shared_ptr<KZPLAT::Sample>& sample, DumpType kind, const DumpParam& param) {
  // The kind is a bit position in the 32-bit mask: kind 5 tests 1u << 5, which is 32. A kind
  // outside 0 to 31 would make that shift undefined.
  if (kind < 0 || kind > 31) return;
  if ((_mask.load(std::memory_order_relaxed) & (1u << kind)) == 0 || !isRunning()) return;

  if (kind == DumpType_AudioIn && _netStatusEnabled && sample) {
    KZPLAT_POST(*this, false, &_netStatusHelper, &NetStatusDataHelper::dumpDumpData, netStatusDataOf(sample));
  }

  // The three audio kinds go on without a debug folder because the recorders keep them for
  // saveDump. For the other kinds there would be nothing to write, so the copy and the post are
  // spared.
  const bool recorderKind = kind == DumpType_AudioIn || kind == DumpType_AudioOut || kind == DumpType_AudioMic;
  if (!recorderKind && EngineConfig::getInstance().getMediaDebugFolder().empty()) return;

  // Taken before posting, so that a record shows when the sample was handed over and not when the
  // queue got to it.
  const uint64_t timestampMs = KZPLAT::currentWallTimeMs();
  std::shared_ptr<KZPLAT::Sample> posted = sample;
  if (sample && ddIsCopiedKind(kind)) {
    posted = ddCopySample(sample, kind);
    KZPLAT_ASSERT(posted != nullptr);
    if (!posted) return;
  }
  KZPLAT_POST(*this, false, this, &DataDumper::dump, posted, kind, param, timestampMs);
}

void DataDumper::setDataDump(uint32_t mask) {
  // The mask is changed on the queue, so that closing the files and storing the mask never fall in
  // the middle of a dump(). Without a running queue the request is dropped and the old mask stays.
  if (isRunning()) KZPLAT_POST(*this, false, this, &DataDumper::handleSetDataDump, mask);
}

void DataDumper::requestCloseDumpFiles() {
  if (isRunning()) KZPLAT_POST(*this, false, this, &DataDumper::closeDumpFiles);
}

void DataDumper::requestFlushDumpFile(const std::string& name) {
  if (isRunning()) KZPLAT_POST(*this, false, this, &DataDumper::flushDumpFile, name);
}

void DataDumper::saveDump(const std::string& folder) {
  KZPLAT_POST(*this, false, this, &DataDumper::handleSaveDump, folder);
}

void DataDumper::getStatusDumpAndReset(KZPLAT::GenericMap& status) {
  KZPLAT::GenericMap filled;
  // The wait is needed because the task writes into a local map through a pointer. The caller's
  // map is then replaced as a whole, so what it held before is gone.
  KZPLAT_POST_AND_WAIT(*this, false, this, &DataDumper::handleGetStatusDumpAndReset, &filled);
  status = filled;
}

// --- On the dumper's queue

void DataDumper::dump(std::shared_ptr<KZPLAT::Sample> sample, DumpType kind, DumpParam param, uint64_t timestampMs) {
  if (!sample) {
    KZPLAT::log(kDumperLogTag, KZPLAT::kLogDebug, "empty buffer in DataDumper::dump");
    KZPLAT_ASSERT(sample != nullptr);
    return;
  }
  // Recording happens once per sample, whatever its ids and with or without a debug folder; the
  // file part below works per id.
  if (kind == DumpType_AudioIn) {
    recordRtpPacket(_audioInRecorder, sample, kind, param, timestampMs);
  } else if (kind == DumpType_AudioOut) {
    recordRtpPacket(_audioOutRecorder, sample, kind, param, timestampMs);
  } else if (kind == DumpType_AudioMic) {
    recordMicPcm(sample);
  }

  if (EngineConfig::getInstance().getMediaDebugFolder().empty()) return;

  int32_t payloadType = -1;
  if (ddIsBitstreamKind(kind)) {
    const auto* video = dynamic_cast<const VideoSampleParam*>(sample->getParam());
    payloadType = video ? video->type : -1;
  }

  for (uint32_t id : param.ids) {
    DumpDataPtr record = makeDumpData(sample, kind, id);
    if (!record) {
      KZPLAT::log(kDumperLogTag, KZPLAT::kLogDebug, "got incurrect type is%d, pkg: %s", static_cast<int>(kind),
                  KZPLAT::hexDump(sample->getData(), sample->getUsedSize()).c_str());
      KZPLAT_ASSERT(record != nullptr);
      return;
    }
    record->timestampMs = timestampMs;

    // No id, size or codec goes into this key, so the entries of different kinds and streams share
    // one index file.
    FILE* index = getDumpFile(payloadType, id, DumpType_Debug, false, 0, 0, false, false);
    if (index == nullptr) {
      KZPLAT::log(kDumperLogTag, KZPLAT::kLogDebug, "get debug file fail in DataDumper::dump");
      return;
    }
    record->writeHeader(index);

    // The mask may have changed since requestDump checked it. The index then keeps its entry, but
    // no payload is written.
    if ((_mask.load(std::memory_order_relaxed) & (1u << kind)) == 0) return;

    FILE* file = nullptr;
    if (ddIsPictureKind(kind)) {
      // One picture per stream, kind and size: the first.
      const auto* video = dynamic_cast<const VideoSampleParam*>(sample->getParam());
      const uint32_t width = video ? video->w : 0;
      const uint32_t height = video ? video->h : 0;
      // The map entry itself marks the picture as taken, even if its file could not be opened.
      // Once the map is emptied, a picture can be saved again.
      if (hasDumpFile(id, kind, true, width, height, true)) return;
      file = getDumpFile(payloadType, id, kind, true, width, height, true, false);
    } else {
      // Bitstream and jitter kinds get a file per stream id, bitstreams also one per payload type.
      // The remaining kinds have one file per kind, shared by their ids.
      const bool withId = ddIsBitstreamKind(kind) || ddIsJitterKind(kind);
      file = getDumpFile(payloadType, id, kind, withId, 0, 0, false, ddIsBitstreamKind(kind));
    }
    if (file == nullptr) {
      KZPLAT::log(kDumperLogTag, KZPLAT::kLogDebug, "get fail in DataDumper::dump");
      return;
    }
    record->writePayload(file, sample, param);
  }
}

void DataDumper::handleSetDataDump(uint32_t mask) {
  // The next dump opens its file with "wb", so a file of the same path starts anew and loses its
  // earlier contents.
  closeDumpFiles();
  _mask.store(mask, std::memory_order_relaxed);
}

void DataDumper::closeDumpFiles() {
  for (auto& entry : _files) {
    if (entry.second.handle) fclose(entry.second.handle);
  }
  _files.clear();
}

// Closing each file pushes its data out. It is reopened with "ab+" and not "wb", so that the
// contents stay and later dumps append. The entries remain in the map, so getDumpFile returns the
// new handle and writes no second pcap header.
void DataDumper::flushDumpFile(std::string) {
  for (auto& entry : _files) {
    DumpFile& file = entry.second;
    if (file.handle) {
      fflush(file.handle);
      fclose(file.handle);
    }
    file.handle = fopen(file.path.c_str(), "ab+");
  }
}

// Run by the timer that start() posts. Deleting the files from disk keeps a long dump from growing
// without end; the mask and the recorders are untouched, so the next dump simply creates new
// files.
void DataDumper::handleResetFile() {
  for (auto& entry : _files) {
    if (entry.second.handle) fclose(entry.second.handle);
    KZPLAT::removeFile(entry.second.path);
  }
  _files.clear();
}

// Saves what the recorders hold and leaves them filled, so a second save soon after can repeat the
// same data. A file that cannot be opened is logged, and the others are still tried.
void DataDumper::handleSaveDump(std::string folder) {
  const uint64_t startMs = KZPLAT::currentTimeMs();
  const std::string time = KZPLAT::toString(static_cast<uint64_t>(KZPLAT::currentWallTimeMs()));
  const std::string names[3] = {"audio_in." + time + ".pcap", "audio_out." + time + ".pcap", "mic_in." + time + ".pcm"};
  if (folder.empty()) {
    // An empty folder would put the files at the root of the file system.
    for (const std::string& name : names) {
      KZPLAT::log(kDumperLogTag, KZPLAT::kLogError, "Error: Fail to create the dump file %s fail", name.c_str());
    }
  } else {
    // Older saves are not pruned: the platform lists no files here.
    saveRtpQueue(folder + "/" + names[0], _audioInRecorder);
    saveRtpQueue(folder + "/" + names[1], _audioOutRecorder);
    savePcmQueue(folder + "/" + names[2], _micRecorder);
  }
  KZPLAT::log(kDumperLogTag, KZPLAT::kLogDebug, "Save dump total time=%" PRIu64 "ms",
              static_cast<uint64_t>(KZPLAT::currentTimeMs() - startMs));
}

void DataDumper::handleGetStatusDumpAndReset(KZPLAT::GenericMap* status) {
  // Both steps run in one task, so no packet posted to the queue can be counted between them and
  // then lost by the reset.
  _netStatusHelper.fillStatus(status);
  _netStatusHelper.reset();
}

FILE* DataDumper::getDumpFile(int32_t payloadType, uint32_t id, int32_t kind, bool withId, uint32_t width,
                              uint32_t height, bool withSize, bool withCodec) {
  const std::string folder = EngineConfig::getInstance().getMediaDebugFolder();
  if (folder.empty()) return nullptr;

  // Unsigned arithmetic: the key may use every bit.
  uint64_t key = static_cast<uint64_t>(kind) << 16;
  // A payload type of -1 is sign-extended to all ones, so the addition wraps and lowers the key by
  // 1: kind 3 gives 196608, then 196607.
  if (withCodec) key += static_cast<uint64_t>(static_cast<int64_t>(payloadType));
  if (withId) key = (key << 16) + id;
  if (withSize) key += uint64_t(width) + height;
  auto found = _files.find(static_cast<int64_t>(key));
  if (found != _files.end()) return found->second.handle;

  // For the external dumper, id 7 and 640x480 this gives "external_media_7_640x480", followed by
  // the suffix of the kind and, for bitstreams, the codec name.
  std::string path = folder + "/" + (isExternal() ? "external_" : "") + "media";
  if (withId) path += "_" + std::to_string(static_cast<int32_t>(id));
  if (withSize) path += "_" + std::to_string(width) + "x" + std::to_string(height);
  path += dumpTypeSuffix(kind);
  if (withCodec) path += ddCodecName(payloadType);

  FILE* handle = fopen(path.c_str(), "wb");
  // A failed open is kept too: it is not retried until the map is emptied.
  _files[static_cast<int64_t>(key)] = DumpFile{handle, path};
  if (handle && isPcapDumpType(kind)) DumpData::writePcapFileHeader(handle);
  return handle;
}

bool DataDumper::hasDumpFile(uint32_t id, int32_t kind, bool withId, uint32_t width, uint32_t height,
                             bool withSize) {
  // Has to give the same key as getDumpFile for a call with an id and no codec. Kind 3 and id 7
  // give (3 << 32) + 7 = 12884901895 in both; 640x480 adds 1120. If only one of them changed,
  // dump() would no longer find the picture it has already saved.
  uint64_t key = static_cast<uint64_t>(kind);
  if (withId) key = (key << 32) + id;
  if (withSize) key += uint64_t(width) + height;
  return _files.count(static_cast<int64_t>(key)) != 0;
}

void DataDumper::recordRtpPacket(RtpRecorder& recorder, const std::shared_ptr<KZPLAT::Sample>& sample, int32_t kind,
                                 const DumpParam& param, uint64_t timestampMs) {
  // Makes room before the push. The item shares the sample, so its memory stays in use until the
  // item is popped or the recorder cleared.
  if (recorder.isFull()) recorder.pop();
  RtpDumpItem item;
  item.sample = sample;
  item.kind = kind;
  item.param = param;
  item.timestampMs = timestampMs;
  recorder.push(std::move(item));
}

void DataDumper::recordMicPcm(const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (_micRecorder.isFull()) _micRecorder.pop();
  _micRecorder.push(sample);
}

void DataDumper::saveRtpQueue(const std::string& path, const RtpRecorder& recorder) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    KZPLAT::log(kDumperLogTag, KZPLAT::kLogError, "Error: Fail to create the dump file %s fail", path.c_str());
    return;
  }
  DumpData::writePcapFileHeader(file);
  for (size_t i = 0; i < recorder.size(); ++i) {
    const RtpDumpItem& item = recorder.at(i);
    // A packet recorded for several ids is saved once, under the first of them, or under 0 when it
    // had none. Its time is the one taken in requestDump, not that of the save.
    const uint32_t id = item.param.ids.empty() ? 0 : item.param.ids.front();
    AudioRtpDumpData record(item.sample, static_cast<DumpType>(item.kind), id);
    record.timestampMs = item.timestampMs;
    record.writePayload(file, item.sample, item.param);
  }
  fclose(file);
}

void DataDumper::savePcmQueue(const std::string& path, const PcmRecorder& recorder) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    KZPLAT::log(kDumperLogTag, KZPLAT::kLogError, "Error: Fail to create the dump file %s fail", path.c_str());
    return;
  }
  for (size_t i = 0; i < recorder.size(); ++i) {
    const std::shared_ptr<KZPLAT::Sample>& sample = recorder.at(i);
    // Blocks are written back to back without a header, so a reader has to know the audio format
    // from elsewhere.
    if (sample && sample->getUsedSize() > 0) fwrite(sample->getData(), 1, sample->getUsedSize(), file);
  }
  fclose(file);
}

void DataDumper::clearRecorders() {
  _audioOutRecorder.clear();
  _audioInRecorder.clear();
  _micRecorder.clear();
}

}  // namespace KZME
