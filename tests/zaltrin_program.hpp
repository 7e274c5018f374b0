// The built zaltrin on files, for the end-to-end tests: the fixtures of tests/data, the banner
// every run prints, a repair of some bytes from in.ac3 into out.ac3 in a temporary directory,
// and the frames of a stream laid back to back.
#pragma once

#include <string>
#include <vector>

#include "crc.hpp"
#include "frame.hpp"
#include "test_util.hpp"

namespace zprog {

using testutil::Bytes;

const std::string kExe = ZALTRIN_EXE;
const std::string kData = TEST_DATA_DIR;
const std::string kBanner = "Zaltrin v0.1\n";

inline Bytes fixture(const std::string& name) { return testutil::readFile(kData + "/" + name); }

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Outcome {
  std::string out;  // standard output: the banner and the messages
  int status;
  Bytes output;     // out.ac3, empty when it was not made
};

// `zaltrin in.ac3 out.ac3` over `input`.
inline Outcome repairFile(const Bytes& input) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), input);
  const auto r = testutil::run(kExe, {"in.ac3", "out.ac3"}, dir.path(), "zaltrin");
  return {r.out, r.status, testutil::fileExists(dir.file("out.ac3")) ? testutil::readFile(dir.file("out.ac3")) : Bytes{}};
}

struct Frame {
  size_t offset, size;
};

// Frames of a stream laid back to back from offset 0, as encoder output is.
inline std::vector<Frame> splitFrames(const Bytes& s) {
  std::vector<Frame> frames;
  for (size_t at = 0; at + 5 <= s.size();) {
    const zaltrin::FrameSizes z = zaltrin::sizeLookup(s[at + 4] >> 6, s[at + 4] & 0x3F);
    if (s[at] != 0x0B || s[at + 1] != 0x77 || z.words == 0) break;
    frames.push_back({at, static_cast<size_t>(2 * z.words)});
    at += frames.back().size;
  }
  return frames;
}

// Both check words of the `size` bytes at f, with the length of its own byte 4.
inline bool checkWordsValid(const uint8_t* f, size_t size) {
  zaltrin::ac3_crc_init();
  const zaltrin::FrameSizes z = zaltrin::sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return static_cast<size_t>(2 * z.words) == size && zaltrin::ac3_crc(f + 2, 2 * z.crc1Words - 2, 0) == 0 &&
         zaltrin::ac3_crc(f + 2 * z.crc1Words, static_cast<int32_t>(size) - 2 * z.crc1Words, 0) == 0;
}

}  // namespace zprog
