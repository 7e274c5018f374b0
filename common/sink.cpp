#include "sink.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "fd.hpp"

namespace repair {

namespace {

constexpr int kPieces = 8;
// The lines of the frames of one piece; where they need more, they are printed in the
// caller's thread once the writer has written everything before them.
constexpr size_t kPieceTextBytes = size_t{64} << 10;

struct Piece {
  uint8_t bytes[kPieceBytes];
  size_t len;
  char text[kPieceTextBytes];
  size_t textLen;
};

}  // namespace

struct Sink {
  Piece pieces[kPieces];
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t handedCond = PTHREAD_COND_INITIALIZER;   // the writer waits for a piece
  pthread_cond_t writtenCond = PTHREAD_COND_INITIALIZER;  // the caller waits for a free piece
  int fd = -1;
  FILE* messages = nullptr;
  bool swapPairs = false;
  bool threaded = false;
  pthread_t thread{};
  uint64_t current = 0;   // the piece being filled
  uint64_t handed = 0;    // pieces handed to the writer
  uint64_t written = 0;   // pieces the writer is done with
  bool finished = false;  // no piece will come any more
  bool failed = false;
  int error = 0;
};

namespace {

// Without a writer thread each piece is written before the next is begun: one piece's room
// serves them all and stays in the processor's cache.
Piece& pieceOf(Sink* s, uint64_t p) { return s->pieces[s->threaded ? p % kPieces : 0]; }

// Prints the piece's lines and writes its bytes whole, and in the same write the `restLen`
// bytes at `rest` that complete it where they lie (never where pairs are swapped); the errno
// of a failed write, else 0.
int writePiece(Sink* s, Piece& piece, const uint8_t* rest = nullptr, size_t restLen = 0) {
  if (piece.textLen > 0) std::fwrite(piece.text, 1, piece.textLen, s->messages);
  // Pieces begin on even offsets of the output: its pairs are the piece's own.
  if (s->swapPairs)
    for (size_t i = 0; i + 1 < piece.len; i += 2) std::swap(piece.bytes[i], piece.bytes[i + 1]);
  iovec parts[2] = {{piece.bytes, piece.len}, {const_cast<uint8_t*>(rest), restLen}};
  return writeAllParts(s->fd, parts, 2).error;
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
    if (error != 0) {
      s->failed = true;
      s->error = error;
    }
    pthread_cond_signal(&s->writtenCond);
    pthread_mutex_unlock(&s->lock);
    if (error != 0) return nullptr;
  }
}

// Hands the current piece over and starts the next; false once a write failed. Without a
// writer thread the piece may be completed by `restLen` bytes at `rest`, written with it.
bool handOver(Sink* s, const uint8_t* rest = nullptr, size_t restLen = 0) {
  Piece& full = pieceOf(s, s->current);
  if (!s->threaded) {
    s->error = writePiece(s, full, rest, restLen);
    s->failed = s->error != 0;
  } else {
    pthread_mutex_lock(&s->lock);
    s->handed = s->current + 1;
    pthread_cond_signal(&s->handedCond);
    // The next piece's room is free once the writer is done with the piece kPieces before it.
    while (!s->failed && s->written + kPieces <= s->current + 1) pthread_cond_wait(&s->writtenCond, &s->lock);
    pthread_mutex_unlock(&s->lock);
  }
  if (s->failed) return false;
  ++s->current;
  Piece& next = pieceOf(s, s->current);
  next.len = 0;
  next.textLen = 0;
  return true;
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

}  // namespace

Sink* sinkOpen(int fd, FILE* messages, const SinkShape& shape) {
  Sink* s = new (std::nothrow) Sink;
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->messages = messages;
  s->swapPairs = shape.swapPairs;
  s->pieces[0].len = 0;
  s->pieces[0].textLen = 0;
  s->threaded = shape.threaded && pthread_create(&s->thread, nullptr, writerThread, s) == 0;
  return s;
}

void sinkLines(Sink* s, const char* text, size_t n) {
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

bool sinkBytes(Sink* s, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    Piece* piece = &pieceOf(s, s->current);
    if (piece->len == kPieceBytes) {
      if (!handOver(s)) return false;
      piece = &pieceOf(s, s->current);
    }
    const size_t take = std::min(n, kPieceBytes - piece->len);
    if (take < n && !s->threaded && !s->swapPairs) {
      // These bytes complete the piece and more follow, so it goes out now: without a
      // thread they are written from where they lie, behind the piece's own, and spared
      // their copy (most of a long run is such bytes).
      if (!handOver(s, bytes, take)) return false;
      bytes += take;
      n -= take;
      continue;
    }
    std::memcpy(piece->bytes + piece->len, bytes, take);
    piece->len += take;
    bytes += take;
    n -= take;
  }
  return true;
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
  pthread_cond_destroy(&s->handedCond);
  pthread_cond_destroy(&s->writtenCond);
  delete s;
  return result;
}

}  // namespace repair
