// driver_host.cpp - the shared host side of the fuzz targets.
#include "driver_host.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry/kiv_main.h"
#include "entry/lifecycle.h"

namespace fuzzhost {

// Creates a mkdtemp directory under TMPDIR, or /tmp when TMPDIR is unset or empty, once per
// process, makes it current, and aborts if either step fails.
const std::string &PrivateDirectory() {
    static const std::string directory = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/dazaraz-fuzz-XXXXXX";
        char *made = mkdtemp(pattern.data());
        if (made == nullptr || chdir(made) != 0) {
            std::perror("dazaraz fuzz: private directory");
            std::abort();
        }
        // Leave nothing behind on an ordinary exit.
        std::atexit([] {
            // At exit, removes the init files first, because rmdir only removes an empty
            // directory.
            RemoveInitFiles();
            if (chdir("/") == 0) rmdir(PrivateDirectory().c_str());
        });
        return std::string(made);
    }();
    return directory;
}

void WriteInitFile(const std::string &name, const std::string &text) {
    // Called for its effect: the relative name below then lands in the private directory.
    PrivateDirectory();
    std::FILE *f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Each removal that fails, as for an absent file, is ignored.
void RemoveInitFiles() {
    for (const char *name : {"ZIROD.INT", "ZIROD1.INT", "ZIROD01.INT", "ZIROD2.INT", "ZIROD02.INT"})
        std::remove(name);
}

void FreshDriver() {
    DriverEnded.store(false);
    ForgetStartedInstances();
}

// Fills a ParseRecord for the single-address parser; *out is written only when KivMain answers
// KIV_DONE.
bool ParseTag(const char *text, std::uint32_t kind, TagAddress *out) {
    ParseRecord record{};
    record.AddressText = text;
    record.Kind = kind;
    CallBlock block{};
    block.Function = KIV_SINGLE_ADDRESS_PARSER;
    block.Params = &record;
    if (KivMain(&block) != KIV_DONE) return false;
    *out = record.TagAddress;
    return true;
}

}  // namespace fuzzhost
