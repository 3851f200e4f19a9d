// Any bytes as an image file for the tool's offline reading (dump and check): the geometry,
// both area headers, both stores with their defaults containers, the driver's second opinion,
// and the search for an edk2-style store. The file is a vector of exactly its size, so ASan
// reports the first byte read past it; the report must describe only bytes of the file, and
// check's reading of the loaded store must agree with the driver's.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "tools/varsmm/driver_view.h"
#include "tools/varsmm/layout.h"
#include "tools/varsmm/vss.h"

namespace {

void CheckStore(const varsmm::StoreReport& S, uint64_t Size, int Depth) {
  FUZZ_CHECK(S.Size == Size);
  FUZZ_CHECK(S.RecordEnd <= Size);
  for (const varsmm::RecordInfo& R : S.Records) {
    FUZZ_CHECK(R.Offset < Size);
    if (R.Valid) FUZZ_CHECK(R.Size <= Size - R.Offset && R.DataOffset + (uint64_t)R.DataSize <= R.Size);
  }
  for (const varsmm::VariableInfo& V : S.Variables) FUZZ_CHECK(V.Data.size() <= Size);
  FUZZ_CHECK(Depth == 0 || S.Containers.empty());
  for (const varsmm::ContainerReport& C : S.Containers) CheckStore(C.Store, C.Store.Size, Depth + 1);
}

}  // namespace

int FuzzToolDump(const uint8_t* Data, size_t Size) {
  const varsmm::Bytes File(Data, Data + Size);
  varsmm::Geometry Where;
  std::string Error;
  bool Found = varsmm::FindGeometry(File, 0, 0, Where, Error);
  if (!Found && Size >= 1024) {
    // What "--area-size" would give: half the file.
    Found = varsmm::FindGeometry(File, 0, Size / 2, Where, Error);
  }
  if (Found) {
    FUZZ_CHECK(Where.AreaSize >= 512 && Where.AreaSize <= Size);
    FUZZ_CHECK(!Where.HasSpare || 2 * Where.AreaSize <= Size);
    varsmm::ImageReport R = varsmm::ReadImage(File, Where);
    FUZZ_CHECK(R.Loaded >= -1 && R.Loaded < R.AreaCount);
    for (int A = 0; A < R.AreaCount; A++) {
      if (R.HasStore[A]) CheckStore(R.Stores[A], Where.AreaSize, 0);
    }
    // check's reading of the loaded store and the driver's own walk, lookup and enumeration
    // agree on every record and variable.
    if (R.Loaded >= 0 && R.HasStore[R.Loaded]) {
      const uint64_t At = Where.Offset + (uint64_t)R.Loaded * Where.AreaSize;
      FUZZ_CHECK(varsmm::CompareWithDriver(File.data() + At, Where.AreaSize, R.Areas[R.Loaded].HeaderRegion,
                                           R.Stores[R.Loaded], At)
                     .empty());
    }
  }
  varsmm::Guid HobGuid;
  varsmm::Bytes Store;
  if (varsmm::ExtractVariableStore(File, HobGuid, Store, Error)) FUZZ_CHECK(Store.size() <= Size);
  return 0;
}

FUZZ_ENTRY(FuzzToolDump)
