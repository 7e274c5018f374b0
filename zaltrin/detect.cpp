#include "detect.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "crc.hpp"
#include "fd.hpp"
#include "frame.hpp"
#include "mp2.hpp"

namespace zaltrin {

namespace {

static_assert(kInspectLookahead >= 2 * 2048 + 6 && kInspectLookahead >= static_cast<size_t>(kMaxFrameBytes) &&
                  kInspectLookahead % 2 == 0,
              "a candidate's bytes must all be in the block");

// Byte i of the block in the order `swap` gives (0: as stored, 1: pairs exchanged); the
// block starts at an even file offset, so pair partners are i and i ^ 1.
inline uint8_t byteAt(const uint8_t* block, size_t i, size_t swap) { return block[i ^ swap]; }

bool eac3SyncAt(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (p + 6 > len || byteAt(block, p, swap) != 0x0B || byteAt(block, p + 1, swap) != 0x77) return false;
  const unsigned bsid = byteAt(block, p + 5, swap) >> 3;
  return bsid >= 11 && bsid <= 16;
}

size_t eac3FrameBytes(const uint8_t* block, size_t p, size_t swap) {
  const size_t frmsiz = (static_cast<size_t>(byteAt(block, p + 2, swap) & 0x07) << 8) | byteAt(block, p + 3, swap);
  return 2 * (frmsiz + 1);
}

bool eac3ChainIn(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (!eac3SyncAt(block, len, p, swap)) return false;
  return eac3SyncAt(block, len, p + eac3FrameBytes(block, p, swap), swap);
}

// Where the E-AC-3 frame at p ends when another sync word (of any bsid) stands there; 0 when
// p holds no E-AC-3 sync word or nothing follows it at its length.
size_t eac3FrameEnd(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (!eac3SyncAt(block, len, p, swap)) return 0;
  const size_t end = p + eac3FrameBytes(block, p, swap);
  if (end + 1 >= len || byteAt(block, end, swap) != 0x0B || byteAt(block, end + 1, swap) != 0x77) return 0;
  return end;
}

bool intactIn(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (p + 5 > len || byteAt(block, p, swap) != 0x0B || byteAt(block, p + 1, swap) != 0x77) return false;
  const uint8_t sizeByte = byteAt(block, p + 4, swap);
  const FrameSizes sizes = sizeLookup(sizeByte >> 6, sizeByte & 0x3F);
  const size_t n = 2 * static_cast<size_t>(sizes.words);
  if (sizes.words == 0 || p + n > len) return false;
  const uint8_t* frame = block + p;
  uint8_t exchanged[kMaxFrameBytes];  // the caller's own: two inspections may run at once
  if (swap) {
    for (size_t i = 0; i < n; ++i) exchanged[i] = byteAt(block, p + i, swap);
    frame = exchanged;
  }
  // A check word stored in place makes the CRC over its region zero.
  const int32_t w2 = 2 * sizes.crc1Words;
  return ac3_crc(frame + 2, w2 - 2, 0) == 0 && ac3_crc(frame + w2, static_cast<int32_t>(n) - w2, 0) == 0;
}


// The first sync word at or after `from` (and before `limit`, which is even) in the order
// `swap` gives; `limit` when there is none.
size_t nextSyncWord(const uint8_t* view, size_t from, size_t limit, size_t viewLen, size_t swap) {
  size_t r = swap ? from & ~size_t{1} : from;
  while (r < limit) {
    const void* hit = std::memchr(view + r, 0x0B, limit - r);
    if (!hit) break;
    r = static_cast<size_t>(static_cast<const uint8_t*>(hit) - view);
    const size_t p = r ^ swap;
    if (p >= from && p + 1 < viewLen && byteAt(view, p + 1, swap) == 0x77) return p;
    ++r;
  }
  return limit;
}

}  // namespace

int transportStreamPitch(const uint8_t* bytes, size_t n) {
  for (const int pitch : kTransportPitches) {
    const size_t p = static_cast<size_t>(pitch);
    for (size_t first = 0; first < p && first < n; ++first) {
      size_t packets = 0;
      for (size_t at = first; at < n && packets < kTransportPackets && bytes[at] == 0x47; at += p) ++packets;
      const size_t whole = (n - first + p - 1) / p;  // sync bytes that lie in bytes[0, n)
      if (packets < 3 || packets < std::min<size_t>(whole, kTransportPackets)) continue;
      // AC-3 frames of this length, in either byte order: a sync word at one offset of every pitch.
      bool ac3 = false;
      for (size_t s = 0; s + 1 < p && s + 1 < n && !ac3; ++s) {
        size_t words = 0;
        for (size_t at = s; at + 1 < n && words < packets; at += p) {
          const bool sync = (bytes[at] == 0x0B && bytes[at + 1] == 0x77) || (bytes[at] == 0x77 && bytes[at + 1] == 0x0B);
          if (!sync) break;
          ++words;
        }
        ac3 = words >= packets;
      }
      if (!ac3) return pitch;
    }
  }
  return 0;
}

bool intactAC3FrameAt(const uint8_t* view, size_t len, size_t p) { return intactIn(view, len, p, 0); }
bool eac3ChainAt(const uint8_t* view, size_t len, size_t p) { return eac3ChainIn(view, len, p, 0); }

// Two phases. Until the first intact frame, every sync word in both orders is tested. From
// that frame on, the stream is walked frame by frame in its order, as a decoder follows it:
// a sync word's AC-3 frame length (where byte 4 has one) leads to the next, so that sync
// words inside the audio data of frames, which are random bytes, are not taken for E-AC-3
// (two such random sync words at the right distance turn up about once in 110 GiB of data
// in each byte order).
void inspectBlock(StreamWalk& walk, const uint8_t* view, int64_t begin, size_t limit, size_t avail) {
  if (walk.done) return;
  StreamCheck& check = walk.check;
  size_t next = static_cast<size_t>(walk.next - begin);
  // In swapped order the stream ends at the last whole pair.
  const size_t viewLens[2] = {avail, avail & ~size_t{1}};
  const auto refuse = [&walk]() {
    walk.check.holdsEac3 = true;
    walk.done = true;
  };
  while (!walk.orderFound && next < limit) {
    const void* hit = std::memchr(view + next, 0x0B, limit - next);
    if (!hit) {
      next = limit;
      break;
    }
    const size_t r = static_cast<size_t>(static_cast<const uint8_t*>(hit) - view);
    // The 0x0B at r opens a sync word at r in stored order, at r ^ 1 in swapped order.
    for (size_t order = 0; order < 2 && !walk.orderFound; ++order) {
      const size_t p = r ^ order;
      if (p + 1 >= viewLens[order] || byteAt(view, p + 1, order) != 0x77) continue;
      if (eac3ChainIn(view, viewLens[order], p, order)) return refuse();
      if (intactIn(view, viewLens[order], p, order)) {
        walk.orderFound = true;
        walk.swap = order;
        check.order = order ? ByteOrder::Swapped : ByteOrder::Normal;
        next = p;  // the walk starts with this frame
      }
    }
    if (!walk.orderFound) next = r + 1;
  }
  const size_t swap = walk.swap;
  while (walk.orderFound && next < limit) {
    const size_t p = nextSyncWord(view, next, limit, viewLens[swap], swap);
    if (p >= limit) {
      next = limit;
      break;
    }
    if (eac3ChainIn(view, viewLens[swap], p, swap)) return refuse();
    // An E-AC-3 dependent substream rides behind each AC-3 frame: its sync word stands
    // exactly where the frame before it ends, and its own frmsiz leads exactly to the next
    // sync word. Seen twice, this is no damaged AC-3 header that happens to read so.
    const size_t eac3End = eac3FrameEnd(view, viewLens[swap], p, swap);
    if (eac3End != 0 && p == next) {
      if (++walk.dependentFrames >= 2) return refuse();
      next = eac3End;
      continue;
    }
    const uint8_t sizeByte = p + 4 < viewLens[swap] ? byteAt(view, p + 4, swap) : 0xFF;
    const FrameSizes sizes = sizeLookup(sizeByte >> 6, sizeByte & 0x3F);
    next = sizes.words != 0 ? p + 2 * static_cast<size_t>(sizes.words) : p + 2;
    // The walk waits on each header it reads; where frames of this length follow one another,
    // the header a few frames on is fetched meanwhile.
    const size_t ahead = p + 16 * 2 * static_cast<size_t>(sizes.words);
    if (ahead < viewLens[swap]) __builtin_prefetch(view + ahead);
  }
  walk.next = begin + static_cast<int64_t>(next);  // a frame skipped may end past the limit
}

namespace {

// ---- the signatures at the start of a file ----------------------------------------------

uint32_t be32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

bool tagAt(const uint8_t* bytes, size_t n, size_t at, const char* tag) {
  const size_t len = std::strlen(tag);
  return at + len <= n && std::memcmp(bytes + at, tag, len) == 0;
}

bool printable4cc(const uint8_t* b) {
  for (int i = 0; i < 4; ++i)
    if (b[i] < 0x20 || b[i] > 0x7E) return false;
  return true;
}

// ISO base media (ISO/IEC 14496-12): a box is a 32-bit size and a four-character type; size 1
// puts a 64-bit largesize behind the type, size 0 runs the box to the end of the file.
Container isoBaseMediaKind(const uint8_t* b, size_t n) {
  if (n < 16) return Container::None;
  const uint32_t size = be32(b);
  if (tagAt(b, n, 4, "ftyp")) {
    // major_brand, minor_version, then whole compatible_brands: 16 + 4k bytes.
    if (size < 16 || size > 4096 || (size - 16) % 4 != 0) return Container::None;
    if (tagAt(b, n, 8, "qt  ")) return Container::Mov;
    if (tagAt(b, n, 8, "M4A ") || tagAt(b, n, 8, "M4B ")) return Container::M4a;
    return Container::Mp4;
  }
  // Files of the first QuickTime writers open with their movie, their media data or padding.
  static const char* const kFirstBoxes[] = {"moov", "mdat", "free", "skip", "wide"};
  bool known = false;
  for (const char* type : kFirstBoxes) known = known || tagAt(b, n, 4, type);
  if (!known) return Container::None;
  if (size == 0) return tagAt(b, n, 4, "mdat") ? Container::Mov : Container::None;
  if (size == 1) return be32(b + 8) != 0 || be32(b + 12) >= 16 ? Container::Mov : Container::None;
  if (size < 8) return Container::None;
  // Where the next box's header is in view, its type is four printable characters.
  if (size_t{size} + 8 <= n && !printable4cc(b + size + 4)) return Container::None;
  return Container::Mov;
}

// An EBML variable-size integer at p: its length in bytes (1 to 8, from the leading zero bits
// of its first byte) and its value without the length marker; 0 bytes when it is invalid or
// does not end within n.
struct Vint {
  size_t bytes = 0;
  uint64_t value = 0;
};
Vint vintAt(const uint8_t* b, size_t n, size_t p) {
  Vint v;
  if (p >= n || b[p] == 0) return v;
  size_t len = 1;
  while (!(b[p] & (0x80 >> (len - 1)))) ++len;
  if (p + len > n) return v;
  v.value = b[p] & (0xFF >> len);
  for (size_t i = 1; i < len; ++i) v.value = v.value << 8 | b[p + i];
  v.bytes = len;
  return v;
}

// Matroska and WebM open with an EBML header element; its DocType child (ID 0x4282) says
// which. An EBML header whose children do not parse within the bytes read is Matroska.
Container ebmlKind(const uint8_t* b, size_t n) {
  if (!tagAt(b, n, 0, "\x1A\x45\xDF\xA3")) return Container::None;
  const Vint headerSize = vintAt(b, n, 4);
  if (headerSize.bytes == 0) return Container::None;
  const size_t begin = 4 + headerSize.bytes;
  const size_t end = static_cast<size_t>(std::min<uint64_t>(n, begin + headerSize.value));
  for (size_t p = begin; p < end;) {
    const Vint id = vintAt(b, end, p);  // the ID's value is compared with its marker bit cleared
    if (id.bytes == 0 || id.bytes > 4) break;
    const Vint size = vintAt(b, end, p + id.bytes);
    if (size.bytes == 0) break;
    const size_t data = p + id.bytes + size.bytes;
    if (id.bytes == 2 && id.value == 0x0282) {
      const bool webm = size.value == 4 && tagAt(b, end, data, "webm");
      return webm ? Container::WebM : Container::Matroska;
    }
    if (size.value > end - data) break;
    p = data + static_cast<size_t>(size.value);
  }
  return Container::Matroska;
}

// pack_start_code, then the marker bits of an MPEG-2 pack header ('01', and a marker bit in
// the SCR) or of an MPEG-1 one ('0010', and its first marker bit).
Container programStreamKind(const uint8_t* b, size_t n) {
  if (n < 5 || b[0] != 0x00 || b[1] != 0x00 || b[2] != 0x01 || b[3] != 0xBA) return Container::None;
  const bool mpeg2 = (b[4] & 0xC4) == 0x44;
  const bool mpeg1 = (b[4] & 0xF1) == 0x21;
  return mpeg2 || mpeg1 ? Container::ProgramStream : Container::None;
}

// A frame that an MPEG audio (ISO/IEC 11172-3, 13818-3, and the 2.5 extension) or an ADTS
// (ISO/IEC 13818-7) header at p begins: its length, its kind, and the header bits every frame
// of one stream repeats (version or ID, layer, protection, sampling frequency); length 0 when
// p holds no valid header.
struct AudioFrame {
  size_t bytes = 0;
  Container kind = Container::None;
  uint32_t fixedBits = 0;
};

// bitrate_index 1 to 14 in kbit/s; index 0 (free format) and 15 are not taken.
constexpr uint16_t kMpegAudioKbps[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},   // MPEG-1 Layer I
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // MPEG-1 Layer II
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},      // MPEG-1 Layer III
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},      // MPEG-2, 2.5 Layer I
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // MPEG-2, 2.5 Layer II
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};         // MPEG-2, 2.5 Layer III
// sampling_frequency 0 to 2 in Hz, by the version bits 0 to 3 (1 is reserved).
constexpr uint32_t kMpegAudioRates[4][3] = {
    {11025, 12000, 8000},   // MPEG-2.5
    {0, 0, 0},              // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000}}; // MPEG-1

AudioFrame audioFrameAt(const uint8_t* b, size_t n, size_t p) {
  AudioFrame f;
  if (p + 7 > n || b[p] != 0xFF || (b[p + 1] & 0xE0) != 0xE0) return f;
  const unsigned version = (b[p + 1] >> 3) & 3;  // 0 MPEG-2.5 (sync 0xFFE), 2 MPEG-2, 3 MPEG-1
  const unsigned layer = (b[p + 1] >> 1) & 3;    // 1 III, 2 II, 3 I; 0 with the sync 0xFFF is ADTS
  if (layer == 0) {
    if ((b[p + 1] & 0xF0) != 0xF0 || ((b[p + 2] >> 2) & 0x0F) > 12) return f;
    // frame_length, 13 bits, counts the header (7 bytes, 9 with its CRC).
    const size_t length = (static_cast<size_t>(b[p + 3] & 0x03) << 11) | size_t{b[p + 4]} << 3 | b[p + 5] >> 5;
    if (length < ((b[p + 1] & 1) ? 7u : 9u)) return f;
    f.bytes = length;
    f.kind = Container::Adts;
    f.fixedBits = uint32_t{b[p + 1]} << 8 | (b[p + 2] & 0xFC);  // ID, protection, profile, sampling index
    return f;
  }
  const unsigned bitrateIndex = b[p + 2] >> 4, rateIndex = (b[p + 2] >> 2) & 3, padding = (b[p + 2] >> 1) & 1;
  if (version == 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return f;
  const bool lowRate = version != 3;
  const uint32_t bitsPerSecond = 1000u * kMpegAudioKbps[lowRate][3 - layer][bitrateIndex];
  const uint32_t rate = kMpegAudioRates[version][rateIndex];
  // Layer I counts 4-byte slots of 384 samples; Layers II and III 1-byte slots of 1152 samples,
  // 576 in Layer III at the MPEG-2 rates.
  if (layer == 3) {
    f.bytes = 4 * (12 * bitsPerSecond / rate + padding);
    f.kind = Container::MpegAudioLayer1;
  } else {
    f.bytes = (layer == 1 && lowRate ? 72 : 144) * bitsPerSecond / rate + padding;
    f.kind = layer == 2 ? Container::MpegAudioLayer2 : Container::MpegAudioLayer3;
  }
  f.fixedBits = uint32_t{b[p + 1]} << 8 | (b[p + 2] & 0x0C);
  return f;
}

// Frames in a row from the start that make MPEG audio or ADTS: a sync word with valid fields
// comes by chance once in about 10^4 positions, three at the right distances once in 10^12.
constexpr int kAudioFramesInARow = 3;

Container audioFramesKind(const uint8_t* b, size_t n) {
  const AudioFrame first = audioFrameAt(b, n, 0);
  size_t p = 0;
  for (int i = 0; i < kAudioFramesInARow; ++i) {
    const AudioFrame f = audioFrameAt(b, n, p);
    if (f.bytes == 0 || f.kind != first.kind || f.fixedBits != first.fixedBits) return Container::None;
    p += f.bytes;
  }
  return first.kind;
}

// The tests behind any ID3v2 tag, in the order that tells them apart: each looks at byte 0.
Container signatureKind(const uint8_t* b, size_t n) {
  if (tagAt(b, n, 0, "RIFF") && tagAt(b, n, 8, "AVI ")) return Container::Avi;
  if ((tagAt(b, n, 0, "RIFF") || tagAt(b, n, 0, "RF64")) && tagAt(b, n, 8, "WAVE")) return Container::Wav;
  if (tagAt(b, n, 0, "FORM") && (tagAt(b, n, 8, "AIFF") || tagAt(b, n, 8, "AIFC"))) return Container::Aiff;
  // FLV version 1, its reserved flag bits clear, a DataOffset past its 9-byte header.
  if (tagAt(b, n, 0, "FLV\x01") && n >= 9 && (b[4] & 0xFA) == 0 && be32(b + 5) >= 9) return Container::Flv;
  if (tagAt(b, n, 0, "OggS") && n > 4 && b[4] == 0) return Container::Ogg;  // stream_structure_version 0
  if (tagAt(b, n, 0, "fLaC")) return Container::Flac;
  for (const auto test : {isoBaseMediaKind, ebmlKind, programStreamKind, audioFramesKind}) {
    const Container kind = test(b, n);
    if (kind != Container::None) return kind;
  }
  return Container::None;
}

struct ContainerText {
  const char* name;
  const char* format;
  bool holdsTracks;
};

// By Container, in its order.
constexpr ContainerText kContainerTexts[] = {
    {"no container", nullptr, false},                          // None
    {"an MP4 file (ISO base media)", "mp4", true},             // Mp4
    {"a QuickTime movie (MOV, ISO base media)", "mov", true},  // Mov
    {"an M4A file (ISO base media)", "m4a", true},             // M4a
    {"a Matroska file (MKV)", "matroska", true},               // Matroska
    {"a WebM file (Matroska)", "webm", true},                  // WebM
    {"an MPEG program stream (MPG, VOB)", "program stream", true},  // ProgramStream
    {"an AVI file", "avi", true},                              // Avi
    {"a WAV file", "wav", true},                               // Wav
    {"an FLV file", "flv", true},                              // Flv
    {"an Ogg file", "ogg", true},                              // Ogg
    {"a FLAC file", "flac", false},                            // Flac
    {"an AIFF file", "aiff", false},                           // Aiff
    {"an AAC file (ADTS)", "aac", false},                      // Adts
    {"an MPEG audio Layer I file (MP1)", "mp1", false},        // MpegAudioLayer1
    {"an MPEG audio Layer II file (MP2)", "mp2", false},       // MpegAudioLayer2
    {"an MPEG audio Layer III file (MP3)", "mp3", false},      // MpegAudioLayer3
};
static_assert(sizeof kContainerTexts / sizeof kContainerTexts[0] == static_cast<size_t>(Container::MpegAudioLayer3) + 1,
              "a text for every kind");

const ContainerText& textOf(Container kind) { return kContainerTexts[static_cast<size_t>(kind)]; }

}  // namespace

size_t id3v2TagBytes(const uint8_t* b, size_t n) {
  // "ID3", version and revision below 0xFF, flags, then the tag size in four 7-bit bytes.
  if (!tagAt(b, n, 0, "ID3") || n < 10 || b[3] == 0xFF || b[4] == 0xFF) return 0;
  size_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (b[i] & 0x80) return 0;
    size = size << 7 | b[i];
  }
  const bool footer = (b[5] & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

Container containerOf(const uint8_t* b, size_t n) {
  if (intactIn(b, n, 0, 0) || intactIn(b, n & ~size_t{1}, 0, 1)) return Container::None;
  const size_t tag = id3v2TagBytes(b, n);
  if (tag > 0) {
    if (tag >= n) return Container::None;
    const Container behind = audioFramesKind(b + tag, n - tag);
    if (behind != Container::None) return behind;
  }
  return signatureKind(b, n);
}

Container inputContainer(int fd) {
  uint8_t head[kContainerScanBytes];
  repair::ReadResult got = repair::preadFull(fd, head, sizeof head, 0);
  if (got.error != 0) return Container::None;
  const size_t tag = id3v2TagBytes(head, got.bytes);
  if (tag == 0 || tag + kContainerScanBytes <= got.bytes || got.bytes < sizeof head) return containerOf(head, got.bytes);
  // The frames behind a tag that ends beyond the bytes read, or too near their end.
  got = repair::preadFull(fd, head, sizeof head, static_cast<int64_t>(tag));
  if (got.error != 0) return Container::None;
  return audioFramesKind(head, got.bytes);
}

Mp2Start inputMp2Start(int fd) {
  Mp2Start start;
  uint8_t head[10];
  repair::ReadResult got = repair::preadFull(fd, head, sizeof head, 0);
  if (got.error != 0) return start;
  start.framesAt = static_cast<int64_t>(id3v2TagBytes(head, got.bytes));
  got = repair::preadFull(fd, head, kMp2HeaderBytes, start.framesAt);
  mp2Header h;
  start.repairable = got.error == 0 && got.bytes == static_cast<size_t>(kMp2HeaderBytes) &&
                     readMp2Header(head, &h) == mp2HeaderStatus::layer2;
  return start;
}

const char* containerName(Container kind) { return textOf(kind).name; }
const char* containerFormat(Container kind) { return textOf(kind).format; }
bool containerHoldsTracks(Container kind) { return textOf(kind).holdsTracks; }

}  // namespace zaltrin
