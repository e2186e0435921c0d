// The Apple steps (device-properties node, operating-system announcement) over fake Apple
// protocols and a fake EFI_SMBIOS_PROTOCOL, and the SMBIOS lookups under them. No Apple firmware
// exists in the boot tests: this is the only road these steps take.
#include "efi-entry/tables/apple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "boot-protocol/setup-data.h"
#include "efi-entry/firmware-vendor.h"
#include "efi-entry/globals.h"
#include "efi-entry/tables/smbios.h"
#include "fake/platform/fake-apple.h"
#include "fake/platform/fake-smbios.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using namespace efi_stub_test;
using boot_protocol::boot_params;
using boot_protocol::setup_data;

// The value climbs by 7 modulo 256, so the pattern repeats only after 256 bytes: index 0 gives 3,
// index 1 gives 10, index 37 wraps to 6. A payload copied from a shifted start therefore compares
// unequal. A shorter blob is a prefix of a longer one.
Bytes blob(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// System information (type 1) whose product name is string 2.
Bytes system_information(const std::string &product) {
  Bytes tail = {1, 2, 3, 4};  // manufacturer 1, product name 2, version 3, serial number 4
  // Strings are numbered from 1 in list order, so the product has to stay second to match the 2 in
  // the tail. 0x10 is the handle that SmbiosRecordAndStrings reads back.
  return fake::smbios_structure(1, tail, {"Apple Inc.", product, "1.0", "C02"}, 0x10);
}

class AppleTest : public StubTest {
 public:
  // make_unique value-initialises the page, so hdr.setup_data starts at 0 and chain() finds an
  // empty list until a step appends a node.
  AppleTest() { page = std::make_unique<boot_params>(); }

  // The nodes of the page's chain, in order.
  std::vector<const setup_data *> chain() const {
    std::vector<const setup_data *> nodes;
    // Links are plain addresses and 0 ends the list. The walk has no other bound, so a node whose
    // next is left unset would send it into stray memory.
    for (uint64_t a = page->hdr.setup_data; a != 0; a = boot_protocol::setup_data_at(a)->next)
      nodes.push_back(boot_protocol::setup_data_at(a));
    return nodes;
  }

  std::unique_ptr<boot_params> page;
};

TEST_F(AppleTest, FirmwareVendorMustBeExactlyApple) {
  // FirmwareVendor points to non-const characters, which a string literal cannot initialise, hence
  // the writable arrays.
  static char16_t apple[] = u"Apple";
  static char16_t longer[] = u"Apple Inc.";
  static char16_t lower[] = u"apple";
  static char16_t shorter[] = u"Appl";
  struct Case {
    char16_t *vendor;
    bool apple;
  };
  // The longer and shorter names rule out a prefix match in either direction, and a null vendor
  // has to compare false without being read.
  const Case cases[] = {{apple, true}, {longer, false}, {lower, false}, {shorter, false}, {nullptr, false}};
  for (const Case &c : cases) {
    fw.system_table.FirmwareVendor = c.vendor;
    EXPECT_EQ(efi_stub::efi_firmware_vendor_is(u"Apple"), c.apple);
  }
}

// The blob grew between the size query and the copy: the first node is freed and a larger one
// takes the blob, appended behind the nodes already in the chain.
TEST_F(AppleTest, PropertiesNodeFollowsAGrowingBlob) {
  fake::AppleProperties properties(blob(300));
  // Only the size query is scripted. It reports 200 while the blob really holds 300, so the copy
  // into 200 bytes is answered as too small and a third call with 300 succeeds.
  properties.scripted.push_back({EFI_BUFFER_TOO_SMALL, 200});
  properties.install(fw.protocols);
  setup_data earlier{};
  earlier.type = boot_protocol::kSetupDataPciRom;
  boot_protocol::setup_data_append(*page, &earlier);

  efi_stub::efi_apple_properties(*page);

  ASSERT_EQ(properties.calls.size(), 3u);
  EXPECT_FALSE(properties.calls[0].buffer);
  EXPECT_EQ(properties.calls[0].size, 0u);
  EXPECT_TRUE(properties.calls[1].buffer);
  EXPECT_EQ(properties.calls[1].size, 200u);
  EXPECT_EQ(properties.calls[2].size, 300u);
  ASSERT_EQ(fw.pool.requests.size(), 2u);
  // Each node is the 16-byte setup_data header plus the payload: 200 + 16 = 216 at first, then 300
  // + 16 = 316.
  EXPECT_EQ(fw.pool.requests[0].size, 216u);
  EXPECT_EQ(fw.pool.requests[1].size, 316u);
  EXPECT_EQ(fw.pool.requests[1].type, EfiLoaderData);
  EXPECT_EQ(fw.pool.live_count(), 1u);  // the 216-byte node is gone

  std::vector<const setup_data *> nodes = chain();
  ASSERT_EQ(nodes.size(), 2u);
  // Appending must leave the head alone: the earlier node stays first and links to the new one,
  // whose next is 0.
  EXPECT_EQ(nodes[0], &earlier);
  const setup_data *node = nodes[1];
  EXPECT_EQ(node->type, 5u);
  EXPECT_EQ(node->len, 300u);
  EXPECT_EQ(node->next, 0u);
  EXPECT_EQ(fw.pool.block(node)->size, 316u);
  // The properties start directly behind the header, and len counts these bytes without the
  // header.
  const uint8_t *payload = reinterpret_cast<const uint8_t *>(node) + sizeof(setup_data);
  EXPECT_EQ(Bytes(payload, payload + 300), blob(300));
  EXPECT_EQ(console(), "");
}

TEST_F(AppleTest, PropertiesThatGiveNoNode) {
  struct Case {
    const char *name;
    UINTN version;
    std::vector<std::pair<EFI_STATUS, UINT32>> scripted;
    bool fail_allocation;
    std::string message;
  };
  // The statuses in the messages carry the top bit that marks an EFI error: EFI_DEVICE_ERROR is
  // code 7 and EFI_BUFFER_TOO_SMALL is code 5. A successful size query that reports 0 bytes is no
  // error, so it prints nothing.
  const Case cases[] = {
      {"other version", 0x20000, {}, false, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"no properties", 0x10000, {{EFI_SUCCESS, 0}}, false, ""},
      {"no memory", 0x10000, {}, true, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
      {"copy fails", 0x10000, {{EFI_BUFFER_TOO_SMALL, 40}, {EFI_DEVICE_ERROR, 40}}, false,
       "EFI stub: ERROR: Failed to get device properties: 0x8000000000000007\r\n"},
      // Asking again for no more than was offered would never end.
      {"no growth", 0x10000, {{EFI_BUFFER_TOO_SMALL, 40}, {EFI_BUFFER_TOO_SMALL, 40}}, false,
       "EFI stub: ERROR: Failed to get device properties: 0x8000000000000005\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This firmware hides the fixture's, so pool counts and console text start afresh in each
    // case. The stub reaches it only through stub_system_table, which is why the pointer is set
    // again on each pass.
    fake::Firmware fw;
    efi_stub::stub_system_table = &fw.system_table;
    fake::AppleProperties properties(blob(40), c.version);
    for (const auto &answer : c.scripted) properties.scripted.push_back(answer);
    properties.install(fw.protocols);
    // With no scripted answers the size query reports the real 40 bytes, and the node's allocation
    // is the one that fails.
    if (c.fail_allocation) fw.pool.fail_next(1);
    boot_params p{};
    efi_stub::efi_apple_properties(p);
    EXPECT_EQ(p.hdr.setup_data, 0u);
    // In the two cases that fail at the copy, a node has already been allocated, so a count of 0
    // means that it was freed again.
    EXPECT_EQ(fw.pool.live_count(), 0u);
    EXPECT_EQ(fw.console_utf8(), c.message);
  }
  // The last case's firmware is gone once the loop body ends. The pointer has to return to the
  // fixture's firmware, or later use would follow a dangling address.
  efi_stub::stub_system_table = &fw.system_table;
}

class SetOsTest : public AppleTest {
 public:
  void machine(const std::string &product) {
    // The type 0 record comes first, so a lookup of type 1 has to pass over a record instead of
    // taking the first one.
    smbios.records = {fake::smbios_structure(0, {1, 2}, {"Apple"}, 0x01), system_information(product)};
    smbios.install(fw.protocols);
  }
  fake::SmbiosProtocol smbios;
};

TEST_F(SetOsTest, AnnouncementByModelAndProtocolVersion) {
  struct Case {
    const char *product;
    UINT64 version;
    std::vector<std::pair<std::string, std::string>> calls;
  };
  using Calls = std::vector<std::pair<std::string, std::string>>;
  // The order counts, because the recorded calls are compared as a list: vendor before version.
  // Protocol versions 2 and 3 get both calls, version 1 only the version call, and version 0 none.
  const Calls both = {{"vendor", "Apple Inc."}, {"version", "Mac OS X 10.9"}};
  const Calls version_only = {{"version", "Mac OS X 10.9"}};
  // The model must match in full: "MacBookPro11,3" is announced, but the same name with a trailing
  // space, or cut to "MacBookPro11", is not. Those cases use protocol version 2, so the empty
  // result comes from the model and not from the version.
  const Case cases[] = {
      {"MacBookPro11,3", 2, both},         {"MacBookPro16,4", 3, both},  {"MacBookPro15,1", 1, version_only},
      {"MacBookPro13,3", 0, {}},           {"MacBookPro11,4", 2, {}},    {"MacBookPro11,3 ", 2, {}},
      {"MacBookPro11", 2, {}},             {"", 2, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.product);
    fake::Firmware fw;
    efi_stub::stub_system_table = &fw.system_table;
    fake::SmbiosProtocol smbios;
    smbios.records = {system_information(c.product)};
    smbios.install(fw.protocols);
    fake::AppleSetOs set_os(c.version);
    set_os.install(fw.protocols);
    efi_stub::efi_apple_set_os();
    EXPECT_EQ(set_os.calls, c.calls);
    // Exactly one SMBIOS request is made, for type 1, even where no announcement follows.
    EXPECT_EQ(smbios.requested_types, std::vector<int>{1});
    EXPECT_EQ(fw.console_utf8(), "");
  }
  efi_stub::stub_system_table = &fw.system_table;
}

TEST_F(SetOsTest, FailedCallsAreReportedAndTheOtherStillMade) {
  machine("MacBookPro14,3");
  fake::AppleSetOs set_os(2);
  // The vendor call comes first, so its failure shows that the version call does not depend on it.
  // The two different statuses do not appear in the messages.
  set_os.vendor_status = EFI_UNSUPPORTED;
  set_os.version_status = EFI_DEVICE_ERROR;
  set_os.install(fw.protocols);
  efi_stub::efi_apple_set_os();
  EXPECT_EQ(set_os.calls.size(), 2u);
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
            "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

TEST_F(SetOsTest, NoSmbiosOrNoProtocolIsSilent) {
  // No SMBIOS protocol: nothing is looked up further.
  fake::AppleSetOs set_os(2);
  // The set-OS protocol is present here, so the empty call list can only come from the model being
  // unknown.
  set_os.install(fw.protocols);
  efi_stub::efi_apple_set_os();
  EXPECT_TRUE(set_os.calls.empty());
  // A listed model but no set-OS protocol.
  fake::Firmware other;
  efi_stub::stub_system_table = &other.system_table;
  fake::SmbiosProtocol smbios;
  smbios.records = {system_information("MacBookPro16,1")};
  smbios.install(other.protocols);
  efi_stub::efi_apple_set_os();
  EXPECT_EQ(other.console_utf8(), "");
  efi_stub::stub_system_table = &fw.system_table;
}

// On 64-bit firmware both steps run; on 32-bit firmware the properties node is still built and the
// announcement is not made (mixed/mixed-call-test.cpp, over the 32-bit fake firmware).
TEST_F(SetOsTest, SixtyFourBitFirmwareGetsTheNodeAndTheAnnouncement) {
  machine("MacBookPro11,5");
  fake::AppleSetOs set_os(2);
  set_os.install(fw.protocols);
  fake::AppleProperties properties(blob(24));
  properties.install(fw.protocols);
  // One entry point runs both steps: the 24-byte blob has to become the page's only node, and
  // version 2 of the protocol has to receive two calls.
  efi_stub::efi_apple_set_up(*page);
  ASSERT_EQ(chain().size(), 1u);
  EXPECT_EQ(chain()[0]->len, 24u);
  EXPECT_EQ(set_os.calls.size(), 2u);
}

TEST_F(SetOsTest, SmbiosRecordAndStrings) {
  // This must run before machine() installs the protocol; afterwards the same lookup finds the
  // record.
  EXPECT_EQ(efi_stub::efi_smbios_record(1), nullptr);  // no protocol
  machine("MacBookPro16,1");
  const SmbiosHeader *system = efi_stub::efi_smbios_record(1);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->type, 1);
  EXPECT_EQ(system->handle, 0x10);
  // The protocol is installed now, so null here means that no record has that type.
  EXPECT_EQ(efi_stub::efi_smbios_record(17), nullptr);

  struct Case {
    uint8_t number;
    const char *text;  // null: no such string
  };
  // Number 0 gives the first string, just as 1 does. The record has four strings, so 4 is the last
  // that resolves, and 5 and 255 run past the end of the set and give null.
  const Case cases[] = {{0, "Apple Inc."}, {1, "Apple Inc."}, {2, "MacBookPro16,1"}, {4, "C02"}, {5, nullptr},
                        {255, nullptr}};
  for (const Case &c : cases) {
    // The number is passed by address and read through that pointer, and it need not lie inside
    // the record, as here.
    const char *s = efi_stub::efi_smbios_string(system, &c.number);
    if (c.text == nullptr)
      EXPECT_EQ(s, nullptr) << int(c.number);
    else
      EXPECT_STREQ(s, c.text) << int(c.number);
  }
  const uint8_t two = 2;
  EXPECT_EQ(efi_stub::efi_smbios_string(nullptr, &two), nullptr);
  // A record without strings (its set is the two zero bytes) has no string 1.
  Bytes bare = fake::smbios_structure(1, {0, 0, 0, 0});
  // The header is only a view into the bytes of bare, which must stay alive and unchanged while
  // record is used.
  const auto *record = reinterpret_cast<const SmbiosHeader *>(bare.data());
  const uint8_t one = 1;
  EXPECT_EQ(efi_stub::efi_smbios_string(record, &one), nullptr);
  EXPECT_EQ(efi_stub::efi_smbios_string(record, &two), nullptr);
}

}  // namespace
