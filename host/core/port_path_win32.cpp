// port_path_win32.cpp - on Windows the port name goes to the driver as given
// (COM3, \\.\COM12); a longer one is refused before anything is opened.
#include "port_path.h"

#include "settings.h"

namespace dazaraz::cli {

DriverPortName::DriverPortName(const std::string &userPath) : user_(userPath), name_(userPath) {
    CheckPortName(userPath);
}

DriverPortName::~DriverPortName() = default;

std::string DriverPortName::Refresh() { return name_; }

}  // namespace dazaraz::cli
