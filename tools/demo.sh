#!/usr/bin/env bash
# The main job (`make run`): boot the real driver over a flash image and show what it does.
set -uo pipefail
build="${1:-build}"
V="$build/varsmm"
IMG="$build/varsmm.img"
SMALL="$build/varsmm-small.img"
VENDOR=5a2b3c4d-0000-4e5f-8a9b-0123456789ab

say() { printf '\n== %s\n' "$*"; }
show() { printf '$ varsmm %s\n' "$*"; "$V" "$@"; local rc=$?; [ $rc -eq 0 ] || printf '(exit %d)\n' $rc; return 0; }
script() { printf '$ varsmm run %s - <<EOF\n%sEOF\n' "$1" "$2"; printf '%s' "$2" | "$V" run "$1" -; }

[ -x "$V" ] || { echo "build the tool first: make build" >&2; exit 2; }

say "A flash image the way a firmware build writes it"
if [ -f "$IMG" ]; then
  echo "using the existing $IMG (delete it to start over)"
else
  show create "$IMG"
fi
show dump "$IMG" | sed -n '1,12p'

say "First boot: the driver adopts the image and restores the built-in defaults"
show list "$IMG"
"$V" dump "$IMG" | grep -E '^(Main|Spare) area|state byte|The driver loads'

show get "$IMG" Timeout

say "A few writes and an append, then the enumeration"
script "$IMG" "set BootOrder --attrs NV,BS,RT --hex 01000200
set $VENDOR-Greeting --string hello
append $VENDOR-Greeting --hex 2c20776f726c6400
get $VENDOR-Greeting
list
"

say "A reboot: only the flash survives, and the values with it"
script "$IMG" "reboot
get BootOrder --hex
get $VENDOR-Greeting
"

say "A small store (16 KiB per area) filled until it rebuilds"
"$V" create "$SMALL" --size 0x4000 --force >/dev/null
show info "$SMALL"
"$V" dump "$SMALL" | grep -E '^(Main|Spare) area|state byte'
fill=""
for i in $(seq 1 12); do
  byte=$(printf '%02x' "$i")
  fill+="set $VENDOR-Blob --hex $(printf "$byte%.0s" $(seq 1 1500))
"
done
echo "\$ varsmm run $SMALL - <<EOF   (12 x: set $VENDOR-Blob --hex <1500 bytes>)"
printf '%s' "$fill" | "$V" run "$SMALL" - | grep -c EFI_SUCCESS | sed 's/$/ writes succeeded/'
show info "$SMALL"
"$V" dump "$SMALL" | grep -E '^(Main|Spare) area|state byte|records end|The driver loads'
echo "(the areas traded places: the rebuild wrote the live values into the other area)"

say "A power cut in the middle of a write, and the reboot that shows old or new"
script "$IMG" "set $VENDOR-Counter --u32 1
power-cut 14
set $VENDOR-Counter --u32 2
get $VENDOR-Counter
reboot
get $VENDOR-Counter --hex
"

say "The image is still a consistent store"
show check "$IMG"
