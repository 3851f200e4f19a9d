#include "auth/x509.h"

#include "../state.h"
#include "support/support.h"

// ---------------------------------------------------------------------------------------------
// Scratch pool

void InitScratchPool(VOID* Block) {
  auto* pool = (ScratchPoolHeader*)Block;
  pool->Base = (UINT8*)Block + SCRATCH_POOL_HEADER_SIZE;
  pool->Size = SCRATCH_POOL_REGION_SIZE;
  pool->Head = nullptr;
  pool->Top = (ScratchDescriptor*)((UINT8*)Block + SCRATCH_POOL_BLOCK_SIZE - sizeof(ScratchDescriptor));
  pool->Reserved = 0;
  gState.Auth.ScratchPool = pool;
}

bool ScratchPoolExists() { return gState.Auth.ScratchPool != nullptr; }

void ResetScratchPool() {
  ScratchPoolHeader* pool = gState.Auth.ScratchPool;
  if (pool == nullptr) return;
  MemZero(pool->Base, pool->Size);
  pool->Top->Block = pool->Base;
  pool->Top->Granules = 0;
  pool->Top->InUse = 0;
  pool->Head = pool->Top;
}

VOID* ScratchAllocate(UINTN Size) {
  ScratchPoolHeader* pool = gState.Auth.ScratchPool;
  if (pool == nullptr) return nullptr;
  if (pool->Head == nullptr) ResetScratchPool();
  UINTN granules = Size / SCRATCH_GRANULE_SIZE + (Size % SCRATCH_GRANULE_SIZE != 0);
  if (granules > SCRATCH_MAX_GRANULES) return nullptr;
  // A zero-size request still takes a granule, so every used block has a distinct address.
  if (granules == 0) granules = 1;

  for (ScratchDescriptor* d = pool->Head; d <= pool->Top; d++) {
    if (!d->InUse && d->Granules >= granules) {
      d->InUse = 1;
      MemZero(d->Block, (UINTN)d->Granules * SCRATCH_GRANULE_SIZE);
      return d->Block;
    }
  }

  ScratchDescriptor* head = pool->Head;
  UINTN start = (UINTN)head->Block + (UINTN)head->Granules * SCRATCH_GRANULE_SIZE;
  UINTN slot = head->Granules == 0 ? (UINTN)head : (UINTN)head - sizeof(ScratchDescriptor);
  if (start + granules * SCRATCH_GRANULE_SIZE >= slot) return nullptr;
  auto* d = (ScratchDescriptor*)slot;
  d->Block = (UINT8*)start;
  d->Granules = (UINT8)granules;
  d->InUse = 1;
  pool->Head = d;
  MemZero(d->Block, granules * SCRATCH_GRANULE_SIZE);
  return d->Block;
}

void ScratchFree(VOID* Pointer) {
  ScratchPoolHeader* pool = gState.Auth.ScratchPool;
  if (pool == nullptr || pool->Head == nullptr || Pointer == nullptr) return;
  for (ScratchDescriptor* d = pool->Head; d <= pool->Top; d++) {
    if (d->InUse && d->Block == Pointer) {
      d->InUse = 0;
      MemZero(d->Block, (UINTN)d->Granules * SCRATCH_GRANULE_SIZE);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// DER elements

int ReadDerElement(const UINT8* Data, UINTN Length, DerElement* Element) {
  MemZero(Element, sizeof(*Element));
  if (Data == nullptr || Length == 0) return -1;
  UINTN at = 0;
  UINT8 id = Data[at++];
  UINT32 tag = id & 0x1F;
  if (tag == 0x1F) {
    tag = 0;
    for (;;) {
      if (at >= Length) return -1;
      UINT8 b = Data[at++];
      tag = tag * 128 + (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  if (at >= Length) return -1;
  UINT8 first = Data[at++];
  UINT32 length;
  if (first < 0x80) {
    length = first;
  } else if (first == 0xFF) {
    return -1;
  } else {
    UINTN count = first & 0x7F;
    if (count > 4 || Length - at < count) return -1;
    length = 0;
    for (UINTN i = 0; i < count; i++) length = (length << 8) | Data[at++];
  }
  if ((UINT64)length > Length - at) return -1;
  UINT8 cls = id >> 6;
  if (cls == 0 && tag == 1) {
    if (length != 1 || (Data[at] != 0x00 && Data[at] != 0xFF)) return -1;
  }
  Element->Content = Data + at;
  Element->Identifier = id;
  Element->Class = cls;
  Element->Constructed = (id >> 5) & 1;
  Element->Tag = tag;
  Element->Length = length;
  return 0;
}

int ReadOid(const UINT8* Data, UINTN Length, OidArcs* Arcs, const UINT8** Next) {
  MemZero(Arcs, sizeof(*Arcs));
  DerElement e;
  if (ReadDerElement(Data, Length, &e) != 0 || e.Class != 0 || e.Tag != 6 || e.Length < 1) return -1;
  UINT32 value = 0;
  bool pending = false;
  bool first = true;
  for (UINT32 i = 0; i < e.Length; i++) {
    UINT8 b = e.Content[i];
    value = value * 128 + (b & 0x7F);
    pending = true;
    if (b & 0x80) continue;
    if (first) {
      UINT32 top = value / 40;
      if (top > 2) top = 2;
      Arcs->Arc[0] = top;
      Arcs->Arc[1] = value - 40 * top;
      Arcs->Count = 2;
      first = false;
    } else {
      if (Arcs->Count >= OID_MAX_ARCS) return -1;
      Arcs->Arc[Arcs->Count++] = value;
    }
    value = 0;
    pending = false;
  }
  // A last sub-identifier that never ends is not an identifier.
  if (pending) return -1;
  if (Next != nullptr) *Next = e.Content + e.Length;
  return 0;
}

EFI_STATUS ParseDecimal(const CHAR8* String, UINT64* Value) {
  if (String == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN limit = 1000000;
  UINTN length = 0;
  while (String[length] != 0) {
    if (++length > limit) return EFI_INVALID_PARAMETER;
  }
  const CHAR8* p = String;
  while (*p == ' ' || *p == '\t') p++;
  while (*p == '0') p++;
  UINT64 v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    UINT64 digit = (UINT64)(*p - '0');
    if (v > (~0ULL - digit) / 10) {
      *Value = ~0ULL;
      return EFI_UNSUPPORTED;
    }
    v = v * 10 + digit;
  }
  *Value = v;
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

bool Take(Span* s, UINT8 Class, UINT32 Tag, DerElement* e) {
  return Next(s, e) && e->Class == Class && e->Tag == Tag;
}

bool TakeOid(Span* s, OidArcs* Arcs) {
  const UINT8* end;
  if (ReadOid(s->P, s->N, Arcs, &end) != 0) return false;
  SkipTo(s, end);
  return true;
}

bool TakeAlgorithm(Span* s, OidArcs* Arcs) {
  DerElement seq;
  if (!Take(s, 0, 16, &seq)) return false;
  Span in = Inside(seq);
  return TakeOid(&in, Arcs);
}

bool OidIs(const OidArcs& Arcs, const UINT32* Expected, UINTN Count) {
  if (Arcs.Count != Count) return false;
  for (UINTN i = 0; i < Count; i++) {
    if (Arcs.Arc[i] != Expected[i]) return false;
  }
  return true;
}

const UINT32 kEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};
const UINT32 kDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};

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

bool ParseName(Span* s, NameAttributes* Name) {
  DerElement seq;
  if (!Take(s, 0, 16, &seq)) return false;
  Span rdns = Inside(seq);
  while (rdns.N > 0) {
    DerElement set;
    DerElement atv;
    DerElement value;
    OidArcs type;
    if (!Take(&rdns, 0, 17, &set)) return false;
    Span first = Inside(set);
    if (!Take(&first, 0, 16, &atv)) return false;
    Span fields = Inside(atv);
    if (!TakeOid(&fields, &type) || !Next(&fields, &value) || value.Class != 0) return false;

    if (OidIs(type, kEmailAddress, 7)) {
      ScratchFree(Name->Email);
      Name->Email = nullptr;
      auto* text = (CHAR8*)ScratchAllocate((UINTN)value.Length + 1);
      if (text == nullptr) return false;
      MemCopy(text, value.Content, value.Length);
      Name->Email = text;
      continue;
    }
    UINT32 kind = NameKind(type);
    if (kind == 0) continue;
    if (Name->Count >= NAME_MAX_ATTRIBUTES) return false;
    auto* text = (CHAR8*)ScratchAllocate((UINTN)value.Length + 1);
    if (text == nullptr) return false;
    // Zero bytes are dropped, so a BMPString of Latin text reads as single-byte text.
    UINTN out = 0;
    for (UINT32 i = 0; i < value.Length; i++) {
      if (value.Content[i] != 0) text[out++] = (CHAR8)value.Content[i];
    }
    Name->Entries[Name->Count].Kind = kind;
    Name->Entries[Name->Count].Value = text;
    Name->Count++;
  }
  return true;
}

bool TimeField(const UINT8* Chars, UINTN Count, UINT64* Value) {
  CHAR8 text[5];
  MemCopy(text, Chars, Count);
  text[Count] = 0;
  return ParseDecimal(text, Value) == EFI_SUCCESS;
}

bool IsLeapYear(UINT64 Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

const UINT32 kDaysBefore[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

bool ParseTime(const DerElement& e, UINT32* Seconds) {
  const UINT8* c = e.Content;
  UINTN n = e.Length;
  UINT64 year;
  UINTN at;
  if (e.Tag == 23) {
    if (n != 13 || c[12] != 'Z') return false;
    if (!TimeField(c, 2, &year)) return false;
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (e.Tag == 24) {
    if (n < 15 || c[n - 1] != 'Z') return false;
    if (!TimeField(c, 4, &year)) return false;
    at = 4;
  } else {
    return false;
  }
  UINT64 field[5];  // month, day, hour, minute, second
  for (UINTN i = 0; i < 5; i++) {
    if (!TimeField(c + at + 2 * i, 2, &field[i])) return false;
  }
  *Seconds = 0;
  if (year < 1970) return true;
  UINT64 month = field[0], day = field[1], hour = field[2], minute = field[3], second = field[4];
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  // Seconds since 1970 modulo 2^32.
  UINT32 total = 0;
  for (UINT64 y = 1970; y < year; y++) total += IsLeapYear(y) ? 31622400u : 31536000u;
  total += 86400u * kDaysBefore[IsLeapYear(year) ? 1 : 0][month - 1];
  total += 86400u * (UINT32)(day - 1) + 3600u * (UINT32)hour + 60u * (UINT32)minute + (UINT32)second;
  *Seconds = total;
  return true;
}

bool ParseValidity(Span* s, CertificateInfo* Info) {
  DerElement seq;
  DerElement t;
  if (!Take(s, 0, 16, &seq)) return false;
  Span in = Inside(seq);
  if (!Next(&in, &t) || t.Class != 0 || !ParseTime(t, &Info->NotBefore)) return false;
  if (!Next(&in, &t) || t.Class != 0 || !ParseTime(t, &Info->NotAfter)) return false;
  return true;
}

UINT8 ReverseBits(UINT8 b) {
  UINT8 r = 0;
  for (int i = 0; i < 8; i++) r = (UINT8)(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

bool ParseKeyUsage(const DerElement& Octets, CertificateInfo* Info) {
  Span in = Inside(Octets);
  DerElement bits;
  if (!Take(&in, 0, 3, &bits) || bits.Length < 1) return false;
  Info->ExtensionFlags |= CERT_EXT_KEY_USAGE;
  UINT32 usage = 0;
  for (UINT32 i = 0; i < 4 && i + 1 < bits.Length; i++) usage |= (UINT32)ReverseBits(bits.Content[i + 1]) << (8 * i);
  Info->KeyUsage = usage;
  return true;
}

bool ParseBasicConstraints(const DerElement& Octets, CertificateInfo* Info) {
  Span in = Inside(Octets);
  DerElement seq;
  DerElement e;
  if (!Take(&in, 0, 16, &seq)) return false;
  Info->ExtensionFlags |= CERT_EXT_BASIC_CONSTRAINTS;
  Span fields = Inside(seq);
  if (fields.N == 0) return true;
  if (!Next(&fields, &e) || e.Class != 0) return false;
  if (e.Tag == 1) {
    Info->CaFlag = e.Content[0];
    if (fields.N == 0) return true;
    if (!Next(&fields, &e) || e.Class != 0 || e.Tag != 2) return false;
  } else if (e.Tag != 2) {
    return false;
  }
  UINT32 path = 0;
  for (UINT32 i = 0; i < e.Length; i++) path = (path << 8) | e.Content[i];
  Info->PathLenConstraint = path;
  Info->ExtensionFlags |= CERT_EXT_PATH_LEN_CONSTRAINT;
  return true;
}

bool ParseExtensions(const DerElement& Wrapper, CertificateInfo* Info) {
  Span outer = Inside(Wrapper);
  DerElement seq;
  if (!Take(&outer, 0, 16, &seq)) return false;
  Span list = Inside(seq);
  while (list.N > 0) {
    DerElement ext;
    DerElement e;
    OidArcs id;
    if (!Take(&list, 0, 16, &ext)) return false;
    Span fields = Inside(ext);
    if (!TakeOid(&fields, &id) || !Next(&fields, &e) || e.Class != 0) return false;
    if (e.Tag == 1) {
      // critical: only TRUE may be written, and the value follows it directly
      if (e.Content[0] != 0xFF) return false;
      if (!Next(&fields, &e) || e.Class != 0) return false;
    }
    if (e.Tag != 4) return false;
    bool standard = id.Count >= 4 && id.Arc[0] == 2 && id.Arc[1] == 5 && id.Arc[2] == 29;
    if (standard && id.Arc[3] == 15) {
      if (!ParseKeyUsage(e, Info)) return false;
    } else if (standard && id.Arc[3] == 19) {
      if (!ParseBasicConstraints(e, Info)) return false;
    }
  }
  return true;
}

bool ParseTbs(Span* s, CertificateInfo* Info) {
  DerElement tbs;
  DerElement e;
  if (!Take(s, 0, 16, &tbs)) return false;
  Span in = Inside(tbs);

  if (ReadDerElement(in.P, in.N, &e) != 0) return false;
  if (e.Class == 2) {
    DerElement version;
    if (ReadDerElement(e.Content, e.Length, &version) != 0 || version.Class != 0 || version.Tag != 2 ||
        version.Length != 1 || version.Content[0] > 2) {
      return false;
    }
    Info->Version = version.Content[0];
    SkipTo(&in, version.Content + 1);
  }

  DerElement serial;
  if (!Take(&in, 0, 2, &serial) || serial.Length < 1 || serial.Length > 20) return false;
  UINT32 skip = 0;
  while (skip < serial.Length && serial.Content[skip] == 0) skip++;
  MemCopy(Info->SerialNumber, serial.Content + skip, serial.Length - skip);
  Info->SerialNumberLength = serial.Length - skip;

  if (!TakeAlgorithm(&in, &Info->TbsSignatureAlgorithm)) return false;
  if (!ParseName(&in, &Info->Issuer)) return false;
  if (!ParseValidity(&in, Info)) return false;
  if (!ParseName(&in, &Info->Subject)) return false;

  DerElement spki;
  DerElement key;
  if (!Take(&in, 0, 16, &spki)) return false;
  Span keyInfo = Inside(spki);
  if (!TakeAlgorithm(&keyInfo, &Info->PublicKeyAlgorithm)) return false;
  if (!Take(&keyInfo, 0, 3, &key) || key.Length < 1) return false;
  Info->PublicKey = key.Content + 1;
  Info->PublicKeyLength = key.Length - 1;

  // A version 1 body ends here, whatever follows it.
  if (in.N == 0 || Info->Version == 0) return true;
  if (!Next(&in, &e) || e.Class != 2) return false;
  for (UINT32 unique = 1; unique <= 2; unique++) {
    if (e.Tag != unique) continue;
    if (in.N == 0) return true;
    if (!Next(&in, &e) || e.Class != 2) return false;
  }
  if (e.Tag != 3) return true;
  if (Info->Version != 2) return false;
  return ParseExtensions(e, Info);
}

}  // namespace

CertificateInfo* ParseX509Certificate(const UINT8* Der, UINTN Length) {
  auto* info = (CertificateInfo*)ScratchAllocate(sizeof(CertificateInfo));
  if (info == nullptr) return nullptr;
  MemZero(info, sizeof(*info));
  info->Certificate = Der;

  DerElement cert;
  if (ReadDerElement(Der, Length, &cert) != 0 || cert.Class != 0 || cert.Tag != 16) return nullptr;
  info->CertificateLength = (UINT64)(cert.Content - Der) + cert.Length;

  Span in = Inside(cert);
  info->Tbs = in.P;
  if (!ParseTbs(&in, info)) return nullptr;
  info->TbsLength = (UINT64)(in.P - info->Tbs);

  if (!TakeAlgorithm(&in, &info->SignatureAlgorithm)) return nullptr;
  DerElement signature;
  if (!Take(&in, 0, 3, &signature) || signature.Length < 1 || signature.Content[0] != 0) return nullptr;
  info->SignatureValue = signature.Content + 1;
  info->SignatureValueLength = signature.Length - 1;
  return info;
}
