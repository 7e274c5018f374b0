// libFuzzer target for zaltrin's passes over a regular file, in threads: the first pass must
// find the verdict, byte order and peak that the stream's inspection and pre-scan find over the
// same bytes, and the repair loop over read blocks must write the bytes and lines of the
// stream's repair loop, whatever the thread counts, block sizes and start offset. Input: the
// thread counts (bits 0-1: survey readers less one; bits 2-4: repair threads less one, at most
// six), the survey block size (2 + 2 x byte), the repair block size (1 + 4 x byte) and the start
// offset (2 x byte, within the stream), one byte each, then the stream. Blocks below 256 bytes
// are run by one thread: every block handed between threads costs a wake-up. The same stream
// then goes through --robust's passes over the file and over a stream.
// Run: build-fuzz/fuzz/zaltrin_passes_fuzz -max_len=8192 -dict=fuzz/zaltrin.dict fuzz/corpus/zaltrin_passes
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blockrepair.hpp"
#include "crc.hpp"
#include "detect.hpp"
#include "repair.hpp"
#include "robust.hpp"
#include "survey.hpp"

using namespace zaltrin;

namespace {

int memoryFile(const char* name) {
  const int fd = memfd_create(name, 0);
  if (fd < 0) std::abort();
  return fd;
}

FILE* streamAt(const uint8_t* stream, size_t size, int64_t start) {
  FILE* in = fmemopen(const_cast<uint8_t*>(stream), size, "rb");
  if (in == nullptr || fseeko(in, start, SEEK_SET) != 0) std::abort();
  __fsetlocking(in, FSETLOCKING_BYCALLER);
  return in;
}

[[noreturn]] void fail(const char* what, int readers, size_t surveyBlock, int threads, size_t repairBlock,
                       int64_t start) {
  std::fprintf(stderr, "%s (survey: %d readers, blocks of %zu; repair: %d threads, blocks of %zu; start %lld)\n",
               what, readers, surveyBlock, threads, repairBlock, static_cast<long long>(start));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int inFd = [] {
    ac3_crc_init();
    return memoryFile("zaltrin-passes-in");
  }();
  static const int outFd = memoryFile("zaltrin-passes-out");
  if (size < 5) return 0;
  const size_t surveyBlock = 2 + 2 * size_t{data[1]};
  const size_t repairBlock = 1 + 4 * size_t{data[2]};
  const int readers = surveyBlock < 256 ? 1 : 1 + (data[0] & 3);
  const int threads = repairBlock < 256 ? 1 : 1 + (data[0] >> 2) % 6;
  const uint8_t* stream = data + 4;
  const size_t streamSize = size - 4;
  const int64_t start = (2 * int64_t{data[3]}) % static_cast<int64_t>(streamSize + 1) & ~int64_t{1};
  const auto check = [&](bool ok, const char* what) {
    if (!ok) fail(what, readers, surveyBlock, threads, repairBlock, start);
  };

  if (ftruncate(inFd, 0) != 0 || pwrite(inFd, stream, streamSize, 0) != static_cast<ssize_t>(streamSize)) std::abort();
  const Survey survey =
      surveyFile(inFd, start, static_cast<int64_t>(streamSize), SurveyShape{readers, surveyBlock, false});
  check(!survey.readError, "the survey failed to read");

  FILE* in = streamAt(stream, streamSize, start);
  const StreamCheck want = inspectStream(in);
  std::fclose(in);
  check(survey.check.holdsEac3 == want.holdsEac3, "the survey's E-AC-3 verdict differs");
  if (want.holdsEac3) return 0;
  check(survey.check.order == want.order, "the survey's byte order differs");
  in = streamAt(stream, streamSize, start);
  const ac3FrameInfo peak = findMaxBitrateInStream(in);
  check(survey.peak.frameSize == peak.frameSize && survey.peak.filePos == peak.filePos &&
            survey.peak.sizeByte == peak.sizeByte && survey.peak.crc1 == peak.crc1,
        "the survey's peak differs");

  // The stream's repair loop, and the block loop into a file, each with its lines.
  if (fseeko(in, start, SEEK_SET) != 0) std::abort();
  char* wantBytes = nullptr;
  size_t wantSize = 0;
  char* wantLines = nullptr;
  size_t wantLinesSize = 0;
  FILE* out = open_memstream(&wantBytes, &wantSize);
  FILE* lines = open_memstream(&wantLines, &wantLinesSize);
  const RepairStatus wantStatus = repairStream(in, out, peak, lines);
  std::fclose(out);
  std::fclose(lines);
  std::fclose(in);

  char* gotLines = nullptr;
  size_t gotLinesSize = 0;
  lines = open_memstream(&gotLines, &gotLinesSize);
  if (ftruncate(outFd, 0) != 0 || lseek(outFd, 0, SEEK_SET) != 0) std::abort();
  const RepairStatus gotStatus =
      repairBlocks(inFd, start, outFd, peak, lines, nullptr, RepairShape{threads, repairBlock});
  std::fclose(lines);
  const off_t gotSize = lseek(outFd, 0, SEEK_END);
  check(gotStatus == wantStatus, "the block loop's status differs");
  check(gotLinesSize == wantLinesSize && std::memcmp(gotLines, wantLines, wantLinesSize) == 0,
        "the block loop's lines differ");
  check(gotSize == static_cast<off_t>(wantSize), "the block loop's output has another length");
  static uint8_t got[1 << 20];
  check(wantSize <= sizeof got, "output too long for the check");
  check(pread(outFd, got, wantSize, 0) == static_cast<ssize_t>(wantSize) && std::memcmp(got, wantBytes, wantSize) == 0,
        "the block loop's output differs");
  std::free(wantBytes);
  std::free(wantLines);
  std::free(gotLines);

  // --robust: both passes over the stream against both over the file, read ahead in blocks of
  // 64 + 4 x byte by worker threads (checking where bit 0 of that byte is set), the output
  // written by a thread of its own where bit 0 of the survey block byte is set.
  const SourceShape shape{readers, 64 + 4 * size_t{data[2]}, (data[2] & 1) != 0};
  in = streamAt(stream, streamSize, start);
  const RobustScan scan = scanRobust(in);
  std::fclose(in);
  const RobustScan fileScan = scanRobustFile(inFd, start, shape);
  check(fileScan.readError == scan.readError && fileScan.haveIntact == scan.haveIntact &&
            fileScan.peak.frameSize == scan.peak.frameSize && fileScan.peak.filePos == scan.peak.filePos &&
            std::memcmp(fileScan.firstIntactHead, scan.firstIntactHead, sizeof scan.firstIntactHead) == 0,
        "the robust pre-scan over the file differs");
  in = streamAt(stream, streamSize, start);
  out = open_memstream(&wantBytes, &wantSize);
  lines = open_memstream(&wantLines, &wantLinesSize);
  const RepairStatus robustWant = repairStreamRobust(in, out, scan, lines);
  std::fclose(out);
  std::fclose(lines);
  std::fclose(in);
  lines = open_memstream(&gotLines, &gotLinesSize);
  if (ftruncate(outFd, 0) != 0 || lseek(outFd, 0, SEEK_SET) != 0) std::abort();
  const RepairStatus robustGot =
      repairFileRobust(inFd, start, outFd, scan, lines, nullptr, nullptr, shape, (data[1] & 1) != 0);
  std::fclose(lines);
  check(robustGot == robustWant, "the robust repair's status differs");
  check(gotLinesSize == wantLinesSize && std::memcmp(gotLines, wantLines, wantLinesSize) == 0,
        "the robust repair's lines differ");
  check(lseek(outFd, 0, SEEK_END) == static_cast<off_t>(wantSize) && wantSize <= sizeof got &&
            pread(outFd, got, wantSize, 0) == static_cast<ssize_t>(wantSize) &&
            std::memcmp(got, wantBytes, wantSize) == 0,
        "the robust repair's output differs");
  std::free(wantBytes);
  std::free(wantLines);
  std::free(gotLines);
  return 0;
}
