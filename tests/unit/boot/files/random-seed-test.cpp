// The random-seed refresh end to end, on a fake machine that booted the image from the ESP of a GPT
// disk: which sources are enough, the exact derivation of the file and table seeds, how the seed
// file is rewritten, the order of table replacement, every road that ends the refresh early, and
// that every pool block that held seed or token bytes is zeroed before it is freed.
#include "boot/files/random-seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/core/log.h"
#include "efi/tables/random-seed.h"
#include "efi/tables/variables.h"
#include "fake/storage/fake-block-io.h"
#include "fake/storage/fake-file-system.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/storage/fake-gpt.h"
#include "fundamental/sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVariableAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr char16_t kSeedPath[] = u"\\loader\\random-seed";

// Bytes that look random and differ from seed to seed, so that a copy of them is recognisable.
Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = 0x9E3779B9u * (seed + 1);
  for (uint8_t &byte : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

Bytes bytes_of(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return Bytes(b, b + n);
}

bool all_zero(const Bytes &b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

Bytes sha256(const Bytes &data) {
  stub::sha256_ctx ctx;
  stub::sha256_init_ctx(&ctx);
  stub::sha256_process_bytes(data.data(), data.size(), &ctx);
  Bytes out(stub::kSha256DigestSize);
  stub::sha256_finish_ctx(&ctx, out.data());
  return out;
}

Bytes u64_le(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// What goes into the key, in order; an empty value is one that was not obtained (its length 0 is
// hashed alone).
struct Sources {
  Bytes previous, rng, token, file;
  uint64_t count;
  Bytes time;
};

struct Seeds {
  Bytes file, table;
};

Seeds expected_seeds(const Sources &s) {
  const std::string label = "vantrel-boot random seed label v1";
  Bytes transcript(label.begin(), label.end());
  const Bytes count = u64_le(s.count);
  for (const Bytes *v : {&s.previous, &s.rng, &s.token, &s.file, &count, &s.time}) {
    Bytes n = u64_le(v->size());
    transcript.insert(transcript.end(), n.begin(), n.end());
    transcript.insert(transcript.end(), v->begin(), v->end());
  }
  Bytes key = sha256(transcript);
  Bytes k0 = key, k1 = key;
  k0.push_back(0x00);
  k1.push_back(0x01);
  return {sha256(k0), sha256(k1)};
}

struct FreedBlock {
  EFI_MEMORY_TYPE type;
  Bytes bytes;  // as they were when FreePool was called
};

uint64_t piece_at(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

class Bench;
Bench *live_bench = nullptr;

// A machine whose image was loaded from the ESP (entry 1 of the disk's GPT), with a writable file
// system on it, a monotonic counter, and watchers on FreePool, InstallConfigurationTable and
// GetVariable. Sources are added by the test.
class Bench {
 public:
  explicit Bench(uint32_t block_size = 512, uint64_t blocks = 4096) : disk(block_size, blocks) {
    live_bench = this;
    esp.writable = true;
    esp.install(disk.esp_handle);
    loaded_image.DeviceHandle = disk.esp_handle;
    original_install_ = fw.boot_services.InstallConfigurationTable;
    original_get_variable_ = fw.runtime_services.GetVariable;
    fw.boot_services.FreePool = free_pool;
    fw.boot_services.InstallConfigurationTable = install_configuration_table;
    fw.boot_services.GetNextMonotonicCount = next_monotonic_count;
    fw.boot_services.SetMem = set_mem;
    fw.runtime_services.GetVariable = get_variable;
  }
  ~Bench() { live_bench = nullptr; }
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;

  fake::Firmware fw;
  fake::GptDisk disk;
  fake::FileSystem esp;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};

  Bytes rng_bytes = random_bytes(32, 1);
  uint64_t count = 0x0123456789ABCDEF;
  EFI_STATUS count_status = EFI_SUCCESS;
  bool time_fails = false;
  std::optional<EFI_STATUS> install_status;
  std::optional<EFI_STATUS> token_read_status;  // GetVariable of LoaderSystemToken fails with it

  random_seed_table *previous = nullptr;
  Bytes previous_image;  // the previous table's bytes as the test made them

  std::vector<FreedBlock> freed;
  std::optional<FreedBlock> previous_freed;
  struct Install {
    void *table;
    bool previous_intact;  // the previous table still allocated and untouched at the call
    EFI_STATUS status;
  };
  std::vector<Install> installs;
  std::vector<std::string> events;  // "install" and "free previous", in order
  std::vector<UINTN> zero_fills;     // the size of every SetMem with 0

  void add_rng(EFI_STATUS status = EFI_SUCCESS) {
    fw.install_rng(rng_bytes, status);
    secrets_.push_back(rng_bytes);
  }
  void set_token(const Bytes &token) {
    fw.variables.set(u"LoaderSystemToken", LOADER_VARIABLE_GUID, kVariableAttributes, token);
    secrets_.push_back(token);
  }
  void set_secure_boot() { fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, kVariableAttributes, {1}); }
  void set_loader_features(const Bytes &value) {
    fw.variables.set(u"LoaderFeatures", LOADER_VARIABLE_GUID, kVariableAttributes, value);
  }
  // A table that an earlier boot component installed, with these seed bytes.
  void add_previous_table(const Bytes &seed) {
    void *p;
    ASSERT_EQ(fw.pool.allocate(EfiACPIReclaimMemory, sizeof(random_seed_table) + seed.size(), &p), EFI_SUCCESS);
    previous = static_cast<random_seed_table *>(p);
    previous->size = static_cast<uint32_t>(seed.size());
    if (!seed.empty()) std::memcpy(previous->seed, seed.data(), seed.size());
    previous_image = bytes_of(p, sizeof(random_seed_table) + seed.size());
    fw.configuration_tables.install(&SEED_TABLE_GUID, p);
    fw.publish_configuration_tables();
    secrets_.push_back(seed);
  }
  fake::FileNode &add_seed_file(const Bytes &content) {
    secrets_.push_back(content);
    return esp.add_file(kSeedPath, content);
  }
  fake::FileNode *seed_file() { return esp.find(kSeedPath); }
  Bytes time_bytes() const { return bytes_of(&fw.time, sizeof(fw.time)); }

  void run() { stub::refresh_random_seed(&loaded_image); }

  // The table a successful installation put in force, or nullptr.
  const random_seed_table *new_table() const {
    for (const Install &i : installs)
      if (i.status == EFI_SUCCESS) return static_cast<const random_seed_table *>(i.table);
    return nullptr;
  }
  bool previous_alive_and_intact() const {
    return previous && fw.pool.block(previous) && bytes_of(previous, previous_image.size()) == previous_image;
  }

  // No pool block was freed with a recognisable piece (8 bytes at a multiple of 8) of a seed or
  // token source in it, at any offset.
  void expect_secrets_wiped() const {
    std::map<uint64_t, size_t> pieces;  // piece to the secret it comes from
    for (size_t s = 0; s < secrets_.size(); s++)
      for (size_t at = 0; at + 8 <= secrets_[s].size(); at += 8) pieces[piece_at(secrets_[s].data() + at)] = s;
    for (const FreedBlock &b : freed)
      for (size_t at = 0; at + 8 <= b.bytes.size(); at++) {
        auto it = pieces.find(piece_at(b.bytes.data() + at));
        ASSERT_EQ(it, pieces.end()) << "secret " << it->second << " in a freed block of " << b.bytes.size()
                                    << " bytes, at " << at;
      }
  }

  // Frees what now belongs to the firmware (the tables), then expects nothing else left allocated
  // and every file handle closed.
  void expect_clean() {
    if (const random_seed_table *t = new_table()) fw.pool.free(const_cast<random_seed_table *>(t));
    if (previous && fw.pool.block(previous)) fw.pool.free(previous);
    EXPECT_EQ(fw.memory_problems(), "");
    EXPECT_EQ(esp.open_handles(), 0u);
    EXPECT_EQ(esp.uses_after_close, 0u);
  }

 private:
  static EFI_STATUS EFIAPI free_pool(void *p) {
    Bench &b = *live_bench;
    if (const fake::PoolBlock *block = b.fw.pool.block(p)) {
      b.freed.push_back({block->type, bytes_of(p, block->size)});
      if (p == b.previous) {
        b.events.push_back("free previous");
        b.previous_freed = b.freed.back();
      }
    }
    return b.fw.pool.free(p);
  }
  static EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
    Bench &b = *live_bench;
    if (!guid || !(*guid == SEED_TABLE_GUID)) return b.original_install_(guid, table);
    EFI_STATUS status = b.install_status ? *b.install_status : b.original_install_(guid, table);
    b.installs.push_back({table, b.previous_alive_and_intact(), status});
    b.events.push_back("install");
    return status;
  }
  static void EFIAPI set_mem(void *p, UINTN n, UINT8 value) {
    if (value == 0) live_bench->zero_fills.push_back(n);
    std::memset(p, value, n);
  }
  static EFI_STATUS EFIAPI next_monotonic_count(UINT64 *value) {
    Bench &b = *live_bench;
    if (b.count_status != EFI_SUCCESS) return b.count_status;
    *value = b.count;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                        void *data) {
    Bench &b = *live_bench;
    if (b.token_read_status && std::u16string(name) == u"LoaderSystemToken") return *b.token_read_status;
    return b.original_get_variable_(name, guid, attributes, size, data);
  }

  std::vector<Bytes> secrets_;
  decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) original_install_;
  decltype(EFI_RUNTIME_SERVICES::GetVariable) original_get_variable_;
};

EFI_STATUS EFIAPI failing_get_time(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return EFI_DEVICE_ERROR; }

// The file holds the new seed in front and zeros after, at its old length; the table holds the
// other seed, in a 36-byte EfiACPIReclaimMemory pool block.
void expect_refreshed_with(Bench &b, const Seeds &want, size_t file_size) {
  const fake::FileNode *file = b.seed_file();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->data.size(), file_size);
  EXPECT_EQ(Bytes(file->data.begin(), file->data.begin() + 32), want.file);
  EXPECT_TRUE(all_zero(Bytes(file->data.begin() + 32, file->data.end())));

  const random_seed_table *table = b.new_table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(b.fw.configuration_tables.find(SEED_TABLE_GUID), table);
  EXPECT_EQ(table->size, 32u);
  EXPECT_EQ(bytes_of(table->seed, 32), want.table);
  const fake::PoolBlock *block = b.fw.pool.block(table);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, EfiACPIReclaimMemory);
  EXPECT_EQ(block->size, 36u);
  EXPECT_NE(want.file, want.table);
}

// Nothing written, nothing installed, a previous table left as it was.
void expect_untouched(Bench &b, const Bytes &file_before) {
  if (const fake::FileNode *file = b.seed_file()) {
    EXPECT_EQ(file->data, file_before);
  }
  EXPECT_TRUE(b.esp.updates.empty());
  EXPECT_TRUE(b.installs.empty());
  if (b.previous) {
    EXPECT_TRUE(b.previous_alive_and_intact());
    EXPECT_EQ(b.fw.configuration_tables.find(SEED_TABLE_GUID), b.previous);
  }
}

TEST(RandomSeed, DerivesTheFileAndTableSeedsFromTheSourcesInOrder) {
  struct Case {
    const char *name;
    std::function<void(Bench &, Sources &)> setup;
    const char *message;  // the one message expected, or nullptr for none
  } cases[] = {
      {"every source",
       [](Bench &b, Sources &s) {
         s.previous = random_bytes(64, 2);
         b.add_previous_table(s.previous);
         b.add_rng();
         s.rng = b.rng_bytes;
         s.token = random_bytes(40, 3);
         b.set_token(s.token);
         s.file = random_bytes(512, 4);
       },
       nullptr},
      {"the token alone, and no clock",
       [](Bench &b, Sources &s) {
         s.token = random_bytes(32, 5);
         b.set_token(s.token);
         s.file = random_bytes(32, 6);
         b.time_fails = true;
       },
       nullptr},
      {"the RNG alone with a failing counter and a previous table over 512 bytes",
       [](Bench &b, Sources &s) {
         b.add_previous_table(random_bytes(600, 7));  // neither read nor counted
         b.add_rng();
         s.rng = b.rng_bytes;
         s.file = random_bytes(100, 8);
         b.count_status = EFI_DEVICE_ERROR;
       },
       nullptr},
      {"a previous table of 512 bytes, the most that counts",
       [](Bench &b, Sources &s) {
         s.previous = random_bytes(512, 9);
         b.add_previous_table(s.previous);
         s.file = random_bytes(64, 10);
       },
       nullptr},
      {"a short previous table, a generator not ready, and the token",
       [](Bench &b, Sources &s) {
         s.previous = random_bytes(16, 11);
         b.add_previous_table(s.previous);
         b.add_rng(EFI_NOT_READY);
         s.token = random_bytes(32, 12);
         b.set_token(s.token);
         s.file = random_bytes(32, 13);
       },
       nullptr},
      {"a failing generator is not used, whatever it wrote",
       [](Bench &b, Sources &s) {
         s.previous = random_bytes(32, 14);
         b.add_previous_table(s.previous);
         b.add_rng(EFI_DEVICE_ERROR);
         s.file = random_bytes(32, 15);
       },
       "Failed to acquire RNG data, proceeding without: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    Sources s;
    c.setup(b, s);
    b.add_seed_file(s.file);
    if (!b.time_fails) s.time = b.time_bytes();
    if (b.time_fails) b.fw.runtime_services.GetTime = failing_get_time;
    s.count = b.count_status == EFI_SUCCESS ? b.count : 0;

    b.run();
    expect_refreshed_with(b, expected_seeds(s), s.file.size());
    if (c.message) {
      EXPECT_NE(b.fw.console_utf8().find(c.message), std::string::npos) << b.fw.console_utf8();
      EXPECT_EQ(stub::log_count, 1u);
    } else
      EXPECT_EQ(b.fw.console_utf8(), "");

    // A previous table that counted is wiped and freed; one that did not is left as it was.
    if (b.previous && !s.previous.empty()) {
      ASSERT_TRUE(b.previous_freed);
      EXPECT_TRUE(all_zero(b.previous_freed->bytes));
    } else if (b.previous)
      EXPECT_TRUE(b.previous_alive_and_intact());
    b.expect_secrets_wiped();
    b.expect_clean();
  }
}

// What lives on the stack is wiped too: the hash context (which holds the tail of the input and
// the state from all of it), the RNG bytes, the key and the new file seed.
TEST(RandomSeed, WipesItsStackBuffers) {
  Bench b;
  // Pool buffers of other sizes, so that the 32-byte wipes are the stack's.
  b.add_previous_table(random_bytes(48, 16));
  b.add_rng();
  b.set_token(random_bytes(40, 17));
  b.add_seed_file(random_bytes(64, 18));
  b.run();
  ASSERT_NE(b.new_table(), nullptr);
  EXPECT_EQ(std::count(b.zero_fills.begin(), b.zero_fills.end(), sizeof(stub::sha256_ctx)), 1);
  // The RNG bytes, the key and the file seed.
  EXPECT_EQ(std::count(b.zero_fills.begin(), b.zero_fills.end(), 32u), 3);
  b.expect_secrets_wiped();
  b.expect_clean();
}

TEST(RandomSeed, RefreshesOnEverySectorSizeAndAlignment) {
  struct Geometry {
    uint32_t block_size;
    uint64_t blocks;
    uint32_t io_align;
  } geometries[] = {{512, 4096, 0}, {512, 4096, 4096}, {4096, 1024, 0}, {4096, 1024, 4096}};
  for (const Geometry &g : geometries) {
    SCOPED_TRACE(std::to_string(g.block_size) + "-byte sectors, IoAlign " + std::to_string(g.io_align));
    Bench b(g.block_size, g.blocks);
    b.disk.disk.media.IoAlign = g.io_align;
    b.add_rng();
    b.add_seed_file(random_bytes(4096, 20));
    b.run();
    EXPECT_NE(b.new_table(), nullptr);
    for (const fake::BlockReadCall &r : b.disk.disk.reads) EXPECT_EQ(r.status, EFI_SUCCESS) << r.lba;
    EXPECT_EQ(b.fw.console_utf8(), "");
    b.expect_secrets_wiped();
    b.expect_clean();
  }
}

// A previous table of at least 32 bytes or 32 RNG bytes are enough; without either a token of at
// least 32 bytes stands in, but not under Secure Boot.
TEST(RandomSeed, WhichSourcesAreEnough) {
  struct Case {
    bool secure_boot;
    bool rng;
    std::optional<size_t> previous, token;
    bool refreshed;
  } cases[] = {
      {false, false, {}, 32, true},
      {true, false, {}, 32, false},
      {false, false, {}, 31, false},
      {false, false, {}, {}, false},
      {true, true, {}, {}, true},
      {true, false, 32, {}, true},
      {true, false, 31, 64, false},
      {false, false, 31, 31, false},
      {false, false, 31, 32, true},
      {false, true, {}, 1, true},  // seeded already: a short token still goes in
      {false, false, 0, 32, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "secure boot " << c.secure_boot << ", rng " << c.rng << ", previous "
                                    << (c.previous ? std::to_string(*c.previous) : "none") << ", token "
                                    << (c.token ? std::to_string(*c.token) : "none"));
    Bench b;
    if (c.secure_boot) b.set_secure_boot();
    if (c.rng) b.add_rng();
    if (c.previous) b.add_previous_table(random_bytes(*c.previous, 30));
    if (c.token) b.set_token(random_bytes(*c.token, 31));
    const Bytes file = random_bytes(64, 32);
    b.add_seed_file(file);

    b.run();
    if (c.refreshed)
      EXPECT_NE(b.new_table(), nullptr);
    else
      expect_untouched(b, file);
    EXPECT_EQ(b.fw.console_utf8(), "");
    b.expect_secrets_wiped();
    b.expect_clean();
  }
}

TEST(RandomSeed, ABootManagerThatRefreshedTheSeedIsTrusted) {
  struct Case {
    const char *name;
    Bytes features;
    bool refreshed;
  } cases[] = {
      {"bit 6 of 8 bytes", {0x40, 0, 0, 0, 0, 0, 0, 0}, false},
      {"every bit", Bytes(8, 0xFF), false},
      {"every bit but 6", {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"bit 6 of 4 bytes", {0x40, 0, 0, 0}, true},
      {"bit 6 of 16 bytes", {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"bit 6 in the wrong byte order", {0, 0, 0, 0, 0, 0, 0, 0x40}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.set_loader_features(c.features);
    b.add_rng();
    const Bytes file = random_bytes(32, 40);
    b.add_seed_file(file);
    b.run();
    if (c.refreshed)
      EXPECT_NE(b.new_table(), nullptr);
    else {
      expect_untouched(b, file);
      EXPECT_TRUE(b.disk.disk.reads.empty());
    }
    b.expect_clean();
  }
}

// Every road that ends the refresh before the file is rewritten: the file and the table stay as
// they were. The machine has a 512-byte seed file and a token as its only source, so that the
// refresh would otherwise run.
TEST(RandomSeed, EndsBeforeChangingAnything) {
  struct Case {
    const char *name;
    std::function<void(Bench &)> setup;
    const char *message;  // nullptr: silent
  } cases[] = {
      {"no device", [](Bench &b) { b.loaded_image.DeviceHandle = nullptr; }, nullptr},
      {"no ESP on the disk",
       [](Bench &b) {
         b.disk.gpt.partitions.pop_back();
         fake::write_gpt(b.disk.disk, b.disk.gpt);
       },
       nullptr},
      {"no file system on the ESP", [](Bench &b) { b.fw.protocols.uninstall(b.disk.esp_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID); },
       nullptr},
      {"the volume cannot be opened", [](Bench &b) { b.esp.open_volume_status = EFI_MEDIA_CHANGED; }, nullptr},
      {"no seed file", [](Bench &b) { b.esp.root().children.clear(); }, nullptr},
      {"a read-only volume", [](Bench &b) { b.esp.writable = false; }, nullptr},
      {"a read-only seed file", [](Bench &b) { b.seed_file()->attribute = EFI_FILE_READ_ONLY; },
       "Failed to open random seed file: "},
      {"31 bytes", [](Bench &b) { b.seed_file()->data.resize(31); }, "Random seed file is too short."},
      {"32769 bytes", [](Bench &b) { b.seed_file()->data.resize(32769); }, "Random seed file is too large."},
      {"no file information", [](Bench &b) { b.seed_file()->info_status = EFI_DEVICE_ERROR; },
       "Failed to get file info for random seed: "},
      {"a failing read", [](Bench &b) { b.seed_file()->read_status = EFI_DEVICE_ERROR; },
       "Failed to read random seed file: "},
      {"a failing second read",
       [](Bench &b) {
         b.seed_file()->read_limit = 100;
         b.seed_file()->read_status = EFI_DEVICE_ERROR;
         b.seed_file()->read_fail_after = 1;
       },
       "Failed to read random seed file: "},
      {"a file shorter than recorded", [](Bench &b) { b.seed_file()->recorded_size = 600; },
       "Short read on random seed file."},
      {"no rewind", [](Bench &b) { b.seed_file()->set_position_status = EFI_DEVICE_ERROR; },
       "Failed to seek to beginning of random seed file: "},
      {"the token unreadable", [](Bench &b) { b.token_read_status = EFI_DEVICE_ERROR; },
       "Failed to read LoaderSystemToken EFI variable: "},
      {"an empty token", [](Bench &b) { b.set_token({}); }, "System token too short, ignoring."},
      {"no monotonic counter", [](Bench &b) { b.count_status = EFI_UNSUPPORTED; },
       "Failed to acquire UEFI monotonic counter: "},
      {"under Secure Boot a failing generator and the token",
       [](Bench &b) {
         b.set_secure_boot();
         b.add_rng(EFI_DEVICE_ERROR);
       },
       "Failed to acquire RNG data, proceeding without: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.set_token(random_bytes(32, 50));
    b.add_seed_file(random_bytes(512, 51));
    c.setup(b);
    const fake::FileNode *file = b.seed_file();
    const Bytes before = file ? file->data : Bytes{};

    b.run();
    expect_untouched(b, before);
    if (c.message) {
      EXPECT_NE(b.fw.console_utf8().find(c.message), std::string::npos) << b.fw.console_utf8();
      EXPECT_EQ(stub::log_count, 1u) << b.fw.console_utf8();
    } else
      EXPECT_EQ(b.fw.console_utf8(), "");
    b.expect_secrets_wiped();
    b.expect_clean();
  }
}

// The seed file is opened for reading and writing, its tail zeroed and flushed first, then the new
// seed written at offset 0 and flushed; its length never changes.
TEST(RandomSeed, RewritesTheTailFirstAndKeepsTheLength) {
  using U = fake::FileUpdate;
  for (size_t size : {size_t{32}, size_t{33}, size_t{512}, size_t{32768}}) {
    SCOPED_TRACE(size);
    Bench b;
    b.add_rng();
    b.add_seed_file(random_bytes(size, 60));
    b.run();

    ASSERT_EQ(b.esp.opens.size(), 1u);
    EXPECT_EQ(b.esp.opens[0], kSeedPath);
    EXPECT_EQ(b.esp.open_modes[0], EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);

    struct Step {
      U::Kind kind;
      uint64_t position;
      size_t size;
    };
    std::vector<Step> want;
    if (size > 32) want = {{U::kWrite, 32, size - 32}, {U::kFlush, 0, 0}};
    want.push_back({U::kWrite, 0, 32});
    want.push_back({U::kFlush, 32, 0});
    ASSERT_EQ(b.esp.updates.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      const U &u = b.esp.updates[i];
      EXPECT_EQ(u.kind, want[i].kind) << i;
      EXPECT_EQ(u.status, EFI_SUCCESS) << i;
      if (u.kind != U::kWrite) continue;
      EXPECT_EQ(u.position, want[i].position) << i;
      EXPECT_EQ(u.data.size(), want[i].size) << i;
      if (u.position == 32) EXPECT_TRUE(all_zero(u.data)) << i;
    }
    EXPECT_EQ(b.seed_file()->data.size(), size);
    EXPECT_EQ(bytes_of(b.seed_file()->data.data(), 32), bytes_of(b.esp.updates[want.size() - 2].data.data(), 32));
    b.expect_secrets_wiped();
    b.expect_clean();
  }
}

// Failures while the file is rewritten: the refresh ends there, no table is installed, and the file
// holds the old seed or the new one in front of a tail that may already be zero.
TEST(RandomSeed, RewriteFailures) {
  enum Front { kOld, kNew };
  struct Case {
    const char *name;
    std::function<void(fake::FileNode &)> fault;
    const char *message;
    Front front;
    bool tail_zeroed;
  } cases[] = {
      {"the tail write fails", [](fake::FileNode &f) { f.write_status = EFI_VOLUME_FULL; },
       "Failed to write random seed file: ", kOld, false},
      {"the tail write is short", [](fake::FileNode &f) { f.write_limit = 100; }, "Short write on random seed file.",
       kOld, false},
      {"the tail flush fails", [](fake::FileNode &f) { f.flush_status = EFI_DEVICE_ERROR; },
       "Failed to flush random seed file: ", kOld, true},
      {"the seek to the tail fails",
       [](fake::FileNode &f) {
         f.set_position_status = EFI_DEVICE_ERROR;
         f.set_position_fail_after = 1;
       },
       "Failed to seek to offset of random seed file: ", kOld, false},
      {"the seek back fails",
       [](fake::FileNode &f) {
         f.set_position_status = EFI_DEVICE_ERROR;
         f.set_position_fail_after = 2;
       },
       "Failed to seek to beginning of random seed file: ", kOld, true},
      {"the seed write fails",
       [](fake::FileNode &f) {
         f.write_status = EFI_DEVICE_ERROR;
         f.write_fail_after = 1;
       },
       "Failed to write random seed file: ", kOld, true},
      {"the last flush fails",
       [](fake::FileNode &f) {
         f.flush_status = EFI_DEVICE_ERROR;
         f.flush_fail_after = 1;
       },
       "Failed to flush random seed file: ", kNew, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.add_previous_table(random_bytes(32, 70));
    b.add_rng();
    const Bytes old = random_bytes(512, 71);
    c.fault(b.add_seed_file(old));

    b.run();
    EXPECT_NE(b.fw.console_utf8().find(c.message), std::string::npos) << b.fw.console_utf8();
    EXPECT_EQ(stub::log_count, 1u) << b.fw.console_utf8();
    EXPECT_TRUE(b.installs.empty());
    EXPECT_TRUE(b.previous_alive_and_intact());

    const Bytes &now = b.seed_file()->data;
    ASSERT_EQ(now.size(), old.size());
    if (c.front == kOld)
      EXPECT_EQ(Bytes(now.begin(), now.begin() + 32), Bytes(old.begin(), old.begin() + 32));
    else
      EXPECT_NE(Bytes(now.begin(), now.begin() + 32), Bytes(old.begin(), old.begin() + 32));
    if (c.tail_zeroed) EXPECT_TRUE(all_zero(Bytes(now.begin() + 32, now.end())));
    b.expect_secrets_wiped();
    b.expect_clean();
  }
}

TEST(RandomSeed, InstallsTheNewTableBeforeWipingAndFreeingTheOld) {
  Bench b;
  b.add_previous_table(random_bytes(64, 80));
  b.add_rng();
  b.add_seed_file(random_bytes(32, 81));
  b.run();

  ASSERT_EQ(b.installs.size(), 1u);
  EXPECT_TRUE(b.installs[0].previous_intact);
  EXPECT_EQ(b.events, (std::vector<std::string>{"install", "free previous"}));
  // Freed with its size and all 64 seed bytes zero.
  ASSERT_TRUE(b.previous_freed);
  EXPECT_EQ(b.previous_freed->type, EfiACPIReclaimMemory);
  EXPECT_EQ(b.previous_freed->bytes, Bytes(4 + 64, 0));
  EXPECT_EQ(b.new_table()->size, 32u);
  b.expect_clean();
}

// The file has the new seed by then; the table in force stays the previous one, and a new table
// that was not installed is zeroed before it is freed.
TEST(RandomSeed, TableFailuresLeaveThePreviousTableInForce) {
  struct Case {
    const char *name;
    std::function<void(Bench &)> fault;
    const char *message;
    bool new_table_freed;
  } cases[] = {
      {"no pool for the table",
       [](Bench &b) {
         b.fw.pool.fail_when([](const fake::PoolRequest &r) { return r.type == EfiACPIReclaimMemory; });
       },
       "Failed to allocate EFI table for random seed: ", false},
      {"the firmware refuses the table", [](Bench &b) { b.install_status = EFI_OUT_OF_RESOURCES; },
       "Failed to install EFI table for random seed: ", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.add_previous_table(random_bytes(48, 90));
    b.add_rng();
    const Bytes old = random_bytes(64, 91);
    b.add_seed_file(old);
    c.fault(b);

    b.run();
    EXPECT_NE(b.fw.console_utf8().find(c.message), std::string::npos) << b.fw.console_utf8();
    EXPECT_EQ(stub::log_count, 1u);
    EXPECT_NE(b.seed_file()->data, old);
    EXPECT_TRUE(b.previous_alive_and_intact());
    EXPECT_EQ(b.fw.configuration_tables.find(SEED_TABLE_GUID), b.previous);

    size_t freed_tables = 0;
    for (const FreedBlock &f : b.freed)
      if (f.type == EfiACPIReclaimMemory) {
        EXPECT_EQ(f.bytes, Bytes(36, 0));
        freed_tables++;
      }
    EXPECT_EQ(freed_tables, c.new_table_freed ? 1u : 0u);
    b.fw.pool.stop_failing();
    b.expect_secrets_wiped();
    b.expect_clean();
  }
}

// The writable volume of the fake file system that the tests above stand on: write access only
// where the volume and the handle allow it, writes that grow the file, and the updates logged.
TEST(RandomSeedVolume, KeepsTheFileProtocolRulesForWriting) {
  fake::Firmware fw;
  fake::FileSystem fs;
  fs.add_file(u"\\loader\\random-seed", Bytes(4, 7));
  fs.add_file(u"\\locked", "x").attribute = EFI_FILE_READ_ONLY;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = fs.protocol();
  EFI_FILE_PROTOCOL *root;
  ASSERT_EQ(volume->OpenVolume(volume, &root), EFI_SUCCESS);
  constexpr UINT64 kRw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  EFI_FILE_PROTOCOL *f = nullptr;

  // Read-only until the test says otherwise, as before.
  EXPECT_EQ(root->Open(root, &f, u"\\loader\\random-seed", kRw, 0), EFI_WRITE_PROTECTED);
  ASSERT_EQ(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  UINTN n = 1;
  EXPECT_EQ(f->Write(f, &n, "z"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);  // and closed
  EXPECT_TRUE(fs.updates.empty());

  fs.writable = true;
  EXPECT_EQ(root->Open(root, &f, u"\\locked", kRw, 0), EFI_ACCESS_DENIED);
  EXPECT_EQ(root->Open(root, &f, u"\\missing", kRw, 0), EFI_NOT_FOUND);
  EXPECT_EQ(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);

  // A handle opened for reading changes nothing, on a writable volume too.
  ASSERT_EQ(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(f->Write(f, &n, "z"), EFI_ACCESS_DENIED);
  EXPECT_EQ(f->Flush(f), EFI_ACCESS_DENIED);
  f->Close(f);

  ASSERT_EQ(root->Open(root, &f, u"\\loader\\random-seed", kRw, 0), EFI_SUCCESS);
  ASSERT_EQ(f->SetPosition(f, 6), EFI_SUCCESS);
  n = 2;
  EXPECT_EQ(f->Write(f, &n, "ab"), EFI_SUCCESS);
  EXPECT_EQ(f->Flush(f), EFI_SUCCESS);
  EXPECT_EQ(fs.find(u"\\loader\\random-seed")->data, (Bytes{7, 7, 7, 7, 0, 0, 'a', 'b'}));
  UINT64 position = 0;
  EXPECT_EQ(f->GetPosition(f, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 8u);

  // SetInfo changes the size; the name stays.
  EFI_FILE_INFO *info = nullptr;
  UINTN info_size = 0;
  ASSERT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &info_size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> info_buffer(info_size);
  info = reinterpret_cast<EFI_FILE_INFO *>(info_buffer.data());
  ASSERT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &info_size, info), EFI_SUCCESS);
  info->FileSize = 3;
  EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info_size, info), EFI_SUCCESS);
  EXPECT_EQ(fs.find(u"\\loader\\random-seed")->data, (Bytes{7, 7, 7}));
  info->FileName[0] = u'R';
  EXPECT_EQ(f->SetInfo(f, &EFI_FILE_INFO_ID, info_size, info), EFI_ACCESS_DENIED);

  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_EQ(fs.find(u"\\loader\\random-seed"), nullptr);

  // Creating needs the directory to exist.
  EXPECT_EQ(root->Open(root, &f, u"\\nowhere\\new", kRw | EFI_FILE_MODE_CREATE, 0), EFI_NOT_FOUND);
  ASSERT_EQ(root->Open(root, &f, u"\\loader\\new", kRw | EFI_FILE_MODE_CREATE, 0), EFI_SUCCESS);
  ASSERT_NE(fs.find(u"\\loader\\new"), nullptr);
  f->Close(f);
  root->Close(root);

  using U = fake::FileUpdate;
  std::vector<std::pair<U::Kind, EFI_STATUS>> log;
  for (const U &u : fs.updates) log.emplace_back(u.kind, u.status);
  EXPECT_EQ(log, (std::vector<std::pair<U::Kind, EFI_STATUS>>{{U::kWrite, EFI_ACCESS_DENIED},
                                                               {U::kFlush, EFI_ACCESS_DENIED},
                                                               {U::kWrite, EFI_SUCCESS},
                                                               {U::kFlush, EFI_SUCCESS},
                                                               {U::kSetInfo, EFI_SUCCESS},
                                                               {U::kSetInfo, EFI_ACCESS_DENIED},
                                                               {U::kDelete, EFI_SUCCESS}}));
  EXPECT_EQ(fs.open_handles(), 0u);
  EXPECT_EQ(fs.uses_after_close, 0u);
}

TEST(RandomSeed, AcquireRng) {
  struct Case {
    const char *name;
    std::optional<EFI_STATUS> protocol;  // none: no RNG protocol
    EFI_STATUS want;
    bool warns;
  } cases[] = {
      {"no protocol", {}, EFI_NOT_FOUND, false},
      {"32 bytes", EFI_SUCCESS, EFI_SUCCESS, false},
      {"not ready", EFI_NOT_READY, EFI_NOT_READY, false},
      {"device error", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true},
      {"unsupported", EFI_UNSUPPORTED, EFI_UNSUPPORTED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    fake::Rng *rng = nullptr;
    if (c.protocol) rng = &fw.install_rng(random_bytes(32, 100), *c.protocol);
    uint8_t buffer[32] = {};
    EXPECT_EQ(stub::acquire_rng(buffer), c.want);
    if (rng) {
      EXPECT_EQ(rng->requests, std::vector<UINTN>{32});
      EXPECT_EQ(rng->default_algorithm, std::vector<bool>{true});
    }
    if (c.want == EFI_SUCCESS) EXPECT_EQ(bytes_of(buffer, 32), random_bytes(32, 100));
    EXPECT_EQ(fw.console_utf8().find("Failed to acquire RNG data, proceeding without: ") != std::string::npos,
              c.warns);
  }
  // A firmware that hands out a NULL interface has no generator either.
  fake::Firmware fw;
  fw.protocols.install(nullptr, EFI_RNG_PROTOCOL_GUID, nullptr);
  uint8_t buffer[32];
  EXPECT_EQ(stub::acquire_rng(buffer), EFI_NOT_FOUND);
  EXPECT_EQ(fw.console_utf8(), "");
}

}  // namespace
