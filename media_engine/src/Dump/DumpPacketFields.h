#pragma once

// How far into a packet's header extension each field the dumps read
// reaches, counted from the extension header's first byte, and the test that
// the extension holds it. Received packets reach the dumps unscreened, so a
// field the extension does not hold (by its declared length or by the used
// bytes) is read as 0 rather than taken from whatever follows.

#include <cstdint>

#include "media_engine/src/Dump/DumpRecords.h"

namespace KZME {

constexpr uint32_t kDumpExtProbeEnd = 1;         // profile flags byte 0
constexpr uint32_t kDumpExtFlagsEnd = 2;         // profile flags byte 1
constexpr uint32_t kDumpVideoOriSeqEnd = 8;      // data 2-3
constexpr uint32_t kDumpVideoHopEnd = 10;        // data 4-5
constexpr uint32_t kDumpVideoPr0OriSeqEnd = 12;  // data 6-7
constexpr uint32_t kDumpAudioSendTimeEnd = 8;    // data 0-3
constexpr uint32_t kDumpAudioOriSeqEnd = 10;     // data 4-5

// True when the packet has X set and its extension, as declared and as far as
// the used bytes go, covers `end` bytes. Never asserts.
bool dumpExtensionCovers(const DumpSamplePtr& packet, uint32_t end);

}  // namespace KZME
