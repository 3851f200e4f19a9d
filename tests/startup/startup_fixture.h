// Helpers shared by the start-up tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/platform.h"
#include "state.h"
#include "startup/deps.h"

inline StoreSet& Stores() { return gState.Store.Set; }

// Calls whose text starts with one of the prefixes, in order.
inline std::vector<std::string> CallsMatching(const HostPlatform& P, const std::vector<std::string>& Prefixes) {
  std::vector<std::string> Out;
  for (const auto& C : P.Calls) {
    const std::string T = C.Text();
    for (const auto& Pre : Prefixes) {
      if (T.rfind(Pre, 0) == 0) {
        Out.push_back(T);
        break;
      }
    }
  }
  return Out;
}

inline size_t CountCalls(const HostPlatform& P, const std::string& Text) {
  return std::count_if(P.Calls.begin(), P.Calls.end(), [&](const PlatformCall& C) { return C.Text() == Text; });
}

// Index of the first call with this text, or npos.
inline size_t FirstCall(const HostPlatform& P, const std::string& Text) {
  for (size_t I = 0; I < P.Calls.size(); I++)
    if (P.Calls[I].Text() == Text) return I;
  return std::string::npos;
}

// Whether the SetVariable pipeline is built: start-up writes "HwErrRecSupport" through it.
inline bool WritesBuilt() {
  const VariableStore* Nv = Stores().NvStore;
  if (Nv == nullptr) return false;
  return hostnvar::FindVariable(Nv->Base, Nv->Size, Nv->HeaderSize, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, nullptr,
                                nullptr);
}

#define SKIP_UNLESS_WRITES_BUILT() \
  if (!WritesBuilt()) GTEST_SKIP() << "the SetVariable pipeline is not on this branch yet"
