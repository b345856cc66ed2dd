// port_handle.h - the platform's handle of an open port, as the work area
// keeps it.
#ifndef DAZARAZ_PORT_HANDLE_H
#define DAZARAZ_PORT_HANDLE_H

#include <stdint.h>

// The platform's handle of an open port. 0 never stands for an open port.
typedef uintptr_t PortHandle;

#endif
