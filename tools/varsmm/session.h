// One boot of the driver over an image's flash region, inside the host platform, and the
// requests that reach it: through the variable SMI handler (as the OS does) or through the SMM
// variable protocol (as another SMM driver does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "names.h"
#include "values.h"

class HostPlatform;
class VariableClient;

namespace varsmm {

class Session;

enum class Via { Comm, Smm };
enum class Phase { Boot, Locked, Runtime };

struct BootOptions {
  Via Route = Via::Comm;
  Phase BootPhase = Phase::Boot;
  Bytes DefaultsFile;  // the raw section served as the firmware's defaults file
  uint32_t HobFlags = 0;
  // Extra GUID HOBs for the start-up (the variable-store HOB of --import-vss).
  std::vector<std::pair<Guid, Bytes>> Hobs;
  // Runs after the first start-up, before the phase's notifications (--import-vss carries the
  // rest of the store here).
  std::function<void(Session&)> AfterBoot;
  // What --import-vss could not carry, one line each (filled by AfterBoot).
  std::shared_ptr<std::vector<std::string>> NotCarried;
};

struct SmiResult {
  uint64_t Return = 0;    // what the handler returned
  uint64_t Dispatch = 0;  // what raising the SMI returned (EFI_NOT_FOUND: no handler)
  Bytes Buffer;         // the bytes from the buffer handed to the handler
};

class Session {
 public:
  Session();
  ~Session();

  // Boots over Region (one area, or main and spare of AreaSize each). On failure Error says why.
  bool Start(const Bytes& Region, uint64_t AreaSize, bool HasSpare, const BootOptions& Options, std::string& Error);

  uint64_t Get(const VariableId& Id, Bytes& Data, uint32_t& Attributes);
  // Through the SMM variable protocol whatever the route (sees boot-service variables too).
  uint64_t GetTrusted(const VariableId& Id, Bytes& Data, uint32_t& Attributes);
  // Name and VendorGuid: the previous variable (empty name to start); receive the next one.
  uint64_t GetNext(std::u16string& Name, Guid& VendorGuid);
  uint64_t Set(const VariableId& Id, uint32_t Attributes, const Bytes& Data);
  // The lock-variable request: through the variable SMI handler's lock code, or (--via smm) as
  // another SMM driver locks a variable: a lock-now policy for exactly this name registered
  // through the variable-policy interface.
  uint64_t Lock(const VariableId& Id);
  uint64_t Query(uint32_t Attributes, uint64_t& MaxStorage, uint64_t& Remaining, uint64_t& MaxVariable);
  // One raw buffer to the variable or the policy handler. Misalign: bytes past an 8-byte
  // boundary. Size: the size handed to the handler (negative: the buffer's length).
  SmiResult Smi(bool PolicyHandler, const Bytes& Request, unsigned Misalign, int64_t Size);

  // The registered variable policies through the policy handler's paged dump: the entries back
  // to back. Returns the dump's result status.
  uint64_t DumpPolicies(Bytes& Entries);

  void ReadyToLock();
  uint64_t ExitBootServices();
  void EndOfPreBoot();
  // Platform reset and boot; the entry point's status.
  uint64_t Reboot();

  void PowerCut(uint64_t Bytes, bool Torn);
  bool PowerLost() const;
  enum class FailKind { Write, Erase, Enable };
  void FailFlash(FailKind Kind, uint64_t N);

  // The flash region as the emulated device holds it now, and its shape.
  Bytes Flash() const;
  uint64_t AreaSize() const { return Area; }
  bool HasSpare() const { return Spare; }

 private:
  std::unique_ptr<HostPlatform> Platform;
  std::unique_ptr<VariableClient> Client;
  Via Route = Via::Comm;
  uint64_t Area = 0;
  bool Spare = false;
};

// The built-in defaults file of the host platform.
Bytes BuiltInDefaults();

}  // namespace varsmm
