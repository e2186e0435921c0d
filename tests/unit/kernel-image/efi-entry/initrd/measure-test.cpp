// PCR 9: the tagged events of the initrd and of the load options, through TCG2, else through the
// confidential-computing measurement protocol.
#include "efi-entry/initrd/measure.h"

#include <gtest/gtest.h>

#include <cstring>

#include "efi-entry/initrd/initrd.h"
#include "fake/trust/fake-tpm.h"
#include "efi-entry/globals.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using namespace efi_stub_test;

// The EV_EVENT_TAG record as the measurement layout fixes it, field by field.
Bytes tagged_record(uint32_t index, uint32_t tag, const std::string &description) {
  Bytes r;
  auto u32 = [&](uint32_t v) {
    // Lowest byte first: 0x8F3B22EC is stored as EC 22 3B 8F.
    for (int i = 0; i < 4; i++) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The terminating NUL is counted here and appended at the end: "Tavik initrd" has 12 characters
  // and gives 13.
  const uint32_t length = static_cast<uint32_t>(description.size() + 1);
  // The fixed part is 26 bytes: Size itself (4), the header (14), the tag (4) and the
  // description's length (4). With "Tavik initrd" the record is 26 + 13 = 39 bytes.
  u32(26 + length);  // Size
  // Covers HeaderSize (4), HeaderVersion (2), the index (4) and the event type (4), but not the
  // Size field before them.
  u32(14);           // HeaderSize
  r.push_back(1);    // HeaderVersion
  r.push_back(0);
  u32(index);  // PCRIndex or MrIndex
  u32(6);      // EV_EVENT_TAG
  u32(tag);
  u32(length);
  r.insert(r.end(), description.begin(), description.end());
  r.push_back(0);
  return r;
}

const Bytes kData = {'l', 'o', 'a', 'd', 0};

class MeasureTest : public StubTest {
 protected:
  // The data is passed as a plain address, so it must outlive the call; kData is static for that
  // reason.
  EFI_STATUS measure(uint32_t event) {
    return efi_stub::efi_measure_event_data(reinterpret_cast<uintptr_t>(kData.data()), kData.size(), event);
  }
};

TEST_F(MeasureTest, EventsThroughTcg2) {
  struct Case {
    uint32_t event;
    uint32_t tag;
    const char *description;
  };
  const Case cases[] = {
      {efi_stub::kMeasureInitrd, 0x8F3B22EC, "Tavik initrd"},
      {efi_stub::kMeasureLoadOptions, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"},
  };
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  // Both events go to the same fake, so back() is the one just measured and the count after the
  // loop shows that neither call recorded a second one.
  for (const Case &c : cases) {
    ASSERT_EQ(measure(c.event), EFI_SUCCESS);
    const fake::MeasuredEvent &e = tpm.events.back();
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.data, kData);
    EXPECT_EQ(e.record, tagged_record(9, c.tag, c.description)) << c.description;
  }
  EXPECT_EQ(tpm.events.size(), 2u);
  EXPECT_EQ(fw.pool.live_count(), 0u);  // each record freed after its call
  EXPECT_EQ(console(), "");
}

TEST_F(MeasureTest, ConfidentialGuestWithoutTpmUsesItsRegister) {
  fake::CcMeasurement cc;
  cc.install(fw.protocols);
  ASSERT_EQ(measure(efi_stub::kMeasureInitrd), EFI_SUCCESS);
  EXPECT_EQ(cc.map_requests, std::vector<UINT32>{9});
  ASSERT_EQ(cc.events.size(), 1u);
  // The record carries register index 3, not the PCR number 9 that was sent to the mapping call.
  EXPECT_EQ(cc.events[0].record, tagged_record(3, 0x8F3B22EC, "Tavik initrd"));  // PCR 9 is RTMR2
}

TEST_F(MeasureTest, Tcg2IsPreferredAndOnlyOneProtocolIsUsed) {
  // Both protocols are present, and the TCG2 one is installed last, so being installed first is
  // not what makes it win. Not even the register mapping may be asked for.
  fake::CcMeasurement cc;
  cc.install(fw.protocols);
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  ASSERT_EQ(measure(efi_stub::kMeasureLoadOptions), EFI_SUCCESS);
  EXPECT_EQ(tpm.events.size(), 1u);
  EXPECT_TRUE(cc.events.empty());
  EXPECT_TRUE(cc.map_requests.empty());
}

TEST_F(MeasureTest, WithoutProtocolNothingIsMeasuredOrSaid) {
  EXPECT_EQ(measure(efi_stub::kMeasureInitrd), EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "");
  // No pool request at all: the missing protocol has to be noticed before memory for a record is
  // allocated.
  EXPECT_EQ(fw.pool.requests.size(), 0u);
}

TEST_F(MeasureTest, FailuresWarnWithTheEventAndStatus) {
  {
    fake::Tcg2 tpm;
    tpm.install(fw.protocols);
    tpm.extend_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(measure(efi_stub::kMeasureLoadOptions), EFI_DEVICE_ERROR);
    // The warning gives the event's number, 1 for the load options and 0 for the initrd, and the
    // full status: the error bit on top and EFI_DEVICE_ERROR's 7 below.
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
    EXPECT_EQ(fw.pool.live_count(), 0u);
  }
  // Fresh firmware has no TCG2 protocol, so the second half reaches the confidential-computing
  // path, and its console starts empty.
  fake::Firmware local;
  efi_stub::stub_system_table = &local.system_table;
  fake::CcMeasurement cc;
  cc.install(local.protocols);
  // The mapping fails before there is an index to put in a record, so no event may follow.
  cc.map_status = EFI_INVALID_PARAMETER;
  EXPECT_EQ(measure(efi_stub::kMeasureInitrd), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(cc.events.empty());
  EXPECT_EQ(local.console_utf8(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000002\r\n");
  // The pointer has to leave local before local is destroyed. The checks above are EXPECTs, which
  // do not return early, so this line is reached even when one fails.
  efi_stub::stub_system_table = &fw.system_table;
}

// The initrd's own measurement: its bytes hashed, the message only when the event was recorded,
// and the initrd loaded either way.
TEST_F(MeasureTest, InitrdIsMeasuredIntoPcr9) {
  Bytes initrd(3333, 0x5A);
  InitrdProvider provider(initrd);
  provider.install(fw.protocols);
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  efi_stub::initrd_table *table = nullptr;
  // A null image is enough here because the provider serves the initrd.
  ASSERT_EQ(efi_stub::efi_fetch_initrd(nullptr, 0x7FFFFFFF, ~uint64_t{0}, &table), EFI_SUCCESS);
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].data, initrd);
  EXPECT_EQ(tpm.events[0].record, tagged_record(9, 0x8F3B22EC, "Tavik initrd"));
  EXPECT_EQ(console(),
            "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n"
            "EFI stub: Measured initrd data into PCR 9\r\n");

  // Second run on the same firmware, now with a failing extend. Clearing the console and the
  // pointer makes the checks below speak for this run alone: the fetch still succeeds and returns
  // a table of full size, and the warning takes the place of the "Measured" line.
  tpm.extend_status = EFI_DEVICE_ERROR;
  fw.console.writes.clear();
  table = nullptr;
  ASSERT_EQ(efi_stub::efi_fetch_initrd(nullptr, 0x7FFFFFFF, ~uint64_t{0}, &table), EFI_SUCCESS);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, initrd.size());
  EXPECT_EQ(console(),
            "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n"
            "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
}

}  // namespace
