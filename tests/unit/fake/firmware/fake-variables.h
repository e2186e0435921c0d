// The fake firmware's variable store: name and vendor GUID to attributes and bytes, with the
// GetVariable, SetVariable and GetNextVariableName rules of UEFI 2.10 section 8.2.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "efi/system-table.h"

namespace fake {

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct SetVariableCall {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
  EFI_STATUS status;
};

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const;
};

class Variables {
 public:
  // Test-side access, without the firmware's checks.
  void set(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data);
  const Variable *get(std::u16string_view name, const EFI_GUID &guid) const;
  void erase(std::u16string_view name, const EFI_GUID &guid);
  size_t count() const { return store_.size(); }

  // When set, SetVariable returns this and stores nothing.
  std::optional<EFI_STATUS> set_status;
  std::vector<SetVariableCall> set_calls;
  // The name of every GetVariable call, in order.
  mutable std::vector<std::u16string> get_calls;
  // When a name is here, GetVariable of it returns this (after recording the call).
  std::map<std::u16string, EFI_STATUS> get_status;

  EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) const;
  EFI_STATUS set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data);
  EFI_STATUS next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) const;

 private:
  struct Key {
    std::u16string name;
    EFI_GUID guid;
    bool operator<(const Key &o) const;
  };
  std::map<Key, Variable> store_;
};

}  // namespace fake
