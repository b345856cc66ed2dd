// libtolvex: formats the driver's log lines and hands them to the host's sink.
#include "dazaraz/tolvex.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex sinkMutex;
TolvexSink currentSink = nullptr;
void *currentContext = nullptr;
}

extern "C" TOLVEX_API void TOLVEX_CALL tolvex_set_sink(TolvexSink sink, void *context) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    currentSink = sink;
    currentContext = context;
}

#if defined(__ELF__)
// The function is exported as err@TOLVEX_1.0 alone (one @: not the default
// version), so only a reference that names the version binds to it: the
// driver's does, a host's call of err(3) does not.
extern "C" void tolvex_err_1_0(int category, const char *format, ...);
__asm__(".symver tolvex_err_1_0, err@TOLVEX_1.0");
#  define TOLVEX_ERR_DEFINITION extern "C" void tolvex_err_1_0
#else
#  define TOLVEX_ERR_DEFINITION extern "C" TOLVEX_API void TOLVEX_CALL err
#endif

TOLVEX_ERR_DEFINITION(int category, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format ? format : "", ap);
    va_end(ap);
    TolvexSink sink;
    void *context;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        sink = currentSink;
        context = currentContext;
    }
    if (sink)
        sink(category, text, context);
    else
        fprintf(stderr, "[%d] %s\n", category, text);
}
