/* The console line reader.
 *
 * KvConsole_ReadLine goes through kv_console_reader so that a line editor can
 * take its place; the standard reader reads standard input with fgets into a
 * block that doubles until the line fits.  The result is always a kv_malloc
 * block owned by the caller.  An interrupt while waiting for input is seen
 * through interrupt_occurred(), which the signal handler arms. */
#include "kavra/console.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "kavra/object.h"
#include "kavra/signals.h"
#include "kavra/stringobject.h"
#include "kavra/sysmodule.h"

KvConsole_Reader kv_console_reader = nullptr;
KvConsole_InputHook kv_console_input_hook = nullptr;

const char *KvConsole_Prompt(int which) {
    return which == 2 ? "... " : ">>> ";
}

/* Reads one line into buf: 0 on success, -1 at end of file, 1 when
 * interrupted, -2 on another read error.  A read cut short by a signal is
 * retried unless the signal was an interrupt. */
static int guarded_read(char *buf, int room, FILE *fp) {
    for (;;) {
        if (kv_console_input_hook) kv_console_input_hook();
        errno = 0;
        if (fgets(buf, room, fp) != nullptr) return 0;
        if (feof(fp)) return -1;
        if (errno != EINTR) return interrupt_occurred() ? 1 : -2;
        if (interrupt_occurred()) return 1;
        clearerr(fp);
    }
}

static char *standard_reader(const char *prompt) {
    size_t n = 100;
    char *p = (char *)kv_malloc(n);
    if (!p) return nullptr;
    fflush(stdout);
    if (prompt) fprintf(stderr, "%s", prompt);
    fflush(stderr);
    switch (guarded_read(p, (int)n, stdin)) {
    case 0: break;
    case 1: kv_free(p); return nullptr;
    default: p[0] = '\0'; break;
    }
    n = strlen(p);
    while (n > 0 && p[n - 1] != '\n') {
        /* Room n + 2 at offset n: the block of 2n + 2 bytes is full after
         * the read at most. */
        if (n > (size_t)INT_MAX / 2 - 2) break;
        char *grown = (char *)kv_realloc(p, 2 * n + 2);
        if (!grown) {
            kv_free(p);
            return nullptr;
        }
        p = grown;
        if (guarded_read(p + n, (int)(n + 2), stdin) != 0) break;
        n += strlen(p + n);
    }
    char *shrunk = (char *)kv_realloc(p, n + 1);
    return shrunk ? shrunk : p;
}

char *KvConsole_ReadLine(const char *prompt) {
    if (!kv_console_reader) kv_console_reader = standard_reader;
    return kv_console_reader(prompt);
}
