/*
 * Turns command-line words or a script line into arguments the commands can query. SplitWords
 * breaks a line into words, ParseArgs sorts words into positionals and options by the given
 * OptionSpec, and GeometryArgs reads two numeric options from the result. The parsers report
 * failure through a false return and Error, and may leave partial output behind.
 */
#include "args.h"

#include "values.h"

namespace varsmm {

bool Args::Has(const std::string& Name) const {
  for (const auto& O : Options)
    if (O.first == Name) return true;
  return false;
}

// The loop runs to the end so that a repeated option takes its last value: --phase boot --phase
// locked gives locked.
std::string Args::Get(const std::string& Name, const std::string& Default) const {
  std::string V = Default;
  for (const auto& O : Options)
    if (O.first == Name) V = O.second;
  return V;
}

bool ParseArgs(const std::vector<std::string>& In, const OptionSpec& Spec, Args& Out, std::string& Error) {
  bool OptionsDone = false;
  for (size_t I = 0; I < In.size(); I++) {
    const std::string& A = In[I];
    // A lone "-" and single-dash words such as "-5" count as positional; only "--..." and "-h" are
    // treated as options.
    if (OptionsDone || A.size() < 2 || A[0] != '-' || (A[1] != '-' && A != "-h")) {
      Out.Positional.push_back(A);
      continue;
    }
    if (A == "--") {
      OptionsDone = true;
      continue;
    }
    std::string Name = A == "-h" ? "--help" : A;
    std::string Value;
    bool Inline = false;
    // Splits at the first '=', so --name=a=b has the value a=b, and --name= passes an empty value
    // without taking the next word.
    size_t Eq = Name.find('=');
    if (Eq != std::string::npos) {
      Value = Name.substr(Eq + 1);
      Name = Name.substr(0, Eq);
      Inline = true;
    }
    if (Spec.Flags.count(Name)) {
      if (Inline) {
        Error = Name + " takes no value";
        return false;
      }
      Out.Options.emplace_back(Name, "");
    } else if (Spec.Valued.count(Name)) {
      if (!Inline) {
        if (I + 1 >= In.size()) {
          Error = Name + " needs a value";
          return false;
        }
        // Takes the next word as it stands, even if it begins with dashes.
        Value = In[++I];
      }
      Out.Options.emplace_back(Name, Value);
    } else {
      Error = "unknown option " + Name;
      return false;
    }
  }
  return true;
}

bool SplitWords(const std::string& L, std::vector<std::string>& Out, std::string& Error) {
  size_t I = 0;
  while (I < L.size()) {
    while (I < L.size() && (L[I] == ' ' || L[I] == '\t' || L[I] == '\r')) I++;
    if (I >= L.size()) break;
    std::string W;
    // Decides by whether anything was read, not by the text, so '' yields an empty word. Adjacent
    // pieces join: a'b c'd is the one word ab cd.
    bool Any = false;
    while (I < L.size() && L[I] != ' ' && L[I] != '\t' && L[I] != '\r') {
      char C = L[I];
      if (C == '\'') {
        size_t E = L.find('\'', I + 1);
        if (E == std::string::npos) {
          Error = "unterminated ' quote";
          return false;
        }
        W += L.substr(I + 1, E - I - 1);
        I = E + 1;
      } else if (C == '"') {
        I++;
        bool Closed = false;
        while (I < L.size()) {
          if (L[I] == '"') {
            Closed = true;
            I++;
            break;
          }
          // The backslash is dropped and the next character taken literally, so \n here gives the
          // letter n.
          if (L[I] == '\\' && I + 1 < L.size()) I++;
          W.push_back(L[I++]);
        }
        if (!Closed) {
          Error = "unterminated \" quote";
          return false;
        }
      } else {
        W.push_back(C);
        I++;
      }
      Any = true;
    }
    if (Any) Out.push_back(W);
  }
  return true;
}

bool GeometryArgs(const Args& A, uint64_t& Offset, uint64_t& AreaSize, std::string& Error) {
  Offset = 0;
  AreaSize = 0;
  if (A.Has("--offset")) {
    auto V = ParseNumber(A.Get("--offset"));
    if (!V) {
      Error = "--offset takes a number";
      return false;
    }
    Offset = *V;
  }
  if (A.Has("--area-size")) {
    auto V = ParseNumber(A.Get("--area-size"));
    // Zero is refused because an AreaSize of 0 already means the option was not given.
    if (!V || *V == 0) {
      Error = "--area-size takes a positive number";
      return false;
    }
    AreaSize = *V;
  }
  return true;
}

}  // namespace varsmm
