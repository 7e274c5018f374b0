// Output written by a thread of its own, as through a stdio buffer of kPieceBytes: the bytes go
// out in pieces of exactly that size, a full piece when the next bytes come, and the message
// lines given before those bytes are printed before that write. So a write that fails leaves
// behind the same lines and output bytes as the same run through fprintf and fwrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zaltrin {

constexpr size_t kPieceBytes = size_t{1} << 18;

// Starts writing to descriptor fd and printing to `messages`, in a thread of its own when
// `threaded` (and one can be had), else in the calling thread. Not reentrant.
void startPieceWriter(int fd, FILE* messages, bool threaded);

// Lines to print before the bytes given next.
void pieceLines(const char* text, size_t n);

// Bytes for the output. False once a write failed; errno says why.
bool pieceBytes(const uint8_t* bytes, size_t n);

// Prints the lines left and writes the bytes left, and ends the thread. False when a write
// failed; errno says why.
bool finishPieceWriter();

// Ends the thread, writing nothing more.
void abandonPieceWriter();

}  // namespace zaltrin
