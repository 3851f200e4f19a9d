// Appending records to a store: complete records, continuations, deletions, copies between
// stores, and the tail bookkeeping that keeps RecordEnd consistent with the medium.
#pragma once

#include "store/store_types.h"

// Authentication state carried by one write; filled from a stored variable by ReadAuthState,
// updated by the authenticated-write check, written into the new record's extended header.
struct VariableAuthState {
  UINT8 AuthAttributes;  // bit 0: non-volatile store; bits 4 and 5: authentication kind
  UINT8 Reserved[7];
  UINT64 Stamp;
  UINT8 KeyDigest[32];
};
static_assert(sizeof(VariableAuthState) == 48);
static_assert(offsetof(VariableAuthState, Stamp) == 8);
static_assert(offsetof(VariableAuthState, KeyDigest) == 16);

inline constexpr UINT8 AUTH_STATE_NON_VOLATILE = 0x01;

// Appends a complete record. OldRecord (may be null) only decides whether the GUID goes inline.
// AuthState is read for authenticated writes only. PrefixData/PrefixSize go before Data with
// EFI_VARIABLE_APPEND_WRITE. EFI_SUCCESS, EFI_UNSUPPORTED (no Access), EFI_OUT_OF_RESOURCES
// (size or space), EFI_DEVICE_ERROR (medium refused).
[[nodiscard]] EFI_STATUS WriteRecord(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                       const VOID* Data, VariableStore* Store, const UINT8* OldRecord,
                       const VariableAuthState* AuthState, const VOID* PrefixData, UINTN PrefixSize);

// Appends a data-only record with the new value and links it from ChainEnd. FirstRecord and
// NameSize as FindVariable reports them. Adds EFI_INVALID_PARAMETER (attribute mismatch) and
// EFI_ABORTED (current data not found); an unchanged value writes nothing and succeeds.
[[nodiscard]] EFI_STATUS WriteContinuation(UINT8* FirstRecord, UINTN NameSize, UINT32 Attributes, UINTN DataSize,
                             const VOID* Data, UINT8* ChainEnd, const VariableAuthState* AuthState,
                             VariableStore* Store);

// The same continuation when the lookup has found the chain's end already: Last is the last
// record of FirstRecord's chain (LastRecordOfChain), CurrentData and CurrentSize its value
// (ChainEndData), both read from the store as it is now.
[[nodiscard]] EFI_STATUS WriteChainContinuation(UINT8* FirstRecord, UINT8* Last, const UINT8* CurrentData,
                                                UINTN CurrentSize, UINT32 Attributes, UINTN DataSize, const VOID* Data,
                                                const VariableAuthState* AuthState, VariableStore* Store);

// Deletes a variable: clears NVAR_VALID in its named record and in every later live copy of it
// that a damaged store holds, so that no copy comes back.
[[nodiscard]] EFI_STATUS InvalidateRecord(VariableStore* Store, UINT8* FirstRecord);
// Clears NVAR_VALID in the later live copies of the variable whose named record is FirstRecord.
[[nodiscard]] EFI_STATUS InvalidateLaterCopies(VariableStore* Store, UINT8* FirstRecord);

// Copies one variable's current value, attributes and authentication state from Source into a
// new record of Destination. EFI_ALREADY_STARTED when Destination already holds it.
[[nodiscard]] EFI_STATUS CopyVariable(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Source,
                        VariableStore* Destination);

// The same copy from the variable's named record in Source, already found (the first record of
// Source that names the variable): nothing is looked up, and the value is read in place.
// Destination must not overlap Source.
[[nodiscard]] EFI_STATUS CopyVariableRecord(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Source, UINT8* Record,
                              VariableStore* Destination);

// The destination slot of each source slot's GUID (plus one; zero when not looked up yet),
// kept over one run of compacted copies from one source into one destination.
struct CompactionGuids {
  UINT16 Slot[GUID_STORE_SLOTS];
};

// The record CopyVariableRecord writes for the variable whose named record is Record, composed
// straight into a memory-backed Destination that does not overlap Source. Record is a live
// record of Source; Chars and Guid are its name length and GUID as RecordNameSize and
// RecordGuid give them; Last is the last record of its chain (LastRecordOfChain of Record).
// Start Guids zeroed. The caller notes the change of Destination's bytes (NoteStoreChange) once
// the run of copies is done.
[[nodiscard]] EFI_STATUS AppendCompactedRecord(VariableStore* Source, UINT8* Record, UINTN Chars, const EFI_GUID* Guid,
                                               UINT8* Last, VariableStore* Destination, CompactionGuids* Guids);

// Collects the authentication state of a stored variable (nothing when an argument is missing).
void ReadAuthState(UINT8* FirstRecord, const VariableStore* Store, VariableAuthState* AuthState);

// Whether the store can take another record in place.
bool TailIsClean(const VariableStore* Store);

// Re-establishes RecordEnd and LastWriteSize after a failed write. ComposeEnd is the composition
// position reached, ChainStart the new record (WriteRecord) or the variable's named record.
void RecoverTail(VariableStore* Store, UINT8* ComposeEnd, UINTN RecordSize, UINT8* ChainStart);

// Whether a write of N bytes fits (records and GUID slots keep a 10-byte gap).
bool RecordSpaceAvailable(const VariableStore* Store, UINT64 N);
