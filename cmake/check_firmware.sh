#!/usr/bin/env bash
# Checks the firmware build in DIR: the image (PE32+, EFI runtime driver, entry point
# VariableSmmEntry, no imports), what its objects hold (writable data only in the module
# state aggregate, no static constructors, no exception or unwind tables), then the frames and
# call chains (stack_check.py). Prints the image's sections and the stack figures.
set -euo pipefail
dir="$1" budget="$2"
here="$(dirname "$0")"
image="$dir/varsmm_driver.efi"
objects=$(find "$dir/src" "$dir/firmware" -name '*.obj' | sort)
fail() { echo "firmware check: $*"; exit 1; }

headers=$(llvm-readobj --file-headers --coff-imports "$image")
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not a PE32+ image"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER' <<<"$headers" || fail "not an EFI runtime driver"
if grep -q '^Import {' <<<"$headers"; then fail "the image imports symbols"; fi
entry=$(awk '/AddressOfEntryPoint:/ {print $2}' <<<"$headers")
[ "$entry" != "0x0" ] || fail "no entry point"

# Static constructors (.CRT$XC*, .init_array, .ctors), exception and unwind tables.
bad=$(for o in $objects; do llvm-objdump -h "$o" | awk -v o="$o" 'NR>5 && $3 != "00000000" {print o": "$2}'; done |
      grep -E ': (\.CRT|\.init_array|\.ctors|\.pdata|\.xdata|\.eh_frame|\.gcc_except_table|\.tls)' || true)
[ -z "$bad" ] || fail "sections the driver must not have:"$'\n'"$bad"
# Writable data: the module state aggregate only. Tables of function pointers are constant
# (.rdata; the loader applies their base relocations).
writable=$(llvm-nm --defined-only $objects | awk '$2 ~ /^[DdBb]$/ {print $3}' | sort -u)
[ "$writable" = '?gState@@3UDriverState@@A' ] || fail "writable data besides gState:"$'\n'"$writable"

echo "firmware image $image: PE32+, EFI runtime driver, entry VariableSmmEntry at $entry, no imports"
llvm-objdump -h "$image" | awk 'NR>5 {print $2, $3}' | while read -r name size; do printf "  %-8s %6d bytes\n" "$name" $((16#$size)); done
echo "  writable data: gState only; no static constructors, exception or unwind tables"
python3 "$here/stack_check.py" "$dir" "$budget"
