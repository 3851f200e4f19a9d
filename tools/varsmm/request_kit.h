// What the request handlers share, and the handlers the command table in requests.cpp names:
// one Parse and one Run function per command, grouped by what the command talks to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/uefi_base.h"
#include "requests.h"

namespace varsmm {

// Exactly N positional words; otherwise Error is "usage: " + Usage.
bool TakesWords(const Args& A, size_t N, const std::string& Usage, std::string& Error);
// Exactly no positional words; the usage is the command's name.
bool ParseNoWords(const Args& A, Request& R, std::string& Error);

// The request's status, its name and its code in the outcome's object.
void SetStatus(Outcome& O, uint64_t Status);
// "EFI_NOT_FOUND (what it means for you)".
std::string StatusText(uint64_t Status);
// "name" and "guid" in a JSON object.
void Identify(Json& J, const VariableId& Id);

// Variables (variable_requests.cpp).
bool ParseGet(const Args& A, Request& R, std::string& Error);
bool ParseSet(const Args& A, Request& R, std::string& Error);
bool ParseAppend(const Args& A, Request& R, std::string& Error);
bool ParseDelete(const Args& A, Request& R, std::string& Error);
bool ParseLock(const Args& A, Request& R, std::string& Error);
bool ParseInfo(const Args& A, Request& R, std::string& Error);
bool ParseExport(const Args& A, Request& R, std::string& Error);
bool ParseImport(const Args& A, Request& R, std::string& Error);
void RunGet(Session& S, const Request& R, Outcome& O);
void RunSet(Session& S, const Request& R, Outcome& O);  // set and append
void RunDelete(Session& S, const Request& R, Outcome& O);
void RunLock(Session& S, const Request& R, Outcome& O);
void RunInfo(Session& S, const Request& R, Outcome& O);
void RunList(Session& S, const Request& R, Outcome& O);
void RunExport(Session& S, const Request& R, Outcome& O);
void RunImport(Session& S, const Request& R, Outcome& O);

// Secure Boot keys and variable policies (key_requests.cpp).
bool ParseEnroll(const Args& A, Request& R, std::string& Error);
void RunEnroll(Session& S, const Request& R, Outcome& O);
void RunPolicy(Session& S, const Request& R, Outcome& O);

// Raw SMIs, boot events and the flash device (platform_requests.cpp).
bool ParseSmi(const Args& A, Request& R, std::string& Error);
bool ParsePowerCut(const Args& A, Request& R, std::string& Error);
bool ParseFlashFail(const Args& A, Request& R, std::string& Error);
void RunSmi(Session& S, const Request& R, Outcome& O);
void RunReadyToLock(Session& S, const Request& R, Outcome& O);
void RunExitBootServices(Session& S, const Request& R, Outcome& O);
void RunEndOfPreBoot(Session& S, const Request& R, Outcome& O);
void RunReboot(Session& S, const Request& R, Outcome& O);
void RunPowerCut(Session& S, const Request& R, Outcome& O);
void RunFlashFail(Session& S, const Request& R, Outcome& O);

}  // namespace varsmm
