/* Runtime start-up and shut-down. */
#include <stdio.h>
#include <stdlib.h>

#include "kavra/kavra.h"

void Kv_Fatal(const char *message) {
    fprintf(stderr, "Fatal Kavra error: %s\n", message);
    fflush(stderr);
    abort();
}
