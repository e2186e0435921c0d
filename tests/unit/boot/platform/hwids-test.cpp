// Hardware IDs: the SMBIOS field texts and their normalisation, the CHIDs computed from them (the
// expected GUIDs were computed apart from the stub, as RFC 4122 version 5 over the namespace and the
// UTF-16LE names), the ".hwids" record walk and the matching order, and the ".dtbauto" choice
// through pe_locate_sections by the firmware's tree and by the ".hwids" device record.
#include "boot/platform/hwids.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/memory.h"
#include "boot/image/pe.h"
#include "efi/protocols.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/platform/fake-smbios.h"
#include "boot/image/pe-image-builder.h"

namespace {

using fake::concat;
using fake::smbios_end_of_table;
using fake::smbios_structure;

std::string guid_text(const EFI_GUID &g) {
  char s[37];
  std::snprintf(s, sizeof(s), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return s;
}

// The six fields in mask-bit order; nullptr leaves a field's string number 0.
struct Fields {
  const char *manufacturer, *family, *product, *sku, *board_manufacturer, *board_product;
};

// A type 1 structure with length bytes of formatted area (27 covers every field read) and a type 2
// structure with 8, from the fields; a type 2 only when has_baseboard.
std::vector<uint8_t> smbios_table_of(const Fields &f, bool has_baseboard, uint8_t system_length = 27) {
  std::vector<std::string> strings;
  auto number = [&strings](const char *s) -> uint8_t {
    if (!s) return 0;
    strings.push_back(s);
    return static_cast<uint8_t>(strings.size());
  };
  std::vector<uint8_t> tail(27 - 4, 0);
  tail[4 - 4] = number(f.manufacturer);
  tail[5 - 4] = number(f.product);
  tail[0x19 - 4] = number(f.sku);
  tail[0x1A - 4] = number(f.family);
  tail.resize(system_length - 4u);
  std::vector<uint8_t> system = smbios_structure(kSmbiosTypeSystemInformation, tail, strings);

  strings.clear();
  std::vector<uint8_t> board_tail(8 - 4, 0);
  board_tail[0] = number(f.board_manufacturer);
  board_tail[1] = number(f.board_product);
  std::vector<uint8_t> board = has_baseboard ? smbios_structure(2, board_tail, strings) : std::vector<uint8_t>{};
  return concat({system, board, smbios_end_of_table()});
}

// One fake firmware, with the boot-long SMBIOS field cache emptied around it: its pointers lead
// into the table of the firmware that filled it.
struct Machine {
  fake::Firmware fw;
  fake::Smbios smbios{fw};
  Machine() { stub::chid_smbios_fields = {}; }
  ~Machine() { stub::chid_smbios_fields = {}; }
  void publish(const std::vector<uint8_t> &table) {
    smbios.set_table(table);
    smbios.publish3();
  }
  std::vector<EFI_GUID> chids() {
    std::vector<EFI_GUID> chids(stub::CHID_TYPES_MAX);
    stub::compute_chids(chids.data());
    return chids;
  }
};

const Fields kFull = {"ACME Corp", "Roadrunner", "RR-9000", "RR9K-01", "ACME Boards", "RRB-1"};

TEST(ChidFieldText, Normalisation) {
  fake::Firmware fw;
  struct Case {
    const char *in;
    std::u16string out;
  } cases[] = {
      {nullptr, u""},
      {"", u""},
      {"  0042 ACME  ", u"42 ACME"},
      {"0 ACME", u" ACME"},  // a space after the zeros stays
      {"000", u""},
      {"    ", u""},
      {" 0 0 ", u" 0"},
      {"ACME 00", u"ACME 00"},  // zeros count only at the start
      {"\t0ACME", u"\t0ACME"},  // only the space character is skipped
      {"M\xc3\xbcller \xe2\x98\x83", u"M\u00fcller \u2603"},
  };
  for (const Case &c : cases) {
    CHAR16 *s = stub::chid_smbios_field_to_str16(c.in);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s), c.out) << (c.in ? c.in : "(null)");
    stub::free(s);
  }
  EXPECT_EQ(fw.memory_problems(), "");
}

// CHIDs 3-11 and 13, in that order; the others must be zero.
struct ChidCase {
  const char *what;
  Fields fields;
  bool publish, has_baseboard;
  uint8_t system_length;
  const char *chids[10];
};

const ChidCase kChidCases[] = {
    {"all six fields", kFull, true, true, 27,
     {"8258164a-f38b-5d75-82aa-874f3fda491e", "43d03249-3ee5-5599-b0e4-1865b175a9e4",
      "8de714a1-ffe9-5144-8a36-aadf2a65a7dd", "df100f07-75d7-520b-8607-3632ca66ebe6",
      "16507179-7194-5ad1-a893-064695875428", "a4e210c6-33cf-5b89-9862-f0515ed5a11c",
      "0a9d0a54-fe93-5c5e-b600-f4c3025db956", "d57a74e3-caff-56c4-adb2-d7f5f6d2fe4b",
      "f8b0d612-f4ca-5839-a07c-36da6e327f54", "dc7e7eeb-e6ec-518f-88db-788ca654aea0"}},
    // "42 ACME", " Family", "", "" and no type 2: the baseboard separators stay, with nothing after.
    {"padded texts, no baseboard", {"  0042 ACME  ", "0 Family", "000", "   ", nullptr, nullptr}, true, false, 27,
     {"b0fb9d53-9435-5ef0-8dc4-8cf1fc62a01c", "c8f42f60-e299-55f9-ac87-09e3ba6dfa99",
      "29383347-4a02-5e88-a7e3-01a0e395d154", "4b861863-59c5-5de0-9653-60d98fc37cb7",
      "b78adda3-170c-54d1-8e04-5120b2223591", "4b861863-59c5-5de0-9653-60d98fc37cb7",
      "b78adda3-170c-54d1-8e04-5120b2223591", "c8f42f60-e299-55f9-ac87-09e3ba6dfa99",
      "f96c5820-b93d-5f1a-be5c-451eb5b18d43", "68705dbb-55c2-5182-974a-f659a1abb107"}},
    {"no SMBIOS", {}, false, false, 27,
     {"ab1d1306-cebc-58ef-984f-be1b9fb092b9", "f132213f-126e-542c-9a1e-abad9e37d605",
      "b6f35567-5fd6-5faa-8654-1cfe82c62563", "f132213f-126e-542c-9a1e-abad9e37d605",
      "34e7ec17-de26-5884-b775-61d25efde5bf", "f132213f-126e-542c-9a1e-abad9e37d605",
      "34e7ec17-de26-5884-b775-61d25efde5bf", "f132213f-126e-542c-9a1e-abad9e37d605",
      "34e7ec17-de26-5884-b775-61d25efde5bf", "b6f35567-5fd6-5faa-8654-1cfe82c62563"}},
    // A type 1 structure that ends before the family byte gives no type 1 field at all.
    {"short type 1, no baseboard", kFull, true, false, 26,
     {"ab1d1306-cebc-58ef-984f-be1b9fb092b9", "f132213f-126e-542c-9a1e-abad9e37d605",
      "b6f35567-5fd6-5faa-8654-1cfe82c62563", "f132213f-126e-542c-9a1e-abad9e37d605",
      "34e7ec17-de26-5884-b775-61d25efde5bf", "f132213f-126e-542c-9a1e-abad9e37d605",
      "34e7ec17-de26-5884-b775-61d25efde5bf", "f132213f-126e-542c-9a1e-abad9e37d605",
      "34e7ec17-de26-5884-b775-61d25efde5bf", "b6f35567-5fd6-5faa-8654-1cfe82c62563"}},
    // UTF-8 texts hash as UTF-16: a code unit per character, not a byte.
    {"UTF-8 texts",
     {"Fabrik M\xc3\xbcller", "\xc3\x9c" "berbook", "\xc3\x9c-9 \xe2\x98\x83", "SKU0", "M\xc3\xbcller Boards",
      "MB 7 "},
     true, true, 27,
     {"eb1589ec-282a-5170-b94e-d04879253860", "9a1a834a-4089-55e9-995b-68bc3ac179b8",
      "356d07e8-4343-535d-9f4e-3b25dc3b180b", "bbad138c-ac2d-5517-99f0-136052aee9df",
      "3c9e2fcd-5da4-56f9-9721-d9e6cb9668c1", "39fede5c-137c-56a9-af36-9340b1d5806c",
      "97027f25-4c0d-5125-9432-ad1da8bfa1e4", "fa00d4ce-d426-5b5e-9f49-bcb238772ce6",
      "a8a96bcf-d104-51e5-b710-77f9052b77cc", "d94d80b6-fe21-579b-aceb-299b71b9f079"}},
};

TEST(ChidCompute, TableOfMachines) {
  for (const ChidCase &c : kChidCases) {
    SCOPED_TRACE(c.what);
    Machine m;
    if (c.publish) m.publish(smbios_table_of(c.fields, c.has_baseboard, c.system_length));
    std::vector<EFI_GUID> chids = m.chids();
    const size_t computed[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13};
    for (size_t i = 0; i < 10; i++) EXPECT_EQ(guid_text(chids[computed[i]]), c.chids[i]) << "CHID " << computed[i];
    for (size_t n : {0, 1, 2, 12, 14}) EXPECT_EQ(guid_text(chids[n]), "00000000-0000-0000-0000-000000000000") << n;
    EXPECT_EQ(m.fw.memory_problems(), "");
  }
}

TEST(ChidCompute, FieldsAreReadOncePerBoot) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<EFI_GUID> first = m.chids();
  ASSERT_TRUE(stub::chid_smbios_fields.filled);
  for (const char *f : stub::chid_smbios_fields.field) EXPECT_TRUE(m.smbios.contains(f));
  EXPECT_STREQ(stub::chid_smbios_fields.field[stub::CHID_SMBIOS_FAMILY], "Roadrunner");
  EXPECT_STREQ(stub::chid_smbios_fields.field[stub::CHID_SMBIOS_PRODUCT_SKU], "RR9K-01");

  // The table withdrawn: the kept strings still give the same CHIDs.
  m.fw.configuration_tables.install(&SMBIOS3_TABLE_GUID, nullptr);
  m.fw.publish_configuration_tables();
  EXPECT_EQ(std::memcmp(m.chids().data(), first.data(), first.size() * sizeof(EFI_GUID)), 0);

  // A boot without SMBIOS fills the cache as well, with nothing.
  stub::chid_smbios_fields = {};
  m.chids();
  EXPECT_TRUE(stub::chid_smbios_fields.filled);
  for (const char *f : stub::chid_smbios_fields.field) EXPECT_EQ(f, nullptr);
}

// A ".hwids" section: records, then text appended at their compatible offsets.
struct Record {
  uint32_t descriptor;
  EFI_GUID chid;
  std::string compatible;  // "" for offset 0
};

std::vector<uint8_t> hwids_of(const std::vector<Record> &records, bool end_record = true) {
  std::vector<uint8_t> out((records.size() + end_record) * sizeof(stub::hwid_device), 0);
  for (size_t i = 0; i < records.size(); i++) {
    stub::hwid_device d = {};
    d.descriptor = records[i].descriptor;
    std::memcpy(d.chid, &records[i].chid, sizeof(d.chid));
    if (!records[i].compatible.empty()) {
      d.compatible_offset = static_cast<uint32_t>(out.size());
      out.insert(out.end(), records[i].compatible.begin(), records[i].compatible.end());
      out.push_back(0);
    }
    std::memcpy(&out[i * sizeof(d)], &d, sizeof(d));
  }
  return out;
}

constexpr uint32_t kDevice = stub::HWID_DEVICE_DESCRIPTOR;
constexpr EFI_GUID kOtherChid = {0x12345678, 0x9abc, 0x5def, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// Index of the record chid_match chose in section, or -1 with the status.
struct MatchResult {
  EFI_STATUS status;
  long index;
};
MatchResult match(const std::vector<uint8_t> &section, size_t size) {
  const stub::hwid_device *device = nullptr;
  EFI_STATUS err = stub::chid_match(section.data(), size, &device);
  if (err != EFI_SUCCESS) return {err, -1};
  auto offset = reinterpret_cast<const uint8_t *>(device) - section.data();
  EXPECT_EQ(offset % sizeof(stub::hwid_device), 0u);
  return {err, static_cast<long>(offset / sizeof(stub::hwid_device))};
}

TEST(HwidMatch, Order) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<EFI_GUID> chids = m.chids();

  // Least specific first, then CHID 13 (never tried) and a zero GUID (CHIDs 0-2, 12, 14, never
  // tried), and a second record for CHID 3 after the first.
  const size_t listed[] = {0, 13, 11, 9, 7, 5, 4, 10, 8, 6, 3, 3};
  std::vector<Record> records;
  for (size_t n : listed) records.push_back({kDevice, chids[n], "dev" + std::to_string(n)});
  std::vector<uint8_t> section = hwids_of(records);

  // Matching, then blanking the chosen record's CHID, walks the order 3, 6, 8, 10, 4, 5, 7, 9, 11;
  // the duplicate of CHID 3 comes up only once the first is gone.
  std::vector<size_t> chosen;
  for (;;) {
    MatchResult r = match(section, section.size());
    if (r.status != EFI_SUCCESS) {
      EXPECT_EQ(r.status, EFI_NOT_FOUND);
      break;
    }
    ASSERT_LT(chosen.size(), 20u);
    chosen.push_back(listed[r.index]);
    std::memcpy(section.data() + r.index * sizeof(stub::hwid_device) + 4, &kOtherChid, 16);
  }
  EXPECT_EQ(chosen, (std::vector<size_t>{3, 3, 6, 8, 10, 4, 5, 7, 9, 11}));
  EXPECT_EQ(m.fw.memory_problems(), "");
}

TEST(HwidMatch, FirstOfTwoRecordsOfOneChid) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<EFI_GUID> chids = m.chids();
  std::vector<uint8_t> section = hwids_of({{kDevice, kOtherChid, "a"}, {kDevice, chids[9], "b"},
                                           {kDevice, chids[9], "c"}, {kDevice, chids[11], "d"}});
  MatchResult r = match(section, section.size());
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.index, 1);
}

// The walk over records: only whole records followed by more of the section count, the end record
// stops it, another descriptor before the end breaks the table. Sections are exactly sized, so
// that a read past one shows under ASan.
TEST(HwidMatch, RecordWalk) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  const EFI_GUID hit = m.chids()[11];
  constexpr size_t R = sizeof(stub::hwid_device);
  auto bytes = [](std::vector<uint8_t> v, size_t size) {
    v.resize(size, 0xEE);
    return v;
  };
  std::vector<uint8_t> one_hit = hwids_of({{kDevice, hit, ""}}, false);

  struct Case {
    const char *what;
    std::vector<uint8_t> section;
    EFI_STATUS status;
    long index;
    size_t count;
  } cases[] = {
      {"empty section", {}, EFI_NOT_FOUND, -1, 0},
      {"only an end record", hwids_of({}), EFI_NOT_FOUND, -1, 0},
      {"one record of exactly 28 bytes", one_hit, EFI_NOT_FOUND, -1, 0},
      {"one record and a 29th byte", bytes(one_hit, R + 1), EFI_SUCCESS, 0, 1},
      {"one record and an end record", hwids_of({{kDevice, hit, ""}}), EFI_SUCCESS, 0, 1},
      {"a record and a partial one", bytes(hwids_of({{kDevice, kOtherChid, ""}, {kDevice, hit, ""}}, false), R + 20),
       EFI_NOT_FOUND, -1, 1},
      {"an end record before a match", concat({hwids_of({}), hwids_of({{kDevice, hit, ""}})}), EFI_NOT_FOUND, -1, 0},
      {"another descriptor before the match",
       hwids_of({{kDevice, kOtherChid, ""}, {0x1000001D, kOtherChid, ""}, {kDevice, hit, ""}}), EFI_UNSUPPORTED, -1,
       0},
      {"another descriptor after the match", hwids_of({{kDevice, hit, ""}, {1, kOtherChid, ""}}), EFI_UNSUPPORTED,
       -1, 0},
      {"another descriptor after the end record",
       concat({hwids_of({{kDevice, hit, ""}}), hwids_of({{1, kOtherChid, ""}})}), EFI_SUCCESS, 0, 1},
      // The last 28 bytes are never a record, whatever they hold.
      {"another descriptor in the last 28 bytes", hwids_of({{kDevice, hit, ""}, {1, kOtherChid, ""}}, false),
       EFI_SUCCESS, 0, 1},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A non-NULL address even for the empty section.
    std::vector<uint8_t> storage = c.section.empty() ? std::vector<uint8_t>(1) : c.section;
    size_t size = c.section.size();
    MatchResult r = match(storage, size);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.index, c.index);
    size_t n = 99;
    EFI_STATUS err = stub::hwid_devices_count(storage.data(), size, &n);
    if (c.status == EFI_UNSUPPORTED) {
      EXPECT_EQ(err, EFI_UNSUPPORTED);
    } else {
      EXPECT_EQ(err, EFI_SUCCESS);
      EXPECT_EQ(n, c.count);
    }
  }
}

TEST(HwidDeviceCompatible, StaysInsideTheSection) {
  fake::Firmware fw;
  std::vector<uint8_t> good = hwids_of({{kDevice, kOtherChid, "acme,roadrunner"}});
  auto device_of = [](const std::vector<uint8_t> &s) { return reinterpret_cast<const stub::hwid_device *>(s.data()); };
  EXPECT_STREQ(stub::hwid_device_compatible(good.data(), good.size(), device_of(good)), "acme,roadrunner");

  // The same records with the string's NUL, or all of it, cut off by the section's end.
  EXPECT_EQ(stub::hwid_device_compatible(good.data(), good.size() - 1, device_of(good)), nullptr);
  size_t offset = device_of(good)->compatible_offset;
  EXPECT_EQ(stub::hwid_device_compatible(good.data(), offset, device_of(good)), nullptr);
  EXPECT_EQ(stub::hwid_device_compatible(good.data(), offset + 1, device_of(good)), nullptr);

  std::vector<uint8_t> far = good;
  uint32_t beyond = 0xFFFFFFF0;
  std::memcpy(far.data() + 24, &beyond, 4);
  EXPECT_EQ(stub::hwid_device_compatible(far.data(), far.size(), device_of(far)), nullptr);

  std::vector<uint8_t> none = hwids_of({{kDevice, kOtherChid, ""}});
  EXPECT_EQ(stub::hwid_device_compatible(none.data(), none.size(), device_of(none)), nullptr);
  std::vector<uint8_t> not_device = hwids_of({{7, kOtherChid, "acme,roadrunner"}});
  EXPECT_EQ(stub::hwid_device_compatible(not_device.data(), not_device.size(), device_of(not_device)), nullptr);
  EXPECT_EQ(stub::hwid_device_compatible(nullptr, 0, nullptr), nullptr);
}

// Flattened trees made with dtc -I dts -O dtb.
// /dts-v1/; / { compatible = "acme,roadrunner"; model = "RR"; cpus { compatible = "acme,other"; }; };
const std::vector<uint8_t> kRoadrunnerDtb = {
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0xad, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x9c, 0x00, 0x00,
    0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,
    0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x61, 0x63, 0x6d, 0x65, 0x2c, 0x72, 0x6f, 0x61, 0x64, 0x72, 0x75, 0x6e, 0x6e, 0x65,
    0x72, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0b, 0x52, 0x52, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x63, 0x70, 0x75, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x00, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x61, 0x63, 0x6d, 0x65, 0x2c, 0x6f, 0x74, 0x68, 0x65, 0x72, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x63, 0x6f, 0x6d, 0x70, 0x61, 0x74,
    0x69, 0x62, 0x6c, 0x65, 0x00, 0x6d, 0x6f, 0x64, 0x65, 0x6c, 0x00,
};
// /dts-v1/; / { #address-cells = <1>; compatible = "acme,coyote", "acme,roadrunner"; };
const std::vector<uint8_t> kCoyoteDtb = {
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x9a, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00,
    0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a,
    0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00,
    0x00, 0x0f, 0x61, 0x63, 0x6d, 0x65, 0x2c, 0x63, 0x6f, 0x79, 0x6f, 0x74, 0x65, 0x00, 0x61, 0x63, 0x6d, 0x65,
    0x2c, 0x72, 0x6f, 0x61, 0x64, 0x72, 0x75, 0x6e, 0x6e, 0x65, 0x72, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
    0x00, 0x09, 0x23, 0x61, 0x64, 0x64, 0x72, 0x65, 0x73, 0x73, 0x2d, 0x63, 0x65, 0x6c, 0x6c, 0x73, 0x00, 0x63,
    0x6f, 0x6d, 0x70, 0x61, 0x74, 0x69, 0x62, 0x6c, 0x65, 0x00,
};
// /dts-v1/; / { model = "nothing"; child { compatible = "acme,roadrunner"; }; };
const std::vector<uint8_t> kNoRootCompatibleDtb = {
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x88, 0x00, 0x00,
    0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,
    0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x08,
    0x00, 0x00, 0x00, 0x00, 0x6e, 0x6f, 0x74, 0x68, 0x69, 0x6e, 0x67, 0x00, 0x00, 0x00, 0x00, 0x01, 0x63, 0x68,
    0x69, 0x6c, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x06,
    0x61, 0x63, 0x6d, 0x65, 0x2c, 0x72, 0x6f, 0x61, 0x64, 0x72, 0x75, 0x6e, 0x6e, 0x65, 0x72, 0x00, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x6d, 0x6f, 0x64, 0x65, 0x6c, 0x00, 0x63, 0x6f,
    0x6d, 0x70, 0x61, 0x74, 0x69, 0x62, 0x6c, 0x65, 0x00,
};

// Section i of the image lies at 0x1000 * (i + 1) (each section here is below a page).
uint64_t offset_of_section(size_t i) { return 0x1000 * (i + 1); }

// An image loaded as the firmware maps it, its sections looked up with known_section_names.
struct Image {
  std::vector<uint8_t> bytes;
  stub::section_vector sections[stub::_SECTION_MAX] = {};
  explicit Image(const std::vector<test::PeSection> &s) : bytes(test::build_pe_image(s)) {}
  void locate() { ASSERT_EQ(stub::pe_memory_locate_sections(bytes.data(), stub::known_section_names, sections), EFI_SUCCESS); }
  // -1 when no ".dtbauto" was chosen, else the index of the chosen section.
  long dtbauto() const {
    const stub::section_vector &s = sections[stub::SECTION_DTBAUTO];
    if (!stub::section_present(s)) return -1;
    return static_cast<long>(s.memory_offset / 0x1000) - 1;
  }
};

// The firmware's own tree, 4-aligned as firmware tables are.
struct FirmwareTree {
  std::vector<uint32_t> words;
  FirmwareTree(fake::Firmware &fw, const std::vector<uint8_t> &dtb) : words((dtb.size() + 3) / 4) {
    std::memcpy(words.data(), dtb.data(), dtb.size());
    fw.configuration_tables.install(&EFI_DTB_TABLE_GUID, words.data());
    fw.publish_configuration_tables();
  }
};

std::vector<uint8_t> not_a_tree() { return std::vector<uint8_t>(64, 0x5A); }

TEST(PeDtbauto, ChosenByTheFirmwareTree) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  // A ".hwids" that would name the coyote: unused while the firmware has a tree.
  std::vector<uint8_t> hwids = hwids_of({{kDevice, m.chids()[3], "acme,coyote"}});
  stub::chid_smbios_fields = {};
  FirmwareTree tree(m.fw, kRoadrunnerDtb);

  Image image({{".dtbauto", kCoyoteDtb}, {".dtbauto", kRoadrunnerDtb}, {".dtbauto", kRoadrunnerDtb},
               {".hwids", hwids}, {".dtb", kCoyoteDtb}});
  image.locate();
  EXPECT_EQ(image.dtbauto(), 1);
  EXPECT_EQ(image.sections[stub::SECTION_DTB].memory_offset, offset_of_section(4));
  EXPECT_FALSE(stub::chid_smbios_fields.filled) << "no hardware ID is computed with a firmware tree";
  EXPECT_EQ(m.fw.console_utf8(), "");
}

TEST(PeDtbauto, FirmwareTreeWithoutRootCompatibleChoosesNothing) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<uint8_t> hwids = hwids_of({{kDevice, m.chids()[3], "acme,roadrunner"}});
  stub::chid_smbios_fields = {};
  FirmwareTree tree(m.fw, kNoRootCompatibleDtb);

  Image image({{".dtbauto", kRoadrunnerDtb}, {".hwids", hwids}});
  image.locate();
  EXPECT_EQ(image.dtbauto(), -1);
  EXPECT_FALSE(stub::chid_smbios_fields.filled);
  EXPECT_EQ(m.fw.console_utf8(), "");
}

TEST(PeDtbauto, ChosenByTheDeviceRecord) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<EFI_GUID> chids = m.chids();
  // The coyote tree's root compatible is its first string, so a record for "acme,roadrunner" does
  // not pick it.
  std::vector<uint8_t> hwids =
      hwids_of({{kDevice, chids[11], "acme,coyote"}, {kDevice, chids[5], "acme,roadrunner"}});

  Image image({{".dtbauto", kCoyoteDtb}, {".cmdline", test::bytes_of("quiet")}, {".dtbauto", kRoadrunnerDtb},
               {".hwids", hwids}});
  image.locate();
  EXPECT_EQ(image.dtbauto(), 2);
  EXPECT_TRUE(stub::section_present(image.sections[stub::SECTION_CMDLINE]));
  EXPECT_EQ(m.fw.console_utf8(), "");
}

TEST(PeDtbauto, BadBlobIsNamedAndTheNextCandidateTried) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<uint8_t> hwids = hwids_of({{kDevice, m.chids()[3], "acme,roadrunner"}});

  Image image({{".hwids", hwids}, {".dtbauto", not_a_tree()}, {".dtbauto", kCoyoteDtb},
               {".dtbauto", kRoadrunnerDtb}});
  image.locate();
  EXPECT_EQ(image.dtbauto(), 3);
  std::string console = m.fw.console_utf8();
  EXPECT_NE(console.find("Found bad DT blob in PE section 1"), std::string::npos) << console;
  EXPECT_EQ(console.find("PE section 2"), std::string::npos) << console;  // a differing tree is silent
}

TEST(PeDtbauto, NothingChosenWhenTheMatchFails) {
  struct Case {
    const char *what;
    std::vector<uint8_t> hwids;
    const char *status_text;
  } cases[] = {
      {"no record matches", hwids_of({{kDevice, kOtherChid, "acme,roadrunner"}}), "Not found"},
      {"broken table", hwids_of({{kDevice, kOtherChid, "acme,roadrunner"}, {3, kOtherChid, ""}}), "Unsupported"},
      {"no records", hwids_of({}), "Not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.publish(smbios_table_of(kFull, true));
    Image image({{".dtbauto", kRoadrunnerDtb}, {".hwids", c.hwids}, {".dtb", kCoyoteDtb}});
    image.locate();
    EXPECT_EQ(image.dtbauto(), -1);
    EXPECT_EQ(image.sections[stub::SECTION_DTB].memory_offset, offset_of_section(2));
    std::string console = m.fw.console_utf8();
    EXPECT_NE(console.find(std::string("HWID matching failed, no DT blob will be selected: ") + c.status_text),
              std::string::npos)
        << console;
  }
}

TEST(PeDtbauto, RecordWhoseStringLeavesTheSectionMatchesNothing) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  // The matching record's string runs to the section's end without its NUL.
  std::vector<uint8_t> hwids = hwids_of({{kDevice, m.chids()[3], "acme,roadrunner"}});
  hwids.pop_back();
  Image image({{".dtbauto", kRoadrunnerDtb}, {".hwids", hwids}});
  image.locate();
  EXPECT_EQ(image.dtbauto(), -1);
  EXPECT_EQ(m.fw.console_utf8(), "");
}

TEST(PeDtbauto, HwidsOfAnotherProfileGroupIsNotUsed) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<uint8_t> hwids = hwids_of({{kDevice, m.chids()[3], "acme,roadrunner"}});
  Image image({{".hwids", hwids}, {".dtbauto", kRoadrunnerDtb}, {".profile", test::bytes_of("ID=a")},
               {".dtbauto", kRoadrunnerDtb}, {".profile", test::bytes_of("ID=b")}, {".dtbauto", kRoadrunnerDtb},
               {".hwids", hwids}});
  const pe::SectionHeader *table;
  size_t n;
  uint32_t size_of_image;
  ASSERT_TRUE(stub::pe_section_table_from_base(image.bytes.data(), &table, &n, &size_of_image));
  auto base = reinterpret_cast<uintptr_t>(image.bytes.data());

  EXPECT_EQ(stub::pe_locate_profile_sections(table, n, UINT32_MAX, base, size_of_image, image.sections), EFI_SUCCESS);
  EXPECT_EQ(image.dtbauto(), 1);
  for (uint32_t profile : {0u, 1u}) {
    std::memset(image.sections, 0, sizeof(image.sections));
    EXPECT_EQ(stub::pe_locate_profile_sections(table, n, profile, base, size_of_image, image.sections), EFI_SUCCESS);
    EXPECT_EQ(image.dtbauto(), profile == 0 ? -1 : 5) << "profile " << profile;
  }
}

TEST(PeDtbauto, NameListWithoutDtbautoComputesNothing) {
  Machine m;
  m.publish(smbios_table_of(kFull, true));
  std::vector<uint8_t> hwids = hwids_of({{kDevice, m.chids()[3], "acme,roadrunner"}});
  stub::chid_smbios_fields = {};
  Image image({{".dtbauto", kRoadrunnerDtb}, {".hwids", hwids}});
  const char *const names[] = {".hwids", ".dtb", nullptr};
  ASSERT_EQ(stub::pe_memory_locate_sections(image.bytes.data(), names, image.sections), EFI_SUCCESS);
  EXPECT_EQ(image.sections[0].memory_offset, offset_of_section(1));
  EXPECT_FALSE(stub::chid_smbios_fields.filled);
}

}  // namespace
