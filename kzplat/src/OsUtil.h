#pragma once

#include <string>
#include <vector>

// Small operating-system helpers of the platform library. None keeps state;
// all may be called from any thread.
namespace KZPLAT {

// Copies the file `source` to `destination` (created or emptied) through a
// 1 MiB buffer. False, with a line on standard output, when the source
// cannot be opened ("err : open the src file."), the destination cannot be
// created or is the source itself ("err : create the dst file."), or a read,
// write or close fails ("err : copy the file."); in the last case a
// destination that is a regular file is removed, so no partial copy remains.
bool copyFile(const std::string& source, const std::string& destination);

// Dump-file pruning is inactive on this platform: no names, nothing removed.
std::vector<std::string> listFiles(const std::string& folder);
bool removeFile(const std::string& path);  // always true

}  // namespace KZPLAT
