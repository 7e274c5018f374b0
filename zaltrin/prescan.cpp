#include "prescan.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zaltrin {

namespace {

// File bytes [begin, end) in buf, read with pread. `size` is where the input ends: the file's
// size, or less where a read found it shorter.
struct Reader {
  int fd;
  int64_t size;
  uint8_t* buf;
  size_t cap;
  int64_t begin;
  int64_t end;
};

// Reads the bytes from `pos` (below r.size) into the buffer. False on a read error.
bool load(Reader& r, int64_t pos) {
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(r.cap), r.size - pos));
  size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(r.fd, r.buf + got, want - got, static_cast<off_t>(pos + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // the file is shorter now: it ends here
      r.size = pos + static_cast<int64_t>(got);
      break;
    }
    got += static_cast<size_t>(n);
  }
  r.begin = pos;
  r.end = pos + static_cast<int64_t>(got);
  return true;
}

enum class Search { Found, None, ReadError };

// findHeader over the file: the next sync word 0x0B 0x77 from `pos` whose byte 4 has a table
// entry, the byte behind a 0x0B that is not 0x77 never taken as a first sync byte, the search
// resumed right behind a sync word whose byte 4 has no entry; fewer than three bytes behind a
// sync word are no frame.
Search findHeaderAt(Reader& r, int64_t pos, int64_t* at, uint8_t* header) {
  int64_t i = pos;
  for (;;) {
    if (i >= r.size) return Search::None;
    if ((i < r.begin || i >= r.end) && !load(r, i)) return Search::ReadError;
    if (i >= r.end) return Search::None;  // the file ended before i
    const uint8_t* from = r.buf + (i - r.begin);
    const void* hit = std::memchr(from, 0x0B, static_cast<size_t>(r.end - i));
    if (hit == nullptr) {
      i = r.end;
      continue;
    }
    const int64_t sync = i + (static_cast<const uint8_t*>(hit) - from);
    if (sync + 5 > r.end && r.end < r.size && !load(r, sync)) return Search::ReadError;
    const uint8_t* b = r.buf + (sync - r.begin);
    if (sync + 1 >= r.end) return Search::None;
    if (b[1] != 0x77) {
      i = sync + 2;
      continue;
    }
    if (sync + 4 >= r.end) return Search::None;
    if (sizeLookup(static_cast<uint32_t>(b[4]) >> 6, static_cast<uint32_t>(b[4]) & 0x3F).words == 0) {
      i = sync + 2;
      continue;
    }
    std::memcpy(header, b, 5);
    *at = sync;
    return Search::Found;
  }
}

// The chain of one chunk [from, to): the search starts from `from` on, each behind the frame
// found from the one before, until a search start reaches `to` or no frame is left. The first
// kKept search starts are kept with their frames, so that the stream's own chain can join at
// any of them; of the frames behind those only the peak is kept.
constexpr int kKept = 16;
struct ChunkScan {
  int64_t from;
  int64_t to;
  int kept;
  int64_t starts[kKept];
  ac3FrameInfo frames[kKept];
  PeakFrame rest;
  bool ended;    // no frame from the last search start: the input holds none further
  int64_t exit;  // the first search start at or past `to`, unless ended
  int error;     // errno of a failed read, 0 if none
  Reader reader;
};

void scanChunk(ChunkScan& c) {
  c.kept = 0;
  c.rest = PeakFrame{};
  c.ended = false;
  c.error = 0;
  int64_t q = c.from;
  for (;;) {
    int64_t at = 0;
    uint8_t header[5];
    const Search s = findHeaderAt(c.reader, q, &at, header);
    if (s == Search::ReadError) {
      c.error = errno;
      return;
    }
    if (s == Search::None) {
      c.ended = true;
      return;
    }
    const ac3FrameInfo fi = headerRecord(header, at);
    if (c.kept < kKept) {
      c.starts[c.kept] = q;
      c.frames[c.kept] = fi;
      ++c.kept;
    } else {
      c.rest.offer(fi);
    }
    q = at + 2 * static_cast<int64_t>(fi.frameSize);
    if (q >= c.to) {
      c.exit = q;
      return;
    }
  }
}

void* scanChunkThread(void* chunk) {
  scanChunk(*static_cast<ChunkScan*>(chunk));
  return nullptr;
}

uint8_t readBuffers[kMaxScanThreads + 1][kScanReadBytes];
ChunkScan chunks[kMaxScanThreads];

}  // namespace

PreScan scanPeakParallel(int fd, int64_t start, int64_t size, ScanShape shape, ac3FrameInfo* result,
                         Progress* progress) {
  const int threads = std::max(1, std::min(shape.threads, kMaxScanThreads));
  const int64_t chunkBytes = std::max<int64_t>(1, shape.chunkBytes);
  const size_t readBytes = std::max<size_t>(16, std::min(shape.readBytes, kScanReadBytes));
  // The joining pass reads little: a frame or two where each chunk begins.
  Reader joiner{fd, size, readBuffers[kMaxScanThreads], std::min<size_t>(readBytes, 64 << 10), 0, 0};
  PeakFrame peak;
  int64_t q = start;  // the stream's own next search start
  bool ended = start >= size;
  for (int64_t roundFrom = start; !ended && roundFrom < size;) {
    // One round: a chunk per thread, scanned at once.
    int n = 0;
    for (; n < threads && roundFrom + n * chunkBytes < size; ++n) {
      ChunkScan& c = chunks[n];
      c.from = roundFrom + n * chunkBytes;
      c.to = std::min(size, c.from + chunkBytes);
      c.reader = Reader{fd, size, readBuffers[n], readBytes, 0, 0};
    }
    pthread_t ids[kMaxScanThreads];
    bool started[kMaxScanThreads] = {};
    for (int k = 1; k < n; ++k) started[k] = pthread_create(&ids[k], nullptr, scanChunkThread, &chunks[k]) == 0;
    scanChunk(chunks[0]);
    for (int k = 1; k < n; ++k) {
      if (started[k]) {
        pthread_join(ids[k], nullptr);
      } else {
        scanChunk(chunks[k]);  // no thread to be had: scanned here
      }
    }
    for (int k = 0; k < n; ++k) {
      if (chunks[k].error != 0) {
        errno = chunks[k].error;
        return PreScan::ReadError;
      }
    }
    // Join the stream's chain, chunk by chunk.
    for (int k = 0; k < n && !ended; ++k) {
      const ChunkScan& c = chunks[k];
      while (!ended && q < c.to) {
        const int64_t* hit = std::find(c.starts, c.starts + c.kept, q);
        if (hit != c.starts + c.kept) {
          // From here the chunk's chain is the stream's.
          for (int j = static_cast<int>(hit - c.starts); j < c.kept; ++j) peak.offer(c.frames[j]);
          if (c.rest.any) peak.offer(c.rest.frame);
          ended = c.ended;
          q = c.exit;
          break;
        }
        // Not met yet: one frame of the stream's chain, found here.
        int64_t at = 0;
        uint8_t header[5];
        const Search s = findHeaderAt(joiner, q, &at, header);
        if (s == Search::ReadError) return PreScan::ReadError;
        if (s == Search::None) {
          ended = true;
          break;
        }
        const ac3FrameInfo fi = headerRecord(header, at);
        peak.offer(fi);
        q = at + 2 * static_cast<int64_t>(fi.frameSize);
      }
    }
    roundFrom += n * chunkBytes;
    progressAt(progress, roundFrom);  // between rounds, in this thread only
  }
  *result = peak.any ? peak.frame : ac3FrameInfo{};
  return PreScan::Done;
}

PreScan findMaxBitrateParallel(FILE* stream, ac3FrameInfo* peak, Progress* progress) {
  const int fd = fileno(stream);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return PreScan::NotParallel;
  // The processors this process may run on (taskset and cgroups narrow them), not the machine's.
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
#endif
  const off_t start = ftello(stream);
  // On two processors the threads measured no faster than the stream's own pre-scan (the
  // copies from the page cache share the memory bandwidth): from four on they pay.
  if (processors < kMinScanProcessors || start < 0 || st.st_size - start < 2 * kScanChunkBytes)
    return PreScan::NotParallel;
  const ScanShape shape{static_cast<int>(std::min<long>(processors, kMaxScanThreads)), kScanChunkBytes,
                        kScanReadBytes};
  return scanPeakParallel(fd, static_cast<int64_t>(start), static_cast<int64_t>(st.st_size), shape, peak, progress);
}

}  // namespace zaltrin
