#!/usr/bin/env bash
# Writes the seed corpus of fuzz_crash_elf_symbols: a tiny static executable with a .symtab
# (a local and two global functions, a build-id note) and a tiny shared object stripped down to
# its .dynsym. Run from this folder with gcc and binutils; the seeds are committed, so the build
# never runs this.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/s.c" <<'C'
__attribute__((noinline)) static int helper(int x) { return x * 3 + 1; }
int visible(int x) { return helper(x) + 2; }
void _start(void) { for (;;) visible(1); }
C
small=(-Os -fno-asynchronous-unwind-tables -nostdlib -Wl,--build-id -Wl,-z,max-page-size=0x10
       -Wl,-z,noseparate-code -Wl,-z,norelro)
mkdir -p elf-seeds
gcc "${small[@]}" -static -fno-pie -no-pie -o elf-seeds/executable "$work/s.c"
strip --strip-debug -R .comment elf-seeds/executable
gcc "${small[@]}" -shared -fPIC -o elf-seeds/shared-object "$work/s.c"
strip --strip-all -R .comment elf-seeds/shared-object
