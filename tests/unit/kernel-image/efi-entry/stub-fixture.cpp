/*
 * Puts test doubles behind UEFI function pointers and runs the stub's entry against them. Building
 * a StubTest resets the stub's globals, points them at the fake firmware and installs the image's
 * protocol; the other helpers take effect once a test calls their install. load_file gets its
 * object from the protocol pointer it is passed, while the other callbacks that need one find it
 * through a static pointer, so one object of each kind can be live at a time. run_entry turns the
 * exceptions that end a run into an EntryOutcome.
 */
#include "stub-fixture.h"

#include <sys/mman.h>

#include <cstring>

#include "early-boot/early-heap.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/shared-boot-params.h"
#include "efi-entry/entry.h"
#include "efi-entry/globals.h"
#include "efi-entry/initrd.h"
#include "efi/memory-attribute.h"
#include "fake/fake-protocols.h"
#include "stub-options-fixture.h"

namespace efi_stub_test {
namespace {

StubTest *live_test = nullptr;

// Returns to its caller, unlike a successful Exit of real firmware, so the code after the call
// runs as well.
EFI_STATUS EFIAPI record_exit(EFI_HANDLE handle, EFI_STATUS status, UINTN, CHAR16 *) {
  live_test->exits.push_back({handle, status});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                            UINTN *size, void *buffer) {
  // The cast holds because protocol is the first member of Interface, so self is also the address
  // of the whole struct.
  InitrdProvider &p = *reinterpret_cast<InitrdProvider::Interface *>(self)->owner;
  // Recorded before any answer, because *size may be overwritten below and the record keeps its
  // value on entry.
  p.calls.push_back({path ? fake::device_path_bytes(path) : Bytes{}, boot_policy != 0, buffer != nullptr, *size});
  if (buffer == nullptr) {
    if (p.probe_status) return *p.probe_status;
    *size = p.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (*size < p.data.size()) {
    *size = p.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a staged load failure shows once the buffer is large enough, and
  // then nothing is copied.
  if (p.load_status != EFI_SUCCESS) return p.load_status;
  std::memcpy(buffer, p.data.data(), p.data.size());
  *size = p.data.size();
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_node(const CHAR16 *) { return nullptr; }

DevicePathFromText *live_from_text = nullptr;

EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_path(const CHAR16 *text) {
  DevicePathFromText &d = *live_from_text;
  std::u16string key(text);
  d.calls.push_back(key);
  auto it = d.paths.find(key);
  if (it == d.paths.end()) return nullptr;
  void *copy = nullptr;
  // The copy comes from the fake's pool so that the caller can free it like firmware memory. A
  // failed allocation gives null, just as an unknown text does.
  if (fake::current().pool.allocate(EfiBootServicesData, it->second.size(), &copy) != EFI_SUCCESS) return nullptr;
  std::memcpy(copy, it->second.data(), it->second.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

}  // namespace

// Runs before and after each test, because the cached pointers would otherwise lead into the
// firmware of a test that is gone.
void reset_stub_state() {
  using namespace efi_stub;
  reset_stub_options();
  stub_system_table = nullptr;
  stub_loaded_image = nullptr;
  stub_memory_attributes = nullptr;
  stub_dxe_services = nullptr;
  memmap_override_word = nullptr;
  devpath_from_text_protocol = nullptr;
  early::shared_boot_params = nullptr;
  early::early_heap_cursor = 0;
  early::early_heap_count = 0;
  early::host::processor = {};
  host::reset();
}

void OwnImage::install(fake::ProtocolDatabase &db) {
  handle = db.new_handle();
  db.install(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &protocol);
}

void OwnImage::set_options(Bytes bytes) {
  // The bytes move into the member first, since LoadOptions points at its storage. LoadOptionsSize
  // is in bytes, not in UTF-16 units.
  options = std::move(bytes);
  protocol.LoadOptions = options.empty() ? nullptr : options.data();
  protocol.LoadOptionsSize = static_cast<UINT32>(options.size());
}

EFI_HANDLE InitrdProvider::install(fake::ProtocolDatabase &db) {
  interface.protocol.LoadFile = load_file;
  interface.owner = this;
  // The null handle makes a new one. LoadFile2 goes onto the same handle, because a lookup by
  // device path finds the handle and then asks it for the protocol.
  EFI_HANDLE handle = db.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
  db.install(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &interface.protocol);
  return handle;
}

DevicePathFromText::DevicePathFromText() {
  interface.protocol.ConvertTextToDeviceNode = text_to_node;
  interface.protocol.ConvertTextToDevicePath = text_to_path;
  interface.owner = this;
}

EFI_HANDLE DevicePathFromText::install(fake::ProtocolDatabase &db) {
  // ConvertTextToDevicePath is passed no self pointer, so the provider installed last answers the
  // calls.
  live_from_text = this;
  return db.install(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &interface.protocol);
}

StubTest::StubTest() {
  // Must come first: the reset clears stub_system_table, which is set below.
  reset_stub_state();
  live_test = this;
  efi_stub::stub_system_table = &fw.system_table;
  fw.boot_services.Exit = record_exit;
  image.install(fw.protocols);
}

StubTest::~StubTest() {
  live_test = nullptr;
  live_from_text = nullptr;
  reset_stub_state();
}

// ---------------------------------------------------------------------------------------------------
// Memory for the kernel.

FirmwareMemory *FirmwareMemory::live_ = nullptr;

FirmwareMemory::FirmwareMemory(uint64_t region_size) : size(region_size) {
  constexpr uint64_t kAlign = 0x200000;
  // The extra 2 MiB leave room to round up: a mapping at 0x7f0000201000 gives the base
  // 0x7f0000400000, 0x1ff000 bytes in, and the whole region still fits behind it.
  mapping_size_ = region_size + kAlign;
  mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) std::abort();
  base = (reinterpret_cast<uint64_t>(mapping_) + kAlign - 1) & ~(kAlign - 1);
  map.push_back({EfiConventionalMemory, base, 0, size / EFI_PAGE_SIZE, EFI_MEMORY_WB});
}

FirmwareMemory::~FirmwareMemory() {
  // An object that was not installed, or was replaced by a later one, leaves the function table
  // alone. The Firmware must still exist here if this one is live.
  if (live_ == this) {
    fw_->boot_services.AllocatePages = allocate_pages_;
    fw_->boot_services.FreePages = free_pages_;
    live_ = nullptr;
  }
  munmap(mapping_, mapping_size_);
}

void FirmwareMemory::install(fake::Firmware &fw) {
  live_ = this;
  fw_ = &fw;
  // The previous functions are kept for the calls passed on to them. Installing the same object
  // twice would save its own functions here and make them call themselves.
  allocate_pages_ = fw.boot_services.AllocatePages;
  free_pages_ = fw.boot_services.FreePages;
  fw.boot_services.GetMemoryMap = get_memory_map;
  fw.boot_services.AllocatePages = allocate_pages;
  fw.boot_services.FreePages = free_pages;
  fw.boot_services.ExitBootServices = exit_boot_services;
}

EFI_STATUS EFIAPI FirmwareMemory::get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *out, UINTN *key,
                                                 UINTN *desc_size, UINT32 *version) {
  FirmwareMemory &m = *live_;
  m.get_memory_map_calls++;
  // The call is counted before the comparison, so numbers start at 1. The staged failure leaves
  // the output arguments untouched.
  if (m.get_memory_map_calls == m.failing_get_memory_map) return EFI_DEVICE_ERROR;
  UINTN needed = m.map.size() * m.desc_size;
  *desc_size = m.desc_size;
  *version = 1;
  // A call refused for size reports the need, 48 bytes per record by default, and leaves the key
  // as it was. A successful one gives out a new key, at first 0x101.
  if (*size < needed || out == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *bytes = reinterpret_cast<uint8_t *>(out);
  std::memset(bytes, 0, needed);
  // Records lie desc_size apart, which is more than their own size; the memset above has zeroed
  // the gaps between them.
  for (size_t i = 0; i < m.map.size(); i++) std::memcpy(bytes + i * m.desc_size, &m.map[i], sizeof(m.map[i]));
  *size = needed;
  *key = ++m.map_key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareMemory::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                                 EFI_PHYSICAL_ADDRESS *memory) {
  FirmwareMemory &m = *live_;
  if (type != AllocateAddress) return m.allocate_pages_(type, memory_type, pages, memory);
  uint64_t end = *memory + pages * EFI_PAGE_SIZE;
  // The end of a request may equal the end of the region. Grants are recorded but do not change
  // the map.
  if (*memory < m.base || end > m.base + m.size) return EFI_NOT_FOUND;
  m.exact_allocations.push_back(*memory);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareMemory::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  FirmwareMemory &m = *live_;
  if (memory >= m.base && memory < m.base + m.size) {
    m.exact_frees.push_back(memory);
    return EFI_SUCCESS;
  }
  return m.free_pages_(memory, pages);
}

EFI_STATUS EFIAPI FirmwareMemory::exit_boot_services(EFI_HANDLE, UINTN key) {
  FirmwareMemory &m = *live_;
  if (m.exit_calls++ == 0) m.console_writes_at_first_exit = m.fw_->console.writes.size();
  if (!m.exit_statuses.empty()) {
    EFI_STATUS s = m.exit_statuses.front();
    m.exit_statuses.erase(m.exit_statuses.begin());
    // A scripted EFI_SUCCESS is used up as well, but the call still has to pass the key check
    // below.
    if (s != EFI_SUCCESS) return s;
  }
  // The key must be that of the latest successful GetMemoryMap; fetching the map again makes an
  // earlier key stale.
  if (key != m.map_key) return EFI_INVALID_PARAMETER;
  m.exited = true;
  m.console_writes_at_exit = m.fw_->console.writes.size();
  return EFI_SUCCESS;
}

EntryOutcome run_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table, boot_protocol::boot_params *page) {
  // On the host the jump and both kinds of halt are exceptions, which unwind efi_stub_entry back
  // to here. The jump carries its own interrupt state; for the halts it is read from the seam's
  // global.
  try {
    efi_stub_entry(handle, system_table, page);
  } catch (const efi_stub::host::kernel_entered &k) {
    return {EntryOutcome::kJumped, k.entry, k.page, k.interrupts_disabled};
  } catch (const efi_stub::host::stub_halted &) {
    return {EntryOutcome::kHalted, 0, nullptr, efi_stub::host::interrupts_disabled};
  } catch (const early::host::halted &) {
    return {EntryOutcome::kEarlyHalt, 0, nullptr, efi_stub::host::interrupts_disabled};
  }
  // Getting here fails the test; the value returned below just lets the caller go on.
  ADD_FAILURE() << "efi_stub_entry returned";
  return {EntryOutcome::kHalted};
}

}  // namespace efi_stub_test
