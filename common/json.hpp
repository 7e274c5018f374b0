// A small JSON writer: one text written as it goes, through a buffer of its own, onto a file
// descriptor. Strings may hold any byte: '"', '\' and the control characters are escaped, and
// a byte that is not part of valid UTF-8 is written as the escape \udcXX of the lone
// surrogate U+DC00 + byte (the convention of Python's surrogateescape, so that
// os.fsencode(name) gives back the bytes of a file name). Numbers are written without the
// C library's formatting, as a report of many events must cost little.
#pragma once

#include <cstddef>
#include <cstdint>

namespace repair {

struct JsonWriter {
  int fd = -1;
  bool ownsFd = false;  // opened by jsonOpen (not standard output)
  int error = 0;        // errno of the first write or open that failed; nothing is written behind it
  int depth = 0;
  bool first[16] = {true};  // per level: no member or element written yet
  size_t used = 0;
  char buffer[1 << 16];
};

// Opens `path` for writing (created or emptied; `-` is standard output). False with w->error
// set when it cannot be opened.
bool jsonOpen(JsonWriter* w, const char* path);

void jsonBeginObject(JsonWriter* w);
void jsonEndObject(JsonWriter* w);
void jsonBeginArray(JsonWriter* w);
void jsonEndArray(JsonWriter* w);
// The name of the next member of the object being written.
void jsonKey(JsonWriter* w, const char* key);

void jsonString(JsonWriter* w, const char* bytes, size_t n);
void jsonString(JsonWriter* w, const char* text);  // null: null
void jsonUnsigned(JsonWriter* w, uint64_t value);
void jsonSigned(JsonWriter* w, int64_t value);
// `micros` millionths as a decimal number with six decimals (seconds from microseconds).
void jsonMicros(JsonWriter* w, uint64_t micros);
void jsonBool(JsonWriter* w, bool value);
void jsonNull(JsonWriter* w);

// Writes what is buffered; the errno of the first failed write, or 0.
int jsonFlush(JsonWriter* w);
// Flushes, ends the text with a line feed and closes a descriptor it opened; the errno of the
// first failed write or close, or 0.
int jsonClose(JsonWriter* w);

}  // namespace repair

namespace repair {

// One element of a report's `events` array: {"kind": kind, unit: number, "offset": offset},
// with "time" (seconds) behind them where micros >= 0. Null `w`: no report, nothing written.
void jsonEvent(JsonWriter* w, const char* kind, const char* unit, uint64_t number, int64_t offset, int64_t micros);

// How a run ended, the members every report has behind its events: "outcome", "reason",
// "error" (the errno text, null without one) and "errno".
void jsonOutcome(JsonWriter* w, const char* outcome, const char* reason, int error);

}  // namespace repair
