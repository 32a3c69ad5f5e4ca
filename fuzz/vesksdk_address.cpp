// Arbitrary text as a connect address ("tcp://", "udp://", dotted address or
// host name, port), and as a name to put into a DNS query. A parsed address
// must read back as text, and a query must decode to the name it encodes.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesksdk/src/evloop.h"

namespace {

void addrFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hosts_set = [] {
    // A fixed, empty hosts file keeps runs independent of the machine.
    el_set_hosts_file("/dev/null");
    return true;
  }();
  (void)hosts_set;
  const std::string text(reinterpret_cast<const char*>(data), size);

  sockaddr_in sa;
  int proto = -1;
  char host[200];
  const int rc = el_parse_socket_address(text.c_str(), &sa, &proto, host, sizeof(host));
  addrFuzzCheck(rc >= -1 && rc <= static_cast<int>(text.size()));
  if (rc >= 0) {
    addrFuzzCheck(proto == SOCK_STREAM || proto == SOCK_DGRAM);
    addrFuzzCheck(std::strlen(host) < sizeof(host));
    char back[64];
    el_socket_address_text(&sa, back, sizeof(back), EL_SOCK_STRINGIFY_IP | EL_SOCK_STRINGIFY_PORT);
    addrFuzzCheck(std::strlen(back) > 0);
    el_socket_address_text(&sa, back, 3, EL_SOCK_STRINGIFY_IP | EL_SOCK_STRINGIFY_PORT);
    addrFuzzCheck(std::strlen(back) < 3);
  }

  unsigned char query[12 + 256 + 4];
  const int n = el_dns_build_query(text.c_str(), EL_DNS_A_RECORD, 0x1234, query, sizeof(query));
  if (n > 0) {
    el_dns_message msg;
    addrFuzzCheck(el_parse_dns(query, static_cast<size_t>(n), &msg) == 0);
    addrFuzzCheck(msg.num_questions == 1 && msg.transaction_id == 0x1234);
    char name[256];
    addrFuzzCheck(el_dns_uncompress_name(&msg, msg.questions[0].name, name, sizeof(name)) >= 0);
    std::string expected = text.c_str();
    if (!expected.empty() && expected.back() == '.') expected.pop_back();
    addrFuzzCheck(expected == name);
  }
  return 0;
}
