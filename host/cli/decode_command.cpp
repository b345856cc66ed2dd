// decode_command.cpp - decode: - printing a capture of the line again, as the monitor did.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <memory>

#include "commands.h"
#include "failure.h"
#include "linetrace.h"

namespace dazaraz::cli {

namespace {

// Opens the capture in binary mode and prints each line DecodeCapture hands to the callback, one
// per output line. A non-empty returned text is the decoder's error.
int RunDecode(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(kExitFailed, "cannot read the capture " + path);
    const std::string error = linetrace::DecodeCapture(in, [](const std::string &line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    });
    // Flushed before any error is thrown, so the lines decoded before the error reach standard
    // output ahead of the message.
    std::fflush(stdout);
    if (!error.empty()) throw Failure(kExitFailed, path + ": " + error);
    return kExitOk;
}

}  // namespace

void AddDecodeCommand(CLI::App &app, RunCommand &run) {
    // Held by a shared_ptr because the parser writes into *capture after this function returns,
    // and the run lambda keeps its own copy alive.
    auto capture = std::make_shared<std::string>();
    auto *decode = app.add_subcommand("decode", "Print a capture made by 'monitor --capture' as the monitor showed it");
    decode->add_option("FILE", *capture, "The capture file")->type_name("")->required();
    decode->callback([&run, capture] { run = [capture] { return RunDecode(*capture); }; });
}

}  // namespace dazaraz::cli
