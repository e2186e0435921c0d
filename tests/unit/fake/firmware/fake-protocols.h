// The fake firmware's protocol database (handles and the interfaces installed on them, with the
// lookups the stub makes), its configuration tables and an RNG protocol tests can install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "efi/protocols.h"
#include "efi/system-table.h"

namespace fake {

class ProtocolDatabase {
 public:
  ProtocolDatabase() = default;
  ProtocolDatabase(const ProtocolDatabase &) = delete;
  ProtocolDatabase &operator=(const ProtocolDatabase &) = delete;
  ~ProtocolDatabase();

  // A new handle without protocols. It stays valid until the last protocol installed on it is
  // uninstalled, as firmware deletes a handle then.
  EFI_HANDLE new_handle();
  // Test-side install: interface under guid on handle, or on a new handle when handle is nullptr.
  // Returns the handle, or nullptr when handle is unknown or already carries guid.
  EFI_HANDLE install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  bool uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
  // The interface of guid on handle, or nullptr.
  void *find(EFI_HANDLE handle, const EFI_GUID &guid) const;
  bool valid(EFI_HANDLE handle) const;
  // Handles that carry guid, in creation order.
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;
  std::vector<EFI_HANDLE> all_handles() const;
  size_t handle_count() const { return handles_.size(); }

  // When set, InstallMultipleProtocolInterfaces (or Uninstall...) returns this and changes nothing.
  std::optional<EFI_STATUS> install_multiple_status;
  std::optional<EFI_STATUS> uninstall_multiple_status;

  // Firmware rules; the EFIAPI entry points forward here.
  EFI_STATUS install_interface(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface);
  EFI_STATUS uninstall_interface(EFI_HANDLE handle, const EFI_GUID *guid, void *interface);
  EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) const;
  EFI_STATUS locate_protocol(const EFI_GUID *guid, void **interface) const;
  EFI_STATUS install_multiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS uninstall_multiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  // Among the handles that carry guid and a device path, the one whose path is the longest prefix
  // of *path, node by node; *path is advanced past the matched nodes.
  EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) const;

 private:
  using Entry = std::pair<EFI_GUID, void *>;
  struct Handle {
    std::vector<Entry> protocols;  // in install order
  };
  Handle *lookup(EFI_HANDLE handle) const;
  // The entry of guid on handle (whose interface may be NULL), or nullptr.
  const Entry *entry(EFI_HANDLE handle, const EFI_GUID &guid) const;
  void remove_if_empty(Handle *h);
  std::vector<std::unique_ptr<Handle>> handles_;  // in creation order
};

// Bytes of a device path up to and including its first end node (an instance end also ends it); a
// node shorter than its header ends the walk.
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path);
std::vector<uint8_t> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path);

struct ConfigurationTableCall {
  EFI_GUID guid;
  void *table;
  EFI_STATUS status;
};

class ConfigurationTables {
 public:
  std::vector<EFI_CONFIGURATION_TABLE> entries;
  std::vector<ConfigurationTableCall> calls;  // every InstallConfigurationTable call
  // When set, InstallConfigurationTable returns this and changes nothing.
  std::optional<EFI_STATUS> install_status;

  void *find(const EFI_GUID &guid) const;
  // Adds, replaces, or deletes (table nullptr) the entry under guid, as InstallConfigurationTable.
  EFI_STATUS install(const EFI_GUID *guid, void *table);
};

class Rng;

// What the firmware hands out for an Rng: the protocol, then the way back to its owner.
struct RngInterface {
  EFI_RNG_PROTOCOL protocol;
  Rng *owner;
};

// An RNG protocol. GetRNG writes the first bytes of `bytes` (as many as asked, or all there are) and
// returns `status`: a failing generator may still have written some. With raw_status set, a request
// for the raw algorithm returns it instead and writes nothing (EFI_UNSUPPORTED: a generator without
// direct access to its entropy source).
class Rng {
 public:
  Rng(std::vector<uint8_t> bytes, EFI_STATUS status);
  Rng(const Rng &) = delete;
  Rng &operator=(const Rng &) = delete;

  RngInterface interface{};
  std::vector<uint8_t> bytes;
  EFI_STATUS status;
  std::vector<UINTN> requests;  // the length of each GetRNG call
  std::vector<bool> default_algorithm;  // whether each call passed a NULL algorithm
  std::vector<bool> raw_algorithm;      // whether each call asked for EFI_RNG_ALGORITHM_RAW
  std::optional<EFI_STATUS> raw_status;
};

}  // namespace fake
