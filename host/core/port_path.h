// port_path.h - the port name the driver is given for the path a user gave.
//
// The driver takes at most 11 characters. On Linux any path works all the
// same: /dev/X becomes the device name X when that fits; a longer path (a
// /dev/serial/by-id link, a deep directory, a pseudo-terminal /dev/pts/123)
// is resolved to its device when that fits, and otherwise reaches the driver
// through a short symbolic link that this program makes in a private
// directory of its own (/tmp/dzXY/p, mode 0700) and always removes: at the
// end, on an exception, and on an exit forced by a second Ctrl-C. It never
// replaces or removes a file it did not make. On Windows the name goes to the
// driver as it is given.
#ifndef DAZARAZ_CLI_PORT_PATH_H
#define DAZARAZ_CLI_PORT_PATH_H

#include <string>

namespace dazaraz::cli {

class DriverPortName {
public:
    // Throws a usage Failure for an empty path, or a name the driver cannot
    // take and this system cannot shorten; a Failure (status 2) when no
    // private link could be made.
    explicit DriverPortName(const std::string &userPath);
    ~DriverPortName();  // removes the private link and its directory, if made
    DriverPortName(const DriverPortName &) = delete;
    DriverPortName &operator=(const DriverPortName &) = delete;

    const std::string &UserPath() const { return user_; }
    // The name for the driver, at most 11 characters.
    const std::string &Name() const { return name_; }
    // The private link, empty when none was made.
    const std::string &PrivateLink() const { return link_; }

    // Resolves the user's path again (before a port is reopened): a by-id
    // link of a USB adapter that came back may now lead to another device.
    // Answers the name to give the driver now; empty when the path leads
    // to no device now (the port is then offline, never the old node).
    std::string Refresh();

private:
    std::string user_;
    std::string name_;
    std::string link_;
    std::string directory_;
    bool resolved_ = false;  // name_ came from resolving the path
};

}  // namespace dazaraz::cli

#endif
