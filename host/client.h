// The non-SMM side of the variable SMI handler, as the operating system's runtime code uses it:
// builds a communication buffer outside SMRAM, raises the SMI, decodes the answer.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

class HostPlatform;

// Raises the SMI for a handler type with (buffer, size); returns the dispatch status.
using SmiRaiser = std::function<EFI_STATUS(const EFI_GUID& HandlerType, void* CommBuffer, UINTN* CommBufferSize)>;

// Little builders for raw requests (the bytes from the aligned request start on).
namespace varcomm {
std::vector<uint8_t> NameBytes(const std::u16string& Name);  // UTF-16LE with its null
std::vector<uint8_t> AccessVariable(uint64_t Function, const EFI_GUID& Guid, uint32_t Attributes,
                                    uint64_t NameSize, uint64_t DataSize, const std::vector<uint8_t>& Name,
                                    const std::vector<uint8_t>& Data);
std::vector<uint8_t> VariableName(uint64_t Function, uint64_t NameSize, const EFI_GUID& Guid,
                                  const std::vector<uint8_t>& Name);
std::vector<uint8_t> QueryInfo(uint32_t Attributes);
std::vector<uint8_t> Notice(uint64_t Function);
std::vector<uint8_t> Property(uint64_t Function, const EFI_GUID& Guid, uint64_t NameSize,
                              const uint8_t Property[24], const std::vector<uint8_t>& Name);
}  // namespace varcomm

struct VariableId {
  std::u16string Name;
  EFI_GUID Guid;
};

class VariableClient {
 public:
  explicit VariableClient(HostPlatform& Platform);
  explicit VariableClient(SmiRaiser Raiser);

  // Every later request starts this many bytes past an 8-byte boundary (0..7).
  void SetMisalignment(size_t Bytes) { Misalign_ = Bytes; }

  struct Exchange {
    bool Answered = false;           // the handler wrote a status over the function code
    EFI_STATUS Status = 0;           // the status it wrote, when answered
    EFI_STATUS DispatchStatus = 0;   // what raising the SMI returned
    std::vector<uint8_t> Buffer;     // the whole communication buffer after the SMI
    size_t RequestOffset = 0;        // where the aligned request starts in Buffer
  };
  // Sends Request as the communication buffer (Misalignment bytes of padding first). The size
  // handed to the SMM core is the padded size, or SizeOverride when given.
  Exchange Raw(const std::vector<uint8_t>& Request, int64_t SizeOverride = -1);

  // The services. Sizes in/out follow the UEFI services; Data may be null for a size query.
  EFI_STATUS GetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes,
                         uint64_t* DataSize, void* Data);
  // Convenience read: the whole value, sized by a first call.
  EFI_STATUS GetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                         uint32_t* Attributes = nullptr);
  // Name is the previous name (empty to start) and receives the next one. NameRoom is the room
  // offered for the name in bytes (0: exactly enough for the input name, at least 512).
  EFI_STATUS GetNextVariableName(std::u16string* Name, EFI_GUID* Guid, uint64_t* NameSize = nullptr,
                                 uint64_t NameRoom = 0);
  EFI_STATUS SetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                         const std::vector<uint8_t>& Data);
  EFI_STATUS QueryVariableInfo(uint32_t Attributes, uint64_t* MaximumVariableStorageSize,
                               uint64_t* RemainingVariableStorageSize, uint64_t* MaximumVariableSize);
  EFI_STATUS LockVariable(const std::u16string& Name, const EFI_GUID& Guid);
  EFI_STATUS ExitBootServices();
  EFI_STATUS ArmSetupGuard();
  EFI_STATUS SetVariableProperty(const std::u16string& Name, const EFI_GUID& Guid, const uint8_t Property[24]);
  EFI_STATUS GetVariableProperty(const std::u16string& Name, const EFI_GUID& Guid, uint8_t Property[24]);

  // Walks every variable in the driver's order; the final status (EFI_NOT_FOUND at the end).
  std::vector<VariableId> ListVariables(EFI_STATUS* FinalStatus = nullptr);

  // Status used when the handler did not answer at all (buffer untouched).
  static constexpr EFI_STATUS NoAnswer = 0xFFFFFFFFFFFFFFFFULL;

 private:
  // The communication buffer of one request, built in place: Pad marker bytes, then Skip bytes
  // up to the 8-byte boundary, then the request. Returns where the request starts.
  uint8_t* Begin(size_t RequestSize, int64_t SizeOverride = -1);
  // Raises the SMI over the buffer Begin built. True when the handler wrote a status over
  // Function; the status then lands in *Status.
  bool Send(uint64_t Function, EFI_STATUS* Status, EFI_STATUS* DispatchStatus = nullptr);
  EFI_STATUS SendSimple(uint64_t Function);

  HostPlatform* Platform_ = nullptr;  // raised directly when set, else through Raise_
  SmiRaiser Raise_;
  size_t Misalign_ = 0;

  // The current buffer, allocated at exactly its size so that a sanitizer build catches any
  // access past the end; reused while requests keep the same size.
  // Buffers of the sizes used lately, each exactly as large as its request, so that a loop over
  // requests of a few sizes does not allocate per request.
  std::vector<std::pair<size_t, std::unique_ptr<uint8_t[]>>> Buffers_;
  std::array<size_t, 64> Hints_{};  // by size: the entry of Buffers_ that had it last
  uint8_t* Storage_ = nullptr;
  uint8_t* Base_ = nullptr;  // what the SMM core receives
  size_t Skip_ = 0;
  size_t Total_ = 0;         // Skip_ + request size
  UINTN Size_ = 0;           // the size handed to the SMM core
};
