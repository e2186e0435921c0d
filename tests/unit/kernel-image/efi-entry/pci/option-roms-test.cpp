// The option-ROM nodes: their layout, which devices get one, and what a failure leaves.
#include "efi-entry/pci/pci.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot-protocol/setup-data.h"
#include "fake/platform/fake-pci.h"
#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using boot_protocol::boot_params;
using boot_protocol::pci_rom_node;
using boot_protocol::setup_data;
using efi_stub_test::StubOptionsTest;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kNetwork = 0x0200;

// Byte i is seed + 7 * i modulo 256, so images made from different seeds differ. From two bytes
// on, the first two are overwritten with the option-ROM signature 0x55 0xAA; a one-byte image is
// just the seed.
Bytes rom_of(size_t size, uint8_t seed) {
  Bytes rom(size);
  for (size_t i = 0; i < size; i++) rom[i] = static_cast<uint8_t>(seed + i * 7);
  if (size >= 2) rom[0] = 0x55, rom[1] = 0xAA;
  return rom;
}

// The nodes of the chain, in order.
std::vector<const setup_data *> chain(const boot_params &page) {
  std::vector<const setup_data *> nodes;
  // The cap of 100 nodes ends the walk on a chain that loops back on itself, so a bad link fails a
  // size check instead of hanging the test.
  for (uint64_t a = page.hdr.setup_data; a != 0 && nodes.size() < 100; a = boot_protocol::setup_data_at(a)->next)
    nodes.push_back(boot_protocol::setup_data_at(a));
  return nodes;
}

// The cast relies on the setup_data header being the first member of pci_rom_node; it checks no
// type.
const pci_rom_node &as_rom(const setup_data *node) { return *reinterpret_cast<const pci_rom_node *>(node); }

class OptionRomTest : public StubOptionsTest {
 protected:
  // The stub never frees what it hands to the kernel: only the nodes may stay allocated.
  void expect_only_nodes_live(const boot_params &p) {
    // Each node must come from the pool here, so this does not fit a chain that holds a loader's
    // own node.
    EXPECT_EQ(fw.pool.live_count(), chain(p).size());
    for (const setup_data *node : chain(p)) EXPECT_NE(fw.pool.block(node), nullptr);
    EXPECT_TRUE(fw.pool.bad_frees.empty());
  }
  ~OptionRomTest() override {
    // chain() has collected all the pointers before the first free, so no next field is read from
    // freed memory.
    for (const setup_data *node : chain(page)) fw.pool.free(const_cast<setup_data *>(node));
  }

  fake::Pci pci{fw};
  boot_params page{};
};

TEST_F(OptionRomTest, NodeLayout) {
  fake::PciDevice &d = pci.add({.segment = 1, .bus = 2, .device = 3, .function = 4}, 0x8086, 0x100E, kNetwork);
  const Bytes rom = rom_of(64 * 1024, 9);
  d.set_rom(rom);
  efi_stub::efi_collect_pci_roms(&page);

  const auto nodes = chain(page);
  ASSERT_EQ(nodes.size(), 1u);
  const pci_rom_node &n = as_rom(nodes[0]);
  const fake::PoolBlock *block = fw.pool.block(nodes[0]);
  ASSERT_NE(block, nullptr);
  // 64 bytes of node header and 65,536 of ROM make 65,600. The len field below leaves out the
  // 16-byte setup_data header, hence 65,584.
  EXPECT_EQ(block->size, 65'600u);
  EXPECT_EQ(block->type, EfiLoaderData);
  EXPECT_EQ(n.data.next, 0u);
  EXPECT_EQ(n.data.type, 3u);
  EXPECT_EQ(n.data.len, 65'584u);
  EXPECT_EQ(n.vendor, 0x8086);
  EXPECT_EQ(n.devid, 0x100E);
  EXPECT_EQ(n.reserved, 0u);
  EXPECT_EQ(n.pcilen, 65'536u);
  EXPECT_EQ(n.segment, 1u);
  EXPECT_EQ(n.bus, 2u);
  EXPECT_EQ(n.device, 3u);
  EXPECT_EQ(n.function, 4u);
  EXPECT_EQ(std::memcmp(n.romdata(), rom.data(), rom.size()), 0);
  expect_only_nodes_live(page);
  EXPECT_EQ(console(), "");
}

TEST_F(OptionRomTest, WhichSizesArePassedOn) {
  struct Case {
    const char *what;
    size_t image;  // bytes behind RomImage (0: RomImage is null)
    uint64_t rom_size;
    bool node;
  };
  // 16 MiB is the largest size passed on; one byte more is refused. A size and an image are both
  // needed: the last two rows each take one away.
  const Case cases[] = {
      {"16 MiB", 0x1000000, 0x1000000, true},
      {"16 MiB and a byte", 0x1000001, 0x1000001, false},
      {"one byte", 1, 1, true},
      {"size 0 with an image", 16, 0, false},
      {"a size without an image", 0, 4096, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Pci local(fw);
    fake::PciDevice &d = local.add({.bus = 1}, 0x1234, 0x5678, kNetwork);
    d.set_rom(rom_of(c.image, 1));
    // Set after set_rom so that the row's size has the last word; the last two rows need it to
    // disagree with the image.
    d.protocol()->RomSize = c.rom_size;
    boot_params p{};
    efi_stub::efi_collect_pci_roms(&p);
    const auto nodes = chain(p);
    ASSERT_EQ(nodes.size(), c.node ? 1u : 0u);
    if (c.node) {
      EXPECT_EQ(as_rom(nodes[0]).pcilen, c.rom_size);
      EXPECT_EQ(std::memcmp(as_rom(nodes[0]).romdata(), d.rom.data(), c.rom_size), 0);
      // The fixture's destructor walks page, not p, so the row frees its own node. The count below
      // then also catches anything else the stub left allocated.
      fw.pool.free(const_cast<setup_data *>(nodes[0]));
    }
    EXPECT_EQ(fw.pool.live_count(), 0u);
  }
}

TEST_F(OptionRomTest, NodesFollowTheLoadersInHandleOrder) {
  struct {
    setup_data header{0, 0x7777, 4};
    uint8_t payload[4] = {1, 2, 3, 4};
  } loader_node;
  // The chain is not empty when the stub starts, so it has to link its nodes behind the last one
  // already there.
  page.hdr.setup_data = reinterpret_cast<uintptr_t>(&loader_node);

  fake::PciDevice &a = pci.add({.bus = 0, .device = 1}, 0x1111, 0xA, kNetwork);
  pci.add({.bus = 0, .device = 2}, 0x2222, 0xB, kNetwork);  // no ROM
  fake::PciDevice &c = pci.add({.bus = 0, .device = 3}, 0x3333, 0xC, kNetwork);
  a.set_rom(rom_of(512, 1));
  c.set_rom(rom_of(1024, 2));
  efi_stub::efi_collect_pci_roms(&page);

  std::vector<const setup_data *> nodes = chain(page);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], &loader_node.header);
  EXPECT_EQ(as_rom(nodes[1]).vendor, 0x1111);
  EXPECT_EQ(as_rom(nodes[2]).vendor, 0x3333);
  EXPECT_EQ(as_rom(nodes[2]).pcilen, 1024u);
  EXPECT_EQ(as_rom(nodes[2]).data.next, 0u);
  // The loader's node is not the stub's to free.
  for (size_t i = 1; i < nodes.size(); i++) fw.pool.free(const_cast<setup_data *>(nodes[i]));
  // The loader's node is on the stack and the others are freed by now, so the chain is unhooked
  // before the destructor walks it.
  page.hdr.setup_data = 0;
  EXPECT_EQ(fw.pool.live_count(), 0u);
}

TEST_F(OptionRomTest, FailuresLoseOnlyThatDevicesNode) {
  struct Case {
    const char *what;
    std::function<void(fake::Firmware &, fake::PciDevice &)> stage;
    std::string printed;
  };
  // The pool fault hits the failing device's node alone: 64 + 2048 = 2112 bytes, while the other
  // device asks for 64 + 1024 = 1088. The read faults go by offset in PCI configuration space, 0
  // for the vendor id and 2 for the device id.
  const Case cases[] = {
      {"no pool for the node",
       [](fake::Firmware &fw, fake::PciDevice &) {
         fw.pool.fail_when([](const fake::PoolRequest &r) { return r.size == 64 + 2048; });
       },
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"vendor id unreadable", [](fake::Firmware &, fake::PciDevice &d) { d.read_fail[0] = EFI_DEVICE_ERROR; },
       "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"device id unreadable", [](fake::Firmware &, fake::PciDevice &d) { d.read_fail[2] = EFI_DEVICE_ERROR; },
       "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"no location", [](fake::Firmware &, fake::PciDevice &d) { d.location_status = EFI_UNSUPPORTED; }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Pci local(fw);
    // The failing device is added first, so the node of the second shows that the loop went on
    // after the fault.
    fake::PciDevice &failing = local.add({.bus = 1}, 0xAAAA, 1, kNetwork);
    fake::PciDevice &fine = local.add({.bus = 2}, 0xBBBB, 2, kNetwork);
    failing.set_rom(rom_of(2048, 3));
    fine.set_rom(rom_of(1024, 4));
    c.stage(fw, failing);
    fw.console.clear();
    boot_params p{};
    efi_stub::efi_collect_pci_roms(&p);
    fw.pool.stop_failing();
    const auto nodes = chain(p);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(as_rom(nodes[0]).vendor, 0xBBBB);
    EXPECT_EQ(console(), c.printed);
    expect_only_nodes_live(p);
    fw.pool.free(const_cast<setup_data *>(nodes[0]));
  }
}

TEST_F(OptionRomTest, WithoutPciDevicesNothingHappens) {
  efi_stub::efi_collect_pci_roms(&page);  // LocateHandleBuffer finds no handle
  EXPECT_EQ(page.hdr.setup_data, 0u);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(OptionRomTest, HandleWithANullProtocolIsPassedOver) {
  // The null handle asks for a new one, which then carries the PCI I/O GUID with no interface
  // behind it. The device added next must still get its node.
  fw.protocols.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  pci.add({.bus = 1}, 0x1AF4, 0x1000, kNetwork).set_rom(rom_of(100, 5));
  efi_stub::efi_collect_pci_roms(&page);
  ASSERT_EQ(chain(page).size(), 1u);
  expect_only_nodes_live(page);
}

}  // namespace
