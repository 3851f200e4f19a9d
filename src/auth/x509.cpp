/*
 * Reads the fields of a DER-encoded X.509 certificate into a CertificateInfo, without verifying
 * its signature. The record and the name strings come from a small scratch pool reached through
 * gState.Auth; the key, signature and signed body are pointers into the caller's bytes, which must
 * outlive the record. ReadDerElement does the bounds checks, and the parsers above it walk nested
 * elements through Span, a cursor that shrinks as it moves. A refusal at any level travels up as
 * false and ends as a null result. Nothing is freed on failure, so callers reset the pool around a
 * parse.
 */
#include "auth/x509.h"

#include "../state.h"
#include "support/support.h"

// ---------------------------------------------------------------------------------------------
// Scratch pool

void InitScratchPool(VOID* Block) {
  // Block must hold SCRATCH_POOL_BLOCK_SIZE bytes. Data grows up from behind the header, while
  // descriptors grow down from the end of the block. Head stays null until the first reset, which
  // ScratchAllocate triggers itself.
  auto* Pool = (ScratchPoolHeader*)Block;
  Pool->Base = (UINT8*)Block + SCRATCH_POOL_HEADER_SIZE;
  Pool->Size = SCRATCH_POOL_REGION_SIZE;
  Pool->Head = nullptr;
  Pool->Top = (ScratchDescriptor*)((UINT8*)Block + SCRATCH_POOL_BLOCK_SIZE - sizeof(ScratchDescriptor));
  Pool->Reserved = 0;
  gState.Auth.ScratchPool = Pool;
}

bool ScratchPoolExists() { return gState.Auth.ScratchPool != nullptr; }

// Drops all allocations at once, so each pointer handed out before becomes invalid. Top is left as
// an empty placeholder with zero granules, which the first allocation fills in.
void ResetScratchPool() {
  ScratchPoolHeader* Pool = gState.Auth.ScratchPool;
  if (Pool == nullptr) return;
  MemZero(Pool->Base, Pool->Size);
  Pool->Top->Block = Pool->Base;
  Pool->Top->Granules = 0;
  Pool->Top->InUse = 0;
  Pool->Head = Pool->Top;
}

// Returns zeroed memory, or null when there is no pool, the request is too large or the space has
// run out. A released block that is big enough is reused first; otherwise a new block is placed
// behind the newest one.
VOID* ScratchAllocate(UINTN Size) {
  ScratchPoolHeader* Pool = gState.Auth.ScratchPool;
  if (Pool == nullptr) return nullptr;
  if (Pool->Head == nullptr) ResetScratchPool();
  // Rounds up without adding to Size, so a huge request cannot wrap to a small one.
  UINTN Granules = Size / SCRATCH_GRANULE_SIZE + (Size % SCRATCH_GRANULE_SIZE != 0);
  if (Granules > SCRATCH_MAX_GRANULES) return nullptr;
  // A zero-size request still takes a granule, so every used block has a distinct address.
  if (Granules == 0) Granules = 1;

  // Descriptors are adjacent, so the walk from Head up to Top runs from the newest block to the
  // oldest. The empty placeholder cannot match, since at least one granule is wanted here.
  for (ScratchDescriptor* D = Pool->Head; D <= Pool->Top; D++) {
    if (!D->InUse && D->Granules >= Granules) {
      D->InUse = 1;
      // The whole block is cleared, not just the part requested, and it keeps its original size:
      // blocks are neither split nor merged.
      MemZero(D->Block, (UINTN)D->Granules * SCRATCH_GRANULE_SIZE);
      return D->Block;
    }
  }

  ScratchDescriptor* Head = Pool->Head;
  UINTN Start = (UINTN)Head->Block + (UINTN)Head->Granules * SCRATCH_GRANULE_SIZE;
  // While Head is still the empty placeholder its own slot is used; after that each new descriptor
  // goes directly below the last one.
  UINTN Slot = Head->Granules == 0 ? (UINTN)Head : (UINTN)Head - sizeof(ScratchDescriptor);
  // Data and descriptors share the space between them, so a block that would reach the new
  // descriptor is refused.
  if (Start + Granules * SCRATCH_GRANULE_SIZE >= Slot) return nullptr;
  auto* D = (ScratchDescriptor*)Slot;
  D->Block = (UINT8*)Start;
  // The narrowing is lossless only while SCRATCH_MAX_GRANULES is at most 255.
  D->Granules = (UINT8)Granules;
  D->InUse = 1;
  Pool->Head = D;
  MemZero(D->Block, Granules * SCRATCH_GRANULE_SIZE);
  return D->Block;
}

// Null, or an address that is not the start of a block in use, is ignored. The block is wiped and
// its descriptor stays in place for reuse.
void ScratchFree(VOID* Pointer) {
  ScratchPoolHeader* Pool = gState.Auth.ScratchPool;
  if (Pool == nullptr || Pool->Head == nullptr || Pointer == nullptr) return;
  for (ScratchDescriptor* D = Pool->Head; D <= Pool->Top; D++) {
    if (D->InUse && D->Block == Pointer) {
      D->InUse = 0;
      MemZero(D->Block, (UINTN)D->Granules * SCRATCH_GRANULE_SIZE);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// DER elements

int ReadDerElement(const UINT8* Data, UINTN Length, DerElement* Element) {
  // Returns 0 on success and -1 on failure, when the element stays zeroed. Content points into
  // Data, and its Length bytes are known to lie inside it.
  MemZero(Element, sizeof(*Element));
  if (Data == nullptr || Length == 0) return -1;
  UINTN At = 0;
  UINT8 Id = Data[At++];
  UINT32 Tag = Id & 0x1F;
  // Five set bits mean that the tag number follows in base 128, with the high bit marking
  // continuation: 0x81 0x00 gives 1 * 128 + 0 = 128.
  if (Tag == 0x1F) {
    Tag = 0;
    for (;;) {
      if (At >= Length) return -1;
      UINT8 B = Data[At++];
      Tag = Tag * 128 + (B & 0x7F);
      if ((B & 0x80) == 0) break;
    }
  }
  if (At >= Length) return -1;
  UINT8 First = Data[At++];
  UINT32 FieldLength;
  if (First < 0x80) {
    FieldLength = First;
  } else if (First == 0xFF) {
    return -1;
  } else {
    // In the long form the low seven bits count the length bytes, most significant first: 0x82
    // 0x01 0x0A gives 266. Four bytes are the most that FieldLength can hold.
    UINTN Count = First & 0x7F;
    if (Count > 4 || Length - At < Count) return -1;
    FieldLength = 0;
    for (UINTN I = 0; I < Count; I++) FieldLength = (FieldLength << 8) | Data[At++];
  }
  if ((UINT64)FieldLength > Length - At) return -1;
  UINT8 Cls = Id >> 6;
  // A BOOLEAN must be one byte, 0x00 or 0xFF. Later code relies on this when it reads Content[0]
  // of a BOOLEAN without checking its length.
  if (Cls == 0 && Tag == 1) {
    if (FieldLength != 1 || (Data[At] != 0x00 && Data[At] != 0xFF)) return -1;
  }
  Element->Content = Data + At;
  Element->Identifier = Id;
  Element->Class = Cls;
  Element->Constructed = (Id >> 5) & 1;
  Element->Tag = Tag;
  Element->Length = FieldLength;
  return 0;
}

// Decodes base-128 groups into arcs: 0x86 0x48 gives 6 * 128 + 72 = 840. Next may be null; it is
// set only on success.
int ReadOid(const UINT8* Data, UINTN Length, OidArcs* Arcs, const UINT8** Next) {
  MemZero(Arcs, sizeof(*Arcs));
  DerElement E;
  if (ReadDerElement(Data, Length, &E) != 0 || E.Class != 0 || E.Tag != 6 || E.Length < 1) return -1;
  UINT32 Value = 0;
  bool Pending = false;
  bool First = true;
  for (UINT32 I = 0; I < E.Length; I++) {
    UINT8 B = E.Content[I];
    Value = Value * 128 + (B & 0x7F);
    Pending = true;
    if (B & 0x80) continue;
    if (First) {
      // The first number packs two arcs as 40 * first + second: 0x2A is 42 and gives 1.2, 0x55 is
      // 85 and gives 2.5. The first arc is capped at 2 because under 2 the second may exceed 39:
      // 120 gives 2.40.
      UINT32 Top = Value / 40;
      if (Top > 2) Top = 2;
      Arcs->Arc[0] = Top;
      Arcs->Arc[1] = Value - 40 * Top;
      Arcs->Count = 2;
      First = false;
    } else {
      if (Arcs->Count >= OID_MAX_ARCS) return -1;
      Arcs->Arc[Arcs->Count++] = Value;
    }
    Value = 0;
    Pending = false;
  }
  // A last sub-identifier that never ends is not an identifier.
  if (Pending) return -1;
  if (Next != nullptr) *Next = E.Content + E.Length;
  return 0;
}

// Skips leading blanks and zeros and stops at the first character that is not a digit; a string
// without digits gives 0 and EFI_SUCCESS.
EFI_STATUS ParseDecimal(const CHAR8* String, UINT64* Value) {
  if (String == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Limit = 1000000;
  UINTN Length = 0;
  while (String[Length] != 0) {
    if (++Length > Limit) return EFI_INVALID_PARAMETER;
  }
  const CHAR8* P = String;
  while (*P == ' ' || *P == '\t') P++;
  while (*P == '0') P++;
  UINT64 V = 0;
  for (; *P >= '0' && *P <= '9'; P++) {
    UINT64 Digit = (UINT64)(*P - '0');
    // Tests before multiplying whether V * 10 + Digit would pass the 64-bit maximum. With V =
    // 1844674407370955161 a digit of 5 still fits and a 6 does not.
    if (V > (~0ULL - Digit) / 10) {
      *Value = ~0ULL;
      return EFI_UNSUPPORTED;
    }
    V = V * 10 + Digit;
  }
  *Value = V;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Certificate structure

namespace {

// The bytes left inside the enclosing element.
struct Span {
  const UINT8* P;
  UINTN N;
};

Span Inside(const DerElement& e) { return Span{e.Content, e.Length}; }

// End must lie between P and P + N, or N wraps.
void SkipTo(Span* s, const UINT8* End) {
  s->N -= (UINTN)(End - s->P);
  s->P = End;
}

// Reads the next element; on success the span moves past it.
bool Next(Span* s, DerElement* e) {
  if (ReadDerElement(s->P, s->N, e) != 0) return false;
  SkipTo(s, e->Content + e->Length);
  return true;
}

// The span moves on even when the element has the wrong class or tag, so a failed Take cannot be
// followed by another try. Optional elements are therefore read with Next or ReadDerElement and
// tested afterwards.
bool Take(Span* s, UINT8 Class, UINT32 Tag, DerElement* e) {
  return Next(s, e) && e->Class == Class && e->Tag == Tag;
}

bool TakeOid(Span* s, OidArcs* Arcs) {
  const UINT8* End;
  if (ReadOid(s->P, s->N, Arcs, &End) != 0) return false;
  SkipTo(s, End);
  return true;
}

// Keeps only the identifier. Any parameters are passed over, because the outer span has already
// moved behind the whole SEQUENCE.
bool TakeAlgorithm(Span* s, OidArcs* Arcs) {
  DerElement Seq;
  if (!Take(s, 0, 16, &Seq)) return false;
  Span In = Inside(Seq);
  return TakeOid(&In, Arcs);
}

bool OidIs(const OidArcs& Arcs, const UINT32* Expected, UINTN Count) {
  if (Arcs.Count != Count) return false;
  for (UINTN I = 0; I < Count; I++) {
    if (Arcs.Arc[I] != Expected[I]) return false;
  }
  return true;
}

// 1.2.840.113549.1.9.1 is the PKCS #9 emailAddress attribute.
const UINT32 kEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};
const UINT32 kDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};

// Returns 0 for an attribute that is not recorded; the other kinds recognised lie under 2.5.4, the
// X.500 attribute types.
UINT32 NameKind(const OidArcs& Arcs) {
  if (OidIs(Arcs, kDomainComponent, 7)) return NAME_KIND_DOMAIN_COMPONENT;
  if (Arcs.Count != 4 || Arcs.Arc[0] != 2 || Arcs.Arc[1] != 5 || Arcs.Arc[2] != 4) return 0;
  switch (Arcs.Arc[3]) {
    case 3: return NAME_KIND_COMMON_NAME;
    case 6: return NAME_KIND_COUNTRY;
    case 7: return NAME_KIND_LOCALITY;
    case 8: return NAME_KIND_STATE_OR_PROVINCE;
    case 10: return NAME_KIND_ORGANIZATION;
    case 11: return NAME_KIND_ORGANIZATIONAL_UNIT;
    default: return 0;
  }
}

// Takes the first attribute of each SET. Unknown types are passed over, but too many known ones or
// an exhausted pool fail the whole name. An empty name is accepted.
bool ParseName(Span* s, NameAttributes* Name) {
  DerElement Seq;
  if (!Take(s, 0, 16, &Seq)) return false;
  Span Rdns = Inside(Seq);
  while (Rdns.N > 0) {
    DerElement Set;
    DerElement Atv;
    DerElement Value;
    OidArcs Type;
    if (!Take(&Rdns, 0, 17, &Set)) return false;
    Span First = Inside(Set);
    if (!Take(&First, 0, 16, &Atv)) return false;
    Span Fields = Inside(Atv);
    if (!TakeOid(&Fields, &Type) || !Next(&Fields, &Value) || Value.Class != 0) return false;

    if (OidIs(Type, kEmailAddress, 7)) {
      // A later e-mail address replaces an earlier one, whose block goes back to the pool; on the
      // first pass the pointer is null and ScratchFree does nothing.
      ScratchFree(Name->Email);
      Name->Email = nullptr;
      // The extra byte is the terminator: the pool returns zeroed memory, so none is written here
      // or below.
      auto* Text = (CHAR8*)ScratchAllocate((UINTN)Value.Length + 1);
      if (Text == nullptr) return false;
      MemCopy(Text, Value.Content, Value.Length);
      Name->Email = Text;
      continue;
    }
    UINT32 Kind = NameKind(Type);
    if (Kind == 0) continue;
    if (Name->Count >= NAME_MAX_ATTRIBUTES) return false;
    auto* Text = (CHAR8*)ScratchAllocate((UINTN)Value.Length + 1);
    if (Text == nullptr) return false;
    // Zero bytes are dropped, so a BMPString of Latin text reads as single-byte text.
    UINTN Out = 0;
    // For example, the bytes 00 41 00 42 become "AB".
    for (UINT32 I = 0; I < Value.Length; I++) {
      if (Value.Content[I] != 0) Text[Out++] = (CHAR8)Value.Content[I];
    }
    Name->Entries[Name->Count].Kind = Kind;
    Name->Entries[Name->Count].Value = Text;
    Name->Count++;
  }
  return true;
}

// Text has room for four characters and the terminator, so Count must not exceed 4.
bool TimeField(const UINT8* Chars, UINTN Count, UINT64* Value) {
  CHAR8 Text[5];
  MemCopy(Text, Chars, Count);
  Text[Count] = 0;
  return ParseDecimal(Text, Value) == EFI_SUCCESS;
}

bool IsLeapYear(UINT64 Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

// Days of the year before each month; the second row is for leap years.
const UINT32 kDaysBefore[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// Accepts UTCTime (tag 23, two-digit year) and GeneralizedTime (tag 24, four-digit year), both
// ending in 'Z'. In the longer form, characters between the seconds and the 'Z' are ignored.
bool ParseTime(const DerElement& e, UINT32* Seconds) {
  const UINT8* C = e.Content;
  UINTN N = e.Length;
  UINT64 Year;
  UINTN At;
  if (e.Tag == 23) {
    if (N != 13 || C[12] != 'Z') return false;
    if (!TimeField(C, 2, &Year)) return false;
    // Two-digit years split at 50: 49 is 2049 and 50 is 1950.
    Year += Year < 50 ? 2000 : 1900;
    At = 2;
  } else if (e.Tag == 24) {
    if (N < 15 || C[N - 1] != 'Z') return false;
    if (!TimeField(C, 4, &Year)) return false;
    At = 4;
  } else {
    return false;
  }
  UINT64 Field[5];  // month, day, hour, minute, second
  for (UINTN I = 0; I < 5; I++) {
    if (!TimeField(C + At + 2 * I, 2, &Field[I])) return false;
  }
  *Seconds = 0;
  // Dates before 1970 are stored as 0, and their remaining fields are not range-checked.
  if (Year < 1970) return true;
  UINT64 Month = Field[0], Day = Field[1], Hour = Field[2], Minute = Field[3], Second = Field[4];
  if (Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) return false;
  // Seconds since 1970 modulo 2^32.
  UINT32 Total = 0;
  // Adds 366 or 365 days of 86400 seconds for each full year. For 2000-03-01 that is 10957 days,
  // and the leap row adds 60, so midnight gives 11017 * 86400 = 951868800.
  for (UINT64 Y = 1970; Y < Year; Y++) Total += IsLeapYear(Y) ? 31622400u : 31536000u;
  Total += 86400u * kDaysBefore[IsLeapYear(Year) ? 1 : 0][Month - 1];
  Total += 86400u * (UINT32)(Day - 1) + 3600u * (UINT32)Hour + 60u * (UINT32)Minute + (UINT32)Second;
  *Seconds = Total;
  return true;
}

bool ParseValidity(Span* s, CertificateInfo* Info) {
  DerElement Seq;
  DerElement T;
  if (!Take(s, 0, 16, &Seq)) return false;
  Span In = Inside(Seq);
  if (!Next(&In, &T) || T.Class != 0 || !ParseTime(T, &Info->NotBefore)) return false;
  if (!Next(&In, &T) || T.Class != 0 || !ParseTime(T, &Info->NotAfter)) return false;
  return true;
}

// Mirrors a byte, so bit 7 becomes bit 0.
UINT8 ReverseBits(UINT8 b) {
  UINT8 R = 0;
  for (int I = 0; I < 8; I++) R = (UINT8)(R | (((b >> I) & 1) << (7 - I)));
  return R;
}

// DER numbers the bits of a BIT STRING from the most significant end, so each byte is mirrored to
// make named bit n equal 1 << n. The first content byte counts unused bits and is skipped. Content
// 01 06 gives 0x60, bits 5 and 6: keyCertSign and cRLSign.
bool ParseKeyUsage(const DerElement& Octets, CertificateInfo* Info) {
  Span In = Inside(Octets);
  DerElement Bits;
  if (!Take(&In, 0, 3, &Bits) || Bits.Length < 1) return false;
  Info->ExtensionFlags |= CERT_EXT_KEY_USAGE;
  UINT32 Usage = 0;
  for (UINT32 I = 0; I < 4 && I + 1 < Bits.Length; I++) Usage |= (UINT32)ReverseBits(Bits.Content[I + 1]) << (8 * I);
  Info->KeyUsage = Usage;
  return true;
}

// Both fields are optional: an empty SEQUENCE leaves CaFlag at 0, and a path length can stand
// without the CA flag. CERT_EXT_PATH_LEN_CONSTRAINT tells a stored path length of 0 from an absent
// one.
bool ParseBasicConstraints(const DerElement& Octets, CertificateInfo* Info) {
  Span In = Inside(Octets);
  DerElement Seq;
  DerElement E;
  if (!Take(&In, 0, 16, &Seq)) return false;
  Info->ExtensionFlags |= CERT_EXT_BASIC_CONSTRAINTS;
  Span Fields = Inside(Seq);
  if (Fields.N == 0) return true;
  if (!Next(&Fields, &E) || E.Class != 0) return false;
  if (E.Tag == 1) {
    Info->CaFlag = E.Content[0];
    if (Fields.N == 0) return true;
    if (!Next(&Fields, &E) || E.Class != 0 || E.Tag != 2) return false;
  } else if (E.Tag != 2) {
    return false;
  }
  UINT32 Path = 0;
  for (UINT32 I = 0; I < E.Length; I++) Path = (Path << 8) | E.Content[I];
  Info->PathLenConstraint = Path;
  Info->ExtensionFlags |= CERT_EXT_PATH_LEN_CONSTRAINT;
  return true;
}

bool ParseExtensions(const DerElement& Wrapper, CertificateInfo* Info) {
  Span Outer = Inside(Wrapper);
  DerElement Seq;
  if (!Take(&Outer, 0, 16, &Seq)) return false;
  Span List = Inside(Seq);
  while (List.N > 0) {
    DerElement Ext;
    DerElement E;
    OidArcs Id;
    if (!Take(&List, 0, 16, &Ext)) return false;
    Span Fields = Inside(Ext);
    if (!TakeOid(&Fields, &Id) || !Next(&Fields, &E) || E.Class != 0) return false;
    if (E.Tag == 1) {
      // critical: only TRUE may be written, and the value follows it directly
      if (E.Content[0] != 0xFF) return false;
      if (!Next(&Fields, &E) || E.Class != 0) return false;
    }
    if (E.Tag != 4) return false;
    bool Standard = Id.Count >= 4 && Id.Arc[0] == 2 && Id.Arc[1] == 5 && Id.Arc[2] == 29;
    if (Standard && Id.Arc[3] == 15) {
      if (!ParseKeyUsage(E, Info)) return false;
    } else if (Standard && Id.Arc[3] == 19) {
      if (!ParseBasicConstraints(E, Info)) return false;
    }
  }
  return true;
}

// Moves the caller's span past the whole body at the first Take, whatever is left unread inside;
// ParseX509Certificate measures the body by that.
bool ParseTbs(Span* s, CertificateInfo* Info) {
  DerElement Tbs;
  DerElement E;
  if (!Take(s, 0, 16, &Tbs)) return false;
  Span In = Inside(Tbs);

  // Peeks without moving the span, because the version is optional: if it is absent, this element
  // is the serial number and Version stays 0, meaning version 1.
  if (ReadDerElement(In.P, In.N, &E) != 0) return false;
  if (E.Class == 2) {
    DerElement Version;
    if (ReadDerElement(E.Content, E.Length, &Version) != 0 || Version.Class != 0 || Version.Tag != 2 ||
        Version.Length != 1 || Version.Content[0] > 2) {
      return false;
    }
    Info->Version = Version.Content[0];
    SkipTo(&In, Version.Content + 1);
  }

  DerElement Serial;
  if (!Take(&In, 0, 2, &Serial) || Serial.Length < 1 || Serial.Length > 20) return false;
  // Leading zeros are dropped, so 00 8F is stored as 8F with length 1, and a serial number of zero
  // has length 0.
  UINT32 Skip = 0;
  while (Skip < Serial.Length && Serial.Content[Skip] == 0) Skip++;
  MemCopy(Info->SerialNumber, Serial.Content + Skip, Serial.Length - Skip);
  Info->SerialNumberLength = Serial.Length - Skip;

  if (!TakeAlgorithm(&In, &Info->TbsSignatureAlgorithm)) return false;
  if (!ParseName(&In, &Info->Issuer)) return false;
  if (!ParseValidity(&In, Info)) return false;
  if (!ParseName(&In, &Info->Subject)) return false;

  DerElement Spki;
  DerElement Key;
  if (!Take(&In, 0, 16, &Spki)) return false;
  Span KeyInfo = Inside(Spki);
  if (!TakeAlgorithm(&KeyInfo, &Info->PublicKeyAlgorithm)) return false;
  if (!Take(&KeyInfo, 0, 3, &Key) || Key.Length < 1) return false;
  // The first byte of a BIT STRING counts its unused bits and is not part of the key.
  Info->PublicKey = Key.Content + 1;
  Info->PublicKeyLength = Key.Length - 1;

  // A version 1 body ends here, whatever follows it.
  if (In.N == 0 || Info->Version == 0) return true;
  if (!Next(&In, &E) || E.Class != 2) return false;
  // Steps over the optional unique identifiers [1] and [2], which must come in that order. For [1]
  // followed by [3], the first pass reads on to [3], the second finds no match, and the extensions
  // are parsed.
  for (UINT32 Unique = 1; Unique <= 2; Unique++) {
    if (E.Tag != Unique) continue;
    if (In.N == 0) return true;
    if (!Next(&In, &E) || E.Class != 2) return false;
  }
  if (E.Tag != 3) return true;
  // Version 2 is the encoding of X.509 v3, the only version that may carry extensions.
  if (Info->Version != 2) return false;
  return ParseExtensions(E, Info);
}

}  // namespace

// Returns null on any failure. Der may be longer than the certificate; CertificateLength gives the
// bytes it really spans, header included.
CertificateInfo* ParseX509Certificate(const UINT8* Der, UINTN Length) {
  auto* Info = (CertificateInfo*)ScratchAllocate(sizeof(CertificateInfo));
  if (Info == nullptr) return nullptr;
  MemZero(Info, sizeof(*Info));
  Info->Certificate = Der;

  DerElement Cert;
  if (ReadDerElement(Der, Length, &Cert) != 0 || Cert.Class != 0 || Cert.Tag != 16) return nullptr;
  Info->CertificateLength = (UINT64)(Cert.Content - Der) + Cert.Length;

  Span In = Inside(Cert);
  Info->Tbs = In.P;
  if (!ParseTbs(&In, Info)) return nullptr;
  // The span now stands behind the body, so the length includes the body's own tag and length
  // bytes, which the signature covers too.
  Info->TbsLength = (UINT64)(In.P - Info->Tbs);

  if (!TakeAlgorithm(&In, &Info->SignatureAlgorithm)) return nullptr;
  DerElement Signature;
  // A signature is whole bytes, so the unused-bits byte must be 0; it is left out of
  // SignatureValue.
  if (!Take(&In, 0, 3, &Signature) || Signature.Length < 1 || Signature.Content[0] != 0) return nullptr;
  Info->SignatureValue = Signature.Content + 1;
  Info->SignatureValueLength = Signature.Length - 1;
  return Info;
}
