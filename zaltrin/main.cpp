// zaltrin: repairs an AC-3 elementary stream. Damaged frames become silence of the same bit
// rate, frames below the stream's peak frame size are grown to it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc.hpp"
#include "fd.hpp"
#include "output.hpp"
#include "passes.hpp"
#include "ts/repair.hpp"
#include "version.hpp"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;

void printUsage(FILE* messages, const char* program) {
  std::fprintf(messages, "Syntax: %s <input ac3> <output ac3>\n", program);
}

// -h and --help: the usage line, one line per option, then the licence.
void printHelp(FILE* messages, const char* program) {
  printUsage(messages, program);
  std::fprintf(messages,
               "  --robust  decide from intact frames only, restore lost sync words and fill lost frames "
               "(for broadcast recordings)\n");
  std::fprintf(messages,
               "  --pid N  in a transport stream, repair the AC-3 track on PID N only (decimal or 0x hex; "
               "repeatable)\n");
  std::fprintf(messages, "  --version  print the program's name and version, and exit\n");
  std::fprintf(messages, "Free software under the MIT licence, copyright the broadcast-repair authors\n");
}

int changed(FILE* messages, const char* path) {
  std::fprintf(messages, "%s changed while it was being repaired\n", path);
  return kExitFileError;
}

int fail(FILE* messages, const char* what, const char* path, int error) {
  std::fprintf(messages, "Could not %s %s: %s\n", what, path, std::strerror(error));
  return kExitFileError;
}

// A transport stream that cannot be repaired in place: the reason, before the output is touched.
int refuseTransportStream(FILE* messages, const char* path, const zaltrin::ts::TsPlan& plan) {
  using zaltrin::ts::TsVerdict;
  switch (plan.verdict) {
    case TsVerdict::NotAligned:
      std::fprintf(messages,
                   "%s is a transport stream whose packets are not aligned (no sync byte at byte %lld): run "
                   "quorvane --robust on it first\n",
                   path, static_cast<long long>(plan.misalignedAt + plan.layout.syncAt));
      return kExitFileError;
    case TsVerdict::ParityPackets:
      std::fprintf(messages,
                   "%s is a transport stream of 204-byte packets, whose parity bytes would no longer match a "
                   "repaired payload: make it 188-byte packets with quorvane --robust first\n",
                   path);
      return kExitFileError;
    case TsVerdict::NoAc3Track:
      std::fprintf(messages, "%s is a transport stream with no AC-3 track: nothing to repair\n", path);
      return kExitFileError;
    case TsVerdict::ReadError:
      return fail(messages, "read", path, plan.error);
    case TsVerdict::Repairable:
      break;
  }
  return kExitCompleted;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zaltrin;
  repair::fillClosedStandardDescriptors();
  repair::ignoreWriteSignals();
  // When the output is standard output's own file (/dev/stdout, a pipe), the messages go to
  // standard error so that the output holds the stream alone. The output is the last argument.
  FILE* messages = argc >= 3 && repair::sameFile(STDOUT_FILENO, argv[argc - 1]) ? stderr : stdout;

  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zaltrin %s\n", kProjectVersion);
    return kExitCompleted;
  }
  std::fprintf(messages, "Zaltrin v0.1\n");
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    printHelp(messages, argv[0]);
    return kExitCompleted;
  }
  // Options come in front of the two file names, which are always the last two arguments.
  RepairOptions options;
  std::vector<uint16_t> pids;  // --pid: the transport stream's tracks to repair; empty: all
  int names = 1;
  for (; names < argc; ++names) {
    if (std::strcmp(argv[names], "--robust") == 0) {
      options.robust = true;
    } else if (std::strcmp(argv[names], "--pid") == 0 && names + 1 < argc) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(argv[names + 1], &end, 0);
      if (end == argv[names + 1] || *end != '\0' || pid > 0x1FFE) {
        std::fprintf(messages, "Not a PID: %s\n", argv[names + 1]);
        printUsage(messages, argv[0]);
        return kExitUsage;
      }
      pids.push_back(static_cast<uint16_t>(pid));
      ++names;
    } else {
      break;
    }
  }
  if (argc - names > 2 && argv[names][0] == '-') {
    std::fprintf(messages, "Unknown option: %s\n", argv[names]);
    printUsage(messages, argv[0]);
    return kExitUsage;
  }
  if (argc - names != 2) {
    printUsage(messages, argc > 0 ? argv[0] : "zaltrin");
    return kExitUsage;
  }
  const char* inPath = argv[names];
  const char* outPath = argv[names + 1];
  ac3_crc_init();

  const repair::OpenResult in = repair::openInputFile(inPath);
  if (in.fd < 0) {
    std::fprintf(messages, "Could not open %s for reading \n\n", inPath);
    return kExitFileError;
  }
  // Everything that only reads comes before the output is created or emptied: writing over
  // the input would destroy it, an input that cannot be read again cannot have its second
  // pass, and an input that cannot be read or holds E-AC-3 must leave an existing output
  // alone. So when both files fail, only the input's message is printed.
  if (repair::sameFile(in.fd, outPath)) {
    std::fprintf(messages, "Input and output are the same file: %s\n", outPath);
    repair::closeFile(in.fd);
    return kExitFileError;
  }
  // Every pass reads the input from its start: it must be seekable.
  if (lseek(in.fd, 0, SEEK_SET) < 0) {
    const int error = errno;
    repair::closeFile(in.fd);
    return fail(messages, "rewind", inPath, error);
  }
  // A transport stream has its AC-3 tracks repaired in place, with or without --robust.
  const ts::PacketLayout layout = ts::transportStreamLayout(in.fd, options.shape);
  ts::TsPlan tsPlan;
  if (layout.pitch == 0 && !pids.empty()) {
    std::fprintf(messages, "--pid is for transport streams, and %s is none\n", inPath);
    repair::closeFile(in.fd);
    printUsage(messages, argv[0]);
    return kExitUsage;
  }
  if (layout.pitch != 0) {
    tsPlan = ts::planTransportStream(in.fd, layout, options.shape, messages, pids);
    if (tsPlan.verdict != ts::TsVerdict::Repairable) {
      repair::closeFile(in.fd);
      return refuseTransportStream(messages, inPath, tsPlan);
    }
  }
  repair::Progress progress = repair::progressOnTerminal(in.fd, repairPasses(options));
  if (layout.pitch == 0) options.progress = &progress;
  const RepairPlan plan = layout.pitch != 0 ? RepairPlan{} : planRepair(in.fd, options);
  if (plan.verdict != InputVerdict::Repairable) {
    repair::progressEnd(&progress);
    repair::closeFile(in.fd);
    if (plan.verdict == InputVerdict::HoldsEac3) {
      std::fprintf(messages, "%s holds E-AC-3, which zaltrin does not repair\n", inPath);
      return kExitFileError;
    }
    if (plan.verdict == InputVerdict::Changed) return changed(messages, inPath);
    return fail(messages, "read", inPath, plan.error);
  }

  // A regular output is written under a temporary name and renamed over OUT only once the run
  // has succeeded: a failed or interrupted run leaves OUT as it was.
  repair::Output out = repair::openOutput(outPath);
  if (out.fd < 0) {
    repair::progressEnd(&progress);
    std::fprintf(messages, "Could not open %s for writing \n\n", outPath);
    repair::closeFile(in.fd);
    return kExitFileError;
  }
  const RepairResult repaired = layout.pitch != 0
                                    ? ts::repairTransportStream(in.fd, out.fd, tsPlan, options.shape, messages)
                                    : runRepair(in.fd, out.fd, plan, messages);
  repair::progressEnd(&progress);
  int status = kExitCompleted;
  switch (repaired.status) {
    case RepairStatus::Completed:
      break;
    case RepairStatus::ReadError:
      status = fail(messages, "read", inPath, repaired.error);
      break;
    case RepairStatus::WriteError:
      status = fail(messages, "write", outPath, repaired.error);
      break;
    case RepairStatus::InputChanged:
      status = changed(messages, inPath);
      break;
  }
  repair::closeFile(in.fd);
  if (status != kExitCompleted) {
    repair::abandonOutput(&out);
    return status;
  }
  // A full disk can show only when the file is closed.
  const repair::IoResult closed = repair::commitOutput(&out);
  if (!closed.ok) return fail(messages, "write", outPath, closed.error);
  if (repaired.unreadBytes > 0)
    std::fprintf(messages, "%s grew while it was being repaired: the %lld bytes behind the first %lld were left unread\n",
                 inPath, static_cast<long long>(repaired.unreadBytes), static_cast<long long>(plan.end));
  return status;
}
