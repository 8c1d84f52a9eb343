#pragma once
// Console lines of the host SDK ("[KitHost] ..."). Lines marked debug are printed only while the
// debug provider says so (the kit host's debug flag, read at the moment of printing).
// Tests replace the sink to read the lines.
//
// Thread: any. The sink and the provider are swapped under a lock and called outside it.

#include <functional>
#include <string>

void HSTConsoleLog(const std::string& line);
void HSTConsoleDebugLog(const std::string& line);
bool HSTConsoleDebugEnabled();

// A null sink restores printing to standard error; a null provider means "never debug".
void HSTConsoleSetSink(std::function<void(const std::string&)> sink);
void HSTConsoleSetDebugProvider(std::function<bool()> provider);
