// What both command lines share: the option number of --json, the name of an option that
// getopt_long refused, and where the text of a run goes.
#pragma once

#include <cstdio>
#include <string>

namespace repair {

// getopt_long's value of --json, which has no short form.
constexpr int kJsonOption = 1000;

// The option that getopt_long just refused (unknown, or missing its argument) as the classic
// messages name it: a long one as given, a short one as its letter behind a dash.
std::string refusedOptionName(char** argv);

// Where the text of a run goes: `messages` (the banner, per-frame lines, summaries; null under
// -q) and `errors`. Both are standard output unless the output or the JSON report is standard
// output's own file, then standard error; under -q errors go to standard error.
struct Streams {
  FILE* messages = stdout;
  FILE* errors = stdout;
};
Streams streamsFor(bool standardOutputTaken, bool quiet);

// True when the report `report` names the file `path` names (`-`: the file open as
// `standardFd`), also when that file does not exist yet: the report would empty the input, or
// be lost under the output's rename.
bool reportNamesFile(const char* report, const char* path, int standardFd);

// The reason behind an error line, on standard error as the core utilities give it:
// `PROGRAM: FILE: reason` (`-` for a standard stream named by it), then a newline.
void printReason(const char* program, const char* file, int error);

// ---- the report's path, checked before anything is read -------------------------------------

// True when `a` and `b` name one file: the same file where both exist, else the same name in
// the same directory (a file that the run is about to make). Symbolic links are followed.
bool pathsNameOneFile(const char* a, const char* b);

// How the report's path clashes with the files of the run: it names the input or the output
// (refused, status 1), or it and the output are both standard output (a usage error).
enum class ReportClash { None, OverInputOrOutput, BothStandardOutput };
ReportClash reportClash(const char* report, const char* in, const char* out);

// The line that refuses a clash, ended by `eol` ("\n", or quorvane's "\r\n").
void printReportClash(FILE* to, ReportClash clash, const char* report, const char* eol);

// An error about a file as both lines give it: `line` (the classic text, with its line end) on
// `to.errors`, but not under -q (`to.messages` null), then the reason line of printReason.
void printFileError(const Streams& to, const char* line, const char* program, const char* file, int error);

}  // namespace repair
