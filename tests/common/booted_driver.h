// The driver booted on the host platform: boot with options, the phases (ready-to-lock,
// exit-boot-services, a platform reset), requests from outside SMM through the variable SMI
// handler and from another SMM driver, and the byte snapshot a refusal must leave unchanged.
//
//   testkit::BootedDriver D;              // or BootedDriver(Options)
//   ASSERT_EQ(D.Boot(), EFI_SUCCESS);
//   D.ReadyToLock();
//   const auto Before = D.Snapshot();
//   EXPECT_EQ(D.Set(u"Name", Guid, Attributes, Data), EFI_WRITE_PROTECTED);
//   EXPECT_TRUE(testkit::Unchanged(Before, D.Snapshot()));
//
// BootedDriverTest is the same as a GoogleTest fixture that boots in SetUp.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/store_snapshot.h"
#include "host/client.h"
#include "host/platform.h"
#include "platform/smm.h"

namespace testkit {

class BootedDriver {
 public:
  BootedDriver() = default;
  explicit BootedDriver(HostOptions O) : Options(std::move(O)) {}
  virtual ~BootedDriver() { Shutdown(); }
  BootedDriver(const BootedDriver&) = delete;
  BootedDriver& operator=(const BootedDriver&) = delete;

  // What the next Boot() builds the platform from.
  HostOptions Options;
  // Runs on the prepared platform before the entry (to seed the pre-SMM stage or edit a table).
  std::function<void(HostPlatform&)> BeforeEntry;

  std::unique_ptr<HostPlatform> P;
  std::unique_ptr<VariableClient> C;  // the non-SMM side of the variable SMI handler

  // A fresh platform from Options (driver state cleared) and the driver's entry; its status.
  EFI_STATUS Boot();
  // A platform reset: only the flash survives; the driver boots again, the phases start over.
  // P and C stay the same objects.
  EFI_STATUS Reboot();
  // Platform and driver state gone.
  void Shutdown();

  // Each phase once; later calls do nothing until the next boot.
  void ReadyToLock();
  // As at a real ExitBootServices, after ready-to-lock: the exit-boot-services event group, the
  // request through the variable SMI handler, then the SMM exit-boot-services protocol.
  void ExitBootServices();
  bool Locked() const { return ready_to_lock_; }
  bool AtRuntime() const { return exit_boot_services_; }

  // From outside SMM, through the variable SMI handler.
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                 const std::vector<uint8_t>& Data) {
    return C->SetVariable(Name, Guid, Attributes, Data);
  }
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                 uint32_t* Attributes = nullptr) {
    return C->GetVariable(Name, Guid, Data, Attributes);
  }

  // Another SMM driver through EFI_SMM_VARIABLE_PROTOCOL; the name, GUID and data go in
  // private copies.
  EFI_SMM_VARIABLE_PROTOCOL* Smm() const;
  EFI_STATUS SmmSet(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                    const std::vector<uint8_t>& Data);
  // The whole value (Data cleared for an empty one); Attributes as the protocol reports them.
  EFI_STATUS SmmGet(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                    uint32_t* Attributes = nullptr);

  // Flash, every store image in SMRAM and both pre-SMM images (SnapshotParts for more).
  StoreSnapshot Snapshot(unsigned Parts = 0) const { return TakeStoreSnapshot(*P, Parts); }

 private:
  bool ready_to_lock_ = false, exit_boot_services_ = false;
};

class BootedDriverTest : public ::testing::Test, public BootedDriver {
 protected:
  // Adjusts the options before every boot of SetUp.
  virtual void Configure(HostOptions&) {}
  void SetUp() override {
    Configure(Options);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
  void TearDown() override { Shutdown(); }
};

// Success when nothing changed; else names the first differing place.
::testing::AssertionResult Unchanged(const StoreSnapshot& Before, const StoreSnapshot& After);

}  // namespace testkit
