#!/usr/bin/env bash
# The driver library may reference nothing outside itself but the four memory functions,
# which firmware's support library provides. The GOT symbol is the linker's own (function
# addresses taken in position-independent code).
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
echo "driver library is freestanding"
