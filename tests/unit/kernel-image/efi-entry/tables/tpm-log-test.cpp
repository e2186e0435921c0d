// The TPM event-log table: which log is copied (TCG2 crypto-agile, TCG2 TPM 1.2, CC), how long the
// copy is, the final-events count, and the logs whose bounds make no copy.
#include "efi-entry/tables/tpm-log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "efi-entry/tables/tpm-events.h"
#include "efi/tables/tpm-event-log.h"
#include "fake/trust/fake-tpm-log.h"
#include "fake/trust/fake-tpm.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using namespace efi_stub_test;
using fake::EventLog;
using fake::kTcgSha1;
using fake::kTcgSha256;
using fake::LogBytes;

constexpr uint32_t kEvIpl = 13;
const std::vector<fake::TcgAlgorithm> kBanks = {kTcgSha1, kTcgSha256};

// A crypto-agile event of exactly size bytes (digests of both banks, data to fill).
LogBytes event_of_size(size_t size, uint32_t pcr = 9, uint8_t fill = 0x5E) {
  size_t head = fake::tcg2_event(pcr, kEvIpl, kBanks, {}).size();
  return fake::tcg2_event(pcr, kEvIpl, kBanks, LogBytes(size - head, fill));
}

// An example log: the Spec ID event, one event up to byte 500 and a last event of 90 bytes there.
EventLog agile_log() {
  EventLog log;
  log.add(fake::spec_id_event(kBanks));
  log.add(event_of_size(500 - log.bytes().size(), 4));
  log.add(event_of_size(90, 9, 0x77));
  return log;
}

class TpmLogTest : public StubTest {
 public:
  const tpm_event_log_table *table() const {
    return static_cast<const tpm_event_log_table *>(fw.configuration_tables.find(TPM_LOG_TABLE_GUID));
  }
  Bytes copied() const { return Bytes(table()->log, table()->log + table()->size); }
  void answer(fake::MeasurementProtocol &p, UINT32 format, const EventLog &log) {
    p.event_logs[format] = {EFI_SUCCESS, log.location(), log.last_entry()};
  }
  void final_table(const EFI_GUID &guid, const LogBytes &bytes) {
    finals.push_back(std::make_unique<LogBytes>(bytes));
    fw.configuration_tables.install(&guid, finals.back()->data());
    fw.publish_configuration_tables();
  }
  std::vector<std::unique_ptr<LogBytes>> finals;
};

TEST_F(TpmLogTest, CryptoAgileLogIsCopiedToTheEndOfItsLastEvent) {
  EventLog log = agile_log();
  ASSERT_EQ(log.offset(2), 500u);
  log.bytes().resize(log.bytes().size() + 64, 0xEE);  // what lies behind the last event is not copied
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  answer(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2].truncated = TRUE;  // not looked at

  efi_stub::efi_publish_tpm_log();
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table()->size, 590u);
  EXPECT_EQ(table()->version, 2);
  EXPECT_EQ(table()->final_events_preboot_size, 0u);  // no final-events table
  EXPECT_EQ(copied(), Bytes(log.bytes().begin(), log.bytes().begin() + 590));
  const fake::PoolBlock *block = fw.pool.block(table());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, EfiACPIReclaimMemory);
  EXPECT_EQ(block->size, 12u + 590u);
  EXPECT_EQ(Bytes(table()->log + 590, table()->log + 593), Bytes(3, 0));
  EXPECT_EQ(tpm.event_log_requests, std::vector<UINT32>{2});
  EXPECT_EQ(console(), "");
}

TEST_F(TpmLogTest, Tpm12LogWhenTheCryptoAgileOneIsMissing) {
  EventLog log;
  log.add(fake::tcg1_event(0, 8, LogBytes(7, 1)));
  log.add(fake::tcg1_event(4, kEvIpl, LogBytes(45, 2)));
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fake::final_events_table(1, {event_of_size(80)}));
  struct Case {
    const char *name;
    fake::MeasurementProtocol::EventLogAnswer format2;
  };
  const Case cases[] = {
      {"format 2 refused", {EFI_INVALID_PARAMETER}},
      {"format 2 without a log", {EFI_SUCCESS, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = c.format2;
    answer(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
    tpm.event_log_requests.clear();
    efi_stub::efi_publish_tpm_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(tpm.event_log_requests, (std::vector<UINT32>{2, 1}));
    EXPECT_EQ(table()->version, 1);
    EXPECT_EQ(table()->size, log.bytes().size());  // up to the last event's 32 + 45 bytes
    EXPECT_EQ(copied(), log.bytes());
    EXPECT_EQ(table()->final_events_preboot_size, 0u);
  }
}

TEST_F(TpmLogTest, ConfidentialComputingLogWithoutTcg2) {
  EventLog log = agile_log();
  fake::CcMeasurement cc;
  cc.install(fw.protocols);
  answer(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, log);
  // Each protocol's final events are its own: only the CC table counts here.
  final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fake::final_events_table(1, {event_of_size(80)}));
  final_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, fake::final_events_table(2, {event_of_size(96), event_of_size(100)}));
  efi_stub::efi_publish_tpm_log();
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(cc.event_log_requests, std::vector<UINT32>{2});
  EXPECT_EQ(table()->version, 2);
  EXPECT_EQ(table()->size, 590u);
  EXPECT_EQ(table()->final_events_preboot_size, 196u);
}

TEST_F(TpmLogTest, Tcg2WinsAndItsFailureEndsTheSearch) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  fake::CcMeasurement cc;
  cc.install(fw.protocols);
  EventLog log = agile_log();
  answer(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, log);
  // TCG2 has no log of either format: no table, and the CC log is not asked for.
  efi_stub::efi_publish_tpm_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(tpm.event_log_requests, (std::vector<UINT32>{2, 1}));
  EXPECT_TRUE(cc.event_log_requests.empty());
  EXPECT_TRUE(fw.pool.requests.empty());
  EXPECT_EQ(console(), "");
}

TEST_F(TpmLogTest, NoMeasurementProtocolNoTable) {
  efi_stub::efi_publish_tpm_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_TRUE(fw.configuration_tables.calls.empty());
}

TEST_F(TpmLogTest, FinalEventsCount) {
  LogBytes e80 = event_of_size(80), e96 = event_of_size(96);
  LogBytes unknown_bank = fake::tcg2_event(9, kEvIpl, {kTcgSha1, fake::kTcgSha384}, LogBytes(10, 1));
  LogBytes empty = fake::tcg2_event(0, 0, kBanks, {});
  struct Case {
    const char *name;
    LogBytes table;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"two events", fake::final_events_table(2, {e80, e96}), 176},
      {"only the count's events", fake::final_events_table(1, {e80, e96}), 80},
      {"none", fake::final_events_table(0, {e80}), 0},
      {"negative count", fake::final_events_table(0xFFFFFFFF, {e80}), 0},
      {"count taken as 32 bits", fake::final_events_table(0x100000001, {e80, e96}), 80},
      {"second event of an algorithm not in the Spec ID event", fake::final_events_table(2, {e80, unknown_bank}), 80},
      {"an all-zero event ends the walk", fake::final_events_table(3, {e80, empty, e96}), 80},
  };
  EventLog log = agile_log();
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  answer(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, c.table);
    efi_stub::efi_publish_tpm_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->final_events_preboot_size, c.bytes);
  }
}

// The Spec ID event decides every crypto-agile size: one wrong byte of its signature and the last
// event counts 0 bytes (the copy ends where it starts) and no final event counts.
TEST_F(TpmLogTest, SpecIdSignatureMustMatchInEveryByte) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fake::final_events_table(1, {event_of_size(80)}));
  constexpr size_t kSignatureOffset = 32;
  for (size_t i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    EventLog log = agile_log();
    log.bytes()[kSignatureOffset + i] ^= 0x20;
    answer(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
    efi_stub::efi_publish_tpm_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->size, 500u);
    EXPECT_EQ(table()->final_events_preboot_size, 0u);
  }
}

TEST_F(TpmLogTest, EmptyLogStillGivesATable) {
  EventLog log = agile_log();
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_SUCCESS, log.location(), 0};
  efi_stub::efi_publish_tpm_log();
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table()->size, 0u);
  EXPECT_EQ(table()->version, 2);
  EXPECT_EQ(fw.pool.block(table())->size, 12u);
}

// Bounds that make no sense publish nothing rather than a copy reaching far outside the log.
TEST_F(TpmLogTest, BoundsThatGiveNoCopy) {
  EventLog log = agile_log();
  LogBytes v1;
  {
    // A TPM 1.2 last event claiming nearly 4 GiB of data: the length no longer fits 32 bits.
    LogBytes huge = fake::tcg1_event(4, kEvIpl, {});
    uint32_t size = 0xFFFFFFF0;
    std::memcpy(huge.data() + 28, &size, sizeof(size));
    v1 = fake::tcg1_event(0, 8, LogBytes(7, 1));
    v1.insert(v1.end(), huge.begin(), huge.end());
  }
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  struct Case {
    const char *name;
    UINT32 format;
    EFI_PHYSICAL_ADDRESS first, last;
  };
  const uint64_t v1_at = reinterpret_cast<uintptr_t>(v1.data());
  const Case cases[] = {
      {"last entry below the first", 2, log.location() + 8, log.location()},
      {"TPM 1.2 length beyond 32 bits", 1, v1_at, v1_at + 39},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tpm.event_logs.clear();
    tpm.event_logs[c.format] = {EFI_SUCCESS, c.first, c.last};
    efi_stub::efi_publish_tpm_log();
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(fw.pool.requests.empty());
  }
}

TEST_F(TpmLogTest, AllocationAndInstallationFailures) {
  EventLog log = agile_log();
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  answer(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);

  fw.pool.fail_next(1);
  efi_stub::efi_publish_tpm_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

  fw.console.writes.clear();
  fw.configuration_tables.install_status = EFI_OUT_OF_RESOURCES;
  efi_stub::efi_publish_tpm_log();
  fw.configuration_tables.install_status.reset();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.pool.live_count(), 0u);  // freed, silently
  EXPECT_EQ(console(), "");
}

// The size rule alone, on records that end exactly where the window ends.
TEST(TpmEventSize, RecordsAreReadInsideTheirWindow) {
  LogBytes spec = fake::spec_id_event(kBanks);
  LogBytes event = event_of_size(90);
  efi_stub::tpm_window spec_window{spec.data(), spec.size()};
  EXPECT_EQ(efi_stub::tcg2_event_size(spec_window, {event.data(), event.size()}), 90u);
  // One byte short of its data: refused, not read past.
  EXPECT_EQ(efi_stub::tcg2_event_size(spec_window, {event.data(), event.size() - 1}), 0u);
  // A Spec ID event whose algorithm count runs past its own data.
  LogBytes bad = spec;
  uint32_t count = 1000;
  std::memcpy(bad.data() + 56, &count, sizeof(count));
  EXPECT_EQ(efi_stub::tcg2_event_size({bad.data(), bad.size()}, {event.data(), event.size()}), 0u);
  // A Spec ID event with no algorithms, or a digest count that differs from its list.
  LogBytes none = fake::spec_id_event({});
  EXPECT_EQ(efi_stub::tcg2_event_size({none.data(), none.size()}, {event.data(), event.size()}), 0u);
  LogBytes one_bank = fake::tcg2_event(9, kEvIpl, {kTcgSha256}, LogBytes(4, 1));
  EXPECT_EQ(efi_stub::tcg2_event_size(spec_window, {one_bank.data(), one_bank.size()}), 0u);
}

}  // namespace
