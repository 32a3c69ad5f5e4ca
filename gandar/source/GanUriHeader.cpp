/*
 * Converts a party address between the signalling's plain value and its protobuf message, field by
 * field; the two directions are not symmetric, since two fields are only read.
 */
#include "gandar/source/GanUriHeader.h"

#include "GanProto/Gandar.pb.h"
#include "kzplat/src/Log.h"

namespace Gandar {

void GanUriHeader::parseFromProto(GanProto::UriHeader* target) const {
  if (target == nullptr) {
    KZPLAT::log("GD", KZPLAT::kLogError, "[GanUriHeader::parseFromProto] input UriHeader is NULL!");
    return;
  }
  // An empty text is skipped, so it does not overwrite a value that `target` already holds.
  if (!uri.empty()) target->set_uri(uri);
  if (!displayname.empty()) target->set_displayname(displayname);
  if (!number.empty()) target->set_number(number);
  if (!pwd.empty()) target->set_pwd(pwd);
  if (!ae.empty()) target->set_ae(ae);
  if (!hide.empty()) target->set_hide(hide);
  if (!callType.empty()) target->set_calltype(callType);
  if (!dt.empty()) target->set_dt(dt);
  if (!tel.empty()) target->set_tel(tel);
  // Aliases are added to those already in `target`, so filling the same target twice doubles them.
  for (const std::string& one : alias) target->add_alias(one);
}

// Assigns a freshly built value, so nothing of the former party survives, old aliases included.
void GanUriHeader::fromProto(const GanProto::UriHeader& source) { *this = makeFromProto(source); }

GanUriHeader GanUriHeader::makeFromProto(const GanProto::UriHeader& source) {
  GanUriHeader header;
  header.uri = source.uri();
  header.displayname = source.displayname();
  header.number = source.number();
  header.pwd = source.pwd();
  header.ae = source.ae();
  header.hide = source.hide();
  header.callType = source.calltype();
  header.dt = source.dt();
  header.tel = source.tel();
  header.alias.assign(source.alias().begin(), source.alias().end());
  header.forceAutoAnswer = source.forceautoanswer();
  header.triggerBy = source.triggerby();
  return header;
}

}  // namespace Gandar
