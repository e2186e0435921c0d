// The fake firmware's events, as far as a wait for a key with a time-out needs them: timer events
// (CreateEvent, SetTimer, CloseEvent), WaitForEvent, and ConIn's WaitForKey event with
// ReadKeyStroke over a queue of keys. Time passes only inside WaitForEvent: a queued key is there
// at once, otherwise the first armed timer of the list expires. Each service can be made to fail.
//
// Installs its services on construction and puts the previous ones back on destruction; declare
// it after the fake::Firmware it lives in.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "fake/firmware/fake-firmware.h"

namespace fake {

struct TimerSetting {
  EFI_EVENT event;
  EFI_TIMER_DELAY type;
  UINT64 trigger_time;  // in 100 ns units
};

class Events {
 public:
  explicit Events(Firmware &fw);
  ~Events();
  Events(const Events &) = delete;
  Events &operator=(const Events &) = delete;

  // Keys that ReadKeyStroke hands out, in order; WaitForKey is signalled while one is queued.
  std::deque<EFI_INPUT_KEY> keys;

  EFI_STATUS create_status = EFI_SUCCESS;
  EFI_STATUS set_timer_status = EFI_SUCCESS;
  EFI_STATUS wait_status = EFI_SUCCESS;
  // When set, ReadKeyStroke returns it (and hands out no key).
  EFI_STATUS read_key_status = EFI_SUCCESS;

  std::vector<UINT32> created;  // the Type of every successful CreateEvent
  std::vector<TimerSetting> timers;
  std::vector<std::vector<EFI_EVENT>> waits;  // the event list of every WaitForEvent
  std::vector<EFI_INPUT_KEY> read_keys;       // what ReadKeyStroke handed out

  EFI_EVENT key_event() const { return key_event_; }
  // Events created and not closed.
  size_t open_events() const { return open_.size(); }

  EFI_STATUS create_event(UINT32 type, EFI_EVENT *event);
  EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger);
  EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS close_event(EFI_EVENT event);
  EFI_STATUS read_key(EFI_INPUT_KEY *key);

 private:
  Firmware &fw_;
  Events *previous_;
  EFI_BOOT_SERVICES saved_bs_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL saved_in_;
  EFI_EVENT key_event_;
  std::set<EFI_EVENT> open_;
  std::set<EFI_EVENT> armed_;
  uintptr_t next_event_ = 0x7E000;
};

}  // namespace fake
