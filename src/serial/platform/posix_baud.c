/*
 * posix_baud.c - line settings through the Linux terminal ioctls.
 *
 * A speed with a B-constant (9600, 19200, 115200, ...) goes through the plain
 * termios calls TCGETS and TCSETS; only a speed without one (14400, 250000,
 * ...) needs termios2 (TCGETS2, TCSETS2 with BOTHER), which not every kernel
 * interface offers: qemu-user, for one, answers ENOSYS to it, so there such a
 * speed is refused while every standard one works. Kept apart because
 * <asm/termbits.h> clashes with <termios.h>.
 *
 * The settings go to the kernel directly: the C library's tcsetattr refuses
 * a change that a pseudo-terminal does not reproduce (it forces 8 data bits
 * and no parity), and such a line must still open.
 */
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#include "posix_line.h"

/* The speeds that have a B-constant, by their code in c_cflag & CBAUD. */
static const struct {
    uint32_t baud;
    tcflag_t code;
} standardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};
enum { STANDARD_SPEEDS = sizeof standardSpeeds / sizeof standardSpeeds[0] };

/* The code of a speed, or 0 (B0) when it has none. */
static tcflag_t CodeOfSpeed(uint32_t baud) {
    for (size_t i = 0; i < STANDARD_SPEEDS; i++)
        if (standardSpeeds[i].baud == baud) return standardSpeeds[i].code;
    return 0;
}

/* The speed of a code; 0 for B0 and BOTHER. */
static uint32_t SpeedOfCode(tcflag_t code) {
    for (size_t i = 0; i < STANDARD_SPEEDS; i++)
        if (standardSpeeds[i].code == code) return standardSpeeds[i].baud;
    return 0;
}

/* The frame and flow control of the line, from the members that termios and
 * termios2 share. */
static void ReadFlags(tcflag_t iflag, tcflag_t cflag, const cc_t *cc, struct DzLine *line) {
    switch (cflag & CSIZE) {
    case CS5: line->byteSize = 5; break;
    case CS6: line->byteSize = 6; break;
    case CS7: line->byteSize = 7; break;
    default: line->byteSize = 8; break;
    }
    if (!(cflag & PARENB))
        line->parity = 0;
    else if (cflag & CMSPAR)
        line->parity = (cflag & PARODD) ? 3 : 4;
    else
        line->parity = (cflag & PARODD) ? 1 : 2;
    line->twoStopBits = (cflag & CSTOPB) ? 1 : 0;
    line->checkParity = (iflag & INPCK) ? 1 : 0;
    line->ctsFlow = (cflag & CRTSCTS) ? 1 : 0;
    line->xonOut = (iflag & IXON) ? 1 : 0;
    line->xonIn = (iflag & IXOFF) ? 1 : 0;
    line->xonChar = cc[VSTART];
    line->xoffChar = cc[VSTOP];
    line->eofChar = cc[VEOF];
}

/* Raw mode and the frame of the line, with the speed bits cleared. Answers
 * -1 for a byte size or parity that cannot be expressed. */
static int WriteFlags(tcflag_t *iflag, tcflag_t *oflag, tcflag_t *cflag, tcflag_t *lflag, cc_t *cc,
                      const struct DzLine *line) {
    /* Raw: no line editing, echo, signals, translation or output processing. */
    *iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                          INPCK | IGNPAR);
    *oflag &= ~(tcflag_t)OPOST;
    *lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    *cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    *cflag |= CLOCAL | CREAD;
    cc[VMIN] = 0;
    cc[VTIME] = 0;

    switch (line->byteSize) {
    case 5: *cflag |= CS5; break;
    case 6: *cflag |= CS6; break;
    case 7: *cflag |= CS7; break;
    case 8: *cflag |= CS8; break;
    default: return -1;
    }
    switch (line->parity) {
    case 0: break;
    case 1: *cflag |= PARENB | PARODD; break;
    case 2: *cflag |= PARENB; break;
    case 3: *cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: *cflag |= PARENB | CMSPAR; break;
    default: return -1;
    }
    if (line->twoStopBits) *cflag |= CSTOPB;
    if (line->checkParity && line->parity != 0) *iflag |= INPCK;
    if (line->ctsFlow) *cflag |= CRTSCTS;
    if (line->xonOut) *iflag |= IXON;
    if (line->xonIn) *iflag |= IXOFF;
    return 0;
}

int DzGetLine(int fd, struct DzLine *line) {
    struct termios t;
    if (ioctl(fd, TCGETS, &t) != 0) return -1;
    uint32_t baud = SpeedOfCode(t.c_cflag & CBAUD);
    if ((t.c_cflag & CBAUD) == BOTHER) {
        /* A speed without a B-constant is only in termios2. */
        struct termios2 t2;
        if (ioctl(fd, TCGETS2, &t2) != 0) return -1;
        baud = t2.c_ospeed;
    }
    ReadFlags(t.c_iflag, t.c_cflag, t.c_cc, line);
    line->baud = baud;
    return 0;
}

int DzSetLine(int fd, const struct DzLine *line) {
    if (line->baud == 0) return -1; /* speed 0 would hang up the line */
    const tcflag_t code = CodeOfSpeed(line->baud);
    if (code != 0) {
        struct termios t;
        if (ioctl(fd, TCGETS, &t) != 0) return -1;
        if (WriteFlags(&t.c_iflag, &t.c_oflag, &t.c_cflag, &t.c_lflag, t.c_cc, line) != 0) return -1;
        t.c_cflag |= code; /* no input speed of its own: it follows the output speed */
        if (ioctl(fd, TCSETS, &t) != 0) return -1;
        /* A rate the hardware cannot make is refused rather than approximated:
         * the kernel puts the rate it did set into the settings. */
        struct termios back;
        if (ioctl(fd, TCGETS, &back) != 0 || (back.c_cflag & CBAUD) != code) return -1;
        return 0;
    }

    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    if (WriteFlags(&t.c_iflag, &t.c_oflag, &t.c_cflag, &t.c_lflag, t.c_cc, line) != 0) return -1;
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = line->baud;
    t.c_ospeed = line->baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return -1;

    struct termios2 back;
    if (ioctl(fd, TCGETS2, &back) != 0 || back.c_ospeed != line->baud) return -1;
    return 0;
}
