// efi_wait_key_timeout: a key or the time-out, and the timer event closed on every way out.
#include <gtest/gtest.h>

#include "efi-entry/graphics/graphics.h"
#include "fake/firmware/fake-events.h"
#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using efi_stub_test::StubOptionsTest;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class KeyWaitTest : public StubOptionsTest {};

TEST_F(KeyWaitTest, KeyOrTimeOut) {
  // The four statuses are injected into the steps in the order they run: create the timer, set it,
  // wait, read the key. The first failure is returned unchanged, and the counts show how far the
  // call got. timers_armed counts attempts, so a refused SetTimer still gives 1 while waits stays
  // 0.
  struct Case {
    const char *what;
    bool key_queued;
    EFI_STATUS create, set_timer, wait, read;
    EFI_STATUS expected;
    size_t timers_armed, waits, events_created;
  };
  const Case cases[] = {
      {"a key", true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1, 1, 1},
      {"no key", false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_TIMEOUT, 1, 1, 1},
      {"the key cannot be read", true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1, 1,
       1},
      {"no timer", true, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 0, 0, 0},
      {"the timer cannot be set", true, EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_SUCCESS,
       EFI_INVALID_PARAMETER, 1, 0, 1},
      {"the wait fails", true, EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED, EFI_SUCCESS, EFI_UNSUPPORTED, 1, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Events local(fw);  // a fresh record for each row
    if (c.key_queued) local.keys.push_back({0x17, u'q'});
    local.create_status = c.create;
    local.set_timer_status = c.set_timer;
    local.wait_status = c.wait;
    local.read_key_status = c.read;
    EFI_INPUT_KEY key = {};
    // The time-out is passed in microseconds and the timer is set in 100 ns units: 2'500'000 * 10
    // = 25'000'000.
    EXPECT_EQ(efi_stub::efi_wait_key_timeout(2'500'000, &key), c.expected);
    EXPECT_EQ(local.created.size(), c.events_created);
    if (c.events_created) EXPECT_EQ(local.created[0], EVT_TIMER);
    EXPECT_EQ(local.timers.size(), c.timers_armed);
    if (c.timers_armed) EXPECT_EQ(local.timers[0].trigger_time, 25'000'000u);
    ASSERT_EQ(local.waits.size(), c.waits);
    if (c.waits) {
      // The key event first, so that index 0 is the key.
      ASSERT_EQ(local.waits[0].size(), 2u);
      EXPECT_EQ(local.waits[0][0], local.key_event());
    }
    // Checked in every row, including those where setting the timer, waiting or reading fails
    // after the event was created.
    EXPECT_EQ(local.open_events(), 0u) << "the timer is closed";
    // The key is looked at only on success; the other rows promise nothing about its contents.
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(key.ScanCode, 0x17);
      EXPECT_EQ(key.UnicodeChar, u'q');
    }
  }
}

// The missing ConIn is noticed before the timer event is created, so there is nothing to close on
// this way out.
TEST_F(KeyWaitTest, WithoutConsoleInputNothingIsCreated) {
  fake::Events events(fw);
  fw.system_table.ConIn = nullptr;
  EFI_INPUT_KEY key;
  EXPECT_EQ(efi_stub::efi_wait_key_timeout(10, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(events.created.empty());
  // Undoes the change to the system table made above.
  fw.system_table.ConIn = &fw.console.in;
}

}  // namespace
