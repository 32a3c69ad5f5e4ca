#pragma once

// The data dumper records media for diagnosis. Media stages hand it samples
// with a dump kind and a DumpParam; on its own queue "mp_debugger" it writes
// per-kind files (pcap, picture, bitstream and PCM dumps plus the index file
// media.debug) into the engine's media debug folder, keeps the last 6000
// received and sent audio packets and microphone blocks for a save on
// request, and feeds the network-status series of received audio packets.
//
// Two instances, one per side: side 0 the SDK's own media, side 1 external
// media. Every file, the file map, the recorders and the series are touched
// only on the dumper's queue.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kzplat/src/CircularQueue.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/Dump/DumpRecords.h"
#include "media_engine/src/Dump/NetStatusDataHelper.h"

namespace KZME {

enum DumperSide : int32_t {
  DumperSide_Vesk = 0,      // the SDK's own media
  DumperSide_External = 1,  // external media
};

// One recorder entry.
struct RtpDumpItem {
  std::shared_ptr<KZPLAT::Sample> sample;  // the dumper's own copy
  int32_t kind = 0;
  DumpParam param;
  uint64_t timestampMs = 0;  // ms since 1970 UTC, when the dump was requested
};

class DataDumper : public KZPLAT::WorkQueue {
 public:
  static constexpr size_t kRecorderCapacity = 6000;
  static constexpr uint32_t kResetIntervalMs = 10800000;  // 3 hours

  // The dumper of side 0 or 1, made on first use, living until process exit.
  // Another side is a programming error: asserted, and null. Any thread.
  static DataDumper* getInstance(int32_t side);

  // Tests may make their own; the engine uses getInstance().
  explicit DataDumper(int32_t side);
  // Stops the queue, then closes the files still open.
  ~DataDumper() override;

  // Every public operation may be called from any thread; start, stop and
  // setMediaDumpEnabled not from the dumper's own.

  // Unless the queue runs: switches its stop log line off and, when the
  // engine's media-dump switch is on, starts it with the 3-hourly file reset.
  // True when the queue runs.
  bool start();
  // Cancels the reset, stops the queue (files stay open) and empties the
  // recorders. True when the queue no longer runs.
  bool stop();
  // Starts the queue (no reset timer) unless it runs; the network-status
  // switch is always on, so the queue is never stopped here.
  void setMediaDumpEnabled(bool enabled);

  // The media stages' entry; the caller keeps its sample (packets and
  // microphone blocks are copied). Costs a mask test when the kind is off.
  void requestDump(const std::shared_ptr<KZPLAT::Sample>& sample, DumpType kind, const DumpParam& param);

  // Posted to the queue when it runs; nothing otherwise.
  void setDataDump(uint32_t mask);
  void requestCloseDumpFiles();
  void requestFlushDumpFile(const std::string& name);
  // Writes the recorders to audio_in.<T>.pcap, audio_out.<T>.pcap and
  // mic_in.<T>.pcm in `folder` (T: ms since 1970). Refused by the queue when
  // it does not run; an empty folder is refused with an error line per file.
  void saveDump(const std::string& folder);
  // Fills `status` with the network-status series and forgets them; waits
  // for the queue. `status` is empty when the queue does not run.
  void getStatusDumpAndReset(KZPLAT::GenericMap& status);

  bool isExternal() const { return _side == DumperSide_External; }
  uint32_t getDataDumpMask() const { return _mask.load(std::memory_order_relaxed); }
  // Whether `kind` is dumped now: callers test it before building a
  // record, which costs a heap block per frame.
  bool dumps(int32_t kind) const { return (getDataDumpMask() & (1u << kind)) != 0; }

 private:
  struct DumpFile {
    FILE* handle = nullptr;
    std::string path;
  };
  using RtpRecorder = KZPLAT::CircularQueue<RtpDumpItem>;
  using PcmRecorder = KZPLAT::CircularQueue<std::shared_ptr<KZPLAT::Sample>>;

  // Handlers, on the dumper's queue.
  void dump(std::shared_ptr<KZPLAT::Sample> sample, DumpType kind, DumpParam param, uint64_t timestampMs);
  void handleSetDataDump(uint32_t mask);
  void closeDumpFiles();
  void flushDumpFile(std::string name);
  void handleResetFile();
  void handleSaveDump(std::string folder);
  void handleGetStatusDumpAndReset(KZPLAT::GenericMap* status);

  FILE* getDumpFile(int32_t payloadType, uint32_t id, int32_t kind, bool withId, uint32_t width, uint32_t height,
                    bool withSize, bool withCodec);
  bool hasDumpFile(uint32_t id, int32_t kind, bool withId, uint32_t width, uint32_t height, bool withSize);
  void recordRtpPacket(RtpRecorder& recorder, const std::shared_ptr<KZPLAT::Sample>& sample, int32_t kind,
                       const DumpParam& param, uint64_t timestampMs);
  void recordMicPcm(const std::shared_ptr<KZPLAT::Sample>& sample);
  void saveRtpQueue(const std::string& path, const RtpRecorder& recorder);
  void savePcmQueue(const std::string& path, const PcmRecorder& recorder);
  void clearRecorders();

  const int32_t _side;
  // Serialises start, stop and setMediaDumpEnabled.
  std::mutex _controlMutex;
  std::map<int64_t, DumpFile> _files;
  // Written on the queue, read by producers on any thread.
  std::atomic<uint32_t> _mask{0};
  const bool _netStatusEnabled = true;
  NetStatusDataHelper _netStatusHelper;
  RtpRecorder _audioOutRecorder{kRecorderCapacity};
  RtpRecorder _audioInRecorder{kRecorderCapacity};
  PcmRecorder _micRecorder{kRecorderCapacity};
  TimerId _resetTimerId = nullptr;  // guarded by _controlMutex
};

}  // namespace KZME
