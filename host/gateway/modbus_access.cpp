// modbus_access.cpp - who may connect to the Modbus server, and which
// writes it refuses before they reach a port.
#include <modbus.h>

#include "gateway_log.h"
#include "modbus_server.h"

namespace dazaraz::gateway {

bool ModbusServer::Admit(const sockaddr_storage &peer, socklen_t length) {
    const auto *address = reinterpret_cast<const sockaddr *>(&peer);
    if (access_.Allows(address, length)) return true;
    stats_.refusedNotAllowed.fetch_add(1);
    const std::string who = AddressText(address, length);
    // Once per address: a client that tries again and again is counted.
    LogCounted(Level::Warning, "modbus refused " + who,
               "Modbus: refused a connection from " + who + ": not in [modbus] allow");
    return false;
}

unsigned ModbusTables::WriteRefusal(const std::uint32_t *tags, int count) const {
    for (int i = 0; i < count; ++i)
        if (!writable_[tags[i]]) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

}  // namespace dazaraz::gateway
