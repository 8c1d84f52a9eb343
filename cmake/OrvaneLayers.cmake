# The floor plan: which folder's code may include which other folder's headers. Read by
# cmake/CheckLayers.cmake (the layering_check test); the README's layout section shows the same
# table. A folder not listed under a folder's uses is out of bounds for it, and so is anything
# under tests/ and a path that climbs with "..". The longest listed prefix owns a file.
set(ORVANE_LAYER_FOLDERS
  app signals graphs api core
  kits/crash/capture kits/crash/report kits/crash/upload kits/crash kits/analytics kits/host
  platform/app/audio platform/app/secrets platform/app platform/runtime platform/os platform/crash)

# The application reaches the kits through their start-up headers alone.
set(ORVANE_USES_app signals graphs api core platform/app/audio platform/app/secrets platform/app
    platform/runtime kits/host/KitHost.h kits/crash/CrashKit.h)
set(ORVANE_USES_signals api core platform/app/audio platform/app platform/runtime)
set(ORVANE_USES_graphs api core platform/app platform/runtime)
set(ORVANE_USES_api core platform/app/secrets platform/app platform/runtime)
set(ORVANE_USES_core platform/app platform/runtime)
# What runs during a crash stands on platform/crash only.
set(ORVANE_USES_kits/crash/capture platform/crash)
# What the next launch reads and makes of earlier runs' reports, and their way out: of the
# crash-time room only the names of its record files, and nothing of the kit above (settings,
# start-up, the kit class), which they reach through their delegates.
set(ORVANE_USES_kits/crash/report kits/crash/capture/CRKRecordFileNames.h kits/host
    platform/runtime platform/os)
set(ORVANE_USES_kits/crash/upload kits/crash/report kits/crash/capture/CRKRecordFileNames.h
    kits/host platform/runtime platform/os)
set(ORVANE_USES_kits/crash kits/crash/capture kits/crash/report kits/crash/upload kits/analytics
    kits/host platform/runtime platform/os platform/crash)
set(ORVANE_USES_kits/analytics kits/host platform/runtime platform/os)
set(ORVANE_USES_kits/host platform/runtime platform/os platform/crash)
# The sound output and the system volume stand on the rest of the Qt layer (its log, settings
# and answer relay); nothing of that layer uses them.
set(ORVANE_USES_platform/app/audio platform/app platform/runtime platform/os)
# The sign-in's secrets and the keyring stand on the Qt layer's log and settings, on the file
# work of platform/os and on the clocks of platform/runtime (a hold's age counts from the boot,
# whatever the wall clock does); nothing of that layer, and nothing of the sound, uses them.
set(ORVANE_USES_platform/app/secrets platform/app platform/runtime platform/os)
set(ORVANE_USES_platform/app platform/runtime platform/os)
set(ORVANE_USES_platform/runtime "")
set(ORVANE_USES_platform/os "")
set(ORVANE_USES_platform/crash "")

# Qt is the application's: no Qt header under kits/ or platform/ outside platform/app, and core
# and api stay windowless (QtCore and QtNetwork only).
set(ORVANE_QT_FOLDERS app signals graphs api core platform/app platform/app/audio
    platform/app/secrets)
set(ORVANE_WINDOWLESS_FOLDERS api core)

# The kits reach the operating system through platform/os alone: none of these POSIX and Linux
# headers, nor the C++ file streams and file system, under kits/.
set(ORVANE_OS_FREE_FOLDERS kits/host kits/analytics kits/crash kits/crash/capture kits/crash/report
    kits/crash/upload)
string(CONCAT ORVANE_OS_HEADERS_PATTERN
  "^(sys/|linux/|asm/|fcntl\\.h$|unistd\\.h$|dlfcn\\.h$|dirent\\.h$|pwd\\.h$|grp\\.h$|link\\.h$|"
  "poll\\.h$|pthread\\.h$|spawn\\.h$|termios\\.h$|filesystem$|fstream$)")

# Crash-time floors include C and system headers (*.h) and these few C++ headers, none of which
# allocates or locks.
set(ORVANE_CRASH_TIME_FOLDERS platform/crash kits/crash/capture)
set(ORVANE_CRASH_TIME_STD_HEADERS atomic cerrno climits cstdarg cstddef cstdint cstring csignal
    limits type_traits)
