// What the plan learns of the whole file, unit by unit in file order: that every packet has
// its sync byte, the program tables, and what each audio PID's continuity gaps lost. It rides
// along with the first walk over the file (the payload source of the first track hands it each
// unit as it reads ahead), or runs alone where no track is known from the file's first packets.
#pragma once

#include <cstdint>
#include <vector>

#include "ts/loss.hpp"
#include "ts/psi.hpp"

namespace zaltrin::ts {

// A unit whose sync byte alone was wrong, between units at the pitch: a damaged packet, taken
// with its sync byte written and transport_error_indicator set.
struct MendedSync {
  int64_t unit = 0;
  uint8_t found = 0;  // the byte in place of the sync byte
};

struct Survey {
  ProgramTables* tables = nullptr;
  LossSurvey* losses = nullptr;
  int64_t misalignedAt = -1;  // the first unit whose sync byte is missing
  std::vector<MendedSync> mended;  // ascending
};

// The packet of unit `unit` (its sync byte first; one mended by mendSyncByte goes with
// `mended`). False, with misalignedAt set, where the sync byte is missing.
bool surveyUnit(Survey* survey, int64_t unit, const uint8_t* packet);

// Whether surveyUnit reads more of a packet of `pid` than its sync byte and PID, as the survey
// stands: the PAT's and the PMTs' packets, those of a PID not yet known to carry no sections,
// and those of a PID the loss survey may count; not the null packets.
bool surveyReads(const Survey& survey, uint16_t pid);

}  // namespace zaltrin::ts
