// driver_host.h - what the fuzz targets share as the driver's host: a
// private working directory, a fresh driver state per input, and the calls
// of KivMain with the host's records.
#ifndef DAZARAZ_FUZZ_DRIVER_HOST_H
#define DAZARAZ_FUZZ_DRIVER_HOST_H

#include <cstdint>
#include <string>

#include "dazaraz/host_records.h"

namespace fuzzhost {

// Makes a private temporary directory the current one, once per process,
// so that initialisation files written by a target stay its own. Answers
// the directory.
const std::string &PrivateDirectory();

// Writes (or with an empty text removes) ZIROD.INT in the current directory.
void WriteInitFile(const std::string &name, const std::string &text);
void RemoveInitFiles();

// Undoes EndKiv and forgets every started instance, so that the next input
// meets a freshly loaded driver.
void FreshDriver();

// The address words of a text as the driver parses them; false if refused.
bool ParseTag(const char *text, std::uint32_t kind, TagAddress *out);

}  // namespace fuzzhost

#endif
