#pragma once

#include <string>
#include <vector>

namespace GanProto {
class UriHeader;
}

namespace Gandar {

// The signalling's copy of one party address (the `from` and `to` of every
// message). A plain value: copied and moved whole. Used on the signalling
// queue only.
class GanUriHeader {
 public:
  GanUriHeader() = default;
  // Only `uri` set.
  explicit GanUriHeader(const std::string& uriText) : uri(uriText) {}

  // Writes this party into `target`: every non-empty text, then the aliases
  // (appended). `forceAutoAnswer` and `triggerBy` are never sent. A null
  // target is logged and left alone.
  void parseFromProto(GanProto::UriHeader* target) const;
  // Replaces this party by a received one: every field, aliases included.
  void fromProto(const GanProto::UriHeader& source);
  // The same, as a new value.
  static GanUriHeader makeFromProto(const GanProto::UriHeader& source);

  std::string uri;
  std::string displayname;
  std::string number;
  std::string pwd;
  std::string ae;
  std::string hide;
  std::string callType;
  std::string dt;
  std::string tel;
  std::vector<std::string> alias;
  // Read from received headers only.
  bool forceAutoAnswer = false;
  std::string triggerBy;
};

}  // namespace Gandar
