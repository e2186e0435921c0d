/*
 * Swaps a firmware's event services and key input for ones driven by a key queue and a set of
 * armed timers. The service functions receive no object, so they reach the current Events through
 * live_events. The constructor saves the old tables and pointer and the destructor puts them back,
 * so nested objects must end in reverse order of creation. Waiting never blocks: it returns an
 * index or an error at once.
 */
#include "fake/firmware/fake-events.h"

namespace fake {

namespace {

Events *live_events = nullptr;

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void *, EFI_EVENT *event) {
  if (notify) return EFI_UNSUPPORTED;  // the fake has no notification functions to run
  return live_events->create_event(type, event);
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  return live_events->set_timer(event, type, trigger);
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  return live_events->wait_for_event(count, events, index);
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) { return live_events->close_event(event); }

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  return live_events->read_key(key);
}

}  // namespace

// The tables are copied in the initialiser list, before the body overwrites their entries.
Events::Events(Firmware &fw)
    : fw_(fw), previous_(live_events), saved_bs_(fw.boot_services), saved_in_(fw.console.in) {
  live_events = this;
  // The key event takes the first number and never enters open_, so set_timer and close_event
  // refuse it. Event values are only compared, never dereferenced.
  key_event_ = reinterpret_cast<EFI_EVENT>(next_event_++);
  fw_.boot_services.CreateEvent = fake::create_event;
  fw_.boot_services.SetTimer = fake::set_timer;
  fw_.boot_services.WaitForEvent = fake::wait_for_event;
  fw_.boot_services.CloseEvent = fake::close_event;
  fw_.console.in.ReadKeyStroke = read_key_stroke;
  fw_.console.in.WaitForKey = key_event_;
}

Events::~Events() {
  fw_.boot_services = saved_bs_;
  fw_.console.in = saved_in_;
  live_events = previous_;
}

EFI_STATUS Events::create_event(UINT32 type, EFI_EVENT *event) {
  if (!event) return EFI_INVALID_PARAMETER;
  if (create_status != EFI_SUCCESS) return create_status;
  *event = reinterpret_cast<EFI_EVENT>(next_event_++);
  open_.insert(*event);
  created.push_back(type);
  return EFI_SUCCESS;
}

EFI_STATUS Events::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  // Recorded before the checks, so refused settings are listed too.
  timers.push_back({event, type, trigger});
  if (!open_.count(event)) return EFI_INVALID_PARAMETER;
  if (set_timer_status != EFI_SUCCESS) return set_timer_status;
  if (type == TimerCancel) armed_.erase(event);
  else armed_.insert(event);
  return EFI_SUCCESS;
}

EFI_STATUS Events::wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  waits.emplace_back(events, events + count);
  if (wait_status != EFI_SUCCESS) return wait_status;
  if (count == 0 || !index) return EFI_INVALID_PARAMETER;
  // Keys are looked for first across the whole list: {timer, key} with a key queued gives index 1
  // even if the timer is armed. The key stays queued until read_key takes it.
  for (UINTN i = 0; i < count; i++) {
    if (events[i] == key_event_ && !keys.empty()) {
      *index = i;
      return EFI_SUCCESS;
    }
  }
  for (UINTN i = 0; i < count; i++) {
    if (armed_.count(events[i])) {
      // Expiry disarms the timer whatever its type, so another wait needs a new SetTimer.
      armed_.erase(events[i]);
      *index = i;
      return EFI_SUCCESS;
    }
  }
  // Nothing could ever be signalled: a machine would wait for ever.
  return EFI_DEVICE_ERROR;
}

EFI_STATUS Events::close_event(EFI_EVENT event) {
  if (!open_.erase(event)) return EFI_INVALID_PARAMETER;
  armed_.erase(event);
  return EFI_SUCCESS;
}

EFI_STATUS Events::read_key(EFI_INPUT_KEY *key) {
  // A configured failure leaves the queue untouched.
  if (read_key_status != EFI_SUCCESS) return read_key_status;
  if (keys.empty()) return EFI_NOT_READY;
  *key = keys.front();
  keys.pop_front();
  read_keys.push_back(*key);
  return EFI_SUCCESS;
}

}  // namespace fake
