// decode.cpp - printing a capture of the line again, as the monitor did.
#include <cstdio>
#include <fstream>

#include "commands.h"
#include "failure.h"
#include "linetrace.h"

namespace dazaraz::cli {

int RunDecode(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(kExitFailed, "cannot read the capture " + path);
    const std::string error = linetrace::DecodeCapture(in, [](const std::string &line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    });
    std::fflush(stdout);
    if (!error.empty()) throw Failure(kExitFailed, path + ": " + error);
    return kExitOk;
}

}  // namespace dazaraz::cli
