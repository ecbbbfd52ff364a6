// One shape for devices reached through a table of entry points (the ETC
// driver table, the card-number reader table, the server link's
// ReceiveData / SendData / ErrorDeal), as embedded driver models do:
//
// - A table is a plain struct of function pointers, named as the device's
//   own record names them. Every entry's comment in that struct says when it
//   is called and what its result means; an entry may be empty (nullptr).
// - Install(slot, next) replaces the installed table: the old driver's
//   Destroy runs first (it releases its link while its own state is still
//   there), then the new table is stored, then the new driver's Init runs.
//   Tables without Init or Destroy entries are simply stored.
// - Callers never test an entry: Call(entry, args...) skips an empty one,
//   CallOr(entry, empty, args...) gives `empty` as the result of an empty one.
//
// Example (the ETC driver record):
//   struct EtcDriverTable {
//     void (*Init)();        // right after installation
//     void (*DealProcess)(); // once per main-loop step while the state is not 0
//     ...
//     void (*Destroy)();     // before the driver is replaced
//   };
//   jux::driver::Install(PayByETCStatus.Driver, kWanJiDriver);
//   jux::driver::Call(PayByETCStatus.Driver.DealProcess);
#pragma once

#include <utility>

namespace jux::driver {

template <typename Entry, typename... Args>
void Call(Entry entry, Args &&...args) {
  if (entry != nullptr) entry(std::forward<Args>(args)...);
}

template <typename Result, typename Entry, typename... Args>
Result CallOr(Entry entry, Result empty, Args &&...args) {
  if (entry == nullptr) return empty;
  return static_cast<Result>(entry(std::forward<Args>(args)...));
}

template <typename Table>
void Install(Table &slot, const Table &next) {
  if constexpr (requires { slot.Destroy; }) Call(slot.Destroy);
  slot = next;
  if constexpr (requires { slot.Init; }) Call(slot.Init);
}

// Destroys the installed driver and leaves the slot empty.
template <typename Table>
void Remove(Table &slot) {
  if constexpr (requires { slot.Destroy; }) Call(slot.Destroy);
  slot = Table{};
}

}  // namespace jux::driver
