// init_file.cpp - initialisation files through a cold start, then the
// lifecycle functions.
//
// Input: a control byte (port at cold start or not, instance number, which
// of the three file names), then the file's text. The cold start must
// succeed either way and leave the flags at 0 or 1; the lifecycle calls
// after it (warm start, close, reopen, parameter change, information, end)
// answer 0, 1 or 2, and the work area lives in its own heap block filled
// with garbage beforehand, so that a field the cold start leaves undefined
// shows when it is used.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/driver_data.h"
#include "dazaraz/host_records.h"
#include "driver_host.h"
#include "log_sink.h"
#include "virtual_line.h"

namespace {

void Require(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "init file fuzzer: %s\n%s", what, logsink::Joined().c_str());
    std::abort();
}

std::uint32_t Call(DriverData *work, std::uint32_t function, void *params) {
    CallBlock block{};
    block.Data = work;
    block.Function = function;
    block.Instance = 1;
    block.Params = params;
    const std::uint32_t result = KivMain(&block);
    Require(result <= KIV_FAILED, "result outside 0, 1, 2");
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    fuzzhost::PrivateDirectory();
    fuzzhost::RemoveInitFiles();
    static const char *const kNames[] = {"ZIROD.INT", "ZIROD1.INT", "ZIROD01.INT", "ZIROD2.INT"};
    fuzzhost::WriteInitFile(kNames[(control >> 1) & 3], std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    fuzzhost::FreshDriver();
    vline::Reset();
    vline::AddPort("COM1");
    logsink::Clear();

    DriverData *work = static_cast<DriverData *>(std::malloc(sizeof(DriverData)));
    std::memset(work, static_cast<int>(0x41 + (control >> 4)), sizeof(DriverData));
    const bool withPort = control & 1;
    ColdStartParams start{};
    std::strcpy(start.PortName, "COM1");
    start.OpenAtStart = withPort;
    start.ReadTimeout = 10;
    start.Line = LineParams{9600, 7, 0, 2};
    Require(Call(work, KIV_COLD_START, &start) == KIV_DONE, "cold start failed");
    Require(work->UsageFlag <= 1 && work->DebugFlag <= 1 && work->RTSCTSflag <= 1, "flag other than 0 or 1");
    Require((work->ComHandle != 0) == withPort, "port state after the cold start");
    Require(std::memchr(work->ComName, '\0', sizeof work->ComName) != nullptr, "port name without its terminator");
    for (const logsink::Line &line : logsink::Lines()) Require(line.text.rfind("ZIROD> ", 0) == 0, "log line without its prefix");

    Require(Call(work, KIV_WARM_START, nullptr) == KIV_DONE, "warm start");
    Require(Call(work, KIV_CLOSE_COM, nullptr) == KIV_DONE, "close");
    const std::uint32_t reopened = Call(work, KIV_RE_OPEN_COM, nullptr);
    if (withPort) Require(reopened == KIV_DONE, "reopen of the port opened at cold start");
    Call(work, KIV_CLOSE_COM, nullptr);
    ChangeParams change{};
    std::strcpy(change.PortName, "COM1");
    Require(Call(work, KIV_CHANGE_KIV_PARAMS, &change) == KIV_DONE, "parameter change to a free port");
    InfoBlock info{};
    Require(Call(work, KIV_GET_KIV_INFO, &info) == KIV_DONE && info.DataSize == sizeof(DriverData), "driver information");
    Call(work, KIV_END_KIV, nullptr);

    fuzzhost::FreshDriver();
    std::free(work);
    return 0;
}
