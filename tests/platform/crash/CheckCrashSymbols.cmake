# Fails when the crash-time library calls anything outside a short list of functions known to be
# safe in a signal handler. The list is what the library links against, so an allocation, a lock,
# stdio or an exception pulled in by an innocent-looking change (snprintf, std::string, a throw)
# shows up here even when no test happens to run that path.
#
# cmake -DNM=<nm> -DLIBRARY=<archive> [-DTRUSTED_PREFIX=<mangled prefix>] -P CheckCrashSymbols.cmake
# TRUSTED_PREFIX names a library that is itself checked here (the crash kit's capture room calls
# platform/crash, whose own list is checked on its own).
cmake_minimum_required(VERSION 3.25)

set(allowed
  # system calls and their libc wrappers
  clock_gettime close getpid open open64 pipe2 process_vm_readv read write writev
  fstat fstat64 statfs statfs64 unlink mmap mmap64 munmap mprotect madvise sysconf
  # signal dispositions, masks and stacks; raw calls (tgkill, gettid, getdents64, futex); the end
  sigaction sigemptyset sigaddset sigismember sigprocmask sigaltstack syscall alarm nanosleep _exit
  # start-up only: the exception server's thread on a stack the caller prepared
  pthread_attr_init pthread_attr_destroy pthread_attr_setdetachstate pthread_attr_setstack
  pthread_create pipe2
  # the real-time signal range (SIGRTMIN reads a constant the C library set at start)
  __libc_current_sigrtmin __libc_current_sigrtmax
  # memory and strings without state
  memcpy memmove memset strlen strncmp
  # errno, the stack protector and fortified forms of the above
  __errno_location __stack_chk_fail __memcpy_chk __memmove_chk __memset_chk __read_chk
  _GLOBAL_OFFSET_TABLE_)
# Instrumentation of sanitizer and coverage builds.
set(allowed_prefix_regex "^(__asan_|__ubsan_|__tsan_|__sanitizer_|__gcov_|__llvm_gcov)")
if(TRUSTED_PREFIX)
  set(allowed_prefix_regex "^(__asan_|__ubsan_|__tsan_|__sanitizer_|__gcov_|__llvm_gcov|${TRUSTED_PREFIX})")
endif()

execute_process(COMMAND ${NM} --undefined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE undefined_out RESULT_VARIABLE undefined_rc)
execute_process(COMMAND ${NM} --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE defined_out RESULT_VARIABLE defined_rc)
if(NOT undefined_rc EQUAL 0 OR NOT defined_rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()

# Lines are "symbol type [value size]"; member headers end with ':'.
function(symbols_of text out)
  string(REPLACE "\n" ";" lines "${text}")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) [A-Za-z] ?")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

symbols_of("${undefined_out}" undefined)
symbols_of("${defined_out}" defined)
list(REMOVE_DUPLICATES undefined)
if(NOT undefined)
  message(FATAL_ERROR "no undefined symbols in ${LIBRARY}: the check would prove nothing")
endif()

set(offending)
foreach(symbol IN LISTS undefined)
  if(symbol IN_LIST allowed OR symbol IN_LIST defined OR symbol MATCHES "${allowed_prefix_regex}")
    continue()
  endif()
  list(APPEND offending "${symbol}")
endforeach()

if(offending)
  list(JOIN offending "\n  " listing)
  message(FATAL_ERROR "The crash-time library calls functions not known to be safe in a signal "
    "handler:\n  ${listing}\nUse a raw system call instead, or, when the function is "
    "async-signal-safe, add it to the list in ${CMAKE_CURRENT_LIST_FILE}.")
endif()
