// report.h - failures explained at the end of a command, each followed by
// the driver lines of its operation.
#ifndef DAZARAZ_CLI_REPORT_H
#define DAZARAZ_CLI_REPORT_H

#include <string>
#include <vector>

#include "common_options.h"

namespace dazaraz::cli {

// A failure to explain at the end, with the driver's lines of its operation.
struct Problem {
    int status;
    std::string text;
    std::vector<std::string> details;
};

// Prints the explanations of the failures, each followed by its driver
// lines, and answers the worst status.
int Report(const std::vector<Problem> &problems);

// A driver call that did not answer 0, as a Problem.
Problem FailedCall(Host &host, const std::string &what, const Outcome &outcome);

}  // namespace dazaraz::cli

#endif
