// Command-line parsing: positional arguments and --options, checked against what a command takes.
#pragma once

#include <cstdint>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varsmm {

struct OptionSpec {
  std::set<std::string> Flags;   // options without a value
  std::set<std::string> Valued;  // options that take one value
};

struct Args {
  std::vector<std::string> Positional;
  std::vector<std::pair<std::string, std::string>> Options;  // in the order given

  bool Has(const std::string& Name) const;
  // The last value given for the option, or Default.
  std::string Get(const std::string& Name, const std::string& Default = "") const;
};

// "--name value", "--name=value" and flags; "--" ends the options. Returns false with Error set.
bool ParseArgs(const std::vector<std::string>& In, const OptionSpec& Spec, Args& Out, std::string& Error);

// Splits a script line into words: blanks separate, '...' and "..." quote, \ escapes in "...".
bool SplitWords(const std::string& Line, std::vector<std::string>& Out, std::string& Error);

// --offset and --area-size: the region inside a larger file (both 0 when not given).
bool GeometryArgs(const Args& A, uint64_t& Offset, uint64_t& AreaSize, std::string& Error);

}  // namespace varsmm
