// SMBIOS: the choice of entry point, the structure walk, strings and OEM strings, and the
// confidential-VM probe under the CPU seam.
#include "boot/platform/smbios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/trust/confidential-vm.h"
#include "fake/platform/fake-cpu.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/platform/fake-smbios.h"

namespace {

using fake::concat;
using fake::smbios_end_of_table;
using fake::smbios_oem_strings;
using fake::smbios_structure;

// The asserted expression must show on the console, from the stub's own source.
void expect_assertion_text(fake::Firmware &fw, const std::string &expr) {
  // The search stops at the path, so whatever the console shows after it is not compared. On a
  // mismatch the whole console text is printed instead.
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at src/boot/platform/smbios.cpp"), std::string::npos)
      << fw.console_utf8();
}

// A firmware whose 3.0 entry point describes table.
struct Published {
  // Declared before smbios, because members are built in declaration order and smbios is
  // constructed on fw. The reverse order at destruction keeps fw alive until smbios is gone.
  fake::Firmware fw;
  fake::Smbios smbios{fw};
  explicit Published(const std::vector<uint8_t> &table) {
    // The table is set before it is published, so the entry point is already about this table when
    // a lookup can first reach it.
    smbios.set_table(table);
    smbios.publish3();
  }
};

// String 1 of the first type 1 structure, as the stub finds it; "" for none.
std::string system_string() {
  // Left unset on purpose: smbios_find_table writes it, and it then bounds the string search. A
  // minimum length of 4 asks for no more than the header, so the type alone decides which
  // structure is found.
  size_t left;
  const SmbiosHeader *h = stub::smbios_find_table(kSmbiosTypeSystemInformation, 4, &left);
  if (!h) return "";
  const char *s = stub::smbios_get_string(h, 1, left);
  // A structure without a string 1 gives a text of its own, so that it cannot pass for "no
  // structure found", which is the empty string.
  return s ? s : "(no string)";
}

// The formatted area is 5 bytes: the 4-byte header and one byte holding the string number 1, which
// refers to name. The type 127 structure after it closes the table.
std::vector<uint8_t> system_table_naming(const std::string &name) {
  return concat({smbios_structure(kSmbiosTypeSystemInformation, {1}, {name}), smbios_end_of_table()});
}

// Two firmware tables told apart by their type 1 string: "three" behind the 3.0 entry point,
// "two" behind the 2.x one.
TEST(SmbiosEntryPoint, Choice) {
  using Edit = std::function<void(fake::Firmware &, fake::Smbios &three, fake::Smbios &two)>;
  // Copies the 5 characters of the anchor without the literal's terminating NUL, so the fields
  // after the anchor keep their values. The 2.x anchor below has 4 characters and is handled the
  // same way.
  auto anchor3 = [](fake::Smbios &s, const char *a) { std::memcpy(s.entry3.anchor_string, a, 5); };
  auto anchor2 = [](fake::Smbios &s, const char *a) { std::memcpy(s.entry2.anchor_string, a, 4); };
  // An empty want means that no type 1 structure was found. Where both tables are published, the
  // answer tells a fall back ("two") from a 3.0 entry point that was accepted but led nowhere
  // (""). The length cases sit on the edges of the layout: a 3.0 entry point is 24 bytes with its
  // 8-byte table address last, so 25 is too long and 23 cuts off the address's final byte.
  struct Case {
    const char *name;
    bool publish3, publish2;
    Edit edit;
    std::string want;
  } cases[] = {
      {"both: 3.0 wins", true, true, nullptr, "three"},
      {"3.0 only", true, false, nullptr, "three"},
      {"2.x only", false, true, nullptr, "two"},
      {"neither", false, false, nullptr, ""},
      {"3.0 length 25 falls back", true, true, [](auto &, auto &t, auto &) { t.entry3.entry_point_length = 25; },
       "two"},
      {"3.0 length 23 cannot hold its table address", true, true,
       [](auto &, auto &t, auto &) { t.entry3.entry_point_length = 23; }, "two"},
      {"3.0 bad anchor falls back", true, true, [&](auto &, auto &t, auto &) { anchor3(t, "_SM4_"); }, "two"},
      {"3.0 under a NULL pointer falls back", false, true,
       [](fake::Firmware &fw, auto &, auto &) {
         // publish3 is off in this case, so the NULL pointer is the one entry under the 3.0 GUID.
         // The search has to go on to the 2.x entry point without reading through it.
         fw.configuration_tables.entries.push_back({SMBIOS3_TABLE_GUID, nullptr});
         fw.publish_configuration_tables();
       },
       "two"},
      {"only the first 3.0 entry is read", false, true,
       [](fake::Firmware &fw, fake::Smbios &t, auto &) {
         // Static, because the configuration table keeps a pointer to it and the stub follows that
         // pointer after this lambda has returned.
         static Smbios3EntryPoint broken;
         broken = t.entry3;
         // Spoils the last character of the anchor. The intact copy pushed behind it would lead to
         // "three", so the wanted "two" shows that a second entry under the same GUID is not
         // tried.
         broken.anchor_string[4] = 'X';
         fw.configuration_tables.entries.push_back({SMBIOS3_TABLE_GUID, &broken});
         fw.configuration_tables.entries.push_back({SMBIOS3_TABLE_GUID, &t.entry3});
         fw.publish_configuration_tables();
       },
       "two"},
      {"a NULL 3.0 table address is the end, not a fall back", true, true,
       [](auto &, auto &t, auto &) { t.entry3.table_address = 0; }, ""},
      {"3.0 maximum size too small for the structure", true, true,
       [](auto &, auto &t, auto &) { t.entry3.table_maximum_size = 4; }, ""},
      {"2.x length 30 (the 2.1 erratum)", false, true, [](auto &, auto &, auto &w) { w.entry2.entry_point_length = 30; },
       "two"},
      {"2.x length 32", false, true, [](auto &, auto &, auto &w) { w.entry2.entry_point_length = 32; }, ""},
      {"2.x length 27 cannot hold its table address", false, true,
       [](auto &, auto &, auto &w) { w.entry2.entry_point_length = 27; }, ""},
      {"2.x bad anchor", false, true, [&](auto &, auto &, auto &w) { anchor2(w, "_DMI"); }, ""},
      {"2.x NULL table address", false, true, [](auto &, auto &, auto &w) { w.entry2.table_address = 0; }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    fake::Smbios three(fw), two(fw);
    // The order matters: the edit runs after set_table, so its change to an address or size is not
    // overwritten by it, and before publishing, so the stub never meets the unedited entry point.
    three.set_table(system_table_naming("three"));
    two.set_table(system_table_naming("two"));
    if (c.edit) c.edit(fw, three, two);
    if (c.publish3) three.publish3();
    if (c.publish2) two.publish2();
    EXPECT_EQ(system_string(), c.want);
  }
}

// The walk over one table behind a 3.0 entry point: where the first structure of the type asked
// for starts (-1: none found), and what is left of the table from there.
TEST(SmbiosFindTable, Walk) {
  // formatted is the structure's length byte and must be at least 4, or the subtraction wraps.
  // type1(8) is 11 bytes: a 4-byte header, four bytes 0xAA, then "x", its NUL and the NUL that
  // ends the set.
  auto type1 = [](size_t formatted) {
    return smbios_structure(kSmbiosTypeSystemInformation, std::vector<uint8_t>(formatted - 4, 0xAA), {"x"});
  };
  // Seven formatted bytes, 4 of header and 3 of data, with no strings. The walk still has to step
  // over the end of the empty string set to reach what follows.
  const std::vector<uint8_t> no_strings = smbios_structure(2, {1, 2, 3});
  // Its first string is empty but does not end the set: "", "a", then the empty string.
  const std::vector<uint8_t> empty_first = concat({{3, 4, 0, 0}, {0, 'a', 0, 0}});
  // In the hand-written tables the second byte is the structure's length: {1, 9, 0, 0, 0, 0}
  // claims 9 bytes in a table of 6. In "after strings" the first structure takes 4 + 6 bytes, the
  // 6 being "ab" and "c" with a NUL each and the closing NUL. A structure that cannot be stepped
  // over whole ends the walk, even when a good type 1 follows.
  struct Case {
    const char *name;
    std::vector<uint8_t> table;
    uint8_t min_length;
    ptrdiff_t want_offset;
  } cases[] = {
      {"first structure", concat({type1(8), smbios_end_of_table()}), 8, 0},
      {"after one without strings", concat({no_strings, type1(8)}), 8, ptrdiff_t(no_strings.size())},
      {"after an empty first string", concat({empty_first, type1(8)}), 8, ptrdiff_t(empty_first.size())},
      {"after strings", concat({smbios_structure(4, {}, {"ab", "c"}), type1(8)}), 8, 4 + 6},
      {"the first type 1 is too short; the second is not tried", concat({type1(8), type1(27)}), 27, -1},
      {"type 127 ends the walk", concat({smbios_end_of_table(), type1(8)}), 8, -1},
      {"no type 1 before the table's end", no_strings, 4, -1},
      {"three bytes left cannot hold a header", concat({no_strings, {1, 4, 0}}), 4, -1},
      {"formatted area past the table's end", {1, 9, 0, 0, 0, 0}, 4, -1},
      {"formatted area shorter than the header", concat({{2, 3, 0, 0, 0}, type1(8)}), 4, -1},
      {"string set running off the table", concat({{2, 4, 0, 0, 'a', 'b'}}), 4, -1},
      {"empty string set cut after one NUL", {2, 4, 0, 0, 0}, 4, -1},
      {"empty table", {}, 4, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Published t(c.table);
    // A value that no case can produce, so a failed lookup that forgot to write its output shows
    // up against the expected 0.
    size_t left = 12345;
    const SmbiosHeader *h = stub::smbios_find_table(kSmbiosTypeSystemInformation, c.min_length, &left);
    if (c.want_offset < 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(left, 0u);
    } else {
      // The result points into the table itself. For "after strings" the table is 10 + 11 = 21
      // bytes and the match is at offset 10, so 11 bytes are left.
      EXPECT_EQ(reinterpret_cast<const uint8_t *>(h), t.smbios.table() + c.want_offset);
      EXPECT_EQ(left, c.table.size() - size_t(c.want_offset));
    }
  }
}

// Passes nullptr for the output on both paths, found and not found, since each of them would
// otherwise write to it. The structure is exactly 5 bytes long, so the first call also shows that
// the minimum length is inclusive.
TEST(SmbiosFindTable, OutIsOptional) {
  Published t(system_table_naming("x"));
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(stub::smbios_find_table(kSmbiosTypeSystemInformation, 5, nullptr)),
            t.smbios.table());
  EXPECT_EQ(stub::smbios_find_table(kSmbiosTypeOemStrings, 5, nullptr), nullptr);
}

// String numbers of the first type 1 structure in tables that end right after it, so that a read
// past a missing NUL would leave the table.
TEST(SmbiosGetString, Numbers) {
  // The two hand-written tables with 'b', 'c' differ by one byte. String 2 starts at offset 7;
  // with 9 bytes there is no NUL before the end and the result is null, with a tenth byte of 0 it
  // is "bc", although the NUL closing the set is still missing.
  struct Case {
    const char *name;
    std::vector<uint8_t> table;
    size_t nr;
    const char *want;
  } cases[] = {
      {"first", smbios_structure(1, {0}, {"alpha", "beta"}), 1, "alpha"},
      {"second", smbios_structure(1, {0}, {"alpha", "beta"}), 2, "beta"},
      {"one past the last", smbios_structure(1, {0}, {"alpha", "beta"}), 3, nullptr},
      {"number 0", smbios_structure(1, {0}, {"alpha"}), 0, nullptr},
      {"no strings", smbios_structure(1, {0}), 1, nullptr},
      {"no string area before the table's end", {1, 5, 0, 0, 0}, 1, nullptr},
      {"last string without its NUL at the table's end", {1, 5, 0, 0, 0, 'a', 0, 'b', 'c'}, 2, nullptr},
      {"a string that ends exactly at the table's end", {1, 5, 0, 0, 0, 'a', 0, 'b', 'c', 0}, 2, "bc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Published t(c.table);
    size_t left;
    // The structure has to be found even when its string set is cut short, because a match is
    // returned without stepping over its strings. Keeping inside left is then up to
    // smbios_get_string.
    const SmbiosHeader *h = stub::smbios_find_table(kSmbiosTypeSystemInformation, 5, &left);
    ASSERT_NE(h, nullptr);
    const char *s = stub::smbios_get_string(h, c.nr, left);
    if (!c.want) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s, c.want);
      EXPECT_TRUE(t.smbios.contains(s));  // not a copy
    }
  }
}

TEST(SmbiosGetString, LeftShorterThanTheStructureIsAnAssertion) {
  fake::Firmware fw;
  // The structure has a length of 8, the header and four bytes, so a left of 7 is the largest
  // value that breaks the rule. It is passed directly, without a published table, because
  // smbios_get_string works from the pointer alone. fw is there to catch the console text.
  const std::vector<uint8_t> s = smbios_structure(1, {0, 0, 0, 0}, {"a"});
  EXPECT_THROW(stub::smbios_get_string(reinterpret_cast<const SmbiosHeader *>(s.data()), 1, 7), fake::Halted);
  expect_assertion_text(fw, "left >= header->length");
}

// Taken from the stub's own header, so these tests follow the key if it changes.
constexpr const char *kKey = stub::kSmbiosCmdlineExtraKey;

std::string key_is(const std::string &value) { return std::string(kKey) + "=" + value; }

TEST(SmbiosFindOemString, KeyMatching) {
  const std::string key = kKey;
  // An empty optional means that no value is found, while "" is a key present with nothing after
  // its '='. In "the last string at the table's end" the count byte says 1 but the match is the
  // second string, so the search goes by the strings that are there and not by the count.
  struct Case {
    const char *name;
    std::vector<uint8_t> table;
    std::optional<std::string> want;
  } cases[] = {
      {"key=quiet", smbios_oem_strings({key_is("quiet")}), "quiet"},
      {"after other strings", smbios_oem_strings({"a=b", "io.vantrel.stub=x", key_is("quiet splash")}),
       "quiet splash"},
      {"empty value", smbios_oem_strings({key_is("")}), ""},
      {"the first of two", smbios_oem_strings({key_is("1"), key_is("2")}), "1"},
      {"the value may hold '='", smbios_oem_strings({key_is("a=b")}), "a=b"},
      {"key alone", smbios_oem_strings({key}), std::nullopt},
      {"key-x=1", smbios_oem_strings({key + "-x=1"}), std::nullopt},
      {"key cut short", smbios_oem_strings({key.substr(0, key.size() - 1) + "=1"}), std::nullopt},
      {"key inside a string", smbios_oem_strings({"x" + key_is("1")}), std::nullopt},
      {"no strings", smbios_oem_strings({}), std::nullopt},
      {"only the first type 11 is searched",
       concat({smbios_oem_strings({"a=b"}), smbios_oem_strings({key_is("quiet")})}), std::nullopt},
      {"after structures of other types",
       concat({smbios_structure(1, {0}, {"x"}), smbios_structure(2, {}), smbios_oem_strings({key_is("quiet")})}),
       "quiet"},
      {"type 11 shorter than its count byte", smbios_structure(kSmbiosTypeOemStrings, {}, {key_is("1")}),
       std::nullopt},
      // The strings follow the formatted area however long it is; here the area itself holds text
      // that reads like a match.
      {"longer formatted area",
       concat({smbios_structure(kSmbiosTypeOemStrings, concat({{1}, std::vector<uint8_t>(key.begin(), key.end()),
                                                               {'=', 'b', 'a', 'd', 0}}),
                                {key_is("good")})}),
       "good"},
      // At the very end of the table, without a type 127 after it.
      {"the last string at the table's end", concat({smbios_structure(1, {0}), {11, 5, 0, 0, 1}, {'a', 0},
                                                     std::vector<uint8_t>(key.begin(), key.end()), {'=', 'v', 0}}),
       "v"},
      {"the last string without its NUL", concat({{11, 5, 0, 0, 1}, std::vector<uint8_t>(key.begin(), key.end()),
                                                  {'=', 'v'}}),
       std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Published anew for each case, because the lookup takes no table argument and finds it
    // through the firmware's entry point.
    Published t(c.table);
    const char *value = stub::smbios_find_oem_string(kKey);
    if (!c.want) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), *c.want);
    // The value is the tail of the string in the firmware's table, not a copy, so it is valid only
    // as long as the table is.
    EXPECT_TRUE(t.smbios.contains(value));
  }
}

TEST(SmbiosFindOemString, WithoutSmbios) {
  // No fake::Smbios is attached, so neither entry point exists and the lookup has to end in null
  // rather than read a table.
  fake::Firmware fw;
  EXPECT_EQ(stub::smbios_find_oem_string(kKey), nullptr);
}

TEST(SmbiosFindOemString, ThroughThe2xEntryPoint) {
  fake::Firmware fw;
  fake::Smbios smbios(fw);
  smbios.set_table(smbios_oem_strings({key_is("quiet")}));
  // Publishes the 2.x entry point alone, so the value can be reached only through the fall back.
  smbios.publish2();
  const char *value = stub::smbios_find_oem_string(kKey);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "quiet");
}

// CPUID leaves of a virtual machine, filled the way each vendor reports them.
struct Machine {
  fake::Cpu cpu;

  // The array of 13 makes the compiler insist on 12 characters and a NUL. Leaf 0 spells its text
  // in the order EBX, EDX, ECX, while set_leaf takes EAX, EBX, ECX, EDX, hence the indexes 0, 2,
  // 1: "GenuineIntel" puts "Genu" in EBX, "ineI" in EDX and "ntel" in ECX.
  void basic(const char (&vendor)[13], uint32_t max_leaf, bool hypervisor) {
    cpu.set_leaf(0, {max_leaf, word(vendor, 0), word(vendor, 2), word(vendor, 1)});  // EBX, EDX, ECX
    cpu.set_leaf(1, {0, 0, hypervisor ? stub::kCpuidFeatureEcxHypervisor : 0, 0});
  }
  // Leaf 0x8000001F is filled whatever max_extended says, so that a probe which ignores the
  // maximum is caught reading it. Bit 0 stays set without SEV, so a nonzero EAX is not enough to
  // pass for SEV.
  void amd(uint32_t max_extended, bool sev) {
    basic("AuthenticAMD", 0x10, true);
    cpu.set_leaf(0x80000000, {max_extended, 0, 0, 0});
    cpu.set_leaf(0x8000001F, {sev ? stub::kCpuidAmdEncryptionEaxSev | 1u : 1u, 0, 0, 0});
  }
  void intel(uint32_t max_leaf) { basic("GenuineIntel", max_leaf, true); }
  // Uses the register order of leaf 0 and leaves the basic maximum alone, so a case can fill leaf
  // 0x21 and still declare it out of range.
  void tdx_leaf(const char (&text)[13]) { cpu.set_leaf(0x21, {0, word(text, 0), word(text, 2), word(text, 1)}); }
  // The defaults describe an isolated guest: bit 22 of EBX in leaf 0x40000003 grants the isolation
  // leaf, and EBX of leaf 0x4000000C holds the type. Here the vendor text runs straight through
  // EBX, ECX, EDX, unlike in leaf 0.
  void hyperv(uint32_t isolation_type, uint32_t max_leaf = 0x4000000C, uint32_t privileges = 1u << 22,
              const char (&vendor)[13] = "Microsoft Hv") {
    cpu.set_leaf(0x40000000, {max_leaf, word(vendor, 0), word(vendor, 1), word(vendor, 2)});  // EBX, ECX, EDX
    cpu.set_leaf(0x40000003, {0, privileges, 0, 0});
    cpu.set_leaf(0x4000000C, {0, isolation_type, 0, 0});
  }

  // Cuts out the i-th group of four characters, i from 0 to 2, and ends it with a NUL for
  // cpuid_text: word("AuthenticAMD", 1) is built from "enti".
  static uint32_t word(const char (&text)[13], int i) {
    char w[5] = {text[4 * i], text[4 * i + 1], text[4 * i + 2], text[4 * i + 3], 0};
    return fake::cpuid_text(w);
  }
  // Looks in the fake's record of the leaves executed, so a test can check that the probe stayed
  // away from one.
  bool read(uint32_t leaf) const {
    return std::find(cpu.cpuid_reads.begin(), cpu.cpuid_reads.end(), leaf) != cpu.cpuid_reads.end();
  }
};

TEST(ConfidentialVm, Detection) {
  // A leaf_not_read of 0 means no such check. The SEV status values 1, 2 and 4 each set one of the
  // low three bits, and any of them is enough; 0x78 has other bits only and counts as not active.
  // Hyper-V's answer is tied to the vendor: type 2 counts on AMD and type 3 on Intel, not the
  // other way round.
  struct Case {
    const char *name;
    std::function<void(Machine &)> setup;
    bool want;
    uint32_t leaf_not_read = 0;
  } cases[] = {
      {"no CPUID leaves", [](Machine &) {}, false, 1},
      {"bare metal", [](Machine &m) { m.basic("GenuineIntel", 0x21, false); m.tdx_leaf("IntelTDX    "); }, false,
       0x21},
      {"max basic leaf 0", [](Machine &m) { m.basic("GenuineIntel", 0, true); }, false, 1},
      {"SEV", [](Machine &m) { m.amd(0x8000001F, true); m.cpu.msrs[stub::kMsrAmdSevStatus] = 1; }, true},
      {"SEV-ES", [](Machine &m) { m.amd(0x8000001F, true); m.cpu.msrs[stub::kMsrAmdSevStatus] = 2; }, true},
      {"SEV-SNP", [](Machine &m) { m.amd(0x80000021, true); m.cpu.msrs[stub::kMsrAmdSevStatus] = 4; }, true},
      {"SEV capable, not active; Hyper-V is not asked",
       [](Machine &m) { m.amd(0x8000001F, true); m.cpu.msrs[stub::kMsrAmdSevStatus] = 0x78; m.hyperv(2); }, false,
       0x40000000},
      {"AMD without the encryption leaf", [](Machine &m) { m.amd(0x8000001E, true); }, false, 0x8000001F},
      {"AMD under Hyper-V SNP isolation", [](Machine &m) { m.amd(0x8000001F, false); m.hyperv(2); }, true},
      {"AMD under Hyper-V isolation type 1", [](Machine &m) { m.amd(0x8000001F, false); m.hyperv(1); }, false},
      {"AMD under Hyper-V TDX isolation", [](Machine &m) { m.amd(0x8000001F, false); m.hyperv(3); }, false},
      {"TDX", [](Machine &m) { m.intel(0x21); m.tdx_leaf("IntelTDX    "); }, true},
      {"TDX leaf with another text", [](Machine &m) { m.intel(0x23); m.tdx_leaf("IntelTDX   x"); }, false},
      {"max basic leaf below 0x21", [](Machine &m) { m.intel(0x20); m.tdx_leaf("IntelTDX    "); }, false, 0x21},
      {"Intel under Hyper-V TDX isolation", [](Machine &m) { m.intel(0x21); m.hyperv(3); }, true},
      {"Intel under Hyper-V SNP isolation", [](Machine &m) { m.intel(0x21); m.hyperv(2); }, false},
      {"another vendor", [](Machine &m) { m.basic("HygonGenuine", 0x21, true); m.hyperv(2); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.setup(m);
    EXPECT_EQ(stub::running_in_confidential_vm(), c.want);
    if (c.leaf_not_read) EXPECT_FALSE(m.read(c.leaf_not_read)) << std::hex << c.leaf_not_read;
  }
}

TEST(ConfidentialVm, ProbesAgainOnEveryCall) {
  Machine m;
  m.intel(0x21);
  m.tdx_leaf("IntelTDX    ");
  EXPECT_TRUE(stub::running_in_confidential_vm());
  // Replaces the text of leaf 0x21 while the same machine lives on. A result kept from the first
  // call would still be true.
  m.tdx_leaf("GenuineIntel");
  EXPECT_FALSE(stub::running_in_confidential_vm());
}

TEST(HypervIsolation, Conditions) {
  // Leaf 1 is not filled in any case, so the answer rests on the hypervisor leaves alone. The
  // accepted maximum runs from 0x40000005 to 0x4000FFFF, tried at both ends and one step outside
  // each. 0xF2 is type 2 because 0xF2 & 0xF = 2.
  struct Case {
    const char *name;
    std::function<void(Machine &)> setup;
    bool want;
  } cases[] = {
      {"type 2", [](Machine &m) { m.hyperv(2); }, true},
      {"only bits 0-3 are the type", [](Machine &m) { m.hyperv(0xF2); }, true},
      {"another type", [](Machine &m) { m.hyperv(3); }, false},
      {"max leaf 0x40000005", [](Machine &m) { m.hyperv(2, 0x40000005); }, true},
      {"max leaf 0x4000FFFF", [](Machine &m) { m.hyperv(2, 0x4000FFFF); }, true},
      {"max leaf 0x40000004", [](Machine &m) { m.hyperv(2, 0x40000004); }, false},
      {"max leaf 0x40010000", [](Machine &m) { m.hyperv(2, 0x40010000); }, false},
      {"another hypervisor", [](Machine &m) { m.hyperv(2, 0x4000000C, 1u << 22, "TCGTCGTCGTCG"); }, false},
      {"not isolated", [](Machine &m) { m.hyperv(2, 0x4000000C, 0); }, false},
      {"the root partition", [](Machine &m) { m.hyperv(2, 0x4000000C, 1u << 22 | 1u << 12); }, false},
      {"no hypervisor leaves", [](Machine &) {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.setup(m);
    EXPECT_EQ(stub::hyperv_isolation_is(stub::kHypervIsolationSnp), c.want);
  }
}

}  // namespace
