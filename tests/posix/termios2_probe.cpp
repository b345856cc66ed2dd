// Whether the kernel interface takes termios2 calls: qemu-user, for one,
// answers ENOSYS. Kept apart because <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

bool KernelHasTermios2(int fd) {
    struct termios2 t {};
    return ioctl(fd, TCGETS2, &t) == 0 || errno != ENOSYS;
}
