#pragma once

// What a session's layout manager offers its tiles and calculator, and what
// it asks of its owner. Every call through these interfaces is made on
// "KZSRV_PROC", inside an operation of the caller.

#include <cstdint>
#include <vector>

#include "service/src/capability/VideoCapability.h"

namespace KZSERVICE {

struct SessionLayoutResult;
struct SessionLayoutResultEx;

// Implemented by the session's layout manager; tiles and calculators hold it
// without owning it. Not deleted through this interface.
class ILayoutResourceManager {
 public:
  // The largest H.264 (H.265) picture the session may decode.
  virtual void getMaxDecCap(VideoCapability& cap) = 0;
  virtual void getMaxDecCap265(VideoCapability& cap) = 0;
  // Bit/s of the audio of the session type's receive table.
  virtual int32_t getAudioBandwidth(int32_t deviceType) = 0;
  // Bit/s of the receive table (kind 100 the high tables, any other the
  // normal ones) for that format; see lookupReceiveBandwidth. The device
  // type does not select the table.
  virtual int32_t getMin(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) = 0;
  virtual int32_t getMax(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) = 0;
  // One UI render resource id for the stream, or empty when none is free.
  virtual std::vector<int32_t> allocateUIResources(uint32_t ssrc) = 0;

 protected:
  ~ILayoutResourceManager() = default;
};

// The owner of the per-session layout managers.
class LayoutManagerCallback {
 public:
  virtual ~LayoutManagerCallback() = default;
  virtual void onSessionResultChanged(int32_t sessionId, const SessionLayoutResult& result) = 0;
  // One UI render resource for the receive stream ssrc of the session whose
  // receive SSRCs start at startSsrc, or empty.
  virtual std::vector<int32_t> allocateUIResources(int32_t sessionId, uint32_t startSsrc, uint32_t ssrc) = 0;
};

// The same for the roster-driven session layouts.
class LayoutBaseCallback {
 public:
  virtual ~LayoutBaseCallback() = default;
  virtual void onSessionResultChanged(int32_t sessionId, const SessionLayoutResultEx& result) = 0;
  virtual std::vector<int32_t> allocateUIResources(int32_t sessionId, uint32_t startSsrc, uint32_t ssrc) = 0;
};

// The receive-table walk behind getMin and getMax: the first non-zero
// minimum (maximum) while the cell (resolution index x 6 + frame-rate
// index) walks down to 0; 0 when there is none, at once for an all-zero
// format, and for a size or rate off the table axes (which the table
// reports). Needs the process-wide table set; "KZSRV_PROC".
int32_t lookupReceiveBandwidth(bool maximum, int32_t sessionType, int32_t width, int32_t height, float frameRate,
                               int32_t tableKind);

// getMin and getMax of a session's layout: the walk above, with the error
// line "<logPrefix>:getMin(...)=0" ("getMax") when it finds nothing for a
// format that is not all zero.
int32_t sessionReceiveBandwidth(bool maximum, int32_t sessionType, int32_t width, int32_t height, float frameRate,
                                int32_t deviceType, int32_t tableKind, const char* logPrefix);

}  // namespace KZSERVICE
