// Fuzzes the time-based authenticated write (the EFI_VARIABLE_AUTHENTICATION_2 descriptor, its
// time stamp, the key lookups, the signature-list checks and the append merge) through the
// variable SMI handler, the way a caller outside SMM reaches it. The platform's signature service
// is replaced by one whose answers the input chooses, so every branch of the verification is
// reachable without real signatures; it records whether it vouched for a signer.
//
// Input: byte 0 configures the boot (bit 0: PK enrolled before the requests, so the machine is
// in user mode). Then steps, each
//   Op (1), Target (1), Attributes (1), Answer (1), Length (2, little-endian), Length bytes
// Op & 3: 0 a write, 1 a write whose content is wrapped in a well-formed descriptor (content
// byte 0..15 the time stamp, byte 16 the length n of CertData, then n bytes CertData, the rest
// the payload), 2 signal ready-to-lock, 3 exit boot services. Target picks the name (table
// below), Attributes an attribute set (values >= 12 take the next four content bytes instead),
// Answer the signature service's answers for this step:
//   bits 0-1 digest algorithm it reports (SHA-256, SHA-384, SHA-512, an unknown one)
//   bit 2 operation 1 (a KEK or dbr entry) succeeds
//   bit 3 operations 8 and 11 (PK) return PK's own entry
//   bit 4 operations 8 and 11 return other bytes
//   bit 5 operation 9 (private variables) succeeds, bits 6-7 the signer identity it returns
// Beyond the sanitizers it traps when a refused write changes a store or the flash, when in user
// mode a key variable changes without the service vouching for a signer (unless key management
// may have been authorised before ready-to-lock), when a private variable changes without its
// owner's signature, and when a write to a key-management control variable succeeds from outside
// SMM after ready-to-lock.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_write.h"
#include "fuzz_check.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "state.h"
#include "tests/common/store_snapshot.h"

namespace {

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE, BS = EFI_VARIABLE_BOOTSERVICE_ACCESS,
                   RT = EFI_VARIABLE_RUNTIME_ACCESS, TB = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                   AP = EFI_VARIABLE_APPEND_WRITE, AW = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t KeyAttributes = NV | BS | RT | TB;

const EFI_GUID Global = EFI_GLOBAL_VARIABLE;
const EFI_GUID ImageDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID Vendor = {0x5A1E0C3B, 0x2D44, 0x4F1E, {0x8C, 0x90, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};
const EFI_GUID SystemAccess = {0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};
const EFI_GUID OruSecureBootAccess = {0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};
const EFI_GUID SecureBootSetup = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
const EFI_GUID CertRsa2048 = {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
const EFI_GUID CertPkcs7 = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

enum class Kind { Key, Private, Control, Plain };
struct Target {
  const char16_t* Name;
  const EFI_GUID* Guid;
  Kind What;
};
const Target kTargets[] = {
    {u"PK", &Global, Kind::Key},
    {u"KEK", &Global, Kind::Key},
    {u"db", &ImageDb, Kind::Key},
    {u"dbx", &ImageDb, Kind::Key},
    {u"dbt", &ImageDb, Kind::Key},
    {u"dbr", &ImageDb, Kind::Key},
    {u"OsRecovery0001", &Vendor, Kind::Key},
    {u"PrivateA", &Vendor, Kind::Private},
    {u"PrivateB", &Vendor, Kind::Private},
    {u"SystemAccess", &SystemAccess, Kind::Control},
    {u"OruSecureBootAccess", &OruSecureBootAccess, Kind::Control},
    {u"SecureBootSetup", &SecureBootSetup, Kind::Control},
    {u"Plain", &Vendor, Kind::Plain},
};
constexpr size_t kTargetCount = sizeof(kTargets) / sizeof(kTargets[0]);

const uint32_t kAttributes[12] = {KeyAttributes,      KeyAttributes | AP, 0,         NV | BS | RT,
                                  BS | RT | TB,       NV | BS | RT | AW,  BS,        NV | BS,
                                  TB | AP | BS | RT,  TB,                 NV | TB,   NV | BS | RT | AP};

// PK's entry: an RSA-2048 modulus (no certificate to parse), so the fake service can name it.
uint8_t gPkModulus[256];

struct Answer {
  uint8_t Bits = 0;
  bool Vouched = false;                  // the service accepted some signer in this step
  std::optional<uint8_t> PrivateSigner;  // the identity operation 9 handed out
};
Answer gAnswer;
uint8_t gOut[512];
uint8_t gAlgorithm;
volatile uint8_t gSink;

EFI_STATUS EFIAPI FakeVerifyRsa(const SignatureServiceProtocol*, const SignatureKeyBlob*, const SignatureKeyBlob*,
                                const UINT8*, UINT64, UINT32) {
  return EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI FakeSignedDataRequest(const SignatureServiceProtocol*, const UINT8* SignedData, UINT64 SignedDataLength,
                                        const UINT8* TrustedCert, UINT64 TrustedCertLength, UINT8** DataPointer,
                                        UINT64* DataLength, UINT8 Operation, UINT32) {
  // Every byte handed over must be readable (ASan sees a short one).
  uint8_t Sum = 0;
  for (UINT64 I = 0; I < SignedDataLength; I++) Sum ^= SignedData[I];
  for (UINT64 I = 0; I < TrustedCertLength; I++) Sum ^= TrustedCert[I];
  gSink = Sum;
  const uint8_t Bits = gAnswer.Bits;
  switch (Operation) {
    case 6: {
      static const uint8_t Algorithms[4] = {1, 2, 3, 7};
      gAlgorithm = Algorithms[Bits & 3];
      *DataPointer = &gAlgorithm;
      return EFI_SUCCESS;
    }
    case 1:
      if (!(Bits & 4)) return EFI_SECURITY_VIOLATION;
      gAnswer.Vouched = true;
      return EFI_SUCCESS;
    case 8:
    case 11:
      if (Bits & 8) {
        const UINT8* Entry = Operation == 8 ? TrustedCert : gPkModulus;
        UINT64 Length = Operation == 8 ? TrustedCertLength : sizeof(gPkModulus);
        if (Length > sizeof(gOut)) return EFI_SECURITY_VIOLATION;
        if (Length) std::memcpy(gOut, Entry, (size_t)Length);
        *DataPointer = gOut;
        *DataLength = Length;
        gAnswer.Vouched = true;
        return EFI_SUCCESS;
      }
      if (Bits & 16) {
        std::memset(gOut, 0x5C, sizeof(gOut));
        *DataPointer = gOut;
        *DataLength = Operation == 8 ? 40 : 256;
        return EFI_SUCCESS;
      }
      return EFI_SECURITY_VIOLATION;
    case 9:
      if (!(Bits & 32)) return EFI_SECURITY_VIOLATION;
      std::memset(gOut, 0xA0 + (Bits >> 6), 32);
      *DataPointer = gOut;
      *DataLength = 32;
      gAnswer.Vouched = true;
      gAnswer.PrivateSigner = (uint8_t)(Bits >> 6);
      return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeHashChunks(const SignatureServiceProtocol*, const EFI_GUID* Algorithm, UINT64 ChunkCount,
                                 const UINT8* const* ChunkPointers, const UINT64* ChunkLengths, UINT8* Digest) {
  const EFI_GUID Sha384 = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
  const EFI_GUID Sha512 = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};
  size_t Size = Algorithm && *Algorithm == Sha384 ? 48 : Algorithm && *Algorithm == Sha512 ? 64 : 32;
  uint64_t H = 0xCBF29CE484222325ull;
  for (UINT64 C = 0; C < ChunkCount; C++) {
    for (UINT64 I = 0; I < ChunkLengths[C]; I++) H = (H ^ ChunkPointers[C][I]) * 0x100000001B3ull;
  }
  for (size_t I = 0; I < Size; I++) Digest[I] = (uint8_t)(H >> (8 * (I % 8)));
  return EFI_SUCCESS;
}

const SignatureServiceProtocol kFakeService = {FakeVerifyRsa, FakeSignedDataRequest, FakeHashChunks};

struct View {
  bool Present = false;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  bool operator==(const View&) const = default;
};

// What SMM sees, past no read hook.
View Read(const Target& T) {
  View V;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  std::u16string Name = T.Name;
  if (FindVariableData(Name.data(), T.Guid, &V.Attributes, &Data, &Size) == EFI_SUCCESS) {
    V.Present = true;
    V.Data.assign(Data, Data + Size);
  }
  return V;
}

// Flash, every SMRAM store image and both pre-SMM images: a refusal leaves them as they were.
void ExpectUnchanged(HostPlatform& P, const testkit::StoreSnapshot& Before) {
  const testkit::StoreSnapshot After = testkit::TakeStoreSnapshot(P);
  if (!(After == Before)) std::fprintf(stderr, "changed: %s\n", testkit::FirstDifference(Before, After).c_str());
  FUZZ_CHECK(After == Before);
}

void Put16(std::vector<uint8_t>& B, uint16_t V) {
  B.push_back((uint8_t)V);
  B.push_back((uint8_t)(V >> 8));
}
void Put32(std::vector<uint8_t>& B, uint32_t V) {
  for (int I = 0; I < 4; I++) B.push_back((uint8_t)(V >> (8 * I)));
}

// A descriptor around the content: time stamp, CertData of the length byte 16 names, payload.
std::vector<uint8_t> Wrap(const uint8_t* C, size_t N) {
  std::vector<uint8_t> Out(C, C + (N < 16 ? N : 16));
  Out.resize(16, 0);
  size_t At = N < 16 ? N : 16;
  size_t CertLength = At < N ? C[At++] : 0;
  if (CertLength > N - At) CertLength = N - At;
  Put32(Out, 24 + (uint32_t)CertLength);
  Put16(Out, 0x0200);
  Put16(Out, 0x0EF1);
  Out.insert(Out.end(), reinterpret_cast<const uint8_t*>(&CertPkcs7), reinterpret_cast<const uint8_t*>(&CertPkcs7) + 16);
  Out.insert(Out.end(), C + At, C + N);
  return Out;
}

std::vector<uint8_t> PkEnrolment() {
  std::vector<uint8_t> Stamp(16, 0);
  Stamp[0] = 0xE8;  // 2024
  Stamp[1] = 0x07;
  Stamp[2] = 1;
  Stamp[3] = 1;
  std::vector<uint8_t> D = Wrap(Stamp.data(), 16);
  D.erase(D.begin() + 16, D.end());
  Put32(D, 24 + 2);
  Put16(D, 0x0200);
  Put16(D, 0x0EF1);
  D.insert(D.end(), reinterpret_cast<const uint8_t*>(&CertPkcs7), reinterpret_cast<const uint8_t*>(&CertPkcs7) + 16);
  D.push_back(0x30);
  D.push_back(0x00);
  // One RSA-2048 list of one entry.
  D.insert(D.end(), reinterpret_cast<const uint8_t*>(&CertRsa2048), reinterpret_cast<const uint8_t*>(&CertRsa2048) + 16);
  Put32(D, 28 + 16 + 256);
  Put32(D, 0);
  Put32(D, 16 + 256);
  D.insert(D.end(), reinterpret_cast<const uint8_t*>(&Vendor), reinterpret_cast<const uint8_t*>(&Vendor) + 16);
  D.insert(D.end(), gPkModulus, gPkModulus + 256);
  return D;
}

}  // namespace

int FuzzAuthDescriptor(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  for (size_t I = 0; I < sizeof(gPkModulus); I++) gPkModulus[I] = (uint8_t)(0xC3 ^ (I * 29));
  ResetDriverState();
  HostOptions O;
  O.StoreSize = 0x4000;
  O.SmramSize = 2ull << 20;
  O.SignatureService = false;
  O.DefaultsFile = hostdefaults::BuiltinDefaultsFile();  // a fresh machine in setup mode
  HostPlatform P(O);
  P.Prepare();
  FUZZ_CHECK(P.InstallSmmProtocol(SignatureServiceGuid, const_cast<SignatureServiceProtocol*>(&kFakeService)) ==
             EFI_SUCCESS);
  FUZZ_CHECK(P.Boot() == EFI_SUCCESS);
  VariableClient C(P);
  if (Data[0] & 1) {
    gAnswer = {};
    FUZZ_CHECK(C.SetVariable(u"PK", Global, KeyAttributes, PkEnrolment()) == EFI_SUCCESS);
  }
  bool ReadyToLock = false, ExitBootServices = false;
  const bool Trace = std::getenv("VARSMM_FUZZ_TRACE") != nullptr;
  // Key management can be authorised from outside SMM only by control variables written before
  // ready-to-lock (and never after exit-boot-services).
  bool ControlWritten = false;
  // The owner identity of each private variable, as the service handed it out.
  std::map<size_t, uint8_t> Owner;
  size_t At = 1;
  while (Size - At >= 6) {
    const uint8_t Op = Data[At], TargetByte = Data[At + 1], AttributeByte = Data[At + 2], AnswerBits = Data[At + 3];
    size_t Length = (size_t)Data[At + 4] | (size_t)Data[At + 5] << 8;
    At += 6;
    if (Length > Size - At) Length = Size - At;
    const uint8_t* Content = Data + At;
    At += Length;
    if ((Op & 3) == 2) {
      if (!ReadyToLock) FUZZ_CHECK(P.SignalSmmProtocol(EfiSmmReadyToLockGuid) == EFI_SUCCESS);
      ReadyToLock = true;
      continue;
    }
    if ((Op & 3) == 3) {
      if (!ReadyToLock) FUZZ_CHECK(P.SignalSmmProtocol(EfiSmmReadyToLockGuid) == EFI_SUCCESS);
      if (!ExitBootServices) C.ExitBootServices();
      ReadyToLock = ExitBootServices = true;
      continue;
    }
    const size_t Index = TargetByte % kTargetCount;
    const Target& T = kTargets[Index];
    uint32_t Attributes = kAttributes[AttributeByte % 12];
    if (AttributeByte >= 12 && Length >= 4) {
      std::memcpy(&Attributes, Content, 4);
      Content += 4;
      Length -= 4;
    }
    std::vector<uint8_t> Request = (Op & 3) == 1 ? Wrap(Content, Length) : std::vector<uint8_t>(Content, Content + Length);

    std::map<size_t, View> Before;
    for (size_t I = 0; I < kTargetCount; I++) Before[I] = Read(kTargets[I]);
    const bool UserMode = Before[0].Present && (Before[0].Attributes & TB);
    const testkit::StoreSnapshot ImagesBefore = testkit::TakeStoreSnapshot(P);
    gAnswer = {};
    gAnswer.Bits = AnswerBits;
    EFI_STATUS Status = C.SetVariable(T.Name, *T.Guid, Attributes, Request);
    if (Trace) {
      std::fprintf(stderr, "write %s attrs 0x%x, %zu bytes, answers 0x%x: 0x%llx\n",
                   std::string(T.Name, T.Name + std::char_traits<char16_t>::length(T.Name)).c_str(), Attributes,
                   Request.size(), AnswerBits, (unsigned long long)Status);
    }

    if (EFI_ERROR(Status)) {
      ExpectUnchanged(P, ImagesBefore);
      continue;
    }
    if (T.What == Kind::Control) {
      FUZZ_CHECK(!ReadyToLock);
      ControlWritten = true;
    }
    const bool Authorised = ControlWritten && !ExitBootServices;
    for (size_t I = 0; I < kTargetCount; I++) {
      const View After = Read(kTargets[I]);
      if (After == Before[I]) continue;
      // Only the written variable changes (PK's enrolment state follows from PK itself).
      FUZZ_CHECK(I == Index);
      if (kTargets[I].What == Kind::Key && UserMode && !Authorised) FUZZ_CHECK(gAnswer.Vouched);
      if (kTargets[I].What == Kind::Private && !Authorised) {
        const bool Existed = Before[I].Present && (Before[I].Attributes & TB);
        if (Existed && Owner.count(I)) {
          FUZZ_CHECK(gAnswer.PrivateSigner && *gAnswer.PrivateSigner == Owner[I]);
        } else if (After.Present && (After.Attributes & TB)) {
          FUZZ_CHECK(gAnswer.PrivateSigner.has_value());
        }
      }
    }
    if (T.What == Kind::Private) {
      const View After = Read(T);
      if (!After.Present || !(After.Attributes & TB)) {
        Owner.erase(Index);
      } else if (!Before[Index].Present && gAnswer.PrivateSigner) {
        Owner[Index] = *gAnswer.PrivateSigner;
      }
    }
  }
  ResetDriverState();
  return 0;
}

FUZZ_ENTRY(FuzzAuthDescriptor)
