// The random-seed table of the EFI entry stub: which sources it takes in and in what order, what
// happens to the RandomSeed variable and to an earlier loader's table, and that seed bytes never
// stay behind in freed memory.
#include "efi-entry/tables/random-seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efi-entry/globals.h"
#include "efi/protocols.h"
#include "efi/tables/random-seed.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using namespace efi_stub_test;

constexpr uint8_t kRngByte = 0x11;
constexpr uint8_t kVariableByte = 0x22;
constexpr uint8_t kPreviousByte = 0x33;
constexpr UINT32 kStoredAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

const std::string kFailedToObtain = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string kRetaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class RandomSeedTest : public StubTest {
 public:
  RandomSeedTest() { fw.pool.keep_freed_contents = true; }

  fake::Rng &rng() { return fw.install_rng(Bytes(32, kRngByte)); }
  void variable(size_t size) { fw.variables.set(u"RandomSeed", SEED_TABLE_GUID, kStoredAttributes, Bytes(size, kVariableByte)); }
  // An earlier loader's table: its pool block and the configuration-table entry.
  random_seed_table *previous(UINT32 size) {
    void *block = nullptr;
    EXPECT_EQ(fw.pool.allocate(EfiACPIReclaimMemory, 4 + size, &block), EFI_SUCCESS);
    auto *t = static_cast<random_seed_table *>(block);
    t->size = size;
    std::memset(t->seed, kPreviousByte, size);
    fw.configuration_tables.install(&SEED_TABLE_GUID, t);
    fw.publish_configuration_tables();
    return t;
  }

  const random_seed_table *installed() const {
    return static_cast<const random_seed_table *>(fw.configuration_tables.find(SEED_TABLE_GUID));
  }
  Bytes installed_seed() const {
    const random_seed_table *t = installed();
    return t ? Bytes(t->seed, t->seed + t->size) : Bytes{};
  }
  bool variable_deleted() const {
    return fw.variables.get(u"RandomSeed", SEED_TABLE_GUID) == nullptr && !fw.variables.set_calls.empty() &&
           fw.variables.set_calls.back().name == u"RandomSeed" && fw.variables.set_calls.back().attributes == 0 &&
           fw.variables.set_calls.back().data.empty();
  }
  // The freed block that was at p, or null.
  const fake::FreedBlock *freed(const void *p) const {
    for (const fake::FreedBlock &b : fw.pool.freed)
      if (b.address == p) return &b;
    return nullptr;
  }
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool all_zero(const Bytes &b) {
  for (uint8_t v : b)
    if (v != 0) return false;
  return true;
}

// Every subset of the three sources: the table holds what there was, RNG first, then the variable,
// then an earlier table of at most 512 bytes; a larger earlier table is not taken in and stays.
TEST_F(RandomSeedTest, EachSubsetOfTheSources) {
  struct Case {
    bool rng;
    size_t variable;  // 0: none
    UINT32 previous;  // 0: none
  };
  const Case cases[] = {
      {false, 0, 0},  {true, 0, 0},   {false, 64, 0},  {true, 64, 0},  {false, 0, 32},   {true, 0, 32},
      {false, 64, 32}, {true, 64, 32}, {true, 0, 512}, {true, 0, 600}, {false, 64, 600}, {false, 0, 600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "rng " << c.rng << ", variable " << c.variable << ", previous " << c.previous);
    fake::Firmware fw;
    fw.pool.keep_freed_contents = true;
    efi_stub::stub_system_table = &fw.system_table;
    if (c.rng) fw.install_rng(Bytes(32, kRngByte));
    if (c.variable) fw.variables.set(u"RandomSeed", SEED_TABLE_GUID, kStoredAttributes, Bytes(c.variable, kVariableByte));
    random_seed_table *old = nullptr;
    if (c.previous) {
      void *block = nullptr;
      ASSERT_EQ(fw.pool.allocate(EfiACPIReclaimMemory, 4 + c.previous, &block), EFI_SUCCESS);
      old = static_cast<random_seed_table *>(block);
      old->size = c.previous;
      std::memset(old->seed, kPreviousByte, c.previous);
      fw.configuration_tables.install(&SEED_TABLE_GUID, old);
      fw.publish_configuration_tables();
    }

    EFI_STATUS status = efi_stub::efi_publish_random_seed();
    auto *table = static_cast<const random_seed_table *>(fw.configuration_tables.find(SEED_TABLE_GUID));
    bool counted = c.previous != 0 && c.previous <= 512;

    if (!c.rng && c.variable == 0) {
      // Nothing new: the earlier table, if any, stays in force untouched, nothing is printed.
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(table, old);
      EXPECT_EQ(fw.pool.requests.size(), c.previous ? 1u : 0u);
      EXPECT_EQ(fw.console_utf8(), "");
      if (old) EXPECT_EQ(old->seed[0], kPreviousByte);
      continue;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table, old);
    Bytes expected = concat({c.rng ? Bytes(32, kRngByte) : Bytes{}, Bytes(c.variable, kVariableByte),
                             counted ? Bytes(c.previous, kPreviousByte) : Bytes{}});
    EXPECT_EQ(Bytes(table->seed, table->seed + table->size), expected);
    const fake::PoolBlock *block = fw.pool.block(table);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    EXPECT_EQ(block->size, 4 + (c.rng ? 32 : 0) + c.variable + (counted ? c.previous : 0));
    if (c.variable) {
      EXPECT_EQ(fw.variables.get(u"RandomSeed", SEED_TABLE_GUID), nullptr);
      ASSERT_EQ(fw.variables.set_calls.size(), 1u);
      EXPECT_EQ(fw.variables.set_calls[0].attributes, 0u);
      EXPECT_TRUE(fw.variables.set_calls[0].data.empty());
    }
    if (old) {
      const fake::FreedBlock *gone = nullptr;
      for (const fake::FreedBlock &b : fw.pool.freed)
        if (b.address == old) gone = &b;
      if (counted) {
        // Wiped, then freed.
        ASSERT_NE(gone, nullptr);
        EXPECT_TRUE(all_zero(Bytes(gone->bytes.begin() + 4, gone->bytes.end())));
      } else {
        EXPECT_EQ(gone, nullptr);
        EXPECT_NE(fw.pool.block(old), nullptr);
        EXPECT_EQ(old->seed[c.previous - 1], kPreviousByte);
      }
    }
    EXPECT_EQ(fw.console_utf8(), "");
  }
  efi_stub::stub_system_table = &fw.system_table;
}

// At the moment the earlier table goes, the new one is already in force.
const void *old_table_at_free = nullptr;
const void *table_in_force_at_free = nullptr;
EFI_STATUS(EFIAPI *real_free_pool)(void *) = nullptr;
EFI_STATUS EFIAPI watching_free_pool(void *p) {
  if (p == old_table_at_free) table_in_force_at_free = fake::current().configuration_tables.find(SEED_TABLE_GUID);
  return real_free_pool(p);
}

TEST_F(RandomSeedTest, NewTableIsInForceBeforeTheOldOneIsFreed) {
  rng();
  old_table_at_free = previous(32);
  table_in_force_at_free = old_table_at_free;
  real_free_pool = fw.boot_services.FreePool;
  fw.boot_services.FreePool = watching_free_pool;
  EXPECT_EQ(efi_stub::efi_publish_random_seed(), EFI_SUCCESS);
  fw.boot_services.FreePool = real_free_pool;
  EXPECT_NE(freed(old_table_at_free), nullptr);
  EXPECT_EQ(table_in_force_at_free, installed());
}

TEST_F(RandomSeedTest, RawAlgorithmFirstThenTheDefault) {
  struct Case {
    std::optional<EFI_STATUS> raw;  // what the raw request answers (nullopt: it works)
    std::vector<bool> raw_calls;    // which calls asked for the raw algorithm
    size_t rng_bytes;
  };
  const Case cases[] = {
      {std::nullopt, {true}, 32},
      // Refused as unsupported: the default algorithm fills the 32 bytes instead.
      {EFI_UNSUPPORTED, {true, false}, 32},
      // Any other failure leaves the RNG part empty; the variable starts the seed.
      {EFI_DEVICE_ERROR, {true}, 0},
  };
  for (const Case &c : cases) {
    fake::Firmware fw;
    efi_stub::stub_system_table = &fw.system_table;
    fake::Rng &r = fw.install_rng(Bytes(32, kRngByte));
    r.raw_status = c.raw;
    fw.variables.set(u"RandomSeed", SEED_TABLE_GUID, kStoredAttributes, Bytes(16, kVariableByte));
    EXPECT_EQ(efi_stub::efi_publish_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(r.raw_algorithm, c.raw_calls);
    EXPECT_EQ(r.requests, std::vector<UINTN>(c.raw_calls.size(), 32));
    auto *t = static_cast<const random_seed_table *>(fw.configuration_tables.find(SEED_TABLE_GUID));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Bytes(t->seed, t->seed + t->size), concat({Bytes(c.rng_bytes, kRngByte), Bytes(16, kVariableByte)}));
  }
  efi_stub::stub_system_table = &fw.system_table;
}

TEST_F(RandomSeedTest, NothingObtainedWipesAndFreesTheNewBuffer) {
  fake::Rng &r = rng();
  r.status = EFI_DEVICE_ERROR;  // and it wrote its bytes all the same
  random_seed_table *old = previous(600);
  EXPECT_EQ(efi_stub::efi_publish_random_seed(), EFI_DEVICE_ERROR);
  EXPECT_EQ(installed(), old);
  ASSERT_EQ(fw.pool.freed.size(), 1u);
  EXPECT_EQ(fw.pool.freed[0].bytes.size(), 4u + 32u);
  EXPECT_TRUE(all_zero(fw.pool.freed[0].bytes));
  EXPECT_EQ(console(), kFailedToObtain + kRetaining);
}

TEST_F(RandomSeedTest, RefusedInstallationKeepsTheOldTableAndWipesTheNew) {
  rng();
  variable(8);
  random_seed_table *old = previous(32);
  fw.configuration_tables.install_status = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(efi_stub::efi_publish_random_seed(), EFI_OUT_OF_RESOURCES);
  fw.configuration_tables.install_status.reset();
  EXPECT_EQ(installed(), old);
  EXPECT_EQ(old->size, 32u);
  EXPECT_EQ(old->seed[31], kPreviousByte);
  // Only the new buffer, which held the old bytes too, was freed: wiped.
  ASSERT_EQ(fw.pool.freed.size(), 1u);
  EXPECT_EQ(fw.pool.freed[0].bytes.size(), 4u + 32u + 8u + 32u);
  EXPECT_TRUE(all_zero(fw.pool.freed[0].bytes));
  EXPECT_EQ(console(), kFailedToObtain + kRetaining);
  EXPECT_TRUE(variable_deleted());  // the variable was taken before
}

TEST_F(RandomSeedTest, FailedAllocationKeepsEverything) {
  rng();
  variable(8);
  struct Case {
    bool previous;
    std::string messages;
  };
  const Case cases[] = {{false, "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"},
                        {true, "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n" + kRetaining}};
  for (const Case &c : cases) {
    if (c.previous) previous(16);
    fw.console.writes.clear();
    fw.pool.fail_next(1);
    EXPECT_EQ(efi_stub::efi_publish_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), c.messages);
    EXPECT_NE(fw.variables.get(u"RandomSeed", SEED_TABLE_GUID), nullptr);
  }
}

// A variable that cannot be deleted would hand the same seed to the next boot: its bytes are
// wiped and not used; the RNG bytes still count.
TEST_F(RandomSeedTest, VariableThatStaysIsNotUsed) {
  rng();
  variable(64);
  fw.variables.set_status = EFI_WRITE_PROTECTED;
  EXPECT_EQ(efi_stub::efi_publish_random_seed(), EFI_SUCCESS);
  const random_seed_table *t = installed();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(installed_seed(), Bytes(32, kRngByte));
  EXPECT_TRUE(all_zero(Bytes(t->seed + 32, t->seed + 32 + 64)));  // the rest of the allocation
  EXPECT_EQ(console(), "");

  // Without the RNG nothing is left, and the delete's status is the result.
  fake::Firmware other;
  efi_stub::stub_system_table = &other.system_table;
  other.variables.set(u"RandomSeed", SEED_TABLE_GUID, kStoredAttributes, Bytes(64, kVariableByte));
  other.variables.set_status = EFI_WRITE_PROTECTED;
  EXPECT_EQ(efi_stub::efi_publish_random_seed(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(other.configuration_tables.find(SEED_TABLE_GUID), nullptr);
  EXPECT_EQ(other.console_utf8(), kFailedToObtain);
  efi_stub::stub_system_table = &fw.system_table;
}

}  // namespace
