#pragma once

// JSON texts of the statistics records for the statistics collector's query
// for automation clients. A stage export gives {section: stage object}; a
// stream export gives the four stage objects of one stream under short keys
// ("rtp", "decoder", ...). Member order is the generic map's own (texts,
// integers, decimals, booleans, objects; ascending within each kind).
//
// Counters are written as signed 64-bit integers: an unsigned counter above
// 2^63 - 1 comes out negative. Every export reads its record through a const
// reference and has no side effects: any thread that may read the record.

#include <string>

#include "media_engine/include/MEStatistics.h"

namespace KZME {

// Sections "VideoCapture", "VideoResample", "VideoRender", "AudioCapture",
// "AudioPlay", "AudioFlowControl": the base object only.
std::string exportVideoCaptureStatistics(const VideoCaptureStatistics& statistics);
std::string exportVideoResampleStatistics(const VideoResampleStatistics& statistics);
std::string exportVideoRenderStatistics(const VideoRenderStatistics& statistics);
std::string exportAudioCaptureStatistics(const AudioCaptureStatistics& statistics);
std::string exportAudioPlayStatistics(const AudioPlayStatistics& statistics);
// The per-SSRC flow-control entries are not exported.
std::string exportAudioFlowControlStatistics(const ANAStatistics& statistics);

// The base object as "Channel" beside the stage's own keys.
std::string exportAudioEncoderStatistics(const AudioEncoderStatistics& statistics);
std::string exportAudioEnhancementStatistics(const AudioEnhancementStatistics& statistics);
std::string exportAudioOutputStatistics(const AudioOutputStatistics& statistics);
std::string exportVideoDecoderStatistics(const VideoDecoderStatistics& statistics);
std::string exportVideoJitterStatistics(const VideoJitterStatistics& statistics);
// Neither the base object nor the frame counters.
std::string exportVideoEncoderStatistics(const VideoEncoderStatistics& statistics);
// Section "RTPStream": the stream's own keys, without the base object.
std::string exportRTPStreamStatistics(const RTPStreamStatistics& statistics);

// "rtp", "flowControl", "output", "play" (the decoder record is not exported).
std::string exportAudioRxStatistics(const AudioRxStreamStatistics& statistics);
// "capture", "ec", "encoder", "rtp".
std::string exportAudioTxStatistics(const AudioTxStreamStatistics& statistics);
// "rtp", "decoder", "jitter", "render".
std::string exportVideoRxStatistics(const VideoRxStreamStatistics& statistics);
// "capture", "resample", "encoder", "rtp" (checkCount is not exported).
std::string exportVideoTxStatistics(const VideoTxStreamStatistics& statistics);

}  // namespace KZME
