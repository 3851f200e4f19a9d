/*
 * Holds the whole manual of the tool as one string constant and has no logic. The text goes from
 * the image format through the offline commands, the requests, the notation of names and values,
 * the booting options and the script lines to the exit statuses. Nothing here is generated from
 * the code that parses the options, so a change to a command, a default or a status needs the same
 * change in this text. Including commands.h puts the extern declaration next to the definition, so
 * the compiler rejects a mismatch in type.
 */
#include "commands.h"

namespace varsmm {

// A raw string literal: line breaks, indentation, quotes and backslashes reach the reader exactly
// as typed, and an escape such as \n would show as two characters. The literal ends at the first
// closing parenthesis directly followed by a double quote, so the text must not contain that pair.
// Numbers are typed in as well: the 0x40000 given for --size is one area, so an image with a spare
// is 0x80000 bytes. Script lines refer back to the request syntax above them, so a change to a
// request's options changes what run accepts too.
const char* HelpText = R"(varsmm - boot the SMM variable driver over a flash image and talk to it

usage: varsmm COMMAND IMAGE [options]

The image is the raw NVRAM region: the main area, then a spare area of the same size (a file
of one area's size has no spare). --offset N and --area-size N pick the region inside a larger
flash dump; without them the area size is the FvLength of the volume header at the region's start.
Booting commands read the image, boot the real driver over it, run the request, and write the
emulated flash back to the file (atomically: a temporary file renamed over it). A request the
driver refuses leaves the file byte-identical.
An image without a spare area is rebuilt in place when it is full: a power cut from the erase
on loses every variable not yet written back (protected and internal ones come back first, then
the written one, the boot options, the rest); cut in the erase, the area has no valid header
until the next boot: give --area-size to read it.

Offline (no boot):
  create IMAGE [--size BYTES] [--single-area] [--force]
        Write a fresh image as a firmware build does: volume header (system NV-data file-system
        GUID, checksum, block map), the store's raw file header in state 0xF8 (written outside the
        driver), erased records and GUID store, erased spare area. --size is one area (default
        0x40000, a multiple of 0x1000). Refuses to overwrite a file without --force.
  dump IMAGE [--json]
        Both areas: header validity, state byte and its meaning, the area the driver loads; every
        record with offset (in the file), size, flags, GUID (index or inline), name, data size,
        chain links and status (live, superseded, deleted, half-written, damaged); the GUID store;
        free space; findings.
  check IMAGE [--json]
        Exit 0 when the image is a consistent store the driver can load, 1 with the errors found.
        Warnings (interrupted writes the driver recovers from, an area awaiting adoption, a tail
        that makes the next write rebuild) are printed but do not fail the check.

Requests (boot the driver):
  list IMAGE                      every variable in enumeration order: GUID-Name, attributes, size
  get IMAGE NAME [--guid G] [--raw|--hex]
                                  value and attributes; --raw writes the bytes to stdout,
                                  --hex prints them as one hex string
  set IMAGE NAME [--guid G] [--attrs A] VALUE
  append IMAGE NAME [--guid G] [--attrs A] VALUE
                                  set with the append attribute added
  delete IMAGE NAME [--guid G] [--attrs A]
                                  a write of no data (attributes 0 unless given)
  info IMAGE [--attrs A]          QueryVariableInfo: maximum storage, remaining, maximum variable
                                  size (attributes default NV,BS,RT)
  export IMAGE [--all]            the non-volatile variables (--all: every variable) as JSON in
                                  virt-firmware's layout: {"version": 2, "variables": [{"name",
                                  "guid", "attr", "data"}]}, and "time" for time-based ones
  import IMAGE FILE.json          write such a file's variables through the driver; authenticated
                                  ones without signed data are reported as refused
  smi IMAGE --handler variable|policy (--hex HEX | --in FILE) [--misalign N] [--size N]
                                  one raw communication buffer; prints the handler's return value
                                  (EFI_NOT_FOUND when no handler ran) and the buffer afterwards in hex
  enroll IMAGE [--pk F] [--kek F] [--db F] [--dbx F] [--dbt F] [--dbr F] [--append]
                                  signed key updates as sign-efi-sig-list writes them (an
                                  EFI_VARIABLE_AUTHENTICATION_2 descriptor with a PKCS#7 signature,
                                  then signature lists), signed for and sent with NV,BS,RT,AT
                                  (+AP with --append); order db, dbx, dbt, dbr, KEK, PK (PK last);
                                  prints SetupMode, SecureBoot and VendorKeys. A file that is not
                                  a signed update stops before the boot (exit 2)
  policy IMAGE [--json]           the registered variable policies, read through the policy SMI
                                  handler's paged dump: namespace, name pattern, sizes, required
                                  and forbidden attributes, lock type
  x509 FILE [--json]              read one certificate (DER or PEM) with the driver's reader: version,
                                  serial, issuer and subject, validity, algorithms, key usage, basic
                                  constraints; exit 1 when the reader refuses it
  run IMAGE SCRIPT|-              boot once and run one request per line (see below)
  mount IMAGE DIR [booting options] [--debug]
                                  an efivarfs-compatible file system (FUSE) on DIR, so that
                                  efibootmgr, efivar, mokutil and efitools run against the driver:
                                  one file Name-GUID per variable, 4 bytes of attributes then the
                                  data; a write is SetVariable (O_APPEND adds AP), the attributes
                                  alone or unlink delete. Every request goes through the variable
                                  SMI handler; default --phase runtime. Statuses become efivarfs's
                                  errno values (EINVAL, ENOSPC, EIO, EROFS, EACCES, ENOENT). The
                                  image is written back (atomically) after every change. Stays in
                                  the foreground until fusermount3 -u DIR or an interrupt;
                                  --debug logs each request and its status on stderr

NAME is a name under the global GUID, or GUID-Name, or {alias}-Name, as efivar writes them
(8be4df61-93ca-11d2-aa0d-00e098032b8c-BootOrder, {global}-SecureBoot, {security}-db).
A GUID (--guid) is registry format or an alias: global (EFI_GLOBAL_VARIABLE), security
(image-security database), hwerr (hardware error records), varservice, defaults, mor, morlock.
Attributes (--attrs) are a number or a comma list of NV,BS,RT,HR,AW,AT,AP (non-volatile, boot
service, runtime, hardware error record, counter-based authenticated, time-based authenticated,
append); default NV,BS,RT.
VALUE is one of: --string S (ASCII and a terminating 0), --wstring S (UTF-16LE and a terminating
0), --hex HEX, --u8 N, --u16 N, --u32 N, --u64 N (little-endian), --data-file F.

Booting options (every request and run):
  --via comm|smm        through the variable SMI handler with a buffer outside SMRAM (default),
                        or through the SMM variable protocol
  --defaults FILE       an NVAR store image served as the firmware's defaults file
  --phase boot|locked|runtime
                        after start-up also deliver ready-to-lock (locked), and exit boot
                        services (runtime), before the requests
  --mfg, --defaults-first, --reset-defaults
                        the store-location HOB flags
  --import-vss FILE     an edk2-style variable store (bare, or behind a firmware-volume header as
                        in OVMF_VARS.fd) handed to the driver as a variable-store HOB at start-up;
                        its added variables are written through the driver (the store is cut
                        at its last variable; variables beyond one HOB's 65,511 bytes: refused).
                        The tool then writes the Secure Boot keys (db, dbx, dbt, dbr, KEK, PK
                        last) as setup-mode updates with the store's time stamps, so that the
                        image ends in user mode with the same keys, and compares every variable
                        of the store with what the driver holds, byte for byte. Each one that
                        did not come over (owner-signed ones such as edk2's certdb, a key
                        refused because the image has a PK) is named on stderr: exit 1
  --json                JSON output, one object per request
The host platform installs the signature service, and its boot stage before the driver publishes
SetupMode, SecureBoot and VendorKeys from the store and the defaults; the built-in defaults hold
DeploymentModeNv = 1, so a fresh image starts in Setup mode.
  --offset N, --area-size N
                        the region inside a larger file

Scripts (run): one request per line, as the commands above without "varsmm", the image and the
booting options; '#' starts a comment. Also:
  lock NAME [--guid G]   the variable-lock request: through the variable SMI handler's lock
                         code, or with --via smm as another SMM driver locks a variable (a
                         lock-now policy for exactly this name through the variable-policy
                         interface). Taken only before ready-to-lock (after it: EFI_ACCESS_DENIED,
                         through the interface EFI_WRITE_PROTECTED); it bites from ready-to-lock
                         on, when writes of the variable from outside SMM get EFI_WRITE_PROTECTED
                         (SMM callers are trusted). Locks live in SMRAM: a reboot drops them.
  ready-to-lock          deliver the SMM ready-to-lock notification
  exit-boot-services     send exit-boot-services through the variable SMI handler
  end-of-pre-boot        install the protocol that ends the pre-boot phase
  reboot                 platform reset: only the flash survives; the driver boots again
  power-cut N [torn]     the flash loses power after N more bytes are programmed or erased;
                         the request that reaches it stops there and later lines are skipped
                         up to the next reboot; torn keeps a seeded random subset of the zero
                         bits of the byte in flight
  flash-fail write|erase|enable N
                         the Nth following flash operation of that kind fails
With --json each line prints {"line":N,"cmd":...,"status":"EFI_SUCCESS","code":"0x0",...}.

Exit status: 0 every request succeeded (run: the script ran to its end; check: consistent),
1 the driver refused a request (its status is printed) or check found errors,
2 bad usage or an unreadable image (or input file).
)";

}  // namespace varsmm
