/*
 * Keeps one setup record per virtual microphone or speaker, found by kind and id, in a
 * process-wide table. addAudioEndpoint registers the device first and then stores its setup;
 * audioEndpointSetup hands out a copy, while updateAudioEndpoint edits the stored record in place.
 * The table's own lock covers each access, and a reset hook empties it.
 */
#include "compat/src/VirtualAudioEndpoints.h"

#include <mutex>

namespace compat {
namespace vdev {
namespace {

struct AudioEndpointEntry {
  DeviceKind kind;
  std::string id;
  AudioEndpointSetup setup;
};

struct AudioEndpointTable {
  std::mutex lock;
  std::vector<AudioEndpointEntry> entries;
};

AudioEndpointTable& audioEndpointTable() {
  static AudioEndpointTable* table = [] {
    auto* t = new AudioEndpointTable;  // outlives every thread that reads it
    addResetHook([t] {
      std::lock_guard<std::mutex> lock(t->lock);
      t->entries.clear();
    });
    return t;
  }();
  return *table;
}

// The caller holds the lock. The pointer is good only until the lock is released or the vector
// changes.
AudioEndpointEntry* findAudioEndpoint(AudioEndpointTable& t, DeviceKind kind, const std::string& id) {
  for (AudioEndpointEntry& e : t.entries) {
    if (e.kind == kind && e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

bool addAudioEndpoint(const Device& device, const AudioEndpointSetup& setup) {
  if (device.kind != DeviceKind::kMicrophone && device.kind != DeviceKind::kSpeaker) return false;
  if (!addDevice(device)) return false;
  AudioEndpointTable& t = audioEndpointTable();
  std::lock_guard<std::mutex> lock(t.lock);
  AudioEndpointEntry* entry = findAudioEndpoint(t, device.kind, device.id);
  if (entry) {
    // A record left from an earlier registration is replaced, so a kind and id never have two.
    entry->setup = setup;
  } else {
    t.entries.push_back(AudioEndpointEntry{device.kind, device.id, setup});
  }
  return true;
}

bool audioEndpointSetup(DeviceKind kind, const std::string& id, AudioEndpointSetup* out) {
  AudioEndpointTable& t = audioEndpointTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AudioEndpointEntry* entry = findAudioEndpoint(t, kind, id);
  if (!entry) return false;
  *out = entry->setup;
  return true;
}

bool updateAudioEndpoint(DeviceKind kind, const std::string& id, const std::function<void(AudioEndpointSetup&)>& change) {
  AudioEndpointTable& t = audioEndpointTable();
  std::lock_guard<std::mutex> lock(t.lock);
  AudioEndpointEntry* entry = findAudioEndpoint(t, kind, id);
  if (!entry) return false;
  // `change` runs with the lock held and must not call back into this table: the mutex is not
  // recursive.
  change(entry->setup);
  return true;
}

}  // namespace vdev
}  // namespace compat
