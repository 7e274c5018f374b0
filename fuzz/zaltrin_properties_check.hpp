// The property check of zaltrin_properties.hpp, behind a call that the fuzz target makes
// into a file built without coverage instrumentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string checkZaltrinRun(const uint8_t* in, size_t inSize, bool robust, bool eac3, const uint8_t* out,
                            size_t outSize);
