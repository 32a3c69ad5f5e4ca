// Arbitrary client bytes into an external stream session with recording
// relay hosts, previews and server, over a socket pair whose client end is
// drained. Each record starts with an operation byte:
//  - 0: a read: a two-byte length (up to 2100) and that many bytes
//  - 1: the video host reports a stream list of up to 7 streams
//  - 2: a heartbeat sweep
//  - 3: the server stops the stream
// A session that reported an error gets nothing more, as the server would
// have closed it.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "service/tests/ExstreamTestFakes.h"

namespace {

void drainClient(int fd) {
  uint8_t buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KZSERVICE::exstreamtest::SessionHarness h;
  h.socket->setBlocking(false);
  FuzzBytes in{data, size};
  while (in.size > 0 && !h.events.has("mgr.error")) {
    switch (in.take(1) % 4) {
      case 0: {
        size_t n = in.take(2) % 2101;
        if (n > in.size) n = in.size;
        std::vector<uint8_t> bytes(in.data, in.data + n);
        in.data += n;
        in.size -= n;
        h.deliver(bytes);
        break;
      }
      case 1: {
        KZME::ExStreamVideoHostParam param;
        const uint32_t count = in.take(1) % 8;
        for (uint32_t i = 0; i < count; ++i) {
          KZME::ExStreamVideoStream stream;
          stream.ssrc = in.take(4);
          stream.request.width = in.take(2);
          stream.request.height = in.take(2);
          stream.request.bitrate = in.take(4);
          stream.request.framerate = static_cast<float>(in.take(1));
          stream.request.arbitraryResolution = in.take(1) & 1;
          param.streams.push_back(stream);
        }
        h.videoHost->emit(param);
        h.onQueue([] {});
        break;
      }
      case 2:
        h.onQueue([&] { h.session->checkHeartbeat(); });
        break;
      default:
        h.onQueue([&] { h.session->stopStream(); });
        break;
    }
    drainClient(h.client);
  }
  return 0;
}
