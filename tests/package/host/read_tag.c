/* A small C host of the installed driver: reads one tag and prints it.
   It ends through err(3) on purpose, as a host does on a failure of its own:
   with libtolvex linked, that call must still be the C library's. */
#include <dazaraz/host_records.h>
#include <dazaraz/tolvex.h>
#include <dlfcn.h>
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void sink(int category, const char *text, void *context) {
    (void)context;
    printf("log %d %s\n", category, text);
}

int main(int argc, char **argv) {
    if (argc != 3) errx(64, "usage: read_tag PORT TAG");
    tolvex_set_sink(sink, NULL);
    void *library = dlopen(DAZARAZ_DRIVER, RTLD_NOW); /* the driver's installed path */
    if (!library) errx(2, "%s", dlerror());
    KivMainFunction kiv = (KivMainFunction)dlsym(library, "KivMain");
    InfoBlock info = {0};
    CallBlock call = {.Function = KIV_GET_KIV_INFO, .Params = &info};
    kiv(&call);
    call.Data = calloc(1, info.DataSize);
    call.Instance = 1;
    ColdStartParams start = {.OpenAtStart = 1, .ReadTimeout = 100, .Line = info.DefaultLine};
    strncpy(start.PortName, argv[1], sizeof start.PortName - 1);
    call.Function = KIV_COLD_START, call.Params = &start;
    uint32_t result = kiv(&call);
    ParseRecord parse = {.AddressText = argv[2]};
    call.Function = KIV_SINGLE_ADDRESS_PARSER, call.Params = &parse;
    if (result == KIV_DONE) result = kiv(&call);
    TagValue value = {0};
    TagRecord tag = {.AddressText = argv[2], .TagAddress = parse.TagAddress, .Count = 1, .ValueCell = &value};
    call.Function = KIV_SINGLE_READ, call.Params = &tag;
    if (result == KIV_DONE) result = kiv(&call);
    if (result == KIV_DONE) printf("%s %u\n", argv[2], value.Value);
    call.Function = KIV_END_KIV, call.Params = NULL;
    kiv(&call);
    free(call.Data);
    errno = result == KIV_DONE ? 0 : EIO;
    err(result == KIV_DONE ? 3 : 2, "read_tag ends");
}
