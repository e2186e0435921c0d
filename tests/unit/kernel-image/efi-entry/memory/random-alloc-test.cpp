// The randomised physical allocation and the firmware random-bytes read.
#include "efi-entry/memory/random-alloc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-entry/random.h"
#include "kernel-image/efi-entry/fixtures/memory-map-fixture.h"

namespace efi_test {
namespace {

// Checks how a 32-bit random value is turned into the physical address of an allocation, and how
// random bytes are read from the firmware. A table of memory maps lists the expected slots in
// walking order; random_for finds the random value that should choose a given slot, and the
// request recorded by the fake firmware is compared with it. A second table covers failures, where
// the output address has to stay as it was and the map's copy has to be released. The last tests
// install a fake random source and look at the bytes, the request size and the returned status.
constexpr uint64_t kNoLimit = ~uint64_t{0};
// Not page-aligned, so it cannot equal a slot; finding it after a call means the output was left
// unwritten.
constexpr uint64_t kSentinel = 0x5E5E5E5E;
constexpr uint64_t SP = 0x40000;
constexpr uint64_t kReliable = 0x10000;
constexpr uint64_t kHotPlug = 0x100000;

// The smallest random value whose target, (total * random) >> 32, is k.
uint32_t random_for(uint64_t k, uint64_t total) {
  // Rounding the quotient up gives the first random value that reaches k. For k = 1 of 3 it is
  // 0x55555556, since 3 * 0x55555556 = 0x100000002, while 0x55555555 still yields 0. The total
  // must be nonzero and k below it: at k = total the quotient is 2^32, which the cast would cut to
  // 0.
  const unsigned __int128 wanted = static_cast<unsigned __int128>(k) << 32;
  return static_cast<uint32_t>((wanted + total - 1) / total);
}

EFI_MEMORY_DESCRIPTOR conv(uint64_t start, uint64_t bytes, uint64_t attribute = 0) {
  return descriptor(EfiConventionalMemory, start, bytes, attribute);
}

struct Case {
  const char *what;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  // highest is the last byte a region may occupy, not the first one beyond it: with 0xFFFFFFFF, a
  // 512 MiB region may start at 3.5 GiB and end flush with 4 GiB.
  uint64_t size, alignment, lowest, highest;
  bool nosoftreserve;
  std::vector<uint64_t> slots;  // every slot in the order the random value walks them
};

std::vector<uint64_t> range(uint64_t first, uint64_t last, uint64_t step) {
  std::vector<uint64_t> out;
  // The bound is inclusive because last is itself a slot: 16 to 20 MiB in steps of 2 MiB gives
  // three. A step of 0 would loop forever.
  for (uint64_t a = first; a <= last; a += step) out.push_back(a);
  return out;
}

std::vector<uint64_t> join(std::vector<uint64_t> a, const std::vector<uint64_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RandomSlot, EverySlotIsReachableAndNothingElse) {
  // A descriptor's last slot is its end less the size, rounded down to the alignment: 16 to 80 MiB
  // with a 20 MiB kernel gives starts up to 60 MiB. In the map-order case, 33 to 40 MiB gives 34
  // and 36 MiB, while 8 to 16 MiB gives none because it lies below the lowest address.
  const Case cases[] = {
      {"one descriptor of 64 MiB, a 20 MiB kernel", {conv(16 * MiB, 64 * MiB)}, 20 * MiB, 2 * MiB, 16 * MiB, kNoLimit,
       false, range(16 * MiB, 60 * MiB, 2 * MiB)},
      {"a descriptor starting below the lowest address", {conv(0, 64 * MiB)}, 20 * MiB, 2 * MiB, 16 * MiB, kNoLimit,
       false, range(16 * MiB, 44 * MiB, 2 * MiB)},
      {"several descriptors in map order",
       {conv(16 * MiB, 8 * MiB), descriptor(EfiLoaderData, 24 * MiB, 8 * MiB), conv(33 * MiB, 7 * MiB),
        descriptor(EfiBootServicesData, 48 * MiB, 16 * MiB), conv(100 * MiB, 4 * MiB), conv(8 * MiB, 8 * MiB)},
       4 * MiB, 2 * MiB, 16 * MiB, kNoLimit, false,
       join(join(range(16 * MiB, 20 * MiB, 2 * MiB), range(34 * MiB, 36 * MiB, 2 * MiB)), {100 * MiB})},
      {"an unaligned start moves up", {conv(17 * MiB + 4096, 8 * MiB)}, 4 * MiB, 2 * MiB, 16 * MiB, kNoLimit, false,
       range(18 * MiB, 20 * MiB, 2 * MiB)},
      {"more-reliable memory only, once it has a slot",
       {conv(16 * MiB, 64 * MiB), conv(128 * MiB, 6 * MiB, kReliable), conv(256 * MiB, 64 * MiB)}, 4 * MiB, 2 * MiB,
       16 * MiB, kNoLimit, false, range(128 * MiB, 130 * MiB, 2 * MiB)},
      {"more-reliable memory without a slot is no restriction",
       {conv(16 * MiB, 2 * MiB, kReliable), conv(32 * MiB, 4 * MiB)}, 4 * MiB, 2 * MiB, 16 * MiB, kNoLimit, false,
       {32 * MiB}},
      {"specific-purpose memory stays out", {conv(16 * MiB, 16 * MiB, SP), conv(64 * MiB, 4 * MiB)}, 4 * MiB,
       2 * MiB, 16 * MiB, kNoLimit, false, {64 * MiB}},
      {"specific-purpose memory with nosoftreserve", {conv(16 * MiB, 6 * MiB, SP), conv(64 * MiB, 4 * MiB)},
       4 * MiB, 2 * MiB, 16 * MiB, kNoLimit, true, {16 * MiB, 18 * MiB, 64 * MiB}},
      {"hot-pluggable memory never takes part", {conv(16 * MiB, 16 * MiB, kHotPlug), conv(64 * MiB, 4 * MiB)},
       4 * MiB, 2 * MiB, 16 * MiB, kNoLimit, true, {64 * MiB}},
      {"nothing ends above the highest address", {conv(3 * GiB, 3 * GiB), conv(8 * GiB, GiB)}, 512 * MiB, 2 * MiB,
       16 * MiB, 0xFFFFFFFF, false, range(3 * GiB, 3 * GiB + 512 * MiB, 2 * MiB)},
      {"a region of exactly the size", {conv(32 * MiB, 4 * MiB)}, 4 * MiB, 2 * MiB, 16 * MiB, kNoLimit, false,
       {32 * MiB}},
      {"page alignment below 4 KiB, lowest 0 becomes the alignment", {conv(0, 5 * 4096)}, 5000, 16, 0, kNoLimit,
       false, range(4096, 3 * 4096, 4096)},
      {"an alignment that is no power of two steps by its highest one", {conv(16 * MiB, 16 * MiB)}, 4 * MiB,
       3 * MiB, 16 * MiB, kNoLimit, false, range(16 * MiB, 28 * MiB, 2 * MiB)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(c.map);
    // Assigned for each case, so a true from one row does not carry over into the next.
    efi_stub::stub_opt_nosoftreserve = c.nosoftreserve;
    // The firmware is asked for whole pages, rounded up: 5000 bytes become (5000 + 4095) / 4096 =
    // 2 pages.
    const uint64_t pages = (c.size + 4095) / 4096;

    std::vector<uint32_t> randoms;
    for (uint64_t k = 0; k < c.slots.size(); k++) randoms.push_back(random_for(k, c.slots.size()));
    // The largest random value must land on the last slot and not one past it: with 6 slots, (6 *
    // 0xFFFFFFFF) >> 32 is 5.
    randoms.push_back(0xFFFFFFFF);
    for (size_t i = 0; i < randoms.size(); i++) {
      const uint64_t expected = i < c.slots.size() ? c.slots[i] : c.slots.back();
      SCOPED_TRACE(testing::Message() << "random 0x" << std::hex << randoms[i]);
      // One Machine serves all random values of a case, so earlier requests have to go before the
      // count of 1 below can hold.
      m.map.address_requests.clear();
      uint64_t address = kSentinel;
      ASSERT_EQ(efi_stub::efi_alloc_random_slot(c.size, c.alignment, &address, randoms[i], EfiLoaderCode, c.lowest,
                                                c.highest),
                EFI_SUCCESS);
      EXPECT_EQ(address, expected);
      ASSERT_EQ(m.map.address_requests.size(), 1u);
      EXPECT_EQ(m.map.address_requests[0].address, expected);
      EXPECT_EQ(m.map.address_requests[0].pages, pages);
      EXPECT_EQ(m.map.address_requests[0].memory_type, EfiLoaderCode);
    }
    EXPECT_EQ(m.fw.memory_problems(), "");  // the private copy of the map is gone
  }
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need the fixture
// use RandomSlotTest beside the plain RandomSlot.
class RandomSlotTest : public MemoryMapTest {};
class RngBytes : public MemoryMapTest {};

TEST_F(RandomSlotTest, MoreThanTwoToTheThirtyTwoSlots) {
  // 2^33 page-aligned slots: the target needs the product's full width.
  map.descriptors = {conv(16 * MiB, uint64_t{1} << 45)};
  uint64_t address = 0;
  ASSERT_EQ(efi_stub::efi_alloc_random_slot(4096, 4096, &address, 0xFFFFFFFF, EfiLoaderCode, 16 * MiB, kNoLimit),
            EFI_SUCCESS);
  // The product 2^33 * 0xFFFFFFFF is 2^65 - 2^33, and shifted right by 32 it gives slot
  // 0x1FFFFFFFE. Cut to 64 bits it would give slot 0xFFFFFFFE instead. With more than 2^32 slots
  // the random value can no longer reach them all; the last one, 0x1FFFFFFFF, is out of reach
  // here.
  EXPECT_EQ(address, 16 * MiB + uint64_t{0x1FFFFFFFE} * 4096);
}

TEST(RandomSlot, Failures) {
  struct Failure {
    const char *what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    uint64_t highest;
    EFI_STATUS firmware;  // answer to AllocatePages(AllocateAddress)
    unsigned get_failure;  // GetMemoryMap call that fails, or ~0u
    EFI_STATUS expected;
    size_t requests;
  };
  // The first row fails for two reasons: 3 MiB is less than the 4 MiB wanted, and the region at 20
  // MiB + 4096 has room but moves up to 22 MiB when aligned, so it would end at 26 MiB, past its
  // end at 24 MiB + 4096. The last two rows differ in which GetMemoryMap call fails, and the
  // reported status differs with it.
  const Failure cases[] = {
      {"no region large enough", {conv(16 * MiB, 3 * MiB), conv(20 * MiB + 4096, 4 * MiB)}, kNoLimit, EFI_SUCCESS,
       ~0u, EFI_OUT_OF_RESOURCES, 0},
      {"only memory below the lowest address", {conv(0, 16 * MiB)}, kNoLimit, EFI_SUCCESS, ~0u, EFI_OUT_OF_RESOURCES,
       0},
      {"only memory above the highest address", {conv(5 * GiB, GiB)}, 0xFFFFFFFF, EFI_SUCCESS, ~0u,
       EFI_OUT_OF_RESOURCES, 0},
      {"no conventional memory", {descriptor(EfiBootServicesData, 16 * MiB, 64 * MiB)}, kNoLimit, EFI_SUCCESS, ~0u,
       EFI_OUT_OF_RESOURCES, 0},
      {"the firmware refuses the slot", {conv(16 * MiB, 64 * MiB)}, kNoLimit, EFI_NOT_FOUND, ~0u, EFI_NOT_FOUND, 1},
      {"the map cannot be read", {conv(16 * MiB, 64 * MiB)}, kNoLimit, EFI_SUCCESS, 0, EFI_LOAD_ERROR, 0},
      {"the map read fails", {conv(16 * MiB, 64 * MiB)}, kNoLimit, EFI_SUCCESS, 1, EFI_DEVICE_ERROR, 0},
  };
  for (const Failure &c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(c.map);
    m.map.allocate_address_status = c.firmware;
    if (c.get_failure != ~0u) m.map.get_failures[c.get_failure] = EFI_DEVICE_ERROR;
    uint64_t address = kSentinel;
    EXPECT_EQ(efi_stub::efi_alloc_random_slot(4 * MiB, 2 * MiB, &address, 0x80000000, EfiLoaderCode, 16 * MiB,
                                              c.highest),
              c.expected);
    EXPECT_EQ(address, kSentinel);
    // A refused slot leaves exactly one request, so no other slot is tried after the firmware says
    // no; the other failures end before the firmware is asked for an address.
    EXPECT_EQ(m.map.address_requests.size(), c.requests);
    EXPECT_EQ(m.fw.memory_problems(), "");
  }
}

// ---------------------------------------------------------------------------------------------------
// efi_rng_bytes

TEST_F(RngBytes, ComeFromTheDefaultAlgorithm) {
  fake::Rng &rng = fw.install_rng({1, 2, 3, 4, 5, 6, 7, 8, 9});
  uint64_t seed = 0;
  ASSERT_EQ(efi_stub::efi_rng_bytes(sizeof(seed), &seed), EFI_SUCCESS);
  // The bytes arrive in memory order, so the first one is the lowest of the little-endian integer.
  // The ninth byte on offer stays unused because 8 were requested.
  EXPECT_EQ(seed, 0x0807060504030201u);
  EXPECT_EQ(rng.requests, std::vector<UINTN>{8});
  EXPECT_EQ(rng.default_algorithm, std::vector<bool>{true});
}

TEST_F(RngBytes, ReportTheFirmwareStatus) {
  uint64_t seed = 0;
  EXPECT_EQ(efi_stub::efi_rng_bytes(sizeof(seed), &seed), EFI_NOT_FOUND);  // no protocol
  // Installed after the first call, which depends on there being no protocol yet.
  fw.install_rng({}, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi_stub::efi_rng_bytes(sizeof(seed), &seed), EFI_DEVICE_ERROR);
  EXPECT_EQ(seed, 0u);
}

}  // namespace
}  // namespace efi_test
