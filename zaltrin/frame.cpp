#include "frame.hpp"

#include <cstddef>
#include <cstring>

#include "crc.hpp"

namespace zaltrin {

namespace {

// The 5/8 sizes follow from the frame lengths; check every entry against the A/52 rule.
constexpr bool crc1SizesFollowLengths() {
  for (int c = 0; c < 19; ++c) {
    const int32_t lengths[4] = {bitrates[19 + c], bitrates[38 + c], bitrates[57 + c], bitrates[38 + c] + 1};
    for (int row = 0; row < 4; ++row) {
      const int32_t n = lengths[row];
      if (crc1_sizes[19 * row + c] != (n >> 1) + (n >> 3)) return false;
    }
  }
  return true;
}
static_assert(crc1SizesFollowLengths(), "crc1_sizes must be the 5/8 sizes of the frame lengths");
static_assert(sizeLookup(2, 37).words * 2 == kMaxFrameBytes, "longest frame: 32 kHz, 640 kbit/s");
static_assert(sizeLookup(1, 1).words == 70 && sizeLookup(1, 1).crc1Words == 43, "44.1 kHz odd code");

// The bytes the stream's buffer already holds, in the order getc returns them. With glibc
// they are [_IO_read_ptr, _IO_read_end) of the FILE, the span its getc macro reads from, so
// scanning them and moving _IO_read_ptr forward leaves the stream exactly as reading them
// one by one with getc would. Elsewhere the span is empty and every byte comes from getc.
struct Buffered {
  const uint8_t* data;
  size_t size;
};

Buffered buffered(FILE* file) {
#if defined(__GLIBC__)
  const std::ptrdiff_t n = file->_IO_read_end - file->_IO_read_ptr;
  if (file->_IO_read_ptr != nullptr && n > 0)
    return {reinterpret_cast<const uint8_t*>(file->_IO_read_ptr), static_cast<size_t>(n)};
#else
  (void)file;
#endif
  return {nullptr, 0};
}

// The offset of the next byte getc returns, as ftello gives it. With glibc it is the offset
// the stream keeps for the end of its buffered bytes (_offset, kept by every read and seek)
// less the bytes still buffered, without ftello's lock and its system call; elsewhere, and
// whenever glibc has no such offset or reads bytes pushed back by ungetc, it is ftello's.
int64_t streamOffset(FILE* file) {
#if defined(__GLIBC__)
  constexpr int kInBackup = 0x100;  // glibc's _IO_IN_BACKUP: reading bytes pushed back
  if (file->_offset >= 0 && (file->_flags & kInBackup) == 0 && file->_IO_read_ptr != nullptr &&
      file->_IO_write_ptr <= file->_IO_write_base)
    return static_cast<int64_t>(file->_offset) - (file->_IO_read_end - file->_IO_read_ptr);
#endif
  const off_t at = ftello(file);
  return at < 0 ? 0 : static_cast<int64_t>(at);
}

bool endedOrFailed(FILE* file) {
#if defined(__GLIBC__)
  return feof_unlocked(file) || ferror_unlocked(file);
#else
  return feof(file) || ferror(file);
#endif
}

// Takes n <= buffered(file).size bytes out of the buffer, as n calls of getc would.
void consume(FILE* file, size_t n) {
#if defined(__GLIBC__)
  file->_IO_read_ptr += n;
#else
  (void)file;
  (void)n;
#endif
}

// Bytes for the sync search, with the three header bytes of a rejected sync word handed back
// so that the search resumes right behind that sync word. Tracks the input offset of the
// next byte it returns. EOF from get() means the input ended or failed (feof or ferror).
struct ByteSource {
  FILE* file;
  int64_t pos;
  uint8_t pending[3] = {0, 0, 0};
  int pendingCount = 0;
  int pendingNext = 0;

  int get() {
    int b;
    if (pendingNext < pendingCount) {
      b = pending[pendingNext++];
    } else {
      b = getc_unlocked(file);
      if (b == EOF) return EOF;
    }
    ++pos;
    return b;
  }
  // Drops the buffered bytes ahead of the next 0x0B, which is then the next byte get()
  // returns; none of them could begin a sync word.
  void skipToSyncByte() {
    if (pendingNext < pendingCount) return;
    const Buffered b = buffered(file);
    if (b.size == 0 || b.data[0] == 0x0B) return;  // the usual case: a frame follows a frame
    const void* hit = std::memchr(b.data, 0x0B, b.size);
    const size_t n = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - b.data) : b.size;
    consume(file, n);
    pos += static_cast<int64_t>(n);
  }
  void handBack(uint8_t h0, uint8_t h1, uint8_t h2) {
    pending[0] = h0;
    pending[1] = h1;
    pending[2] = h2;
    pendingCount = 3;
    pendingNext = 0;
    pos -= 3;
  }
};

struct Header {
  bool found;
  int64_t filePos;
  uint8_t bytes[5];  // sync word, crc1, byte 4
  FrameSizes sizes;
};

// Searches for the next sync word 0x0B 0x77 with a valid byte 4. A byte read as the second
// byte of a candidate is never taken as a first sync byte (0x0B 0x0B 0x77 is no sync word).
Header findHeader(FILE* input) {
  Header h{};
  if (endedOrFailed(input)) return h;
  ByteSource src{input, streamOffset(input)};
  for (;;) {
    src.skipToSyncByte();
    const int first = src.get();
    if (first == EOF) return h;
    if (first != 0x0B) continue;
    const int64_t at = src.pos - 1;
    const int second = src.get();
    if (second == EOF) return h;
    if (second != 0x77) continue;
    const int h0 = src.get();
    const int h1 = src.get();
    const int h2 = src.get();
    if (h2 == EOF) return h;  // fewer than three header bytes left: no frame
    const FrameSizes sizes = sizeLookup(static_cast<uint32_t>(h2) >> 6, static_cast<uint32_t>(h2) & 0x3F);
    if (sizes.words == 0) {
      src.handBack(static_cast<uint8_t>(h0), static_cast<uint8_t>(h1), static_cast<uint8_t>(h2));
      continue;
    }
    h.found = true;
    h.filePos = at;
    h.bytes[0] = 0x0B;
    h.bytes[1] = 0x77;
    h.bytes[2] = static_cast<uint8_t>(h0);
    h.bytes[3] = static_cast<uint8_t>(h1);
    h.bytes[4] = static_cast<uint8_t>(h2);
    h.sizes = sizes;
    return h;
  }
}

size_t bodyBytes(const Header& h) { return static_cast<size_t>(h.sizes.words) * 2 - sizeof h.bytes; }

// Reads the frame behind its five header bytes into dest and zero-fills what the input no
// longer holds, so that a frame cut short is complete in the buffer and carries no bytes of
// an earlier frame. A body the stream's buffer holds whole is copied from it, as fread would.
void readBody(FILE* input, const Header& h, uint8_t* dest) {
  std::memcpy(dest, h.bytes, sizeof h.bytes);
  const size_t rest = bodyBytes(h);
  const Buffered b = buffered(input);
  if (b.size >= rest) {
    std::memcpy(dest + sizeof h.bytes, b.data, rest);
    consume(input, rest);
    return;
  }
  const size_t got = std::fread(dest + sizeof h.bytes, 1, rest, input);
  if (got < rest) std::memset(dest + sizeof h.bytes + got, 0, rest - got);
}

ac3FrameInfo recordOf(const Header& h) { return headerRecord(h.bytes, h.filePos); }

// crc2: the CRC of bytes 2w to 2F - 3, the last 3/8 of the frame less the crc2 word.
uint32_t crc2Of(const uint8_t* frame, FrameSizes sizes) {
  return ac3_crc(frame + 2 * sizes.crc1Words, 2 * (sizes.words - sizes.crc1Words) - 2, 0);
}

// x^-16 modulo the generator: turns the CRC of a span ending in its own check word back
// into the difference between the stored and the computed word.
constexpr uint32_t kInverseX16 = powPoly(kInverseX, 16, kCrcPoly);

}  // namespace

ac3FrameInfo headerRecord(const uint8_t* header, int64_t at) {
  ac3FrameInfo fi;
  fi.sizeByte = header[4];
  fi.fscod = static_cast<uint8_t>(header[4] >> 6);
  fi.frmsizecod = static_cast<uint8_t>(header[4] & 0x3F);
  fi.crc1 = (static_cast<uint32_t>(header[2]) << 8) | header[3];
  fi.filePos = at;
  fi.frameSize = sizeLookup(fi.fscod, fi.frmsizecod).words;
  return fi;
}

bool checkWordsPass(const uint8_t* frame, FrameSizes sizes) {
  return ac3_crc(frame + 2, 2 * sizes.crc1Words - 2, 0) == 0 &&
         ac3_crc(frame + 2 * sizes.crc1Words, 2 * (sizes.words - sizes.crc1Words), 0) == 0;
}

ac3FrameInfo getNextAC3Frame(FILE* input, uint8_t* dest) {
  const Header h = findHeader(input);
  if (!h.found) return ac3FrameInfo{};
  readBody(input, h, dest);
  ac3FrameInfo fi = recordOf(h);
  const int32_t n = 2 * h.sizes.words;
  const int32_t w = h.sizes.crc1Words;
  fi.crc2 = (static_cast<uint32_t>(dest[n - 2]) << 8) | dest[n - 1];
  fi.auxFlag = dest[n - 3] & 0x02;
  // Each span ends in (crc1) or is followed by (crc2) its stored word, so its CRC is zero
  // exactly when the stored word is the computed one; otherwise it is their difference
  // times a power of x, which gives the computed word. One pass over the frame either way.
  const uint32_t r1 = ac3_crc(dest + 2, 2 * w - 2, 0);
  const uint32_t r2 = ac3_crc(dest + 2 * w, n - 2 * w, 0);
  fi.crc1Calc = r1 == 0 ? fi.crc1 : fi.crc1 ^ mul_poly(r1, pow_poly(kInverseX, 16u * static_cast<uint32_t>(w) - 16u, kCrcPoly), kCrcPoly);
  fi.crc2Calc = r2 == 0 ? fi.crc2 : fi.crc2 ^ mul_poly(r2, kInverseX16, kCrcPoly);
  return fi;
}

ac3FrameInfo skipNextAC3Frame(FILE* input, uint8_t* scratch) {
  const Header h = findHeader(input);
  if (!h.found) return ac3FrameInfo{};
  // A body the stream's buffer holds is passed over in place; the rest is read as before.
  const size_t rest = bodyBytes(h);
  if (buffered(input).size >= rest) {
    consume(input, rest);
  } else {
    readBody(input, h, scratch);
  }
  return recordOf(h);
}

int patchFrame(ac3FrameInfo* fi, uint8_t* frame, ac3FrameInfo newFrame) {
  if (fi->auxFlag != 0) return -1;
  // Byte 4 is written whole, fscod included, while the check words follow the frame's own
  // rate: a target of another sample rate (a damaged header as the peak) would label the
  // frame with a rate its length and check words do not have.
  if ((newFrame.sizeByte >> 6) != fi->fscod) return -1;
  const int32_t n = 2 * fi->frameSize;
  const int32_t m = 2 * newFrame.frameSize;
  if (m < n) return -1;
  // Same sample rate, so the 5/8 boundary is the target's own frame's.
  const FrameSizes lookup = sizeLookup(fi->fscod, newFrame.frmsizecod);
  if (lookup.words == 0 || n < 6 || m > kMaxFrameBytes) return -1;  // not a frame the reader returns
  const FrameSizes sizes{newFrame.frameSize, lookup.crc1Words};
  if (m > n) {
    // Every bit ahead of crc2 stays where the decoder reads it, the third-last byte with
    // the last audio bits included. The zero words go behind it; the new third-last byte
    // carries crcrsv and a clear auxdatae.
    const uint8_t crcrsv = frame[n - 3] & 0x01;
    std::memset(frame + n - 2, 0, static_cast<size_t>(m - 4 - (n - 2) + 1));
    frame[m - 3] = crcrsv;
  }
  frame[4] = newFrame.sizeByte;
  fi->frameSize = newFrame.frameSize;
  fi->frmsizecod = newFrame.frmsizecod;
  fi->crc1Calc = ac3_crc1_word(frame, sizes.crc1Words);
  fi->crc2Calc = crc2Of(frame, sizes);
  frame[2] = static_cast<uint8_t>(fi->crc1Calc >> 8);
  frame[3] = static_cast<uint8_t>(fi->crc1Calc & 0xFF);
  frame[m - 2] = static_cast<uint8_t>(fi->crc2Calc >> 8);
  frame[m - 1] = static_cast<uint8_t>(fi->crc2Calc & 0xFF);
  fi->crc1 = fi->crc1Calc;
  fi->crc2 = fi->crc2Calc;
  return 0;
}

}  // namespace zaltrin
