// The JSON report of a zaltrin run: its members before the run (tool, version, files, mode),
// the events the passes write as they happen, and its end (the outcome, the stream, the
// counts); written under a temporary name beside its path and renamed once the output is
// committed, so that a report is there only for a run that ended as it says.
#pragma once

#include "json.hpp"
#include "output.hpp"
#include "run.hpp"

namespace zaltrin {

struct Report {
  repair::JsonWriter writer;
  repair::Output file;  // the temporary file beside the report's path (`-`: standard output)
  const char* path = nullptr;
};

// Opens the report at `path`; false with the errno in report->writer.error.
bool openReport(Report* report, const char* path);

// The members known before the run, then the opening of the events.
void beginReport(repair::JsonWriter* w, const RunRequest& request);

// The rest, once the run ended: its outcome, the stream and the counts.
void endReport(repair::JsonWriter* w, const RunRecord& record);

// endReport, then everything written and the file closed; the errno of the first write or
// close that failed, or 0. The temporary file stays for publishReport.
int finishReport(Report* report, const RunRecord& record);

// The finished report renamed over its path.
repair::IoResult publishReport(Report* report);

// The report's temporary file removed.
void abandonReport(Report* report);

}  // namespace zaltrin
