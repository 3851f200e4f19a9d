// The requests about Secure Boot keys and variable policies: enroll, policy.
#include <cstddef>
#include <cstring>

#include "auth/auth_write.h"
#include "auth/signature_list.h"
#include "checks/checks.h"
#include "request_kit.h"
#include "support/support.h"
#include "table.h"

namespace varsmm {

namespace {

// wRevision of a WIN_CERTIFICATE.
constexpr uint16_t WinCertificateRevision = 0x0200;

// A signed key update as sign-efi-sig-list and its kin write it: an EFI_VARIABLE_AUTHENTICATION_2
// descriptor (the time stamp, then a WIN_CERTIFICATE_UEFI_GUID carrying a PKCS#7 signature), then
// zero or more EFI_SIGNATURE_LISTs (none: a signed deletion). Anything else is named here, before
// the boot, rather than left for the driver to refuse.
bool CheckSignedUpdate(const std::string& File, const Bytes& D, std::string& Error) {
  // Shared tail of the two messages given when no descriptor is found. The later errors leave it
  // out, because by then a descriptor is there and only its length or the lists behind it are
  // wrong.
  const std::string Sign = "; sign it first (e.g. sign-efi-sig-list) so that it starts with an "
                           "EFI_VARIABLE_AUTHENTICATION_2 descriptor";
  // A bare list starts with its type GUID at byte 0, where a signed update has its time stamp.
  // This test comes first so that the common mistake gets its own message; a list of another type
  // falls through to the general one below.
  for (const EFI_GUID* ListType : {&EFI_CERT_X509_GUID, &EFI_CERT_SHA256_GUID})
    if (D.size() >= SIGNATURE_LIST_HEADER_SIZE && std::memcmp(D.data(), ListType, sizeof(EFI_GUID)) == 0) {
      Error = File + ": a bare signature list (.esl), not a signed update" + Sign;
      return false;
    }
  const size_t Certificate = AUTH2_TIME_STAMP_SIZE;  // dwLength, wRevision, wCertificateType, CertType
  // The size test leads the chain, so a file that is too short is refused before its certificate
  // fields are read.
  if (D.size() < AUTH2_MIN_SIZE || ReadU16(D.data() + Certificate + 4) != WinCertificateRevision ||
      ReadU16(D.data() + Certificate + 6) != WIN_CERT_TYPE_EFI_GUID ||
      std::memcmp(D.data() + Certificate + 8, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) != 0) {
    Error = File + ": not a signed update (no EFI_VARIABLE_AUTHENTICATION_2 descriptor with a PKCS#7 signature)" + Sign;
    return false;
  }
  // Kept in 64 bits so that adding the offset to a huge dwLength cannot wrap round and pass the
  // bound. The length counts from the certificate's own start: with the 16-byte time stamp, a
  // dwLength of 1000 puts the first list at byte 1016.
  uint64_t CertLength = ReadU32(D.data() + Certificate);
  if (CertLength < AUTH2_MIN_CERT_LENGTH || Certificate + CertLength > D.size()) {
    Error = File + ": the descriptor's dwLength (" + std::to_string(CertLength) + ") runs past the end of the file";
    return false;
  }
  for (size_t At = Certificate + (size_t)CertLength; At < D.size();) {
    const uint64_t Left = D.size() - At, Header = SIGNATURE_LIST_HEADER_SIZE;
    // The three sizes follow the list's 16-byte type GUID. With less than a full header left they
    // are taken as 0 instead of being read past the end, and the first test below then refuses the
    // tail.
    uint64_t ListSize = Left >= Header ? ReadU32(D.data() + At + 16) : 0;
    uint64_t HeaderSize = Left >= Header ? ReadU32(D.data() + At + 20) : 0;
    uint64_t EntrySize = Left >= Header ? ReadU32(D.data() + At + 24) : 0;
    // The order matters: the minimum entry size keeps the remainder from dividing by zero, and the
    // minimum list size keeps the subtraction from wrapping. Two SHA-256 entries of 48 bytes
    // behind a 28-byte header give 124, and (124 - 28 - 0) % 48 is 0. A list without entries is
    // refused.
    if (Left < Header || ListSize > Left || EntrySize < SIGNATURE_OWNER_SIZE ||
        ListSize < Header + HeaderSize + EntrySize || (ListSize - Header - HeaderSize) % EntrySize != 0) {
      Error = File + ": the data after the descriptor is not a sequence of signature lists (at byte " +
              std::to_string(At) + ")";
      return false;
    }
    // ListSize is at least the header and at most what is left, so the loop advances and a good
    // file ends exactly at its size.
    At += (size_t)ListSize;
  }
  return true;
}

}  // namespace

// Reads and checks all the files named before RunEnroll sends anything, so one bad file stops the
// request with no key written.
bool ParseEnroll(const Args& A, Request& R, std::string& Error) {
  if (!TakesWords(A, 0, "enroll [--pk F] [--kek F] [--db F] [--dbx F] [--dbt F] [--dbr F] [--append]", Error))
    return false;
  struct Key {
    const char* Option;
    const char16_t* Name;
    const Guid* VendorGuid;
  };
  // PK last: its enrollment ends setup mode.
  const Key Keys[] = {{"--db", u"db", &ImageSecurityDatabaseGuid},   {"--dbx", u"dbx", &ImageSecurityDatabaseGuid},
                      {"--dbt", u"dbt", &ImageSecurityDatabaseGuid}, {"--dbr", u"dbr", &ImageSecurityDatabaseGuid},
                      {"--kek", u"KEK", &GlobalVariableGuid},        {"--pk", u"PK", &GlobalVariableGuid}};
  // The updates take the order of the table, not of the command line: "--pk P --db D" still queues
  // db before PK.
  for (const Key& K : Keys) {
    if (!A.Has(K.Option)) continue;
    Bytes Data;
    if (!ReadFile(A.Get(K.Option), Data, Error) || !CheckSignedUpdate(A.Get(K.Option), Data, Error)) return false;
    R.Updates.push_back({VariableId{*K.VendorGuid, K.Name}, Data});
  }
  if (R.Updates.empty()) {
    Error = "enroll needs at least one of --pk, --kek, --db, --dbx, --dbt, --dbr";
    return false;
  }
  // One set of attributes serves all the updates. The time-based bit is what makes the firmware
  // expect the descriptor that CheckSignedUpdate asked for; the append bit adds to a variable's
  // lists instead of replacing them.
  R.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                 (A.Has("--append") ? EFI_VARIABLE_APPEND_WRITE : 0);
  return true;
}

// A refused update does not stop the ones after it; each gets its own status in the report.
void RunEnroll(Session& S, const Request& R, Outcome& O) {
  Json Results = Json::Array();
  int Refused = 0;
  for (const auto& [Id, Data] : R.Updates) {
    uint64_t St = S.Set(Id, R.Attributes, Data);
    Json X = Json::Object();
    Identify(X, Id);
    X.Set("status", Json(StatusName(St)));
    X.Set("code", Json(StatusCode(St)));
    Results.Push(X);
    O.Human += "enroll " + DescribeVariable(Id) + ": " + StatusText(St) + "\n";
    if (St != EFI_SUCCESS) Refused++;
  }
  O.Object.Set("updates", Results);
  // Read after the updates, so that the values show the mode the enrollment left behind.
  for (const char16_t* Name : {u"SetupMode", u"SecureBoot", u"VendorKeys"}) {
    Bytes Value;
    uint32_t Attr = 0;
    std::string Key = Utf16ToUtf8(Name);
    // A value that is not exactly one byte is reported like a missing one: null in the JSON,
    // "(absent)" in the text.
    if (S.Get(VariableId{GlobalVariableGuid, Name}, Value, Attr) == EFI_SUCCESS && Value.size() == 1) {
      O.Object.Set(Key, Json((unsigned)Value[0]));
      O.Human += Key + " " + std::to_string(Value[0]) + "\n";
    } else {
      O.Object.Set(Key, Json());
      O.Human += Key + " (absent)\n";
    }
  }
  SetStatus(O, Refused ? EFI_SECURITY_VIOLATION : EFI_SUCCESS);  // a refused update: EFI_SECURITY_VIOLATION overall
  O.Refused = Refused != 0;
  // Refused and Wrote can both be true: with two of three updates refused, 2 < 3 still records a
  // write.
  O.Wrote = Refused < (int)R.Updates.size();
}

namespace {

const char* const LockNames[] = {"none", "now", "on-create", "on-var-state"};  // by POLICY_LOCK_*

// The UTF-16 text in bytes [From, To) of an entry, up to its null.
std::string EntryText(const uint8_t* Entry, size_t From, size_t To) {
  // Built byte by byte, so the text may start at an odd offset. A lone last byte is ignored, and
  // an empty range gives an empty string.
  std::u16string Text;
  for (size_t I = From; I + 1 < To; I += 2) {
    char16_t Ch = (char16_t)(Entry[I] | Entry[I + 1] << 8);
    if (!Ch) break;
    Text.push_back(Ch);
  }
  return Utf16ToUtf8(Text);
}

}  // namespace

// The entries of the paged dump lie back to back: a fixed part, the state record of an
// on-variable-state lock, then the name pattern (none: every name in the namespace).
void RunPolicy(Session& S, const Request&, Outcome& O) {
  Bytes Entries;
  uint64_t St = S.DumpPolicies(Entries);
  SetStatus(O, St);
  O.Refused = St != EFI_SUCCESS;
  Json List = Json::Array();
  Table T({"namespace", "name", "min", "max", "required", "forbidden", "lock"});
  size_t At = 0;
  while (At + POLICY_ENTRY_HEADER_SIZE <= Entries.size()) {
    const uint8_t* P = Entries.data() + At;
    VariablePolicyEntry E;
    // Copied out because entries packed back to back need not be aligned for the structure.
    std::memcpy(&E, P, sizeof E);
    // An entry with impossible bounds ends the walk, since its Size is the only way to the next
    // one. Size being at least the fixed part also guarantees progress.
    if (E.Size < POLICY_ENTRY_HEADER_SIZE || At + E.Size > Entries.size() || E.NameOffset < POLICY_ENTRY_HEADER_SIZE ||
        E.NameOffset > E.Size)
      break;
    Guid Ns = GuidFromBytes(P + offsetof(VariablePolicyEntry, Namespace));
    std::string Name = EntryText(P, E.NameOffset, E.Size);
    // NameOffset equal to Size leaves no name bytes; this is the wildcard, null in the JSON and
    // "*" in the table.
    bool AnyName = E.NameOffset == E.Size;
    uint8_t Lock = E.LockPolicyType;
    Json X = Json::Object();
    X.Set("namespace", Json(FormatGuid(Ns)));
    X.Set("name", AnyName ? Json() : Json(Name));
    X.Set("min_size", Json(E.MinSize));
    X.Set("max_size", Json(E.MaxSize));
    X.Set("required", Json(E.RequiredAttributes));
    X.Set("forbidden", Json(E.ForbiddenAttributes));
    X.Set("lock", Json(Lock < 4 ? LockNames[Lock] : std::to_string(Lock).c_str()));
    std::string LockText = Lock < 4 ? LockNames[Lock] : std::to_string(Lock);
    // The state record fills the gap between the fixed part and the name pattern, so its name is
    // read up to NameOffset. If that gap is too short, the lock is listed without its state.
    if (Lock == POLICY_LOCK_ON_VAR_STATE && E.NameOffset >= POLICY_STATE_NAME_OFFSET) {
      Guid StateGuid = GuidFromBytes(P + POLICY_STATE_NAMESPACE_OFFSET);
      std::string StateName = EntryText(P, POLICY_STATE_NAME_OFFSET, E.NameOffset);
      uint8_t StateValue = P[POLICY_STATE_VALUE_OFFSET];
      X.Set("state_guid", Json(FormatGuid(StateGuid)));
      X.Set("state_name", Json(StateName));
      X.Set("state_value", Json((unsigned)StateValue));
      LockText += " (" + StateName + " = " + std::to_string(StateValue) + ")";
    }
    List.Push(X);
    std::string Alias = GuidAlias(Ns);
    T.Row({Alias.empty() ? FormatGuid(Ns) : "{" + Alias + "}", AnyName ? "*" : Name, std::to_string(E.MinSize),
           E.MaxSize == 0xFFFFFFFF ? "-" : std::to_string(E.MaxSize), ShortAttributes(E.RequiredAttributes),
           ShortAttributes(E.ForbiddenAttributes), LockText});
    At += E.Size;
  }
  O.Object.Set("policies", List);
  O.Human = T.Empty() ? "no policies registered\n" : T.Render();
  // Appended after the assignment above, which would otherwise overwrite it.
  if (St != EFI_SUCCESS) O.Human += "policy: the dump failed: " + StatusText(St) + "\n";
}

}  // namespace varsmm
