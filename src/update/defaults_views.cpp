// The defaults views of the StoreSet: read-only stores over the data of the "StdDefaults" and
// "MfgDefaults" containers in the non-volatile image, derived again whenever that image changes.
#include "update/defaults_views.h"

#include "../state.h"  // the driver-wide state
#include "store/index.h"
#include "store/walk.h"
#include "support/support.h"

namespace {

// Keeps each slot of the set flagged STORE_DEFAULTS_FLAGS, other than the non-volatile store
// itself, pointed at its container inside the non-volatile image. Classification runs once and
// records a kind per slot index in gState.Update; every refresh then uses that kind to choose the
// container name and overwrites the slot. Classify before the image is replaced, because matching
// compares the views' addresses with the containers'.
const CHAR16 StdDefaultsName[] = u"StdDefaults";
const CHAR16 MfgDefaultsName[] = u"MfgDefaults";

StoreSet& Set() { return gState.Store.Set; }

INT32 StoreIndexOf(const VariableStore* Store) {
  StoreSet& S = Set();
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    // Matches by address, so a copy of a descriptor yields -1 even when its contents are equal.
    if (&S.Stores[I] == Store) return (INT32)I;
  }
  return -1;
}

}  // namespace

// After a store image was replaced: enumeration restarts, views and index follow.
void AfterCompactedCommit(VariableStore* Store, const VariableStore* Copy, const UINT8* Written) {
  Set().EnumStoreIndex = 0;
  if (Store != nullptr && Store == Set().NvStore) RefreshDefaultsStores();
  // A null Copy goes straight to the full rebuild, which is also the fallback when the marked
  // nodes cannot be moved.
  if (Copy == nullptr || !IndexMoveMarked(Store, Copy, Written)) IndexRebuild();
}

void AfterImageChange(VariableStore* Store) { AfterCompactedCommit(Store, nullptr, nullptr); }

UINT8 DefaultsViewKind(UINT32 StoreIndex) {
  if (StoreIndex >= STORE_SET_CAPACITY) return DEFAULTS_VIEW_NONE;
  return gState.Update.DefaultsViewKind[StoreIndex];
}

void ClassifyDefaultsStores() {
  UpdateState& U = gState.Update;
  StoreSet& S = Set();
  // These early returns leave the flag unset, so a later call can still classify once the set is
  // ready.
  if (U.DefaultsViewsClassified || S.NvStore == nullptr || S.StoreCount == 0) return;
  INT32 NvIndex = StoreIndexOf(S.NvStore);
  if (NvIndex < 0) return;

  VariableStore Std = {}, Mfg = {};
  bool HaveStd = StoreFromVariable(StdDefaultsName, S.NvStore, &Std) != nullptr;
  bool HaveMfg = StoreFromVariable(MfgDefaultsName, S.NvStore, &Mfg) != nullptr;

  UINT32 Before = 0;
  for (INT32 I = 0; I < NvIndex; I++) {
    if (S.Stores[I].StoreFlags == STORE_DEFAULTS_FLAGS) Before++;
  }
  UINT32 SeenBefore = 0;
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    VariableStore& V = S.Stores[I];
    if (V.StoreFlags != STORE_DEFAULTS_FLAGS) continue;
    UINT8 Kind;
    // An exact match of address and size outranks the guesses from slot order below; empty views
    // are excluded because their base identifies no container.
    if (HaveMfg && V.Size != 0 && V.Base == Mfg.Base && V.Size == Mfg.Size) {
      Kind = DEFAULTS_VIEW_MFG;
    } else if (HaveStd && V.Size != 0 && V.Base == Std.Base && V.Size == Std.Size) {
      Kind = DEFAULTS_VIEW_STD;
    } else if ((INT32)I > NvIndex) {
      Kind = DEFAULTS_VIEW_STD;  // only the standard store follows the non-volatile one
    } else if (Before == 2) {
      // With views in slots 0 and 1 and the non-volatile store in slot 2, slot 0 sees SeenBefore 0
      // and becomes MFG, slot 1 sees 1 and becomes STD.
      Kind = SeenBefore == 0 ? DEFAULTS_VIEW_MFG : DEFAULTS_VIEW_STD;
    } else if ((S.SetFlags & SET_MFG_MODE) != 0 && (S.SetFlags & SET_DEFAULTS_FIRST) == 0) {
      Kind = DEFAULTS_VIEW_MFG;
    } else if ((S.SetFlags & SET_MFG_MODE) == 0) {
      Kind = DEFAULTS_VIEW_STD;
    } else {
      Kind = HaveMfg && !HaveStd ? DEFAULTS_VIEW_MFG : DEFAULTS_VIEW_STD;
    }
    if ((INT32)I < NvIndex) SeenBefore++;
    U.DefaultsViewKind[I] = Kind;
  }
  U.DefaultsViewsClassified = true;
}

void RefreshDefaultsStores() {
  StoreSet& S = Set();
  VariableStore* Nv = S.NvStore;
  if (Nv == nullptr) return;
  ClassifyDefaultsStores();
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    VariableStore& V = S.Stores[I];
    if (V.StoreFlags != STORE_DEFAULTS_FLAGS || &V == Nv) continue;
    const CHAR16* Name = DefaultsViewKind(I) == DEFAULTS_VIEW_MFG ? MfgDefaultsName : StdDefaultsName;
    VariableStore View = {};
    if (StoreFromVariable(Name, Nv, &View) != nullptr) {
      V = View;
    } else {
      // Without its container the view becomes empty but keeps its flags, so the next refresh
      // still recognises the slot and can fill it again.
      MemZero(&V, sizeof(V));
      V.Base = Nv->Base;
      V.Size = 0;
      V.StoreFlags = STORE_DEFAULTS_FLAGS;
      InitStore(&V);
    }
  }
}
