// line_check.cpp - the line settings on the pty slave, through termios2 so
// that any speed reads as itself. Kept apart because <asm/termbits.h>
// clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "pty.h"

namespace dazaraz::sim::detail {

bool ReadSlaveLine(int fd, SlaveLine *out) {
    struct termios2 t {};
    if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) return false;
    out->baud = t.c_ospeed;
    out->stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

}  // namespace dazaraz::sim::detail
