// pty_link_linux.cpp - safe making, taking over and removing of links to ptys (renameat2 is Linux's).
#include "pty_link.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace dazaraz::linetrace {

namespace {

// Linux numbers the slaves of the pty multiplexer with these majors.
bool IsPtySlave(const struct stat &st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

bool ReadLink(const std::string &path, std::string *target) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
    target->assign(buffer, static_cast<std::size_t>(n));
    return true;
}

[[noreturn]] void Refuse(int error, const std::string &message) {
    throw std::system_error(error, std::generic_category(), message);
}

}  // namespace

LinkState InspectPtyLink(const std::string &path, std::string *why) {
    auto say = [&](LinkState state, const std::string &text) {
        if (why) *why = text;
        return state;
    };
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return say(LinkState::Free, path + " does not exist");
    if (!S_ISLNK(st.st_mode)) return say(LinkState::Foreign, path + " exists and is not a symbolic link");
    std::string target;
    if (!ReadLink(path, &target)) return say(LinkState::Foreign, path + " is a link that cannot be read");
    if (target.rfind("/dev/pts/", 0) != 0 || target.find("/..") != std::string::npos)
        return say(LinkState::Foreign, path + " is a link to " + target + ", not to a pseudo-terminal");
    struct stat pts {};
    if (stat(target.c_str(), &pts) != 0)
        return say(LinkState::Stale, path + " is a stale link to " + target + ", which has gone");
    if (!IsPtySlave(pts))
        return say(LinkState::Stale, path + " is a stale link to " + target + ", no pseudo-terminal any more");
    return say(LinkState::Live, path + " links to " + target + ", a pseudo-terminal in use (another simulator or monitor?)");
}

void MakePtyLink(const std::string &path, const std::string &target) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (symlink(target.c_str(), path.c_str()) == 0) return;
        if (errno != EEXIST) Refuse(errno, "cannot make the link " + path);

        std::string why;
        const LinkState state = InspectPtyLink(path, &why);
        if (state == LinkState::Free) continue;  // gone meanwhile: try again
        if (state != LinkState::Stale) Refuse(EEXIST, why + "; it is left alone");

        // Move the stale link aside under a fresh name, look again at what
        // was moved (the path may have changed hands in between), and only
        // then delete it. Nothing is ever renamed over an existing name.
        std::string staleTarget;
        if (!ReadLink(path, &staleTarget)) continue;
        std::random_device random;
        const std::string aside = path + ".stale-" + std::to_string(getpid()) + "-" + std::to_string(random() % 100000);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == ENOENT) continue;
            Refuse(errno, "cannot take over the stale link " + path);
        }
        std::string moved;
        const bool same = ReadLink(aside, &moved) && moved == staleTarget &&
                          InspectPtyLink(aside) == LinkState::Stale;
        if (!same) {
            // Not what was looked at: put it back as it was.
            if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
                Refuse(EEXIST, path + " changed while being taken over; what stood there is now " + aside);
            Refuse(EEXIST, path + " changed while being taken over; it is left alone");
        }
        unlink(aside.c_str());
    }
    Refuse(EEXIST, path + " keeps changing; it is left alone");
}

void RemovePtyLink(const std::string &path, const std::string &target) {
    std::string now;
    if (!path.empty() && ReadLink(path, &now) && now == target) unlink(path.c_str());
}

}  // namespace dazaraz::linetrace
