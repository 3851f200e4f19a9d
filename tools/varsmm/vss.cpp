#include "vss.h"

#include <cstring>

#include "host/hob_builders.h"

namespace varsmm {

bool ExtractVariableStore(const Bytes& File, Guid& HobGuid, Bytes& Store, std::string& Error) {
  EFI_GUID G;
  bool Fits = true;
  if (!hobbuild::VariableStoreHobFromFile(File, &G, &Store, &Fits)) {
    Error = "no variable store in the file (neither at its start nor behind a firmware-volume header)";
    return false;
  }
  if (!Fits) {
    Error = "the variable store's variables do not fit one HOB (at most 65,511 bytes); it cannot be imported";
    return false;
  }
  std::memcpy(HobGuid.Bytes, &G, 16);
  return true;
}

}  // namespace varsmm
