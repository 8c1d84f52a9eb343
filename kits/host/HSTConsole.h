#pragma once
// Console lines of the host SDK ("[KitHost] ..."), through the kits' console log. Lines marked
// debug are printed only while the debug provider says so (the kit host's debug flag, read at
// the moment of printing); the same flag makes the network client check TLS against the
// system's roots instead of the pinned ones.
//
// Thread: any.

#include <functional>
#include <string>

void HSTConsoleLog(const std::string& line);
void HSTConsoleDebugLog(const std::string& line);
bool HSTConsoleDebugEnabled();

// A null provider means "never debug".
void HSTConsoleSetDebugProvider(std::function<bool()> provider);
