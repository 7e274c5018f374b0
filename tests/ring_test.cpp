// The block ring in every shape: read inline or by reader threads, with pread or in order
// from a pipe, pairs swapped or not, one stage or two with the second in a thread of its own.
// Every block must hold exactly the input's bytes from its begin, its own bytes must tile the
// input, and a failed read or the end must come in its place.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ring.hpp"
#include "test_util.hpp"

namespace {

using testutil::Bytes;

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct Shape {
  const char* name;
  int readers;
  int stages;
  size_t blockBytes;
  size_t lookahead;
  bool positional;
  bool swap;
  size_t inputBytes;
  bool callback = false;  // read through RingInput::read from memory instead of a descriptor
};

// A source of bytes other than a descriptor: the input in memory, handed out from the offset
// asked for, at most 777 bytes a call so that reads come short.
repair::ReadResult readMemory(void* context, uint8_t* into, size_t want, int64_t at) {
  const Bytes& data = *static_cast<const Bytes*>(context);
  size_t n = 0;
  while (n < want && static_cast<size_t>(at) + n < data.size()) {
    const size_t step = std::min<size_t>({777, want - n, data.size() - static_cast<size_t>(at) - n});
    std::copy_n(data.begin() + at + static_cast<long>(n), step, into + n);
    n += step;
  }
  return repair::ReadResult{n, 0};
}

// The input as the ring must hand it out: pairs exchanged, an odd last byte left out.
Bytes expected(const Bytes& input, bool swap) {
  if (!swap) return input;
  Bytes out(input.begin(), input.begin() + static_cast<long>(input.size() - input.size() % 2));
  for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

// Work hook: the sum of the block's bytes, to show the hook sees every block whole.
void sumBlock(void*, repair::RingBlock* block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < block->len; ++i) sum += block->data[i];
  *static_cast<uint64_t*>(block->work) = sum;
}

struct Second {
  repair::Ring* ring;
  uint64_t blocks;
  uint64_t ownBytes = 0;
};

void* secondStage(void* arg) {
  Second* s = static_cast<Second*>(arg);
  for (uint64_t b = 0;; ++b) {
    const repair::RingBlock* k = repair::ringTake(s->ring, 1, b);
    s->ownBytes += k->own;
    const bool last = k->last;  // the slot is read into again once passed
    repair::ringPass(s->ring, 1, b + 1);
    if (last) break;
  }
  return nullptr;
}

// Takes every block at stage 0 (and stage 1 in a thread where two stages), checks each.
void walk(const Shape& shape, const Bytes& input) {
  SCOPED_TRACE(shape.name);
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in"), input);
  int fd = open(dir.file("in").c_str(), O_RDONLY);
  int pipeWriter = -1;
  pthread_t feeder{};
  struct Feed {
    int fd;
    const Bytes* data;
  } feed{-1, &input};
  if (!shape.positional && !shape.callback) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(fd);
    fd = p[0];
    pipeWriter = p[1];
    feed.fd = pipeWriter;
    // Written in small pieces so that reads come short.
    pthread_create(
        &feeder, nullptr,
        [](void* arg) -> void* {
          Feed* f = static_cast<Feed*>(arg);
          for (size_t at = 0; at < f->data->size(); at += 777) {
            const size_t n = std::min<size_t>(777, f->data->size() - at);
            if (write(f->fd, f->data->data() + at, n) != static_cast<ssize_t>(n)) break;
          }
          close(f->fd);
          return nullptr;
        },
        &feed);
  }
  repair::RingShape rs;
  rs.readers = shape.readers;
  rs.stages = shape.stages;
  rs.slots = 3;
  rs.blockBytes = shape.blockBytes;
  rs.lookahead = shape.lookahead;
  repair::RingInput in;
  in.fd = fd;
  in.positional = shape.positional;
  in.swapPairs = shape.swap;
  if (shape.callback) {
    in.read = readMemory;
    in.readContext = const_cast<Bytes*>(&input);
  }
  repair::Ring* ring = repair::ringOpen(rs, in, sumBlock, nullptr, sizeof(uint64_t));
  ASSERT_NE(ring, nullptr);
  Second second{ring, 0};
  pthread_t secondThread{};
  if (shape.stages == 2) pthread_create(&secondThread, nullptr, secondStage, &second);

  const Bytes want = expected(input, shape.swap);
  int64_t next = 0;
  for (uint64_t b = 0;; ++b) {
    const repair::RingBlock* k = repair::ringTake(ring, 0, b);
    ASSERT_EQ(k->index, b);
    ASSERT_EQ(k->begin, next);
    ASSERT_EQ(k->error, 0);
    const size_t reach = std::min(want.size() - static_cast<size_t>(k->begin), k->own + shape.lookahead);
    ASSERT_EQ(k->len, reach) << "block " << b;
    ASSERT_TRUE(std::equal(k->data, k->data + k->len, want.begin() + k->begin)) << "block " << b;
    uint64_t sum = 0;
    for (size_t i = 0; i < k->len; ++i) sum += k->data[i];
    ASSERT_EQ(*static_cast<const uint64_t*>(k->work), sum);
    next += static_cast<int64_t>(k->own);
    if (k->last) {
      // Past the last block, the last block.
      EXPECT_EQ(repair::ringTake(ring, 0, b + 5), k);
      repair::ringPass(ring, 0, b + 1);
      break;
    }
    repair::ringPass(ring, 0, b + 1);
  }
  EXPECT_EQ(static_cast<size_t>(next), want.size());
  if (shape.stages == 2) {
    pthread_join(secondThread, nullptr);
    EXPECT_EQ(second.ownBytes, want.size());
  }
  repair::ringClose(ring);
  if (!shape.positional && !shape.callback) pthread_join(feeder, nullptr);
  close(fd);
}

TEST(Ring, EveryShapeHandsOutTheInputInOrder) {
  const Shape shapes[] = {
      {"inline, one block", 0, 1, 1 << 20, 4096, true, false, 100000},
      {"inline, many blocks", 0, 1, 4096, 512, true, false, 100001},
      {"inline, 1-byte blocks", 0, 1, 1, 7, true, false, 3000},
      {"one reader", 1, 1, 1000, 100, true, false, 54321},
      {"four readers, two stages", 4, 2, 1000, 100, true, false, 54321},
      {"eight readers, 1-byte blocks", 8, 1, 1, 3, true, false, 2000},
      {"swapped, odd length", 3, 1, 1000, 100, true, true, 54321},
      {"swapped inline, 2-byte blocks", 0, 2, 2, 6, true, true, 3001},
      {"pipe", 0, 1, 4096, 512, false, false, 100000},
      {"pipe, swapped, two stages", 0, 2, 1000, 100, false, true, 54321},
      {"empty file", 2, 1, 1000, 100, true, false, 0},
      {"empty pipe", 0, 1, 1000, 100, false, false, 0},
      {"read callback, positional, three readers", 3, 1, 1000, 100, true, false, 54321, true},
      {"read callback, in order, swapped", 0, 2, 1000, 100, false, true, 54321, true},
  };
  for (const Shape& shape : shapes) walk(shape, randomBytes(shape.inputBytes, static_cast<uint32_t>(shape.inputBytes)));
}

TEST(Ring, StopsAtTheGivenEnd) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in"), randomBytes(10000, 1));
  const int fd = open(dir.file("in").c_str(), O_RDONLY);
  repair::RingShape rs;
  rs.readers = 2;
  rs.blockBytes = 1000;
  rs.lookahead = 64;
  repair::RingInput in;
  in.fd = fd;
  in.start = 10;
  in.end = 4500;
  repair::Ring* ring = repair::ringOpen(rs, in);
  ASSERT_NE(ring, nullptr);
  int64_t covered = 0;
  for (uint64_t b = 0;; ++b) {
    const repair::RingBlock* k = repair::ringTake(ring, 0, b);
    EXPECT_LE(k->begin + static_cast<int64_t>(k->len), 4500);
    covered += static_cast<int64_t>(k->own);
    if (k->last) break;
    repair::ringPass(ring, 0, b + 1);
  }
  EXPECT_EQ(covered, 4490);
  repair::ringClose(ring);
  close(fd);
}

TEST(Ring, AFailedReadEndsTheBlocksWithItsError) {
  // A directory opens but cannot be read: the first block carries EISDIR and is the last.
  testutil::TempDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY);
  for (const bool positional : {true, false}) {
    repair::RingShape rs;
    rs.readers = positional ? 2 : 0;
    repair::RingInput in;
    in.fd = fd;
    in.positional = positional;
    repair::Ring* ring = repair::ringOpen(rs, in);
    ASSERT_NE(ring, nullptr);
    const repair::RingBlock* k = repair::ringTake(ring, 0, 0);
    EXPECT_EQ(k->error, EISDIR);
    EXPECT_TRUE(k->last);
    EXPECT_EQ(k->len, 0u);
    repair::ringClose(ring);
  }
  close(fd);
}

TEST(Ring, TwoRingsRunAtOnce) {
  // Nothing is static: two rings over two files, taken in turn, each sees its own bytes.
  testutil::TempDir dir;
  const Bytes a = randomBytes(30000, 2);
  const Bytes b = randomBytes(20000, 3);
  testutil::writeFile(dir.file("a"), a);
  testutil::writeFile(dir.file("b"), b);
  const int fa = open(dir.file("a").c_str(), O_RDONLY);
  const int fb = open(dir.file("b").c_str(), O_RDONLY);
  repair::RingShape rs;
  rs.readers = 2;
  rs.blockBytes = 1000;
  rs.lookahead = 0;
  repair::RingInput ia;
  ia.fd = fa;
  repair::RingInput ib;
  ib.fd = fb;
  repair::Ring* ra = repair::ringOpen(rs, ia);
  repair::Ring* rb = repair::ringOpen(rs, ib);
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb, nullptr);
  Bytes gotA;
  Bytes gotB;
  bool endA = false;
  bool endB = false;
  for (uint64_t n = 0; !endA || !endB; ++n) {
    if (!endA) {
      const repair::RingBlock* k = repair::ringTake(ra, 0, n);
      gotA.insert(gotA.end(), k->data, k->data + k->own);
      endA = k->last;
      repair::ringPass(ra, 0, n + 1);
    }
    if (!endB) {
      const repair::RingBlock* k = repair::ringTake(rb, 0, n);
      gotB.insert(gotB.end(), k->data, k->data + k->own);
      endB = k->last;
      repair::ringPass(rb, 0, n + 1);
    }
  }
  EXPECT_TRUE(gotA == a);
  EXPECT_TRUE(gotB == b);
  repair::ringClose(ra);
  repair::ringClose(rb);
  close(fa);
  close(fb);
}

}  // namespace
