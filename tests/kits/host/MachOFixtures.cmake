# Builds the Mach-O fixtures of the reader's tests from the C sources in fixtures/, with Debian's
# clang, ld64.lld, llvm-lipo and dsymutil. Nothing binary is kept in the source tree.
#   x86_64          thin executable, minimum macOS 10.13.2, SDK 11.0
#   arm64           thin executable (build-version command only)
#   fat             universal x86_64 + arm64
#   libfixture.dylib, uses_lib (x86_64, links the dylib), uses_lib.dSYM
#   main_x86_64.o   object file: no UUID command
#   main_i386.o     32-bit object file
#   *.otool         llvm-otool -l listings, the tests' independent reading of the same files
#   libunwindfixture.dylib  x86_64, frame-pointer, frameless and frameless-indirect functions
#                   for the crash kit's compact-unwind tests, with its llvm-objdump --unwind-info
#                   (.unwind) and llvm-nm (.nm) listings
find_program(ORVANE_CLANG NAMES clang-14 clang)
find_program(ORVANE_LD64 NAMES ld64.lld-14 ld64.lld)
find_program(ORVANE_LIPO NAMES llvm-lipo-14 llvm-lipo)
find_program(ORVANE_DSYMUTIL NAMES dsymutil-14 dsymutil)
find_program(ORVANE_OTOOL NAMES llvm-otool-14 llvm-otool)
find_program(ORVANE_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
find_program(ORVANE_LLVM_NM NAMES llvm-nm-14 llvm-nm)

if(NOT ORVANE_CLANG OR NOT ORVANE_LD64 OR NOT ORVANE_LIPO OR NOT ORVANE_DSYMUTIL OR NOT ORVANE_OTOOL
   OR NOT ORVANE_OBJDUMP OR NOT ORVANE_LLVM_NM)
  message(WARNING "clang, ld64.lld, llvm-lipo, dsymutil, llvm-otool, llvm-objdump or llvm-nm missing: "
                  "Mach-O reader tests are not built (scripts/install-deps.sh installs them)")
  set(ORVANE_MACHO_FIXTURES_AVAILABLE OFF)
  return()
endif()
set(ORVANE_MACHO_FIXTURES_AVAILABLE ON)

set(FX ${CMAKE_CURRENT_BINARY_DIR}/macho-fixtures)
set(SRC ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
set(X86 -target x86_64-apple-macos10.13)
set(ARM -target arm64-apple-macos11)
set(ORVANE_MACHO_FIXTURE_DIR ${FX})
# The Mach-O reader's fuzz target (tests/kits/host/fuzz) starts from these files too.
set_property(GLOBAL PROPERTY ORVANE_MACHO_FIXTURE_DIR ${FX})

add_custom_command(
  OUTPUT ${FX}/fixtures.stamp
  COMMAND ${CMAKE_COMMAND} -DFX=${FX} -DSRC=${SRC} -DCLANG=${ORVANE_CLANG} -DLD64=${ORVANE_LD64}
          -DLIPO=${ORVANE_LIPO} -DDSYMUTIL=${ORVANE_DSYMUTIL} -DOTOOL=${ORVANE_OTOOL}
          -DOBJDUMP=${ORVANE_OBJDUMP} -DNM=${ORVANE_LLVM_NM}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/BuildMachOFixtures.cmake
  DEPENDS ${SRC}/main.c ${SRC}/lib.c ${SRC}/uses_lib.c ${SRC}/unwind.c
          ${CMAKE_CURRENT_SOURCE_DIR}/BuildMachOFixtures.cmake
  COMMENT "Building Mach-O fixtures"
  VERBATIM)
add_custom_target(kit_host_macho_fixtures DEPENDS ${FX}/fixtures.stamp)
