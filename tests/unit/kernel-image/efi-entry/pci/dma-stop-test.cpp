// The PCI DMA stop: whose drivers go, which bridges stop mastering, and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-entry/pci/pci.h"
#include "fake/platform/fake-pci.h"
#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using efi_stub_test::StubOptionsTest;
using Log = std::vector<std::string>;

// Base class in the high byte, subclass in the low one. kVga and kOtherDisplay share base class 3,
// so only the subclass tells the console from a display that may go.
constexpr uint16_t kVga = 0x0300, kNetwork = 0x0200, kBridge = 0x0604, kOtherDisplay = 0x0380;

class DmaStopTest : public StubOptionsTest {
 protected:
  // Runs after each test here, so every path, the failing ones included, must leave the fake's
  // memory accounts clean.
  void TearDown() override { EXPECT_EQ(fw.memory_problems(), ""); }
  fake::Pci pci{fw};
};

TEST_F(DmaStopTest, DriversBehindBridgesGoThenBridgesStopMastering) {
  // Bit 2 of the command register (value 4) is bus mastering, so 0x0007 must become 0x0003.
  pci.add({.bus = 0, .device = 0x1C}, 0x1B36, 0x000C, kBridge, 0x0007);
  pci.add({.bus = 0, .device = 0x1D}, 0x1B36, 0x000C, kBridge, 0x0003);  // not mastering: left alone
  pci.add({.bus = 0, .device = 0x02}, 0x8086, 0x100E, kNetwork);        // on the root bus: kept
  pci.add({.bus = 0, .device = 0x01}, 0x1234, 0x1111, kVga);
  pci.add({.bus = 2, .device = 0x00}, 0x1234, 0x1111, kVga);             // behind a bridge, but the console
  pci.add({.bus = 2, .device = 0x01}, 0x1AF4, 0x1050, kOtherDisplay);   // not VGA-compatible: goes
  pci.add({.bus = 2, .device = 0x02, .function = 1}, 0x8086, 0x10D3, kNetwork);
  pci.add({.bus = 1, .device = 0x00}, 0x1B36, 0x000E, kBridge, 0x0407);  // a bridge behind a bridge
  efi_stub::efi_stop_pci_dma();
  // All disconnects come before the first write. The bridge on bus 1 appears in both passes: it
  // sits behind another bridge and is itself one. Its 0x0407 becomes 0x0403, so the other command
  // bits survive.
  EXPECT_EQ(pci.log, (Log{"disconnect 02:01.0", "disconnect 02:02.1", "disconnect 01:00.0", "write 00:1c.0 04=0003",
                          "write 01:00.0 04=0403"}));
  EXPECT_EQ(pci.foreign_disconnects, 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(DmaStopTest, UnreadableDevicesAreSkipped) {
  fake::PciDevice &no_location = pci.add({.bus = 3}, 0x8086, 1, kNetwork);
  no_location.location_status = EFI_DEVICE_ERROR;
  fake::PciDevice &no_class = pci.add({.bus = 3, .device = 1}, 0x8086, 2, kNetwork);
  // The word at 0x0A holds the class and subclass; without it a device cannot be told from the
  // console or a bridge.
  no_class.read_fail[0x0A] = EFI_DEVICE_ERROR;
  fake::PciDevice &bridge_no_command = pci.add({.bus = 0, .device = 0x1C}, 0x1B36, 0x000C, kBridge, 0x0007);
  bridge_no_command.read_fail[0x04] = EFI_DEVICE_ERROR;
  fake::PciDevice &bridge_no_class = pci.add({.bus = 0, .device = 0x1D}, 0x1B36, 0x000C, kBridge, 0x0007);
  bridge_no_class.read_fail[0x0A] = EFI_DEVICE_ERROR;
  // A handle whose PCI I/O interface is null must be passed over too.
  fw.protocols.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  // Added after all the broken ones, so its disconnect proves that the walk goes on past each of
  // them.
  pci.add({.bus = 3, .device = 2}, 0x8086, 3, kNetwork);
  efi_stub::efi_stop_pci_dma();
  EXPECT_EQ(pci.log, Log{"disconnect 03:02.0"});
  EXPECT_EQ(console(), "");
}

TEST_F(DmaStopTest, FailedCommandWriteIsReportedAndTheOthersGoOn) {
  // The reference is read again after another add, so fake::Pci must not move its devices when it
  // grows.
  fake::PciDevice &stuck = pci.add({.bus = 0, .device = 0x1C}, 0x1B36, 0x000C, kBridge, 0x0007);
  stuck.write_fail[0x04] = EFI_DEVICE_ERROR;
  pci.add({.bus = 0, .device = 0x1D}, 0x1B36, 0x000C, kBridge, 0x0006);
  efi_stub::efi_stop_pci_dma();
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  // The failed write leaves the register as it was, while the second bridge still goes from 0x0006
  // to 0x0002.
  EXPECT_EQ(stuck.command(), 0x0007);
  EXPECT_EQ(pci.log, Log{"write 00:1d.0 04=0002"});
}

TEST_F(DmaStopTest, WithoutPciHandlesItSaysSo) {
  efi_stub::efi_stop_pci_dma();  // LocateHandleBuffer finds no handle
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

}  // namespace
