#!/usr/bin/env bash
# The driver library may reference nothing outside itself but the four memory functions,
# which firmware's support library provides. The GOT symbol is the linker's own (function
# addresses taken in position-independent code). Its only writable data is the module state
# aggregate; tables that hold addresses sit in .data.rel.ro, which position-independent code
# needs (read-only once relocated; a firmware image has them in .rdata). No static
# constructors, no exception tables.
set -euo pipefail
lib="$1"
undefined=$(nm -u "$lib" | awk 'NF==2 && $1=="U" {print $2}' | sort -u)
defined=$(nm --defined-only "$lib" | awk 'NF==3 {print $3}' | sort -u)
bad=$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -v -x -E 'memcpy|memmove|memset|memcmp|_GLOBAL_OFFSET_TABLE_' || true)
if [ -n "$bad" ]; then
  echo "driver library references hosted symbols:"
  echo "$bad"
  exit 1
fi
writable=$(objdump -t "$lib" | awk 'NF >= 4 && $NF !~ /^\./ && $(NF-2) ~ /^\.(data|bss)/ && $(NF-2) !~ /^\.data\.rel\.ro/ {print $NF}' | sort -u)
if [ "$writable" != "gState" ]; then
  echo "driver library has writable data besides gState:"
  echo "$writable"
  exit 1
fi
sections=$(objdump -h "$lib" | awk '$3 ~ /^[0-9a-f]+$/ && $3 !~ /^0+$/ {print $2}' |
           grep -E '^\.(init_array|ctors|fini_array|dtors|eh_frame|gcc_except_table)' | sort -u || true)
if [ -n "$sections" ]; then
  echo "driver library has static constructors or exception tables:"
  echo "$sections"
  exit 1
fi
echo "driver library is freestanding: no hosted symbols, writable data only in gState, no static constructors or exception tables"
