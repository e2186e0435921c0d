#include "boot/files/random-seed.h"

#include "boot/files/file.h"
#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/files/part-discovery.h"
#include "boot/trust/secure-boot.h"
#include "boot/core/util.h"
#include "boot/flow/variables.h"
#include "efi/media/gpt.h"
#include "efi/tables/random-seed.h"
#include "efi/tables/variables.h"
#include "fundamental/sha256.h"

namespace stub {

namespace {

// LoaderFeatures: the boot manager that ran before the stub refreshed the seed itself.
constexpr uint64_t kLoaderFeatureRandomSeed = UINT64_C(1) << 6;

// Hashed first, without its NUL, so that the key is ours alone.
constexpr char kSeedLabel[] = "vantrel-boot random seed label v1";
static_assert(sizeof(kSeedLabel) - 1 == 33);

constexpr CHAR16 kSeedFilePath[] = u"\\loader\\random-seed";

constexpr uint8_t kFileSeedSuffix = 0x00;
constexpr uint8_t kTableSeedSuffix = 0x01;

// Pool memory that holds seed or token bytes: overwritten with zeros before it is freed, on every
// road out.
class SecretPool {
 public:
  SecretPool() = default;
  SecretPool(void *p, size_t size) : p_(static_cast<uint8_t *>(p)), size_(size) {}
  ~SecretPool() { reset(); }
  SecretPool(const SecretPool &) = delete;
  SecretPool &operator=(const SecretPool &) = delete;

  uint8_t *get() const { return p_; }
  size_t size() const { return size_; }
  void reset(void *p = nullptr, size_t size = 0) {
    if (p_) {
      memset(p_, 0, size_);
      free(p_);
    }
    p_ = static_cast<uint8_t *>(p);
    size_ = size;
  }
  // Hands the memory on, as it is.
  void release() {
    p_ = nullptr;
    size_ = 0;
  }

 private:
  uint8_t *p_ = nullptr;
  size_t size_ = 0;
};

void hash_u64(sha256_ctx *hash, uint64_t value) {
  uint8_t le[sizeof(value)];
  for (size_t i = 0; i < sizeof(le); i++) le[i] = static_cast<uint8_t>(value >> (8 * i));
  sha256_process_bytes(le, sizeof(le), hash);
}

// The length as a little-endian u64, then the bytes: no two sequences of inputs hash alike.
void hash_sized(sha256_ctx *hash, const void *data, size_t size) {
  hash_u64(hash, size);
  sha256_process_bytes(data, size, hash);
}

// SHA-256(key || suffix): the file seed and the table seed are independent outputs of one key.
void derive_seed(sha256_ctx *hash, const uint8_t key[kSha256DigestSize], uint8_t suffix,
                 uint8_t out[kRandomSeedSize]) {
  sha256_init_ctx(hash);
  sha256_process_bytes(key, kSha256DigestSize, hash);
  sha256_process_bytes(&suffix, 1, hash);
  sha256_finish_ctx(hash, out);
}

bool boot_manager_refreshed_seed() {
  void *value = nullptr;
  size_t size = 0;
  if (efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderFeatures", &value, &size) != EFI_SUCCESS) return false;
  PoolPtr<void> owner(value);
  if (size != sizeof(uint64_t)) return false;
  uint64_t features = 0;
  for (size_t i = 0; i < sizeof(features); i++) features |= uint64_t{static_cast<const uint8_t *>(value)[i]} << (8 * i);
  return features & kLoaderFeatureRandomSeed;
}

// The table in force under SEED_TABLE_GUID, when it is one a writer keeping to the size bound could
// have made: its seed bytes are all inside the memory it claims. A larger one is not read, and not
// touched later either.
random_seed_table *usable_previous_table() {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = ST->ConfigurationTable[i];
    if (!(entry.VendorGuid == SEED_TABLE_GUID)) continue;
    auto *table = static_cast<random_seed_table *>(entry.VendorTable);
    return table && table->size <= kRandomSeedTableMaxSize ? table : nullptr;
  }
  return nullptr;
}

// The system token, or false when the refresh must end for want of it.
bool hash_system_token(sha256_ctx *hash, bool seeded) {
  void *data = nullptr;
  size_t size = 0;
  if (acquire_system_token(&data, &size) != EFI_SUCCESS) {
    if (!seeded) return false;
    hash_u64(hash, 0);
    return true;
  }
  SecretPool token(data, size);
  if (size < kRandomSeedSize && !seeded) return false;
  hash_sized(hash, token.get(), token.size());
  return true;
}

// The whole seed file into *content, hashed, then wiped. content keeps the zeroed buffer: its bytes
// are the zeros the file's tail is rewritten with.
bool hash_seed_file(sha256_ctx *hash, EFI_FILE_PROTOCOL *file, SecretPool *content) {
  EFI_FILE_INFO *raw_info;
  EFI_STATUS err = get_file_info(file, &raw_info);
  if (err != EFI_SUCCESS) {
    log_error(err, "Failed to get file info for random seed: %m");
    return false;
  }
  uint64_t file_size = raw_info->FileSize;
  free(raw_info);
  if (file_size < kRandomSeedSize) {
    log_error(EFI_INVALID_PARAMETER, "Random seed file is too short.");
    return false;
  }
  if (file_size > kRandomSeedFileMax) {
    log_error(EFI_INVALID_PARAMETER, "Random seed file is too large.");
    return false;
  }

  size_t size = file_size;
  content->reset(xmalloc(size), size);
  size_t got = 0;
  while (got < size) {
    UINTN n = size - got;
    err = file->Read(file, &n, content->get() + got);
    if (err != EFI_SUCCESS) {
      log_error(err, "Failed to read random seed file: %m");
      return false;
    }
    if (n == 0) break;
    ASSERT(n <= size - got);
    got += n;
  }
  if (got != size) {
    log_error(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
    return false;
  }

  hash_sized(hash, content->get(), size);
  memset(content->get(), 0, size);
  return true;
}

// The counter and the time tell this boot from the one before when everything else stayed the same.
bool hash_counter_and_time(sha256_ctx *hash, bool seeded) {
  uint64_t count = 0;
  EFI_STATUS err = BS->GetNextMonotonicCount(&count);
  if (err != EFI_SUCCESS) {
    if (!seeded) {
      log_error(err, "Failed to acquire UEFI monotonic counter: %m");
      return false;
    }
    count = 0;
  }
  hash_sized(hash, &count, sizeof(count));

  EFI_TIME now = {};
  if (RT->GetTime(&now, nullptr) == EFI_SUCCESS)
    hash_sized(hash, &now, sizeof(now));
  else
    hash_u64(hash, 0);
  return true;
}

bool write_seed_file(EFI_FILE_PROTOCOL *file, const void *data, size_t size) {
  UINTN n = size;
  EFI_STATUS err = file->Write(file, &n, data);
  if (err != EFI_SUCCESS) {
    log_error(err, "Failed to write random seed file: %m");
    return false;
  }
  if (n != size) {
    log_error(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
    return false;
  }
  err = file->Flush(file);
  if (err != EFI_SUCCESS) {
    log_error(err, "Failed to flush random seed file: %m");
    return false;
  }
  return true;
}

// The new seed in bytes 0-31, zeros after, the length kept. The tail goes first, so that a failure
// halfway leaves either the old seed or the new one in front of it.
bool rewrite_seed_file(EFI_FILE_PROTOCOL *file, const uint8_t seed[kRandomSeedSize], const SecretPool &zeros) {
  if (zeros.size() > kRandomSeedSize) {
    EFI_STATUS err = file->SetPosition(file, kRandomSeedSize);
    if (err != EFI_SUCCESS) {
      log_error(err, "Failed to seek to offset of random seed file: %m");
      return false;
    }
    if (!write_seed_file(file, zeros.get(), zeros.size() - kRandomSeedSize)) return false;
    err = file->SetPosition(file, 0);
    if (err != EFI_SUCCESS) {
      log_error(err, "Failed to seek to beginning of random seed file: %m");
      return false;
    }
  }
  return write_seed_file(file, seed, kRandomSeedSize);
}

// The new table goes in before the previous one is wiped and freed, so that a seed is in force at
// every moment. A table that could not be installed is wiped and freed here.
void install_seed_table(sha256_ctx *hash, const uint8_t key[kSha256DigestSize], random_seed_table *previous) {
  constexpr size_t kTableSize = sizeof(random_seed_table) + kRandomSeedSize;
  static_assert(kTableSize == 36);
  void *p;
  EFI_STATUS err = BS->AllocatePool(EfiACPIReclaimMemory, kTableSize, &p);
  if (err != EFI_SUCCESS) {
    log_error(err, "Failed to allocate EFI table for random seed: %m");
    return;
  }
  SecretPool owner(p, kTableSize);
  auto *table = static_cast<random_seed_table *>(p);
  table->size = kRandomSeedSize;
  derive_seed(hash, key, kTableSeedSuffix, table->seed);

  err = BS->InstallConfigurationTable(&SEED_TABLE_GUID, table);
  if (err != EFI_SUCCESS) {
    log_error(err, "Failed to install EFI table for random seed: %m");
    return;
  }
  owner.release();

  if (previous) {
    if (previous->size != 0) memset(previous->seed, 0, previous->size);
    previous->size = 0;
    free(previous);
  }
}

}  // namespace

EFI_STATUS acquire_rng(uint8_t buffer[kRandomSeedSize]) {
  ASSERT(buffer);
  EFI_RNG_PROTOCOL *rng;
  EFI_STATUS err = BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng));
  if (err != EFI_SUCCESS) return err;
  if (!rng) return EFI_NOT_FOUND;
  err = rng->GetRNG(rng, nullptr, kRandomSeedSize, buffer);
  if (err != EFI_SUCCESS && err != EFI_NOT_READY) log_warning(err, "Failed to acquire RNG data, proceeding without: %m");
  return err;
}

EFI_STATUS acquire_system_token(void **ret_token, size_t *ret_size) {
  ASSERT(ret_token);
  ASSERT(ret_size);
  void *data = nullptr;
  size_t size = 0;
  EFI_STATUS err = efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderSystemToken", &data, &size);
  if (err != EFI_SUCCESS) {
    if (err != EFI_NOT_FOUND) log_error(err, "Failed to read LoaderSystemToken EFI variable: %m");
    return err;
  }
  if (size == 0) {
    free(data);
    return log_error(EFI_BAD_BUFFER_SIZE, "System token too short, ignoring.");
  }
  *ret_token = data;
  *ret_size = size;
  return EFI_SUCCESS;
}

void process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
  ASSERT(root_dir);

  sha256_ctx hash;
  uint8_t rng[kRandomSeedSize];
  uint8_t key[kSha256DigestSize];
  uint8_t file_seed[kRandomSeedSize];
  EFI_FILE_PROTOCOL *file = nullptr;
  SecretPool content;
  ScopeExit wipe([&] {
    memset(&hash, 0, sizeof(hash));
    memset(rng, 0, sizeof(rng));
    memset(key, 0, sizeof(key));
    memset(file_seed, 0, sizeof(file_seed));
    if (file) file->Close(file);
  });

  sha256_init_ctx(&hash);
  sha256_process_bytes(kSeedLabel, sizeof(kSeedLabel) - 1, &hash);

  bool seeded = false;
  random_seed_table *previous = usable_previous_table();
  if (previous) {
    hash_sized(&hash, previous->seed, previous->size);
    seeded = previous->size >= kRandomSeedSize;
  } else
    hash_u64(&hash, 0);

  if (acquire_rng(rng) == EFI_SUCCESS) {
    seeded = true;
    hash_sized(&hash, rng, sizeof(rng));
  } else {
    // Under Secure Boot the token is as good as its variable store, which is not good enough alone.
    if (!seeded && secure_boot_is_on()) return;
    hash_u64(&hash, 0);
  }

  if (!hash_system_token(&hash, seeded)) return;

  EFI_STATUS err = root_dir->Open(root_dir, &file, kSeedFilePath, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (err != EFI_SUCCESS) {
    file = nullptr;
    if (err != EFI_NOT_FOUND && err != EFI_WRITE_PROTECTED) log_error(err, "Failed to open random seed file: %m");
    return;
  }

  if (!hash_seed_file(&hash, file, &content)) return;

  err = file->SetPosition(file, 0);
  if (err != EFI_SUCCESS) {
    log_error(err, "Failed to seek to beginning of random seed file: %m");
    return;
  }

  if (!hash_counter_and_time(&hash, seeded)) return;

  sha256_finish_ctx(&hash, key);
  derive_seed(&hash, key, kFileSeedSuffix, file_seed);
  if (!rewrite_seed_file(file, file_seed, content)) return;

  install_seed_table(&hash, key, previous);
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  ASSERT(loaded_image);
  if (!loaded_image->DeviceHandle) return;
  if (boot_manager_refreshed_seed()) return;

  EFI_HANDLE esp;
  if (!partition_open(&EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, loaded_image->DeviceHandle, &esp)) return;
  EFI_FILE_PROTOCOL *root;
  if (open_volume(esp, &root) != EFI_SUCCESS) return;
  process_random_seed(root);
  root->Close(root);
}

}  // namespace stub
