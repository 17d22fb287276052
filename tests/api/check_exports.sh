#!/usr/bin/env bash
# Checks that a shared library exports exactly the C interface of the public header: every
# function declared there (the C++-only legacy one under its C++ symbol), and no other name.
# usage: check_exports.sh HEADER LIBRARY
set -euo pipefail
header=$1
lib=$2

# Declarations in the header: "ZT_API <type> name(" possibly with pointer stars.
expected=$(grep -oE 'ZT_API[^(]*[^A-Za-z0-9_]zt_[A-Za-z0-9_]+\(' "$header" |
           sed -E 's/.*[^A-Za-z0-9_](zt_[A-Za-z0-9_]+)\($/\1/' |
           sed 's/^zt_tdc_open_histo_pipe_b$/_Z24zt_tdc_open_histo_pipe_bmjmjPvPFiS_PPjE/' |
           sort -u)
actual=$(nm -D --defined-only "$lib" | awk 'NF >= 3 {print $3}' | sed 's/@.*//' | sort -u)

[ -n "$expected" ] || { echo "no exports found in $header"; exit 1; }
status=0
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "exported but not declared:"; echo "$extra"; status=1; fi
echo "$(echo "$expected" | wc -l) exports declared, $(echo "$actual" | wc -l) exported"
exit $status
