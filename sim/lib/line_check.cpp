// line_check.cpp - the line settings on the pty slave, through the kernel's
// terminal ioctls so that any speed reads as itself: a speed with a
// B-constant from plain termios (TCGETS), one without (BOTHER) from termios2,
// which not every kernel interface offers (qemu-user answers ENOSYS). Kept
// apart because <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "pty.h"

namespace dazaraz::sim::detail {

namespace {

// The speed of a B-constant; 0 for B0 and BOTHER.
unsigned SpeedOfCode(tcflag_t code) {
    static const struct {
        tcflag_t code;
        unsigned baud;
    } speeds[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
        {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
        {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
        {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
        {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto &s : speeds)
        if (s.code == code) return s.baud;
    return 0;
}

}  // namespace

bool ReadSlaveLine(int fd, SlaveLine *out) {
    struct termios t {};
    if (fd < 0 || ioctl(fd, TCGETS, &t) != 0) return false;
    unsigned baud = SpeedOfCode(t.c_cflag & CBAUD);
    if ((t.c_cflag & CBAUD) == BOTHER) {
        struct termios2 t2 {};
        if (ioctl(fd, TCGETS2, &t2) != 0) return false;
        baud = t2.c_ospeed;
    }
    out->baud = baud;
    out->stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

}  // namespace dazaraz::sim::detail
