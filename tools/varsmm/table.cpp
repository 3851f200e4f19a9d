/*
 * Lays out rows of text in aligned columns: Render first measures the heading and rows, then pads
 * by code points rather than bytes.
 */
#include "table.h"

#include <algorithm>

namespace varsmm {

size_t TextWidth(const std::string& S) {
  size_t N = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9, counts as one.
  for (unsigned char C : S)
    if ((C & 0xC0) != 0x80) N++;
  return N;
}

std::string Table::Render(const std::string& Indent) const {
  std::vector<size_t> W(Head.size(), 0);
  auto Measure = [&](const std::vector<std::string>& R) {
    for (size_t I = 0; I < R.size() && I < W.size(); I++) W[I] = std::max(W[I], TextWidth(R[I]));
  };
  Measure(Head);
  for (const auto& R : Rows) Measure(R);
  std::string Out;
  auto Line = [&](const std::vector<std::string>& R) {
    std::string L = Indent;
    for (size_t I = 0; I < W.size(); I++) {
      std::string C = I < R.size() ? R[I] : "";
      L += C;
      // In a column 10 wide, "size" gets 10 - 4 + 2 = 8 spaces.
      if (I + 1 < W.size()) L.append(W[I] - TextWidth(C) + 2, ' ');
    }
    while (!L.empty() && L.back() == ' ') L.pop_back();
    Out += L + "\n";
  };
  Line(Head);
  for (const auto& R : Rows) Line(R);
  return Out;
}

}  // namespace varsmm
