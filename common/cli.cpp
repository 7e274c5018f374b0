#include "cli.hpp"

#include <getopt.h>

namespace repair {

std::string refusedOptionName(char** argv) {
  if (optopt == 0) return argv[optind - 1];  // an unknown long option: optind is behind it
  if (optopt == kJsonOption) return "--json";
  return std::string("-") + static_cast<char>(optopt);
}

Streams streamsFor(bool standardOutputTaken, bool quiet) {
  Streams to;
  if (standardOutputTaken) to.messages = to.errors = stderr;
  if (quiet) {
    to.messages = nullptr;
    to.errors = stderr;
  }
  return to;
}

}  // namespace repair
