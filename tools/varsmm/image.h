// Image files: reading, the region the flash occupies, and atomic replacement.
#pragma once

#include <cstdint>
#include <string>

#include "layout.h"
#include "values.h"

namespace varsmm {

// Writes Data to Path through a temporary file in the same directory renamed over it, so a
// reader sees either the old file or the new one.
bool WriteFileAtomic(const std::string& Path, const Bytes& Data, std::string& Error);
bool FileExists(const std::string& Path);

// An image file opened for a command: its bytes and where the flash region lies in it.
struct ImageFile {
  std::string Path;
  Bytes Data;
  Geometry Where;

  // Reads the file and finds the region (--offset, --area-size of 0 mean "not given").
  bool Open(const std::string& Path, uint64_t Offset, uint64_t AreaSize, std::string& Error);
  uint64_t RegionSize() const { return Where.AreaSize * (Where.HasSpare ? 2 : 1); }
  // Replaces the region with Region and writes the file back when anything changed.
  bool Store(const Bytes& Region, std::string& Error);
};

}  // namespace varsmm
