#pragma once

// The external H.265 encoder library's five calls, made over libx265.
//
// The records keep the library's field order; pointer fields are pointer-wide
// (the library's own layout assumed 32-bit pointers), so offsets past a
// pointer differ from the 32-bit ones. Every int32 field is a plain number;
// Xin265SetDefaultParam fills the defaults (libx265's "ultrafast" preset with
// its "zerolatency" tuning), the caller then overwrites what it sets.
//
// What every encoder makes, whatever the record says: I and P pictures only
// (no B frames, so each picture comes out of the call that took it in),
// closed GOPs whose key frames are IDR pictures (IDR_N_LP: there are no
// leading pictures) each preceded by VPS, SPS and PPS, no access-unit delimiters, no SEI. libx265 3.5 makes temporal
// sub-layers only from non-reference B frames: every picture is layer 0 and
// `layer` (and control command 3) is only kept.
//
// One encoder is driven by one thread at a time; different encoders are
// independent. libx265's own worker threads run inside the encode call.

#include <cstdint>

// printf-style; level 0 error, 1 warning, 2 info, 3 debug. Called on the
// thread of the Xin265 call that has something to say.
typedef void (*Xin265LogEntry)(int level, const char* format, ...);

struct Xin265Param {
  int32_t width;
  int32_t height;
  float framerate;
  int32_t bitrate;  // bits per second (all layers)
  int32_t minQp;
  int32_t maxQp;
  // 0 constant QP (`qp`), 1 average bit rate, 2 constant quality (`qp` as the
  // rate factor), 3 average bit rate capped by a one-second buffer.
  int32_t rcMode;
  int32_t frameSkip;  // kept only: the library never drops a picture itself
  int32_t encoderMode;  // speed preset 0 (fastest) to 9 (slowest)
  int32_t encoderType;  // kept only: Main profile, 4:2:0
  int32_t frameToBeEncoded;  // 0 unknown
  int32_t bFrameNum;  // must be 0: B frames are never made
  int32_t refFrameNum;
  int32_t reserved52;
  int32_t layer;  // temporal layers asked for; kept only (see above)
  int32_t intraPeriod;  // frames between IDR pictures; 0 only the first and the requested ones
  int32_t contentMode;  // 1 screen content: transform skip allowed
  int32_t bitDepth;  // 8 only
  int32_t minCbSize;
  int32_t maxCbSize;
  int32_t minTbSize;  // kept only: 4
  int32_t maxTbSize;
  int32_t interTbDepth;
  int32_t intraTbDepth;
  int32_t qp;
  int32_t calcPsnr;
  int32_t enableSao;
  int32_t enableStrongIntraSmoothing;
  int32_t enableTMvp;
  int32_t enableSignDataHiding;
  int32_t reserved120;
  int32_t enableIntraNxN;  // kept only
  int32_t enableInterNxN;  // kept only
  int32_t constrainedIntraPredFlag;
  int32_t transformSkipFlag;
  int32_t enableCuQpDelta;      // kept only: adaptive quantisation decides
  int32_t diffCuQpDeltaDepth;   // kept only
  int32_t motionSearchMode;  // 0 diamond, 1 hexagon, 2 uneven multi-hexagon, 3 star
  int32_t searchRange;
  int32_t enableSmp;
  int32_t enableAmp;
  int32_t enableMultiThread;  // 0: no worker threads at all
  int32_t threadNum;          // worker threads when enableMultiThread
  int32_t enableWpp;          // wavefront rows on the worker threads
  int32_t reserved176;
  int32_t numTileCols;  // 1 only
  int32_t numTileRows;  // 1 only
  int32_t disableDeblockFilter;
  Xin265LogEntry pfXinLogEntry;  // may be null
};

// A rate change the running encoder cannot take makes it anew, which starts
// with an IDR picture. Such remakes are spaced: a change that comes within
// kXin265RemakeSpacingSeconds of the last remake (on the process clock, so
// that pictures the caller drops still count) waits, later changes
// replacing it, until that time is up or a key frame is asked for anyway;
// the control answers success at once.
constexpr int kXin265RemakeSpacingSeconds = 5;

enum Xin265Command : int32_t {
  kXin265RequestKeyFrame = 0,  // the next picture is an IDR picture
  kXin265SetFrameRate = 1,     // the encoder is made anew (libx265 cannot change it live)
  // Through x265_encoder_reconfig; with a libx265 that does not carry the
  // new rate into its running rate control (3.5 and older, measured) the
  // encoder is then made anew as for command 1.
  kXin265SetBitRate = 2,
  kXin265SetLayerCount = 3,    // kept only
};

struct Xin265Control {
  int32_t command;
  float frameRate;
  int32_t bitRate;  // bits per second
  int32_t layerCount;
};

// Planar 4:2:0, 8 bits; the caller's memory, read during the call only.
struct Xin265Picture {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int32_t width;
  int32_t height;
  int32_t lumaStride;
  int32_t chromaStride;
};

// One picture's NAL units, Annex B (3- or 4-byte start codes). `data` belongs to
// the encoder and stays valid until its next call (or its deletion).
struct Xin265Output {
  const uint8_t* data;
  int32_t length;         // 0: nothing came out
  int32_t temporalLayer;  // of the first slice
};

struct Xin265Encoder;
typedef Xin265Encoder* XIN265_HANDLE;

// Results: 0 success, else one of these.
enum Xin265Result : int {
  kXin265Ok = 0,
  kXin265InvalidArgument = -1,
  kXin265CreateFailed = -2,
  kXin265EncodeFailed = -3,
  kXin265ControlFailed = -4,
};

int Xin265SetDefaultParam(Xin265Param* param);
// On success *handle is the new encoder; on failure it is null.
int Xin265EncoderCreate(XIN265_HANDLE* handle, const Xin265Param* param);
int Xin265ControlOption(XIN265_HANDLE handle, const Xin265Control* control);
// The picture must have the encoder's width and height.
int Xin265EncodeFrame(XIN265_HANDLE handle, const Xin265Picture* picture, Xin265Output* output);
// Null is accepted.
int Xin265EncoderDelete(XIN265_HANDLE handle);
