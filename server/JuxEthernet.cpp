/*
 * Keeps one fixed table that pairs each link state byte with its name and pass handler.
 * Ethernet_StateTable exposes the whole table, and Ethernet_FindState finds one entry by state
 * byte.
 */
#include "JuxEthernet.h"

#include "JuxEthernetLink.h"

namespace {

// Every link state with its handler, in code order.
constexpr EthernetStateEntry kStateTable[] = {
    {DEVICE_COMMUNICATION_STATUS_OFF, "OFF", Ethernet_StateOff},
    {DEVICE_COMMUNICATION_STATUS_DNS, "DNS", Ethernet_StateDns},
    {DEVICE_COMMUNICATION_STATUS_CONNECTING, "CONNECTING", Ethernet_StateConnecting},
    {DEVICE_COMMUNICATION_STATUS_IDLE, "IDLE", Ethernet_StateIdle},
    {DEVICE_COMMUNICATION_STATUS_SIGN, "SIGN", Ethernet_StateSign},
    {DEVICE_COMMUNICATION_STATUS_ONLINE, "ONLINE", Ethernet_StateOnline},
};

}  // namespace

std::span<const EthernetStateEntry> Ethernet_StateTable() { return kStateTable; }

// A linear scan over the six entries that returns the first match. A byte between the codes, such
// as 17, yields nullptr, so callers must check the result before calling its handler.
const EthernetStateEntry *Ethernet_FindState(uint8_t status) {
  for (const EthernetStateEntry &entry : kStateTable) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}
