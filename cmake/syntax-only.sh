#!/bin/sh
# Compiler launcher of the source check (VESK_CHECK_LEFT_OUT_SOURCES): runs
# the compile command given as a syntax check and leaves an empty object in
# place of the real one, so that the build stays incremental. Nothing links
# these objects.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
