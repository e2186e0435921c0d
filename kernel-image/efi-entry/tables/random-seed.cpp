#include "efi-entry/tables/random-seed.h"

#include "efi-entry/config-table.h"
#include "efi-entry/efi-call.h"
#include "efi-entry/print/print.h"
#include "efi-entry/tables/secure-boot.h"

#include "early-boot/text/string-routines.h"

#include "efi/protocols.h"
#include "efi/tables/random-seed.h"

namespace efi_stub {
namespace {

constexpr CHAR16 kRandomSeedVariable[] = u"RandomSeed";
constexpr UINTN kRngBytes = 32;

// The table in force under SEED_TABLE_GUID. One above the size bound does not count: it is
// neither copied nor wiped nor freed.
struct previous_seed {
  random_seed_table *table;
  bool counts;
  UINT32 size;  // seed bytes taken in, 0 when it does not count
};

previous_seed find_previous() {
  auto *table = static_cast<random_seed_table *>(efi_find_config_table(SEED_TABLE_GUID));
  if (table == nullptr) return {nullptr, false, 0};
  UINT32 size = efi_field(table, &random_seed_table::size);
  if (size > kRandomSeedTableMaxSize) return {table, false, 0};
  return {table, true, size};
}

void warn_retaining(const previous_seed &previous) {
  if (previous.table != nullptr) efi_log_printf(STUB_WARN "WARNING: Retaining bootloader-supplied seed only");
}

// 32 bytes from the entropy source itself when the firmware offers that algorithm, else from its
// default one.
EFI_STATUS rng_fill(EFI_RNG_PROTOCOL *rng, UINT8 *out) {
  EFI_STATUS status = efi_protocol_call(rng, &EFI_RNG_PROTOCOL::GetRNG, &EFI_RNG_ALGORITHM_RAW, kRngBytes, out);
  if (status == EFI_UNSUPPORTED)
    status = efi_protocol_call(rng, &EFI_RNG_PROTOCOL::GetRNG, nullptr, kRngBytes, out);
  return status;
}

// The variable's bytes at out (at most size of them), and the variable deleted. Only a variable
// that is gone counts: bytes that would be read again at the next boot are no seed. Returns the
// bytes taken, 0 with out wiped over size bytes on any failure (status says which).
UINTN take_variable(UINT8 *out, UINTN size, EFI_STATUS *status) {
  UINTN read = size;
  *status = efi_read_variable(kRandomSeedVariable, SEED_TABLE_GUID, nullptr, &read, out);
  if (!EFI_ERROR(*status))
    *status = efi_rt_call(&EFI_RUNTIME_SERVICES::SetVariable, kRandomSeedVariable, &SEED_TABLE_GUID, UINT32{0},
                          UINTN{0}, nullptr);
  if (EFI_ERROR(*status) || read > size) {
    early::memset(out, 0, size);
    return 0;
  }
  return read;
}

}  // namespace

EFI_STATUS efi_publish_random_seed() {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS locate = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void **>(&rng));
  if (!EFI_ERROR(locate) && rng == nullptr) locate = EFI_NOT_FOUND;
  bool have_rng = !EFI_ERROR(locate);

  // Only the size is asked here; a variable that does not exist reports none.
  UINTN variable_size = 0;
  if (efi_read_variable(kRandomSeedVariable, SEED_TABLE_GUID, nullptr, &variable_size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    variable_size = 0;
  if (!have_rng && variable_size == 0) return locate;

  previous_seed previous = find_previous();

  // A sum that does not fit asks for the most there is, which the firmware refuses.
  uint64_t size = sizeof(random_seed_table) + (have_rng ? kRngBytes : 0);
  if (__builtin_add_overflow(size, variable_size, &size) || __builtin_add_overflow(size, previous.size, &size) ||
      size > efi_uintn_max())
    size = efi_uintn_max();
  random_seed_table *table = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiACPIReclaimMemory, UINTN{size},
                                  reinterpret_cast<void **>(&table));
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(previous);
    return status;
  }

  EFI_STATUS failed = EFI_SUCCESS;  // the last firmware call that failed
  UINTN offset = 0;
  if (have_rng) {
    status = rng_fill(rng, table->seed);
    if (EFI_ERROR(status))
      failed = status;
    else
      offset = kRngBytes;
  }
  if (variable_size != 0) {
    offset += take_variable(table->seed + offset, variable_size, &status);
    if (EFI_ERROR(status)) failed = status;
  }

  if (offset != 0) {
    if (previous.counts) {
      early::memcpy(table->seed + offset, previous.table->seed, previous.size);
      offset += previous.size;
    }
    table->size = static_cast<UINT32>(offset);
    status = efi_bs_call(&EFI_BOOT_SERVICES::InstallConfigurationTable, &SEED_TABLE_GUID, static_cast<void *>(table));
    if (!EFI_ERROR(status)) {
      // The new table is in force: only now may the old one go.
      if (previous.counts) {
        early::memset(previous.table->seed, 0, previous.size);
        efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(previous.table));
      }
      return EFI_SUCCESS;
    }
    failed = status;
  }

  early::memset(table, 0, size);
  efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(table));
  efi_log_printf(STUB_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining(previous);
  return failed;
}

}  // namespace efi_stub
