// Measurement into the TPM and the confidential-computing registers: which protocol records an
// event, the event records byte for byte, the measured results, and how the main flow folds them.
#include "boot/trust/measure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "boot/core/log.h"
#include "fake/storage/fake-device-path.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-tpm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting out the low byte first fixes little-endian order whatever the host's own order, so
// le16(0x0102) gives 02 01. The uint8_t casts drop the higher bits on purpose.
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Joins the parts in the order given with no padding between them, which matters because the
// expected records are packed: a 16-bit field is followed directly by a 32-bit one.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// UTF-16 text with its NUL, as the firmware sees it.
Bytes utf16z(std::u16string_view s) { return fake::utf16_bytes(s); }
// Unlike utf16z, this adds no terminator: "payload" becomes 7 bytes.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The expected record: Size, HeaderSize 14, HeaderVersion 1, the register, the event type, the data.
Bytes record(uint32_t index, uint32_t type, const Bytes &event) {
  // The fixed part is 18 bytes: 4 for Size itself plus the 14 of the header (4 HeaderSize, 2
  // HeaderVersion, 4 register, 4 event type). Size covers the whole record, so a 12-byte event
  // gives 30.
  return cat({le32(uint32_t(18 + event.size())), le32(14), le16(1), le32(index), le32(type), event});
}

// States of the TCG2 side. With absent the protocol is not installed at all, while the not_present
// states install it and let its capability answer say that there is no TPM. The two failing states
// leave the presence answer alone and break one call each.
enum class Tpm {
  absent,
  present,              // 1.1 layout, TPMPresentFlag set
  not_present,          // 1.1 layout, TPMPresentFlag clear
  v1_0_byte_10,         // 1.0 layout, only the older record's present byte set
  v1_0_byte_16,         // 1.0 layout, only byte 16 set
  v1_0_not_present,     // 1.0 layout, neither
  v1_1_byte_10,         // 1.1 layout with byte 10 set (part of HashAlgorithmBitmap), flag clear
  capability_fails,
  extend_fails,
};

// States of the confidential-computing side. other_log answers its capability call but offers a
// log format other than the TCG2 one, which the matrix below treats like a missing protocol.
enum class Cc { absent, tcg2_log, other_log, capability_fails, map_fails, extend_fails };

// Sets up both fakes first and then installs the ones that are not absent. The caller owns the
// fakes and must keep them alive while the code under test can find them through fw. The states
// with a bare break, present and tcg2_log, use the fakes as constructed.
void stage(fake::Firmware &fw, fake::Tcg2 &tpm, Tpm t, fake::CcMeasurement &cc, Cc c) {
  switch (t) {
    case Tpm::absent: break;
    case Tpm::present: break;
    case Tpm::not_present: tpm.answer_1_1(false); break;
    case Tpm::v1_0_byte_10: tpm.answer_1_0(true, false); break;
    case Tpm::v1_0_byte_16: tpm.answer_1_0(false, true); break;
    case Tpm::v1_0_not_present: tpm.answer_1_0(false, false); break;
    case Tpm::v1_1_byte_10:
      tpm.answer_1_1(false);
      // Written after answer_1_1 has set up the 1.1 answer, so that just this byte differs from
      // the not_present case. Code that read the 1.0 presence byte without checking the version
      // first would take this for a TPM.
      tpm.capability[kTcg2Capability10TpmPresentOffset] = 0x01;
      break;
    case Tpm::capability_fails: tpm.capability_status = EFI_DEVICE_ERROR; break;
    case Tpm::extend_fails: tpm.extend_status = EFI_DEVICE_ERROR; break;
  }
  if (t != Tpm::absent) tpm.install(fw.protocols);

  switch (c) {
    case Cc::absent: break;
    case Cc::tcg2_log: break;
    case Cc::other_log: cc.answer(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2); break;
    case Cc::capability_fails: cc.capability_status = EFI_UNSUPPORTED; break;
    case Cc::map_fails: cc.map_status = EFI_INVALID_PARAMETER; break;
    case Cc::extend_fails: cc.extend_status = EFI_VOLUME_FULL; break;
  }
  if (c != Cc::absent) cc.install(fw.protocols);
}

// The rows pin down two kinds of failure. A protocol that is missing or fails its capability check
// is skipped, and the call still succeeds. Once a protocol is found usable, an error from it ends
// the call: after a CC failure the TPM is not even asked for its capability. A failing map call
// comes back as EFI_NOT_FOUND, not as the status the fake returned. The result is true only if
// nothing failed and at least one protocol took the event, so a TPM failure makes it false even
// when the CC event was already recorded.
TEST(MeasureProtocols, IplEventMatrix) {
  const struct {
    const char *what;
    Tpm tpm;
    Cc cc;
    EFI_STATUS status;
    bool measured;
    size_t cc_calls, tpm_calls;  // HashLogExtendEvent calls, failed ones included
    bool tpm_asked;              // whether the TCG2 capability was asked
  } cases[] = {
      {"no protocol", Tpm::absent, Cc::absent, EFI_SUCCESS, false, 0, 0, false},
      {"TPM", Tpm::present, Cc::absent, EFI_SUCCESS, true, 0, 1, true},
      {"TCG2 without a TPM", Tpm::not_present, Cc::absent, EFI_SUCCESS, false, 0, 0, true},
      {"1.0 present at byte 10", Tpm::v1_0_byte_10, Cc::absent, EFI_SUCCESS, true, 0, 1, true},
      {"1.0 present at byte 16", Tpm::v1_0_byte_16, Cc::absent, EFI_SUCCESS, true, 0, 1, true},
      {"1.0 not present", Tpm::v1_0_not_present, Cc::absent, EFI_SUCCESS, false, 0, 0, true},
      {"1.1 byte 10 is no flag", Tpm::v1_1_byte_10, Cc::absent, EFI_SUCCESS, false, 0, 0, true},
      {"TCG2 capability fails", Tpm::capability_fails, Cc::absent, EFI_SUCCESS, false, 0, 0, true},
      {"TPM extend fails", Tpm::extend_fails, Cc::absent, EFI_DEVICE_ERROR, false, 0, 1, true},
      {"CC alone", Tpm::absent, Cc::tcg2_log, EFI_SUCCESS, true, 1, 0, false},
      {"CC alone, TCG2 without a TPM", Tpm::not_present, Cc::tcg2_log, EFI_SUCCESS, true, 1, 0, true},
      {"CC and TPM", Tpm::present, Cc::tcg2_log, EFI_SUCCESS, true, 1, 1, true},
      {"CC without a TCG2 log, TPM", Tpm::present, Cc::other_log, EFI_SUCCESS, true, 0, 1, true},
      {"CC without a TCG2 log alone", Tpm::absent, Cc::other_log, EFI_SUCCESS, false, 0, 0, false},
      {"CC capability fails, TPM", Tpm::present, Cc::capability_fails, EFI_SUCCESS, true, 0, 1, true},
      {"CC map fails", Tpm::present, Cc::map_fails, EFI_NOT_FOUND, false, 0, 0, false},
      {"CC extend fails", Tpm::present, Cc::extend_fails, EFI_VOLUME_FULL, false, 1, 0, false},
      {"CC measured, TPM extend fails", Tpm::extend_fails, Cc::tcg2_log, EFI_DEVICE_ERROR, false, 1, 1, true},
  };
  const Bytes data = bytes_of("payload");
  // Each row gets its own firmware and fakes, so recorded calls cannot carry over from one row to
  // the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Firmware fw;
    fake::Tcg2 tpm;
    fake::CcMeasurement cc;
    stage(fw, tpm, c.tpm, cc, c.cc);

    // Starts true so that every path shows it sets the result, failures included.
    bool measured = true;
    EXPECT_EQ(stub::tpm_log_ipl_event(13, data.data(), data.size(), u"System extension initrd", &measured),
              c.status);
    EXPECT_EQ(measured, c.measured);
    EXPECT_EQ(cc.events.size(), c.cc_calls);
    EXPECT_EQ(tpm.events.size(), c.tpm_calls);
    EXPECT_EQ(!tpm.capability_requests.empty(), c.tpm_asked);
    // PCR 13 maps to CC register 3, while the TPM event keeps index 13. These loops pass trivially
    // on empty lists, so the call counts above are what show that an event was attempted.
    for (const fake::MeasuredEvent &e : cc.events) EXPECT_EQ(e.index(), 3u);  // RTMR2
    for (const fake::MeasuredEvent &e : tpm.events) EXPECT_EQ(e.index(), 13u);
    // The console stays empty in the failing rows too: tpm_log_ipl_event just returns its error,
    // and reporting it is left to callers such as tpm_log_load_options.
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

// A CC guest whose firmware also offers a TPM.
class MeasureWithBoth : public ::testing::Test {
 protected:
  void SetUp() override {
    tpm.install(fw.protocols);
    cc.install(fw.protocols);
  }
  // Declared before the two fakes, so it is constructed before them and destroyed after them.
  fake::Firmware fw;
  fake::Tcg2 tpm;
  fake::CcMeasurement cc;
};

// A 5-character command line, measured into both registers: first the CC one, then the TPM.
TEST_F(MeasureWithBoth, IplEventGoesToTheCcRegisterThenTheTpm) {
  bool measured = false;
  EXPECT_EQ(stub::tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
  EXPECT_TRUE(measured);

  const Bytes text = utf16z(u"quiet");
  // Five characters and the NUL make 6 code units of 2 bytes. The terminator is part of what gets
  // measured.
  ASSERT_EQ(text.size(), 12u);
  ASSERT_EQ(cc.events.size(), 1u);
  ASSERT_EQ(tpm.events.size(), 1u);
  const fake::MeasuredEvent &in_cc = cc.events[0], &in_tpm = tpm.events[0];
  // Sequence numbers are compared across the two fakes, which is how the order of the two calls is
  // checked.
  EXPECT_LT(in_cc.sequence, in_tpm.sequence);
  // The CC side is asked once to map PCR 12, and the register it gets back, 3, is what its record
  // carries below.
  EXPECT_EQ(cc.map_requests, std::vector<UINT32>{12});
  for (const fake::MeasuredEvent *e : {&in_cc, &in_tpm}) {
    EXPECT_EQ(e->flags, 0u);
    // The measured data and the event text in the record are the same 12 bytes here, since the
    // command line serves as its own description. The record size is then 18 + 12 = 30.
    EXPECT_EQ(e->data, text);
    EXPECT_EQ(e->size(), 30u);
  }
  EXPECT_EQ(in_cc.record, record(3, EV_IPL, text));
  EXPECT_EQ(in_tpm.record, record(12, EV_IPL, text));

  // Both capability records went out zeroed, with only their Size byte set.
  Bytes tcg2_asked(36, 0), cc_asked(20, 0);
  tcg2_asked[0] = 36;
  cc_asked[0] = 20;
  // Comparing with a one-element list also shows that each capability was asked for exactly once.
  EXPECT_EQ(tpm.capability_requests, std::vector<Bytes>{tcg2_asked});
  EXPECT_EQ(cc.capability_requests, std::vector<Bytes>{cc_asked});

  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_EQ(fw.memory_problems(), "");
}

// UINT32_MAX stands for "no PCR": the call succeeds before either protocol is queried, and it
// still has to clear the result, which starts out true. This is also the one index for which a
// null description is allowed.
TEST_F(MeasureWithBoth, NoPcrMeasuresNothing) {
  bool measured = true;
  const char data[] = "x";
  EXPECT_EQ(stub::tpm_log_ipl_event(UINT32_MAX, data, sizeof(data), nullptr, &measured), EFI_SUCCESS);
  EXPECT_FALSE(measured);
  EXPECT_TRUE(tpm.capability_requests.empty());
  EXPECT_TRUE(cc.capability_requests.empty());
  EXPECT_TRUE(tpm.events.empty());
  EXPECT_TRUE(cc.events.empty());
}

// The name with its NUL, then the content: two events into PCR 11 described by the bare name.
TEST(MeasureSection, NameThenContent) {
  fake::Firmware fw;
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);

  const char name[] = ".osrel";
  const Bytes content = bytes_of("ID=fenro\nVERSION_ID=6\n");
  bool name_measured = false, content_measured = false;
  // sizeof(name) counts the NUL, so 7 bytes are measured. The narrow name is widened for the
  // description: 7 code units, or 14 bytes.
  EXPECT_EQ(stub::tpm_log_section_event(name, sizeof(name), name, &name_measured), EFI_SUCCESS);
  EXPECT_EQ(stub::tpm_log_section_event(content.data(), content.size(), name, &content_measured), EFI_SUCCESS);
  EXPECT_TRUE(name_measured);
  EXPECT_TRUE(content_measured);

  // Spelled out as literal bytes, so this check does not depend on the record() helper. Both
  // events must match it, because the record holds the description and not the measured content.
  const Bytes expected_record = {
      0x20, 0x00, 0x00, 0x00,  // Size: 18 + 14
      0x0E, 0x00, 0x00, 0x00,  // HeaderSize
      0x01, 0x00,              // HeaderVersion
      0x0B, 0x00, 0x00, 0x00,  // PCR 11
      0x0D, 0x00, 0x00, 0x00,  // EV_IPL
      '.',  0,    'o',  0,    's', 0, 'r', 0, 'e', 0, 'l', 0, 0, 0,
  };
  ASSERT_EQ(tpm.events.size(), 2u);
  EXPECT_EQ(tpm.events[0].data, (Bytes{'.', 'o', 's', 'r', 'e', 'l', 0}));
  EXPECT_EQ(tpm.events[1].data, content);
  for (const fake::MeasuredEvent &e : tpm.events) {
    EXPECT_EQ(e.record, expected_record);
    EXPECT_EQ(e.description16(), u".osrel");
  }
  EXPECT_EQ(fw.memory_problems(), "");
}

// Tagged events go to the TPM alone, into PCR 12, even on a CC guest.
TEST_F(MeasureWithBoth, TaggedEventReachesTheTpmOnly) {
  const Bytes blob = {0xD0, 0x0D, 0xFE, 0xED, 0x00, 0x01};
  bool measured = false;
  EXPECT_EQ(stub::tpm_log_tagged_event(blob.data(), blob.size(), DEVICETREE_ADDON_EVENT_TAG, u"board.dt", &measured),
            EFI_SUCCESS);
  EXPECT_TRUE(measured);

  ASSERT_EQ(tpm.events.size(), 1u);
  const fake::MeasuredEvent &e = tpm.events[0];
  EXPECT_EQ(e.flags, 0u);
  EXPECT_EQ(e.data, blob);
  // The tagged event puts a tag and a length before its text. The text is 9 code units, 18 bytes,
  // so Size is 18 + 4 + 4 + 18 = 44. The tag is a literal here, so changing
  // DEVICETREE_ADDON_EVENT_TAG would fail the test.
  EXPECT_EQ(e.record, cat({le32(44), le32(14), le16(1), le32(12), le32(EV_EVENT_TAG),  //
                           le32(0x6C46F751), le32(18), utf16z(u"board.dt")}));
  EXPECT_EQ(e.tag_data_size(), 18u);
  EXPECT_TRUE(cc.events.empty());
  EXPECT_TRUE(cc.map_requests.empty());
  EXPECT_TRUE(cc.capability_requests.empty());
  EXPECT_EQ(fw.memory_problems(), "");
}

// Same rule as for plain events: without a usable TPM the call succeeds and reports nothing
// measured, while an error from the extend call is returned.
TEST(MeasureTagged, WithoutAUsableTpmOrWithAFailingOne) {
  const struct {
    const char *what;
    Tpm tpm;
    EFI_STATUS status;
    bool measured;
    size_t calls;
  } cases[] = {
      {"no TCG2", Tpm::absent, EFI_SUCCESS, false, 0},
      {"TCG2 without a TPM", Tpm::not_present, EFI_SUCCESS, false, 0},
      {"extend fails", Tpm::extend_fails, EFI_DEVICE_ERROR, false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Firmware fw;
    fake::Tcg2 tpm;
    fake::CcMeasurement cc;  // present throughout, never used for tagged events
    stage(fw, tpm, c.tpm, cc, Cc::tcg2_log);

    bool measured = true;
    const char16_t profile[] = u"4294967295";
    // One array is both the data and the description. sizeof gives 22 bytes: 10 digits and the
    // NUL, 2 bytes each.
    EXPECT_EQ(stub::tpm_log_tagged_event(profile, sizeof(profile), PROFILE_EVENT_TAG, profile, &measured), c.status);
    EXPECT_EQ(measured, c.measured);
    EXPECT_EQ(tpm.events.size(), c.calls);
    EXPECT_TRUE(cc.events.empty());
    EXPECT_EQ(fw.console_utf8(), "");
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(MeasureLoadOptions, FailureIsReportedAndReturned) {
  fake::Firmware fw;
  fake::Tcg2 tpm;
  tpm.extend_status = EFI_DEVICE_ERROR;
  tpm.install(fw.protocols);

  bool measured = true;
  EXPECT_EQ(stub::tpm_log_load_options(u"console=ttyS0", &measured), EFI_DEVICE_ERROR);
  EXPECT_FALSE(measured);
  EXPECT_NE(fw.console_utf8().find(
                "@tpm_log_load_options: Unable to add load options (i.e. kernel command) line measurement to PCR 12: "
                "Device error"),
            std::string::npos)
      << fw.console_utf8();
  // A single message for the failure, so the inner call and its wrapper do not both report it.
  EXPECT_EQ(stub::log_count, 1u);
  EXPECT_EQ(fw.memory_problems(), "");
}

// A null description is a programming error unless the index is UINT32_MAX. All three entry points
// end in the same assertion, which the fake firmware turns into a Halted exception.
TEST(MeasureAssertions, MissingDescriptions) {
  const std::function<void()> calls[] = {
      [] {
        bool m;
        (void)stub::tpm_log_ipl_event(11, "x", 1, nullptr, &m);
      },
      [] {
        bool m;
        (void)stub::tpm_log_tagged_event("x", 1, INITRD_ADDON_EVENT_TAG, nullptr, &m);
      },
      [] {
        bool m;
        (void)stub::tpm_log_load_options(nullptr, &m);
      },
  };
  for (size_t i = 0; i < std::size(calls); i++) {
    SCOPED_TRACE(i);
    fake::Firmware fw;  // no protocol at all: the precondition holds regardless
    EXPECT_THROW(calls[i](), fake::Halted);
    EXPECT_NE(fw.console_utf8().find("Assertion 'description || pcrindex == UINT32_MAX' failed"), std::string::npos)
        << fw.console_utf8();
  }
}

// The flag has three states: -1 before anything was considered, 1 while everything so far was
// measured, and 0 once something was not. The 0 is sticky, so {0, true} stays 0.
TEST(MeasureCombine, FlagRule) {
  const struct {
    int flag;
    bool measured;
    int result;
  } cases[] = {
      {-1, false, 0}, {-1, true, 1}, {0, false, 0}, {0, true, 0}, {1, false, 0}, {1, true, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stub::combine_measured_flag(c.flag, c.measured), c.result) << c.flag << " " << c.measured;

  // One unmeasured item keeps the flag at 0 for the rest of the boot.
  int flag = -1;
  // Runs -1, 1, 1, 0, 0, 0: the later true values cannot raise the flag again.
  for (bool m : {true, true, false, true, true}) flag = stub::combine_measured_flag(flag, m);
  EXPECT_EQ(flag, 0);
}

}  // namespace
