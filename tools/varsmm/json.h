// A small JSON writer (objects keep their member order) and reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varsmm {

class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Json() = default;
  static Json Object() { return Json(Kind::Object); }
  static Json Array() { return Json(Kind::Array); }
  Json(bool B) : K(Kind::Bool), Flag(B) {}
  Json(int V) : K(Kind::Number), Text(std::to_string(V)) {}
  Json(unsigned V) : K(Kind::Number), Text(std::to_string(V)) {}
  Json(long V) : K(Kind::Number), Text(std::to_string(V)) {}
  Json(unsigned long V) : K(Kind::Number), Text(std::to_string(V)) {}
  Json(long long V) : K(Kind::Number), Text(std::to_string(V)) {}
  Json(unsigned long long V) : K(Kind::Number), Text(std::to_string(V)) {}
  Json(const char* S) : K(Kind::String), Text(S) {}
  Json(std::string S) : K(Kind::String), Text(std::move(S)) {}

  // Object member (appended, or replaced when present).
  Json& Set(const std::string& Key, Json Value);
  // Array element.
  Json& Push(Json Value);

  Kind Type() const { return K; }
  bool IsObject() const { return K == Kind::Object; }
  bool IsArray() const { return K == Kind::Array; }
  bool IsString() const { return K == Kind::String; }
  bool IsNumber() const { return K == Kind::Number; }
  const std::string& String() const { return Text; }
  // The number as an unsigned integer when it is one.
  std::optional<uint64_t> Unsigned() const;
  bool Bool() const { return Flag; }
  const std::vector<Json>& Elements() const { return Items; }
  const Json* Find(const std::string& Key) const;
  const std::vector<std::pair<std::string, Json>>& Members() const { return Fields; }

  // Compact single-line text, or indented when Indent > 0.
  std::string Dump(int Indent = 0) const;

  // Parses a whole document; on failure returns nullopt with Error set.
  static std::optional<Json> Parse(const std::string& Text, std::string& Error);

 private:
  explicit Json(Kind Kind) : K(Kind) {}
  void DumpTo(std::string& Out, int Indent, int Depth) const;

  Kind K = Kind::Null;
  bool Flag = false;
  std::string Text;  // string value, or the number's text
  std::vector<Json> Items;
  std::vector<std::pair<std::string, Json>> Fields;

  friend class JsonReader;
};

std::string JsonQuote(const std::string& S);

}  // namespace varsmm
