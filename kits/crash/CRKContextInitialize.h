#pragma once
// Builds the crash context at start-up from the start-up data: copies of every path and limit
// into the guarded memory, a fresh sdk.log, the host, user-logging and binary-image set-up, the
// metadata file of this run, and whatever crash handlers exist, then write-protects the context.
// The work is short and runs on the caller's thread, so the context is initialised when the
// call returns.
//
// Thread: the start-up thread, once per process.

#include <memory>

#include "kits/crash/CRKContextQueues.h"
#include "kits/crash/capture/CRKContextInitData.h"

// The setting that turns the exception server off ("0", "off", "no" or "false"); it is on by
// default.
inline constexpr const char* CRKExceptionServerSetting = "ORVANE_CRASH_EXCEPTION_SERVER";

// False when data is null, its reportPath is not a valid pointer or the context cannot be made
// (or was made before); true otherwise, also when a debugger is attached and no handler was
// installed.
bool CRKContextInitialize(const CRKContextInitData* data);

// Everything CRKContextInitialize() does but the last step, marking the context initialised
// (which also write-protects it): the handlers are installed when it returns. Same results.
bool CRKContextInstall(const CRKContextInitData* data);

// Writes "metadata.crkrecord" into reportPath afresh: sections "identity", "host",
// "application" and "executable". False (logged to sdk.log) when the file cannot be opened.
bool CRKContextRecordMetadata(const char* reportPath, const CRKContextInitData* data);
