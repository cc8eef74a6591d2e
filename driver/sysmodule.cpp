/* The sys module: access to its dictionary from native code. */
#include "kavra/kavra.h"

KvObject *KvSys_GetObject(const char *name) {
    KvThreadState *tstate = kv_current_tstate;
    if (tstate == nullptr || tstate->interp->sysdict == nullptr) return nullptr;
    return dict_get_item_string(tstate->interp->sysdict, name);
}

int KvSys_SetObject(const char *name, KvObject *value) {
    KvObject *sysdict = KvThreadState_Get()->interp->sysdict;
    if (sysdict == nullptr) {
        KvErr_RaiseText(KvExc_SystemError, "no sys module");
        return -1;
    }
    if (value == nullptr) {
        if (dict_get_item_string(sysdict, name) == nullptr) return 0;
        return dict_del_item_string(sysdict, name);
    }
    return dict_set_item_string(sysdict, name, value);
}

FILE *KvSys_GetFile(const char *name, FILE *fallback) {
    FILE *fp = file_as_stream(KvSys_GetObject(name));
    return fp != nullptr ? fp : fallback;
}
