# One library a folder. Each library sees only the headers of its own folder and of the
# libraries it links: its include root is a folder of the build tree holding a single link,
# "<folder>" -> the source folder, so "#include "core/MRUserInfo.h"" resolves only for targets
# that link orvane_core. A wrong arrow therefore fails to compile; cmake/CheckLayers.cmake
# also checks every include against the table in cmake/OrvaneLayers.cmake.

set(ORVANE_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)

# Gives target the include root that exposes folder (relative to the project's root).
function(orvane_expose_folder target folder)
  set(root ${ORVANE_INCLUDE_ROOT}/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# Gives target the one header (relative to the project's root) of a folder whose other headers
# it may not use, under the same include root as its own folder.
function(orvane_expose_header target header)
  set(link ${ORVANE_INCLUDE_ROOT}/${target}/${header})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${link} SYMBOLIC)
  endif()
endfunction()

# Sources compiled a few to a translation unit: most of a file's compile time goes to the heavy
# headers it shares with its neighbours (Qt, JSON, GoogleTest) and to their templates, which a
# batch parses and instantiates once. Batches of twelve compile the Qt and JSON libraries about a
# fifth faster than batches of six, and the build still has enough translation units under way
# at any time to keep CI's two processors busy. ORVANE_UNITY_BUILD=OFF compiles every file alone.
option(ORVANE_UNITY_BUILD "Compile libraries and tests a few files to a translation unit" ON)
function(orvane_unity_build target)
  if(ORVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
    # A file may keep a type in an unnamed namespace and use it in a class its header declares
    # (a pimpl's members); batched into one translation unit, that would read as a header's type
    # leaking out.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# orvane_library(NAME target [FOLDER folder] SOURCES ...)
# A static library of the folder that holds the calling CMakeLists.txt (or FOLDER), with the
# project's warnings, registered for the header self-compile check.
function(orvane_library)
  cmake_parse_arguments(L "" "NAME;FOLDER" "SOURCES" ${ARGN})
  if(NOT L_FOLDER)
    file(RELATIVE_PATH L_FOLDER ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_library(${L_NAME} STATIC ${L_SOURCES})
  orvane_expose_folder(${L_NAME} ${L_FOLDER})
  orvane_target_defaults(${L_NAME})
  # Code that runs during a crash; the sanitizer build treats it apart (cmake/OrvaneWarnings.cmake).
  if(L_FOLDER STREQUAL "platform/crash" OR L_FOLDER STREQUAL "kits/crash/capture")
    set_target_properties(${L_NAME} PROPERTIES ORVANE_CRASH_TIME ON)
  endif()
  # The crash-time floors stay one object a file: their symbol checks read each object.
  if(NOT L_FOLDER STREQUAL "platform/crash" AND NOT L_FOLDER STREQUAL "kits/crash/capture")
    orvane_unity_build(${L_NAME})
  endif()
  set_target_properties(${L_NAME} PROPERTIES ORVANE_FOLDER ${L_FOLDER})
  set_property(GLOBAL APPEND PROPERTY ORVANE_LIBRARIES ${L_NAME})
endfunction()

# Every header of every library compiles alone, with nothing but what the library hands its
# users (its public include roots, definitions and dependencies). A header that leans on a
# private dependency, or on something its includer happened to include first, fails here.
# Part of the normal build, so a header that does not stand alone breaks the build.
function(orvane_add_header_checks)
  set(ORVANE_HEADER_CHECKER ${CMAKE_CXX_COMPILER})
  set(ORVANE_HEADER_CHECKER_FLAGS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    find_program(ORVANE_HEADER_CHECK_CLANGXX NAMES clang++-14 clang++)
    if(ORVANE_HEADER_CHECK_CLANGXX)
      set(ORVANE_HEADER_CHECKER ${ORVANE_HEADER_CHECK_CLANGXX})
      # The flags are GCC's: clang ignores the few warning options it does not know (sanitizer
      # builds turn off a GCC-only warning).
      set(ORVANE_HEADER_CHECKER_FLAGS -Wno-unknown-warning-option)
    endif()
  endif()
  get_property(libraries GLOBAL PROPERTY ORVANE_LIBRARIES)
  set(folders)
  foreach(target IN LISTS libraries)
    get_target_property(folder ${target} ORVANE_FOLDER)
    list(APPEND folders ${folder})
  endforeach()
  set(all_checks)
  foreach(target IN LISTS libraries)
    get_target_property(folder ${target} ORVANE_FOLDER)
    file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR}/${folder}
         CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    # A header in the folder of a library of its own (kits/crash/capture inside kits/crash) is
    # checked once, with what that library hands its users, not again with the outer one's.
    foreach(other IN LISTS folders)
      string(FIND "${other}" "${folder}/" at)
      if(at EQUAL 0)
        string(LENGTH "${folder}/" skip)
        string(SUBSTRING "${other}" ${skip} -1 inner)
        list(FILTER headers EXCLUDE REGEX "^${inner}/")
      endif()
    endforeach()
    set(sources)
    foreach(header IN LISTS headers)
      string(MAKE_C_IDENTIFIER ${header} stem)
      set(source ${PROJECT_BINARY_DIR}/header-check/${target}/${stem}.cpp)
      set(content "#include \"${folder}/${header}\"\n")
      if(EXISTS ${source})
        file(READ ${source} old)
      else()
        set(old "")
      endif()
      if(NOT old STREQUAL content)
        file(WRITE ${source} "${content}")
      endif()
      list(APPEND sources ${source})
    endforeach()
    if(sources)
      add_library(${target}_header_check OBJECT ${sources})
      # Each header alone is the point.
      set_target_properties(${target}_header_check PROPERTIES UNITY_BUILD OFF)
      target_link_libraries(${target}_header_check PRIVATE ${target})
      orvane_target_defaults(${target}_header_check)
      # Only whether the header compiles matters here, not the code: the launcher stops after
      # the semantic checks, with clang's faster front end when a GCC build has it at hand.
      set_target_properties(${target}_header_check PROPERTIES CXX_COMPILER_LAUNCHER
        "${PROJECT_SOURCE_DIR}/cmake/HeaderCheckCompile.sh;${ORVANE_HEADER_CHECKER}")
      if(ORVANE_HEADER_CHECKER_FLAGS)
        target_compile_options(${target}_header_check PRIVATE ${ORVANE_HEADER_CHECKER_FLAGS})
      endif()
      list(APPEND all_checks ${target}_header_check)
    endif()
  endforeach()
  add_custom_target(orvane_header_checks DEPENDS ${all_checks})
endfunction()
