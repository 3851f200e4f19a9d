// NVAR store images without a header: the built-in defaults file and its containers.
#include <cstring>

#include "session.h"

namespace varsmm {

// Lays out records from the front of the image and the GUID table from the end backwards, with
// Slack bytes of 0xFF between them. The result is plain bytes, so it can itself be the Data of a
// record in another image, which is how BuiltInDefaults nests its two sets.
Bytes BuildNvarImage(const std::vector<NvarVariable>& Variables, uint64_t Slack) {
  std::vector<Guid> Slots;
  Bytes Records;
  for (const NvarVariable& V : Variables) {
    // A record stores a one-byte index instead of its GUID, so a GUID seen before must get its old
    // slot back. In the Std list of BuiltInDefaults the first variable takes slot 0, Timeout takes
    // slot 1 and PlatformLang reuses slot 1.
    int Index = -1;
    for (size_t i = 0; i < Slots.size(); i++)
      if (Slots[i] == V.VendorGuid) Index = (int)i;
    if (Index < 0) {
      Index = (int)Slots.size();
      Slots.push_back(V.VendorGuid);
    }
    // One character of 0x100 or more switches the whole name, terminator included, to two bytes
    // per character; flag 0x02 tells a reader which form follows.
    bool Ascii = true;
    for (char16_t C : V.Name)
      if (C >= 0x100) Ascii = false;
    // The ten header bytes are the signature (0 to 3), the record size (4 and 5), three bytes left
    // at 0xFF (6 to 8) and the flags (9).
    Bytes R(10, 0xFF);
    std::memcpy(R.data(), "NVAR", 4);
    uint8_t Flags = 0x80;
    // Attributes 0x07 with a one-byte name give flags 0x83, and 0x03 gives 0x82: bits 0x01 and
    // 0x02 of the attributes leave no trace in the record.
    if (V.Attributes & 0x04) Flags |= 0x01;
    if (V.Attributes & 0x08) Flags |= 0x20;
    if (Ascii) Flags |= 0x02;
    R[9] = Flags;
    R.push_back((uint8_t)Index);
    for (char16_t C : V.Name) {
      R.push_back((uint8_t)C);
      if (!Ascii) R.push_back((uint8_t)(C >> 8));
    }
    R.push_back(0);
    if (!Ascii) R.push_back(0);
    R.insert(R.end(), V.Data.begin(), V.Data.end());
    // The size counts the whole record with its header, so it can be filled in only now, low byte
    // first. Timeout takes 10 + 1 + 8 + 2 = 21 bytes, stored as 0x15, 0x00.
    R[4] = (uint8_t)R.size();
    R[5] = (uint8_t)(R.size() >> 8);
    Records.insert(Records.end(), R.begin(), R.end());
  }
  Bytes Image = Records;
  Image.resize(Records.size() + Slack + 16 * Slots.size(), 0xFF);
  // Slot 0 is the last 16 bytes of the image and slot 1 the 16 before it, so an index is resolved
  // by counting back from the end.
  for (size_t i = 0; i < Slots.size(); i++) std::memcpy(Image.data() + Image.size() - 16 * (i + 1), Slots[i].Bytes, 16);
  return Image;
}

// Builds two inner images and wraps them as the data of two outer records. The sets differ only in
// Timeout, 5 in Std and 0 in Mfg.
Bytes BuiltInDefaults() {
  const Guid VendorKeysGuid = MakeGuid(0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A});
  // The added 1 keeps the terminating zero in the data, so "en-US" becomes six bytes.
  auto Text = [](const char* S) { return Bytes(S, S + std::strlen(S) + 1); };
  std::vector<NvarVariable> Std = {
      {u"VendorKeysNv", VendorKeysGuid, 0x03, {1}},
      {u"Timeout", GlobalVariableGuid, 0x07, {5, 0}},
      {u"PlatformLang", GlobalVariableGuid, 0x07, Text("en-US")},
  };
  std::vector<NvarVariable> Mfg = {
      {u"VendorKeysNv", VendorKeysGuid, 0x03, {1}},
      {u"Timeout", GlobalVariableGuid, 0x07, {0, 0}},
      {u"PlatformLang", GlobalVariableGuid, 0x07, Text("en-US")},
  };
  return BuildNvarImage({
      {u"StdDefaults", DefaultsVariableGuidValue, 0x03, BuildNvarImage(Std)},
      {u"MfgDefaults", DefaultsVariableGuidValue, 0x03, BuildNvarImage(Mfg)},
  });
}

}  // namespace varsmm
