// gateway.h - the `gateway` command of the dazaraz program: a controller's
// tags served over Modbus TCP and published over MQTT, through the driver.
#ifndef DAZARAZ_GATEWAY_GATEWAY_H
#define DAZARAZ_GATEWAY_GATEWAY_H

#include <functional>

namespace CLI {
class App;
}

namespace dazaraz::gateway {

// Adds the command; when it is chosen, `run` is set to what runs it.
void AddGatewayCommand(CLI::App &app, std::function<int()> &run);

}  // namespace dazaraz::gateway

#endif
