// The smallest EFI application shaped like the boot stub: code, read-only and writable data,
// zero-initialised data, and the stub's own named sections. The end-to-end test assembles it.
using u64 = unsigned long long;

extern "C" {
__attribute__((section(".sbat"), used)) const char sbat[] = "sbat,1,SBAT Version,sbat,1,https://example.invalid\n";
__attribute__((section(".vtmagic"), used)) const char vtmagic[] = "#### tiny stub ####";

const char greeting[] = "tiny stub";
u64 calls = 1;
u64 scratch[256];

u64 efi_main(void *image, void *system_table) {
  scratch[calls & 0xFF] = calls + greeting[calls & 7];
  return scratch[2];
}
}
