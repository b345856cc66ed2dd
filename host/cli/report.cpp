// report.cpp - failures explained at the end of a command.
#include "report.h"

#include <cstdio>

#include "failure.h"

namespace dazaraz::cli {

int Report(const std::vector<Problem> &problems) {
    // Flushed first so that results already printed on standard output appear before the
    // explanations written to standard error.
    std::fflush(stdout);
    int status = kExitOk;
    for (const auto &p : problems) {
        std::fprintf(stderr, "dazaraz: %s\n", p.text.c_str());
        for (const auto &line : p.details) std::fprintf(stderr, "%s\n", line.c_str());
        status = Worse(status, p.status);
    }
    return status;
}

Problem FailedCall(Host &host, const std::string &what, const Outcome &outcome) {
    // A KIV_REFUSED result becomes kExitRefused and any other result kExitFailed; the details are
    // the log's failure lines for the outcome's captured lines.
    return Problem{outcome.result == KIV_REFUSED ? kExitRefused : kExitFailed, what, host.log.FailureLines(outcome.lines)};
}

}  // namespace dazaraz::cli
