#!/usr/bin/env bash
# uki-assemble against the real toolchain: links a tiny EFI application with lld, assembles it with
# and without header growth, reads the results back with objdump and signs and verifies them.
# usage: end-to-end.sh UKI_ASSEMBLE TINY_STUB_CPP CLANGXX LLD
set -euo pipefail

tool=$1 source=$2 clang=$3 lld=$4
for program in sbsign sbverify openssl objdump "$clang" "$lld"; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIP: $program is not installed"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$clang" --target=x86_64-w64-mingw32 -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -nostdlibinc \
  -mno-red-zone -fshort-wchar -fno-builtin -O2 -c "$source" -o stub.obj
"$lld" -m i386pep --subsystem efi_application --entry efi_main --build-id -o stub.efi stub.obj
# Without its symbol table the stub has nothing after its sections, and neither may the output:
# sbsign warns about any bytes outside the sections.
"$lld" -m i386pep --subsystem efi_application --entry efi_main --build-id -s -o stripped.efi stub.obj

openssl req -new -x509 -newkey rsa:2048 -nodes -subj /CN=test -keyout key.pem -out cert.pem -days 1 2>/dev/null

printf 'ID=tiny\nNAME="Tiny"\n' >os-release
printf 'console=ttyS0 quiet' >cmdline
head -c 5000 /dev/urandom >initrd
: >empty
printf 'dtb one' >dtb1
printf 'dtb two!' >dtb2

section_names() { objdump -h "$1" | awk '$1 ~ /^[0-9]+$/ { printf "%s ", $2 }'; }
section_size() { objdump -h "$1" | awk -v n="$2" '$2 == n { print $3; exit }'; }
codeview() { objdump -p "$1" | grep 'format RSDS' || true; }

sign_and_verify() {
  sbsign --key key.pem --cert cert.pem --output "$1.signed" "$1" 2>sign.log || { cat sign.log; fail "sbsign $1"; }
  local verdict
  verdict=$(sbverify --cert cert.pem "$1.signed" 2>&1) || true
  [[ $verdict == *"Signature verification OK"* ]] || fail "sbverify $1: $verdict"
}

stub_names=$(section_names stub.efi)
stub_codeview=$(codeview stub.efi)
[[ -n $stub_codeview ]] || fail "the linked stub has no CodeView record; the test expects one"

# A few sections: they fit in the headers' slack.
"$tool" --stub stub.efi --output small.efi --section .osrel=os-release --section .cmdline=cmdline \
  --section .initrd=initrd --section .uname=empty --section .dtbauto=dtb1 --section .dtbauto=dtb2
expected="$stub_names.osrel .cmdline .initrd .uname .dtbauto .dtbauto "
[[ $(section_names small.efi) == "$expected" ]] || fail "small.efi sections: $(section_names small.efi)"
[[ $((16#$(section_size small.efi .initrd))) == 5000 ]] || fail "small.efi .initrd size"
[[ $(codeview small.efi) == "$stub_codeview" ]] || fail "small.efi debug directory"
sign_and_verify small.efi

# Profiles with repeated names: enough sections that the headers grow and all raw data moves.
args=(--section .osrel=os-release --section .cmdline=cmdline --section .initrd=initrd)
expected="$stub_names.osrel .cmdline .initrd "
for i in 1 2 3 4 5 6 7 8; do
  args+=(--section .profile=os-release --section .cmdline=cmdline)
  expected+=".profile .cmdline "
done
"$tool" --stub stub.efi --output grown.efi "${args[@]}"
[[ $(section_names grown.efi) == "$expected" ]] || fail "grown.efi sections: $(section_names grown.efi)"
headers() { objdump -p "$1" | awk '$1 == "SizeOfHeaders" { print $2 }'; }
[[ $((16#$(headers grown.efi))) -gt $((16#$(headers stub.efi))) ]] || fail "grown.efi headers did not grow"
[[ $(codeview grown.efi) == "$stub_codeview" ]] || fail "grown.efi debug directory: $(codeview grown.efi)"
sign_and_verify grown.efi

"$tool" --addon --stub stub.efi --output addon.efi --section .cmdline=cmdline
[[ $(section_names addon.efi) == "$stub_names.cmdline " ]] || fail "addon.efi sections"
sign_and_verify addon.efi

"$tool" --stub stripped.efi --output stripped-uki.efi --section .osrel=os-release --section .initrd=initrd
[[ $(section_names stripped-uki.efi) == "$(section_names stripped.efi).osrel .initrd " ]] ||
  fail "stripped-uki.efi sections: $(section_names stripped-uki.efi)"
sign_and_verify stripped-uki.efi
if grep -q warning sign.log; then fail "sbsign warned about stripped-uki.efi: $(cat sign.log)"; fi

# Refusals: exit status 1, a message, and no output.
refuse() {
  local want=$1
  shift
  local status=0
  "$tool" "$@" 2>err.log || status=$?
  [[ $status == 1 ]] || fail "exit status $status for: $*"
  grep -qF -- "$want" err.log || fail "no '$want' in: $(cat err.log)"
}
refuse "usage: uki-assemble" --stub stub.efi
refuse "section '.osrel' is not allowed in an addon" \
  --addon --stub stub.efi --output bad.efi --section .osrel=os-release
refuse "cannot read 'missing'" --stub stub.efi --output bad.efi --section .initrd=missing
refuse "stub is signed; assemble before signing" --stub small.efi.signed --output bad.efi --section .osrel=os-release
[[ ! -e bad.efi ]] || fail "a refused run left bad.efi"

echo "end-to-end: all checks passed"
