# Run by CTest (cmake -P): builds the Mach-O reader's libFuzzer target with clang and runs it for
# a bounded time on a fresh corpus seeded with the Mach-O fixtures.
#   CLANGXX, ROOT, OUT, SEEDS, SECONDS
set(SOURCES
  ${ROOT}/tests/kits/host/fuzz/MachOReaderFuzz.cpp
  ${ROOT}/kits/host/macho/CRKMachO.cpp
  ${ROOT}/kits/host/macho/CRKMachOSlice.cpp
  ${ROOT}/kits/host/macho/CRKElfExecutable.cpp
  ${ROOT}/kits/host/HSTConsole.cpp
  ${ROOT}/platform/os/HostFacts_linux.cpp
  ${ROOT}/platform/os/LoadedImage_dl.cpp
  ${ROOT}/platform/os/MappedFile_posix.cpp
  ${ROOT}/platform/runtime/ConsoleLog.cpp)
file(MAKE_DIRECTORY ${OUT})
execute_process(
  COMMAND ${CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
          -fno-sanitize-recover=all -I${ROOT} ${SOURCES} -o ${OUT}/macho_reader_fuzzer
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz target failed")
endif()
file(REMOVE_RECURSE ${OUT}/corpus)
file(MAKE_DIRECTORY ${OUT}/corpus)
execute_process(
  COMMAND ${OUT}/macho_reader_fuzzer -max_total_time=${SECONDS} -timeout=5 -rss_limit_mb=2048
          -max_len=65536 -print_final_stats=1 ${OUT}/corpus ${SEEDS}
  RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a fault (exit ${ran}); see the crash file above")
endif()
