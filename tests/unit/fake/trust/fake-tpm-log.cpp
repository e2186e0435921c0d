/*
 * Builds measured-boot records as plain byte vectors. Each builder writes fixed-width fields
 * through put and variable-length parts through append, so neither struct padding nor host byte
 * order can affect the result. EventLog then joins finished records and remembers where each one
 * starts.
 */
#include "fake/trust/fake-tpm-log.h"

#include <cstring>

#include "efi/tables/tpm-event-log.h"

namespace fake {
namespace {

// The width written is sizeof(T), so callers name T explicitly; a deduced type could change the
// record's length. put<uint16_t> of 0x000B appends 0B 00.
template <typename T>
void put(LogBytes &out, T value) {
  for (size_t i = 0; i < sizeof(T); i++) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

void append(LogBytes &out, const LogBytes &more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

LogBytes spec_id_event(const std::vector<TcgAlgorithm> &algorithms) {
  LogBytes data;
  data.insert(data.end(), kTcgSpecIdSignature, kTcgSpecIdSignature + sizeof(kTcgSpecIdSignature));
  put<uint32_t>(data, 0);  // platformClass: client
  put<uint8_t>(data, 0);   // specVersionMinor
  put<uint8_t>(data, 2);   // specVersionMajor
  put<uint8_t>(data, 0);   // specErrata
  put<uint8_t>(data, 2);   // uintnSize: UINT64
  put<uint32_t>(data, static_cast<uint32_t>(algorithms.size()));
  for (const TcgAlgorithm &a : algorithms) {
    put<uint16_t>(data, a.id);
    put<uint16_t>(data, a.digest_size);
  }
  put<uint8_t>(data, 0);  // vendorInfoSize

  // The data is built first because its final length has to be written in front of it.
  LogBytes event;
  put<uint32_t>(event, 0);
  put<uint32_t>(event, EV_NO_ACTION);
  event.insert(event.end(), 20, 0);
  put<uint32_t>(event, static_cast<uint32_t>(data.size()));
  append(event, data);
  return event;
}

LogBytes tcg2_event(uint32_t pcr, uint32_t type, const std::vector<TcgAlgorithm> &algorithms, const LogBytes &data,
                    uint8_t digest_byte) {
  LogBytes event;
  put<uint32_t>(event, pcr);
  put<uint32_t>(event, type);
  put<uint32_t>(event, static_cast<uint32_t>(algorithms.size()));
  // A digest carries no length of its own, so a parser needs the sizes announced by a Spec ID
  // event built from the same algorithms. A SHA-256 entry takes 2 + 32 = 34 bytes.
  for (const TcgAlgorithm &a : algorithms) {
    put<uint16_t>(event, a.id);
    event.insert(event.end(), a.digest_size, digest_byte);
  }
  put<uint32_t>(event, static_cast<uint32_t>(data.size()));
  append(event, data);
  return event;
}

LogBytes tcg1_event(uint32_t pcr, uint32_t type, const LogBytes &data, uint8_t digest_byte) {
  LogBytes event;
  put<uint32_t>(event, pcr);
  put<uint32_t>(event, type);
  event.insert(event.end(), 20, digest_byte);
  put<uint32_t>(event, static_cast<uint32_t>(data.size()));
  append(event, data);
  return event;
}

void EventLog::add(const LogBytes &event) {
  // Taken before the append, while the log's size is still the new event's start.
  offsets_.push_back(bytes_.size());
  append(bytes_, event);
}

LogBytes final_events_table(uint64_t number_of_events, const std::vector<LogBytes> &events) {
  LogBytes table;
  put<uint64_t>(table, 1);
  // Written as given and not checked against events.size(), so a table can claim more or fewer
  // events than it holds.
  put<uint64_t>(table, number_of_events);
  for (const LogBytes &e : events) append(table, e);
  return table;
}

}  // namespace fake
