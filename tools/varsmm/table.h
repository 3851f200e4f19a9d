// Aligned text tables for human output.
#pragma once

#include <string>
#include <vector>

namespace varsmm {

class Table {
 public:
  explicit Table(std::vector<std::string> Heading) : Head(std::move(Heading)) {}
  void Row(std::vector<std::string> Cells) { Rows.push_back(std::move(Cells)); }
  bool Empty() const { return Rows.empty(); }
  // Columns padded to their widest cell (the last one is not padded), two spaces apart.
  std::string Render(const std::string& Indent = "") const;

 private:
  std::vector<std::string> Head;
  std::vector<std::vector<std::string>> Rows;
};

// Display width of UTF-8 text (code points).
size_t TextWidth(const std::string& S);

}  // namespace varsmm
