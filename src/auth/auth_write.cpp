/*
 * Decides whether a write to an authenticated variable may go ahead and strips the descriptor from
 * its data. VerifyAuthenticatedWrite picks the time-based or the counter-based check from the
 * requested and stored attributes. The time-based path parses the descriptor, checks the time
 * stamp, classifies the variable to find which keys may sign it, verifies the signature and then
 * prepares signature lists for storage. Digests pass between steps through gState.Auth.Digest, so
 * one must not be overwritten before the verification that reads it. The caller's
 * VariableAuthState is updated only after the last check has passed.
 */
#include "auth/auth_write.h"

#include "auth/secure_boot.h"
#include "auth/signature_list.h"
#include "board/board_filters.h"
#include "platform/guids.h"
#include "../state.h"  // the driver-wide state
#include "store/lookup.h"
#include "store/records.h"
#include "support/support.h"

// The board's answers: who is entitled to manage keys, and whether custom mode is selected.
const AUTH_BOOL_HOOK KeyAccessHooks[] = {SecureBootAccessHook, SystemAccessHook, nullptr};
const AUTH_BOOL_HOOK CustomModeHooks[] = {SecureBootSetupCustomHook, nullptr};

namespace {

constexpr UINT32 AUTH_KIND_BITS = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool NameIs(const CHAR16* Name, const CHAR16* Expected) { return StrCmp16(Name, Expected) == 0; }

bool IsHexUpper(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

// "OsRecovery" followed by exactly four upper-case hexadecimal digits.
bool IsOsRecoveryOptionName(const CHAR16* Name) {
  static constexpr CHAR16 Prefix[] = u"OsRecovery";
  constexpr UINTN PrefixLength = sizeof(Prefix) / sizeof(CHAR16) - 1;
  for (UINTN I = 0; I < PrefixLength; I++) {
    if (Name[I] != Prefix[I]) return false;
  }
  for (UINTN I = 0; I < 4; I++) {
    if (!IsHexUpper(Name[PrefixLength + I])) return false;
  }
  // The terminator must follow at index 14: OsRecovery00AF passes, while OsRecovery00af and
  // OsRecovery00AF1 do not.
  return Name[PrefixLength + 4] == 0;
}

bool RunBoolHooks(const AUTH_BOOL_HOOK* List) {
  if (List == nullptr) return false;
  for (UINTN I = 0; List[I] != nullptr; I++) {
    if (List[I]()) return true;
  }
  return false;
}

// Can be null; VerifyAuthenticatedWrite tests it once before either check runs, and the helpers
// here rely on that.
const SignatureServiceProtocol* Service() { return gState.Auth.SignatureService; }

// The digest of the signed data of a time-based write, in gState.Auth.Digest.
[[nodiscard]] EFI_STATUS DigestSignedData(const CHAR16* Name, const EFI_GUID* Guid, UINT32 F, const UINT8* TimeStamp,
                                          const UINT8* CertData, UINTN CertLength, const UINT8* Payload,
                                          UINTN PayloadSize, UINTN* DigestLength) {
  auto& Auth = gState.Auth;
  Auth.DigestAlgorithm = 0;
  // Pointer starts at a one-byte buffer but is passed by address, so the answer is read through
  // whatever it holds after the call.
  UINT8* Pointer = &Auth.DigestAlgorithm;
  UINT64 Length = 1;
  EFI_STATUS Status = Service()->SignedDataRequest(Service(), CertData, CertLength, nullptr, 0, &Pointer, &Length,
                                                   SIGNED_DATA_DIGEST_ALGORITHM, SIGNED_DATA_MODE_QUERY);
  if (EFI_ERROR(Status)) return Status;
  if (Pointer == nullptr) return EFI_UNSUPPORTED;
  const EFI_GUID* Algorithm;
  switch (*Pointer) {
    case DIGEST_ALGORITHM_SHA256: Algorithm = &EFI_HASH_ALGORITHM_SHA256_GUID; *DigestLength = 32; break;
    case DIGEST_ALGORITHM_SHA384: Algorithm = &EFI_HASH_ALGORITHM_SHA384_GUID; *DigestLength = 48; break;
    case DIGEST_ALGORITHM_SHA512: Algorithm = &EFI_HASH_ALGORITHM_SHA512_GUID; *DigestLength = 64; break;
    default: return EFI_UNSUPPORTED;
  }
  UINT8 Attributes[4];
  // F is the caller's attributes joined with the stored authentication bits, so the signature must
  // cover that combination.
  WriteU32(Attributes, F);
  // The order of the chunks is fixed by the UEFI time-based format. The name goes in without its
  // terminator, so for PK the part before the payload is 4 + 16 + 4 + 16 = 40 bytes.
  const UINT8* Chunks[5] = {(const UINT8*)Name, (const UINT8*)Guid, Attributes, TimeStamp, Payload};
  UINT64 Lengths[5] = {StrLen16(Name) * sizeof(CHAR16), sizeof(EFI_GUID), 4, AUTH2_TIME_STAMP_SIZE, PayloadSize};
  return Service()->HashChunks(Service(), Algorithm, 5, Chunks, Lengths, Auth.Digest);
}

// PK's first entry: its list type and the entry's SignatureData.
bool PlatformKeyEntry(EFI_GUID* Type, const UINT8** Entry, UINT32* EntrySize) {
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(u"PK", &EFI_GLOBAL_VARIABLE, nullptr, &Data, &Size)) || Data == nullptr || Size == 0) {
    return false;
  }
  UINTN Offset = 0;
  SignatureListView View;
  if (!NextSignatureList(Data, Size, &Offset, &View)) return false;
  // An entry must hold something beyond its owner GUID; this also keeps the subtraction below from
  // wrapping.
  if (View.SignatureSize <= SIGNATURE_OWNER_SIZE || View.EntryCount == 0) return false;
  *Type = View.SignatureType;
  *Entry = View.FirstEntry + SIGNATURE_OWNER_SIZE;
  *EntrySize = View.SignatureSize - SIGNATURE_OWNER_SIZE;
  return true;
}

// A valid signature alone is not enough: the key or certificate that the service returns must also
// equal PK's first entry byte for byte. A PK that is missing, malformed or of another type gives
// EFI_SECURITY_VIOLATION.
[[nodiscard]] EFI_STATUS VerifyAgainstPlatformKey(const UINT8* CertData, UINTN CertLength, UINTN DigestLength) {
  EFI_GUID Type;
  const UINT8* Entry = nullptr;
  UINT32 EntrySize = 0;
  if (!PlatformKeyEntry(&Type, &Entry, &EntrySize)) return EFI_SECURITY_VIOLATION;
  UINT8* Pointer = gState.Auth.Digest;
  UINT64 Length = DigestLength;
  EFI_STATUS Status;
  // An RSA-2048 entry is a bare key, so no trusted certificate is passed and the signer's key is
  // compared afterwards. An X.509 entry goes in as the trusted certificate.
  if (GuidEqual(&Type, &EFI_CERT_RSA2048_GUID)) {
    Status = Service()->SignedDataRequest(Service(), CertData, CertLength, nullptr, 0, &Pointer, &Length,
                                          SIGNED_DATA_VERIFY_RETURN_SIGNER_KEY, SIGNED_DATA_MODE_VERIFY);
  } else if (GuidEqual(&Type, &EFI_CERT_X509_GUID)) {
    Status = Service()->SignedDataRequest(Service(), CertData, CertLength, Entry, EntrySize, &Pointer, &Length,
                                          SIGNED_DATA_VERIFY_RETURN_TRUSTED_CERT, SIGNED_DATA_MODE_VERIFY);
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  if (EFI_ERROR(Status)) return Status;
  if (Length != EntrySize) return EFI_SECURITY_VIOLATION;
  if (Length != 0 && (Pointer == nullptr || MemCompare(Pointer, Entry, EntrySize) != 0)) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

// Tries every X.509 entry of a stored key list in order.
[[nodiscard]] EFI_STATUS VerifyAgainstKeyList(const CHAR16* ListName, const EFI_GUID* ListGuid, const UINT8* CertData,
                                              UINTN CertLength, UINTN DigestLength) {
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(ListName, ListGuid, nullptr, &Data, &Size)) || Data == nullptr || Size == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  UINTN Offset = 0;
  SignatureListView View;
  while (NextSignatureList(Data, Size, &Offset, &View)) {
    if (!GuidEqual(&View.SignatureType, &EFI_CERT_X509_GUID) || View.SignatureSize <= SIGNATURE_OWNER_SIZE) continue;
    for (UINT64 I = 0; I < View.EntryCount; I++) {
      const UINT8* Entry = View.FirstEntry + I * View.SignatureSize + SIGNATURE_OWNER_SIZE;
      // Both are passed by address and may have been changed by the previous attempt, so they are
      // set again for each entry.
      UINT8* Pointer = gState.Auth.Digest;
      UINT64 Length = DigestLength;
      EFI_STATUS Status =
          Service()->SignedDataRequest(Service(), CertData, CertLength, Entry, View.SignatureSize - SIGNATURE_OWNER_SIZE,
                                       &Pointer, &Length, SIGNED_DATA_VERIFY_WITH_CERT, SIGNED_DATA_MODE_VERIFY);
      if (!EFI_ERROR(Status)) return Status;
    }
  }
  return EFI_SECURITY_VIOLATION;
}

// Works in stages: descriptor, time stamp, signature, then payload. Results stay in local
// variables until the end, so a rejected write leaves *AuthState, *Data and *DataSize as they
// were.
[[nodiscard]] EFI_STATUS TimeBasedCheck(const CHAR16* Name, const EFI_GUID* Guid, UINT32 F, UINT32* Attributes,
                                        VOID** Data, UINTN* DataSize, const VOID* ExistingData, UINTN ExistingDataSize,
                                        VariableAuthState* AuthState) {
  const UINT8* Buffer = (const UINT8*)*Data;
  UINTN Size = *DataSize;
  if (Size < AUTH2_MIN_SIZE) return EFI_SECURITY_VIOLATION;
  UINT32 CertLength = ReadU32(Buffer + 16);
  // Size is at least 40 here, so the subtraction cannot wrap. The lower bound keeps CertDataLength
  // from wrapping, and the upper bound keeps the payload from starting beyond the end of the data.
  if (CertLength < AUTH2_MIN_CERT_LENGTH || CertLength > Size - AUTH2_TIME_STAMP_SIZE) return EFI_SECURITY_VIOLATION;
  if (ReadU16(Buffer + 22) != WIN_CERT_TYPE_EFI_GUID) return EFI_SECURITY_VIOLATION;
  EFI_GUID CertType;
  MemCopy(&CertType, Buffer + 24, sizeof(CertType));
  if (!GuidEqual(&CertType, &EFI_CERT_TYPE_PKCS7_GUID)) return EFI_SECURITY_VIOLATION;
  // CertLength counts the 24-byte certificate header but not the time stamp. With a CertLength of
  // 1024 the certificate data is the 1000 bytes from offset 40, and the payload starts at 1040.
  UINTN DescLen = AUTH2_TIME_STAMP_SIZE + CertLength;
  const UINT8* CertData = Buffer + AUTH2_MIN_SIZE;
  UINTN CertDataLength = CertLength - AUTH2_MIN_CERT_LENGTH;
  const UINT8* Payload = Buffer + DescLen;
  UINTN PayloadSize = Size - DescLen;

  // The time stamp as received; the checks and the digest work on this copy.
  UINT8 TimeBytes[AUTH2_TIME_STAMP_SIZE];
  MemCopy(TimeBytes, Buffer, sizeof(TimeBytes));
  EFI_TIME Time;
  MemCopy(&Time, TimeBytes, sizeof(Time));

  bool Exists = ExistingData != nullptr;
  bool Append = (F & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool Authorised = KeyManagementAuthorised();
  UINT64 OldStamp = Exists ? AuthState->Stamp : 0;
  UINT64 NewStamp = AuthState->Stamp;
  // For an existing variable under authorised key management, an empty payload skips the time
  // checks, keeps the stored stamp and needs no signature.
  bool AuthorisedDeletion = Authorised && Exists && PayloadSize == 0;

  if (!AuthorisedDeletion) {
    UINT64 Seconds = 0;
    if (EFI_ERROR(EfiTimeToSeconds(&Time, &Seconds))) {
      Seconds = 0;
      if (!Append) {
        // Year to second fill the first seven bytes. Outside appends, an invalid time is tolerated
        // only if they are all zero; it then counts as second 0, which passes below only for a
        // variable that does not exist yet.
        for (UINTN I = 0; I < 7; I++) {
          if (TimeBytes[I] != 0) return EFI_SECURITY_VIOLATION;
        }
      }
    }
    if (Append) {
      // An append never moves the stamp back: with 500 stored, an append stamped 300 keeps 500 and
      // one stamped 900 makes it 900.
      NewStamp = (Exists && AuthState->Stamp > Seconds) ? AuthState->Stamp : Seconds;
    } else {
      if (Time.Pad1 != 0 || Time.Pad2 != 0 || Time.Nanosecond != 0 || Time.TimeZone != 0 || Time.Daylight != 0) {
        return EFI_SECURITY_VIOLATION;
      }
      // A replacement must be strictly newer, so sending the same signed write a second time is
      // refused.
      if (Exists && AuthState->Stamp >= Seconds) return EFI_SECURITY_VIOLATION;
      NewStamp = Seconds;
    }
  }

  AuthVariableKind Kind = ClassifyAuthVariable(Name, Guid);
  bool Verify;
  if (Kind == PrivateAuthenticated) {
    // These variables belong to their signer, so key management rights excuse only a deletion, not
    // a new value.
    Verify = !AuthorisedDeletion;
  } else {
    // F adds only authentication bits to the caller's attributes, so this bit has to come from the
    // caller, even for a deletion.
    if ((F & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    // While no PK is enrolled these variables can be written unsigned, which is how the first keys
    // get in.
    Verify = IsPlatformKeyEnrolled() && !Authorised;
  }

  UINT8 Owner[32];
  bool NewOwner = false;
  if (Verify) {
    UINTN DigestLength = 0;
    if (EFI_ERROR(DigestSignedData(Name, Guid, F, TimeBytes, CertData, CertDataLength, Payload, PayloadSize,
                                   &DigestLength))) {
      return EFI_SECURITY_VIOLATION;
    }
    EFI_STATUS Status = EFI_SECURITY_VIOLATION;
    switch (Kind) {
      case PlatformKey:
      case KeyExchangeKey:
        Status = VerifyAgainstPlatformKey(CertData, CertDataLength, DigestLength);
        break;
      // KEK is tried first, and PK only when no KEK entry verifies.
      case ImageSecurityDatabase:
        Status = VerifyAgainstKeyList(u"KEK", &EFI_GLOBAL_VARIABLE, CertData, CertDataLength, DigestLength);
        if (EFI_ERROR(Status)) Status = VerifyAgainstPlatformKey(CertData, CertDataLength, DigestLength);
        break;
      case OsRecoveryVariable:
        Status = VerifyAgainstKeyList(u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, CertData, CertDataLength,
                                      DigestLength);
        if (EFI_ERROR(Status)) {
          Status = VerifyAgainstKeyList(u"KEK", &EFI_GLOBAL_VARIABLE, CertData, CertDataLength, DigestLength);
        }
        if (EFI_ERROR(Status)) Status = VerifyAgainstPlatformKey(CertData, CertDataLength, DigestLength);
        break;
      case PrivateAuthenticated: {
        UINT8* Pointer = gState.Auth.Digest;
        UINT64 Length = DigestLength;
        // No stored key list applies here, so the service is asked who signed. The signer's
        // 32-byte identifier is kept with the variable, and later signed writes must come from the
        // same signer.
        Status = Service()->SignedDataRequest(Service(), CertData, CertDataLength, nullptr, 0, &Pointer, &Length,
                                              SIGNED_DATA_VERIFY_RETURN_SIGNER_ID, SIGNED_DATA_MODE_VERIFY);
        if (!EFI_ERROR(Status)) {
          if (Pointer == nullptr) return EFI_SECURITY_VIOLATION;
          MemCopy(Owner, Pointer, sizeof(Owner));
          if (Exists && MemCompare(Owner, AuthState->KeyDigest, sizeof(Owner)) != 0) return EFI_SECURITY_VIOLATION;
          NewOwner = true;
        }
        break;
      }
    }
    if (EFI_ERROR(Status)) return EFI_SECURITY_VIOLATION;
  }

  UINTN ResultSize = PayloadSize;
  const UINT8* Result = Payload;
  EFI_STATUS Status = EFI_SUCCESS;
  // Only the database, PK and KEK hold signature lists; payloads of the other kinds are passed on
  // as they came.
  const bool Lists = Kind != OsRecoveryVariable && Kind != PrivateAuthenticated;
  if (PayloadSize != 0 && Lists) {
    UINTN ListCount = 0;
    Status = ValidateSignatureLists(Payload, PayloadSize, &ListCount);
    if (EFI_ERROR(Status)) return Status;
    if (Kind == PlatformKey && ListCount > 1) return EFI_INVALID_PARAMETER;
    if (Append && Kind == PlatformKey) return EFI_INVALID_PARAMETER;
  }
  // A stored value with bytes behind its last list (kept by an older firmware) is repaired
  // before anything is appended: the write stores the whole lists and the new ones, in full.
  VOID* Repaired = nullptr;
  UINTN RepairedSize = 0;
  // With 1000 bytes stored and the last whole list ending at 980, StoredWhole is 980 and the 20
  // bytes behind it are left out of the repaired value.
  const UINTN StoredWhole = Exists && Lists ? WholeSignatureListsSize(ExistingData, ExistingDataSize) : 0;
  if (Append && Lists && Exists && StoredWhole != ExistingDataSize) {
    Status = RepairedAppend(Payload, PayloadSize, ExistingData, StoredWhole, &Repaired, &RepairedSize);
    if (EFI_ERROR(Status)) return Status;
  }
  // The repaired buffer already contains the stored lists, so the append bit must go or they would
  // be stored twice.
  if (RepairedSize != 0) {
    *Attributes &= ~EFI_VARIABLE_APPEND_WRITE;
    Result = (const UINT8*)Repaired;
    ResultSize = RepairedSize;
  } else if (PayloadSize != 0 && Lists) {
    if (Append) {
      VOID* Pruned = nullptr;
      Status = RemoveDuplicateSignatures(Payload, &ResultSize, ExistingData, ExistingDataSize, &Pruned);
      // Pruning left nothing to add. With an unchanged stamp there is nothing to write; with a
      // newer one an empty append still goes through, so that the new stamp is recorded.
      if (Status == EFI_ALREADY_STARTED) {
        if (NewStamp == OldStamp) return EFI_ALREADY_STARTED;
        ResultSize = 0;
        Status = EFI_SUCCESS;
      } else if (EFI_ERROR(Status)) {
        return Status;
      }
      Result = (const UINT8*)Pruned;
    }
  }

  AuthState->Stamp = NewStamp;
  if (NewOwner) MemCopy(AuthState->KeyDigest, Owner, sizeof(Owner));
  *Data = (VOID*)Result;
  *DataSize = ResultSize;
  return Status;
}

// Only reached for deletions of variables stored with the counter-based attribute.
[[nodiscard]] EFI_STATUS CounterBasedCheck(const CHAR16* Name, const EFI_GUID* Guid, UINT32 F, VOID** Data,
                                           UINTN* DataSize, const VOID* ExistingData, VariableAuthState* AuthState) {
  const UINT8* Buffer = (const UINT8*)*Data;
  UINTN Size = *DataSize;
  if (Size < AUTH2_MIN_SIZE) return EFI_SECURITY_VIOLATION;
  // The 8-byte counter comes first, so the certificate fields sit at other offsets than in the
  // time-based form: type at 14, GUID at 16.
  if (ReadU16(Buffer + 14) != WIN_CERT_TYPE_EFI_GUID) return EFI_SECURITY_VIOLATION;
  EFI_GUID CertType;
  MemCopy(&CertType, Buffer + 16, sizeof(CertType));
  if (!GuidEqual(&CertType, &EFI_CERT_TYPE_RSA2048_SHA256_GUID)) return EFI_SECURITY_VIOLATION;
  // The descriptor has a fixed size: key at 48, signature at 304, payload from 560. The first size
  // check covered only the header fields, so this one must come before the key is read.
  if (Size < AUTH1_DESCRIPTOR_SIZE) return EFI_SECURITY_VIOLATION;
  if (ClassifyAuthVariable(Name, Guid) != PrivateAuthenticated ||
      GuidEqual(Guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return EFI_INVALID_PARAMETER;
  }

  bool Exists = ExistingData != nullptr;
  UINT64 Count = ReadU64(Buffer);
  UINT64 NewStamp = Count;
  if (Exists && (F & EFI_VARIABLE_APPEND_WRITE) == 0) {
    if (AuthState->Stamp >= Count) return EFI_SECURITY_VIOLATION;
  } else if (Exists && AuthState->Stamp > Count) {
    NewStamp = AuthState->Stamp;
  }

  auto& Auth = gState.Auth;
  // The signature covers the payload first and then the counter, the reverse of their order in the
  // buffer.
  const UINT8* Chunks[2] = {Buffer + AUTH1_DESCRIPTOR_SIZE, Buffer};
  UINT64 Lengths[2] = {Size - AUTH1_DESCRIPTOR_SIZE, sizeof(UINT64)};
  if (EFI_ERROR(Service()->HashChunks(Service(), &EFI_HASH_ALGORITHM_SHA256_GUID, 2, Chunks, Lengths, Auth.Digest))) {
    return EFI_SECURITY_VIOLATION;
  }
  SignatureKeyBlob Key = {EFI_CERT_RSA2048_GUID, RSA2048_SIZE, 0, Buffer + AUTH1_PUBLIC_KEY_OFFSET};
  SignatureKeyBlob Digest = {EFI_HASH_ALGORITHM_SHA256_GUID, 32, 0, Auth.Digest};
  if (EFI_ERROR(Service()->VerifyRsaSignature(Service(), &Key, &Digest, Buffer + AUTH1_SIGNATURE_OFFSET, RSA2048_SIZE,
                                              1))) {
    return EFI_SECURITY_VIOLATION;
  }
  // The key just used came with the write itself. Its SHA-256 digest ties it to the variable: for
  // an existing one it must equal the digest stored earlier.
  const UINT8* KeyChunk[1] = {Buffer + AUTH1_PUBLIC_KEY_OFFSET};
  UINT64 KeyLength[1] = {RSA2048_SIZE};
  EFI_STATUS Status = Service()->HashChunks(Service(), &EFI_HASH_ALGORITHM_SHA256_GUID, 1, KeyChunk, KeyLength,
                                            Auth.CounterKeyDigest);
  if (EFI_ERROR(Status)) return EFI_SECURITY_VIOLATION;
  if (Exists && MemCompare(Auth.CounterKeyDigest, AuthState->KeyDigest, 32) != 0) return EFI_SECURITY_VIOLATION;

  AuthState->Stamp = NewStamp;
  MemCopy(AuthState->KeyDigest, Auth.CounterKeyDigest, 32);
  *Data = (VOID*)(Buffer + AUTH1_DESCRIPTOR_SIZE);
  *DataSize = Size - AUTH1_DESCRIPTOR_SIZE;
  return Status;
}

}  // namespace

// The order matters: the database GUID is tested first, so any name under it counts as a database,
// even one like OsRecovery0001. PK, KEK and OsRecoveryOrder need the global GUID, while the
// numbered OsRecovery names match under other GUIDs too. Whatever is left belongs to its signer.
AuthVariableKind ClassifyAuthVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (GuidEqual(VendorGuid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) return ImageSecurityDatabase;
  bool Global = GuidEqual(VendorGuid, &EFI_GLOBAL_VARIABLE);
  if (Global && NameIs(VariableName, u"PK")) return PlatformKey;
  if (Global && NameIs(VariableName, u"KEK")) return KeyExchangeKey;
  if (Global && NameIs(VariableName, u"OsRecoveryOrder")) return OsRecoveryVariable;
  if (IsOsRecoveryOptionName(VariableName)) return OsRecoveryVariable;
  return PrivateAuthenticated;
}

EFI_STATUS FindVariableData(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                            const UINT8** Data, UINTN* DataSize) {
  if (Data == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN NameSize = 0;
  UINT8* First = nullptr;
  UINT8* Last = nullptr;
  VariableStore* Store = nullptr;
  if (!FindVariable(VariableName, VendorGuid, &NameSize, &First, &Last, &Store, nullptr, nullptr, nullptr) ||
      First == nullptr || Store == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = 0;
  // The data come from Last when the lookup returned one, the attributes below from First.
  UINT8* Found = RecordData(Last != nullptr ? Last : First, NameSize, Store, &Size);
  if (Found == nullptr) return EFI_NOT_FOUND;
  if (Attributes != nullptr && EFI_ERROR(RecordAttributes(First, Store, Attributes))) return EFI_NOT_FOUND;
  *Data = Found;
  *DataSize = Size;
  return EFI_SUCCESS;
}

// PK counts as enrolled only if it carries the time-based attribute. On false, TimeBasedCheck asks
// for no signature on key, database and recovery variables.
bool IsPlatformKeyEnrolled() {
  UINT32 Attributes = 0;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(u"PK", &EFI_GLOBAL_VARIABLE, &Attributes, &Data, &Size))) return false;
  return (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
}

void RefreshSecureBootSetupCache() {
  UINT32 Attributes = 0;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(u"SecureBootSetup", &SecureBootSetupGuid, &Attributes, &Data, &Size))) return;
  if (gState.Flags.ExitBootServicesFlag && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return;
  if (Size > sizeof(gState.Auth.SecureBootSetupCache)) return;  // as a read into a 7-byte buffer
  // A value shorter than the cache replaces only its first bytes; the rest keep their earlier
  // content.
  MemCopy(gState.Auth.SecureBootSetupCache, Data, Size);
}

// Needs two agreements: a key access hook, and then either a custom mode hook or a 1 in byte 1 of
// the cached SecureBootSetup value. After ExitBootServices the answer is always false.
bool KeyManagementAuthorised() {
  if (gState.Flags.ExitBootServicesFlag) return false;
  RefreshSecureBootSetupCache();
  const auto& Auth = gState.Auth;
  if (!RunBoolHooks(Auth.KeyAccessHooks != nullptr ? Auth.KeyAccessHooks : KeyAccessHooks)) return false;
  if (RunBoolHooks(Auth.CustomModeHooks != nullptr ? Auth.CustomModeHooks : CustomModeHooks)) return true;
  return Auth.SecureBootSetupCache[1] == 1;
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds) {
  *Seconds = 0;
  if (Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 ||
      Time->Hour > 23 || Time->Minute > 59 || Time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  static constexpr UINT16 DaysBefore[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                               {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  auto Leap = [](UINT32 Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); };
  UINT64 Total = 0;
  // For 2024-03-01 00:00:00 the loop covers 1970 to 2023, 54 years with 13 leap days, or 19723
  // days. The leap row then adds 60 for March, giving 19783 days or 1709251200 seconds.
  for (UINT32 Year = 1970; Year < Time->Year; Year++) Total += Leap(Year) ? 31622400 : 31536000;
  Total += 86400ull * DaysBefore[Leap(Time->Year) ? 1 : 0][Time->Month - 1];
  Total += 86400ull * (Time->Day - 1u) + 3600ull * Time->Hour + 60ull * Time->Minute + Time->Second;
  *Seconds = Total;
  return EFI_SUCCESS;
}

EFI_STATUS VerifyAuthenticatedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                    VOID** Data, UINTN* DataSize, const VOID* ExistingData, UINTN ExistingDataSize,
                                    VariableAuthState* AuthState) {
  UINT32 A = *Attributes;
  UINT32 B = AuthState->AuthAttributes & AUTH_KIND_BITS;
  // New counter-based writes are refused outright; the counter path below serves only variables
  // already stored that way.
  if ((A & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  if ((A & AUTH_KIND_BITS) == 0 && B == 0) return EFI_SUCCESS;
  // A write with attributes must name the same kind as the stored variable. Attributes of 0 are
  // let through, and F then takes the kind from the stored bits.
  if (B != 0 && A != 0 && (A & B) == 0) return EFI_SECURITY_VIOLATION;
  // Even a deletion must bring a descriptor, so empty data is refused before any parsing.
  if (*DataSize == 0 || *Data == nullptr) return EFI_SECURITY_VIOLATION;
  if (Service() == nullptr) return EFI_UNSUPPORTED;
  UINT32 F = A | B;
  if ((F & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return TimeBasedCheck(VariableName, VendorGuid, F, Attributes, Data, DataSize, ExistingData, ExistingDataSize,
                          AuthState);
  }
  return CounterBasedCheck(VariableName, VendorGuid, F, Data, DataSize, ExistingData, AuthState);
}
