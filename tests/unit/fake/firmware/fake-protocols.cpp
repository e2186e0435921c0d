/*
 * Backs the boot services for protocols, device paths and configuration tables with in-process
 * data, so code under test can call them through EFI_BOOT_SERVICES. install_protocol_services
 * fills the table with EFIAPI entry points, which unpack arguments and pass them to the
 * ProtocolDatabase or ConfigurationTables of current(). The database keeps the handles and their
 * GUID and interface pairs, and the device path lookups walk node bytes through the helpers at the
 * top. Random bytes take another way: a caller finds an installed RngInterface, and get_rng goes
 * from it to the owning Rng. Uninstalling the last protocol of a handle destroys the handle, so
 * code must not touch its record afterwards.
 */
#include "fake/firmware/fake-protocols.h"

#include <algorithm>
#include <cstring>

#include "fake/firmware/fake-firmware.h"

namespace fake {

namespace {

using Pairs = std::vector<std::pair<const EFI_GUID *, void *>>;

// Steps by the length stored in the node itself, so callers test ends_path first: a stored length
// of 0 would return the same node forever.
const EFI_DEVICE_PATH_PROTOCOL *next_node(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) +
                                                            device_path_node_length(node));
}

// A node that ends the path: an end node, or one too short to be walked past.
bool ends_path(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE || device_path_node_length(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// Bytes of the nodes of prefix when they begin path, node by node; -1 when prefix is not a prefix.
ptrdiff_t matched_prefix(const EFI_DEVICE_PATH_PROTOCOL *prefix, const EFI_DEVICE_PATH_PROTOCOL *path) {
  // Kept to measure the match. A prefix with nodes of 12 and 6 bytes before its end node, matched
  // against a path with nodes of 12, 6 and 8 bytes, gives 18.
  const EFI_DEVICE_PATH_PROTOCOL *start = path;
  for (; !ends_path(prefix); prefix = next_node(prefix), path = next_node(path)) {
    // The path ran out while the prefix still has nodes, so the prefix is the longer of the two.
    if (ends_path(path)) return -1;
    uint16_t len = device_path_node_length(prefix);
    // Lengths are compared first, so memcmp reads len bytes only when both nodes claim that many.
    if (len != device_path_node_length(path) || std::memcmp(prefix, path, len) != 0) return -1;
  }
  // A prefix that is just an end node gives 0, which still counts as a match and differs from -1.
  return reinterpret_cast<const uint8_t *>(path) - reinterpret_cast<const uint8_t *>(start);
}

// Resolved on each call, so the entry points hold no database pointer of their own.
ProtocolDatabase &db() { return current().protocols; }

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                             void *interface) {
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return db().install_interface(handle, guid, interface);
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  return db().uninstall_interface(handle, guid, interface);
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  return db().handle_protocol(handle, guid, interface);
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE, EFI_HANDLE,
                                UINT32 attributes) {
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    // A caller that only tests for the protocol may pass a NULL interface, which handle_protocol
    // would reject. The local takes the result and the caller's pointer stays untouched.
    void *ignored;
    return db().handle_protocol(handle, guid, &ignored);
  }
  // The other modes all hand out the interface; the fake keeps no record of openers.
  return db().handle_protocol(handle, guid, interface);
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
  // With no openers on record there is nothing to close, and the lookup only picks the status. A
  // valid handle without the protocol gives EFI_UNSUPPORTED, which becomes EFI_NOT_FOUND here; an
  // unknown handle stays EFI_INVALID_PARAMETER.
  void *interface;
  EFI_STATUS status = db().handle_protocol(handle, guid, &interface);
  return status == EFI_UNSUPPORTED ? EFI_NOT_FOUND : status;
}

// Writes *status on every path. An empty result is EFI_NOT_FOUND, so after EFI_SUCCESS the callers
// can rely on at least one handle.
std::vector<EFI_HANDLE> search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, EFI_STATUS *status) {
  std::vector<EFI_HANDLE> found;
  if (type == AllHandles)
    found = db().all_handles();
  else if (type == ByProtocol && guid)
    found = db().handles_with(*guid);
  else {
    *status = EFI_INVALID_PARAMETER;
    return found;
  }
  *status = found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  return found;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, UINTN *size,
                                EFI_HANDLE *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  std::vector<EFI_HANDLE> found = search(type, guid, &status);
  if (status != EFI_SUCCESS) return status;
  // Sizes are in bytes, not handles. With three handles of 8 bytes, need is 24; a caller that
  // offers 16 gets EFI_BUFFER_TOO_SMALL and 24 in *size.
  UINTN need = found.size() * sizeof(EFI_HANDLE);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size, so the usual first call with size 0 and a NULL buffer learns the
  // size needed instead of failing here.
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), need);
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, UINTN *count,
                                       EFI_HANDLE **buffer) {
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  std::vector<EFI_HANDLE> found = search(type, guid, &status);
  if (status != EFI_SUCCESS) {
    *count = 0;
    *buffer = nullptr;
    return status;
  }
  // The caller releases the buffer with FreePool, so it is pool memory the leak check sees.
  auto *handles = static_cast<EFI_HANDLE *>(current().pool.allocate_for_firmware(found.size() * sizeof(EFI_HANDLE)));
  // Unlike locate_handle, the count reported below is in handles, not bytes.
  std::copy(found.begin(), found.end(), handles);
  *count = found.size();
  *buffer = handles;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface) {
  return db().locate_protocol(guid, interface);
}

// Both multiple-interface entries take (GUID pointer, interface) pairs ended by a NULL GUID pointer,
// passed by the Microsoft variadic convention.
Pairs read_pairs(__builtin_ms_va_list &ap) {
  // The loop condition reads a GUID pointer and the body reads its interface, so nothing is read
  // past the terminating NULL. A NULL interface does not end the list. Pairs keeps the GUID
  // pointers, not copies, so they must stay valid until the install or uninstall is done.
  Pairs pairs;
  while (const auto *guid = __builtin_va_arg(ap, const EFI_GUID *)) pairs.push_back({guid, __builtin_va_arg(ap, void *)});
  return pairs;
}

EFI_STATUS EFIAPI install_multiple_protocol_interfaces(EFI_HANDLE *handle, ...) {
  __builtin_ms_va_list ap;
  // EFIAPI functions take their variadic arguments by the Microsoft convention, so they need the
  // __builtin_ms_ forms; the host's plain va_list may have another layout.
  __builtin_ms_va_start(ap, handle);
  Pairs pairs = read_pairs(ap);
  __builtin_ms_va_end(ap);
  return db().install_multiple(handle, pairs);
}

EFI_STATUS EFIAPI uninstall_multiple_protocol_interfaces(EFI_HANDLE handle, ...) {
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  Pairs pairs = read_pairs(ap);
  __builtin_ms_va_end(ap);
  return db().uninstall_multiple(handle, pairs);
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  return db().locate_device_path(guid, path, device);
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
  Firmware &fw = current();
  EFI_STATUS status = fw.configuration_tables.install(guid, table);
  // install may reallocate or shrink the entries vector, which makes older pointers into it stale.
  // This runs after a failed install too, when the entries are unchanged.
  fw.publish_configuration_tables();
  return status;
}

EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value) {
  // The cast works because protocol is the first member of RngInterface and so shares its address.
  // Keep it first, and pass only a self that comes from an Rng's interface.
  Rng *rng = reinterpret_cast<RngInterface *>(self)->owner;
  // The three logs are filled before any check, so they stay equally long and one index describes
  // the same call in each, rejected calls included.
  rng->requests.push_back(length);
  rng->default_algorithm.push_back(algorithm == nullptr);
  bool raw = algorithm != nullptr && *algorithm == EFI_RNG_ALGORITHM_RAW;
  rng->raw_algorithm.push_back(raw);
  if (!value) return EFI_INVALID_PARAMETER;
  if (raw && rng->raw_status) return *rng->raw_status;
  // When 32 bytes are asked for and 8 are held, 8 are written and the rest of value is left alone.
  // Nothing is consumed, so the next call starts again from the first byte.
  size_t n = std::min<size_t>(length, rng->bytes.size());
  if (n > 0) std::memcpy(value, rng->bytes.data(), n);
  return rng->status;
}

EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) { return EFI_UNSUPPORTED; }

}  // namespace

// Sets only the slots listed here; the other members of bs keep what they had.
void install_protocol_services(EFI_BOOT_SERVICES &bs) {
  bs.InstallProtocolInterface = install_protocol_interface;
  bs.UninstallProtocolInterface = uninstall_protocol_interface;
  bs.HandleProtocol = handle_protocol;
  bs.OpenProtocol = open_protocol;
  bs.CloseProtocol = close_protocol;
  bs.LocateHandle = locate_handle;
  bs.LocateHandleBuffer = locate_handle_buffer;
  bs.LocateProtocol = locate_protocol;
  bs.InstallMultipleProtocolInterfaces = install_multiple_protocol_interfaces;
  bs.UninstallMultipleProtocolInterfaces = uninstall_multiple_protocol_interfaces;
  bs.LocateDevicePath = locate_device_path;
  bs.InstallConfigurationTable = install_configuration_table;
}

size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  for (; !ends_path(node); node = next_node(node)) {
  }
  // The ending node counts with its stored length, but with no less than its header. Nodes of 12
  // and 6 bytes and a 4-byte end node give 22; a final node that claims length 0 still counts as
  // 4.
  size_t end_length = std::max<size_t>(device_path_node_length(node), sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return reinterpret_cast<const uint8_t *>(node) - reinterpret_cast<const uint8_t *>(path) + end_length;
}

std::vector<uint8_t> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // device_path_size reads the first node at once, so a null path has to be caught here.
  if (!path) return {};
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  return std::vector<uint8_t>(p, p + device_path_size(path));
}

// Frees the Handle records only. Interfaces are plain pointers and are not deleted.
ProtocolDatabase::~ProtocolDatabase() = default;

// The handle value is the address of the heap-allocated Handle, so it stays the same when handles_
// grows or drops other handles.
EFI_HANDLE ProtocolDatabase::new_handle() {
  handles_.push_back(std::make_unique<Handle>());
  return handles_.back().get();
}

// Compares addresses without dereferencing the argument, so nullptr or the value of a deleted
// handle can be passed and simply is not found.
ProtocolDatabase::Handle *ProtocolDatabase::lookup(EFI_HANDLE handle) const {
  for (const auto &h : handles_)
    if (h.get() == handle) return h.get();
  return nullptr;
}

// h dangles once it has been erased, so this must be a caller's last use of it.
void ProtocolDatabase::remove_if_empty(Handle *h) {
  if (!h->protocols.empty()) return;
  std::erase_if(handles_, [h](const auto &p) { return p.get() == h; });
}

bool ProtocolDatabase::valid(EFI_HANDLE handle) const { return lookup(handle) != nullptr; }

// handle is a by-value copy. install_interface writes a newly made handle into it, and that is the
// value returned.
EFI_HANDLE ProtocolDatabase::install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  return install_interface(&handle, &guid, interface) == EFI_SUCCESS ? handle : nullptr;
}

bool ProtocolDatabase::uninstall(EFI_HANDLE handle, const EFI_GUID &guid) {
  // The test need not know the interface pointer, as find supplies it. When guid is absent, find
  // gives nullptr, no entry matches and the result is false.
  return uninstall_interface(handle, &guid, find(handle, guid)) == EFI_SUCCESS;
}

// The result points into the handle's protocols vector, so installing or uninstalling on that
// handle invalidates it.
const ProtocolDatabase::Entry *ProtocolDatabase::entry(EFI_HANDLE handle, const EFI_GUID &guid) const {
  Handle *h = lookup(handle);
  if (!h) return nullptr;
  for (const Entry &e : h->protocols)
    if (e.first == guid) return &e;
  return nullptr;
}

void *ProtocolDatabase::find(EFI_HANDLE handle, const EFI_GUID &guid) const {
  const Entry *e = entry(handle, guid);
  return e ? e->second : nullptr;
}

std::vector<EFI_HANDLE> ProtocolDatabase::handles_with(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> found;
  // Tests entry rather than find, so a handle whose interface for guid is NULL is listed too.
  for (const auto &h : handles_)
    if (entry(h.get(), guid)) found.push_back(h.get());
  return found;
}

std::vector<EFI_HANDLE> ProtocolDatabase::all_handles() const {
  std::vector<EFI_HANDLE> all;
  for (const auto &h : handles_) all.push_back(h.get());
  return all;
}

EFI_STATUS ProtocolDatabase::install_interface(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface) {
  if (!handle || !guid) return EFI_INVALID_PARAMETER;
  if (*handle) {
    Handle *h = lookup(*handle);
    // A handle carries a GUID at most once, which lets entry stop at its first match.
    if (!h || entry(*handle, *guid)) return EFI_INVALID_PARAMETER;
    h->protocols.push_back({*guid, interface});
    return EFI_SUCCESS;
  }
  *handle = new_handle();
  // All checks are done by now, so a refused install never leaves an empty new handle behind.
  lookup(*handle)->protocols.push_back({*guid, interface});
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::uninstall_interface(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  if (!guid) return EFI_INVALID_PARAMETER;
  Handle *h = lookup(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  // Both GUID and pointer must match: a GUID installed with a different interface gives
  // EFI_NOT_FOUND.
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
                         [&](const auto &p) { return p.first == *guid && p.second == interface; });
  if (it == h->protocols.end()) return EFI_NOT_FOUND;
  h->protocols.erase(it);
  remove_if_empty(h);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) const {
  if (!guid || !interface) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (!valid(handle)) return EFI_INVALID_PARAMETER;
  // Uses entry so that an installed NULL interface succeeds, while a missing GUID gives the
  // EFI_UNSUPPORTED that close_protocol translates.
  const Entry *e = entry(handle, *guid);
  if (!e) return EFI_UNSUPPORTED;
  *interface = e->second;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::locate_protocol(const EFI_GUID *guid, void **interface) const {
  if (!guid || !interface) return EFI_INVALID_PARAMETER;
  // With several carriers the oldest handle wins, since handles_with keeps creation order.
  std::vector<EFI_HANDLE> found = handles_with(*guid);
  *interface = found.empty() ? nullptr : find(found.front(), *guid);
  return found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// All or nothing, as UEFI 2.10 section 7.3.16 requires: a GUID already on the handle, a GUID given
// twice, or a device path that another handle already carries leaves the database as it was.
EFI_STATUS ProtocolDatabase::install_multiple(EFI_HANDLE *handle, const Pairs &pairs) {
  if (!handle) return EFI_INVALID_PARAMETER;
  // The forced status comes before the handle and pair checks, so it is returned even for pairs
  // that would be refused.
  if (install_multiple_status) return *install_multiple_status;
  if (*handle && !valid(*handle)) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < pairs.size(); i++) {
    if (*handle && entry(*handle, *pairs[i].first)) return EFI_INVALID_PARAMETER;
    // Nothing is installed yet, so the check against the handle cannot see a GUID repeated within
    // the list.
    for (size_t j = 0; j < i; j++)
      if (*pairs[j].first == *pairs[i].first) return EFI_INVALID_PARAMETER;
    if (*pairs[i].first == EFI_DEVICE_PATH_PROTOCOL_GUID && pairs[i].second) {
      // A local copy, because locate_device_path advances the pointer it is given.
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pairs[i].second);
      EFI_HANDLE existing;
      // The whole path is taken only when the match stops at its end. For a new path of 12 and 6
      // byte nodes, a handle with just the 12-byte node leaves path at the second node and is no
      // conflict; one with both nodes is.
      if (locate_device_path(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &existing) == EFI_SUCCESS && ends_path(path))
        return EFI_ALREADY_STARTED;
    }
  }
  // Returning before new_handle keeps an empty list from creating a handle without protocols.
  if (pairs.empty()) return EFI_SUCCESS;
  if (!*handle) *handle = new_handle();
  Handle *h = lookup(*handle);
  for (const auto &[guid, interface] : pairs) h->protocols.push_back({*guid, interface});
  return EFI_SUCCESS;
}

// All or nothing: a pair that is not installed as given leaves every interface in place. UEFI 2.10
// section 7.3.17 names EFI_INVALID_PARAMETER for that case.
EFI_STATUS ProtocolDatabase::uninstall_multiple(EFI_HANDLE handle, const Pairs &pairs) {
  if (uninstall_multiple_status) return *uninstall_multiple_status;
  Handle *h = lookup(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  // Builds a predicate that refers to wanted rather than copying it, so the pair must outlive the
  // predicate, as the loop variables below do.
  auto same = [](const std::pair<const EFI_GUID *, void *> &wanted) {
    return [&wanted](const Entry &e) { return e.first == *wanted.first && e.second == wanted.second; };
  };
  // Every pair is checked before the first erase, which is what keeps a refused call from removing
  // some of them.
  for (const auto &pair : pairs)
    if (std::none_of(h->protocols.begin(), h->protocols.end(), same(pair))) return EFI_INVALID_PARAMETER;
  for (const auto &pair : pairs) std::erase_if(h->protocols, same(pair));
  remove_if_empty(h);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                                EFI_HANDLE *device) const {
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  EFI_HANDLE best = nullptr;
  // Starts at -1 so that a match of 0 bytes can win, while a failed match, also -1, never does.
  ptrdiff_t best_size = -1;
  for (EFI_HANDLE h : handles_with(*guid)) {
    const auto *prefix = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (!prefix) continue;
    ptrdiff_t size = matched_prefix(prefix, *path);
    // Strictly greater, so among equally long matches the oldest handle is kept.
    if (size > best_size) {
      best = h;
      best_size = size;
    }
  }
  // On failure *device and *path are unchanged. On success, a best match of 12 bytes moves *path
  // 12 bytes on, to the first unmatched node.
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_size);
  return EFI_SUCCESS;
}

void *ConfigurationTables::find(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &e : entries)
    if (e.VendorGuid == guid) return e.VendorTable;
  return nullptr;
}

EFI_STATUS ConfigurationTables::install(const EFI_GUID *guid, void *table) {
  if (!guid) return EFI_INVALID_PARAMETER;
  // A forced result is logged as well, so tests can see what was attempted.
  if (install_status) {
    calls.push_back({*guid, table, *install_status});
    return *install_status;
  }
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const EFI_CONFIGURATION_TABLE &e) { return e.VendorGuid == *guid; });
  EFI_STATUS status = EFI_SUCCESS;
  // The order of these tests matters: an existing entry with a table is replaced in place, one
  // without a table is erased, and only then are the cases without an entry considered. Deleting
  // an absent entry is the one that fails.
  if (it != entries.end() && table)
    it->VendorTable = table;
  else if (it != entries.end())
    entries.erase(it);
  else if (table)
    entries.push_back({*guid, table});
  else
    status = EFI_NOT_FOUND;
  calls.push_back({*guid, table, status});
  return status;
}

Rng::Rng(std::vector<uint8_t> bytes, EFI_STATUS status) : bytes(std::move(bytes)), status(status) {
  // owner points back at this object, so the Rng must outlive any use of its installed interface;
  // with copying deleted, the pointer cannot end up naming another Rng.
  interface = {.protocol = {.GetInfo = get_info, .GetRNG = get_rng}, .owner = this};
}

}  // namespace fake
