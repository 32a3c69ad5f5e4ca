#pragma once

// The media engine's records that service events and settings carry. The
// engine owns them; this header only gathers them for the service, which
// uses them as plain values (no engine code is linked for them).

#include "media_engine/include/AudioDeviceSource.h"  // KZME::AudioDeviceSource
#include "media_engine/src/AI/AIParam.h"             // KZME::AIFaceRect, KZME::AIParam
#include "media_engine/src/AI/AISilenceSignResult.h"  // KZSERVICE::AI_SilenceSignResult
