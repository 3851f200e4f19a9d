// A booted host platform with the signature service, the built-in defaults (so "VendorKeysNv"
// and "DeploymentModeNv" exist) and helpers for signed key updates. The status variables come
// from the platform's pre-SMM stage.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "auth/auth_write.h"
#include "auth/secure_boot.h"
#include "common/auth_builder.h"
#include "common/booted_driver.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "host/signature_service.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "state.h"

namespace sbtest {

using authkit::Bytes;
using testkit::StoreSnapshot;
using testkit::Unchanged;

inline constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;
inline constexpr uint32_t TB = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr uint32_t KEY_ATTR = NV_BS_RT | TB;
inline constexpr uint32_t APPEND = EFI_VARIABLE_APPEND_WRITE;
inline constexpr EFI_GUID Vendor = {0x5A1E0C3B, 0x2D44, 0x4F1E, {0x8C, 0x90, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};
inline const EFI_GUID Global = EFI_GLOBAL_VARIABLE;
inline const EFI_GUID ImageDb = EFI_IMAGE_SECURITY_DATABASE_GUID;

struct Rig {
  struct Config {
    bool Service = true;
    bool Defaults = true;
    // The "DeploymentModeNv" default the platform ships with (the built-in one: setup mode).
    std::optional<uint8_t> DeploymentMode;
    bool StatusVariables = true;  // the pre-SMM stage publishes SetupMode/SecureBoot/VendorKeys
    uint64_t FlashSlack = 0;      // flash beyond the store's areas
  };

  testkit::BootedDriver D;
  HostPlatform& P;
  VariableClient& C;
  Config Cfg;

  explicit Rig(Config Cfg_) : D(Options(Cfg_)), P(Booted(D)), C(*D.C), Cfg(Cfg_) {}
  Rig() : Rig(Config{}) {}

  static HostOptions Options(const Config& Cfg) {
    HostOptions O;
    O.SignatureService = Cfg.Service;
    O.SecureBootStatus = Cfg.StatusVariables;
    O.FlashSlack = Cfg.FlashSlack;
    if (Cfg.Defaults) {
      std::vector<hostdefaults::DefaultVariable> Std = hostdefaults::StandardDefaults();
      std::vector<hostdefaults::DefaultVariable> Mfg = hostdefaults::ManufacturingDefaults();
      for (auto* List : {&Std, &Mfg})
        for (hostdefaults::DefaultVariable& V : *List)
          if (Cfg.DeploymentMode && V.Name == u"DeploymentModeNv") V.Data = {*Cfg.DeploymentMode};
      O.DefaultsFile = hostdefaults::BuildDefaultsFile(Std, Mfg);
    }
    return O;
  }
  static HostPlatform& Booted(testkit::BootedDriver& D) {
    EXPECT_EQ(D.Boot(), EFI_SUCCESS);
    return *D.P;
  }

  // A platform reset; P and C stay the same objects.
  void Reboot() { ASSERT_EQ(D.Reboot(), EFI_SUCCESS); }

  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const Bytes& Data) {
    return C.SetVariable(Name, Guid, Attributes, Data);
  }
  std::optional<Bytes> Get(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes = nullptr) {
    Bytes Data;
    if (C.GetVariable(Name, Guid, &Data, Attributes) != EFI_SUCCESS) return std::nullopt;
    return Data;
  }
  // Through EFI_SMM_VARIABLE_PROTOCOL: the driver sees the caller's own buffer.
  EFI_STATUS SmmSet(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, Bytes& Data) {
    std::u16string NameCopy = Name;
    EFI_GUID GuidCopy = Guid;
    return D.Smm()->SmmSetVariable(NameCopy.data(), &GuidCopy, Attributes, Data.size(),
                                   Data.empty() ? nullptr : Data.data());
  }

  // Flash, every SMRAM store image and both images of the pre-SMM stage (the mirror).
  testkit::StoreSnapshot Stores() const { return D.Snapshot(); }
};

// Keys shared by every test of the binary.
inline const authkit::Key& PkKey() { return authkit::SharedKey("PK"); }
inline const authkit::Key& KekKey() { return authkit::SharedKey("KEK"); }
inline const authkit::Key& DbKey() { return authkit::SharedKey("db signer"); }
inline const authkit::Key& Stranger() { return authkit::SharedKey("stranger"); }

inline Bytes CertList(const authkit::Key& K) { return authkit::X509List(authkit::CertificateDer(K)); }

// A signed key-variable write; Signer null gives a well-formed descriptor without a signature.
inline Bytes KeyUpdate(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const Bytes& Time,
                       const Bytes& Payload, const authkit::Key* Signer) {
  return authkit::Auth2(Name, Guid, Attributes, Time, Payload, Signer);
}

// Setup mode, then PK enrolled (user mode), then KEK under PK: the usual provisioned machine.
inline void Provision(Rig& R) {
  ASSERT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, authkit::Time(2024, 1, 1), CertList(PkKey()), nullptr)),
            EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"KEK", Global, KEY_ATTR,
                  KeyUpdate(u"KEK", Global, KEY_ATTR, authkit::Time(2024, 1, 2), CertList(KekKey()), &PkKey())),
            EFI_SUCCESS);
}

}  // namespace sbtest
