/* Weak stand-ins for operations of units that are not on this branch yet
 * (the evaluation loop, exceptions and tracebacks); a real definition replaces each at link time.
 */
#include "kavra/kavra.h"
#include "kavra/node.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {
__attribute__((weak)) KvObject *KvEval_Run(KvCodeObject *code, KvObject *globals,
                                           KvObject *locals) {
    Kv_Fatal("not built yet: KvEval_Run");
}
__attribute__((weak)) int KvEval_EndSoftLine(void) {
    return 0;
}
__attribute__((weak)) void KvErr_Normalise(KvObject **type, KvObject **value,
                                           KvObject **traceback) {}
__attribute__((weak)) int KvTraceback_Print(KvObject *traceback, KvObject *f) {
    return 0;
}
}
