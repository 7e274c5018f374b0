// The first pass over a regular file in one read: the byte-order and E-AC-3 inspection, and
// the classic pre-scan's peak for the stream in stored order, both found by one thread from
// blocks that several threads read at once with pread. The results are those of inspectStream
// and findMaxBitrateInStream over the same bytes, whatever the thread count and block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "detect.hpp"
#include "frame.hpp"
#include "progress.hpp"

namespace zaltrin {

// readers at least 1 and at most kMaxSurveyReaders; blockBytes at least 2 and at most
// kSurveyBlockBytes, made even. spin: a thread that waits for a block looks again for a while
// before it sleeps, where a processor is free for it.
struct SurveyShape {
  int readers;
  size_t blockBytes;
  bool spin = false;
};
constexpr int kMaxSurveyReaders = 4;
constexpr size_t kSurveyBlockBytes = size_t{1} << 20;

struct Survey {
  bool readError = false;  // errno tells why
  StreamCheck check;       // readError stays false here
  ac3FrameInfo peak;       // for the stream in stored order; meaningful when check.order is Normal
};

// The survey of bytes [start, size) of descriptor fd (a regular file; start even), as
// inspectStream and findMaxBitrateInStream find them on a stream standing at offset start.
// Reading stops early once the input is known to hold E-AC-3. Not reentrant: the blocks are
// static.
Survey surveyFile(int fd, int64_t start, int64_t size, SurveyShape shape, repair::Progress* progress = nullptr);

// The shape for this machine: a reader per processor, at most kMaxSurveyReaders; spinning
// where two processors are left beside the readers.
SurveyShape surveyShapeForMachine();

}  // namespace zaltrin
