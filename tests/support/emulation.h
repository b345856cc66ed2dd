// emulation.h - tests of a cross build run under an emulator (qemu-user).
//
// ctest sets DAZARAZ_TEST_EMULATOR in a cross build's tree to the command
// that runs the target's programs ("qemu-aarch64-static -L /usr/aarch64-linux-gnu").
// A test that starts a program of the build runs it through that command,
// since the build machine's kernel cannot run it by itself; programs of the
// build machine (mosquitto, mbpoll) run as they are. Its presence also tells a
// test whose timing the emulator cannot hold to skip itself with the reason.
// Header-only.
#ifndef DAZARAZ_TEST_EMULATION_H
#define DAZARAZ_TEST_EMULATION_H

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The emulator's command words; empty for a native run.
inline std::vector<std::string> EmulatorCommand() {
    std::vector<std::string> words;
    const char *command = getenv("DAZARAZ_TEST_EMULATOR");
    if (command == nullptr) return words;
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

inline bool Emulated() { return !EmulatorCommand().empty(); }

// The full command line of a program with its arguments: a program given by
// path is one of this build's and goes through the emulator; a bare name is
// the build machine's own, looked up in PATH.
inline std::vector<std::string> CommandLine(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> full;
    if (program.find('/') != std::string::npos) full = EmulatorCommand();
    full.push_back(program);
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

// The same as one line for a shell, every word in single quotes (no word
// here holds a single quote).
inline std::string ShellCommandLine(const std::string &program, const std::vector<std::string> &args) {
    std::string line;
    for (const auto &word : CommandLine(program, args)) line += (line.empty() ? "'" : " '") + word + "'";
    return line;
}

}  // namespace testsupport

// Skips a test whose timing an emulator cannot hold, saying why.
#define DAZARAZ_SKIP_WHEN_EMULATED(why)                                                                                \
    do {                                                                                                               \
        if (::testsupport::Emulated()) GTEST_SKIP() << "emulated run: " << (why);                                      \
    } while (0)

#endif
