#pragma once

#include <string>

namespace KZPLAT {

// A loaded shared library, unloaded with the object. Users look their entry
// points up through the handle (dlsym).
class DynamicLibrary {
 public:
  // Loads the library; on failure logs "LoadLibrary, err=%d" (level 0) and
  // keeps a null handle. Any thread.
  explicit DynamicLibrary(const std::string& path);
  virtual ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The module handle, null when loading failed.
  void* getHandle() const { return _handle; }
  bool isLoaded() const { return _handle != nullptr; }

 private:
  void* _handle = nullptr;
};

}  // namespace KZPLAT
