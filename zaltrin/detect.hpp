// What an input holds, found before anything is written: the byte order of its AC-3 frames,
// whether it holds E-AC-3, which this program does not repair, and whether it is a container
// or an audio file of another kind, told by the signature at its start (of which an MPEG-1
// Layer II file is repaired by its own walk).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zaltrin {

// AC-3 in 16-bit little-endian word order has each pair of bytes at file offsets 2k and 2k + 1
// exchanged, so that the sync word reads 0x77 0x0B.
enum class ByteOrder { Normal, Swapped };

// The byte order is that of the first frame, looking from the start in both orders, that passes
// both check words; with no such frame in either order, Normal. E-AC-3: a sync word whose bsid
// (byte 5, bits 7-3) is 11 to 16, followed at the distance its own frmsiz gives (2 x (frmsiz +
// 1) bytes, frmsiz in bits 2-0 of byte 2 and byte 3) by another such sync word; or, AC-3 with
// an E-AC-3 dependent substream, twice an E-AC-3 sync word that begins where the frame before
// it ends and whose frmsiz leads to the next sync word.
struct StreamCheck {
  bool holdsEac3 = false;  // a chain of two E-AC-3 sync words, in either byte order
  ByteOrder order = ByteOrder::Normal;
};

// The bytes behind a position that its tests may read: the longest E-AC-3 frame (2048 words)
// plus the next sync word's six header bytes, rounded up to an even count; it also covers the
// longest AC-3 frame (3840 bytes).
constexpr size_t kInspectLookahead = 4112;

// The inspection as it goes, block by block.
struct StreamWalk {
  StreamCheck check;
  bool done = false;         // the verdict is in (E-AC-3): the rest need not be read
  bool orderFound = false;   // the first intact frame was found: the walk follows the frames
  size_t swap = 0;           // the walk's byte order, once found: 0 as stored, 1 swapped
  int64_t next = 0;          // input offset of the next position to test
  int dependentFrames = 0;   // E-AC-3 frames walked into behind AC-3 frames
};

// The inspection of positions [begin, begin + limit) of the input, which `view` holds from
// offset `begin` (even) on: `avail` bytes, at least limit + kInspectLookahead unless the
// input ends sooner. Blocks are handed in in order, each starting where the one before
// ended; the first starts where the inspection does.
void inspectBlock(StreamWalk& walk, const uint8_t* view, int64_t begin, size_t limit, size_t avail);

// MPEG-2 transport stream packets: 188 bytes (transport_packet), 192 (a 4-byte timestamp
// header in front) and 204 (16 Reed-Solomon bytes behind), tried in that order.
constexpr int kTransportPitches[] = {188, 192, 204};
// Sync bytes in a row that make a transport stream, and the bytes from the start that hold them
// at any first offset.
constexpr size_t kTransportPackets = 8;
constexpr size_t kTransportScanBytes = kTransportPackets * 204 + 204;

// The packet pitch of a transport stream in bytes[0, n) (the first bytes of an input), or 0:
// sync_byte 0x47 at one offset within the first packet and at every pitch behind it, over
// kTransportPackets packets (over all whole ones, at least three, where n holds fewer). An
// AC-3 stream whose frame length is the pitch (48 kbit/s at 48 kHz is 192 bytes) can hold a
// constant byte 0x47 in every frame; with AC-3 sync words at the same pitch it is no
// transport stream.
int transportStreamPitch(const uint8_t* bytes, size_t n);

// The two tests for a sync word at `p` of `view` (bytes p to len - 1 available): an AC-3
// frame that lies whole in the view and passes crc1 and crc2, and an E-AC-3 chain.
bool intactAC3FrameAt(const uint8_t* view, size_t len, size_t p);
bool eac3ChainAt(const uint8_t* view, size_t len, size_t p);

// Files a user may hand over that are no AC-3 stream, each told by the bytes at its start
// (MpegAudioLayer2 is repaired where inputMp2Start finds MPEG-1 Layer II). Their
// bytes hold AC-3 sync words by chance (about one in 65536 positions), and some of those pass
// a frame's checks: repaired, they would make noise of the video or the other audio format.
enum class Container {
  None,             // none of these: AC-3, a transport stream, or bytes of no kind known here
  Mp4,              // ISO base media: an ftyp box of another major brand
  Mov,              // ISO base media: ftyp of brand "qt  ", or moov, mdat, free, skip, wide first
  M4a,              // ISO base media: ftyp of brand "M4A " or "M4B "
  Matroska,         // an EBML header (1A 45 DF A3)
  WebM,             // an EBML header whose DocType is "webm"
  ProgramStream,    // an MPEG-1 or MPEG-2 pack header (00 00 01 BA), as in MPG and VOB files
  Avi,              // RIFF....AVI
  Wav,              // RIFF....WAVE, RF64....WAVE
  Flv,              // FLV 01
  Ogg,              // OggS 00
  Flac,             // fLaC
  Aiff,             // FORM....AIFF, FORM....AIFC
  Adts,             // AAC in ADTS frames: three 0xFFF sync words at the distances their frame_length gives
  MpegAudioLayer1,  // three MPEG audio frame headers of one layer, each where the one before ends
  MpegAudioLayer2,
  MpegAudioLayer3,
};

// The bytes from the start that the signature tests read: three MPEG audio or ADTS frames
// (1729 and 8191 bytes at most), and the first AC-3 frame.
constexpr size_t kContainerScanBytes = 16384 + 16;

// The kind of file whose first bytes bytes[0, n) are (n = kContainerScanBytes unless the input
// is shorter). An intact AC-3 frame at byte 0, in either byte order, is AC-3 whatever follows.
// MPEG audio and ADTS frames may stand behind an ID3v2 tag that ends within the n bytes.
Container containerOf(const uint8_t* bytes, size_t n);

// The bytes of the ID3v2 tag at the start of bytes[0, n) (header, frames, footer), which may
// end beyond n; 0 when there is none.
size_t id3v2TagBytes(const uint8_t* bytes, size_t n);

// The kind of the file open as `fd` (seekable): its first kContainerScanBytes read once, and as
// many behind an ID3v2 tag that ends beyond them. None when they cannot be read: the read
// behind reports the error.
Container inputContainer(int fd);

// What the first bytes of the file open as `fd`, of kind MpegAudioLayer2, say: where its frames begin
// (behind an ID3v2 tag, which the repair copies as it is) and whether the first header there
// is MPEG-1 Layer II at 32, 44.1 or 48 kHz, which is repaired (the lower sampling frequencies
// of ISO/IEC 13818-3 are not).
struct Mp2Start {
  bool repairable = false;
  int64_t framesAt = 0;
};
Mp2Start inputMp2Start(int fd);

// The kind as a user knows it, behind an article: "an MP4 file (ISO base media)".
const char* containerName(Container kind);
// The kind as the JSON report's input_format names it: "mp4".
const char* containerFormat(Container kind);
// True for a container of tracks, one of which may be AC-3; false for an audio format of its own.
bool containerHoldsTracks(Container kind);

}  // namespace zaltrin
