#pragma once

// The testbed's application server (testbed/face_server.py) as the analysis
// tests drive it: started with a script of answers, then read one request
// at a time, each with its multipart parts decoded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Utils.h"
#include "kzplat/tests/TestSupport.h"

namespace facesrvtest {

struct FaceServerAnswer {
  // A constructor, not an aggregate: g++ -O3 took the body of each row of
  // an aggregate table for uninitialised.
  FaceServerAnswer(int answerStatus = 200, std::string answerBody = std::string(), double answerDelay = 0)
      : status(answerStatus), body(std::move(answerBody)), delay(answerDelay) {}
  int status;
  std::string body;
  double delay;  // seconds before the answer
};

struct FaceServerPart {
  std::string name, filename, type, data;
};

class FaceServer {
 public:
  // Starts the server answering `answers` in order, the last one again for
  // every further request (HTTPS with the test CA's certificate when `tls`).
  // Its base URL; empty when it did not come up.
  std::string start(const std::vector<FaceServerAnswer>& answers, bool tls = false) {
    std::vector<KZPLAT::GenericMap> list;
    for (const FaceServerAnswer& a : answers) {
      KZPLAT::GenericMap m;
      m.setInteger("status", a.status);
      m.setString("body", a.body);
      m.setDecimal("delay", a.delay);
      list.push_back(m);
    }
    KZPLAT::GenericMap script;
    script.setObjectArray("answers", list);
    const std::string file = _dir.file("answers" + std::to_string(++_starts) + ".json");
    std::ofstream(file) << KZPLAT::genericMapToJson(script);
    std::vector<std::string> args{"/usr/bin/python3",
                                  KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/face_server.py"), "--answers",
                                  file};
    if (tls) args.insert(args.end(), {"--cert", KZPLAT::test::testCa().cert, "--key", KZPLAT::test::testCa().key});
    if (!_process.start(args)) return std::string();
    std::string line;
    // A loaded runner can take seconds to start an interpreter: the bound
    // only ends a wait for a server that never comes.
    if (!_process.readLine(&line, std::chrono::seconds(60))) return std::string();
    const int port = std::atoi(line.c_str());
    if (port <= 0) return std::string();
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  // The parts of the next request the server took, which must have gone to
  // `path`; none when no request came within `bound`.
  std::vector<FaceServerPart> nextRequest(const std::string& path,
                                          std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::string line;
    if (!_process.readLine(&line, bound)) return {};
    const KZPLAT::GenericMap request = KZPLAT::jsonToGenericMap(line);
    EXPECT_EQ(request.getString("path"), path);
    std::vector<FaceServerPart> parts;
    for (const KZPLAT::GenericMap& p : request.getObjectArray("parts")) {
      FaceServerPart part{p.getString("name"), p.getString("filename"), p.getString("type"), std::string()};
      const std::string encoded = p.getString("data");
      part.data.resize(encoded.size());
      part.data.resize(KZPLAT::base64Decode(encoded, &part.data[0], part.data.size()));
      parts.push_back(part);
    }
    return parts;
  }

  void stop() { _process.stop(); }

 private:
  KZPLAT::test::TempDir _dir{"facesrv"};
  KZPLAT::test::ChildProcess _process;
  int _starts = 0;
};

}  // namespace facesrvtest
