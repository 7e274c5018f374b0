// zaltrin: repairs an AC-3 elementary stream, the AC-3 tracks of an MPEG-2 transport stream in
// place, or an MPEG-1 Layer II stream. The command line, the help and the exit status; the run itself is runFiles.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.hpp"
#include "fd.hpp"
#include "report.hpp"
#include "run.hpp"
#include "version.hpp"

namespace {

using namespace zaltrin;

constexpr int kExitCompleted = 0;
constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDamageFound = 3;  // --check: the input holds damage, repairable or not

// The command line, parsed once. One more option: a row in kLongOptions (and its letter in
// kShortOptions), a field here, a case in parseCommandLine and a line in printHelp.
struct CommandLine {
  enum class Request { Run, Help, Version, WrongCount, UnknownOption, MissingArgument, BadConcealment,
                       ConcealmentWithoutRobust, BadPid };
  Request request = Request::Run;
  RunRequest run;                   // the files and the choices of the run
  bool quiet = false;               // -q/--quiet: errors alone, on standard error
  const char* lastName = nullptr;   // the last file name given, whatever their count
  std::string badOption;            // the unknown option or the one missing its argument
};

using repair::kJsonOption;
constexpr int kConcealOption = kJsonOption + 1;
constexpr int kPidOption = kJsonOption + 2;
constexpr int kCheckOption = kJsonOption + 3;
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"robust", no_argument, nullptr, 'r'},
    {"quiet", no_argument, nullptr, 'q'},
    {"check", no_argument, nullptr, kCheckOption},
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
  RunRequest& run = c.run;
  opterr = 0;
  bool help = false, version = false, concealGiven = false;
  for (int option; (option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (option) {
      case 'h': help = true; break;
      case 'V': version = true; break;
      case 'r': run.repair.robust = true; break;
      case 'q': c.quiet = true; break;
      case kCheckOption: run.check = true; break;
      case kJsonOption: run.jsonPath = optarg; break;
      case kConcealOption:
        if (std::strcmp(optarg, "silence") == 0) {
          run.repair.conceal = Concealment::Silence;
        } else if (std::strcmp(optarg, "repeat") == 0) {
          run.repair.conceal = Concealment::Repeat;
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
        run.pids.push_back(static_cast<uint16_t>(pid));
        break;
      }
      default:
        // The classic message names the argument as given: a long one whole, a short one as
        // its letter behind a dash.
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
  } else if (names != (run.check ? 1 : 2)) {
    c.request = Request::WrongCount;
  } else if (concealGiven && !run.repair.robust) {
    // The classic repair keeps its silence: a strategy is a choice of the robust repair only.
    c.request = Request::ConcealmentWithoutRobust;
  } else {
    run.inPath = argv[optind];
    if (!run.check) run.outPath = argv[optind + 1];
  }
  return c;
}

void printUsage(FILE* to, const char* program) {
  std::fprintf(to,
               "Syntax: %s [-h] [-V] [-q] [-r] [--conceal=silence|repeat] [--pid N] [--json FILE] <input> <output>\n"
               "        %s --check [options] <input>\n",
               program, program);
}

// -h and --help: the usage lines, what the program does, one line per option, then the licence.
void printHelp(FILE* to, const char* program) {
  printUsage(to, program);
  std::fprintf(to,
               "Repairs an AC-3 elementary stream, the AC-3 and MP2 tracks of an MPEG-2 transport stream in place "
               "(every packet and timestamp kept), an E-AC-3 stream, or an MPEG-1 Layer II (MP2) stream, from <input> "
               "into <output>.\n"
               "  -r, --robust  decide from intact frames only, restore lost sync words and fill lost frames "
               "(for broadcast recordings)\n"
               "  --conceal=silence|repeat  with --robust: what stands in for a damaged or lost frame, silence "
               "or the last intact frame repeated (default: repeat)\n"
               "  --pid N  in a transport stream, repair the track on PID N only (decimal or 0x hex; "
               "repeatable)\n"
               "  --check  judge <input> as a repair would and write no output; exit 0 when it is clean, 3 when "
               "it holds damage, 1 when it is refused or cannot be read\n"
               "  -q, --quiet  no banner and no per-frame lines; errors still go to standard error\n"
               "  --json FILE  write a JSON report of the run to FILE (- for standard output)\n"
               "  -h, --help  print this help, and exit\n"
               "  -V, --version  print the program's name and version, and exit\n"
               "  IN or OUT may be -: standard input (a pipe is copied to a temporary file first) or standard "
               "output\n");
  std::fprintf(to, "Free software under the MIT licence, copyright the broadcast-repair authors\n");
}

// A command-line mistake: its line, then the usage text.
int usageError(const repair::Streams& to, const char* program, RunRecord* record, const char* format,
               const char* what = nullptr) {
  if (format != nullptr) std::fprintf(to.errors, format, what);
  printUsage(to.errors, program);
  record->outcome = Outcome::Failed;
  record->reason = "command line";
  return kExitUsage;
}

// The exit status of a run: 0 completed (clean, repaired or damage left), 1 refused or failed,
// 2 a command-line mistake; with --check, 3 where the input holds damage.
int exitStatus(const RunRecord& record, bool check) {
  switch (record.outcome) {
    case Outcome::Clean: return kExitCompleted;
    case Outcome::Repaired:
    case Outcome::DamageLeft: return check ? kExitDamageFound : kExitCompleted;
    case Outcome::Refused:
    case Outcome::Failed: break;
  }
  return record.usageError ? kExitUsage : kExitFileError;
}

// The command line's request, once the banner is out and the report open.
// `ran`: runFiles ran, and committed the report with the output.
int runCommand(const CommandLine& command, const repair::Streams& to, const char* program, Report* report,
               RunRecord* record, bool* ran) {
  using Request = CommandLine::Request;
  switch (command.request) {
    case Request::Help:
      printHelp(to.messages != nullptr ? to.messages : stdout, program);
      return kExitCompleted;
    case Request::UnknownOption:
      return usageError(to, program, record, "Unknown option: %s\n", command.badOption.c_str());
    case Request::MissingArgument:
      return usageError(to, program, record, "Option %s needs an argument\n", command.badOption.c_str());
    case Request::WrongCount:
      return usageError(to, program, record, nullptr);
    case Request::BadConcealment:
      return usageError(to, program, record, "Unknown concealment: %s (silence or repeat)\n",
                        command.badOption.c_str());
    case Request::BadPid:
      return usageError(to, program, record, "Not a PID: %s\n", command.badOption.c_str());
    case Request::ConcealmentWithoutRobust:
      return usageError(to, program, record, "--conceal needs --robust\n");
    case Request::Run:
    case Request::Version:
      break;
  }
  const RunRequest& run = command.run;
  const repair::ReportClash clash = repair::reportClash(run.jsonPath, run.inPath, run.outPath);
  if (clash == repair::ReportClash::BothStandardOutput) {
    repair::printReportClash(to.errors, clash, run.jsonPath, "\n");
    return usageError(to, program, record, nullptr);
  }
  *record = runFiles(run, to, report, "zaltrin");
  *ran = true;
  if (record->usageError) printUsage(to.errors, program);
  return exitStatus(*record, run.check);
}

}  // namespace

int main(int argc, char** argv) {
  using Request = CommandLine::Request;
  repair::fillClosedStandardDescriptors();
  repair::ignoreWriteSignals();
  const char* program = argc > 0 ? argv[0] : "zaltrin";
  const CommandLine command = parseCommandLine(argc, argv);
  const RunRequest& run = command.run;

  // The version line stands alone, for scripts and package tools.
  if (command.request == Request::Version) {
    std::printf("zaltrin %s\n", kProjectVersion);
    return kExitCompleted;
  }
  // When the output is standard output's own file (/dev/stdout, a pipe, `-`), the messages go
  // to standard error so that the output holds the stream alone; so they do for the report.
  const bool outIsStdout = command.lastName != nullptr && !run.check &&
                           repair::sameFile(STDOUT_FILENO, repair::outputOpenPath(command.lastName));
  const bool reportIsStdout = run.jsonPath != nullptr && repair::isStandardName(run.jsonPath);
  const repair::Streams to = repair::streamsFor(outIsStdout || reportIsStdout, command.quiet);
  if (to.messages != nullptr) std::fprintf(to.messages, "Zaltrin v0.1\n");
  // A report is made of every run: from here on, also of a command line that is no run.
  static Report report;
  Report* const json = run.jsonPath != nullptr && command.request != Request::Help ? &report : nullptr;
  if (json != nullptr) {
    // A report over the input or the output (that one also when it is not there yet) is
    // refused before anything is read.
    const repair::ReportClash clash = repair::reportClash(run.jsonPath, run.inPath, run.outPath);
    if (clash == repair::ReportClash::OverInputOrOutput) {
      repair::printReportClash(to.errors, clash, run.jsonPath, "\n");
      return kExitFileError;
    }
    if (!openReport(json, run.jsonPath)) {
      printError(to, "zaltrin", run.jsonPath, json->writer.error, "Could not open %s for writing \n\n",
                 run.jsonPath);
      return kExitFileError;
    }
    beginReport(&json->writer, run);
  }
  RunRecord record;
  bool ran = false;
  const int status = runCommand(command, to, program, json, &record, &ran);
  // A run commits its report with its output; a command line that is no run, here.
  if (json == nullptr || ran) return status;
  int error = finishReport(json, record);
  if (error == 0) error = publishReport(json).error;
  if (error == 0) return status;
  printError(to, "zaltrin", run.jsonPath, error, "Could not write %s: %s\n", run.jsonPath, std::strerror(error));
  return kExitFileError;
}
