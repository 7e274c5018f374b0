// quorvane: restores the packet alignment of an MPEG-2 transport stream file and
// writes it out as 188-byte packets. Command line, opening the files and messages;
// the packet loop, with the classic and the --robust policy, is in resync.cpp.
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.hpp"
#include "fd.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "resync.hpp"
#include "packet_length.hpp"
#include "stream.hpp"
#include "version.hpp"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFileError = 1;  // a file cannot be opened, read or written
constexpr int kExitUsage = 2;      // wrong argument count, unknown option or packet length
constexpr int kExitDamageFound = 3;  // --check: sync errors were found, or bytes would be dropped

// The name in the PROGRAM: FILE: reason lines on standard error.
constexpr char kProgram[] = "quorvane";

const char kBanner[] =
    "Quorvane - ISO 13818-1/MPEG2 Transportstream fixer - V1.0\r\n"
    "Realigns transport stream packets on the sync byte and writes 188-byte packets\r\n"
    "\r\n";

const char kUsage[] =
    "Usage: QUORVANE [-h] [-V] [-q] [-r] [--json FILE] InputFile OutputFile PacketLength\r\n"
    "       QUORVANE --check [-q] [-r] [--json FILE] InputFile PacketLength\r\n"
    "Packetlength should be 188 or 204 for most applications, 192 for M2TS files;\r\n"
    "with -r it may be auto, or left out for auto: found from the input's first 64 KiB.\r\n";

// One line per option, behind the usage text of -h and --help.
const char kOptions[] =
    "  -r, --robust  lock only on confirmed packet starts, drop packets that lost bytes;"
    " PacketLength may be auto\r\n"
    "  --check  judge the input as a run would, write nothing; exit 3 on sync errors or bytes dropped\r\n"
    "  -q, --quiet  no banner and no other lines but errors, which go to standard error\r\n"
    "  --json FILE  write a JSON report of the run to FILE (- for standard output)\r\n"
    "  -h, --help  print this help, and exit\r\n"
    "  -V, --version  print the program's name and version, and exit\r\n"
    "  InputFile or OutputFile may be -: standard input or standard output\r\n";
// The last line of -h and --help.
const char kLicence[] = "Free software under the MIT licence, copyright the broadcast-repair authors\r\n";

// Decimal text to a packet length the way atoi reads it: leading white space, an
// optional sign, then digits up to the first other character; no digits give 0.
// Values too large for any packet saturate instead of overflowing, so that they fail
// the range test like every other length above the window.
int32_t parsePacketLength(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value <= 100000) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

// What the command line asks for, parsed once. One more option: a row in kLongOptions (and its
// letter in kShortOptions), a field here, a case in parseCommandLine and a line in kOptions.
struct Options {
  bool robust = false;  // -r/--robust: the robust packet loop, and `auto` as PacketLength
  bool quiet = false;   // -q/--quiet: errors alone, on standard error
  bool check = false;   // --check: the input judged, no output (outputPath empty), exit 3 on damage
  const char* jsonPath = nullptr;  // --json FILE: the report of the run; `-` standard output
  std::string inputPath;   // `-`: standard input, streamed
  std::string outputPath;  // `-`: standard output
  std::string packetLength;
};

// The packet loop's policy that the options choose.
const quorvane::Policy& policyOf(const Options& options) {
  return options.robust ? quorvane::kConfirmed : quorvane::kClassic;
}

enum class Request { Run, Help, Version, WrongCount, UnknownOption, MissingArgument, AutoNeedsRobust };

struct CommandLine {
  Request request = Request::Run;
  Options options;
  std::string lastArgument;            // the last operand, whatever their count
  std::string badOption;               // the unknown option or the one missing its argument
};

using repair::kJsonOption;
constexpr int kCheckOption = kJsonOption + 1;  // --check, which has no short form either
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"robust", no_argument, nullptr, 'r'},
    {"quiet", no_argument, nullptr, 'q'},
    {"json", required_argument, nullptr, kJsonOption},
    {"check", no_argument, nullptr, kCheckOption},
    {nullptr, 0, nullptr, 0},
};
// '-' first: operands come back in their order; ':' tells a missing argument from an unknown
// option. A digit behind a dash is no option but a negative PacketLength ("-1" is an invalid
// packet size, as it always was): each digit takes the rest of its argument as an optional
// argument, so that the argument is given back whole.
constexpr char kShortOptions[] = "-:hVrq0::1::2::3::4::5::6::7::8::9::";

// Short and long options anywhere, `--` ending them.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine c;
  opterr = 0;
  bool help = false, version = false;
  std::vector<std::string> operands;
  for (int option; (option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (option) {
      case 1: operands.push_back(optarg); break;
      case 'h': help = true; break;
      case 'V': version = true; break;
      case 'r': c.options.robust = true; break;
      case 'q': c.options.quiet = true; break;
      case kJsonOption: c.options.jsonPath = optarg; break;
      case kCheckOption: c.options.check = true; break;
      case ':':
      case '?':
        c.request = option == ':' ? Request::MissingArgument : Request::UnknownOption;
        c.badOption = optopt == kCheckOption ? "--check" : repair::refusedOptionName(argv);
        return c;
      default:  // a digit: a negative number
        operands.push_back(std::string("-") + static_cast<char>(option) + (optarg != nullptr ? optarg : ""));
        break;
    }
  }
  for (int i = optind; i < argc; ++i) operands.push_back(argv[i]);
  if (!operands.empty()) c.lastArgument = operands.back();
  if (version) {
    c.request = Request::Version;
  } else if (help) {
    c.request = Request::Help;
  } else {
    // IN OUT LENGTH, or IN LENGTH with --check; with --robust the length may be left out for auto.
    const size_t files = c.options.check ? 1 : 2;
    const bool lengthGiven = operands.size() == files + 1;
    if (!lengthGiven && !(c.options.robust && operands.size() == files)) {
      c.request = Request::WrongCount;
      return c;
    }
    c.options.inputPath = operands[0];
    if (!c.options.check) c.options.outputPath = operands[1];
    c.options.packetLength = lengthGiven ? operands[files] : "auto";
    if (c.options.packetLength == "auto" && !c.options.robust) c.request = Request::AutoNeedsRobust;
  }
  return c;
}


// How a run ended, for the JSON report.
struct RunRecord {
  const char* outcome = "failed";  // repaired, clean (no sync error, no byte dropped), refused or failed
  const char* reason = nullptr;    // why it was refused or failed
  int error = 0;                   // errno of the open, read or write that failed
  int32_t packetLength = 0;        // 0: not known
  uint64_t written = 0, dropped = 0, syncErrors = 0, bytesDropped = 0;
};

int ended(RunRecord* record, int status, const char* outcome, const char* reason, int error = 0) {
  record->outcome = outcome;
  record->reason = reason;
  record->error = error;
  return status;
}

// The report's members known before the run; then its events.
void beginReport(repair::JsonWriter* w, const Options& options, bool run) {
  jsonBeginObject(w);
  jsonKey(w, "tool");
  jsonString(w, "quorvane");
  jsonKey(w, "version");
  jsonString(w, kProjectVersion);
  jsonKey(w, "input");
  jsonString(w, run ? options.inputPath.c_str() : nullptr);
  jsonKey(w, "output");
  jsonString(w, run && !options.check ? options.outputPath.c_str() : nullptr);
  jsonKey(w, "mode");
  jsonString(w, policyOf(options).name);
  jsonKey(w, "events");
  jsonBeginArray(w);
}

// The rest, once the run ended.
void endReport(repair::JsonWriter* w, const RunRecord& record) {
  jsonEndArray(w);
  jsonOutcome(w, record.outcome, record.reason, record.error);
  jsonKey(w, "packet_length");
  if (record.packetLength != 0) {
    jsonSigned(w, record.packetLength);
  } else {
    jsonNull(w);
  }
  jsonKey(w, "packets");
  jsonBeginObject(w);
  jsonKey(w, "written");
  jsonUnsigned(w, record.written);
  jsonKey(w, "dropped");
  jsonUnsigned(w, record.dropped);
  jsonEndObject(w);
  jsonKey(w, "sync_errors");
  jsonUnsigned(w, record.syncErrors);
  jsonKey(w, "bytes_dropped");
  jsonUnsigned(w, record.bytesDropped);
  jsonEndObject(w);
}

// An error about a file: its classic line, then quorvane: FILE: reason.
void fileError(const repair::Streams& to, const std::string& line, const char* file, int error) {
  repair::printFileError(to, line.c_str(), kProgram, file, error);
}

// "Unable to read input file: REASON" and the like, as they always read.
std::string withReason(const char* line, int error) {
  return std::string(line) + ": " + std::strerror(error) + "\r\n";
}

// The run once the command line is understood: the checks, the files, the packet loop
// that the options choose and the closing messages. --check runs the same loop into
// /dev/null: the input is judged as a run judges it, and no file is written.
int run(const Options& options, const repair::Streams& to, repair::JsonWriter* json, RunRecord* record) {
  using namespace quorvane;
  const char* inputPath = options.inputPath.c_str();
  const char* outputPath = options.outputPath.c_str();
  FILE* const errors = to.errors;
  const bool detectLength = options.robust && options.packetLength == "auto";
  int32_t packetLength = detectLength ? 0 : parsePacketLength(options.packetLength.c_str());
  if (!detectLength && (packetLength < kMinPacketLength || packetLength > kMaxPacketLength)) {
    std::fprintf(errors, "Invalid packet size\r\n");
    return ended(record, kExitUsage, "failed", "invalid packet length");
  }

  const repair::OpenResult opened = repair::openInputOrStandard(inputPath);
  const int inputFd = opened.fd;
  if (inputFd < 0) {
    fileError(to, "Unable to open input file\r\n", inputPath, opened.error);
    return ended(record, kExitFileError, "failed", "could not open the input", opened.error);
  }
  // Emptying the output would destroy the input before a byte of it is read.
  const char* outputOpen = options.check ? "/dev/null" : repair::outputOpenPath(outputPath);
  const char* outputName = options.check ? outputOpen : outputPath;  // as the reason lines name it
  if (!options.check && repair::sameFile(inputFd, outputOpen)) {
    std::fprintf(errors, "Input and output are the same file\r\n");
    repair::closeFile(inputFd);
    return ended(record, kExitFileError, "refused", "the input and the output are the same file");
  }
  // The output is created or emptied only once the input has given bytes or its end:
  // an input that cannot be read at all (a directory) leaves an existing output alone.
  // The first block holds at least what the packet length checks of --robust look at,
  // unless the input ends first; a read error behind the first bytes is reported when the
  // loop reaches it.
  const Reading reading = readingFor(inputFd);
  Input in;
  if (!openInput(in, inputFd, reading) || (in.readError != 0 && in.end == 0)) {
    fileError(to, withReason("Unable to read input file", in.readError), inputPath, in.readError);
    closeInput(in);
    repair::closeFile(inputFd);
    return ended(record, kExitFileError, "failed", "could not read the input", in.readError);
  }
  if (options.robust) {
    const size_t scanned = in.end < kLengthScanBytes ? in.end : kLengthScanBytes;
    // Only an input shorter than what the checks look at is known to end within them.
    const bool endScanned = in.ends && in.readError == 0 && in.end < kLengthScanBytes;
    if (detectLength) {
      packetLength = detectPacketLength(in.data, scanned, endScanned);
      if (packetLength == 0) {
        std::fprintf(errors,
                     "Packet length not found: no run of sync bytes 188, 192 or 204 bytes apart"
                     " in the first 64 KiB\r\n");
        closeInput(in);
        repair::closeFile(inputFd);
        return ended(record, kExitUsage, "refused", "packet length not found");
      }
    } else if (int32_t found = contradictingPacketLength(in.data, scanned, packetLength)) {
      std::fprintf(errors, "Packet length %d does not fit the input: its sync bytes repeat every %d bytes\r\n",
                   static_cast<int>(packetLength), static_cast<int>(found));
      closeInput(in);
      repair::closeFile(inputFd);
      return ended(record, kExitUsage, "refused", "the packet length does not fit the input");
    }
  }
  record->packetLength = packetLength;
  // A regular output is written under a temporary name and renamed over OUT only once the run
  // has succeeded: a failed or interrupted run leaves OUT as it was.
  repair::Output output = repair::openOutput(outputOpen);
  const int outputFd = output.fd;
  if (outputFd < 0) {
    fileError(to, "Unable to open output file\r\n", outputName, output.error);
    closeInput(in);
    repair::closeFile(inputFd);
    return ended(record, kExitFileError, "failed", "could not open the output", output.error);
  }

  if (to.messages != nullptr) {
    std::fprintf(to.messages, "In %s\r\n", inputPath);
    if (!options.check) std::fprintf(to.messages, "Out %s\r\n", outputPath);
    std::fprintf(to.messages, "Packet length %d\r\n", static_cast<int>(packetLength));
    std::fflush(to.messages);
  }

  repair::Progress progress = repair::progressOnTerminal(inputFd);
  in.progress = &progress;
  in.report = json;
  const ResyncResult r = packetLoop(in, outputFd, packetLength, policyOf(options));
  record->written = r.packetsWritten;
  record->dropped = r.cutPackets;
  record->syncErrors = r.syncErrorCount;
  record->bytesDropped = r.bytesDropped;
  closeInput(in);
  progressEnd(&progress);
  if (r.eofDuringResync && to.messages != nullptr) std::fprintf(to.messages, "EOF\r\n");
  repair::closeFile(inputFd);
  // An input of which no packet was written held nothing to repair: the output was given no
  // byte, and a regular OUT is left as it was (its temporary file is removed).
  const bool nothingWritten = r.error == ResyncError::None && r.packetsWritten == 0;
  const bool keep = r.error == ResyncError::None && !nothingWritten;
  const repair::IoResult outputClosed = keep ? repair::commitOutput(&output) : repair::IoResult{true, 0};
  if (!keep) repair::abandonOutput(&output);

  if (r.error == ResyncError::Read) {
    fileError(to, withReason("Unable to read input file", r.errorNumber), inputPath, r.errorNumber);
    return ended(record, kExitFileError, "failed", "could not read the input", r.errorNumber);
  }
  const int writeError = r.error == ResyncError::Write ? r.errorNumber : outputClosed.ok ? 0 : outputClosed.error;
  if (r.error == ResyncError::Write || !outputClosed.ok) {
    fileError(to, withReason("Unable to write output file", writeError), outputName, writeError);
    return ended(record, kExitFileError, "failed", "could not write the output", writeError);
  }
  if (nothingWritten) {
    std::fprintf(errors, "%s holds no packet of %d bytes that begins with the sync byte 0x47: nothing written\r\n",
                 inputPath, static_cast<int>(packetLength));
    return ended(record, kExitFileError, "refused", "no packet was written");
  }
  const bool clean = r.syncErrorCount == 0 && r.bytesDropped == 0;
  const int status = options.check && !clean ? kExitDamageFound : kExitCompleted;
  ended(record, status, clean ? "clean" : "repaired", nullptr);
  if (to.messages == nullptr) return status;
  std::fprintf(to.messages, "Found 0x%08llX incomplete packets/sync errors\r\n",
               static_cast<unsigned long long>(r.syncErrorCount));
  std::fprintf(to.messages, "Done\r\n");
  if (options.robust) {
    std::fprintf(to.messages,
                 "Summary: %llu packets written, %llu packets dropped that lost bytes, %llu bytes dropped,"
                 " %llu sync errors\r\n",
                 static_cast<unsigned long long>(r.packetsWritten),
                 static_cast<unsigned long long>(r.cutPackets),
                 static_cast<unsigned long long>(r.bytesDropped),
                 static_cast<unsigned long long>(r.syncErrorCount));
  }
  return status;
}

}  // namespace

namespace {

// The command line's request, once the banner is out.
int runCommand(const CommandLine& commandLine, const repair::Streams& to, repair::JsonWriter* json, RunRecord* record) {
  const Options& options = commandLine.options;
  const auto usage = [record]() { return ended(record, kExitUsage, "failed", "command line"); };
  switch (commandLine.request) {
    case Request::Help:
      std::fprintf(to.messages != nullptr ? to.messages : stdout, "%s%s%s", kUsage, kOptions, kLicence);
      return kExitCompleted;
    case Request::WrongCount:
      std::fprintf(to.errors, "%s", kUsage);
      return usage();
    case Request::UnknownOption:
      std::fprintf(to.errors, "Unknown option %s\r\n%s", commandLine.badOption.c_str(), kUsage);
      return usage();
    case Request::MissingArgument:
      std::fprintf(to.errors, "Option %s needs an argument\r\n%s", commandLine.badOption.c_str(), kUsage);
      return usage();
    case Request::AutoNeedsRobust:
      std::fprintf(to.errors, "Packet length auto needs --robust (-r)\r\n%s", kUsage);
      return ended(record, kExitUsage, "failed", "packet length auto without --robust");
    case Request::Run:
    case Request::Version:
      break;
  }
  const bool reportIsStdout = options.jsonPath != nullptr && repair::isStandardName(options.jsonPath);
  // `-`, /dev/stdout, or a file that standard output is open on.
  if (reportIsStdout && !options.check &&
      repair::sameFile(STDOUT_FILENO, repair::outputOpenPath(options.outputPath.c_str()))) {
    std::fprintf(to.errors, "The output and the JSON report cannot both be standard output\r\n%s", kUsage);
    return usage();
  }
  return run(options, to, json, record);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;

  // Started with 0, 1 or 2 closed, the files would be opened on them and the messages
  // written into the output: give them /dev/null first. Nothing can be reported when
  // even that fails.
  if (!repair::fillClosedStandardDescriptors()) return kExitFileError;
  // A closed pipe or an exceeded file size limit is a write error to report, not a
  // reason to be killed by a signal.
  repair::ignoreWriteSignals();

  const CommandLine commandLine = parseCommandLine(argc, argv);
  // The version line stands alone, for scripts and package tools.
  if (commandLine.request == Request::Version) {
    std::printf("quorvane %s\n", kProjectVersion);
    return kExitCompleted;
  }
  // When the output is standard output itself (/dev/stdout, a pipe to a player, `-`), the
  // messages go to standard error, so that the output holds the stream alone; so they do
  // when the report goes there.
  const Options& options = commandLine.options;
  const bool outputIsStdout = commandLine.request == Request::Run && !options.check &&
                              repair::sameFile(STDOUT_FILENO, repair::outputOpenPath(options.outputPath.c_str()));
  const bool reportIsStdout = options.jsonPath != nullptr && repair::isStandardName(options.jsonPath);
  const repair::Streams to = repair::streamsFor(outputIsStdout || reportIsStdout, options.quiet);
  if (to.messages != nullptr) std::fprintf(to.messages, "%s", kBanner);
  // A report is made of every run: from here on, also of a command line that is no run.
  static repair::JsonWriter report;
  repair::JsonWriter* const json = options.jsonPath != nullptr ? &report : nullptr;
  if (json != nullptr && commandLine.request != Request::Help) {
    const bool run = commandLine.request == Request::Run;
    const char* outputPath = options.check ? nullptr : options.outputPath.c_str();
    if (run && (repair::reportNamesFile(options.jsonPath, options.inputPath.c_str(), STDIN_FILENO) ||
                repair::reportNamesFile(options.jsonPath, outputPath, STDOUT_FILENO))) {
      std::fprintf(to.errors, "The JSON report would be written over the input or the output: %s\r\n",
                   options.jsonPath);
      return kExitFileError;
    }
    if (!jsonOpen(json, options.jsonPath)) {
      fileError(to, std::string("Unable to open JSON report file ") + options.jsonPath + ": " +
                        std::strerror(json->error) + "\r\n",
                options.jsonPath, json->error);
      return kExitFileError;
    }
    beginReport(json, options, commandLine.request == Request::Run);
  }
  RunRecord record;
  const int status = runCommand(commandLine, to, json, &record);
  if (json == nullptr || commandLine.request == Request::Help) return status;
  endReport(json, record);
  const int error = jsonClose(json);
  if (error == 0) return status;
  fileError(to, std::string("Unable to write JSON report file ") + options.jsonPath + ": " + std::strerror(error) + "\r\n",
            options.jsonPath, error);
  return kExitFileError;
}
