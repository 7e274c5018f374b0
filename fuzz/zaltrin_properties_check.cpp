// The output check of the zaltrin target, compiled without coverage instrumentation: its
// branches say nothing about the program, and instrumented they cost a third of a run.
#include "zaltrin_properties_check.hpp"

#include "zaltrin_properties.hpp"

std::string checkZaltrinRun(const uint8_t* in, size_t inSize, bool robust, bool eac3, const uint8_t* out,
                            size_t outSize) {
  return zaltrin_properties::checkRun(in, inSize, robust, eac3, out, outSize);
}
