#!/bin/sh
# Compiler launcher of the header checks (cmake/OrvaneLibraries.cmake):
#   HeaderCheckCompile.sh CHECKER COMPILER ARGS...
# Runs CHECKER (clang++ when installed, else the build's own compiler) on the compile command
# the build would run, with every include path, definition and warning flag, but only as far as
# the syntax and semantic checks: whether a header compiles alone needs no object code. The
# object file the build expects is left empty, so that the check runs again only when the
# header or what it includes changes.
set -eu
checker=$1
shift 2
object=
previous=
for argument in "$@"; do
  if [ "$previous" = "-o" ]; then
    object=$argument
  fi
  previous=$argument
done
"$checker" "$@" -fsyntax-only
if [ -n "$object" ]; then
  : > "$object"
fi
