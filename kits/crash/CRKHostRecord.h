#pragma once
// The start-up half of the host record: the context's host fields and the "host" section of the
// metadata file, from the machine facts of platform/os (uname, /etc/os-release,
// /sys/class/dmi/id, /proc/cpuinfo). "platform" stays "mac", as the reports service expects.
//
// Thread: the start-up thread (writes the crash context before it is protected).

#include "kits/crash/capture/CRKFile.h"

// Fills the protected record's pageSize and hostStoragePath (the user's documents directory).
void CRKHostInitialize();

// Section "host": model, machine, cpu, os_build_version, os_display_version, platform, locale.
// A fact that cannot be read is written as "(failed)".
bool CRKHostRecordInfo(CRKFile* file);

// The operating-system version code of the kit service's fixed table (0 outside it).
int CRKHostOperatingSystemIndex();
