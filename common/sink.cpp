#include "sink.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "buffers.hpp"
#include "fd.hpp"

namespace repair {

namespace {

constexpr uint64_t kPieces = 8;
// The lines of the frames of one piece; where they need more, they are printed in the
// caller's thread once the writer has written everything before them.
constexpr size_t kPieceTextBytes = size_t{64} << 10;
// Segments of one piece: a part per frame of 128 bytes or more, and the copied runs between
// them; bytes past that are copied.
constexpr int kMaxParts = static_cast<int>(kPieceBytes / 128) + 8;
constexpr uint64_t kNoBlock = UINT64_MAX;

struct Piece {
  uint8_t* own;          // kPieceBytes of the sink's own room, for copied bytes
  size_t ownUsed;
  iovec parts[kMaxParts];
  int partCount;
  size_t len;            // bytes in the parts
  uint64_t oldestBlock;  // the first ring block a part lies in, kNoBlock when none
  char text[kPieceTextBytes];
  size_t textLen;
  // A range of a file written behind the parts (sinkFileRange); rangeBytes 0 when none.
  int rangeFd;
  int64_t rangeFrom;
  int64_t rangeBytes;
};

// Pieces live in a buffer of takeBuffer, their fields set by clearPiece.
static_assert(std::is_trivial<Piece>::value, "a piece is plain data");

}  // namespace

struct Sink {
  // kPieces with a writer thread, one without: a piece is written as soon as it is full then.
  Piece* pieces = nullptr;  // a buffer of takeBuffer, as is room
  uint64_t pieceCount = 1;
  uint64_t piecesTaken = 0;  // the pieces the buffers were taken for
  uint8_t* room = nullptr;  // the pieces' own room, and one spare
  uint8_t* spare = nullptr;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t handedCond = PTHREAD_COND_INITIALIZER;   // the writer waits for a piece
  pthread_cond_t writtenCond = PTHREAD_COND_INITIALIZER;  // the caller waits for a free piece
  int fd = -1;
  FILE* messages = nullptr;
  bool swapPairs = false;
  Ring* ring = nullptr;
  int stage = 0;
  uint64_t releaseWanted = 0;  // the caller is done with blocks below this
  bool threaded = false;
  pthread_t thread{};
  uint64_t current = 0;   // the piece being filled
  uint64_t handed = 0;    // pieces handed to the writer
  uint64_t written = 0;   // pieces the writer is done with
  bool finished = false;  // no piece will come any more
  bool failed = false;
  int error = 0;
  bool inputEnded = false;   // a file range ended early
  bool readRanges = false;   // copy_file_range cannot write this output: ranges are read and written
};

namespace {

Piece& pieceOf(Sink* s, uint64_t p) { return s->pieces[p % s->pieceCount]; }

void clearPiece(Piece& piece) {
  piece.ownUsed = 0;
  piece.partCount = 0;
  piece.len = 0;
  piece.oldestBlock = kNoBlock;
  piece.textLen = 0;
  piece.rangeBytes = 0;
}

// Passes the ring's blocks that the caller is done with and that no piece handed over but not
// yet written lies in; the piece being filled holds none of them (sinkRelease copies them out).
// After a failed write no piece is written any more: the pieces handed over hold no block
// back, or a walk that reads on to its next write would wait for them forever.
// Called with the lock held where a writer thread runs.
void passBlocks(Sink* s) {
  if (s->ring == nullptr) return;
  uint64_t end = s->releaseWanted;
  for (uint64_t p = s->written; p < s->handed && !s->failed; ++p) end = std::min(end, pieceOf(s, p).oldestBlock);
  ringPass(s->ring, s->stage, end);
}

// Whether copy_file_range failed because it cannot copy between these two files (another
// file system, an output that is no regular file, a kernel without it), not because a read or
// a write failed: the range is then read and written.
bool cannotCopyRange(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF ||
         error == ETXTBSY;
}

// Writes the piece's range behind what went out before it; `room` (kPieceBytes) holds what is
// read where the kernel cannot copy. The errno of a failed read or write, else 0; a range that
// ends early sets inputEnded.
int writeRange(Sink* s, const Piece& piece, uint8_t* room) {
  off64_t at = piece.rangeFrom;
  int64_t left = piece.rangeBytes;
  while (left > 0 && !s->readRanges) {
    const ssize_t n = copy_file_range(piece.rangeFd, &at, s->fd, nullptr, static_cast<size_t>(std::min<int64_t>(left, int64_t{1} << 30)), 0);
    if (n > 0) {
      left -= n;
    } else if (n == 0) {
      s->inputEnded = true;
      return 0;
    } else if (errno != EINTR) {
      if (!cannotCopyRange(errno)) return errno;
      s->readRanges = true;
    }
  }
  while (left > 0) {
    const ReadResult read = preadFull(piece.rangeFd, room, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kPieceBytes))), at);
    if (read.error != 0) return read.error;
    if (read.bytes == 0) {
      s->inputEnded = true;
      return 0;
    }
    const IoResult wrote = writeAll(s->fd, room, read.bytes);
    if (!wrote.ok) return wrote.error;
    at += static_cast<off64_t>(read.bytes);
    left -= static_cast<int64_t>(read.bytes);
  }
  return 0;
}

// Prints the piece's lines and writes its bytes whole, then its range; the errno of a failed
// write, else 0.
int writePiece(Sink* s, Piece& piece) {
  if (piece.textLen > 0) std::fwrite(piece.text, 1, piece.textLen, s->messages);
  // Pairs are exchanged only in copied pieces (never in the ring's blocks), which begin on
  // even offsets of the output: its pairs are the piece's own.
  if (s->swapPairs) swapBytePairs(piece.own, piece.ownUsed);
  const int error = writeAllParts(s->fd, piece.parts, piece.partCount).error;
  if (error != 0 || piece.rangeBytes == 0) return error;
  // The piece's own room is free once its parts are out.
  return writeRange(s, piece, piece.own);
}

void* writerThread(void* arg) {
  Sink* s = static_cast<Sink*>(arg);
  for (uint64_t p = 0;; ++p) {
    pthread_mutex_lock(&s->lock);
    while (s->handed <= p && !s->finished) pthread_cond_wait(&s->handedCond, &s->lock);
    const bool have = s->handed > p;
    pthread_mutex_unlock(&s->lock);
    if (!have) return nullptr;
    const int error = writePiece(s, pieceOf(s, p));
    pthread_mutex_lock(&s->lock);
    s->written = p + 1;
    if (error != 0 || s->inputEnded) {
      s->failed = true;
      s->error = error;
    }
    passBlocks(s);
    pthread_cond_signal(&s->writtenCond);
    pthread_mutex_unlock(&s->lock);
    if (error != 0 || s->inputEnded) return nullptr;
  }
}

// Hands the current piece over and starts the next; false once a write failed.
bool handOver(Sink* s) {
  Piece& full = pieceOf(s, s->current);
  if (!s->threaded) {
    s->error = writePiece(s, full);
    s->failed = s->error != 0 || s->inputEnded;
    if (s->failed) return false;
    s->handed = s->written = ++s->current;
    clearPiece(pieceOf(s, s->current));
    passBlocks(s);
    return true;
  }
  pthread_mutex_lock(&s->lock);
  s->handed = s->current + 1;
  pthread_cond_signal(&s->handedCond);
  // The next piece's room is free once the writer is done with the piece kPieces before it.
  while (!s->failed && s->written + s->pieceCount <= s->current + 1) pthread_cond_wait(&s->writtenCond, &s->lock);
  if (!s->failed) {
    ++s->current;
    clearPiece(pieceOf(s, s->current));
  }
  const bool failed = s->failed;
  pthread_mutex_unlock(&s->lock);
  return !failed;
}

// Waits until the writer is done with every piece handed over; false once a write failed.
bool drain(Sink* s) {
  if (!s->threaded) return !s->failed;
  pthread_mutex_lock(&s->lock);
  while (!s->failed && s->written < s->handed) pthread_cond_wait(&s->writtenCond, &s->lock);
  const bool failed = s->failed;
  pthread_mutex_unlock(&s->lock);
  return !failed;
}

// Adds n bytes (n fits in the piece) as a part: where they lie when `block` is a ring block
// and a part is left, else copied into the piece's own room.
void addPart(Piece& piece, const uint8_t* bytes, size_t n, uint64_t block) {
  if (block == kNoBlock || piece.partCount >= kMaxParts - 1) {
    uint8_t* to = piece.own + piece.ownUsed;
    std::memcpy(to, bytes, n);
    piece.ownUsed += n;
    bytes = to;
    block = kNoBlock;
  }
  iovec* last = piece.partCount > 0 ? &piece.parts[piece.partCount - 1] : nullptr;
  if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == bytes) {
    last->iov_len += n;
  } else {
    piece.parts[piece.partCount++] = iovec{const_cast<uint8_t*>(bytes), n};
  }
  piece.len += n;
  if (block != kNoBlock) piece.oldestBlock = std::min(piece.oldestBlock, block);
}

bool addBytes(Sink* s, const uint8_t* bytes, size_t n, uint64_t block) {
  while (n > 0) {
    Piece* piece = &pieceOf(s, s->current);
    if (piece->len == kPieceBytes) {
      if (!handOver(s)) return false;
      piece = &pieceOf(s, s->current);
    }
    const size_t take = std::min(n, kPieceBytes - piece->len);
    addPart(*piece, bytes, take, block);
    bytes += take;
    n -= take;
  }
  return true;  // a writer thread's failure shows at the next handing over
}

// Copies the piece's parts that lie in the ring into its own room, so that it holds no block.
void copyOut(Sink* s, Piece& piece) {
  size_t at = 0;
  for (int i = 0; i < piece.partCount; ++i) {
    std::memcpy(s->spare + at, piece.parts[i].iov_base, piece.parts[i].iov_len);
    at += piece.parts[i].iov_len;
  }
  std::swap(piece.own, s->spare);
  piece.ownUsed = at;
  piece.parts[0] = iovec{piece.own, at};
  piece.partCount = at > 0 ? 1 : 0;
  piece.oldestBlock = kNoBlock;
}

// The sink's buffers go back for the next pass.
void freeSink(Sink* s) {
  giveBuffer(s->pieces, sizeof(Piece) * s->piecesTaken);
  giveBuffer(s->room, (s->piecesTaken + 1) * kPieceBytes);
  delete s;
}

}  // namespace

Sink* sinkOpen(int fd, FILE* messages, const SinkShape& shape) {
  Sink* s = new (std::nothrow) Sink;
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->messages = messages;
  s->swapPairs = shape.swapPairs;
  // Exchanged pairs are written from copies: the ring's blocks are never written to.
  s->ring = shape.ring;
  s->stage = shape.stage;
  s->pieceCount = shape.threaded ? kPieces : 1;
  s->piecesTaken = s->pieceCount;
  s->pieces = static_cast<Piece*>(takeBuffer(sizeof(Piece) * s->pieceCount));
  s->room = static_cast<uint8_t*>(takeBuffer((s->pieceCount + 1) * kPieceBytes));
  if (s->pieces == nullptr || s->room == nullptr) {
    freeSink(s);
    return nullptr;
  }
  for (uint64_t i = 0; i < s->pieceCount; ++i) {
    s->pieces[i].own = s->room + i * kPieceBytes;
    clearPiece(s->pieces[i]);
  }
  s->spare = s->room + s->pieceCount * kPieceBytes;
  s->threaded = shape.threaded && pthread_create(&s->thread, nullptr, writerThread, s) == 0;
  if (!s->threaded && s->pieceCount > 1) s->pieceCount = 1;  // no thread could be had: written as filled
  return s;
}

void sinkLines(Sink* s, const char* text, size_t n) {
  if (s->messages == nullptr) return;  // a sink without messages (-q, quorvane) drops lines
  Piece& piece = pieceOf(s, s->current);
  if (piece.textLen + n <= kPieceTextBytes) {
    std::memcpy(piece.text + piece.textLen, text, n);
    piece.textLen += n;
    return;
  }
  // Too many lines for the piece: once everything before them is written they may be printed
  // here, since the write they must come before has not been handed over. After a failed write
  // they are never printed, as they would not have been.
  if (!drain(s)) return;
  std::fwrite(piece.text, 1, piece.textLen, s->messages);
  std::fwrite(text, 1, n, s->messages);
  piece.textLen = 0;
}

bool sinkBytes(Sink* s, const uint8_t* bytes, size_t n) { return addBytes(s, bytes, n, kNoBlock); }

bool sinkHeldBytes(Sink* s, const uint8_t* bytes, size_t n, uint64_t block) {
  return addBytes(s, bytes, n, s->ring == nullptr || s->swapPairs ? kNoBlock : block);
}

bool sinkFileRange(Sink* s, int fd, int64_t from, int64_t n) {
  if (n <= 0) return !s->failed;
  Piece* piece = &pieceOf(s, s->current);
  piece->rangeFd = fd;
  piece->rangeFrom = from;
  piece->rangeBytes = n;
  // Nothing more goes into a piece behind its range.
  return handOver(s);
}

void sinkRelease(Sink* s, uint64_t end) {
  if (s->ring == nullptr) return;
  Piece& piece = pieceOf(s, s->current);
  if (piece.oldestBlock < end) copyOut(s, piece);
  if (s->threaded) pthread_mutex_lock(&s->lock);
  s->releaseWanted = std::max(s->releaseWanted, end);
  passBlocks(s);
  if (s->threaded) pthread_mutex_unlock(&s->lock);
}

SinkResult sinkClose(Sink* s, bool abandon) {
  bool ok = !s->failed;
  if (!abandon && ok) {
    const Piece& rest = pieceOf(s, s->current);
    if (rest.len > 0 || rest.textLen > 0) ok = handOver(s);
    if (ok) ok = drain(s);
  }
  if (s->threaded) {
    pthread_mutex_lock(&s->lock);
    s->finished = true;
    pthread_cond_signal(&s->handedCond);
    pthread_mutex_unlock(&s->lock);
    pthread_join(s->thread, nullptr);
  }
  SinkResult result;
  result.ok = abandon ? !s->failed : ok;
  result.error = s->failed ? s->error : 0;
  result.inputEnded = s->inputEnded;
  pthread_cond_destroy(&s->handedCond);
  pthread_cond_destroy(&s->writtenCond);
  freeSink(s);
  return result;
}

}  // namespace repair
