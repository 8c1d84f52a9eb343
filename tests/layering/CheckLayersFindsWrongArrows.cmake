# cmake -DCHECKER=<CheckLayers.cmake> -DWORK=<scratch folder> -P CheckLayersFindsWrongArrows.cmake
# Builds a small tree with one wrong include of each kind beside right ones, runs the layer check
# on it and expects it to fail naming exactly the wrong ones.
file(REMOVE_RECURSE ${WORK})
function(put path content)
  file(WRITE ${WORK}/${path} "${content}\n")
endfunction()

# Right: each stays within its arrows.
put(core/Good.h "#pragma once\n#include <QString>\n#include \"platform/app/Json.h\"")
put(kits/host/Good.cpp "#include \"kits/host/Good.h\"\n#include \"platform/os/Bundle.h\"\n#include <string>")
put(platform/crash/Good.cpp "#include <unistd.h>\n#include <atomic>\n#include \"platform/crash/Good.h\"")
put(app/Good.cpp "#include \"kits/host/KitHost.h\"\n#include \"signals/MRSoundPlayer.h\"")
# The crash kit's rooms: reports see the record files' names alone of the crash-time room, the
# upload sees the reports, the kit above sees every room.
put(kits/crash/report/Good.cpp
    "#include \"kits/crash/capture/CRKRecordFileNames.h\"\n#include \"kits/host/HSTConsole.h\"")
put(kits/crash/upload/Good.cpp
    "#include \"kits/crash/report/CRKFileManager.h\"\n#include \"platform/os/Files.h\"")
put(kits/crash/Good.cpp
    "#include \"kits/crash/upload/CRKNetworkClient.h\"\n#include \"kits/crash/capture/CRKContext.h\"")
# The sound room: the screens use it, and it stands on the rest of the Qt layer.
put(signals/GoodSound.cpp "#include \"platform/app/audio/AudioEngine.h\"")
put(platform/app/audio/Good.cpp "#include \"platform/app/AppLog.h\"\n#include <QObject>")
# The secrets' room: the session's layer uses it, and it stands on the Qt layer and the file work.
put(api/GoodSecrets.cpp "#include \"platform/app/secrets/SecretStore.h\"")
put(platform/app/secrets/Good.cpp
    "#include \"platform/app/AppLog.h\"\n#include \"platform/os/AtomicFile.h\"\n#include <QString>")
# Wrong, one of each kind.
put(kits/host/UsesApp.cpp "#include \"app/MRScheduler.h\"")
put(platform/os/UsesKit.cpp "#include \"kits/host/HSTKit.h\"")
put(kits/analytics/UsesQt.cpp "#include <QString>")
put(platform/crash/Allocates.cpp "#include <string>")
put(core/UsesWidgets.cpp "#include <QtWidgets/QWidget>")
put(app/UsesKitInside.cpp "#include \"kits/host/HSTSettings.h\"")
put(signals/UsesTests.cpp "#include \"tests/support/FakeScheduler.h\"")
put(api/Climbs.cpp "#include \"../app/MRMainWindow.h\"")
put(kits/crash/capture/UsesKitHost.cpp "#include \"kits/host/HSTKit.h\"")
put(kits/host/CallsTheSystem.cpp "#include <unistd.h>")
put(kits/crash/report/UsesKitClass.cpp "#include \"kits/crash/CrashKit.h\"")
put(kits/crash/report/UsesUpload.cpp "#include \"kits/crash/upload/CRKReportsController.h\"")
put(kits/crash/upload/UsesCrashContext.cpp "#include \"kits/crash/capture/CRKContext.h\"")
# Within one include root: platform/app's holds the sound room's folder, so only the check
# stops these.
put(core/UsesSound.cpp "#include \"platform/app/audio/SystemVolume.h\"")
put(platform/app/UsesSound.cpp "#include \"platform/app/audio/AudioEngine.h\"")
# platform/app's include root holds the secrets' folder too; the session's layer is above them.
put(core/UsesSecrets.cpp "#include \"platform/app/secrets/SignInCredentials.h\"")
put(platform/app/UsesSecrets.cpp "#include \"platform/app/secrets/SecretStore.h\"")
put(platform/app/audio/UsesSecrets.cpp "#include \"platform/app/secrets/SecretStore.h\"")
put(platform/app/secrets/UsesApi.cpp "#include \"api/MRLockSmithKeychain.h\"")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECKER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with wrong includes:\n${report}")
endif()
set(expected
  "kits/host/UsesApp.cpp: #include \"app/MRScheduler.h\": kits/host may not use app"
  "platform/os/UsesKit.cpp: #include \"kits/host/HSTKit.h\": platform/os may not use kits/host"
  "kits/analytics/UsesQt.cpp: #include <QString>: Qt outside"
  "platform/crash/Allocates.cpp: #include <string>: crash-time code"
  "core/UsesWidgets.cpp: #include <QtWidgets/QWidget>: core stays windowless"
  "app/UsesKitInside.cpp: #include \"kits/host/HSTSettings.h\": app may not use kits/host"
  "signals/UsesTests.cpp: #include \"tests/support/FakeScheduler.h\": includes test code"
  "api/Climbs.cpp: #include \"../app/MRMainWindow.h\": climbs out"
  "kits/crash/capture/UsesKitHost.cpp: #include \"kits/host/HSTKit.h\": kits/crash/capture may not use kits/host"
  "kits/host/CallsTheSystem.cpp: #include <unistd.h>: the kits reach the operating system only"
  "kits/crash/report/UsesKitClass.cpp: #include \"kits/crash/CrashKit.h\": kits/crash/report may not use kits/crash"
  "kits/crash/report/UsesUpload.cpp: #include \"kits/crash/upload/CRKReportsController.h\": kits/crash/report may not use kits/crash/upload"
  "kits/crash/upload/UsesCrashContext.cpp: #include \"kits/crash/capture/CRKContext.h\": kits/crash/upload may not use kits/crash/capture"
  "core/UsesSound.cpp: #include \"platform/app/audio/SystemVolume.h\": core may not use platform/app/audio"
  "platform/app/UsesSound.cpp: #include \"platform/app/audio/AudioEngine.h\": platform/app may not use platform/app/audio"
  "core/UsesSecrets.cpp: #include \"platform/app/secrets/SignInCredentials.h\": core may not use platform/app/secrets"
  "platform/app/UsesSecrets.cpp: #include \"platform/app/secrets/SecretStore.h\": platform/app may not use platform/app/secrets"
  "platform/app/audio/UsesSecrets.cpp: #include \"platform/app/secrets/SecretStore.h\": platform/app/audio may not use platform/app/secrets"
  "platform/app/secrets/UsesApi.cpp: #include \"api/MRLockSmithKeychain.h\": platform/app/secrets may not use api")
foreach(line IN LISTS expected)
  string(FIND "${report}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the layer check did not report: ${line}\n${report}")
  endif()
endforeach()
if(NOT report MATCHES "19 include\\(s\\) break the floor plan")
  message(FATAL_ERROR "the layer check reported other includes than the wrong ones:\n${report}")
endif()
message(STATUS "the layer check names each wrong include and nothing else")
