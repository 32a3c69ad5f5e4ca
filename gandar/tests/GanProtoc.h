#pragma once

// The independent protocol-buffer compiler run against the schema files of
// the source tree: it reads our bytes back, and writes bytes from text.

#include <fstream>
#include <string>
#include <utility>

#include "kzplat/tests/TestSupport.h"

namespace gandartest {

// The schema folder of the source tree.
inline std::string ganProtoDir() { return KZPLAT::test::sourceTreePath(__FILE__, "../source/GanProto"); }

// Runs protoc with `args`, `input` on its standard input; exit code and
// output (standard error included).
inline std::pair<int, std::string> ganProtoc(const std::string& args, const std::string& input) {
  KZPLAT::test::TempDir dir("gandar-protoc");
  const std::string path = dir.file("in.bin");
  {
    std::ofstream out(path, std::ios::binary);
    out << input;
  }
  const std::string command = "protoc -I '" + ganProtoDir() + "' " + args + " < '" + path + "' 2>&1";
  std::string output;
  const int status = KZPLAT::test::runCommand(command, &output);
  return {status, output};
}

}  // namespace gandartest
