/* The current frame's namespaces, for built-in functions and exec. */
#include "kavra/kavra.h"

KvFrameObject *KvEval_CurrentFrame(void) {
    return kv_current_tstate == nullptr ? nullptr : kv_current_tstate->frame;
}

// With no frame running, the interpreter's own builtins are used; null is left for the case of no
// thread state.
KvObject *KvEval_CurrentBuiltins(void) {
    KvFrameObject *f = KvEval_CurrentFrame();
    if (f != nullptr) return f->f_builtins;
    return kv_current_tstate == nullptr ? nullptr : kv_current_tstate->interp->builtins;
}

KvObject *KvEval_CurrentGlobals(void) {
    KvFrameObject *f = KvEval_CurrentFrame();
    return f == nullptr ? nullptr : f->f_globals;
}

KvObject *KvEval_CurrentLocals(void) {
    KvFrameObject *f = KvEval_CurrentFrame();
    if (f == nullptr) return nullptr;
    // This must run before f_locals is read, so that the dictionary reflects the frame's locals.
    // Null can thus mean a failure here as well as no frame.
    if (KvFrame_LocalsToDict(f) < 0) return nullptr;
    return f->f_locals;
}

int KvEval_InRestrictedMode(void) {
    KvFrameObject *f = KvEval_CurrentFrame();
    return f == nullptr ? 0 : f->f_restricted;
}
