// cli_harness.h - running the dazaraz program as a subprocess against the
// controller simulator on a pseudo-terminal.
#ifndef DAZARAZ_CLI_HARNESS_H
#define DAZARAZ_CLI_HARNESS_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/process_runner.h"
#include "dazaraz/sim.h"

namespace clitest {

using Result = testsupport::Result;

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The last line of a text (the explanation of a failure on standard error).
inline std::string LastLine(const std::string &text) {
    const auto lines = Lines(text);
    return lines.empty() ? std::string() : lines.back();
}

// The dazaraz program running with its output in pipes and its standard
// input on /dev/null.
class Process : public testsupport::Process {
public:
    // terminal: standard output is a pseudo-terminal, as a user's shell gives.
    Process(const std::vector<std::string> &args, const std::string &cwd, bool terminal = false)
        : testsupport::Process(DAZARAZ_CLI_PROGRAM, args, cwd, terminal) {}
};

// A directory of its own for each test: the driver reads its initialisation
// file from the current directory.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/dzcli.XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// "/tmp/dz" and four characters that name nothing yet: 11 characters, the
// most a port name may hold.
inline std::string FreeShortName() { return dazaraz::sim::FreeShortLinkPath(); }

inline bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace clitest

#endif
