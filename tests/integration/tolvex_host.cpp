// A host that links libtolvex, takes the driver's lines through
// tolvex_set_sink, and uses the C library's err(3) for its own failures:
// the sink must receive the driver's lines, and the host's err(3) must be the
// C library's (it prints "program: message: error" and ends the process with
// the given status), not libtolvex's err, which would print "[3] ..." and
// return.
#include <dlfcn.h>
#include <err.h>

#include <cerrno>
#include <cstdio>

#include "dazaraz/host_records.h"
#include "dazaraz/tolvex.h"

namespace {
void Sink(int category, const char *text, void *context) {
    ++*static_cast<int *>(context);
    printf("sink %d %s\n", category, text);
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) errx(64, "usage: tolvex_host DRIVER");
    int lines = 0;
    tolvex_set_sink(&Sink, &lines);
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) errx(1, "%s", dlerror());
    auto kivMain = reinterpret_cast<KivMainFunction>(dlsym(library, "KivMain"));
    InfoBlock info{};
    CallBlock block{};
    block.Function = KIV_GET_KIV_INFO;
    block.Params = &info;
    const uint32_t result = kivMain(&block);
    printf("result %u, %d lines through the sink\n", result, lines);
    fflush(stdout);
    errno = ENOENT;
    err(3, "host ends through err(3)");
    printf("host goes on after err(3)\n");  // only if err bound to libtolvex
    return 0;
}
