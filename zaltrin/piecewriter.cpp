#include "piecewriter.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd.hpp"

namespace zaltrin {

namespace {

constexpr int kPieces = 8;
// The lines of the frames of one piece; where they need more, the caller prints them itself
// once the writer has written everything before them.
constexpr size_t kPieceTextBytes = size_t{64} << 10;

struct Piece {
  uint8_t bytes[kPieceBytes];
  size_t len;
  char text[kPieceTextBytes];
  size_t textLen;
};

Piece pieces[kPieces];

struct Writer {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t handedCond = PTHREAD_COND_INITIALIZER;   // the writer waits for a piece
  pthread_cond_t writtenCond = PTHREAD_COND_INITIALIZER;  // the caller waits for a free piece
  int fd = -1;
  FILE* messages = nullptr;
  bool threaded = false;
  pthread_t id;
  uint64_t current = 0;  // the piece being filled
  uint64_t handed = 0;   // pieces handed to the writer
  uint64_t written = 0;  // pieces the writer is done with
  bool finished = false; // no piece will come any more
  bool failed = false;
  int error = 0;
};

Writer writer;

Piece& pieceOf(uint64_t p) { return pieces[p % kPieces]; }

// Prints the piece's lines and writes its bytes whole.
repair::IoResult writePiece(Piece& piece) {
  if (piece.textLen > 0) std::fwrite(piece.text, 1, piece.textLen, writer.messages);
  return repair::writeAll(writer.fd, piece.bytes, piece.len);
}

void* writeThread(void*) {
  for (uint64_t p = 0;; ++p) {
    pthread_mutex_lock(&writer.lock);
    while (writer.handed <= p && !writer.finished) pthread_cond_wait(&writer.handedCond, &writer.lock);
    const bool have = writer.handed > p;
    pthread_mutex_unlock(&writer.lock);
    if (!have) return nullptr;
    const repair::IoResult wrote = writePiece(pieceOf(p));
    pthread_mutex_lock(&writer.lock);
    writer.written = p + 1;
    if (!wrote.ok) {
      writer.failed = true;
      writer.error = wrote.error;
    }
    pthread_cond_signal(&writer.writtenCond);
    pthread_mutex_unlock(&writer.lock);
    if (!wrote.ok) return nullptr;
  }
}

// Hands the current piece over and starts the next; false once a write failed.
bool handOver() {
  Piece& full = pieceOf(writer.current);
  if (!writer.threaded) {
    const repair::IoResult wrote = writePiece(full);
    if (!wrote.ok) {
      errno = wrote.error;
      return false;
    }
  } else {
    pthread_mutex_lock(&writer.lock);
    writer.handed = writer.current + 1;
    pthread_cond_signal(&writer.handedCond);
    // The next piece's room is free once the writer is done with the piece kPieces before it.
    while (!writer.failed && writer.written + kPieces <= writer.current + 1)
      pthread_cond_wait(&writer.writtenCond, &writer.lock);
    const bool failed = writer.failed;
    pthread_mutex_unlock(&writer.lock);
    if (failed) {
      errno = writer.error;
      return false;
    }
  }
  ++writer.current;
  Piece& next = pieceOf(writer.current);
  next.len = 0;
  next.textLen = 0;
  return true;
}

// Waits until the writer is done with every piece handed over; false once a write failed.
bool drain() {
  if (!writer.threaded) return true;
  pthread_mutex_lock(&writer.lock);
  while (!writer.failed && writer.written < writer.handed) pthread_cond_wait(&writer.writtenCond, &writer.lock);
  const bool failed = writer.failed;
  pthread_mutex_unlock(&writer.lock);
  if (failed) errno = writer.error;
  return !failed;
}

void endThread() {
  if (!writer.threaded) return;
  pthread_mutex_lock(&writer.lock);
  writer.finished = true;
  pthread_cond_signal(&writer.handedCond);
  pthread_mutex_unlock(&writer.lock);
  pthread_join(writer.id, nullptr);
  writer.threaded = false;
}

}  // namespace

void startPieceWriter(int fd, FILE* messages, bool threaded) {
  writer.fd = fd;
  writer.messages = messages;
  writer.current = writer.handed = writer.written = 0;
  writer.finished = writer.failed = false;
  writer.error = 0;
  pieces[0].len = 0;
  pieces[0].textLen = 0;
  writer.threaded = threaded && pthread_create(&writer.id, nullptr, writeThread, nullptr) == 0;
}

void pieceLines(const char* text, size_t n) {
  Piece& piece = pieceOf(writer.current);
  if (piece.textLen + n <= kPieceTextBytes) {
    std::memcpy(piece.text + piece.textLen, text, n);
    piece.textLen += n;
    return;
  }
  // Too many lines for the piece: once everything before them is written they may be printed
  // here, since the write they must come before has not been handed over. After a failed write
  // they are never printed, as they would not have been.
  if (!drain()) return;
  std::fwrite(piece.text, 1, piece.textLen, writer.messages);
  std::fwrite(text, 1, n, writer.messages);
  piece.textLen = 0;
}

bool pieceBytes(const uint8_t* bytes, size_t n) {
  while (n > 0) {
    Piece* piece = &pieceOf(writer.current);
    if (piece->len == kPieceBytes) {
      if (!handOver()) return false;
      piece = &pieceOf(writer.current);
    }
    const size_t take = std::min(n, kPieceBytes - piece->len);
    std::memcpy(piece->bytes + piece->len, bytes, take);
    piece->len += take;
    bytes += take;
    n -= take;
  }
  return true;
}

bool finishPieceWriter() {
  const Piece& rest = pieceOf(writer.current);
  bool ok = true;
  if (rest.len > 0 || rest.textLen > 0) ok = handOver();
  if (ok) ok = drain();
  const int error = errno;
  endThread();
  errno = error;
  return ok;
}

void abandonPieceWriter() { endThread(); }

}  // namespace zaltrin
