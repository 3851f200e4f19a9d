// Variable values: parsing the value options, hex text, and showing data to people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varsmm {

using Bytes = std::vector<uint8_t>;

// "--string", "--wstring", "--hex", "--u8".."--u64", "--data-file".
bool IsValueOption(const std::string& Option);
std::vector<std::string> ValueOptionNames();
// Turns one value option and its argument into bytes; on failure sets Error.
std::optional<Bytes> ParseValue(const std::string& Option, const std::string& Argument, std::string& Error);

// Hex digits, optionally with a 0x prefix and whitespace, ':' or '-' between bytes.
std::optional<Bytes> ParseHex(const std::string& Text);
std::string ToHex(const uint8_t* Data, size_t Size);
inline std::string ToHex(const Bytes& B) { return ToHex(B.data(), B.size()); }

// Unsigned number in decimal or 0x hex, at most Max.
std::optional<uint64_t> ParseNumber(const std::string& Text, uint64_t Max = UINT64_MAX);
std::string Hex(uint64_t V);

// The value as text when it is text: an ASCII string with one terminating 0 (quoted), UTF-16LE
// text with its terminator (quoted, L prefix). Empty when it is not text.
std::string DataAsText(const Bytes& Data);
// Classic hex dump: offset, 16 bytes, printable characters.
std::string HexDump(const Bytes& Data, const std::string& Indent = "");

bool ReadFile(const std::string& Path, Bytes& Out, std::string& Error);

}  // namespace varsmm
