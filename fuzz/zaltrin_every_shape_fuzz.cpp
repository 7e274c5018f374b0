// libFuzzer target: the repair does not depend on how its reading and writing are cut. The
// stream is planned and repaired in a shape the input picks (reader threads or none, blocks of
// 2 to 65536 bytes, the sink in a thread of its own or not, waiting threads spinning or not)
// and in the one-processor shape (no threads, the input in one block); the plans, the
// results, the output bytes and the message lines must be the same. The stream goes in as
// given or with every pair of bytes exchanged, which the ring and the sink exchange back;
// where the two are planned as opposite orders, the repair of the exchanged stream must be
// that of the stream with its output's pairs exchanged, and the same lines.
// Input: byte 0 (bits 0-1: 0, 1, 3 or 8 readers; bit 2: the sink in a thread; bit 3: spin;
// bit 4: --robust; bit 5: the exchanged stream in that shape), bytes 1-2 the block size less
// one (little-endian, made even), then the stream.
// Blocks below 64 bytes are read inline: every block handed between threads costs a wake-up.
// Run: build-fuzz/fuzz/zaltrin_every_shape_fuzz -max_len=8192 -dict=fuzz/zaltrin.dict fuzz/corpus/zaltrin_every_shape
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc.hpp"
#include "passes.hpp"
#include "memory_file.hpp"

using namespace zaltrin;

using fuzzfile::memoryFile;

namespace {

// The whole of the memory file `fd` into `into`, which keeps its room from run to run.
void readBack(int fd, std::vector<uint8_t>* into) {
  struct stat st {};
  if (fstat(fd, &st) != 0) std::abort();
  into->resize(static_cast<size_t>(st.st_size));
  if (!into->empty() && pread(fd, into->data(), into->size(), 0) != static_cast<ssize_t>(into->size())) std::abort();
}

void empty(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
}

// What one run gave.
struct Run {
  RepairPlan plan;
  RepairResult result;
  std::vector<uint8_t> output;
  std::vector<uint8_t> lines;
};

// The files of every run, made once: the input, the output, and the messages as a stream
// over a memory file.
struct Files {
  int in = memoryFile("zaltrin-shape-in");
  int out = memoryFile("zaltrin-shape-out");
  int linesFd = memoryFile("zaltrin-shape-lines");
  FILE* lines = fdopen(linesFd, "w+");
};

void planAndRepair(Files& f, bool robust, const PassShape& shape, Run* run) {
  empty(f.out);
  if (std::fflush(f.lines) != 0) std::abort();
  empty(f.linesFd);
  std::rewind(f.lines);
  RepairOptions options;
  options.robust = robust;
  options.shape = shape;
  run->plan = planRepair(f.in, options);
  run->result = RepairResult{};
  if (run->plan.verdict == InputVerdict::Repairable) run->result = runRepair(f.in, f.out, run->plan, f.lines);
  if (std::fflush(f.lines) != 0) std::abort();
  readBack(f.out, &run->output);
  readBack(f.linesFd, &run->lines);
}

bool sameFrame(const ac3FrameInfo& a, const ac3FrameInfo& b) {
  return a.fscod == b.fscod && a.frmsizecod == b.frmsizecod && a.crc1 == b.crc1 && a.crc2 == b.crc2 &&
         a.crc1Calc == b.crc1Calc && a.crc2Calc == b.crc2Calc && a.filePos == b.filePos && a.frameSize == b.frameSize &&
         a.auxFlag == b.auxFlag && a.sizeByte == b.sizeByte;
}

// What differs between the plans, or null.
const char* planDifference(const RepairPlan& a, const RepairPlan& b) {
  const RobustScan& x = a.robustScan;
  const RobustScan& y = b.robustScan;
  if (a.verdict != b.verdict || a.error != b.error) return "the verdicts differ";
  if (a.order != b.order) return "the byte orders differ";
  if (a.end != b.end) return "the input lengths differ";
  if (!sameFrame(a.peakFrame, b.peakFrame)) return "the peaks differ";
  if (!sameFrame(x.peak, y.peak) || x.haveIntact != y.haveIntact ||
      std::memcmp(x.firstIntactHead, y.firstIntactHead, sizeof x.firstIntactHead) != 0 || x.readError != y.readError ||
      x.unpairedBytes != y.unpairedBytes)
    return "the robust pre-scans differ";
  return nullptr;
}

// What differs between two runs, or null.
const char* difference(const Run& a, const Run& b) {
  if (const char* what = planDifference(a.plan, b.plan)) return what;
  if (a.result.status != b.result.status || a.result.error != b.result.error) return "the results differ";
  if (a.output != b.output) return "the outputs differ";
  if (a.lines != b.lines) return "the messages differ";
  return nullptr;
}

void exchangePairs(const uint8_t* from, size_t n, std::vector<uint8_t>* to) {
  to->assign(from, from + n);
  for (size_t i = 0; i + 1 < n; i += 2) std::swap((*to)[i], (*to)[i + 1]);
}

void fill(int fd, const std::vector<uint8_t>& bytes) {
  if (ftruncate(fd, 0) != 0) std::abort();
  if (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
}

[[noreturn]] void fail(const char* what, const char* stream, bool robust, const PassShape& s) {
  std::fprintf(stderr, "%s: %s (%s; %d readers, blocks of %zu, sink %s, %s)\n", stream, what,
               robust ? "--robust" : "default mode", s.readers, s.blockBytes, s.threadedSink ? "threaded" : "inline",
               s.spin ? "spinning" : "sleeping");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files& files = *[] {
    ac3_crc_init();
    return new Files;
  }();
  if (files.lines == nullptr) std::abort();
  if (size < 3 || size > (256 << 10)) return 0;
  static constexpr int kReaders[4] = {0, 1, 3, 8};
  const bool robust = (data[0] & 0x10) != 0;
  PassShape shape;
  // Even: the inspection reads the pairs of the swapped order from each block's first byte.
  shape.blockBytes = std::max<size_t>(2, 1 + (size_t{data[1]} | size_t{data[2]} << 8)) & ~size_t{1};
  shape.readers = shape.blockBytes < 64 ? 0 : kReaders[data[0] & 3];
  shape.threadedSink = (data[0] & 4) != 0;
  shape.spin = (data[0] & 8) != 0;

  // The stream as given, then with its pairs exchanged (an odd last byte stays last).
  static std::vector<uint8_t> stream;
  static std::vector<uint8_t> exchanged;
  stream.assign(data + 3, data + size);
  exchangePairs(stream.data(), stream.size(), &exchanged);
  // No threads, and the input in one block as in the program (whose blocks are 1 MiB), the
  // block no longer than the input: a pass's ring is memory new to AddressSanitizer, which
  // makes it cost by its size.
  PassShape oneProcessor;
  oneProcessor.blockBytes = std::max<size_t>(2, (stream.size() + 1) & ~size_t{1});
  static Run given;
  static Run other;
  static Run shaped;
  const struct {
    const std::vector<uint8_t>* bytes;
    Run* run;
    const char* name;
  } streams[2] = {{&stream, &given, "the stream"}, {&exchanged, &other, "the stream with its pairs exchanged"}};
  // Both in the one-processor shape; the one that bit 5 picks in the input's shape too (its
  // threads cost most of a run).
  const size_t picked = (data[0] >> 5) & 1;
  for (size_t i = 0; i < 2; ++i) {
    fill(files.in, *streams[i].bytes);
    planAndRepair(files, robust, oneProcessor, streams[i].run);
    if (i != picked) continue;
    planAndRepair(files, robust, shape, &shaped);
    if (const char* what = difference(*streams[i].run, shaped)) fail(what, streams[i].name, robust, shape);
  }

  // An even stream planned as the opposite order of its exchanged copy is the same stream to
  // the walkers: the same repair, its output's pairs exchanged.
  if (stream.size() % 2 == 0 && given.plan.verdict == InputVerdict::Repairable &&
      other.plan.verdict == InputVerdict::Repairable && given.plan.order != other.plan.order) {
    static std::vector<uint8_t> back;
    exchangePairs(other.output.data(), other.output.size(), &back);
    const char* what = !sameFrame(given.plan.peakFrame, other.plan.peakFrame) ||
                               !sameFrame(given.plan.robustScan.peak, other.plan.robustScan.peak)
                           ? "the peaks differ"
                       : given.result.status != other.result.status ? "the results differ"
                       : back != given.output                       ? "the outputs differ"
                       : other.lines != given.lines                 ? "the messages differ"
                                                                    : nullptr;
    if (what != nullptr) fail(what, "the stream against its pairs exchanged", robust, oneProcessor);
  }
  return 0;
}
