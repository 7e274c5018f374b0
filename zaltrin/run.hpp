// One run of zaltrin from its files to its outcome: the input opened (a pipe copied to a file
// that can be read twice), the same-file checks, the detection, the plan and the refusals
// before the output is touched, the repair, and the commit of the output with its report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli.hpp"
#include "mp2_stream.hpp"
#include "passes.hpp"
#include "ts/plan.hpp"

namespace zaltrin {

struct Report;

// How a run ended. Clean: nothing needed changing; Repaired: every damaged or lost frame found
// was mended; DamageLeft: something was found and left as it is; Refused: the input holds
// nothing to repair, or the files clash (nothing written); Failed: a file could not be opened,
// read or written, or the command line was wrong.
enum class Outcome { Clean, Repaired, DamageLeft, Refused, Failed };

// The outcome's name in the report: clean, repaired, damage_left, refused, failed.
const char* outcomeName(Outcome outcome);

// What the command line asks of one run.
struct RunRequest {
  RepairOptions repair;        // -r/--robust, --conceal
  std::vector<uint16_t> pids;  // --pid N: a transport stream's tracks to repair; empty: all
  const char* inPath = nullptr;   // `-`: standard input
  const char* outPath = nullptr;  // `-`: standard output; null with --check
  const char* jsonPath = nullptr; // --json FILE; `-` standard output
  bool check = false;          // --check: judged as a repair would, nothing written
};

// What was found and left as it is, by kind: in a transport stream, the places where bytes
// were lost or kept as they are (a gap with nothing to go by, a PTS the rules keep), and the
// scrambled packets, and the packets whose transport_error_indicator stays set (their payload
// could not be vouched for). An elementary stream leaves nothing: its damaged frames become silence,
// its lost frames are filled (--robust) and the bytes outside frames are dropped.
struct DamageLeft {
  uint64_t gaps = 0;
  uint64_t scrambledPackets = 0;
  uint64_t errorFlagsLeft = 0;
  uint64_t total() const { return gaps + scrambledPackets + errorFlagsLeft; }
};

// The damage a transport stream's repair leaves, from the records of its plan.
DamageLeft damageLeftOf(const ts::TsPlan& plan);

// How the run ended, for the exit status and the report.
struct RunRecord {
  Outcome outcome = Outcome::Failed;
  bool usageError = false;          // the run found the command line wrong (--pid on no transport stream)
  const char* reason = nullptr;     // why it was refused or failed
  int error = 0;                    // errno of the open, read or write that failed
  const char* format = nullptr;     // "ac3", "mp2" or "transport stream" once the input was looked at
  bool planned = false;             // the plan was made: the byte order is known
  ByteOrder order = ByteOrder::Normal;
  RepairCounts counts;
  DamageLeft damageLeft;
  ts::TsPlan tsPlan;                // the plan of a transport stream's repair
  bool tsRepaired = false;          // that repair completed: the report holds its tracks' counts
  bool mp2Walked = false;           // an MP2 file's repair ran: the report holds its own members
  Mp2Stream mp2;                    // its rate, layout and cut frames, as that repair found them
};

// The run of `request` with its text on `to` and its report (null: none; open, its events
// written as they happen, finished and committed with the output). The reasons behind the
// error lines go to standard error under the name `program`.
RunRecord runFiles(const RunRequest& request, const repair::Streams& to, Report* report, const char* program);

// An error line of the classic text, printed by `format` on to.errors (unless -q), and behind
// it on standard error its reason: `program: file: strerror(error)`.
void printError(const repair::Streams& to, const char* program, const char* file, int error, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace zaltrin
