# Fails when the executable BINARY names, among the shared libraries it needs at start, one that
# is opened on first use: the platform adapters' (curl's, OpenSSL's, libsecret's and libpulse's),
# the video player's Qt Multimedia and the web engine of the Facebook dialog's web part. Each,
# with the libraries it brings, would again be mapped and relocated before the window can paint.
#   cmake -DBINARY=<executable> -P CheckStartUpLibraries.cmake
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} --dynamic ${BINARY}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf cannot read ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "${BINARY} names no shared library; not a dynamically linked executable?")
endif()
set(opened_later libcurl libssl libcrypto libsecret libpulse libQt6Multimedia
    libQt6MultimediaWidgets libQt6WebEngineCore libQt6WebEngineWidgets)
foreach(entry IN LISTS needed)
  foreach(library IN LISTS opened_later)
    if(entry MATCHES "\\[${library}[.-]")
      message(FATAL_ERROR "${BINARY} links ${library} (${entry}); it is opened on first use")
    endif()
  endforeach()
endforeach()
