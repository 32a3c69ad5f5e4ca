#pragma once

// The send-stream manager of one AV session: collects what decides which
// video streams the session's encoder must produce (encoder capabilities,
// the server's and the host's stream requests, the session's send
// bandwidth, the encoder chain's base parameters and state, content and
// external devices) and, on request, chooses the streams and builds the
// video send parameters and the stream assignments for the server.
//
// Threading: every operation, construction and destruction included, runs
// on "KZSRV_PROC" (the send-side adaptor's tasks and event handlers); no
// lock. The adaptor owns the manager; the callback is not owned and must
// outlive it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media_engine/include/StreamAssignment.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "service/src/util/ParamEx.h"
#include "service/src/vom/SendStreamRecords.h"
#include "service/src/vom/SpendFloorTable.h"

namespace KZSERVICE {

class ICodecResourceManager;
class IBandwidthTable;
class VOMCalculator;

// The result the adaptor stores per session and compares with the one it
// applied last.
struct VomResult {
  bool skipVtxParam = false;      // the adaptor is installing vtxParam itself: do not pass it on
  bool procChainRunning = false;  // false: the adaptor withdraws the assignments
  uint32_t expectedBandwidth = 256000;  // bit/s the session wants
  std::set<Stream> streams;
  VideoSendParamEx vtxParam;
  std::vector<StreamAssignment> assignments;
};

// Implemented by the send-side adaptor. Called on "KZSRV_PROC".
class IVideoOutManagerCallback {
 public:
  // A copy of the result is the caller's to keep.
  virtual void storeSessionResult(uint32_t sessionId, const VomResult& result) = 0;
  virtual void onVOMEncoderCapabilityChanged(uint32_t sessionId, bool hasCapability) = 0;

 protected:
  ~IVideoOutManagerCallback() = default;
};

class VomManager {
 public:
  static constexpr uint32_t kDefaultExpectedBandwidth = 256000;
  // A larger picture than the one sent is taken only while the send
  // bandwidth covers its floor by this margin, and after it has for
  // kStepUpDwellMs; a smaller one at once. Taken on the rate alone, a rate
  // near the floor switched the picture back and forth, and every switch
  // costs a key frame at the new size. No step up comes before the session
  // has sent for kFirstStepUpAfterMs: in the first seconds the estimates
  // are guesses (on a 1 Mbit/s link they held their start values for up to
  // 6 s). Later the rate is measured, and a wait as long as that one kept
  // every sender at 320x180 for 10 s after a narrow link had widened again.
  static constexpr double kStepUpMargin = 1.25;
  static constexpr uint64_t kStepUpDwellMs = 3000;
  static constexpr uint64_t kFirstStepUpAfterMs = 10000;
  // What the encoder spends on a stream counts once the stream has been
  // sent unchanged for this long (the first interval after a switch holds
  // the old format's frames and the new one's first key frame), and only
  // at no less than this share of the stream's frame rate (an encoder that
  // drops frames spends less than the format needs).
  static constexpr uint64_t kSpendSettleMs = 5000;
  static constexpr double kSpendFrameRateShare = 0.8;
  // The spend is taken over this long: a short interval holding a key frame
  // reads as several times the stream's rate.
  static constexpr uint64_t kSpendWindowMs = 4000;

  // Session type 0 people, 1 content. Ends with reset.
  VomManager(uint32_t sessionId, int32_t sessionType, IVideoOutManagerCallback* callback);
  ~VomManager();
  VomManager(const VomManager&) = delete;
  VomManager& operator=(const VomManager&) = delete;

  // Called when the session's video-send chain closes; keeps the host
  // request, the external device, the base parameters and the SSRCs.
  void reset();
  // Recalculates when something changed since the last complete calculation
  // and reports the result through storeSessionResult in every case.
  void calculate();

  void onEncoderResourceChanged();
  void setExDevice(const KZME::ExVideoDeviceSource& device);
  // Codec 265, or any other value for 264; frame rate in hundredths of a
  // frame per second; bandwidth in kbps. A zero value clears the request.
  void updateHostRequestStream(int32_t codec, uint32_t width, uint32_t height, uint32_t frameRate100,
                               uint32_t kbps);
  void updateMCURequestStreams(const std::vector<MCUStreamReq>& requests);
  void updateMCURequestFlags(bool recording, bool arbitraryResolution);
  void updateEncoderParam(const VideoSendParamEx& param);
  void updateEncoderParamFinished();
  void updateDualStreamType(int32_t type);
  void updateHasContent(bool hasContent);
  void onProcChainStateChanged(bool running, bool hasContent);
  void setSendBandwidth(uint32_t bps);
  // True when the adaptor must apply the results again.
  bool onContentSceneChanged(int32_t scene);
  // When a larger picture held back for its dwell may be taken (clock ms);
  // the owner calculates again then, after onStepUpDue.
  std::optional<uint64_t> stepUpDueMs() const;
  void onStepUpDue();
  // What the encoder spent on a sent stream over the last statistics
  // interval: bit/s and frames/s. A faster frame rate of a picture size
  // then costs what the encoder was seen to spend at it, not the table's
  // floor. True when that changed a floor: the owner calculates again.
  bool noteEncoderSpend(uint32_t ssrc, uint32_t bitsPerSecond, float framesPerSecond);

  // The adaptor's bandwidth split.
  int32_t getRequestBandwidth(int32_t resolution) const;
  int32_t getMinBandwidth(int32_t resolution) const;
  std::set<int32_t> getRequestedResolutions() const;
  int32_t getAudioBandwidth() const;

  // The text of the last result (also part of the adaptor's statistics).
  std::string toString() const;

  // For tests.
  const VomResult& getResult() const { return _result; }
  uint32_t getChangeSeq() const { return _changeSeq; }
  uint32_t getCalcSeq() const { return _calcSeq; }
  const std::set<SendStreamRequest>& getRequests() const { return _requests; }
  const SendStreamRequest& getHostRequest() const { return _hostRequest; }
  const std::vector<int32_t>& getCaps264() const { return _caps264; }
  const std::vector<int32_t>& getCaps265() const { return _caps265; }
  bool getRecordingStream() const { return _recordingStream; }
  bool getArbitraryResolution() const { return _arbitraryResolution; }

  // Width x height and hundredths of a frame per second to a stream id, or
  // -1 (logged) when either is off the table axes.
  static int32_t ConvertToStreamId(uint32_t width, uint32_t height, uint32_t frameRate100);

 private:
  void bump() { ++_changeSeq; }
  IBandwidthTable* sendTable264() const;
  IBandwidthTable* sendTable265() const;
  // The send table of the codec with the floors the encoder's spend gives.
  SpendFloorTable& floorTable(int32_t codec) const;
  void rebuildSendTable();
  void refreshCalculatorTables() const;
  void updateCapabilities();
  std::set<SendStreamRequest> parseMCURequests(const std::vector<MCUStreamReq>& requests) const;
  void adjustForHostRequest(int32_t codec);
  bool hostStreamServesRequests(int32_t codec, const Stream& hostStream) const;
  void buildAndReport();
  // Keeps the result at the picture size sent while a step up waits.
  void holdBackStepUp(const std::vector<int32_t>& caps264, const std::vector<int32_t>& caps265);
  void assignSsrcs();
  VideoSendParamEx buildVideoSendParam();
  std::vector<StreamAssignment> buildAssignments(const VideoSendParamEx& param) const;

  uint32_t _sessionId;
  int32_t _sessionType;
  int32_t _sysType = 0;
  IVideoOutManagerCallback* _callback;
  ICodecResourceManager* _codecResourceManager = nullptr;
  std::unique_ptr<VOMCalculator> _calculator;
  std::map<int32_t, int32_t> _minBandwidthByResolution;
  std::set<Stream> _assignedStreams;
  bool _hasBaseVtxParam = false;
  bool _vtxParamUpdating = false;
  bool _procChainRunning = false;
  bool _isContent = false;
  bool _exStreamContent = false;
  bool _hasContent = false;
  uint32_t _baseSsrc = 0;
  uint32_t _sendBandwidth = 0;
  VideoSendParamEx _baseVtxParam;
  std::set<SendStreamRequest> _requests;
  std::vector<int32_t> _caps264;
  std::vector<int32_t> _caps265;
  int32_t _resFpsMode = 0;
  KZME::ExVideoDeviceSource _exDevice;
  SendStreamRequest _hostRequest;
  bool _arbitraryResolution = false;
  bool _recordingStream = false;
  uint32_t _changeSeq = 1;
  uint32_t _calcSeq = 0;
  VomResult _result;
  int32_t _contentScene = 2;
  // Since when the send bandwidth has covered a larger picture than the one sent.
  std::optional<uint64_t> _stepUpSince;
  // Since when the session has sent a picture (cleared by reset).
  std::optional<uint64_t> _sendingSince;
  // The calculator's view of the send tables (it renews their bases).
  mutable SpendFloorTable _floors264;
  mutable SpendFloorTable _floors265;
  // Since when each sent stream (by SSRC) has had its format,
  // and what its encoder spent since the window began.
  struct SentFormat {
    int32_t streamId = kNoStreamId;
    int32_t codec = 0;
    uint64_t sinceMs = 0;
    std::optional<uint64_t> windowStartMs;
    uint64_t lastNoteMs = 0;
    double bits = 0.0;
    double frames = 0.0;
    int32_t lowestTarget = 0;
  };
  std::map<uint32_t, SentFormat> _sentFormats;
};

}  // namespace KZSERVICE
