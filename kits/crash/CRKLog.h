#pragma once
// The application's log into crash reports. Each message is formatted printf-style and recorded
// with its time into this run's log files (kits/crash/CRKUserLogging.h); the echoing forms also
// print it to the console. A null format does nothing. Before the crash kit has started, the
// message is printed with a warning instead of being recorded.
//
// Thread: any; the call returns once the message is written.

#include <cstdarg>

// Records and prints the message.
void CRKLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Records only.
void CRKLogQuiet(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRKLogv(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
// Records and prints.
void CRKLogvEcho(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
