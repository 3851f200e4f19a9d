// The state byte of a flash area (the last byte of the store's file header) and which of two
// areas holds the store. The driver's load, the host's pre-SMM stage and the varsmm tool's
// reading of an image all decide with these, so that they never pick different areas.
#pragma once

#include "platform/uefi_base.h"

// An area's state is the complement of its stored byte, so that each step of its life clears
// bits on flash. The state bits:
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;
// A state with any of these bits is not valid, whatever else it has.
inline constexpr UINT8 AREA_STATE_INVALID_BITS = 0xE0;

// The states an area goes through, and the bytes that store them.
inline constexpr UINT8 AREA_STATE_ERASED = EFI_FILE_HEADER_INVALID;  // erased, or no valid header
inline constexpr UINT8 AREA_STATE_NEW = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID;  // a rebuild writes it
inline constexpr UINT8 AREA_STATE_OUTSIDE = AREA_STATE_NEW | EFI_FILE_DATA_VALID;  // written outside this system
inline constexpr UINT8 AREA_STATE_ADOPTED = AREA_STATE_OUTSIDE | EFI_FILE_MARKED_FOR_UPDATE;  // written or adopted here
inline constexpr UINT8 AREA_STATE_DELETED = AREA_STATE_ADOPTED | EFI_FILE_DELETED;  // superseded by a rebuild

inline constexpr UINT8 AREA_STORED_ERASED = 0xFF;
inline constexpr UINT8 AREA_STORED_NEW = (UINT8)~AREA_STATE_NEW;          // 0xFC
inline constexpr UINT8 AREA_STORED_OUTSIDE = (UINT8)~AREA_STATE_OUTSIDE;  // 0xF8
inline constexpr UINT8 AREA_STORED_ADOPTED = (UINT8)~AREA_STATE_ADOPTED;  // 0xF0
inline constexpr UINT8 AREA_STORED_DELETED = (UINT8)~AREA_STATE_DELETED;  // 0xE0

// The state a stored byte means; an erased byte is an area without a state.
constexpr UINT8 StateFromStored(UINT8 Stored) {
  return Stored == AREA_STORED_ERASED ? AREA_STATE_ERASED : (UINT8)~Stored;
}

// Whether an area in this state holds a complete store.
constexpr bool StateIsValid(UINT8 State) {
  return (State & EFI_FILE_DATA_VALID) != 0 && (State & AREA_STATE_INVALID_BITS) == 0;
}

// Whether the area in state A is loaded rather than the one in state B: an invalid area never
// wins, a superseded one loses to a valid one that is not, an area written outside this system
// wins over an adopted one (so that a freshly flashed image is taken up), and on a full tie A
// wins. BValid, when given, receives B's validity.
constexpr bool Prefer(UINT8 A, UINT8 B, bool* BValid = nullptr) {
  const bool AIsValid = StateIsValid(A), BIsValid = StateIsValid(B);
  if (BValid) *BValid = BIsValid;
  if (!AIsValid) return false;
  if (!BIsValid) return true;
  if (B & EFI_FILE_DELETED) return true;
  if (A & EFI_FILE_DELETED) return false;
  if (!(A & EFI_FILE_MARKED_FOR_UPDATE)) return true;
  return (B & EFI_FILE_MARKED_FOR_UPDATE) != 0;
}

// Which of two areas holds the store: 0 the main one, 1 the spare one, -1 neither. An area whose
// volume header gives a length other than the area size counts as invalid, so it never wins over
// a good one. (The driver folds that into the state it reads, then calls Prefer.)
constexpr int ChooseArea(UINT8 MainState, bool MainLengthOk, UINT8 SpareState, bool SpareLengthOk) {
  bool SpareValid = false;
  if (Prefer(MainLengthOk ? MainState : EFI_FILE_HEADER_INVALID, SpareLengthOk ? SpareState : EFI_FILE_HEADER_INVALID,
             &SpareValid))
    return 0;
  return SpareValid ? 1 : -1;
}
