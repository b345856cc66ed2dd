/*
 * err_import.c - how the Linux shared library reaches the host's err.
 *
 * libtolvex exports err only as the non-default version err@TOLVEX_1.0, so
 * that a host linking it keeps the C library's err(3). A reference binds to
 * such a version only when it names it, and .symver names it for the
 * references of one object file only. The driver's code calls plain err, so
 * this file defines err, hidden inside the library, as a jump to
 * err@TOLVEX_1.0: the arguments, variadic ones included, arrive untouched.
 * At run time the versioned reference binds to a host's own exported
 * (unversioned) err if there is one, else to libtolvex, never to err(3).
 */
#if defined(__x86_64__)
__asm__(
    ".symver dazaraz_tolvex_err, err@TOLVEX_1.0\n"
    ".pushsection .text\n"
    ".globl err\n"
    ".hidden err\n"
    ".type err, @function\n"
    "err:\n"
    "    jmp dazaraz_tolvex_err@PLT\n"
    ".size err, .-err\n"
    ".popsection\n");
#elif defined(__aarch64__)
__asm__(
    ".symver dazaraz_tolvex_err, err@TOLVEX_1.0\n"
    ".pushsection .text\n"
    ".globl err\n"
    ".hidden err\n"
    ".type err, %function\n"
    "err:\n"
    "    b dazaraz_tolvex_err\n"
    ".size err, .-err\n"
    ".popsection\n");
#else
#error "err_import.c: add the jump to err@TOLVEX_1.0 for this architecture"
#endif
