// pty_link.h - a symbolic link to a pseudo-terminal under a path the user
// chose, made and removed without treading on anything: an existing path is
// taken over only when it is a stale link of an earlier run (a link to a
// /dev/pts entry that has gone or is no pseudo-terminal any more), and only
// the link this program made is ever removed.
#ifndef DAZARAZ_LINETRACE_PTY_LINK_H
#define DAZARAZ_LINETRACE_PTY_LINK_H

#include <string>

namespace dazaraz::linetrace {

enum class LinkState {
    Free,     // nothing there
    Stale,    // a link to a /dev/pts entry that has gone or is no pty any more
    Live,     // a link to a pseudo-terminal that exists: someone's running line
    Foreign,  // a file, a directory, or a link to anything else
};

// What stands at path now; `why` (when given) says it in words.
LinkState InspectPtyLink(const std::string &path, std::string *why = nullptr);

// Makes path a symbolic link to target (a /dev/pts path). Takes over a stale
// link; refuses anything else that exists. Throws std::system_error with a
// message that names the path and says why.
void MakePtyLink(const std::string &path, const std::string &target);

// Removes path when it is still a link to target; leaves anything else.
void RemovePtyLink(const std::string &path, const std::string &target);

}  // namespace dazaraz::linetrace

#endif
