// edk2-style variable stores (as in OVMF_VARS.fd) handed to the driver as a variable-store HOB,
// and what the tool carries over itself: the time-based authenticated variables, which need a
// signed write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "names.h"
#include "values.h"

namespace varsmm {

class Session;

// Finds the variable store in File (bare, or behind a firmware-volume header) and returns the
// HOB GUID for its form (authenticated or plain) and the store bytes up to the end of its last
// variable (the erased rest of a firmware store is left out). False with Error when there is no
// such store, or when its variables do not fit one HOB.
bool ExtractVariableStore(const Bytes& File, Guid& HobGuid, Bytes& Store, std::string& Error);

struct StoreVariable {
  VariableId Id;
  uint32_t Attributes = 0;
  Bytes Data;
  Bytes TimeStamp;  // the EFI_TIME of the authenticated form (16 zero bytes in the plain form)
};

// The live variables of a store as ExtractVariableStore returns it: those in the added state,
// and those whose update was cut between marking the old copy and adding the new one (in
// deletion transition, with no added copy).
std::vector<StoreVariable> StoreVariables(const Bytes& Store, bool Authenticated);

// After the boot that imported the store's HOB: writes what the driver's import leaves out (the
// time-based authenticated keys as setup-mode updates with the store's time stamps, db, dbx,
// dbt, dbr, then KEK, then PK; live variables the import skipped), then reads every variable of
// the store back and compares attributes and data byte for byte. NotCarried gets one line per
// variable that did not come over, saying why.
void CarryStore(Session& S, const std::vector<StoreVariable>& Variables, std::vector<std::string>& NotCarried);

}  // namespace varsmm
