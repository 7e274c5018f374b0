// zaltrin: repairs an AC-3 elementary stream. Damaged frames become silence of the same bit
// rate, frames below the stream's peak frame size are grown to it.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crc.hpp"
#include "detect.hpp"
#include "cli.hpp"
#include "fd.hpp"
#include "output.hpp"
#include "passes.hpp"
#include "ts/repair.hpp"
#include "version.hpp"

namespace {

using namespace zaltrin;

constexpr int kExitCompleted = 0;
constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;

// The command line, parsed once. One more option: a row in kLongOptions (and its letter in
// kShortOptions), a field here, a case in parseCommandLine and a line in printHelp.
struct CommandLine {
  enum class Request { Run, Help, Version, WrongCount, UnknownOption, MissingArgument, BadConcealment,
                       ConcealmentWithoutRobust, BadPid };
  Request request = Request::Run;
  RepairOptions repair;             // -r/--robust, --conceal=silence|repeat
  bool quiet = false;               // -q/--quiet: errors alone, on standard error
  std::vector<uint16_t> pids;       // --pid N: a transport stream's tracks to repair; empty: all
  const char* jsonPath = nullptr;   // --json FILE: the report of the run; `-` standard output
  const char* inPath = nullptr;     // `-`: standard input (a seekable file only)
  const char* outPath = nullptr;    // `-`: standard output
  const char* lastName = nullptr;   // the last file name given, whatever their count
  std::string badOption;            // the unknown option or the one missing its argument
};

using repair::kJsonOption;
constexpr int kConcealOption = kJsonOption + 1;
constexpr int kPidOption = kJsonOption + 2;
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"robust", no_argument, nullptr, 'r'},
    {"quiet", no_argument, nullptr, 'q'},
    {"json", required_argument, nullptr, kJsonOption},
    {"conceal", required_argument, nullptr, kConcealOption},
    {"pid", required_argument, nullptr, kPidOption},
    {nullptr, 0, nullptr, 0},
};
// ':' first: a missing argument is told apart from an unknown option; no message of getopt's.
constexpr char kShortOptions[] = ":hVrq";

// Short and long options anywhere, `--` ending them; the operands keep their order.
CommandLine parseCommandLine(int argc, char** argv) {
  using Request = CommandLine::Request;
  CommandLine c;
  opterr = 0;
  bool help = false, version = false, concealGiven = false;
  for (int option; (option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (option) {
      case 'h': help = true; break;
      case 'V': version = true; break;
      case 'r': c.repair.robust = true; break;
      case 'q': c.quiet = true; break;
      case kJsonOption: c.jsonPath = optarg; break;
      case kConcealOption:
        if (std::strcmp(optarg, "silence") == 0) {
          c.repair.conceal = Concealment::Silence;
        } else if (std::strcmp(optarg, "repeat") == 0) {
          c.repair.conceal = Concealment::Repeat;
        } else {
          c.request = Request::BadConcealment;
          c.badOption = optarg;
          return c;
        }
        concealGiven = true;
        break;
      case kPidOption: {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(optarg, &end, 0);
        if (end == optarg || *end != '\0' || pid > 0x1FFE) {
          c.request = Request::BadPid;
          c.badOption = optarg;
          return c;
        }
        c.pids.push_back(static_cast<uint16_t>(pid));
        break;
      }
      default:
        // The classic message names the argument as given: a long option whole, a short one
        // as its letter behind a dash.
        c.request = option == ':' ? Request::MissingArgument : Request::UnknownOption;
        c.badOption = repair::refusedOptionName(argv);
        return c;
    }
  }
  const int names = argc - optind;
  if (names > 0) c.lastName = argv[argc - 1];
  if (version) {
    c.request = Request::Version;
  } else if (help) {
    c.request = Request::Help;
  } else if (names != 2) {
    c.request = Request::WrongCount;
  } else if (concealGiven && !c.repair.robust) {
    // The classic repair keeps its silence: a strategy is a choice of the robust repair only.
    c.request = Request::ConcealmentWithoutRobust;
  } else {
    c.inPath = argv[optind];
    c.outPath = argv[optind + 1];
  }
  return c;
}

void printUsage(FILE* to, const char* program) {
  std::fprintf(to, "Syntax: %s [-h] [-V] [-q] [-r] [--conceal=silence|repeat] [--pid N] [--json FILE] <input ac3> <output ac3>\n",
               program);
}

// -h and --help: the usage line, one line per option, then the licence.
void printHelp(FILE* to, const char* program) {
  printUsage(to, program);
  std::fprintf(to,
               "  -r, --robust  decide from intact frames only, restore lost sync words and fill lost frames "
               "(for broadcast recordings)\n"
               "  --conceal=silence|repeat  with --robust: what stands in for a damaged or lost frame, silence "
               "or the last intact frame repeated (default: repeat)\n"
               "  --pid N  in a transport stream, repair the AC-3 track on PID N only (decimal or 0x hex; "
               "repeatable)\n"
               "  -q, --quiet  no banner and no per-frame lines; errors still go to standard error\n"
               "  --json FILE  write a JSON report of the run to FILE (- for standard output)\n"
               "  -h, --help  print this help, and exit\n"
               "  -V, --version  print the program's name and version, and exit\n"
               "  IN or OUT may be -: standard input (a seekable file only) or standard output\n");
  std::fprintf(to, "Free software under the MIT licence, copyright the broadcast-repair authors\n");
}


// How a run ended, for the JSON report.
struct RunRecord {
  const char* outcome = "failed";  // repaired, clean (nothing changed), refused or failed
  const char* reason = nullptr;    // why it was refused or failed
  int error = 0;                   // errno of the open, read or write that failed
  const char* format = nullptr;     // "ac3" or "transport stream" once the input was looked at
  bool planned = false;            // the plan was made: the byte order is known
  ByteOrder order = ByteOrder::Normal;
  RepairCounts counts;
  ts::TsPlan tsPlan;          // the plan of a transport stream's repair
  bool tsRepaired = false;    // that repair completed: the report holds its tracks' counts
};

int ended(RunRecord* record, const char* outcome, const char* reason, int error = 0) {
  record->outcome = outcome;
  record->reason = reason;
  record->error = error;
  return std::strcmp(outcome, "refused") == 0 || std::strcmp(outcome, "failed") == 0 ? kExitFileError
                                                                                        : kExitCompleted;
}

int changed(const repair::Streams& to, const char* path, RunRecord* record) {
  std::fprintf(to.errors, "%s changed while it was being repaired\n", path);
  return ended(record, "failed", "the input changed while it was being repaired");
}

int fail(const repair::Streams& to, const char* what, const char* path, int error, RunRecord* record,
         const char* reason) {
  std::fprintf(to.errors, "Could not %s %s: %s\n", what, path, std::strerror(error));
  return ended(record, "failed", reason, error);
}

// A transport stream that cannot be repaired in place: the reason, before the output is touched.
int refuseTransportStream(const repair::Streams& to, const char* path, const ts::TsPlan& plan, RunRecord* record) {
  switch (plan.verdict) {
    case ts::TsVerdict::NotAligned:
      std::fprintf(to.errors,
                   "%s is a transport stream whose packets are not aligned (no sync byte at byte %lld): run "
                   "quorvane --robust on it first\n",
                   path, static_cast<long long>(plan.misalignedAt + plan.layout.syncAt));
      return ended(record, "refused", "the transport stream's packets are not aligned");
    case ts::TsVerdict::ParityPackets:
      std::fprintf(to.errors,
                   "%s is a transport stream of 204-byte packets, whose parity bytes would no longer match a "
                   "repaired payload: make it 188-byte packets with quorvane --robust first\n",
                   path);
      return ended(record, "refused", "the transport stream has 204-byte packets");
    case ts::TsVerdict::NoAc3Track:
      std::fprintf(to.errors, "%s is a transport stream with no AC-3 track: nothing to repair\n", path);
      return ended(record, "refused", "the transport stream has no AC-3 track");
    case ts::TsVerdict::ReadError:
      return fail(to, "read", path, plan.error, record, "could not read the input");
    case ts::TsVerdict::Repairable:
      break;
  }
  return kExitCompleted;
}

// The report's members known before the run: tool, version, files and mode; then its events.
void beginReport(repair::JsonWriter* w, const CommandLine& command) {
  jsonBeginObject(w);
  jsonKey(w, "tool");
  jsonString(w, "zaltrin");
  jsonKey(w, "version");
  jsonString(w, kProjectVersion);
  jsonKey(w, "input");
  jsonString(w, command.inPath);
  jsonKey(w, "output");
  jsonString(w, command.outPath);
  jsonKey(w, "mode");
  jsonString(w, command.repair.robust ? "robust" : "classic");
  jsonKey(w, "events");
  jsonBeginArray(w);
}

const char* layoutName(uint8_t acmod, bool lfeon) {
  // acmod 0 to 7, without and with the LFE channel.
  static const char* const kLayouts[2][8] = {
      {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"},
      {"1+1+LFE", "1/0+LFE", "2/0+LFE", "3/0+LFE", "2/1+LFE", "3/1+LFE", "2/2+LFE", "3/2+LFE"}};
  return kLayouts[lfeon ? 1 : 0][acmod & 7];
}

constexpr uint32_t kSampleRates[3] = {48000, 44100, 32000};

// The member `name` with the counts of `values`, in their order.
struct NamedCount {
  const char* name;
  uint64_t value;
};
template <size_t N>
void jsonCounts(repair::JsonWriter* w, const char* name, const NamedCount (&values)[N]) {
  jsonKey(w, name);
  jsonBeginObject(w);
  for (const NamedCount& v : values) {
    jsonKey(w, v.name);
    jsonUnsigned(w, v.value);
  }
  jsonEndObject(w);
}

// A transport stream's AC-3 tracks, one object each, as their summary lines count them.
void reportTracks(repair::JsonWriter* w, const ts::TsPlan& plan) {
  jsonKey(w, "tracks");
  jsonBeginArray(w);
  for (const ts::TrackPlan& track : plan.tracks) {
    const ts::TrackCounts& k = track.counts;
    const bool known = k.intact + k.restored > 0;  // the frames' rate and layout are those of an intact one
    jsonBeginObject(w);
    jsonKey(w, "pid");
    jsonUnsigned(w, track.track.pid);
    jsonKey(w, "sample_rate");
    if (known) {
      jsonUnsigned(w, kSampleRates[track.fscod % 3]);
    } else {
      jsonNull(w);
    }
    jsonKey(w, "layout");
    jsonString(w, known ? layoutName(track.layout.acmod, track.layout.lfeon != 0) : nullptr);
    jsonCounts(w, "frames",
               {{"intact", k.intact}, {"replaced", k.replaced}, {"inserted", k.inserted}, {"restored", k.restored},
                {"repeated", k.repeated}});
    jsonCounts(w, "packets",
               {{"inserted", k.packetsInserted}, {"transport_error", k.errorPackets},
                {"transport_error_cleared", k.errorCleared}, {"headers_rebuilt", k.headersRebuilt},
                {"scrambled", k.scrambled}});
    jsonKey(w, "gaps_left");
    jsonUnsigned(w, k.gaps);
    jsonEndObject(w);
  }
  jsonEndArray(w);
}

// The rest, once the run ended: its outcome, the stream and the counts.
void endReport(repair::JsonWriter* w, const RunRecord& record) {
  const RepairCounts& n = record.counts;
  jsonEndArray(w);
  jsonOutcome(w, record.outcome, record.reason, record.error);
  jsonKey(w, "input_format");
  jsonString(w, record.format);
  jsonKey(w, "byte_order");
  jsonString(w, !record.planned ? nullptr : record.order == ByteOrder::Swapped ? "swapped" : "normal");
  jsonKey(w, "sample_rate");
  if (n.haveLayout) {
    jsonUnsigned(w, kSampleRates[n.fscod]);
  } else {
    jsonNull(w);
  }
  jsonKey(w, "layout");
  jsonString(w, n.haveLayout ? layoutName(n.acmod, n.lfeon) : nullptr);
  jsonCounts(w, "frames",
             {{"read", n.read}, {"written", n.written}, {"intact", n.intact}, {"replaced", n.replaced},
              {"patched", n.patched}, {"refused", n.refused}, {"inserted", n.inserted}, {"restored", n.restored},
              {"repeated", n.repeated}});
  jsonKey(w, "bytes_dropped");
  jsonSigned(w, n.dropped);
  jsonKey(w, "input_seconds");
  jsonMicros(w, framesMicroseconds(n.readAt));
  jsonKey(w, "output_seconds");
  jsonMicros(w, framesMicroseconds(n.writtenAt));
  if (record.tsRepaired) reportTracks(w, record.tsPlan);
  jsonEndObject(w);
}

// The run once the command line holds two names.
int repairFiles(const CommandLine& command, const repair::Streams& to, const char* program, repair::JsonWriter* report,
                RunRecord* record) {
  const char* inPath = command.inPath;
  const char* outPath = command.outPath;
  RepairOptions options = command.repair;
  options.refuseUnrepairable = true;
  options.report = report;
  ac3_crc_init();

  const repair::OpenResult in = repair::openInputOrStandard(inPath);
  if (in.fd < 0) {
    std::fprintf(to.errors, "Could not open %s for reading \n\n", inPath);
    return ended(record, "failed", "could not open the input", in.error);
  }
  // Everything that only reads comes before the output is created or emptied: writing over
  // the input would destroy it, an input that cannot be read again cannot have its second
  // pass, and an input that cannot be read or holds E-AC-3 must leave an existing output
  // alone. So when both files fail, only the input's message is printed.
  const char* outOpen = repair::outputOpenPath(outPath);
  if (repair::sameFile(in.fd, outOpen)) {
    std::fprintf(to.errors, "Input and output are the same file: %s\n", outPath);
    repair::closeFile(in.fd);
    return ended(record, "refused", "the input and the output are the same file");
  }
  // Every pass reads the input from its start: it must be seekable.
  if (lseek(in.fd, 0, SEEK_SET) < 0) {
    const int error = errno;
    repair::closeFile(in.fd);
    if (repair::isStandardName(inPath)) {
      std::fprintf(to.errors,
                   "Could not read standard input: %s; zaltrin reads its input more than once, so it must be a "
                   "seekable file (give its name, or redirect it from the file with <)\n",
                   std::strerror(error));
      return ended(record, "refused", "standard input is not a seekable file", error);
    }
    return fail(to, "rewind", inPath, error, record, "could not rewind the input");
  }
  // A transport stream has its AC-3 tracks repaired in place, with or without --robust.
  const ts::PacketLayout layout = ts::transportStreamLayout(in.fd, options.shape);
  const bool transportStream = layout.pitch != 0;
  record->format = transportStream ? "transport stream" : "ac3";
  if (!transportStream && !command.pids.empty()) {
    std::fprintf(to.errors, "--pid is for transport streams, and %s is none\n", inPath);
    repair::closeFile(in.fd);
    printUsage(to.errors, program);
    ended(record, "failed", "command line");
    return kExitUsage;
  }
  // A container or an audio file of another format, told by its first bytes: the AC-3 sync
  // words among its bytes are chance, and a repair of them would write noise.
  const Container container = transportStream ? Container::None : inputContainer(in.fd);
  if (container != Container::None) {
    if (containerHoldsTracks(container)) {
      std::fprintf(to.errors,
                   "%s is %s, not an AC-3 stream: take its AC-3 track out first, for instance with ffmpeg -i %s "
                   "-map 0:a:0 -c copy OUT.ac3\n",
                   inPath, containerName(container), inPath);
    } else {
      std::fprintf(to.errors, "%s is %s, not an AC-3 stream: nothing to repair\n", inPath, containerName(container));
    }
    repair::closeFile(in.fd);
    record->format = containerFormat(container);
    return ended(record, "refused", "the input is not an AC-3 stream");
  }
  // A transport stream is read twice, whatever the options: the plan, then the copy.
  repair::Progress progress = repair::progressOnTerminal(in.fd, transportStream ? 2 : repairPasses(options));
  ts::TsPlan& tsPlan = record->tsPlan;
  if (transportStream) {
    // The robust repair's concealment; without --robust, silence, as the classic repair writes.
    const Concealment conceal = options.robust ? options.conceal : Concealment::Silence;
    tsPlan = ts::planTransportStream(in.fd, layout, options.shape, to.messages, command.pids, conceal, &progress);
    if (tsPlan.verdict != ts::TsVerdict::Repairable) {
      repair::progressEnd(&progress);
      repair::closeFile(in.fd);
      return refuseTransportStream(to, inPath, tsPlan, record);
    }
    ts::reportTransportStream(tsPlan, report);
  }
  if (!transportStream) options.progress = &progress;
  const RepairPlan plan = transportStream ? RepairPlan{} : planRepair(in.fd, options);
  if (plan.verdict != InputVerdict::Repairable) {
    repair::progressEnd(&progress);
    repair::closeFile(in.fd);
    switch (plan.verdict) {
      case InputVerdict::HoldsEac3:
        std::fprintf(to.errors, "%s holds E-AC-3, which zaltrin does not repair\n", inPath);
        return ended(record, "refused", "the input holds E-AC-3");
      case InputVerdict::NoFrame:
        std::fprintf(to.errors, "%s holds no AC-3 frame: nothing to repair\n", inPath);
        return ended(record, "refused", "the input holds no AC-3 frame");
      case InputVerdict::NoIntactFrame:
        std::fprintf(to.errors, "%s holds no intact AC-3 frame: nothing to decide the repair from\n", inPath);
        return ended(record, "refused", "the input holds no intact AC-3 frame");
      case InputVerdict::Changed:
        return changed(to, inPath, record);
      case InputVerdict::ReadError:
      case InputVerdict::Repairable:
        break;
    }
    return fail(to, "read", inPath, plan.error, record, "could not read the input");
  }
  record->planned = true;
  record->order = plan.order;

  // A regular output is written under a temporary name and renamed over OUT only once the run
  // has succeeded: a failed or interrupted run leaves OUT as it was.
  repair::Output out = repair::openOutput(outOpen);
  if (out.fd < 0) {
    repair::progressEnd(&progress);
    std::fprintf(to.errors, "Could not open %s for writing \n\n", outPath);
    repair::closeFile(in.fd);
    return ended(record, "failed", "could not open the output", out.error);
  }
  const RepairResult repaired = transportStream
                                    ? ts::repairTransportStream(in.fd, out.fd, tsPlan, options.shape, to.messages, &progress)
                                    : runRepair(in.fd, out.fd, plan, to.messages);
  repair::progressEnd(&progress);
  record->counts = repaired.counts;
  int status = kExitCompleted;
  switch (repaired.status) {
    case RepairStatus::Completed:
      record->tsRepaired = transportStream;
      break;
    case RepairStatus::ReadError:
      status = fail(to, "read", inPath, repaired.error, record, "could not read the input");
      break;
    case RepairStatus::WriteError:
      status = fail(to, "write", outPath, repaired.error, record, "could not write the output");
      break;
    case RepairStatus::InputChanged:
      status = changed(to, inPath, record);
      break;
  }
  repair::closeFile(in.fd);
  if (status != kExitCompleted) {
    repair::abandonOutput(&out);
    return status;
  }
  // A full disk can show only when the file is closed.
  const repair::IoResult closed = repair::commitOutput(&out);
  if (!closed.ok) return fail(to, "write", outPath, closed.error, record, "could not write the output");
  if (repaired.unreadBytes > 0 && to.messages != nullptr)
    std::fprintf(to.messages,
                 "%s grew while it was being repaired: the %lld bytes behind the first %lld were left unread\n",
                 inPath, static_cast<long long>(repaired.unreadBytes),
                 static_cast<long long>(transportStream ? tsPlan.end : plan.end));
  const RepairCounts& n = repaired.counts;
  const bool clean = n.replaced + n.patched + n.inserted + n.restored == 0 && n.dropped == 0;
  return ended(record, clean ? "clean" : "repaired", nullptr);
}

}  // namespace

namespace {

// The command line's request, once the banner is out.
int runCommand(const CommandLine& command, const repair::Streams& to, const char* program, repair::JsonWriter* json,
               RunRecord* record) {
  using Request = CommandLine::Request;
  const auto usage = [record]() {
    ended(record, "failed", "command line");
    return kExitUsage;
  };
  switch (command.request) {
    case Request::Help:
      printHelp(to.messages != nullptr ? to.messages : stdout, program);
      return kExitCompleted;
    case Request::UnknownOption:
      std::fprintf(to.errors, "Unknown option: %s\n", command.badOption.c_str());
      printUsage(to.errors, program);
      return usage();
    case Request::MissingArgument:
      std::fprintf(to.errors, "Option %s needs an argument\n", command.badOption.c_str());
      printUsage(to.errors, program);
      return usage();
    case Request::WrongCount:
      printUsage(to.errors, program);
      return usage();
    case Request::BadConcealment:
      std::fprintf(to.errors, "Unknown concealment: %s (silence or repeat)\n", command.badOption.c_str());
      printUsage(to.errors, program);
      return usage();
    case Request::BadPid:
      std::fprintf(to.errors, "Not a PID: %s\n", command.badOption.c_str());
      printUsage(to.errors, program);
      return usage();
    case Request::ConcealmentWithoutRobust:
      std::fprintf(to.errors, "--conceal needs --robust\n");
      printUsage(to.errors, program);
      return usage();
    case Request::Run:
    case Request::Version:
      break;
  }
  const bool reportIsStdout = command.jsonPath != nullptr && repair::isStandardName(command.jsonPath);
  // `-`, /dev/stdout, or a file that standard output is open on.
  if (reportIsStdout && repair::sameFile(STDOUT_FILENO, repair::outputOpenPath(command.outPath))) {
    std::fprintf(to.errors, "The output and the JSON report cannot both be standard output\n");
    printUsage(to.errors, program);
    return usage();
  }
  return repairFiles(command, to, program, json, record);
}

}  // namespace

int main(int argc, char** argv) {
  using Request = CommandLine::Request;
  repair::fillClosedStandardDescriptors();
  repair::ignoreWriteSignals();
  const char* program = argc > 0 ? argv[0] : "zaltrin";
  const CommandLine command = parseCommandLine(argc, argv);

  // The version line stands alone, for scripts and package tools.
  if (command.request == Request::Version) {
    std::printf("zaltrin %s\n", kProjectVersion);
    return kExitCompleted;
  }
  // When the output is standard output's own file (/dev/stdout, a pipe, `-`), the messages go
  // to standard error so that the output holds the stream alone; so they do for the report.
  const bool outIsStdout = command.lastName != nullptr &&
                           repair::sameFile(STDOUT_FILENO, repair::outputOpenPath(command.lastName));
  const bool reportIsStdout = command.jsonPath != nullptr && repair::isStandardName(command.jsonPath);
  const repair::Streams to = repair::streamsFor(outIsStdout || reportIsStdout, command.quiet);
  if (to.messages != nullptr) std::fprintf(to.messages, "Zaltrin v0.1\n");
  // A report is made of every run: from here on, also of a command line that is no run.
  static repair::JsonWriter report;
  repair::JsonWriter* const json = command.jsonPath != nullptr ? &report : nullptr;
  if (json != nullptr && command.request != Request::Help) {
    if (repair::reportNamesFile(command.jsonPath, command.inPath, STDIN_FILENO) ||
        repair::reportNamesFile(command.jsonPath, command.outPath, STDOUT_FILENO)) {
      std::fprintf(to.errors, "The JSON report would be written over the input or the output: %s\n", command.jsonPath);
      return kExitFileError;
    }
    if (!jsonOpen(json, command.jsonPath)) {
      std::fprintf(to.errors, "Could not open %s for writing \n\n", command.jsonPath);
      return kExitFileError;
    }
    beginReport(json, command);
  }
  RunRecord record;
  const int status = runCommand(command, to, program, json, &record);
  if (json == nullptr || command.request == Request::Help) return status;
  endReport(json, record);
  const int error = jsonClose(json);
  if (error == 0) return status;
  std::fprintf(to.errors, "Could not write %s: %s\n", command.jsonPath, std::strerror(error));
  return kExitFileError;
}
