# Run by MachOFixtures.cmake (cmake -P): builds every fixture into FX from the sources in SRC.
function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
function(listing file)
  execute_process(COMMAND ${OTOOL} -l ${FX}/${file} OUTPUT_FILE ${FX}/${file}.otool
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(REMOVE_RECURSE ${FX})
file(MAKE_DIRECTORY ${FX})
set(X86 -target x86_64-apple-macos10.13)
set(ARM -target arm64-apple-macos11)

run(${CLANG} ${X86} -c ${SRC}/main.c -o ${FX}/main_x86_64.o)
run(${CLANG} ${ARM} -c ${SRC}/main.c -o ${FX}/main_arm64.o)
run(${CLANG} -target i386-apple-macos10.13 -c ${SRC}/main.c -o ${FX}/main_i386.o)
run(${LD64} -arch x86_64 -platform_version macos 10.13.2 11.0 -e _main
    -o ${FX}/x86_64 ${FX}/main_x86_64.o)
run(${LD64} -arch arm64 -platform_version macos 11.0 12.1 -e _main
    -o ${FX}/arm64 ${FX}/main_arm64.o)
run(${LIPO} -create ${FX}/x86_64 ${FX}/arm64 -output ${FX}/fat)
run(${CLANG} ${X86} -g -c ${SRC}/lib.c -o ${FX}/lib.o)
run(${LD64} -arch x86_64 -platform_version macos 10.13 10.14 -dylib
    -install_name @rpath/libfixture.dylib -o ${FX}/libfixture.dylib ${FX}/lib.o)
run(${CLANG} ${X86} -g -c ${SRC}/uses_lib.c -o ${FX}/uses_lib.o)
run(${LD64} -arch x86_64 -platform_version macos 10.13.6 10.15 -e _main -U dyld_stub_binder
    -o ${FX}/uses_lib ${FX}/uses_lib.o ${FX}/libfixture.dylib)
run(${DSYMUTIL} ${FX}/uses_lib -o ${FX}/uses_lib.dSYM)
# Compact unwind: without frame pointers (and without the stack protector, whose symbols a
# dylib linked alone cannot resolve), so that small frames are frameless.
run(${CLANG} ${X86} -O2 -fomit-frame-pointer -fno-stack-protector -c ${SRC}/unwind.c
    -o ${FX}/unwind.o)
run(${LD64} -arch x86_64 -platform_version macos 10.13 11.0 -dylib
    -install_name @rpath/libunwindfixture.dylib -o ${FX}/libunwindfixture.dylib ${FX}/unwind.o)
execute_process(COMMAND ${OBJDUMP} --unwind-info ${FX}/libunwindfixture.dylib
                OUTPUT_FILE ${FX}/libunwindfixture.dylib.unwind COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${NM} --defined-only ${FX}/libunwindfixture.dylib
                OUTPUT_FILE ${FX}/libunwindfixture.dylib.nm COMMAND_ERROR_IS_FATAL ANY)
foreach(f x86_64 arm64 libfixture.dylib uses_lib main_x86_64.o main_i386.o)
  listing(${f})
endforeach()
file(TOUCH ${FX}/fixtures.stamp)
