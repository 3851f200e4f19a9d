// Every UEFI, PI and platform declaration the driver uses.
#pragma once

#include "platform/dxe_services.h"
#include "platform/firmware_volume.h"
#include "platform/guids.h"
#include "platform/hob.h"
#include "platform/smm.h"
#include "platform/status_code.h"
#include "platform/uefi_base.h"
#include "platform/uefi_tables.h"
