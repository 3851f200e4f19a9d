// Commands that need no boot: create, dump, check.
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "image.h"
#include "json.h"
#include "layout.h"
#include "table.h"

namespace varsmm {

namespace {

// Builds fresh store images and inspects existing ones, working on the image file alone. CmdCreate
// writes a new file. CmdDump and CmdCheck share one path: parse the options, open the image
// through OpenForInspection, let ReadImage turn the bytes into an ImageReport, then print that
// report as text or JSON. Offsets inside a report count from the start of their area, so the
// printing helpers take the area's file offset as Base and add it. Failed arguments, opens and
// writes leave through Usage(Error).
const OptionSpec GeometryOptions = {{"--json"}, {"--offset", "--area-size"}};

// Two hex digits, then the set bits by name from bit 7 down: 0x86 has bits 7, 2 and 1, so it gives
// "86 VALID,GUID,ASCII". 0xFF is caught first because erased flash reads as all ones; otherwise it
// would be listed as a record with every flag set.
std::string FlagsText(uint8_t F) {
  if (F == 0xFF) return "ff (erased)";
  // substr(2) drops the "0x" that Hex puts in front; a value below 0x10 leaves one digit, which
  // the next line pads, so 0x5 becomes "05".
  std::string S = Hex(F).substr(2);
  if (S.size() < 2) S = "0" + S;
  std::string N;
  static const char* Names[8] = {"RT", "ASCII", "GUID", "DATA", "EXT", "HWERR", "AUTH", "VALID"};
  for (int Bit = 7; Bit >= 0; Bit--)
    if (F & (1 << Bit)) N.append(N.empty() ? "" : ",").append(Names[Bit]);
  return S + " " + N;
}

// Where the GUID is kept, then which GUID it is: "inline global" or "[3] global". A data-only
// record has no GUID of its own and gets "-".
std::string GuidCell(const RecordInfo& R) {
  if (R.DataOnly) return "-";
  std::string Where = R.GuidInline ? "inline" : "[" + std::to_string(R.GuidIndex) + "]";
  // The slot number can be known while the GUID itself could not be read; the cell then stops at
  // "[3]".
  if (!R.HasGuid) return Where;
  std::string Alias = GuidAlias(R.VendorGuid);
  return Where + " " + (Alias.empty() ? FormatGuid(R.VendorGuid) : Alias);
}

std::string NameOf(const std::u16string& N) { return Utf16ToUtf8(N); }

// Keys that do not apply to a record are left out, not written as null, so a reader of the JSON
// must test for them. Offsets have Base added and count from the start of the file; "next" is the
// exception and keeps the raw value from the record.
Json RecordJson(const RecordInfo& R, uint64_t Base) {
  Json J = Json::Object();
  J.Set("offset", Json((unsigned long long)(Base + R.Offset)));
  J.Set("size", Json(R.Size));
  J.Set("flags", Json((unsigned)R.Flags));
  J.Set("valid", Json(R.Valid));
  J.Set("data_only", Json(R.DataOnly));
  if (!R.DataOnly && R.Valid) {
    J.Set("guid_inline", Json(R.GuidInline));
    if (!R.GuidInline) J.Set("guid_index", Json(R.GuidIndex));
    if (R.HasGuid) J.Set("guid", Json(FormatGuid(R.VendorGuid)));
    J.Set("name", Json(NameOf(R.Name)));
    J.Set("attr", Json(R.Attributes));
  }
  if (R.Valid) J.Set("data_size", Json(R.DataSize));
  // 0xFFFFFF is a 24-bit field with all bits set, the mark for no link. "next" can appear without
  // "next_record": the field then holds a value that led to no record.
  if (R.Next != 0xFFFFFF && R.Valid) J.Set("next", Json(R.Next));
  // Negative means no link. The test has to come before the cast, since -1 as a uint64_t would
  // give a nonsense offset.
  if (R.NextRecord >= 0) J.Set("next_record", Json((unsigned long long)(Base + (uint64_t)R.NextRecord)));
  if (R.PrevRecord >= 0) J.Set("prev_record", Json((unsigned long long)(Base + (uint64_t)R.PrevRecord)));
  if (R.Head >= 0 && R.DataOnly) J.Set("head", Json((unsigned long long)(Base + (uint64_t)R.Head)));
  J.Set("status", Json(RecordStatusName(R.Status)));
  if (!R.Reason.empty()) J.Set("reason", Json(R.Reason));
  return J;
}

Json FindingsJson(const std::vector<Finding>& F) {
  Json A = Json::Array();
  for (const Finding& X : F) {
    Json J = Json::Object();
    J.Set("severity", Json(X.Error ? "error" : "warning"));
    J.Set("text", Json(X.Text));
    A.Push(J);
  }
  return A;
}

// H is 0 when there is no valid header, and Problem then says why if a reason is known. The length
// match and the checksum are separate flags, shown inside the line for a valid header.
std::string AreaLine(const AreaHeader& A) {
  if (A.H == 0) return A.Problem.empty() ? "no valid header" : "no valid header: " + A.Problem;
  std::string S = "header valid (length " + std::to_string(A.H) + ", header region " + std::to_string(A.HeaderRegion) +
                  "), FvLength " + Hex(A.FvLength) + (A.FvLengthMatches ? "" : " (NOT the area size)") +
                  ", checksum " + (A.ChecksumOk ? "ok" : "wrong");
  return S;
}

}  // namespace

// The options, the size and the existing file are all checked before anything is built or written,
// so a refused command leaves the disk as it was.
int CmdCreate(const Words& Argv) {
  Args A;
  std::string Error;
  if (!ParseArgs(Argv, {{"--single-area", "--force"}, {"--size"}}, A, Error)) return Usage(Error);
  if (A.Positional.size() != 1) return Usage("usage: varsmm create IMAGE [--size BYTES] [--single-area] [--force]");
  uint64_t Size = DefaultAreaSize;
  if (A.Has("--size")) {
    auto V = ParseNumber(A.Get("--size"));
    if (!V) return Usage("--size takes a number of bytes");
    Size = *V;
  }
  // The lower bound also turns away 0, and 0x1800 fails as it is not a multiple of 0x1000. The
  // upper bound keeps the doubled image below at 0x2000000 bytes or less.
  if (Size < 0x1000 || Size % 0x1000 != 0 || Size > 0x1000000)
    return Usage("--size must be a multiple of 0x1000 from 0x1000 to 0x1000000 (the size of one area)");
  const std::string& Path = A.Positional[0];
  if (FileExists(Path) && !A.Has("--force"))
    return Usage("'" + Path + "' exists; give --force to overwrite it");
  Bytes Image = BuildFreshArea(Size);
  // --size is the size of one area, so the file is twice that by default: 0x10000 gives 0x20000
  // bytes. The added half is filled with 0xFF, the erased state of flash, and holds no header.
  if (!A.Has("--single-area")) Image.resize(2 * Size, 0xFF);
  if (!WriteFileAtomic(Path, Image, Error)) return Usage(Error);
  std::printf("created %s: %s, %s per area (0x%llx bytes)\n", Path.c_str(),
              A.Has("--single-area") ? "one area, no spare" : "main and spare area",
              Hex(Size).c_str(), (unsigned long long)Image.size());
  return 0;
}

namespace {

// Reads Positional[0], so the caller must have checked the number of words first. Offset and
// AreaSize have no value until GeometryArgs succeeds, hence the early return.
bool OpenForInspection(const Args& A, ImageFile& F, std::string& Error) {
  uint64_t Offset, AreaSize;
  if (!GeometryArgs(A, Offset, AreaSize, Error)) return false;
  return F.Open(A.Positional[0], Offset, AreaSize, Error);
}

// Prints one area's store in order: records, GUID slots, free space, then the defaults containers.
// Base is the area's offset in the file.
void PrintStore(const StoreReport& S, uint64_t Base) {
  Table T({"offset", "size", "flags", "guid", "name", "data", "next", "status"});
  for (const RecordInfo& R : S.Records) {
    std::string Next = "-";
    // Three forms: "-> " and a file offset when the link was resolved, "bad " and the raw value
    // when a valid record holds a link that led nowhere, and "-" when there is no link.
    if (R.NextRecord >= 0) Next = "-> " + Hex(Base + (uint64_t)R.NextRecord);
    else if (R.Valid && R.Next != 0xFFFFFF) Next = "bad " + Hex(R.Next);
    std::string Status = RecordStatusName(R.Status);
    // The suffix gives Head and not PrevRecord; testing PrevRecord keeps it off records that no
    // other record links to.
    if (R.PrevRecord >= 0) Status += " (of " + Hex(Base + (uint64_t)R.Head) + ")";
    if (!R.Reason.empty()) Status += ": " + R.Reason;
    // GUID, name and data size are left blank for a record that is not valid, while offset, size
    // and flags are still shown. A data-only record has a data size but no name.
    T.Row({Hex(Base + R.Offset), Hex(R.Size), FlagsText(R.Flags), R.Valid ? GuidCell(R) : "",
           R.Valid && !R.DataOnly ? NameOf(R.Name) : "", R.Valid ? std::to_string(R.DataSize) : "", Next, Status});
  }
  if (T.Empty())
    std::printf("  no records\n");
  else
    std::fputs(T.Render("  ").c_str(), stdout);
  // The GUID store fills 16-byte slots down from the end: with Size 0x10000 and 3 slots the lowest
  // starts at 0xFFD0. A count too large for the store would wrap the unsigned subtraction, so it
  // gives 0 instead.
  uint64_t Lowest = 16ull * S.GuidCount <= S.Size ? S.Size - 16ull * S.GuidCount : 0;
  std::printf("  GUID store: %u slot%s in use (from %s)\n", S.GuidCount, S.GuidCount == 1 ? "" : "s",
              Hex(Base + Lowest).c_str());
  for (size_t I = 0; I < S.GuidSlots.size(); I++)
    std::printf("    [%zu] %s\n", I, DescribeGuid(S.GuidSlots[I]).c_str());
  for (int I : S.StraySlots) std::printf("    [%d] programmed but unused\n", I);
  std::printf("  records end at %s; free space %llu bytes; tail %s\n", Hex(Base + S.RecordEnd).c_str(),
              (unsigned long long)S.FreeBytes, S.TailClean ? "clean" : "not clean (the next write rebuilds)");
  // Each container carries a store report of its own. Only its variables are listed here, not its
  // records or slots.
  for (const ContainerReport& C : S.Containers) {
    std::printf("  defaults container \"%s\" (%llu bytes): %zu default%s\n", NameOf(C.Name).c_str(),
                (unsigned long long)C.Store.Size, C.Store.Variables.size(), C.Store.Variables.size() == 1 ? "" : "s");
    Table D({"variable", "attributes", "size", "value"});
    for (const VariableInfo& V : C.Store.Variables) {
      std::string Value = DataAsText(V.Data);
      // Data that does not read as text is shown in hex, cut after 16 bytes: 17 bytes print as 32
      // digits and "...". The JSON form keeps the whole value.
      if (Value.empty()) Value = V.Data.size() <= 16 ? ToHex(V.Data) : ToHex(V.Data.data(), 16) + "...";
      std::string Alias = GuidAlias(V.VendorGuid);
      // The cell has the form ParseVariableId accepts, "{global}-Name" or "GUID-Name", so it can
      // be copied into another command.
      D.Row({(Alias.empty() ? FormatGuid(V.VendorGuid) : "{" + Alias + "}") + "-" + NameOf(V.Name),
             ShortAttributes(V.Attributes), std::to_string(V.Data.size()), Value});
    }
    if (!D.Empty()) std::fputs(D.Render("    ").c_str(), stdout);
  }
}

}  // namespace

// Returns 0 once the image could be opened, even when the findings hold errors; CmdCheck is the
// command whose exit code reports them.
int CmdDump(const Words& Argv) {
  Args A;
  std::string Error;
  if (!ParseArgs(Argv, GeometryOptions, A, Error)) return Usage(Error);
  if (A.Positional.size() != 1) return Usage("usage: varsmm dump IMAGE [--json] [--offset N] [--area-size N]");
  ImageFile F;
  if (!OpenForInspection(A, F, Error)) return Usage(Error);
  ImageReport R = ReadImage(F.Data, F.Where);
  const char* Names[2] = {"main", "spare"};

  // This branch returns before the text report starts, so standard output holds a single JSON
  // document.
  if (A.Has("--json")) {
    Json J = Json::Object();
    J.Set("file", Json(F.Path));
    J.Set("file_size", Json((unsigned long long)F.Data.size()));
    J.Set("offset", Json((unsigned long long)F.Where.Offset));
    J.Set("area_size", Json((unsigned long long)F.Where.AreaSize));
    J.Set("spare_area", Json(F.Where.HasSpare));
    Json Areas = Json::Array();
    for (int Index = 0; Index < R.AreaCount; Index++) {
      const AreaHeader& H = R.Areas[Index];
      // The spare area follows the main one directly: with Offset 0 and AreaSize 0x10000 it starts
      // at 0x10000.
      uint64_t Base = F.Where.Offset + (uint64_t)Index * F.Where.AreaSize;
      Json X = Json::Object();
      X.Set("area", Json(Names[Index]));
      X.Set("offset", Json((unsigned long long)Base));
      X.Set("erased", Json(H.Erased));
      X.Set("header_valid", Json(H.H != 0));
      if (!H.Problem.empty()) X.Set("header_problem", Json(H.Problem));
      // A signature is enough to report the length and checksum, which helps to explain a header
      // that was rejected. The file fields further down wait for a valid header, H not 0.
      if (H.HasSignature) {
        X.Set("fv_length", Json((unsigned long long)H.FvLength));
        X.Set("fv_length_ok", Json(H.FvLengthMatches));
        X.Set("file_system_guid", Json(FormatGuid(H.FileSystem)));
        X.Set("header_length", Json((unsigned)H.HeaderLength));
        X.Set("checksum_ok", Json(H.ChecksumOk));
      }
      if (H.H != 0) {
        X.Set("header_region", Json(H.HeaderRegion));
        X.Set("file_name", Json(FormatGuid(H.FileName)));
        X.Set("file_type", Json((unsigned)H.FileType));
        X.Set("file_size", Json(H.FileSize));
        X.Set("state_byte", Json((unsigned)H.StoredState));
      }
      // Written for an area without a valid header too, unlike state_byte. StateMeaning takes this
      // State value, not the stored byte.
      X.Set("state", Json((unsigned)H.State));
      X.Set("state_meaning", Json(StateMeaning(H.State)));
      X.Set("valid", Json(H.Valid));
      X.Set("loaded", Json(Index == R.Loaded));
      // Without a store none of the keys from "records" to "defaults_containers" appear, which
      // differs from an empty list.
      if (R.HasStore[Index]) {
        const StoreReport& S = R.Stores[Index];
        Json Recs = Json::Array();
        for (const RecordInfo& Rec : S.Records) Recs.Push(RecordJson(Rec, Base));
        X.Set("records", Recs);
        Json Slots = Json::Array();
        for (const Guid& G : S.GuidSlots) Slots.Push(Json(FormatGuid(G)));
        X.Set("guid_store", Slots);
        Json Stray = Json::Array();
        for (int I : S.StraySlots) Stray.Push(Json(I));
        X.Set("stray_guid_slots", Stray);
        X.Set("record_end", Json((unsigned long long)(Base + S.RecordEnd)));
        X.Set("free", Json((unsigned long long)S.FreeBytes));
        X.Set("tail_clean", Json(S.TailClean));
        X.Set("variables", Json((unsigned long long)S.Variables.size()));
        Json Containers = Json::Array();
        for (const ContainerReport& C : S.Containers) {
          Json CJ = Json::Object();
          CJ.Set("name", Json(NameOf(C.Name)));
          CJ.Set("size", Json((unsigned long long)C.Store.Size));
          Json Defaults = Json::Array();
          for (const VariableInfo& V : C.Store.Variables) {
            Json VJ = Json::Object();
            VJ.Set("guid", Json(FormatGuid(V.VendorGuid)));
            VJ.Set("name", Json(NameOf(V.Name)));
            VJ.Set("attr", Json(V.Attributes));
            VJ.Set("data", Json(ToHex(V.Data)));
            Defaults.Push(VJ);
          }
          CJ.Set("variables", Defaults);
          Containers.Push(CJ);
        }
        X.Set("defaults_containers", Containers);
      }
      Areas.Push(X);
    }
    J.Set("areas", Areas);
    // Loaded is negative when no area is usable, so it must be tested before it indexes Names or
    // Stores. The key is written in both cases.
    J.Set("loaded", R.Loaded >= 0 ? Json(Names[R.Loaded]) : Json());
    J.Set("adopt", Json(R.WillAdopt));
    J.Set("findings", FindingsJson(R.Findings));
    std::printf("%s\n", J.Dump(2).c_str());
    return 0;
  }

  std::printf("%s: %llu bytes; region at %s, %s per area, %s\n", F.Path.c_str(), (unsigned long long)F.Data.size(),
              Hex(F.Where.Offset).c_str(), Hex(F.Where.AreaSize).c_str(),
              F.Where.HasSpare ? "main and spare area" : "single area (no spare)");
  for (int Index = 0; Index < R.AreaCount; Index++) {
    const AreaHeader& H = R.Areas[Index];
    uint64_t Base = F.Where.Offset + (uint64_t)Index * F.Where.AreaSize;
    std::printf("\n%s area at %s: %s\n", Index == 0 ? "Main" : "Spare", Hex(Base).c_str(),
                H.Erased ? "erased" : AreaLine(H).c_str());
    if (H.H != 0) {
      std::printf("  file system %s\n", DescribeGuid(H.FileSystem).c_str());
      std::printf("  file %s, type %s, size %s\n", DescribeGuid(H.FileName).c_str(), Hex(H.FileType).c_str(),
                  Hex(H.FileSize).c_str());
      std::printf("  state byte %s: state %s, %s\n", Hex(H.StoredState).c_str(), Hex(H.State).c_str(),
                  StateMeaning(H.State).c_str());
    }
    // The text form skips the store of an erased area; the JSON form tests HasStore alone.
    if (R.HasStore[Index] && !H.Erased) PrintStore(R.Stores[Index], Base);
  }
  std::printf("\n");
  if (R.Loaded >= 0)
    std::printf("The driver loads the %s area%s.\n", Names[R.Loaded],
                R.WillAdopt ? " and adopts it (its state byte becomes 0xf0)" : "");
  else
    std::printf("The driver finds no usable area: it erases the store and starts empty.\n");
  if (R.Loaded >= 0) {
    const StoreReport& S = R.Stores[R.Loaded];
    std::printf("%zu live variable%s, %llu bytes free.\n", S.Variables.size(), S.Variables.size() == 1 ? "" : "s",
                (unsigned long long)S.FreeBytes);
  }
  for (const Finding& X : R.Findings) std::printf("%s: %s\n", X.Error ? "error" : "warning", X.Text.c_str());
  return 0;
}

// Exit code 0 means no finding is an error, 1 that at least one is, in text and JSON alike.
// Warnings are printed but do not change the code.
int CmdCheck(const Words& Argv) {
  Args A;
  std::string Error;
  if (!ParseArgs(Argv, GeometryOptions, A, Error)) return Usage(Error);
  if (A.Positional.size() != 1) return Usage("usage: varsmm check IMAGE [--json] [--offset N] [--area-size N]");
  ImageFile F;
  if (!OpenForInspection(A, F, Error)) return Usage(Error);
  ImageReport R = ReadImage(F.Data, F.Where);
  bool Errors = false;
  for (const Finding& X : R.Findings) Errors |= X.Error;
  if (A.Has("--json")) {
    Json J = Json::Object();
    J.Set("file", Json(F.Path));
    J.Set("consistent", Json(!Errors));
    J.Set("loaded", R.Loaded >= 0 ? Json(R.Loaded == 0 ? "main" : "spare") : Json());
    if (R.Loaded >= 0) {
      J.Set("variables", Json((unsigned long long)R.Stores[R.Loaded].Variables.size()));
      J.Set("free", Json((unsigned long long)R.Stores[R.Loaded].FreeBytes));
    }
    J.Set("findings", FindingsJson(R.Findings));
    std::printf("%s\n", J.Dump().c_str());
    return Errors ? 1 : 0;
  }
  for (const Finding& X : R.Findings) std::printf("%s: %s\n", X.Error ? "error" : "warning", X.Text.c_str());
  if (Errors) {
    std::printf("%s: not consistent\n", F.Path.c_str());
    return 1;
  }
  const StoreReport& S = R.Stores[R.Loaded];
  std::printf("%s: consistent (%s area, %zu variable%s, %llu bytes free)\n", F.Path.c_str(),
              R.Loaded == 0 ? "main" : "spare", S.Variables.size(), S.Variables.size() == 1 ? "" : "s",
              (unsigned long long)S.FreeBytes);
  return 0;
}

}  // namespace varsmm
