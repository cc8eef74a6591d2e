/* Interpreter and thread state records.
 *
 * Interpreters live in one global list and thread states in a list per
 * interpreter; new records are linked in at the head.  This build creates one
 * of each at start-up.  A record owns the references in its fields; clearing
 * nulls each field before releasing its old value, so that a destructor that
 * runs during the release never sees a dangling pointer. */
#include <stdlib.h>

#include "kavra/kavra.h"

KvThreadState *kv_current_tstate = nullptr;
static KvInterpreterState *interp_head = nullptr;

namespace {

void clear_field(KvObject **field) {
    KvObject *old = *field;
    *field = nullptr;
    KV_XDECREF(old);
}

} // namespace

KvInterpreterState *KvInterpreterState_New(void) {
    auto *interp = (KvInterpreterState *)calloc(1, sizeof(KvInterpreterState));
    if (interp == nullptr) return nullptr;
    interp->check_interval = 10;
    interp->next = interp_head;
    interp_head = interp;
    return interp;
}

void KvInterpreterState_Clear(KvInterpreterState *interp) {
    for (KvThreadState *t = interp->thread_list; t != nullptr; t = t->next)
        KvThreadState_Clear(t);
    clear_field(&interp->modules);
    clear_field(&interp->sysdict);
    clear_field(&interp->builtins);
}

void KvInterpreterState_Delete(KvInterpreterState *interp) {
    while (interp->thread_list != nullptr)
        KvThreadState_Delete(interp->thread_list);
    KvInterpreterState **link = &interp_head;
    while (*link != nullptr && *link != interp)
        link = &(*link)->next;
    if (*link == nullptr) Kv_Fatal("KvInterpreterState_Delete: invalid interp");
    if (interp->thread_list != nullptr) Kv_Fatal("KvInterpreterState_Delete: remaining threads");
    *link = interp->next;
    free(interp);
}

KvThreadState *KvThreadState_New(KvInterpreterState *interp) {
    auto *tstate = (KvThreadState *)calloc(1, sizeof(KvThreadState));
    if (tstate == nullptr) return nullptr;
    tstate->interp = interp;
    tstate->next = interp->thread_list;
    interp->thread_list = tstate;
    return tstate;
}

void KvThreadState_Clear(KvThreadState *tstate) {
    if (flag_verbose && tstate->frame != nullptr)
        fprintf(stderr, "KvThreadState_Clear: warning: thread still has a frame\n");
    clear_field((KvObject **)&tstate->frame);
    clear_field(&tstate->dict);
    clear_field(&tstate->error_type);
    clear_field(&tstate->error_value);
    clear_field(&tstate->error_traceback);
    clear_field(&tstate->exc_type);
    clear_field(&tstate->exc_value);
    clear_field(&tstate->exc_traceback);
    clear_field(&tstate->profile_func);
    clear_field(&tstate->trace_func);
}

void KvThreadState_Delete(KvThreadState *tstate) {
    if (tstate == nullptr) Kv_Fatal("KvThreadState_Delete: NULL tstate");
    if (tstate == kv_current_tstate) Kv_Fatal("KvThreadState_Delete: tstate is still current");
    KvInterpreterState *interp = tstate->interp;
    if (interp == nullptr) Kv_Fatal("KvThreadState_Delete: NULL interp");
    KvThreadState **link = &interp->thread_list;
    while (*link != nullptr && *link != tstate)
        link = &(*link)->next;
    if (*link == nullptr) Kv_Fatal("KvThreadState_Delete: invalid tstate");
    *link = tstate->next;
    free(tstate);
}

KvThreadState *KvThreadState_Get(void) {
    if (kv_current_tstate == nullptr) Kv_Fatal("KvThreadState_Get: no current thread");
    return kv_current_tstate;
}

KvThreadState *KvThreadState_Swap(KvThreadState *tstate) {
    KvThreadState *old = kv_current_tstate;
    kv_current_tstate = tstate;
    return old;
}

KvObject *KvThreadState_GetDict(void) {
    if (kv_current_tstate == nullptr) Kv_Fatal("KvThreadState_GetDict: no current thread");
    if (kv_current_tstate->dict == nullptr) kv_current_tstate->dict = dict_new();
    return kv_current_tstate->dict;
}
