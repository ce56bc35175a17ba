#!/usr/bin/env bash
# Makes sure this machine runs i386 programs, for the tests of the i386
# build. Where the kernel runs them itself, nothing changes. Where it cannot
# (a virtual machine without 32-bit support, say), qemu-user's i386
# emulator is registered with binfmt_misc, so that the kernel hands every
# i386 program to it, argument 0 kept (flags F and P). Needs root, the
# emulator (Debian: qemu-user-static) and g++ -m32 (g++-multilib); the
# registration lasts until the machine restarts, or until
#   echo -1 > /proc/sys/fs/binfmt_misc/qemu-i386
# Status 0 when i386 programs run here afterwards.
#
#   tools/i386_emulation.sh           as above
#   tools/i386_emulation.sh --check   only tells (status 0 or 1), changes nothing
set -euo pipefail

probe_dir=$(mktemp -d "${TMPDIR:-/tmp}/i386-probe.XXXXXX")
trap 'rm -rf "$probe_dir"' EXIT
probe=$probe_dir/probe
printf 'int main() { return 0; }\n' | "${CXX:-g++}" -m32 -x c++ - -o "$probe"

if "$probe" 2>/dev/null; then
  [ "${1:-}" = --check ] || echo "i386 programs run here"
  exit 0
fi
[ "${1:-}" != --check ] || exit 1

qemu=$(command -v qemu-i386-static) || { echo "i386 programs do not run here; needs qemu-i386-static (Debian: qemu-user-static)" >&2; exit 1; }
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
[ ! -e "$binfmt/qemu-i386" ] || echo -1 >"$binfmt/qemu-i386"
# An i386 ELF executable or shared object (the kernel reads the \x escapes).
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":qemu-i386:M::$magic:$mask:$qemu:FP" >"$binfmt/register"

if "$probe"; then
  echo "i386 programs run here under $qemu"
else
  echo "i386 programs do not run here, even under $qemu" >&2
  exit 1
fi
