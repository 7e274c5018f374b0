// Running the repair library on bytes, for the tests: the input in a memory file read through
// the ring in any shape, the output and the messages caught; and the classic walk's frames of
// a byte string, each with the verdict on its check words.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crc.hpp"
#include "cursor.hpp"
#include "passes.hpp"
#include "ring.hpp"
#include "test_util.hpp"
#include "walkers.hpp"

namespace zruns {

using testutil::Bytes;

// A memory file holding `data`; closed on destruction.
struct MemoryFile {
  int fd = -1;
  explicit MemoryFile(const Bytes& data = {}) {
    fd = memfd_create("zaltrin-test", 0);
    size_t at = 0;
    while (fd >= 0 && at < data.size()) {
      const ssize_t n = write(fd, data.data() + at, data.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  Bytes bytes() const {
    Bytes out(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    if (!out.empty() && pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) out.clear();
    return out;
  }
};

// The shapes a pass can run in: inline or with readers, small and odd blocks, the sink in a
// thread or not. Every walker must give the same result in each.
inline std::vector<zaltrin::PassShape> everyShape() {
  std::vector<zaltrin::PassShape> shapes;
  for (const int readers : {0, 1, 3, 8})
    for (const size_t blockBytes : {size_t{1} << 20, size_t{4113}, size_t{700}, size_t{2}}) {
      zaltrin::PassShape s;
      s.readers = readers;
      s.blockBytes = blockBytes;
      s.threadedSink = readers % 2 == 1;
      s.spin = readers == 3;
      shapes.push_back(s);
    }
  return shapes;
}

// "3 readers, blocks of 4113, sink in a thread", for traces; and the same as a test name.
inline std::string shapeName(const zaltrin::PassShape& s) {
  return std::to_string(s.readers) + " readers, blocks of " + std::to_string(s.blockBytes) +
         (s.threadedSink ? ", sink in a thread" : "");
}
inline std::string shapeTestName(const zaltrin::PassShape& s) {
  return std::to_string(s.readers) + "Readers" + std::to_string(s.blockBytes) + "ByteBlocks";
}

struct LibraryRun {
  zaltrin::RepairPlan plan;
  zaltrin::RepairResult result;
  Bytes output;
  std::string messages;
};

// The run as the program makes it: the plan, and where the input is repairable, the repair.
inline LibraryRun libraryRepair(const Bytes& input, zaltrin::RepairOptions options = zaltrin::RepairOptions{}) {
  zaltrin::ac3_crc_init();
  MemoryFile in(input);
  MemoryFile out;
  LibraryRun r;
  FILE* messages = std::tmpfile();
  r.plan = zaltrin::planRepair(in.fd, options);
  if (r.plan.verdict == zaltrin::InputVerdict::Repairable) r.result = zaltrin::runRepair(in.fd, out.fd, r.plan, messages);
  r.output = out.bytes();
  std::fflush(messages);
  std::rewind(messages);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, messages)) > 0) r.messages.append(buf, n);
  std::fclose(messages);
  return r;
}

// The ring and the cursor over a memory file, as a pass opens them.
struct Walk : zaltrin::PassInput {
  MemoryFile file;
  Walk(const Bytes& data, const zaltrin::PassShape& shape, bool swapPairs = false, bool checked = true) : file(data) {
    open(file.fd, static_cast<int64_t>(data.size()), swapPairs, checked, shape);
  }
};

// The same over a descriptor of the caller's, read with pread up to `end` (-1: up to where
// reads end), such as a directory, whose first read fails.
struct DescriptorWalk : zaltrin::PassInput {
  DescriptorWalk(int fd, int64_t end, const zaltrin::PassShape& shape, bool swapPairs = false, bool checked = true) {
    open(fd, end, swapPairs, checked, shape);
  }
};

// One frame of the classic walk: its record (check words as stored), the verdict on its check
// words, and its bytes, zero-filled where the input ended.
struct WalkedFrame {
  zaltrin::ac3FrameInfo info;
  bool intact;
  Bytes bytes;
};

inline std::vector<WalkedFrame> classicFrames(const Bytes& data,
                                              const zaltrin::PassShape& shape = zaltrin::PassShape{}) {
  zaltrin::ac3_crc_init();
  Walk w(data, shape);
  zaltrin::Cursor* c = w.cursor.get();
  std::vector<WalkedFrame> frames;
  zaltrin::ClassicWalk walk{0, false};
  zaltrin::FoundFrame found;
  while (zaltrin::nextClassicFrame(c, &walk, -1, &found)) {
    const uint8_t* f = zaltrin::cursorFrame(c, found.at, found.sizes);
    WalkedFrame wf;
    wf.intact = zaltrin::cursorIntact(c, f, found.at, found.sizes);
    wf.info = zaltrin::classicRecord(f, found);
    wf.bytes.assign(f, f + 2 * found.sizes.words);
    frames.push_back(wf);
  }
  return frames;
}

}  // namespace zruns

namespace zaltrin {
// How gtest prints a shape that a test takes as its parameter.
inline void PrintTo(const PassShape& s, std::ostream* os) { *os << zruns::shapeName(s); }
}  // namespace zaltrin
