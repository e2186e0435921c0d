/*
 * Keeps firmware variables in an ordered map and answers the three UEFI variable services from it.
 * The service pointers are plain functions with no context, so each forwards to the Variables of
 * current(), which must be the firmware under test when they are called. Reads can be given a
 * staged status per name and writes one status for all names. Enumeration follows the map's key
 * order, name first and then GUID.
 */
#include "fake/firmware/fake-variables.h"

#include <cstring>

#include "fake/firmware/fake-firmware.h"

namespace fake {

namespace {

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) {
  return current().variables.get_variable(name, guid, attributes, size, data);
}

EFI_STATUS EFIAPI set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                               const void *data) {
  return current().variables.set_variable(name, guid, attributes, size, data);
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  return current().variables.next_variable_name(name_size, name, guid);
}

}  // namespace

void install_variable_services(EFI_RUNTIME_SERVICES &rt) {
  rt.GetVariable = get_variable;
  rt.SetVariable = set_variable;
  rt.GetNextVariableName = get_next_variable_name;
}

// Compares raw bytes, which need not match the numeric order of the GUID's fields; the map needs
// only a consistent order in which different GUIDs never compare equal.
bool GuidLess::operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof(a)) < 0; }

bool Variables::Key::operator<(const Key &o) const {
  if (name != o.name) return name < o.name;
  return GuidLess{}(guid, o.guid);
}

void Variables::set(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data) {
  store_[{std::u16string(name), guid}] = {attributes, std::move(data)};
}

// The pointer leads into the map: it survives changes to other variables but dangles once this one
// is erased.
const Variable *Variables::get(std::u16string_view name, const EFI_GUID &guid) const {
  auto it = store_.find({std::u16string(name), guid});
  return it == store_.end() ? nullptr : &it->second;
}

void Variables::erase(std::u16string_view name, const EFI_GUID &guid) { store_.erase({std::u16string(name), guid}); }

EFI_STATUS Variables::get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                   void *data) const {
  // Recorded before the checks, so a call refused for a missing GUID or size still appears.
  if (name) get_calls.emplace_back(name);
  if (!name || !guid || !size) return EFI_INVALID_PARAMETER;
  // A staged status wins over the store, whether or not the variable exists, and leaves the
  // caller's outputs untouched.
  if (auto it = get_status.find(name); it != get_status.end()) return it->second;
  const Variable *v = get(name, *guid);
  if (!v) return EFI_NOT_FOUND;
  // Tested before the null-data check so that a sizing call works: for 4 bytes of data, *size 0
  // with null data sets *size to 4 and asks for a larger buffer.
  if (*size < v->data.size()) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // With a sufficient *size, null data is accepted only for an empty variable, which has nothing
  // to copy.
  if (!data && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  if (attributes) *attributes = v->attributes;
  return EFI_SUCCESS;
}

// Size 0 or no access attribute deletes, unless appending; rewriting with other attributes is
// refused; runtime access needs boot-services access too.
EFI_STATUS Variables::set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                   const void *data) {
  // Calls refused here are not added to set_calls, unlike those refused further down. An empty
  // name cannot be stored because next_variable_name takes it as the start of the enumeration.
  if (!name || !guid || name[0] == 0 || (size > 0 && !data)) return EFI_INVALID_PARAMETER;
  SetVariableCall call = {.name = name, .guid = *guid, .attributes = attributes, .data = {}, .status = EFI_SUCCESS};
  if (size > 0) call.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);

  // The append bit describes this call, not the variable, so it is removed before attributes are
  // compared or stored: 0x47 is kept as 0x07.
  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  uint32_t kept = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  Key key = {name, *guid};
  auto it = store_.find(key);
  // The order of the cases matters. Deletion comes before the attribute comparison, so size 0
  // erases a variable even when the attributes differ. An append to a name not yet stored reaches
  // the last case and creates it.
  if (set_status)
    call.status = *set_status;
  else if ((kept & EFI_VARIABLE_RUNTIME_ACCESS) && !(kept & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    call.status = EFI_INVALID_PARAMETER;
  else if (!append && (size == 0 || !(kept & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)))) {
    if (it == store_.end())
      call.status = EFI_NOT_FOUND;
    else
      store_.erase(it);
  } else if (it != store_.end() && it->second.attributes != kept)
    call.status = EFI_INVALID_PARAMETER;
  else if (it != store_.end() && append)
    it->second.data.insert(it->second.data.end(), call.data.begin(), call.data.end());
  else
    store_[key] = {kept, call.data};
  set_calls.push_back(call);
  return call.status;
}

EFI_STATUS Variables::next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) const {
  if (!name_size || !name || !guid) return EFI_INVALID_PARAMETER;
  auto it = store_.begin();
  if (name[0] != 0) {
    // The caller passes back the previous name and GUID, and the walk resumes after that exact
    // key. If that variable was erased in between, the walk cannot go on and the call is refused.
    it = store_.find({name, *guid});
    if (it == store_.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == store_.end()) return EFI_NOT_FOUND;
  // Counted in bytes with the terminator: a name of 4 characters needs 10.
  UINTN need = (it->first.name.size() + 1) * sizeof(CHAR16);
  // The name and GUID stay as they were, so the caller can retry from the same position with a
  // larger buffer.
  if (*name_size < need) {
    *name_size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.name.c_str(), need);
  *name_size = need;
  *guid = it->first.guid;
  return EFI_SUCCESS;
}

}  // namespace fake
