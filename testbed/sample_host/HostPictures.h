#pragma once

// Pictures the sample host keeps of the remote streams it was given: the
// last frame of each stream and a contact sheet of thumbnails taken over the
// call, written as PNG at the end. Frames arrive as packed I420 on the SDK's
// threads; everything here is called under the host's own lock.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace samplehost {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // width * 4 bytes a row
};

// BGRA from a packed I420 picture; false when `size` is short of it.
bool i420ToBgra(const uint8_t* data, size_t size, int width, int height, Picture* out);

class PictureBook {
 public:
  // Keeps the frame as the stream's last; every `thumbEveryMs` a thumbnail
  // of it, stamped with nowMs (the timeline's "t"), also goes to the
  // contact sheet.
  void keep(const std::string& source, const uint8_t* data, size_t size, int width, int height, int64_t nowMs);
  // Who the stream shows (its participant's name), for the sheet's labels.
  void name(const std::string& source, const std::string& who);
  // last-<source>.png per stream and contact-sheet.png (each stream a
  // block: a label strip naming who and the source, then rows of ten
  // thumbnails, oldest first, each with its time in seconds burnt into its
  // lower left corner); the names of the files written.
  std::vector<std::string> write(const std::string& folder) const;

  static constexpr int kThumbWidth = 160;
  static constexpr int kThumbHeight = 90;
  static constexpr int64_t kThumbEveryMs = 1000;
  static constexpr size_t kThumbsPerStream = 120;
  static constexpr size_t kSheetColumns = 10;
  // Height of a stream's label strip on the sheet.
  static constexpr int kLabelHeight = 13;

 private:
  struct Stream {
    // The packed I420 bytes of the last frame, converted only at the end.
    std::vector<uint8_t> last;
    int width = 0;
    int height = 0;
    int64_t lastThumbMs = -1;
    std::vector<Picture> thumbs;
    std::vector<int64_t> thumbMs;  // beside thumbs
    std::string who;
  };
  std::map<std::string, Stream> _streams;
};

}  // namespace samplehost
