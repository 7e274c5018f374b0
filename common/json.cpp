#include "json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "decimal.hpp"
#include "fd.hpp"

namespace repair {

namespace {

// Room that every single put below fits in: a number, an escape, a short token.
constexpr size_t kLongestPut = 32;

inline void ensure(JsonWriter* w, size_t n) {
  if (w->used + n > sizeof w->buffer) jsonFlush(w);
}

inline void put(JsonWriter* w, char c) {
  ensure(w, 1);
  w->buffer[w->used++] = c;
}

inline void putText(JsonWriter* w, const char* text, size_t n) {
  ensure(w, n);
  if (n > sizeof w->buffer) {  // longer than the buffer: written straight from where it lies
    const IoResult r = writeAll(w->fd, reinterpret_cast<const uint8_t*>(text), n);
    if (!r.ok && w->error == 0) w->error = r.error;
    return;
  }
  std::memcpy(w->buffer + w->used, text, n);
  w->used += n;
}

// The separator in front of a member or element.
inline void beforeValue(JsonWriter* w) {
  if (!w->first[w->depth]) put(w, ',');
  w->first[w->depth] = false;
}

inline size_t putDigits(char* to, uint64_t value) { return static_cast<size_t>(putDecimal(to, value) - to); }

// `micros` as seconds with six decimals, the decimals as three pairs (constant divisors, which
// the compiler turns into multiplications); returns the characters put.
inline size_t putMicros(char* to, uint64_t micros) {
  char* at = putDecimal(to, micros / 1000000);
  const uint32_t fraction = static_cast<uint32_t>(micros % 1000000);
  *at++ = '.';
  at = putTwoDigits(at, fraction / 10000);
  at = putTwoDigits(at, fraction / 100 % 100);
  at = putTwoDigits(at, fraction % 100);
  return static_cast<size_t>(at - to);
}

void open(JsonWriter* w, char bracket) {
  beforeValue(w);
  put(w, bracket);
  if (w->depth + 1 < static_cast<int>(sizeof w->first)) ++w->depth;
  w->first[w->depth] = true;
}

void close(JsonWriter* w, char bracket) {
  if (w->depth > 0) --w->depth;
  put(w, bracket);
}

// Length of the valid UTF-8 sequence at s[0, n) (shortest form, no surrogates, at most
// U+10FFFF), or 0 when s[0] does not begin one.
size_t utf8Length(const uint8_t* s, size_t n) {
  const uint8_t b = s[0];
  size_t len = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (len > n || s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

}  // namespace

bool jsonOpen(JsonWriter* w, const char* path) {
  if (isStandardName(path)) {
    w->fd = 1;
    w->ownsFd = false;
    return true;
  }
  const OpenResult opened = openOutputFile(path);
  w->fd = opened.fd;
  w->ownsFd = opened.fd >= 0;
  w->error = opened.error;
  return opened.fd >= 0;
}

void jsonBeginObject(JsonWriter* w) { open(w, '{'); }
void jsonEndObject(JsonWriter* w) { close(w, '}'); }
void jsonBeginArray(JsonWriter* w) { open(w, '['); }
void jsonEndArray(JsonWriter* w) { close(w, ']'); }

void jsonKey(JsonWriter* w, const char* key) {
  jsonString(w, key);
  put(w, ':');
  w->first[w->depth] = true;  // the value behind the name takes no separator
}

void jsonString(JsonWriter* w, const char* text) {
  if (text == nullptr) return jsonNull(w);
  jsonString(w, text, std::strlen(text));
}

void jsonString(JsonWriter* w, const char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  beforeValue(w);
  put(w, '"');
  const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes);
  size_t i = 0;
  while (i < n) {
    // A run of bytes that need no escape goes out at once.
    size_t plain = i;
    while (plain < n && s[plain] >= 0x20 && s[plain] < 0x80 && s[plain] != '"' && s[plain] != '\\') ++plain;
    if (plain > i) {
      putText(w, bytes + i, plain - i);
      i = plain;
      continue;
    }
    const uint8_t b = s[i];
    ensure(w, kLongestPut);
    char* to = w->buffer + w->used;
    if (b == '"' || b == '\\') {
      to[0] = '\\';
      to[1] = static_cast<char>(b);
      w->used += 2;
      ++i;
    } else if (b < 0x20) {
      const char* named = b == '\n' ? "\\n" : b == '\t' ? "\\t" : b == '\r' ? "\\r" : nullptr;
      if (named != nullptr) {
        std::memcpy(to, named, 2);
        w->used += 2;
      } else {
        std::memcpy(to, "\\u00", 4);
        to[4] = kHex[b >> 4];
        to[5] = kHex[b & 15];
        w->used += 6;
      }
      ++i;
    } else if (const size_t len = utf8Length(s + i, n - i)) {
      std::memcpy(to, bytes + i, len);
      w->used += len;
      i += len;
    } else {
      std::memcpy(to, "\\udc", 4);
      to[4] = kHex[b >> 4];
      to[5] = kHex[b & 15];
      w->used += 6;
      ++i;
    }
  }
  put(w, '"');
}

void jsonUnsigned(JsonWriter* w, uint64_t value) {
  beforeValue(w);
  ensure(w, kLongestPut);
  w->used += putDigits(w->buffer + w->used, value);
}

void jsonSigned(JsonWriter* w, int64_t value) {
  if (value >= 0) return jsonUnsigned(w, static_cast<uint64_t>(value));
  beforeValue(w);
  ensure(w, kLongestPut);
  w->buffer[w->used++] = '-';
  w->used += putDigits(w->buffer + w->used, 0 - static_cast<uint64_t>(value));
}

void jsonMicros(JsonWriter* w, uint64_t micros) {
  beforeValue(w);
  ensure(w, kLongestPut);
  w->used += putMicros(w->buffer + w->used, micros);
}

void jsonBool(JsonWriter* w, bool value) {
  beforeValue(w);
  putText(w, value ? "true" : "false", value ? 4 : 5);
}

void jsonNull(JsonWriter* w) {
  beforeValue(w);
  putText(w, "null", 4);
}

int jsonFlush(JsonWriter* w) {
  if (w->used > 0 && w->error == 0 && w->fd >= 0) {
    const IoResult r = writeAll(w->fd, reinterpret_cast<const uint8_t*>(w->buffer), w->used);
    if (!r.ok) w->error = r.error;
  }
  w->used = 0;
  return w->error;
}

int jsonClose(JsonWriter* w) {
  put(w, '\n');
  jsonFlush(w);
  if (w->ownsFd) {
    const IoResult closed = closeFile(w->fd);
    if (!closed.ok && w->error == 0) w->error = closed.error;
  }
  w->fd = -1;
  w->ownsFd = false;
  return w->error;
}

// The events are most of a long report: each is put in the buffer in one go, its names
// and kind plain ASCII that needs no escape.
void jsonEvent(JsonWriter* w, const char* kind, const char* unit, uint64_t number, int64_t offset, int64_t micros) {
  if (w == nullptr) return;
  const size_t kindLength = std::strlen(kind), unitLength = std::strlen(unit);
  beforeValue(w);
  ensure(w, kindLength + unitLength + 4 * kLongestPut);
  char* const start = w->buffer + w->used;
  char* to = start;
  const auto text = [&to](const char* t, size_t n) {
    std::memcpy(to, t, n);
    to += n;
  };
  text("{\"kind\":\"", 9);
  text(kind, kindLength);
  text("\",\"", 3);
  text(unit, unitLength);
  text("\":", 2);
  to += putDigits(to, number);
  if (micros >= 0) {
    text(",\"time\":", 8);
    to += putMicros(to, static_cast<uint64_t>(micros));
  }
  text(",\"offset\":", 10);
  if (offset < 0) {
    *to++ = '-';
    to += putDigits(to, 0 - static_cast<uint64_t>(offset));
  } else {
    to += putDigits(to, static_cast<uint64_t>(offset));
  }
  *to++ = '}';
  w->used += static_cast<size_t>(to - start);
}

void jsonOutcome(JsonWriter* w, const char* outcome, const char* reason, int error) {
  jsonKey(w, "outcome");
  jsonString(w, outcome);
  jsonKey(w, "reason");
  jsonString(w, reason);
  jsonKey(w, "error");
  jsonString(w, error != 0 ? std::strerror(error) : nullptr);
  jsonKey(w, "errno");
  jsonSigned(w, error);
}

}  // namespace repair
