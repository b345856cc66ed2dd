// port_path_posix.cpp - any path as a port name of at most 11 characters.
#include "port_path.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "failure.h"
#include "settings.h"
#include "stop_signals.h"

namespace dazaraz::cli {

namespace {

// The name under /dev that the driver opens for a path /dev/X, when X is a
// plain name (no further '/') that fits; empty otherwise.
std::string DeviceName(const std::string &path) {
    const std::string prefix = "/dev/";
    if (path.compare(0, prefix.size(), prefix) != 0) return "";
    const std::string rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string::npos || rest.size() > kMaxPortName) return "";
    // The driver takes a name without '/' as a device under /dev: X, not /dev/X.
    return rest;
}

// The name that the path resolves to, when it fits: a device name, or the
// resolved path itself. Empty when it does not resolve or does not fit.
std::string ResolvedName(const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return "";
    const std::string real = resolved;
    if (std::string device = DeviceName(real); !device.empty()) return device;
    return real.size() <= kMaxPortName ? real : "";
}

std::string Absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

DriverPortName::DriverPortName(const std::string &userPath) : user_(userPath) {
    if (userPath.empty()) throw UsageError("the port name is empty");
    if (userPath.size() <= kMaxPortName) {
        name_ = userPath;
        return;
    }
    if (name_ = DeviceName(userPath); !name_.empty()) return;
    if (name_ = ResolvedName(userPath); !name_.empty()) {
        resolved_ = true;
        return;
    }
    // A private directory only this user can enter, so that nobody can
    // replace the link in it; "/tmp/dzXY/p" is 11 characters.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars - 2));
    for (int attempt = 0; attempt < 500 && directory_.empty(); ++attempt) {
        std::string candidate = "/tmp/dz";
        candidate += kChars[pick(random)];
        candidate += kChars[pick(random)];
        if (mkdir(candidate.c_str(), 0700) == 0) {
            directory_ = candidate;
        } else if (errno != EEXIST) {
            throw Failure(kExitFailed, "cannot make a private directory in /tmp for a short link to " + userPath + ": " +
                                           std::strerror(errno));
        }
    }
    if (directory_.empty())
        throw Failure(kExitFailed, "no free name /tmp/dzXY for a private directory with a short link to " + userPath);
    // The link leads to the user's path itself, so that every open follows
    // whatever that path leads to at the time.
    const std::string link = directory_ + "/p";
    if (symlink(Absolute(userPath).c_str(), link.c_str()) != 0) {
        const int error = errno;
        rmdir(directory_.c_str());
        throw Failure(kExitFailed, "cannot make the short link " + link + " to " + userPath + ": " + std::strerror(error));
    }
    link_ = link;
    name_ = link;
    RemoveOnForcedExit(link_, directory_);
}

DriverPortName::~DriverPortName() {
    if (link_.empty()) return;
    ForgetOnForcedExit(link_);
    // The directory is ours alone (0700): what is in it is the link we made.
    struct stat st;
    if (lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link_.c_str());
    rmdir(directory_.c_str());
}

std::string DriverPortName::Refresh() {
    if (!resolved_) return name_;
    // The path is what the user chose: a path that leads nowhere now names
    // no port (empty), never the node it led to before, which another
    // device may have taken since.
    std::string now = ResolvedName(user_);
    if (!now.empty()) name_ = now;
    return now;
}

}  // namespace dazaraz::cli
