#pragma once

// Virtual devices described by a JSON file, for host programs that reach the
// library only through its exported calls and so cannot call compat::vdev.
// The registry's first use loads the file that the environment variable
// VESK_VDEV_FILE names (once per process; compat::vdev::reset() does not
// load it again). The file lists cameras, microphones, speakers, monitors
// and where render windows are kept as PNG:
//
//   {"cameras": [{"id", "name", "width", "height", "fps", "format", "label",
//                 "stamp_time"}],
//    "microphones": [{"id", "name", "source": "silence" | "tone" | "wav",
//                     "frequency", "level_db", "marker_frequency",
//                     "marker_level_db", "wav", "loop", "on_ms", "off_ms",
//                     "syllable_ms",
//                     "room": {"speaker", "delay_ms", "level_db",
//                              "talker": {<a source as above>}}}],
//    "speakers": [{"id", "name", "wav"}],
//    "monitors": [{"id", "name", "width", "height", "primary"}],
//    "render_windows": {"png_folder", "every_ms"}}
//
// A microphone with "on_ms" (and "off_ms") talks in turns: on for on_ms of
// every on_ms + off_ms of the platform clock (CLOCK_MONOTONIC), so that the
// turns of processes on one machine line up (a tone's marker sounds always);
// with "syllable_ms" it talks in syllables within its turn, on for
// syllable_ms of every twice that, as speech does. A "room" puts the microphone in
// a room with a speaker of the file (the first when "speaker" is absent):
// what the speaker plays, mixed to mono, comes back into the microphone
// "delay_ms" later (10 to 1000, default 60) and "level_db" weaker (default
// -10), besides the microphone's own source and a "talker" near it (a
// second source, a tone by default, with turns of its own).
//
// Every key is optional and unknown keys are ignored. A file that cannot be
// read, is no JSON, has a value of the wrong kind or out of range, a WAV file
// that cannot be read or an id that is already taken gives one log line
// (tag "compat") and no device at all.
//
// Once the file made a microphone or speaker, a pacer thread runs one 10 ms
// period of each of them (compat::vaudio::runPeriod) on absolute deadlines
// of CLOCK_MONOTONIC. A speaker's "wav" receives what it plays (16-bit PCM
// in its mix format, the header made good at least every second), and
// "<wav>.json" beside it says when its first sample played:
// {"start_mono_ms", "rate", "channels"} and, after the pacer had to skip
// periods, "resync": [{"sample", "mono_ms"}]. The pacer stops and the files
// are finished at compat::vdev::reset() and at process exit; then too every
// render window still alive is written as PNG.

#include <cstdint>
#include <string>
#include <vector>

namespace compat {
namespace vdev {

// Loads a device file as the first use does (the file's devices are added to
// what the registry has); false with the reason, which is also logged once.
// Any thread, outside every lock of the stand-ins.
bool loadDeviceFile(const std::string& path, std::string* error = nullptr);

// For the registry: loads the file the environment names, the first time
// it is called in the process. Calls made while the file loads (on the
// loading thread) return at once; other threads wait for the load. The load
// runs on the thread of the first registry call and takes the stand-ins'
// locks (audio engine, window table, desktop), so that first call must not
// hold one: the stand-ins consult the registry (takeFault, count) on entry,
// before they lock anything.
void loadDeviceFileOnce();

// Stops the pacer and finishes the speakers' files, as reset() does.
void stopDeviceFile();

// A WAV file (16-bit PCM or 32-bit float, mono or stereo, any rate) as
// interleaved 48 kHz stereo floats; false with the reason.
bool readWavAs48kStereo(const std::string& path, std::vector<float>* out, std::string* error);

}  // namespace vdev
}  // namespace compat
