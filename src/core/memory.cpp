// memory.cpp - the cold start's allocator: the C library's, unless a test
// replaces it.
#include "core/memory.h"

#include <stdlib.h>

void *(*AllocateBlock)(size_t size) = malloc;
void (*ReleaseBlock)(void *block) = free;
