// Arbitrary bytes as a DNS reply, as the resolver receives a datagram: the
// parser must stay inside the bytes, every record it keeps must lie inside
// them, and name expansion and query matching must terminate safely.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vesksdk/src/evloop.h"

namespace {

void dnsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void dnsFuzzRecord(const el_dns_message& msg, const el_dns_record& rr, const uint8_t* begin, const uint8_t* end) {
  dnsFuzzCheck(rr.name >= begin && rr.name < end);
  if (rr.kind == EL_DNS_ANSWER) {
    dnsFuzzCheck(rr.rdata >= begin && rr.rdata <= end);
    dnsFuzzCheck(rr.rdata_len <= static_cast<size_t>(end - rr.rdata));
    if (rr.rdata_len > 0) {
      volatile uint8_t sink = rr.rdata[rr.rdata_len - 1];
      (void)sink;
    }
  }
  char name[256];
  const int n = el_dns_uncompress_name(&msg, rr.name, name, sizeof(name));
  // Labels may hold any byte, NUL included: only the terminator is checked.
  dnsFuzzCheck(n < 0 || (static_cast<size_t>(n) < sizeof(name) && name[n] == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: AddressSanitizer catches any read past it.
  std::vector<uint8_t> pkt(data, data + size);
  const uint8_t* begin = pkt.empty() ? nullptr : pkt.data();
  el_dns_message msg;
  const int rc = el_parse_dns(begin, pkt.size(), &msg);
  if (rc != 0) {
    dnsFuzzCheck(size < 12);
    return 0;
  }
  dnsFuzzCheck(msg.num_questions >= 0 && msg.num_questions <= EL_MAX_DNS_QUESTIONS);
  dnsFuzzCheck(msg.num_answers >= 0 && msg.num_answers <= EL_MAX_DNS_ANSWERS);
  for (int i = 0; i < msg.num_questions; ++i) dnsFuzzRecord(msg, msg.questions[i], begin, begin + size);
  for (int i = 0; i < msg.num_answers; ++i) dnsFuzzRecord(msg, msg.answers[i], begin, begin + size);
  el_dns_reply_matches(&msg, msg.transaction_id, "example.test", EL_DNS_A_RECORD);
  return 0;
}
