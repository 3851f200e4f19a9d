// What start-up calls in the other subsystems.
#pragma once

#include "auth/x509.h"
#include "checks/checks.h"
#include "comm/policy_comm.h"
#include "comm/variable_comm.h"
#include "platform/platform.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "store/index.h"
#include "store/store_types.h"
#include "store/walk.h"
#include "update/defaults.h"
#include "update/rebuild.h"
#include "update/store_access.h"

// Secure Boot start-up (auth); placeholders in src/pending.cpp until it lands.
EFI_STATUS InitSecureBootState();
EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
// Notification for the signature service's installation: records the interface.
EFI_STATUS EFIAPI SignatureServiceNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// Early-phase import (start-up, not built yet).
EFI_STATUS CollectEarlyWrites();
VOID* FindVariableStoreHob();
EFI_STATUS ImportVariableStoreHob();

// The store image update interface (two operations), installed third.
VOID* StoreUpdateInterfaceTable();
