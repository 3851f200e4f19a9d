// A fresh driver state with the certificate reader's pool in place.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "auth/x509.h"
#include "state.h"

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    Block.reset(static_cast<uint8_t*>(std::aligned_alloc(16, SCRATCH_POOL_BLOCK_SIZE)));
    InitScratchPool(Block.get());
  }
  void TearDown() override { ResetDriverState(); }

  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, FreeDeleter> Block;
};

// Parses from an exactly sized heap copy, so any read past the end trips the sanitizer.
inline CertificateInfo* ParseCopy(const std::vector<uint8_t>& der, std::unique_ptr<uint8_t[]>* keep) {
  keep->reset(new uint8_t[der.empty() ? 1 : der.size()]);
  std::copy(der.begin(), der.end(), keep->get());
  return ParseX509Certificate(der.empty() ? nullptr : keep->get(), der.size());
}
