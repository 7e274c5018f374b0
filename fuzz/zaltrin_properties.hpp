// What every zaltrin repair must give, whatever the input, checked from the input and output
// bytes alone: the frames are found in the input by a plain model of the sync search, and the
// output is split into frames by its own headers. Shared by the fuzz target and the tests of
// its findings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crc.hpp"
#include "frame.hpp"
#include "silence.hpp"

namespace zaltrin_properties {

using zaltrin::FrameSizes;
using zaltrin::sizeLookup;

// One frame of the input as the sync search finds it.
struct InputFrame {
  size_t pos;      // offset of the sync word
  uint8_t byte4;   // fscod and frmsizecod
  int32_t length;  // bytes, from the table
  bool intact;     // both check words pass (a frame cut short is zero-filled first)
};

inline FrameSizes sizesOf(uint8_t byte4) { return sizeLookup(byte4 >> 6, byte4 & 0x3F); }

// Both check words of the frame at f, with the 5/8 boundary and the length of its own byte 4:
// the CRC over bytes 2 to 2w - 1 and over bytes 2w to the end, each with its check word, is 0.
inline bool checkWordsPass(const uint8_t* f) {
  const FrameSizes z = sizesOf(f[4]);
  return z.words != 0 && zaltrin::ac3_crc(f + 2, 2 * z.crc1Words - 2, 0) == 0 &&
         zaltrin::ac3_crc(f + 2 * z.crc1Words, 2 * (z.words - z.crc1Words), 0) == 0;
}

// The sync search: 0x0B 0x77 and three more header bytes whose byte 4 has a table entry. A
// byte read as the second byte of a candidate is not a first byte; a sync word without a
// table entry is skipped and the search goes on behind it; fewer than three header bytes
// at the end are no frame. The next search starts behind the frame's table length.
inline std::vector<InputFrame> findFrames(const uint8_t* data, size_t size) {
  std::vector<InputFrame> frames;
  uint8_t frame[zaltrin::kMaxFrameBytes];
  size_t i = 0;
  while (i < size) {
    if (data[i] != 0x0B) {
      ++i;
      continue;
    }
    if (i + 1 >= size) break;
    if (data[i + 1] != 0x77) {
      i += 2;
      continue;
    }
    if (i + 4 >= size) break;
    const FrameSizes z = sizesOf(data[i + 4]);
    if (z.words == 0) {
      i += 2;
      continue;
    }
    const size_t length = static_cast<size_t>(2 * z.words);
    bool intact;
    if (size - i >= length) {
      intact = checkWordsPass(data + i);
    } else {
      std::memcpy(frame, data + i, size - i);
      std::memset(frame + (size - i), 0, length - (size - i));
      intact = checkWordsPass(frame);
    }
    frames.push_back({i, data[i + 4], static_cast<int32_t>(length), intact});
    i += length;
  }
  return frames;
}

// Stereo silence bodies end at byte 213, 3/2 + LFE bodies at byte 519; a shorter frame gets
// the start of the stored 128 kbit/s frame and stays broken.
inline bool tooShortForSilence(uint8_t byte4, int32_t length) {
  const int32_t kbps = zaltrin::bitrates[(byte4 & 0x3F) >> 1];
  return length < (kbps >= 320 ? 519 : 213) + 3;
}

// True when out[from, to) equals the input frame at r (`have` bytes of it in the input, the
// rest zero as the reader fills it).
inline bool sameBytes(const uint8_t* out, const uint8_t* r, size_t have, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (out[i] != (i < have ? r[i] : 0)) return false;
  return true;
}

inline std::string describe(const char* what, size_t k, const InputFrame& f, size_t outPos) {
  char line[200];
  std::snprintf(line, sizeof line, "frame %zu (input offset %zu, byte 4 0x%02X, %s), output offset %zu: %s", k + 1,
                f.pos, f.byte4, f.intact ? "intact" : "damaged", outPos, what);
  return line;
}

// Checks the output of the default repair of `input`. Returns an empty string when every
// property holds, else what failed first:
// - the output is whole frames back to back, each with a sync word and a table length, one
//   for each frame of the input, in order;
// - every frame passes both check words with the boundary of its own header and carries the
//   sample rate of the input frame it came from, except the silence of a damaged frame too
//   short for a body, which is the start of the stored 128 kbit/s frame at the frame's length;
// - an intact frame keeps its bytes: all of them at the peak's code, and below it every byte
//   but crc1, byte 4 and the crc2 word when it is patched;
// - a damaged frame never comes out as it went in.
inline std::string checkDefaultRepair(const uint8_t* in, size_t inSize, const uint8_t* out, size_t outSize) {
  const std::vector<InputFrame> frames = findFrames(in, inSize);
  uint8_t peakCode = 0;
  for (const InputFrame& f : frames)
    if ((f.byte4 & 0x3F) > peakCode) peakCode = f.byte4 & 0x3F;
  const zaltrin::StoredFrame stored128 = zaltrin::storedSilenceFor(128);

  size_t o = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    const InputFrame& f = frames[k];
    const uint8_t* w = out + o;
    if (outSize - o < 5 || w[0] != 0x0B || w[1] != 0x77)
      return describe("no sync word and header in the output", k, f, o);
    const FrameSizes z = sizesOf(w[4]);
    const size_t length = static_cast<size_t>(2 * z.words);
    size_t written = 0;
    if (z.words != 0 && outSize - o >= length && checkWordsPass(w)) {
      if ((w[4] >> 6) != (f.byte4 >> 6)) return describe("written at another sample rate", k, f, o);
      written = length;
    } else if (!f.intact && tooShortForSilence(f.byte4, f.length) && outSize - o >= static_cast<size_t>(f.length) &&
               std::memcmp(w, stored128.data, static_cast<size_t>(f.length)) == 0) {
      written = static_cast<size_t>(f.length);
    } else {
      return describe(z.words == 0 ? "no table entry for byte 4" : outSize - o < length ? "cut short"
                                                                                         : "check words fail",
                      k, f, o);
    }
    const uint8_t* r = in + f.pos;
    const size_t have = inSize - f.pos;
    if (f.intact) {
      const size_t n = static_cast<size_t>(f.length);
      if (written < n) return describe("intact frame written shorter", k, f, o);
      const bool unchanged = written == n && sameBytes(w, r, have, 0, n);
      if ((f.byte4 & 0x3F) == peakCode && !unchanged)
        return describe("intact frame at the peak's code not written as it came", k, f, o);
      // Below the peak a frame is patched to the peak's code (grown, or of the same length for
      // the other code of one bit rate); the stream bits stay where the decoder reads them:
      // everything but crc1, byte 4 and the last two bytes (the crc2 word of the shorter frame).
      if (!unchanged && (!sameBytes(w, r, have, 0, 2) || !sameBytes(w, r, have, 5, n - 2)))
        return describe("patched frame moved stream bits", k, f, o);
    } else if (written == static_cast<size_t>(f.length) && sameBytes(w, r, have, 0, written)) {
      return describe("damaged frame written as it came", k, f, o);
    }
    o += written;
  }
  if (o != outSize) {
    char line[120];
    std::snprintf(line, sizeof line, "%zu bytes behind the last of %zu frames in the output", outSize - o,
                  frames.size());
    return line;
  }
  return {};
}

// ---- the checks ahead of the repair: E-AC-3 and the byte order ----

// Byte i of the input read in one byte order: swap 0 as stored, 1 with each pair at offsets
// 2k and 2k + 1 exchanged (then an odd last byte is not part of the stream).
struct View {
  const uint8_t* data;
  size_t size;
  size_t swap;
  uint8_t at(size_t i) const { return data[i ^ swap]; }
};

inline View viewOf(const uint8_t* data, size_t size, size_t swap) { return {data, swap ? size & ~size_t{1} : size, swap}; }

// A sync word at p with an E-AC-3 bsid (11 to 16) in byte 5.
inline bool eac3SyncAt(const View& v, size_t p) {
  return p + 6 <= v.size && v.at(p) == 0x0B && v.at(p + 1) == 0x77 && (v.at(p + 5) >> 3) >= 11 &&
         (v.at(p + 5) >> 3) <= 16;
}

// Two E-AC-3 sync words, the second at the distance the first one's frmsiz gives.
inline bool eac3ChainAt(const View& v, size_t p) {
  return eac3SyncAt(v, p) && eac3SyncAt(v, p + 2 * ((static_cast<size_t>(v.at(p + 2) & 0x07) << 8 | v.at(p + 3)) + 1));
}

// An AC-3 frame at p that lies whole in the view and passes both check words.
inline bool intactFrameAt(const View& v, size_t p) {
  if (p + 5 > v.size || v.at(p) != 0x0B || v.at(p + 1) != 0x77) return false;
  const size_t n = static_cast<size_t>(2 * sizesOf(v.at(p + 4)).words);
  if (n == 0 || p + n > v.size) return false;
  if (v.swap == 0) return checkWordsPass(v.data + p);
  uint8_t frame[zaltrin::kMaxFrameBytes];
  for (size_t i = 0; i < n; ++i) frame[i] = v.at(p + i);
  return checkWordsPass(frame);
}

// What the checks ahead of the repair must find: E-AC-3 refused (Eac3), or the byte order.
enum class Holds { Eac3, MaybeEac3Normal, MaybeEac3Swapped, Normal, Swapped };

// What the input holds. Until the first intact frame from the start (a frame at offset p in
// normal order comes before one at p - 1 or p + 1 in swapped order whose sync word shares the
// 0x0B), every sync word in both orders is looked at: an E-AC-3 chain there must be refused.
// Behind it the program follows the stream frame by frame by rules of its own (a dependent
// substream behind AC-3 frames is E-AC-3 too, sync words inside frames are not), so there
// a refusal is only allowed, where an E-AC-3 sync word stands in the stream's order. Without
// an intact frame the order is Normal.
inline Holds whatInputHolds(const uint8_t* data, size_t size) {
  const View views[2] = {viewOf(data, size, 0), viewOf(data, size, 1)};
  for (size_t r = 0; r < size; ++r) {
    if (data[r] != 0x0B) continue;
    for (size_t swap = 0; swap < 2; ++swap) {
      const View& v = views[swap];
      const size_t p = r ^ swap;
      if (p + 1 >= v.size || v.at(p + 1) != 0x77) continue;
      if (eac3ChainAt(v, p)) return Holds::Eac3;
      if (!intactFrameAt(v, p)) continue;
      for (size_t q = p; q < v.size; ++q)
        if (eac3SyncAt(v, q)) return swap ? Holds::MaybeEac3Swapped : Holds::MaybeEac3Normal;
      return swap ? Holds::Swapped : Holds::Normal;
    }
  }
  return Holds::Normal;
}

// True when a sync word with a table entry of another sample rate than frame f's begins in
// front of f and its header's length spans f.
inline bool spannedByOtherRate(const uint8_t* in, const InputFrame& f) {
  const size_t from = f.pos > static_cast<size_t>(zaltrin::kMaxFrameBytes) ? f.pos - zaltrin::kMaxFrameBytes : 0;
  for (size_t p = from; p < f.pos; ++p) {
    if (in[p] != 0x0B || in[p + 1] != 0x77) continue;
    const uint8_t byte4 = in[p + 4];
    if (sizesOf(byte4).words != 0 && (byte4 >> 6) != (f.byte4 >> 6) && p + 2 * sizesOf(byte4).words > f.pos)
      return true;
  }
  return false;
}

// Checks the output of the --robust repair of `input`. Returns an empty string when every
// property holds, else what failed first:
// - the output is whole frames back to back, each with a sync word and the table length of its
//   own byte 4, and every one passes both check words with the boundary of its own header,
//   whatever the input (silence is built for any length there);
// - every intact frame that the classic sync search finds in the input (whole in the input)
//   comes out, in order: as it came, or patched with its stream bits in place. Except where
//   a header of another sample rate spans it: a damaged frame ends only at an intact frame of
//   its own header's sample rate, so a frame of another rate is lost inside it.
inline std::string checkRobustRepair(const uint8_t* in, size_t inSize, const uint8_t* out, size_t outSize) {
  struct OutFrame {
    size_t pos;
    size_t length;
  };
  std::vector<OutFrame> written;
  for (size_t o = 0; o < outSize;) {
    const uint8_t* w = out + o;
    char line[120];
    const FrameSizes z = outSize - o >= 5 ? sizesOf(w[4]) : FrameSizes{0, 0};
    const size_t length = static_cast<size_t>(2 * z.words);
    const char* what = outSize - o < 5 || w[0] != 0x0B || w[1] != 0x77 ? "no sync word and header"
                       : z.words == 0                                  ? "no table entry for byte 4"
                       : outSize - o < length                          ? "cut short"
                       : !checkWordsPass(w)                            ? "check words fail"
                                                                       : nullptr;
    if (what != nullptr) {
      std::snprintf(line, sizeof line, "output frame %zu at offset %zu: %s", written.size() + 1, o, what);
      return line;
    }
    written.push_back({o, length});
    o += length;
  }
  size_t next = 0;  // the first output frame not yet matched
  const std::vector<InputFrame> frames = findFrames(in, inSize);
  for (size_t k = 0; k < frames.size(); ++k) {
    const InputFrame& f = frames[k];
    const size_t n = static_cast<size_t>(f.length);
    if (!f.intact || f.pos + n > inSize || spannedByOtherRate(in, f)) continue;
    const uint8_t* r = in + f.pos;
    bool found = false;
    for (; next < written.size() && !found; ++next) {
      const uint8_t* b = out + written[next].pos;
      const size_t length = written[next].length;
      found = (length == n && std::memcmp(b, r, n) == 0) ||
              (length >= n && (b[4] >> 6) == (f.byte4 >> 6) && sameBytes(b, r, n, 0, 2) && sameBytes(b, r, n, 5, n - 2));
    }
    if (!found) return describe("intact frame missing from the output", k, f, outSize);
  }
  return {};
}

// Checks the output of the E-AC-3 repair (AC-3 frames among it or not): whole frames back to
// back, each an AC-3 frame passing both check words by its own byte 4, or an Annex E frame
// (bsid 11 to 16) of its own frmsiz whose CRC over the frame behind the sync word is 0.
inline std::string checkEac3Repair(const uint8_t*, size_t, const uint8_t* out, size_t outSize) {
  size_t frames = 0;
  for (size_t o = 0; o < outSize; ++frames) {
    const uint8_t* w = out + o;
    const bool header = outSize - o >= 6 && w[0] == 0x0B && w[1] == 0x77;
    const bool annexE = header && (w[5] >> 3) >= 11;
    const size_t length = !header ? 0
                          : annexE ? 2 * ((static_cast<size_t>(w[2] & 0x07) << 8 | w[3]) + 1)
                                   : static_cast<size_t>(2 * sizesOf(w[4]).words);
    const char* what = !header                    ? "no sync word and header"
                       : length == 0              ? "no table entry for byte 4"
                       : outSize - o < length     ? "cut short"
                       : (w[5] >> 3) > 16         ? "bsid above 16"
                       : annexE ? (zaltrin::ac3_crc(w + 2, static_cast<int32_t>(length) - 2, 0) != 0 ? "CRC fails" : nullptr)
                                : (!checkWordsPass(w) ? "check words fail" : nullptr);
    if (what != nullptr) {
      char line[120];
      std::snprintf(line, sizeof line, "E-AC-3 output frame %zu at offset %zu: %s", frames + 1, o, what);
      return line;
    }
    o += length;
  }
  return {};
}

// Checks a whole run of the program, in the default mode or with --robust (`robust`): taken
// as E-AC-3 (`eac3`) as whatInputHolds allows, its output checked by checkEac3Repair; otherwise
// the output of the AC-3 repair. Each in the stream's own byte order: a swapped input and its
// output are checked with their pairs exchanged back.
inline std::string checkRun(const uint8_t* in, size_t inSize, bool robust, bool eac3, const uint8_t* out,
                            size_t outSize) {
  const auto checkRepair = eac3 ? checkEac3Repair : robust ? checkRobustRepair : checkDefaultRepair;
  const Holds holds = whatInputHolds(in, inSize);
  const bool mayBeEac3 = holds == Holds::Eac3 || holds == Holds::MaybeEac3Normal || holds == Holds::MaybeEac3Swapped;
  if (eac3 && !mayBeEac3) return "taken as E-AC-3 without an E-AC-3 sync word in the stream";
  if (!eac3 && holds == Holds::Eac3) return "E-AC-3 chain in front of the first intact frame not taken as E-AC-3";
  // An E-AC-3 chain is found in either order: its order is not known here, and the output
  // holds frames in one of them.
  if (eac3 && holds == Holds::Eac3) {
    const std::string normal = checkRepair(in, inSize, out, outSize);
    if (normal.empty() || outSize % 2 != 0) return normal;
    std::vector<uint8_t> output(outSize);
    for (size_t i = 0; i < output.size(); ++i) output[i] = out[i ^ 1];
    return checkRepair(nullptr, 0, output.data(), output.size()).empty() ? std::string() : normal;
  }
  if (holds == Holds::Normal || holds == Holds::MaybeEac3Normal) return checkRepair(in, inSize, out, outSize);
  if (outSize % 2 != 0) return "odd output length for a swapped stream";
  std::vector<uint8_t> input(inSize & ~size_t{1});
  std::vector<uint8_t> output(outSize);
  for (size_t i = 0; i < input.size(); ++i) input[i] = in[i ^ 1];
  for (size_t i = 0; i < output.size(); ++i) output[i] = out[i ^ 1];
  const std::string failure = checkRepair(input.data(), input.size(), output.data(), output.size());
  return failure.empty() ? failure : "swapped stream: " + failure;
}

}  // namespace zaltrin_properties
