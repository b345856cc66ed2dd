// gateway.h - the gateway: a controller's tags served over Modbus TCP and
// published over MQTT, through the driver, as a configuration file says.
#ifndef DAZARAZ_GATEWAY_GATEWAY_H
#define DAZARAZ_GATEWAY_GATEWAY_H

#include <string>

#include "common_options.h"

namespace dazaraz::gateway {

struct GatewayOptions {
    cli::CommonOptions common;
    std::string configFile;
    bool once = false;  // poll one round, print what would be served, exit
    bool check = false;  // read the file and parse every tag with the driver, open nothing, exit
};

// Runs the gateway until a stop signal (or one round with `once`); answers
// the program's exit status. Throws a cli::Failure for a configuration or
// driver that cannot be used.
int RunGateway(const GatewayOptions &options);

}  // namespace dazaraz::gateway

#endif
