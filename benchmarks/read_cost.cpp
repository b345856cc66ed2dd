// read_cost.cpp - what one read through the driver costs the host's thread,
// natively and under qemu-user (the arm64 and armhf builds on an x86-64
// machine): the shared library, loaded as a host loads it, reads the word tag
// WM0150 of the controller simulator on a pseudo-terminal. The simulator
// answers at once (no line pacing) and IFG is 0, so a read is the driver's
// work, the pty and the two 15 ms RTS turnarounds of its exchanges.
//
//   dazaraz_read_cost [--reads N] [--marks]
//
// Prints one line of figures per read, averaged over N reads (default 200):
//   wall_ms         the host's time per read; at least 30 ms are the turnarounds
//   thread_cpu_us   CPU time of the calling thread per read: the driver, the
//                   C library and the kernel's work on its behalf
//   process_cpu_us  the same for the whole process, the simulator's thread
//                   included
// With --marks, the reads run between two calls of dazaraz_read_cost_mark, so
// that an instruction trace (qemu -singlestep -d exec) can be cut to them;
// the program also prints the address range of the driver's code.
// scripts/arm-bench.sh runs it natively and under qemu and prints the ratios
// and the instructions per read.
#include <dazaraz/sim.h>
#include <dlfcn.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dazaraz/host_records.h"
#include "dazaraz/tolvex.h"

namespace {

namespace sim = dazaraz::sim;

constexpr uint32_t InstanceNumber = 78;

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Sink(int, const char *, void *) {}

// The executable segment of the loaded driver.
struct CodeRange {
    uintptr_t begin = 0, end = 0;
};

int FindDriverCode(dl_phdr_info *info, size_t, void *data) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libdazaraz") == nullptr) return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            auto *range = static_cast<CodeRange *>(data);
            range->begin = info->dlpi_addr + ph.p_vaddr;
            range->end = range->begin + ph.p_memsz;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Called before and after the measured reads; its address shows in an
// instruction trace.
extern "C" __attribute__((noinline, used)) void dazaraz_read_cost_mark(int which) {
    __asm__ volatile("" : : "r"(which) : "memory");
}

int main(int argc, char **argv) {
    unsigned reads = 200;
    bool marks = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--reads") == 0 && i + 1 < argc)
            reads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--marks") == 0)
            marks = true;
        else {
            std::fprintf(stderr, "usage: dazaraz_read_cost [--reads N] [--marks]\n");
            return 64;
        }
    }
    if (reads == 0) reads = 1;

    const std::filesystem::path oldDir = std::filesystem::current_path();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("dazaraz-read-cost-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    std::ofstream("ZIROD" + std::to_string(InstanceNumber) + ".INT") << "IFG = 0\n";
    tolvex_set_sink(&Sink, nullptr);

    sim::Options options;
    options.line = sim::LineSpeed{0};  // answer at once
    options.link = sim::FreeShortLinkPath();
    sim::Simulator controller(options);
    controller.Start();
    controller.SetWord(0x0150, 0x1234);

    int status = 1;
    void *library = dlopen(DAZARAZ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto kivMain = library ? reinterpret_cast<KivMainFunction>(dlsym(library, "KivMain")) : nullptr;
    std::vector<uint8_t> storage;
    CallBlock block{};
    auto call = [&](uint32_t function, void *params) {
        block.Function = function;
        block.Params = params;
        return kivMain(&block);
    };
    InfoBlock info{};
    if (kivMain == nullptr || call(KIV_GET_KIV_INFO, &info) != 0 || info.DataSize == 0) {
        std::fprintf(stderr, "dazaraz_read_cost: driver not usable: %s\n", library ? "KivMain" : dlerror());
    } else {
        storage.assign(info.DataSize, 0);
        block.Data = reinterpret_cast<DriverData *>(storage.data());
        block.Instance = InstanceNumber;
        ColdStartParams start{};
        std::strncpy(start.PortName, controller.LinkPath().c_str(), sizeof start.PortName - 1);
        start.OpenAtStart = 1;
        start.ReadTimeout = 50;
        start.Line = LineParams{9600, 7, 0, 2};
        const std::string text = "WM0150";
        ParseRecord parse{};
        parse.AddressText = text.c_str();
        parse.Kind = KIV_KIND_ANALOG_1;
        TagValue value{};
        TagRecord tag{};
        if (call(KIV_COLD_START, &start) != 0 || call(KIV_SINGLE_ADDRESS_PARSER, &parse) != 0) {
            std::fprintf(stderr, "dazaraz_read_cost: cold start or parse failed\n");
        } else {
            tag.AddressText = text.c_str();
            tag.TagAddress = parse.TagAddress;
            tag.Count = 1;
            tag.ValueCell = &value;
            // The first read also starts the CPU; a second one warms the caches.
            bool ok = call(KIV_SINGLE_READ, &tag) == 0 && call(KIV_SINGLE_READ, &tag) == 0;
            const double wall0 = Seconds(CLOCK_MONOTONIC), thread0 = Seconds(CLOCK_THREAD_CPUTIME_ID),
                         process0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
            if (marks) dazaraz_read_cost_mark(1);
            for (unsigned i = 0; ok && i < reads; i++) ok = call(KIV_SINGLE_READ, &tag) == 0 && value.Value == 0x1234;
            if (marks) dazaraz_read_cost_mark(2);
            const double wall = Seconds(CLOCK_MONOTONIC) - wall0, thread = Seconds(CLOCK_THREAD_CPUTIME_ID) - thread0,
                         process = Seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
            if (!ok) {
                std::fprintf(stderr, "dazaraz_read_cost: a read failed\n");
            } else {
                std::printf("reads=%u wall_ms=%.3f thread_cpu_us=%.1f process_cpu_us=%.1f\n", reads,
                            wall * 1e3 / reads, thread * 1e6 / reads, process * 1e6 / reads);
                CodeRange code;
                dl_iterate_phdr(FindDriverCode, &code);
                if (marks)
                    std::printf("driver_code=0x%" PRIxPTR "-0x%" PRIxPTR "\n", code.begin, code.end);
                status = 0;
            }
            call(KIV_END_KIV, nullptr);
        }
    }
    if (library) dlclose(library);
    controller.Stop();
    tolvex_set_sink(nullptr, nullptr);
    std::filesystem::current_path(oldDir);
    std::filesystem::remove_all(dir);
    return status;
}
