#pragma once
// The serial queues of the crash-time modules' ordinary work, made once when start-up builds the
// crash context (CRKContextInitialize) and kept for the process: user logging
// ("com.kitvendor.crashkit.mac.logging"), the binary-image record ("...binary-images") and
// exception records ("...exception"). The modules that use them ask here, so that they need not
// reach back up to start-up.
//
// Thread: any.

#include <memory>

#include "platform/runtime/DispatchQueue.h"

// Makes the three queues (start-up, once per process).
void CRKContextMakeQueues();

// Null before CRKContextMakeQueues() ran.
std::shared_ptr<platform::DispatchQueue> CRKContextLoggingQueue();
std::shared_ptr<platform::DispatchQueue> CRKContextBinaryImagesQueue();
std::shared_ptr<platform::DispatchQueue> CRKContextExceptionQueue();
