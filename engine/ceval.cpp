/* The evaluation loop: one activation per running frame.
 *
 * Ownership: every value-stack entry between the frame's stack base and the
 * stack pointer is an owned reference; an instruction pops what it reads and
 * releases it, and pushes only owned references.  A failing instruction pops
 * its operands and pushes nothing, so unwinding only ever releases live
 * entries.  The return value register owns its reference, except while a
 * finally clause runs, when the reference lives on the stack instead.
 *
 * The hot state (instruction pointer, stack pointer, frame, code) lives in
 * locals.  The loop trusts its code: the instruction stream was checked once
 * (verify.cpp) to keep within the stack size, the tables and the code bytes,
 * so no instruction checks bounds.  An instruction stores its offset as the
 * frame's last instruction before it can fail or call back into scripts, so
 * that the error path and the frames it calls see where it stands.
 *
 * Fast paths: the common operand types (ints, lists, tuples, strings,
 * dictionaries, instances, functions, classes, built-ins) are handled inline
 * where the general operation would reach the same result without running
 * anything else; every other case, and every edge where the result could
 * differ (overflow, a missing key, an index out of range, a special name, a
 * key that needs a comparison), takes the general operation, so results,
 * errors and the order of releases stay those of the general path.
 *
 * The loop runs the code's translated cells (translate.cpp), one per byte
 * offset, so offsets, jumps and the last-instruction offset mean what they
 * mean in the bytes.  A fused cell runs a common sequence as one step and
 * otherwise its first instruction's plain form.  Ints whose only reference
 * the instruction is about to drop take its int result in place.
 *
 * The periodic check: pending calls run at the next instruction boundary
 * after an instruction that may have run code (and at every backward jump);
 * an instruction that ran no code goes on at once (DISPATCH_FAST), so it and
 * the next one make one step, as a fused sequence does, and whatever queued
 * a call is seen to have it run before anything else it could observe.
 *
 * Dispatch is by computed goto on the cells' handler addresses, with one
 * indirect jump at the end of each instruction; with KV_SWITCH_DISPATCH (or
 * a compiler without label values) the same bodies are the cases of one
 * switch on the cells' operations. */
#if defined(__GNUC__) && !defined(__clang__)
/* Keep one dispatch jump at the end of every instruction: merging the
 * instructions' common tails would funnel them through one indirect jump.
 * The short loops that fill a new frame's slots stay loops: a call of
 * memset costs more than the few slots they fill. */
#pragma GCC optimize("no-crossjumping", "no-gcse", "no-tree-loop-distribute-patterns")
#endif

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "engine/engine.h"
#include "objects/class_fast.h"
#include "objects/dict_fast.h"
#include "objects/float_fast.h"
#include "objects/int_fast.h"
#include "objects/ref.h"

#if !defined(__GNUC__) && !defined(KV_SWITCH_DISPATCH)
#define KV_SWITCH_DISPATCH 1
#endif

using kv::ObjRef;

namespace {

/* ---- tracing ------------------------------------------------------------- */

enum TraceEvent { EVENT_CALL, EVENT_LINE, EVENT_RETURN, EVENT_EXCEPTION };

/* The event name strings, created on first use and kept for the process
 * (borrowed). */
KvObject *event_name(TraceEvent e) {
    static KvObject *names[4];
    static const char *const texts[4] = {"call", "line", "return", "exception"};
    if (names[e] == nullptr) names[e] = string_intern_from_text(texts[e]);
    return names[e];
}

void clear_slot(KvObject **slot) {
    KvObject *old = *slot;
    *slot = nullptr;
    KV_XDECREF(old);
}

/* Calls the function in *func with (frame, event, arg); its result goes to
 * *receive (None empties it).  A failure switches the function off.  0 or
 * -1. */
__attribute__((noinline)) int call_trace(KvObject **func, KvObject **receive, KvFrameObject *f,
                                         TraceEvent event, KvObject *arg) {
    KvThreadState *tstate = f->f_tstate;
    if (tstate->tracing) {
        if (receive != nullptr) clear_slot(receive);
        return 0;
    }
    ObjRef result;
    ObjRef args(tuple_new(3));
    KvObject *name = event_name(event);
    if (args && name != nullptr) {
        KV_INCREF(f);
        KV_TUPLE_SET(args.get(), 0, (KvObject *)f);
        KV_INCREF(name);
        KV_TUPLE_SET(args.get(), 1, name);
        if (arg == nullptr) arg = Kv_None;
        KV_INCREF(arg);
        KV_TUPLE_SET(args.get(), 2, arg);
        ObjRef callee = ObjRef::borrowed(*func);
        tstate->tracing++;
        /* A failed copy is a failed call: copying back a part would clear
         * the locals that did not make it into the dictionary. */
        if (KvFrame_LocalsToDict(f) == 0) {
            result.reset(KvEval_CallObject(callee.get(), args.get()));
            KvFrame_DictToLocals(f, 1);
        }
        tstate->tracing--;
    }
    if (!result) {
        KvTraceback_Record(f);
        clear_slot(func);
        if (receive != nullptr) clear_slot(receive);
        return -1;
    }
    if (receive != nullptr) {
        KvObject *old = *receive;
        *receive = result.get() == Kv_None ? nullptr : result.release();
        KV_XDECREF(old);
    }
    return 0;
}

/* Reports the pending exception as (type, value, traceback); the exception
 * stays pending unless the report itself fails, whose error then stands. */
__attribute__((noinline)) void call_exception_trace(KvObject **func, KvObject **receive,
                                                    KvFrameObject *f) {
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    if (value == nullptr) {
        value = Kv_None;
        KV_INCREF(value);
    }
    ObjRef arg(tuple_new(3));
    if (!arg) {
        KV_XDECREF(type);
        KV_DECREF(value);
        KV_XDECREF(traceback);
        return;
    }
    KvObject *items[3] = {type != nullptr ? type : Kv_None, value,
                          traceback != nullptr ? traceback : Kv_None};
    for (int i = 0; i < 3; i++) {
        KV_INCREF(items[i]);
        KV_TUPLE_SET(arg.get(), i, items[i]);
    }
    if (call_trace(func, receive, f, EVENT_EXCEPTION, arg.get()) == 0) {
        KvErr_Put(type, value, traceback);
    } else {
        KV_XDECREF(type);
        KV_DECREF(value);
        KV_XDECREF(traceback);
    }
}

/* ---- slow paths of instructions ------------------------------------------- */

/* KV_DECREF for the loop's hot instructions. */
KV_FAST_INLINE void release(KvObject *o) {
    if (--o->refcount == 0) {
        if (KvInt_Check(o))
            kv::ints::free_object(o);
        else if (KvFloat_Check(o))
            kv::floats::free_object(o);
        else
            kv_object_dealloc(o);
    }
}

KV_FAST_INLINE KvObject *shared_bool(int truth) {
    return kv::ints::from_value(truth ? 1 : 0);
}

/* A slice bound: absent is the default, a present one must be an int;
 * values are clamped to the index range. */
bool slice_index(KvObject *v, int *p) {
    if (v == nullptr) return true;
    if (!KvInt_Check(v)) {
        KvErr_RaiseText(KvExc_TypeError, "slice index must be int");
        return false;
    }
    int32_t x = KV_INT_VALUE(v);
    if (x > KV_INDEX_MAX)
        x = KV_INDEX_MAX;
    else if (x < -KV_INDEX_MAX)
        x = 0;
    *p = (int)x;
    return true;
}

enum SliceAction { SLICE_GET, SLICE_SET, SLICE_DEL };

/* The slice instructions: bit 0 of the variant says a lower bound is on the
 * stack, bit 1 an upper bound.  Pops the operands (releasing them); returns
 * the new stack pointer and sets *result (get) or *status (set, delete). */
__attribute__((noinline)) KvObject **slice_op(KvObject **sp, int variant, SliceAction action,
                                              KvObject **result, int *status) {
    KvObject *upper = (variant & 2) ? *--sp : nullptr;
    KvObject *lower = (variant & 1) ? *--sp : nullptr;
    KvObject *seq = *--sp;
    KvObject *value = action == SLICE_SET ? *--sp : nullptr;
    int low = 0, high = KV_INDEX_MAX;
    *result = nullptr;
    *status = -1;
    if (slice_index(lower, &low) && slice_index(upper, &high)) {
        if (action == SLICE_GET)
            *result = sequence_get_slice(seq, low, high);
        else if (action == SLICE_SET)
            *status = sequence_set_slice(seq, low, high, value);
        else
            *status = sequence_del_slice(seq, low, high);
    }
    KV_XDECREF(upper);
    KV_XDECREF(lower);
    KV_DECREF(seq);
    KV_XDECREF(value);
    return sp;
}

/* UNPACK_TO_TUPLE / UNPACK_TO_LIST: writes the n items of v to sp[0..n-1]
 * so that item 0 is the highest; 0, or -1 with nothing written. */
__attribute__((noinline)) int unpack_sequence(KvObject *v, int n, KvObject **sp) {
    if (KvTuple_Check(v) || KvList_Check(v)) {
        bool tuple = KvTuple_Check(v);
        if (KV_SIZE(v) != n) {
            KvErr_RaiseText(KvExc_ValueError,
                            tuple ? "unpack tuple of wrong size" : "unpack list of wrong size");
            return -1;
        }
        for (int i = 0; i < n; i++) {
            KvObject *item = tuple ? KV_TUPLE_ITEM(v, i) : KV_LIST_ITEM(v, i);
            KV_INCREF(item);
            sp[n - 1 - i] = item;
        }
        return 0;
    }
    if (!sequence_check(v)) {
        KvErr_RaiseText(KvExc_TypeError, "unpack non-sequence");
        return -1;
    }
    int i = 0;
    for (; i < n; i++) {
        KvObject *item = sequence_get_item(v, i);
        if (item == nullptr) {
            if (KvErr_PendingMatches(KvExc_IndexError))
                KvErr_RaiseText(KvExc_ValueError, "unpack sequence of wrong size");
            goto fail;
        }
        sp[n - 1 - i] = item;
    }
    {
        KvObject *extra = sequence_get_item(v, n);
        if (extra != nullptr) {
            KV_DECREF(extra);
            KvErr_RaiseText(KvExc_ValueError, "unpack sequence of wrong size");
            goto fail;
        }
        if (!KvErr_PendingMatches(KvExc_IndexError)) goto fail;
        KvErr_Discard();
        return 0;
    }
fail:
    while (--i >= 0)
        KV_DECREF(sp[n - 1 - i]);
    return -1;
}

/* COMPARE without the integer fast path: the shared 1 or 0, or null. */
__attribute__((noinline)) KvObject *compare_outcome(int code, KvObject *v, KvObject *w) {
    int truth;
    switch (code) {
    case CMP_IN:
    case CMP_NOT_IN:
        truth = sequence_contains(w, v);
        if (truth < 0) return nullptr;
        if (code == CMP_NOT_IN) truth = !truth;
        break;
    case CMP_IS: truth = v == w; break;
    case CMP_IS_NOT: truth = v != w; break;
    case CMP_EXC_MATCH: truth = KvErr_IsMatch(v, w); break;
    default: {
        int c = object_compare(v, w);
        if (c != 0 && KvErr_Pending() != nullptr) return nullptr;
        switch (code) {
        case CMP_LT: truth = c < 0; break;
        case CMP_LE: truth = c <= 0; break;
        case CMP_EQ: truth = c == 0; break;
        case CMP_NE: truth = c != 0; break;
        case CMP_GT: truth = c > 0; break;
        case CMP_GE: truth = c >= 0; break;
        default: truth = 0; break;
        }
    }
    }
    return shared_bool(truth);
}

__attribute__((noinline)) KvObject *name_error(KvObject *name) {
    KvErr_Raise(KvExc_NameError, name);
    return nullptr;
}

__attribute__((noinline)) KvObject *no_locals() {
    KvErr_RaiseText(KvExc_SystemError, "no locals");
    return nullptr;
}

/* The defaults tuple of FUNCTION_BUILD from the n entries below sp. */
__attribute__((noinline)) KvObject **set_defaults(KvObject *func, KvObject **sp, int n,
                                                  int *status) {
    *status = -1;
    ObjRef defaults(tuple_new(n));
    if (!defaults) return sp;
    for (int i = n; --i >= 0;)
        KV_TUPLE_SET(defaults.get(), i, *--sp);
    *status = KvFunction_SetDefaults(func, defaults.get());
    return sp;
}

/* Entering an except or finally handler with the pending exception: pushes
 * traceback, value and type (type on top). */
__attribute__((noinline)) KvObject **push_exception(KvObject **sp, bool except_block) {
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    if (type == nullptr || type == Kv_None || KvInt_Check(type)) {
        /* Native code raised something no handler can tell from a reason;
         * the finally clause would mistake it for one. */
        KV_XDECREF(type);
        KV_XDECREF(value);
        type = KvExc_SystemError;
        KV_INCREF(type);
        value = string_from_text("error return with a bad exception type");
    }
    if (except_block) KvErr_Normalise(&type, &value, &traceback);
    /* Normalisation that fails takes the new error, which may come without
     * a value or a traceback; the stack holds no null entries. */
    if (type == nullptr) {
        type = KvExc_MemoryError;
        KV_INCREF(type);
    }
    if (value == nullptr) {
        value = Kv_None;
        KV_INCREF(value);
    }
    if (traceback == nullptr) {
        traceback = Kv_None;
        KV_INCREF(traceback);
    }
    if (except_block) KvErr_SetHandled(type, value, traceback);
    *sp++ = traceback;
    *sp++ = value;
    *sp++ = type;
    return sp;
}

__attribute__((noinline)) void unknown_opcode(KvFrameObject *f, int opcode) {
    fprintf(stderr, "XXX lineno: %d, opcode: %d\n", f->f_lineno, opcode);
    KvErr_RaiseText(KvExc_SystemError, "unknown opcode");
}

__attribute__((noinline)) void system_error(const char *message) {
    KvErr_RaiseText(KvExc_SystemError, message);
}

/* Leaves a frame that never ran: binding, trace or depth failure. */
KvObject *abandon_frame(KvThreadState *tstate, KvFrameObject *f) {
    tstate->frame = f->f_back;
    KV_DECREF(f);
    return nullptr;
}

bool finally_may_continue(KvCodeObject *co, int offset) {
    return co->finally_ends != nullptr && (co->finally_ends[offset >> 3] >> (offset & 7)) & 1;
}

/* A function whose checked code takes exactly n positional arguments: no
 * star parameters, so binding cannot fail and no defaults apply. */
inline bool takes_exactly(KvObject *func, int n) {
    return ((KvCodeObject *)((KvFunctionObject *)func)->func_code)->exact_arity == n;
}

/* A bound method whose function takes exactly n positional arguments, self
 * included. */
inline bool bound_takes_exactly(KvObject *method, int n) {
    auto *m = (KvMethodObject *)method;
    return m->im_self != nullptr && KvFunction_Check(m->im_func) && takes_exactly(m->im_func, n);
}

/* What ATTR_LOAD found on an instance without the general operation. */
enum class InstanceLoad { Value, Function, General };

/* The steps of instance attribute reading for a plain name found without
 * a call (see dict_fast.h): Value is the attribute itself (from the
 * instance's dictionary, or a class attribute that is neither a function
 * nor a method), Function a function of class *found_in, which reading
 * binds to the instance; General when only the general operation can tell
 * (special names, comparisons of keys, methods, absent names and the
 * __getattr__ hook). */
KV_FAST_INLINE InstanceLoad
load_from_instance(KvObject *v, KvObject *name, KvObject **x, KvObject **found_in, uint16_t *hint) {
    using kv::dicts::Found;
    if (!KvInstance_Check(v) || !kv::classes::plain_name(name)) return InstanceLoad::General;
    auto *inst = (KvInstanceObject *)v;
    auto *dict = (KvDictObject *)inst->instance_dict;
    KvDictEntry *ep = kv::dicts::entry_at(dict, (uint32_t)*hint, name);
    if (ep != nullptr) {
        *x = ep->value;
        return InstanceLoad::Value;
    }
    KvHash hash = ((KvStringObject *)name)->hash;
    Found found = kv::dicts::find_entry(dict, name, hash, &ep);
    if (found == Found::Yes) {
        *hint = (uint16_t)(ep - dict->table);
        *x = ep->value;
        return InstanceLoad::Value;
    }
    if (found == Found::Unsure ||
        kv::classes::find(inst->instance_class, name, hash, x, found_in) != Found::Yes ||
        KvMethod_Check(*x))
        return InstanceLoad::General;
    return KvFunction_Check(*x) ? InstanceLoad::Function : InstanceLoad::Value;
}

/* Whether reading the attribute of v is a lookup of the name in a module's
 * dictionary: a plain name (not __dict__), without a NUL that the module's
 * reading of the name's text would stop at. */
KV_FAST_INLINE bool reads_as_module_entry(KvObject *v, KvObject *name) {
    return KvModule_Check(v) && kv::classes::plain_name(name) &&
           memchr(KV_STRING_TEXT(name), '\0', (size_t)KV_STRING_SIZE(name)) == nullptr;
}

/* Instance attribute assignment of a plain name that the instance's
 * dictionary already holds, when no __setattr__ hook applies: the value is
 * replaced as the dictionary's store would.  False when the general
 * operation must do it. */
KV_FAST_INLINE bool store_in_instance(KvObject *v, KvObject *name, KvObject *u,
                                                     uint16_t *hint) {
    if (!KvInstance_Check(v) || !kv::classes::plain_name(name)) return false;
    auto *inst = (KvInstanceObject *)v;
    if (((KvClassObject *)inst->instance_class)->setattr_hook != nullptr) return false;
    return kv::dicts::replace_item_hinted((KvDictObject *)inst->instance_dict, name,
                                          ((KvStringObject *)name)->hash, u, hint);
}

/* ---- fused operations ----------------------------------------------------- */

enum class IntOp { Add, Sub, Mul, Div, Mod, And, Or, Xor };

/* The inline result of a binary operation on two ints, as the int fast
 * paths compute it; false when only the general operation can tell
 * (overflow, a zero divisor, a divisor of -1). */
KV_FAST_INLINE bool int_compute(IntOp op, int32_t a, int32_t b, int32_t *r) {
    switch (op) {
    case IntOp::Add: return !__builtin_add_overflow(a, b, r);
    case IntOp::Sub: return !__builtin_sub_overflow(a, b, r);
    case IntOp::Mul: return kv::ints::multiply(a, b, r);
    case IntOp::Div:
    case IntOp::Mod: {
        if (b == 0 || b == -1) return false;
        int32_t q = a / b, m = a % b;
        if ((m < 0 && b > 0) || (m > 0 && b < 0)) { /* floor: as divide_floor */
            m += b;
            q -= 1;
        }
        *r = op == IntOp::Div ? q : m;
        return true;
    }
    case IntOp::And: *r = a & b; return true;
    case IntOp::Or: *r = a | b; return true;
    case IntOp::Xor: *r = a ^ b; return true;
    }
    return false;
}

/* COMPARE's outcome for two ints under the codes the fused branch takes. */
KV_FAST_INLINE bool int_compare(int code, KvObject *v, KvObject *w) {
    int32_t a = KV_INT_VALUE(v), b = KV_INT_VALUE(w);
    switch (code) {
    case CMP_LT: return a < b;
    case CMP_LE: return a <= b;
    case CMP_EQ: return a == b;
    case CMP_NE: return a != b;
    case CMP_GT: return a > b;
    case CMP_GE: return a >= b;
    case CMP_IS: return v == w;
    default: return v != w;
    }
}

/* COMPARE's outcome under codes CMP_LT .. CMP_GE for a three-way result c. */
KV_FAST_INLINE bool ordered_outcome(int code, int c) {
    switch (code) {
    case CMP_LT: return c < 0;
    case CMP_LE: return c <= 0;
    case CMP_EQ: return c == 0;
    case CMP_NE: return c != 0;
    case CMP_GT: return c > 0;
    default: return c >= 0;
    }
}

/* KV_DECREF of an int or a float: neither refers to anything, so neither
 * release runs code. */
KV_FAST_INLINE void release_number(KvObject *o) {
    if (KvFloat_Check(o))
        kv::floats::release(o);
    else
        kv::ints::release(o);
}

/* An int whose only reference is the one about to be dropped may take a new
 * value in place of being released while a new one is made: nothing else
 * can see it.  Values of the shared range must stay the shared objects. */
KV_FAST_INLINE bool reusable_int(KvObject *o, int32_t value) {
    return o->refcount == 1 && KvInt_Check(o) &&
           kv::ints::small_index(value) >= (uint32_t)kv::ints::kSmallCount;
}

/* Operand sources of a fused operation: on the stack, a fast local, a
 * constant. */
constexpr int kFromStack = 0, kFromLocal = 1, kFromConstant = 2;

/* How a fused operation's fast path ended: not taken (nothing changed),
 * done without running code, or done with a release that may have run
 * code. */
enum class FusedStep { Plain, RanNoCode, RanCode };

/* fused_binary for two floats, or a float and an int, under the four
 * operations that float arithmetic has inline (see FLOAT_BINARY); the
 * operands were read by fused_binary. */
template <IntOp op, int lsrc, int rsrc, bool store>
KV_FAST_INLINE FusedStep fused_float(KvFrameObject *f, const KvCell *head,
                                     KvObject **&stack_pointer, KvObject *v, KvObject *w) {
    constexpr int pops = (lsrc == kFromStack) + (rsrc == kFromStack);
    double a, b, r;
    if (!kv::floats::operands(v, w, &a, &b)) return FusedStep::Plain;
    switch (op) {
    case IntOp::Add: r = a + b; break;
    case IntOp::Sub: r = a - b; break;
    case IntOp::Mul: r = a * b; break;
    default:
        if (b == 0.0) return FusedStep::Plain;
        r = a / b;
        break;
    }
    if (store) {
        KvObject **slot = &f->f_localsplus[head->y];
        KvObject *old = *slot;
        KvObject *x;
        if (old != nullptr && old->refcount == 1 && KvFloat_Check(old)) {
            KV_FLOAT_VALUE(old) = r;
            x = old;
        } else {
            x = kv::floats::from_double(r);
            if (x == nullptr) return FusedStep::Plain;
        }
        if (lsrc == kFromStack) release_number(v);
        if (rsrc == kFromStack) release_number(w);
        stack_pointer -= pops;
        if (x == old) return FusedStep::RanNoCode;
        *slot = x;
        if (old == nullptr) return FusedStep::RanNoCode;
        if (KvInt_Check(old) || KvFloat_Check(old)) {
            release_number(old);
            return FusedStep::RanNoCode;
        }
        release(old);
        return FusedStep::RanCode;
    }
    if (lsrc == kFromStack && v->refcount == 1 && KvFloat_Check(v)) {
        KV_FLOAT_VALUE(v) = r;
        if (rsrc == kFromStack) {
            stack_pointer--;
            release_number(w);
        }
        return FusedStep::RanNoCode;
    }
    KvObject *x = kv::floats::from_double(r);
    if (x == nullptr) return FusedStep::Plain;
    if (lsrc == kFromStack) release_number(v);
    if (rsrc == kFromStack) release_number(w);
    stack_pointer -= pops;
    *stack_pointer++ = x;
    return FusedStep::RanNoCode;
}

/* The fast path of a binary int operation with its left operand from lsrc
 * and its right one from rsrc (the stack only when the left one is there
 * too; fast local or constant indexes in the cell's arg and x), its result
 * stored in fast local y or pushed. */
template <IntOp op, int lsrc, int rsrc, bool store>
KV_FAST_INLINE FusedStep fused_binary(KvFrameObject *f, const KvCell *head,
                                    KvObject **&stack_pointer, KvObject *consts) {
    constexpr int pops = (lsrc == kFromStack) + (rsrc == kFromStack);
    KvObject *v = lsrc == kFromStack ? stack_pointer[-pops] : f->f_localsplus[head->arg];
    int right = lsrc == kFromStack ? head->arg : head->x;
    KvObject *w = rsrc == kFromStack   ? stack_pointer[-1]
                  : rsrc == kFromLocal ? f->f_localsplus[right]
                                       : KV_TUPLE_ITEM(consts, right);
    int32_t r;
    if (v == nullptr || w == nullptr) return FusedStep::Plain;
    if (!KvInt_Check(v) || !KvInt_Check(w) ||
        !int_compute(op, KV_INT_VALUE(v), KV_INT_VALUE(w), &r)) {
        if constexpr (op == IntOp::Add || op == IntOp::Sub || op == IntOp::Mul || op == IntOp::Div)
            return fused_float<op, lsrc, rsrc, store>(f, head, stack_pointer, v, w);
        return FusedStep::Plain;
    }
    if (store) {
        KvObject **slot = &f->f_localsplus[head->y];
        KvObject *old = *slot;
        KvObject *x;
        if (old != nullptr && reusable_int(old, r)) {
            KV_INT_VALUE(old) = r;
            x = old;
        } else {
            x = kv::ints::from_value(r);
            if (x == nullptr) return FusedStep::Plain;
        }
        if (lsrc == kFromStack) kv::ints::release(v);
        if (rsrc == kFromStack) kv::ints::release(w);
        stack_pointer -= pops;
        if (x == old) return FusedStep::RanNoCode;
        *slot = x;
        if (old == nullptr) return FusedStep::RanNoCode;
        if (KvInt_Check(old)) {
            kv::ints::release(old);
            return FusedStep::RanNoCode;
        }
        release(old);
        return FusedStep::RanCode;
    }
    if (lsrc == kFromStack && reusable_int(v, r)) {
        KV_INT_VALUE(v) = r;
        if (rsrc == kFromStack) {
            stack_pointer--;
            kv::ints::release(w);
        }
        return FusedStep::RanNoCode;
    }
    KvObject *x = kv::ints::from_value(r);
    if (x == nullptr) return FusedStep::Plain;
    if (lsrc == kFromStack) kv::ints::release(v);
    if (rsrc == kFromStack) kv::ints::release(w);
    stack_pointer -= pops;
    *stack_pointer++ = x;
    return FusedStep::RanNoCode;
}

KvObject *eval_frame(KvThreadState *tstate, KvFrameObject *f);
KvObject *run_exact_call(KvThreadState *tstate, KvCodeObject *co, KvObject *globals,
                         KvObject **args, int n, KvObject **defs, int defcount);

} // namespace

KvObject *KvEval_Run(KvCodeObject *code, KvObject *globals, KvObject *locals) {
    return KvEval_RunFull(code, globals, locals, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
}

KvObject *KvEval_RunFull(KvCodeObject *co, KvObject *globals, KvObject *locals, KvObject **args,
                         int argcount, KvObject **kws, int kwcount, KvObject **defs, int defcount,
                         KvObject *owner) {
    (void)owner;
    if (globals == nullptr) {
        KvErr_RaiseText(KvExc_SystemError, "eval_code2: NULL globals");
        return nullptr;
    }
    if (co == nullptr || !KvCode_Check(co)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    if (!co->verified && kv_verify_code(co) < 0) return nullptr;

    KvThreadState *tstate = KvThreadState_Get();
    /* Positional arguments only, to a fast-locals function with no star
     * parameters, enough of them that defaults fill the rest: binding only
     * copies the arguments and the defaults. */
    const int fast_function = FLAG_FRESH_NAMESPACE | FLAG_FAST_LOCALS;
    if (kwcount == 0 && argcount <= co->co_argcount && argcount + defcount >= co->co_argcount &&
        (co->co_flags & (fast_function | FLAG_STAR_ARGS | FLAG_STAR_KEYWORDS)) == fast_function &&
        KvDict_Check(globals) && (locals == nullptr || KvDict_Check(locals)) &&
        tstate->frame != nullptr)
        return run_exact_call(tstate, co, globals, args, argcount, defs, defcount);
    KvFrameObject *f = KvFrame_Create(tstate, co, globals, locals);
    if (f == nullptr) return nullptr;
    tstate->frame = f;
    if (kv_bind_arguments(f, co, args, argcount, kws, kwcount, defs, defcount) < 0)
        return abandon_frame(tstate, f);
    return eval_frame(tstate, f);
}

namespace {

/* kv_frame_for_call inline, for a fast-locals function called from a frame
 * with the same globals when the free list has a frame large enough: the
 * fields that a released frame keeps null stay so. */
KV_FAST_INLINE KvFrameObject *
frame_for_exact_call(KvThreadState *tstate, KvCodeObject *code, KvObject *globals) {
    KvFrameObject *back = tstate->frame;
    KvFrameObject *f = kv_frame_free_list;
    const int fast_function = FLAG_FRESH_NAMESPACE | FLAG_FAST_LOCALS;
    int nlocals = code->co_nlocals;
    if (f == nullptr || f->size < nlocals + code->co_stacksize || back == nullptr ||
        back->f_globals != globals || (code->co_flags & fast_function) != fast_function)
        return kv_frame_for_call(tstate, code, globals);
    kv_frame_free_list = f->f_back;
    f->refcount = 1;
    f->type = &KvFrame_Type;
    kv_frame_fill_for_call(f, tstate, back, code, globals);
    return f;
}

/* kv_frame_dealloc inline for a frame that holds no local namespace, trace
 * function or handled exception, in the same order of releases. */
KV_FAST_INLINE void release_frame(KvFrameObject *f) {
    if (((uintptr_t)f->f_locals | (uintptr_t)f->f_trace | (uintptr_t)f->f_exc_type |
         (uintptr_t)f->f_exc_value | (uintptr_t)f->f_exc_traceback) != 0) {
        kv_frame_dealloc((KvObject *)f);
        return;
    }
    KvFrameObject *back = f->f_back;
    f->f_back = nullptr;
    KvObject **slots = f->f_localsplus;
    for (int i = 0, n = f->f_nlocals; i < n; i++) {
        KvObject *o = slots[i];
        slots[i] = nullptr;
        if (o != nullptr) release(o);
    }
    KvObject *code = (KvObject *)f->f_code, *builtins = f->f_builtins, *globals = f->f_globals;
    f->f_code = nullptr;
    f->f_builtins = f->f_globals = nullptr;
    KV_DECREF(code);
    KV_DECREF(builtins);
    KV_DECREF(globals);
    f->f_back = kv_frame_free_list;
    kv_frame_free_list = f;
    KV_XDECREF(back);
}

/* A CALL of a function with exactly as many positional arguments as it has
 * parameters, no keywords and no star parameters: binding reduces to
 * copying the arguments (new references), and the frame comes from the
 * cheaper set-up for calls.  The code must have been checked. */
KV_FAST_INLINE KvObject *call_exact(KvThreadState *tstate, KvFunctionObject *fn,
                                                   KvObject **args, int n) {
    KvFrameObject *f =
        frame_for_exact_call(tstate, (KvCodeObject *)fn->func_code, fn->func_globals);
    if (f == nullptr) return nullptr;
    KvObject **fast = f->f_localsplus;
    for (int i = 0; i < n; i++) {
        KV_INCREF(args[i]);
        fast[i] = args[i];
    }
    for (int i = n; i < f->f_nlocals; i++)
        fast[i] = nullptr;
    tstate->frame = f;
    return eval_frame(tstate, f);
}

/* KvEval_RunFull of a checked fast-locals code object with n positional
 * arguments, from a running frame: the last of the defcount defaults fill
 * the parameters behind the arguments, as binding would. */
KvObject *run_exact_call(KvThreadState *tstate, KvCodeObject *co, KvObject *globals,
                         KvObject **args, int n, KvObject **defs, int defcount) {
    KvFrameObject *f = frame_for_exact_call(tstate, co, globals);
    if (f == nullptr) return nullptr;
    KvObject **slots = f->f_localsplus;
    for (int i = 0; i < n; i++) {
        KV_INCREF(args[i]);
        slots[i] = args[i];
    }
    for (int first = co->co_argcount - defcount; n < co->co_argcount; n++) {
        KV_INCREF(defs[n - first]);
        slots[n] = defs[n - first];
    }
    for (int i = n; i < f->f_nlocals; i++)
        slots[i] = nullptr;
    tstate->frame = f;
    return eval_frame(tstate, f);
}

/* Runs a frame that is the thread's current frame, with its arguments
 * bound: the call events, the recursion check, the loop and the exit. */
KvObject *eval_frame(KvThreadState *tstate, KvFrameObject *f) {
    KvCodeObject *const co = f->f_code;
#ifndef KV_SWITCH_DISPATCH
    /* The handler of every operation, plain and fused, for the translation;
     * then, at KV_OPERATION_COUNT + operation, the handler of a LINE_NUMBER
     * followed by that operation. */
    static const void *handlers[2 * KV_OPERATION_COUNT];
    if (handlers[0] == nullptr) {
        for (int i = 0; i < KV_OPERATION_COUNT; i++) {
            handlers[i] = &&L_unknown;
            handlers[KV_OPERATION_COUNT + i] = &&L_LINE_NUMBER;
        }
#define KV_HANDLER_ENTRY(name, number, pops, pushes)                                               \
    handlers[number] = &&L_##name;                                                                 \
    handlers[KV_OPERATION_COUNT + number] = &&L_LINE_THEN_##name;
        KV_OPCODE_LIST(KV_HANDLER_ENTRY)
#undef KV_HANDLER_ENTRY
#define KV_FUSED_ENTRY(name)                                                                       \
    handlers[name] = &&L_##name;                                                                   \
    handlers[KV_OPERATION_COUNT + name] = &&L_LINE_THEN_##name;
        KV_FUSED_LIST(KV_FUSED_ENTRY)
#undef KV_FUSED_ENTRY
    }
    const void *const *const handler_table = handlers;
#else
    const void *const *const handler_table = nullptr;
#endif
    if (co->translation == nullptr && kv_translate_code(co, handler_table) < 0)
        return abandon_frame(tstate, f);
    if (tstate->trace_func != nullptr &&
        call_trace(&tstate->trace_func, &f->f_trace, f, EVENT_CALL, Kv_None) < 0)
        return abandon_frame(tstate, f);
    if (tstate->profile_func != nullptr &&
        call_trace(&tstate->profile_func, nullptr, f, EVENT_CALL, Kv_None) < 0)
        return abandon_frame(tstate, f);
    if (++tstate->recursion_depth > KV_RECURSION_LIMIT) {
        --tstate->recursion_depth;
        KvErr_RaiseText(KvExc_RuntimeError, "Maximum recursion depth exceeded");
        return abandon_frame(tstate, f);
    }
    /* Native guard levels count afresh inside this activation: a recursion
     * that passes through the loop is bounded by the loop's own limit. */
    const int outer_native_depth = tstate->native_depth;
    tstate->native_depth = 0;

    /* The cells keep the byte offsets: next_instr is the cell behind the
     * running instruction's opcode byte, as a byte pointer would be. */
    KvCell *const first_instr = (KvCell *)co->translation;
    KvCell *next_instr = first_instr;
    KvObject **stack_pointer = f->f_valuestack;
    KvObject *const consts = co->co_consts;
    KvObject *const names = co->co_names;
    /* No register holds the opcode: the few bodies that need it read the
     * byte just fetched (OPCODE), so nothing stays live across dispatch. */
    int oparg = 0;
    int why = UNWIND_NONE;
    KvObject *retval = nullptr;
    KvObject *method_function = nullptr, *method_class = nullptr;
    /* How the last fused binary operation went (one variable for all of
     * them, so that an unoptimised build gives them one stack slot). */
    FusedStep fused_step;

#define INSTR_OFFSET() ((int)(next_instr - first_instr))
/* The opcode of the running instruction, before its argument is fetched. */
#define OPCODE() (next_instr[-1].op)
#define STACK_LEVEL() ((int)(stack_pointer - f->f_valuestack))
#define PUSH(o) (*stack_pointer++ = (o))
#define POP() (*--stack_pointer)
#define TOP() (stack_pointer[-1])
#define SECOND() (stack_pointer[-2])
#define THIRD() (stack_pointer[-3])
#define SET_TOP(o) (stack_pointer[-1] = (o))
#define JUMP_TO(offset) (next_instr = first_instr + (offset))
#define NAME(i) KV_TUPLE_ITEM(names, i)
/* The offset of the running instruction, for an instruction without an
 * argument and for one with (the argument was fetched). */
#define SAVE_LASTI() (f->f_lasti = INSTR_OFFSET() - 1)
#define SAVE_LASTI_ARG() (f->f_lasti = INSTR_OFFSET() - 3)
#define FAIL()                                                                                     \
    do {                                                                                           \
        SAVE_LASTI();                                                                              \
        goto error;                                                                                \
    } while (0)
#define FAIL_ARG()                                                                                 \
    do {                                                                                           \
        SAVE_LASTI_ARG();                                                                          \
        goto error;                                                                                \
    } while (0)
#define FETCH_ARG()                                                                                \
    do {                                                                                           \
        oparg = next_instr[-1].arg;                                                                \
        next_instr += 2;                                                                           \
    } while (0)
/* The periodic check runs pending calls and nothing else: a queued call sets
 * the flag, and the ticker's expiry alone has no effect in this
 * single-threaded interpreter.  So only the flag is tested per instruction;
 * the check still resets the ticker when it runs. */
#define PERIODIC_DUE() (kv_pending_calls_flag)

/* TARGET starts an instruction without an argument, TARGET_ARG one with its
 * argument fetched, TARGET_SHARED one whose body is shared with the next
 * target and fetches the argument itself. */
#ifdef KV_SWITCH_DISPATCH
#define LABEL(op)                                                                                  \
    case op:                                                                                       \
        L_##op:
#define DISPATCH() goto next_instruction
#define DISPATCH_FAST() goto fetch
#else
#define LABEL(op) L_##op:
#define DISPATCH()                                                                                 \
    do {                                                                                           \
        if (PERIODIC_DUE()) goto periodic_check;                                                   \
        goto *(next_instr++)->handler;                                                             \
    } while (0)
/* After an instruction that ran no code: it and the next one make one step,
 * as the instructions of a fused sequence do, and the check waits for the
 * next instruction that may run code or jumps back. */
#define DISPATCH_FAST() goto *(next_instr++)->handler
#endif
#define TARGET(op)                                                                                 \
    static_assert(!KV_HAS_ARG(op), #op " takes an argument");                                      \
    LABEL(op)
#define TARGET_ARG(op)                                                                             \
    static_assert(KV_HAS_ARG(op), #op " takes no argument");                                       \
    LABEL(op) FETCH_ARG();
#define TARGET_SHARED(op) LABEL(op)

/* A binary or unary operation through the abstract protocols. */
#define BINARY(fn)                                                                                 \
    do {                                                                                           \
        SAVE_LASTI();                                                                              \
        KvObject *w = POP();                                                                       \
        KvObject *v = TOP();                                                                       \
        KvObject *x = fn(v, w);                                                                    \
        KV_DECREF(v);                                                                              \
        KV_DECREF(w);                                                                              \
        if (x == nullptr) {                                                                        \
            stack_pointer--;                                                                       \
            goto error;                                                                            \
        }                                                                                          \
        SET_TOP(x);                                                                                \
        DISPATCH();                                                                                \
    } while (0)
/* The inline path of a binary operation on two ints: `computed` stores the
 * result in r and says whether it could (no overflow, no zero divisor);
 * when it cannot, the instruction goes on to the abstract protocol, which
 * gives the defined result or error for ints as for any other type. */
#define INT_BINARY(computed)                                                                       \
    do {                                                                                           \
        KvObject *w = TOP();                                                                       \
        KvObject *v = SECOND();                                                                    \
        if (KvInt_Check(v) && KvInt_Check(w)) {                                                    \
            int32_t a = KV_INT_VALUE(v), b = KV_INT_VALUE(w), r;                                   \
            (void)a;                                                                               \
            (void)b;                                                                               \
            if (computed) {                                                                        \
                stack_pointer--;                                                                   \
                kv::ints::release(w);                                                              \
                if (reusable_int(v, r)) {                                                          \
                    KV_INT_VALUE(v) = r;                                                           \
                    DISPATCH_FAST();                                                               \
                }                                                                                  \
                KvObject *x = kv::ints::from_value(r);                                             \
                kv::ints::release(v);                                                              \
                if (x == nullptr) {                                                                \
                    stack_pointer--;                                                               \
                    FAIL();                                                                        \
                }                                                                                  \
                SET_TOP(x);                                                                        \
                DISPATCH_FAST();                                                                   \
            }                                                                                      \
        }                                                                                          \
    } while (0)
/* The inline path of a binary operation on two floats, or a float and an
 * int (which the numeric coercion makes a float): `computed` stores the
 * result of a and b in r and says whether it could (a zero divisor is left
 * to the general operation, which raises).  An operand that only the stack
 * holds takes the result in place; releasing numbers runs no code. */
#define FLOAT_BINARY(computed)                                                                     \
    do {                                                                                           \
        KvObject *w = TOP();                                                                       \
        KvObject *v = SECOND();                                                                    \
        double a, b, r;                                                                            \
        if (kv::floats::operands(v, w, &a, &b) && (computed)) {                                    \
            KvObject *x;                                                                           \
            if (v->refcount == 1 && KvFloat_Check(v)) {                                            \
                KV_FLOAT_VALUE(v) = r;                                                             \
                x = v;                                                                             \
                release_number(w);                                                                 \
            } else if (w->refcount == 1 && KvFloat_Check(w)) {                                     \
                KV_FLOAT_VALUE(w) = r;                                                             \
                x = w;                                                                             \
                release_number(v);                                                                 \
            } else {                                                                               \
                x = kv::floats::from_double(r);                                                    \
                release_number(v);                                                                 \
                release_number(w);                                                                 \
                if (x == nullptr) {                                                                \
                    stack_pointer -= 2;                                                            \
                    FAIL();                                                                        \
                }                                                                                  \
            }                                                                                      \
            stack_pointer--;                                                                       \
            SET_TOP(x);                                                                            \
            DISPATCH_FAST();                                                                       \
        }                                                                                          \
    } while (0)
#define UNARY(fn)                                                                                  \
    do {                                                                                           \
        SAVE_LASTI();                                                                              \
        KvObject *v = TOP();                                                                       \
        KvObject *x = fn(v);                                                                       \
        KV_DECREF(v);                                                                              \
        if (x == nullptr) {                                                                        \
            stack_pointer--;                                                                       \
            goto error;                                                                            \
        }                                                                                          \
        SET_TOP(x);                                                                                \
        DISPATCH();                                                                                \
    } while (0)
#define SLICE(action, base)                                                                        \
    do {                                                                                           \
        SAVE_LASTI();                                                                              \
        KvObject *x;                                                                               \
        int err;                                                                                   \
        stack_pointer = slice_op(stack_pointer, OPCODE() - (base), action, &x, &err);              \
        if ((action) == SLICE_GET) {                                                               \
            if (x == nullptr) goto error;                                                          \
            PUSH(x);                                                                               \
        } else if (err != 0) {                                                                     \
            goto error;                                                                            \
        }                                                                                          \
        DISPATCH();                                                                                \
    } while (0)

#ifdef KV_SWITCH_DISPATCH
next_instruction:
#endif
    if (!PERIODIC_DUE()) goto fetch;
#ifndef KV_SWITCH_DISPATCH
periodic_check:
#endif
    tstate->ticker = tstate->interp->check_interval;
    if (kv_pending_calls_flag && KvEval_RunPendingCalls() < 0) {
        /* the instruction that ran last */
        f->f_lasti = INSTR_OFFSET() > 0 ? INSTR_OFFSET() - 1 : 0;
        why = UNWIND_EXCEPTION;
        goto unwind_check;
    }
fetch:
#ifdef KV_SWITCH_DISPATCH
    switch ((next_instr++)->operation) {
#else
    goto *(next_instr++)->handler;
#endif

        TARGET(STACK_POP) {
            KvObject *v = POP();
            release(v);
            DISPATCH();
        }
        TARGET(STACK_SWAP) {
            KvObject *v = TOP();
            SET_TOP(SECOND());
            SECOND() = v;
            DISPATCH_FAST();
        }
        TARGET(STACK_ROT3) {
            KvObject *v = TOP();
            KvObject *w = SECOND();
            KvObject *u = THIRD();
            SET_TOP(w);
            SECOND() = u;
            THIRD() = v;
            DISPATCH_FAST();
        }
        TARGET(STACK_DUP) {
            KvObject *v = TOP();
            KV_INCREF(v);
            PUSH(v);
            DISPATCH_FAST();
        }
        TARGET(UNARY_PLUS) {
            UNARY(number_positive);
        }
        TARGET(UNARY_MINUS) {
            /* Ints (but the one whose negation overflows) and floats inline,
             * in place when only the stack holds the operand. */
            KvObject *v = TOP();
            if ((KvInt_Check(v) && KV_INT_VALUE(v) != INT32_MIN) || KvFloat_Check(v)) {
                bool is_int = KvInt_Check(v);
                int32_t i = is_int ? -KV_INT_VALUE(v) : 0;
                double d = is_int ? 0.0 : -KV_FLOAT_VALUE(v);
                if (is_int ? reusable_int(v, i) : v->refcount == 1) {
                    if (is_int)
                        KV_INT_VALUE(v) = i;
                    else
                        KV_FLOAT_VALUE(v) = d;
                    DISPATCH_FAST();
                }
                KvObject *x = is_int ? kv::ints::from_value(i) : kv::floats::from_double(d);
                release_number(v);
                if (x == nullptr) {
                    stack_pointer--;
                    FAIL();
                }
                SET_TOP(x);
                DISPATCH_FAST();
            }
            UNARY(number_negative);
        }
        TARGET(UNARY_REPR) {
            UNARY(object_repr);
        }
        TARGET(UNARY_INVERT) {
            UNARY(number_invert);
        }
        TARGET(UNARY_NOT) {
            SAVE_LASTI();
            KvObject *v = TOP();
            int truth = object_is_true(v);
            KV_DECREF(v);
            KvObject *x = truth < 0 ? nullptr : shared_bool(truth == 0);
            if (x == nullptr) {
                stack_pointer--;
                goto error;
            }
            SET_TOP(x);
            DISPATCH();
        }
        TARGET(BIN_POWER) {
            SAVE_LASTI();
            KvObject *w = POP();
            KvObject *v = TOP();
            KvObject *x = number_power(v, w, Kv_None);
            KV_DECREF(v);
            KV_DECREF(w);
            if (x == nullptr) {
                stack_pointer--;
                goto error;
            }
            SET_TOP(x);
            DISPATCH();
        }
        TARGET(BIN_MUL) {
            INT_BINARY(kv::ints::multiply(a, b, &r));
            FLOAT_BINARY((r = a * b, true));
            BINARY(number_multiply);
        }
        TARGET(BIN_DIV) {
            int32_t rest;
            INT_BINARY(b != 0 && b != -1 && (kv::ints::divide_floor(a, b, &r, &rest), true));
            FLOAT_BINARY(b != 0.0 && (r = a / b, true));
            BINARY(number_divide);
        }
        TARGET(BIN_MOD) {
            int32_t quotient;
            INT_BINARY(b != 0 && b != -1 && (kv::ints::divide_floor(a, b, &quotient, &r), true));
            BINARY(number_remainder);
        }
        TARGET(BIN_ADD) {
            INT_BINARY(!__builtin_add_overflow(a, b, &r));
            FLOAT_BINARY((r = a + b, true));
            BINARY(number_add);
        }
        TARGET(BIN_SUB) {
            INT_BINARY(!__builtin_sub_overflow(a, b, &r));
            FLOAT_BINARY((r = a - b, true));
            BINARY(number_subtract);
        }
        TARGET(SUBSCR_LOAD) {
            KvObject *w = TOP();
            KvObject *v = SECOND();
            KvObject *x = nullptr;
            KvTypeObject *t = KV_TYPE(v);
            if (KvInt_Check(w) &&
                (t == &KvList_Type || t == &KvTuple_Type || t == &KvString_Type)) {
                /* The type's own item operation after the index adjustment
                 * of the sequence protocol (none of them has a mapping
                 * table). */
                int32_t i = KV_INT_VALUE(w);
                if (i < 0) i += KV_SIZE(v);
                if (i >= 0 && i < KV_SIZE(v)) {
                    if (t == &KvList_Type) {
                        x = KV_LIST_ITEM(v, i);
                        KV_INCREF(x);
                    } else if (t == &KvTuple_Type) {
                        x = KV_TUPLE_ITEM(v, i);
                        KV_INCREF(x);
                    } else {
                        SAVE_LASTI();
                        x = t->sequence->item(v, i);
                        if (x == nullptr) {
                            stack_pointer -= 2;
                            KV_DECREF(v);
                            kv::ints::release(w);
                            goto error;
                        }
                    }
                }
            } else if (t == &KvDict_Type) {
                /* The dictionary's subscript when the key is found without
                 * comparing; an absent key raises through it. */
                KvHash hash = kv::dicts::plain_hash(w);
                KvDictEntry *ep;
                if (hash != -1 && kv::dicts::find_entry((KvDictObject *)v, w, hash, &ep) ==
                                      kv::dicts::Found::Yes) {
                    x = ep->value;
                    KV_INCREF(x);
                }
            }
            if (x != nullptr) {
                stack_pointer--;
                KV_DECREF(v);
                release(w);
                SET_TOP(x);
                DISPATCH();
            }
            BINARY(object_get_item);
        }
        TARGET(SLICE_LOAD_0)
        TARGET(SLICE_LOAD_1)
        TARGET(SLICE_LOAD_2)
        TARGET(SLICE_LOAD_3) {
            SLICE(SLICE_GET, SLICE_LOAD_0);
        }
        TARGET(SLICE_STORE_0)
        TARGET(SLICE_STORE_1)
        TARGET(SLICE_STORE_2)
        TARGET(SLICE_STORE_3) {
            SLICE(SLICE_SET, SLICE_STORE_0);
        }
        TARGET(SLICE_DELETE_0)
        TARGET(SLICE_DELETE_1)
        TARGET(SLICE_DELETE_2)
        TARGET(SLICE_DELETE_3) {
            SLICE(SLICE_DEL, SLICE_DELETE_0);
        }
        TARGET(SUBSCR_STORE) {
            KvObject *w = TOP();
            KvObject *v = SECOND();
            KvObject *u = THIRD();
            if (KvList_Check(v) && KvInt_Check(w)) {
                /* As the list's item assignment: the list takes over the
                 * stack's reference to the value, then the old item goes. */
                int32_t i = KV_INT_VALUE(w);
                if (i < 0) i += KV_SIZE(v);
                if (i >= 0 && i < KV_SIZE(v)) {
                    SAVE_LASTI(); /* the old item's release may run code */
                    stack_pointer -= 3;
                    KvObject *old = KV_LIST_ITEM(v, i);
                    KV_LIST_ITEM(v, i) = u;
                    KV_XDECREF(old);
                    KV_DECREF(v);
                    kv::ints::release(w);
                    DISPATCH();
                }
            } else if (KvDict_Check(v)) {
                /* The dictionary's store when the key is there already and
                 * is found without comparing. */
                KvHash hash = kv::dicts::plain_hash(w);
                if (hash != -1) {
                    SAVE_LASTI(); /* the old value's release may run code */
                    if (kv::dicts::replace_item((KvDictObject *)v, w, hash, u)) {
                        stack_pointer -= 3;
                        KV_DECREF(u);
                        KV_DECREF(v);
                        release(w);
                        DISPATCH();
                    }
                }
            }
            SAVE_LASTI();
            stack_pointer -= 3;
            int err = object_set_item(v, w, u);
            KV_DECREF(u);
            KV_DECREF(v);
            KV_DECREF(w);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET(SUBSCR_DELETE) {
            SAVE_LASTI();
            KvObject *w = TOP();
            KvObject *v = SECOND();
            stack_pointer -= 2;
            int err = object_del_item(v, w);
            KV_DECREF(v);
            KV_DECREF(w);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET(BIN_LSHIFT) {
            BINARY(number_lshift);
        }
        TARGET(BIN_RSHIFT) {
            BINARY(number_rshift);
        }
        TARGET(BIN_AND) {
            INT_BINARY((r = a & b, true));
            BINARY(number_and);
        }
        TARGET(BIN_XOR) {
            INT_BINARY((r = a ^ b, true));
            BINARY(number_xor);
        }
        TARGET(BIN_OR) {
            INT_BINARY((r = a | b, true));
            BINARY(number_or);
        }
        TARGET(PRINT_ECHO) {
            SAVE_LASTI();
            KvObject *v = POP();
            int err = kv_print_echo(f, v);
            KV_DECREF(v);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET(PRINT_VALUE) {
            SAVE_LASTI();
            KvObject *v = POP();
            int err = kv_print_item(v);
            KV_DECREF(v);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET(PRINT_EOL) {
            SAVE_LASTI();
            if (kv_print_line_end() != 0) goto error;
            DISPATCH();
        }
        TARGET(LOOP_BREAK) {
            why = UNWIND_BREAK;
            goto unwind;
        }
        TARGET(LOCALS_LOAD) {
            KvObject *x = f->f_locals;
            if (x == nullptr) {
                SAVE_LASTI();
                no_locals();
                goto error;
            }
            KV_INCREF(x);
            PUSH(x);
            DISPATCH();
        }
        TARGET(FRAME_RETURN) {
            retval = POP();
            why = UNWIND_RETURN;
            if (f->f_iblock == 0) goto leave; /* no block to unwind */
            goto unwind;
        }
        TARGET(EXEC_RUN) {
            SAVE_LASTI();
            KvObject *w = TOP();
            KvObject *v = SECOND();
            KvObject *u = THIRD();
            stack_pointer -= 3;
            int err = kv_exec_statement(f, u, v, w);
            KV_DECREF(u);
            KV_DECREF(v);
            KV_DECREF(w);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET(BLOCK_POP) {
            KvTryBlock *b = KvFrame_PopBlock(f);
            while (STACK_LEVEL() > b->level) {
                KvObject *v = POP();
                KV_DECREF(v);
            }
            DISPATCH();
        }
        TARGET(FINALLY_END) {
            SAVE_LASTI();
            /* The entries below the top one belong to this handler only when
             * unwinding put them there; never pop below the innermost block. */
            int block_level = f->f_iblock > 0 ? f->f_blockstack[f->f_iblock - 1].level : 0;
            int room = STACK_LEVEL() - 1 - block_level;
            KvObject *v = POP();
            if (KvInt_Check(v) && KV_INT_VALUE(v) >= UNWIND_EXCEPTION &&
                KV_INT_VALUE(v) <= UNWIND_BREAK &&
                (KV_INT_VALUE(v) != UNWIND_RETURN || room >= 1)) {
                why = (int)KV_INT_VALUE(v);
                if (why == UNWIND_RETURN) retval = POP();
                KV_DECREF(v);
                goto unwind_check;
            }
            if ((KvString_Check(v) || KvClass_Check(v)) && room >= 2) {
                KvObject *u = POP();
                KvObject *w = POP();
                KvErr_Put(v, u, w);
                why = UNWIND_RERAISE;
                goto unwind_check;
            }
            bool continues = v == Kv_None || (KvInt_Check(v) && KV_INT_VALUE(v) == UNWIND_NONE);
            KV_DECREF(v);
            if (continues && finally_may_continue(co, INSTR_OFFSET() - 1)) DISPATCH();
            system_error("'finally' pops bad exception");
            why = UNWIND_EXCEPTION;
            goto unwind_check;
        }
        TARGET(CLASS_BUILD) {
            SAVE_LASTI();
            KvObject *u = POP();
            KvObject *v = POP();
            KvObject *w = TOP();
            KvObject *x = kv_build_class(w, v, u);
            KV_DECREF(u);
            KV_DECREF(v);
            KV_DECREF(w);
            if (x == nullptr) {
                stack_pointer--;
                goto error;
            }
            SET_TOP(x);
            DISPATCH();
        }
        TARGET_ARG(NAME_STORE) {
            SAVE_LASTI_ARG();
            KvObject *v = POP();
            if (f->f_locals == nullptr) {
                KV_DECREF(v);
                no_locals();
                goto error;
            }
            int err = dict_set_item(f->f_locals, NAME(oparg), v);
            KV_DECREF(v);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET_ARG(NAME_DELETE) {
            SAVE_LASTI_ARG();
            if (f->f_locals == nullptr) {
                no_locals();
                goto error;
            }
            KvObject *name = NAME(oparg);
            if (dict_del_item(f->f_locals, name) != 0) {
                name_error(name);
                goto error;
            }
            DISPATCH();
        }
        TARGET_SHARED(UNPACK_TO_TUPLE)
        TARGET_SHARED(UNPACK_TO_LIST) {
            FETCH_ARG();
            SAVE_LASTI_ARG();
            int count = oparg;
            KvObject *v = POP();
            int err = unpack_sequence(v, count, stack_pointer);
            KV_DECREF(v);
            if (err != 0) goto error;
            stack_pointer += count;
            DISPATCH();
        }
        TARGET_ARG(ATTR_STORE) {
            SAVE_LASTI_ARG();
            KvObject *v = POP();
            KvObject *u = POP();
            KvObject *name = NAME(oparg);
            if (!store_in_instance(v, name, u, &next_instr[-3].y)) {
                int err = object_setattr_object(v, name, u);
                if (err != 0) {
                    KV_DECREF(v);
                    KV_DECREF(u);
                    goto error;
                }
            }
            KV_DECREF(v);
            KV_DECREF(u);
            DISPATCH();
        }
        TARGET_ARG(ATTR_DELETE) {
            SAVE_LASTI_ARG();
            KvObject *v = POP();
            int err = object_setattr_object(v, NAME(oparg), nullptr);
            KV_DECREF(v);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET_ARG(GLOBAL_STORE) {
            SAVE_LASTI_ARG();
            KvObject *v = POP();
            int err = dict_set_item(f->f_globals, NAME(oparg), v);
            KV_DECREF(v);
            if (err != 0) goto error;
            DISPATCH();
        }
        TARGET_ARG(GLOBAL_DELETE) {
            SAVE_LASTI_ARG();
            KvObject *name = NAME(oparg);
            if (dict_del_item(f->f_globals, name) != 0) {
                name_error(name);
                goto error;
            }
            DISPATCH();
        }
        TARGET_ARG(CONST_LOAD) {
            KvObject *x = KV_TUPLE_ITEM(consts, oparg);
            KV_INCREF(x);
            PUSH(x);
            DISPATCH_FAST();
        }
        TARGET_ARG(NAME_LOAD) {
            KvObject *w = NAME(oparg);
            if (f->f_locals == nullptr) {
                SAVE_LASTI_ARG();
                no_locals();
                goto error;
            }
            KvObject *x = kv::dicts::get_item(f->f_locals, w);
            if (x == nullptr) x = kv::dicts::get_item(f->f_globals, w);
            if (x == nullptr) x = kv::dicts::get_item(f->f_builtins, w);
            if (x == nullptr) {
                SAVE_LASTI_ARG();
                name_error(w);
                goto error;
            }
            KV_INCREF(x);
            PUSH(x);
            DISPATCH();
        }
        TARGET_ARG(TUPLE_BUILD) {
            SAVE_LASTI_ARG();
            int count = oparg;
            KvObject *x = tuple_new(count);
            if (x == nullptr) goto error;
            for (int i = count; --i >= 0;)
                KV_TUPLE_SET(x, i, POP());
            PUSH(x);
            DISPATCH();
        }
        TARGET_ARG(LIST_BUILD) {
            SAVE_LASTI_ARG();
            int count = oparg;
            KvObject *x = list_new(count);
            if (x == nullptr) goto error;
            for (int i = count; --i >= 0;)
                KV_LIST_SET(x, i, POP());
            PUSH(x);
            DISPATCH();
        }
        TARGET_ARG(DICT_BUILD) {
            SAVE_LASTI_ARG();
            KvObject *x = dict_new();
            if (x == nullptr) goto error;
            PUSH(x);
            DISPATCH();
        }
        TARGET_ARG(ATTR_LOAD) {
            SAVE_LASTI_ARG();
            KvObject *v = TOP();
            KvObject *name = NAME(oparg);
            KvObject *x, *found_in;
            InstanceLoad kind = load_from_instance(v, name, &x, &found_in, &next_instr[-3].y);
            if (kind == InstanceLoad::Function && next_instr[0].op == CALL &&
                next_instr[0].arg == 0 && takes_exactly(x, 1) && !kv_pending_calls_flag) {
                /* ATTR_LOAD and CALL 0 at once: the call of the bound
                 * method would call its function with the instance, which
                 * already sits in the slot the method would take.  The
                 * dispatch between the two is the periodic check with no
                 * pending calls, which does nothing. */
                next_instr += 3;
                SAVE_LASTI_ARG();
                method_function = x;
                method_class = found_in;
                goto call_method_on_top;
            }
            if (kind == InstanceLoad::Function) {
                x = KvMethod_Bind(x, v, found_in);
            } else if (kind == InstanceLoad::Value) {
                KV_INCREF(x);
            } else if (reads_as_module_entry(v, name)) {
                /* As the module's reading does, with the name itself in
                 * place of a copy of its text. */
                x = dict_get_item(((KvModuleObject *)v)->dict, name);
                if (x != nullptr)
                    KV_INCREF(x);
                else if (KvErr_Pending() == nullptr)
                    KvErr_RaiseText(KvExc_AttributeError, KV_STRING_TEXT(name));
            } else {
                x = object_getattr_object(v, name);
            }
            KV_DECREF(v);
            if (x == nullptr) {
                stack_pointer--;
                goto error;
            }
            SET_TOP(x);
            DISPATCH();
        }
        TARGET_ARG(COMPARE) {
            KvObject *w = TOP();
            KvObject *v = SECOND();
            if (KvInt_Check(v) && KvInt_Check(w) &&
                (oparg <= CMP_GE || oparg == CMP_IS || oparg == CMP_IS_NOT)) {
                int32_t a = KV_INT_VALUE(v), b = KV_INT_VALUE(w);
                int truth;
                switch (oparg) {
                case CMP_LT: truth = a < b; break;
                case CMP_LE: truth = a <= b; break;
                case CMP_EQ: truth = a == b; break;
                case CMP_NE: truth = a != b; break;
                case CMP_GT: truth = a > b; break;
                case CMP_GE: truth = a >= b; break;
                case CMP_IS: truth = v == w; break;
                default: truth = v != w; break;
                }
                KvObject *x = shared_bool(truth);
                stack_pointer--;
                kv::ints::release(v);
                kv::ints::release(w);
                if (x == nullptr) {
                    stack_pointer--;
                    FAIL_ARG();
                }
                SET_TOP(x);
                DISPATCH_FAST();
            }
            double a, b;
            if (oparg <= CMP_GE && kv::floats::operands(v, w, &a, &b)) {
                KvObject *x = shared_bool(ordered_outcome(oparg, kv::floats::compare(a, b)));
                stack_pointer--;
                release_number(v);
                release_number(w);
                if (x == nullptr) {
                    stack_pointer--;
                    FAIL_ARG();
                }
                SET_TOP(x);
                DISPATCH_FAST();
            }
            if (oparg == CMP_IS || oparg == CMP_IS_NOT) {
                /* Identity of any two objects asks neither of them. */
                SAVE_LASTI_ARG(); /* the releases may run code */
                KvObject *x = shared_bool((v == w) == (oparg == CMP_IS));
                stack_pointer--;
                release(v);
                release(w);
                if (x == nullptr) {
                    stack_pointer--;
                    goto error;
                }
                SET_TOP(x);
                DISPATCH();
            }
            SAVE_LASTI_ARG();
            stack_pointer--;
            KvObject *x = compare_outcome(oparg, v, w);
            KV_DECREF(v);
            KV_DECREF(w);
            if (x == nullptr) {
                stack_pointer--;
                goto error;
            }
            SET_TOP(x);
            DISPATCH();
        }
        TARGET_ARG(IMPORT_MODULE) {
            SAVE_LASTI_ARG();
            /* the import looks at the instructions that follow */
            const unsigned char *code_bytes = (const unsigned char *)KV_STRING_TEXT(co->co_code);
            KvObject *x = kv_import_module(f, NAME(oparg), code_bytes + INSTR_OFFSET(),
                                           code_bytes + KV_STRING_SIZE(co->co_code));
            if (x == nullptr) goto error;
            PUSH(x);
            DISPATCH();
        }
        TARGET_ARG(IMPORT_MEMBER) {
            SAVE_LASTI_ARG();
            if (kv_import_member(f, TOP(), NAME(oparg)) != 0) goto error;
            DISPATCH();
        }
        TARGET_ARG(JUMP_REL) {
            next_instr += oparg;
            DISPATCH_FAST();
        }
        TARGET_ARG(JUMP_REL_IF_FALSE) {
            KvObject *v = TOP();
            int truth;
            if (KvInt_Check(v)) {
                truth = KV_INT_VALUE(v) != 0;
            } else if (v == Kv_None) {
                truth = 0;
            } else {
                SAVE_LASTI_ARG();
                truth = object_is_true(v);
                if (truth < 0) goto error;
                if (truth == 0) next_instr += oparg;
                DISPATCH();
            }
            if (truth == 0) next_instr += oparg;
            DISPATCH_FAST();
        }
        TARGET_ARG(JUMP_REL_IF_TRUE) {
            KvObject *v = TOP();
            int truth;
            if (KvInt_Check(v)) {
                truth = KV_INT_VALUE(v) != 0;
            } else if (v == Kv_None) {
                truth = 0;
            } else {
                SAVE_LASTI_ARG();
                truth = object_is_true(v);
                if (truth < 0) goto error;
                if (truth > 0) next_instr += oparg;
                DISPATCH();
            }
            if (truth > 0) next_instr += oparg;
            DISPATCH_FAST();
        }
        TARGET_ARG(JUMP_ABS) {
            JUMP_TO(oparg);
            DISPATCH();
        }
        TARGET_ARG(FOR_NEXT) {
            KvObject *w = TOP();
            KvObject *v = SECOND();
            if (KvList_Check(v) && KvInt_Check(w)) {
                /* The list's item operation: an index outside the list is
                 * the IndexError that ends the loop. */
                int32_t i = KV_INT_VALUE(w);
                if (i >= 0 && i < KV_SIZE(v)) {
                    KvObject *x = KV_LIST_ITEM(v, i);
                    KV_INCREF(x);
                    kv::ints::release(w);
                    KvObject *u = kv::ints::from_value(i + 1); /* i < KV_INDEX_MAX */
                    if (u == nullptr) {
                        stack_pointer--;
                        KV_DECREF(x);
                        FAIL_ARG();
                    }
                    SET_TOP(u);
                    PUSH(x);
                    DISPATCH();
                }
                stack_pointer -= 2;
                KV_DECREF(v);
                kv::ints::release(w);
                next_instr += oparg;
                DISPATCH();
            }
            SAVE_LASTI_ARG();
            int delta = oparg;
            stack_pointer -= 2;
            KvSequenceMethods *sq = KV_TYPE(v)->sequence;
            if (sq == nullptr || sq->item == nullptr) {
                KvErr_RaiseText(KvExc_TypeError, "loop over non-sequence");
            } else if (!KvInt_Check(w)) {
                system_error("for-loop index is not an integer");
            } else {
                int32_t i = KV_INT_VALUE(w);
                KvObject *x = sq->item(v, (int)i);
                if (x != nullptr) {
                    PUSH(v);
                    KV_DECREF(w);
                    KvObject *u = int_from_long((int32_t)((uint32_t)i + 1u));
                    if (u == nullptr) {
                        KV_DECREF(x);
                        goto error;
                    }
                    PUSH(u);
                    PUSH(x);
                    DISPATCH();
                }
                if (KvErr_PendingMatches(KvExc_IndexError)) KvErr_Discard();
                if (KvErr_Pending() == nullptr) {
                    KV_DECREF(v);
                    KV_DECREF(w);
                    next_instr += delta;
                    DISPATCH();
                }
            }
            KV_DECREF(v);
            KV_DECREF(w);
            goto error;
        }
        TARGET_ARG(GLOBAL_LOAD) {
            KvObject *w = NAME(oparg);
            /* The cell remembers where the name was found in the globals
             * last time; the entry there still holding the name proves the
             * lookup's result. */
            auto *globals = (KvDictObject *)f->f_globals;
            uint16_t *hint = &next_instr[-3].y;
            KvDictEntry *ep = kv::dicts::entry_at(globals, (uint32_t)*hint, w);
            if (ep != nullptr) {
                KvObject *x = ep->value;
                KV_INCREF(x);
                PUSH(x);
                DISPATCH();
            }
            KvObject *x = nullptr;
            KvHash hash = kv::dicts::plain_hash(w);
            kv::dicts::Found found = hash == -1 ? kv::dicts::Found::Unsure
                                                : kv::dicts::find_entry(globals, w, hash, &ep);
            if (found == kv::dicts::Found::Yes) {
                *hint = (uint16_t)(ep - globals->table);
                x = ep->value;
            } else if (found == kv::dicts::Found::Unsure) {
                x = dict_get_item(f->f_globals, w);
            }
            if (x == nullptr) x = kv::dicts::get_item(f->f_builtins, w);
            if (x == nullptr) {
                SAVE_LASTI_ARG();
                name_error(w);
                goto error;
            }
            KV_INCREF(x);
            PUSH(x);
            DISPATCH();
        }
        TARGET_SHARED(BLOCK_LOOP)
        TARGET_SHARED(BLOCK_EXCEPT)
        TARGET_SHARED(BLOCK_FINALLY) {
            int type = OPCODE();
            FETCH_ARG();
            KvFrame_PushBlock(f, type, INSTR_OFFSET() + oparg, STACK_LEVEL());
            DISPATCH_FAST();
        }
        TARGET_ARG(FAST_LOAD) {
            KvObject *x = f->f_localsplus[oparg];
            if (x == nullptr) {
                SAVE_LASTI_ARG();
                name_error(KV_TUPLE_ITEM(co->co_varnames, oparg));
                goto error;
            }
            KV_INCREF(x);
            PUSH(x);
            DISPATCH_FAST();
        }
        TARGET_ARG(FAST_STORE) {
            KvObject *v = POP();
            KvObject *old = f->f_localsplus[oparg];
            f->f_localsplus[oparg] = v;
            if (old != nullptr) release(old);
            DISPATCH();
        }
        TARGET_ARG(FAST_DELETE) {
            KvObject *x = f->f_localsplus[oparg];
            if (x == nullptr) {
                SAVE_LASTI_ARG();
                name_error(KV_TUPLE_ITEM(co->co_varnames, oparg));
                goto error;
            }
            f->f_localsplus[oparg] = nullptr;
            KV_DECREF(x);
            DISPATCH();
        }
        TARGET_ARG(LINE_NUMBER) {
            f->f_lineno = oparg;
            if (f->f_trace != nullptr) {
                f->f_lasti = INSTR_OFFSET();
                if (call_trace(&f->f_trace, &f->f_trace, f, EVENT_LINE, Kv_None) != 0) FAIL_ARG();
                DISPATCH();
            }
            DISPATCH_FAST();
        }
        TARGET_ARG(RAISE_N) {
            SAVE_LASTI_ARG();
            switch (oparg) {
            case 3: {
                KvObject *u = POP();
                KvObject *v = POP();
                KvObject *w = POP();
                why = kv_raise(w, v, u);
                break;
            }
            case 2: {
                KvObject *v = POP();
                KvObject *w = POP();
                why = kv_raise(w, v, nullptr);
                break;
            }
            case 1: why = kv_raise(POP(), nullptr, nullptr); break;
            case 0: why = kv_raise(nullptr, nullptr, nullptr); break;
            default:
                system_error("bad RAISE_VARARGS oparg");
                why = UNWIND_EXCEPTION;
                break;
            }
            goto unwind_check;
        }
        TARGET_ARG(CALL) {
            SAVE_LASTI_ARG();
            int na = oparg & 0xFF, nk = (oparg >> 8) & 0xFF;
            KvObject **callable = stack_pointer - na - 2 * nk - 1;
            KvObject *x;
            KvObject *func = *callable;
            if (nk == 0 && KvFunction_Check(func) && takes_exactly(func, na)) {
                /* The stack's reference keeps the function alive. */
                x = call_exact(tstate, (KvFunctionObject *)func, callable + 1, na);
            } else if (nk == 0 && KvMethod_Check(func) && bound_takes_exactly(func, na + 1)) {
                /* As the general call does: self takes the method's slot and
                 * becomes the first argument; the function and the class are
                 * held until the call returns. */
                auto *m = (KvMethodObject *)func;
                KvObject *inner = m->im_func, *cls = m->im_class, *self = m->im_self;
                KV_INCREF(inner);
                KV_XINCREF(cls);
                KV_INCREF(self);
                *callable = self;
                KV_DECREF(func);
                x = call_exact(tstate, (KvFunctionObject *)inner, callable, na + 1);
                KV_DECREF(inner);
                KV_XDECREF(cls);
            } else if (nk == 0 && KvClass_Check(func)) {
                x = kv::classes::create_instance(func, callable + 1, na);
            } else if (nk == 0 && na <= 1 && KvBuiltin_Check(func) &&
                       !(((KvBuiltinObject *)func)->entry->flags & KV_METH_VARARGS)) {
                x = kv_call_builtin_from_stack(func, callable + 1, na);
            } else if (nk == 0 && KvBuiltin_Check(func)) {
                x = kv_call_builtin_tuple_from_stack(func, callable + 1, na);
            } else {
                x = kv_call_from_stack(callable, na, nk);
            }
            while (stack_pointer > callable) {
                KvObject *v = POP();
                release(v);
            }
            if (x == nullptr) goto error;
            PUSH(x);
            DISPATCH();
        }
        TARGET_ARG(FUNCTION_BUILD) {
            SAVE_LASTI_ARG();
            int count = oparg;
            KvObject *v = POP();
            KvObject *x = KvFunction_Create(v, f->f_globals);
            KV_DECREF(v);
            if (x == nullptr) goto error;
            if (count > 0) {
                int err;
                stack_pointer = set_defaults(x, stack_pointer, count, &err);
                if (err != 0) {
                    KV_DECREF(x);
                    goto error;
                }
            }
            PUSH(x);
            DISPATCH();
        }
        TARGET_ARG(SLICE_BUILD) {
            SAVE_LASTI_ARG();
            KvObject *w = oparg == 3 ? POP() : nullptr;
            KvObject *v = POP();
            KvObject *u = POP();
            KvObject *x = slice_new(u, v, w);
            KV_DECREF(u);
            KV_DECREF(v);
            KV_XDECREF(w);
            if (x == nullptr) goto error;
            PUSH(x);
            DISPATCH();
        }

        /* ---- fused operations ----
         * Each performs the instructions its cell stands for when their fast
         * paths apply, reading operands in place of pushing and popping
         * them; otherwise it runs its first instruction's plain form, and
         * the cells behind that one do the rest.  A fast path decides before
         * it changes anything, and none of its instructions but the last
         * can run code, so the single check at its end stands for the
         * boundaries it skips. */

#define SRC_S kFromStack
#define SRC_F kFromLocal
#define SRC_C kFromConstant
#define FUSED_OPERAND(src, index)                                                                  \
    ((src) == SRC_F ? f->f_localsplus[index] : KV_TUPLE_ITEM(consts, index))
/* A binary operation (fused_binary) and where the loop goes on. */
#define FUSED_BINARY(name, op, lsrc, rsrc, store, length, plain)                                   \
    LABEL(name) {                                                                                  \
        fused_step = fused_binary<op, lsrc, rsrc, store>(f, next_instr - 1, stack_pointer, consts); \
        if (fused_step == FusedStep::Plain) goto L_##plain;                                        \
        next_instr += (length) - 1;                                                                \
        if (fused_step == FusedStep::RanNoCode) DISPATCH_FAST();                                   \
        DISPATCH();                                                                                \
    }
#define FUSED_BINARY_FORMS(prefix, op, bin)                                                        \
    FUSED_BINARY(prefix##_S_ST, op, SRC_S, SRC_S, true, 4, bin)                                    \
    FUSED_BINARY(prefix##_FF, op, SRC_F, SRC_F, false, 7, FAST_LOAD)                               \
    FUSED_BINARY(prefix##_FF_ST, op, SRC_F, SRC_F, true, 10, FAST_LOAD)                            \
    FUSED_BINARY(prefix##_FC, op, SRC_F, SRC_C, false, 7, FAST_LOAD)                               \
    FUSED_BINARY(prefix##_FC_ST, op, SRC_F, SRC_C, true, 10, FAST_LOAD)                            \
    FUSED_BINARY(prefix##_SF, op, SRC_S, SRC_F, false, 4, FAST_LOAD)                               \
    FUSED_BINARY(prefix##_SF_ST, op, SRC_S, SRC_F, true, 7, FAST_LOAD)                             \
    FUSED_BINARY(prefix##_SC, op, SRC_S, SRC_C, false, 4, CONST_LOAD)                              \
    FUSED_BINARY(prefix##_SC_ST, op, SRC_S, SRC_C, true, 7, CONST_LOAD)

        FUSED_BINARY_FORMS(FUSED_ADD, IntOp::Add, BIN_ADD)
        FUSED_BINARY_FORMS(FUSED_SUB, IntOp::Sub, BIN_SUB)
        FUSED_BINARY_FORMS(FUSED_MUL, IntOp::Mul, BIN_MUL)
        FUSED_BINARY_FORMS(FUSED_DIV, IntOp::Div, BIN_DIV)
        FUSED_BINARY_FORMS(FUSED_MOD, IntOp::Mod, BIN_MOD)
        FUSED_BINARY_FORMS(FUSED_AND, IntOp::And, BIN_AND)
        FUSED_BINARY_FORMS(FUSED_OR, IntOp::Or, BIN_OR)
        FUSED_BINARY_FORMS(FUSED_XOR, IntOp::Xor, BIN_XOR)

/* COMPARE, JUMP_REL_IF_FALSE and STACK_POP, the operands as for
 * FUSED_BINARY: the shared int the comparison would push is popped again
 * on both ways, so it is never made.  The cell's y is the offset behind the
 * STACK_POP at the branch target. */
#define FUSED_COMPARE_BRANCH(name, lsrc, rsrc, length, plain)                                      \
    LABEL(name) {                                                                                  \
        KvCell *head = next_instr - 1;                                                             \
        constexpr int pops = ((lsrc) == SRC_S) + ((rsrc) == SRC_S);                                \
        KvObject *v = (lsrc) == SRC_S ? stack_pointer[-pops] : f->f_localsplus[head->arg];         \
        KvObject *w = (rsrc) == SRC_S ? TOP() : FUSED_OPERAND(rsrc, head->x);                      \
        if (v != nullptr && w != nullptr && KvInt_Check(v) && KvInt_Check(w)) {                    \
            bool truth = int_compare(head->aux, v, w);                                             \
            if ((lsrc) == SRC_S) {                                                                 \
                stack_pointer -= 2;                                                                \
                kv::ints::release(v);                                                              \
                kv::ints::release(w);                                                              \
            }                                                                                      \
            next_instr = truth ? head + (length) : first_instr + head->y;                          \
            DISPATCH_FAST();                                                                       \
        }                                                                                          \
        double a, b;                                                                               \
        if (v != nullptr && w != nullptr && head->aux <= CMP_GE &&                                 \
            kv::floats::operands(v, w, &a, &b)) {                                                  \
            bool truth = ordered_outcome(head->aux, kv::floats::compare(a, b));                    \
            if ((lsrc) == SRC_S) {                                                                 \
                stack_pointer -= 2;                                                                \
                release_number(v);                                                                 \
                release_number(w);                                                                 \
            }                                                                                      \
            next_instr = truth ? head + (length) : first_instr + head->y;                          \
            DISPATCH_FAST();                                                                       \
        }                                                                                          \
        goto L_##plain;                                                                            \
    }
        FUSED_COMPARE_BRANCH(FUSED_CMPJ_S, SRC_S, SRC_S, 7, COMPARE)
        FUSED_COMPARE_BRANCH(FUSED_CMPJ_FF, SRC_F, SRC_F, 13, FAST_LOAD)
        FUSED_COMPARE_BRANCH(FUSED_CMPJ_FC, SRC_F, SRC_C, 13, FAST_LOAD)

/* FAST_LOAD or CONST_LOAD, JUMP_REL_IF_FALSE and STACK_POP, for an int or
 * None, whose truth asks no code: the value the load would push is popped
 * again on both ways, so it is never pushed.  The cell's y is the offset
 * behind the STACK_POP at the branch target. */
#define FUSED_TEST_BRANCH(name, src, plain)                                                        \
    LABEL(name) {                                                                                  \
        KvCell *head = next_instr - 1;                                                             \
        KvObject *v = FUSED_OPERAND(src, head->arg);                                               \
        if (v != nullptr && (KvInt_Check(v) || v == Kv_None)) {                                    \
            bool truth = v != Kv_None && KV_INT_VALUE(v) != 0;                                     \
            next_instr = truth ? head + 7 : first_instr + head->y;                                 \
            DISPATCH_FAST();                                                                       \
        }                                                                                          \
        goto L_##plain;                                                                            \
    }
        FUSED_TEST_BRANCH(FUSED_TESTJ_F, SRC_F, FAST_LOAD)
        FUSED_TEST_BRANCH(FUSED_TESTJ_C, SRC_C, CONST_LOAD)
#undef FUSED_TEST_BRANCH
        /* The same for the value on the stack, reached however: it is popped
         * on both ways. */
        LABEL(FUSED_TESTJ_S) {
            KvCell *head = next_instr - 1;
            KvObject *v = TOP();
            if (KvInt_Check(v) || v == Kv_None) {
                bool truth = v != Kv_None && KV_INT_VALUE(v) != 0;
                stack_pointer--;
                if (v == Kv_None)
                    KV_DECREF(v); /* the shared None is never released */
                else
                    kv::ints::release(v);
                next_instr = truth ? head + 4 : first_instr + head->y;
                DISPATCH_FAST();
            }
            goto L_JUMP_REL_IF_FALSE;
        }

        /* FOR_NEXT over a list and FAST_STORE of the item. */
        LABEL(FUSED_FOR_ST) {
            KvCell *head = next_instr - 1;
            KvObject *w = TOP();
            KvObject *v = SECOND();
            if (KvList_Check(v) && KvInt_Check(w)) {
                int32_t i = KV_INT_VALUE(w);
                if (i >= 0 && i < KV_SIZE(v)) {
                    if (reusable_int(w, i + 1)) { /* i < KV_INDEX_MAX */
                        KV_INT_VALUE(w) = i + 1;
                    } else {
                        KvObject *u = kv::ints::from_value(i + 1);
                        if (u == nullptr) goto L_FOR_NEXT;
                        kv::ints::release(w);
                        SET_TOP(u);
                    }
                    KvObject *x = KV_LIST_ITEM(v, i);
                    KV_INCREF(x);
                    KvObject *old = f->f_localsplus[head->y];
                    f->f_localsplus[head->y] = x;
                    next_instr = head + 6;
                    if (old == nullptr) DISPATCH_FAST();
                    release(old);
                    DISPATCH();
                }
            }
            goto L_FOR_NEXT;
        }
        /* CALL with positional arguments only, of a function that takes
         * exactly that many. */
        LABEL(FUSED_CALL_POS) {
            KvCell *head = next_instr - 1;
            int na = head->arg;
            KvObject **callable = stack_pointer - na - 1;
            KvObject *func = *callable;
            if (KvFunction_Check(func) && takes_exactly(func, na)) {
                next_instr = head + 3;
                SAVE_LASTI_ARG();
                /* The stack's reference keeps the function alive. */
                KvObject *x = call_exact(tstate, (KvFunctionObject *)func, callable + 1, na);
                do {
                    KvObject *v = POP();
                    release(v);
                } while (stack_pointer > callable);
                if (x == nullptr) goto error;
                PUSH(x);
                DISPATCH();
            }
            goto L_CALL;
        }
        /* FAST_LOAD or CONST_LOAD, then FRAME_RETURN with no block open. */
        LABEL(FUSED_RETURN_FAST) {
            KvCell *head = next_instr - 1;
            KvObject *x = f->f_localsplus[head->arg];
            if (x == nullptr || f->f_iblock != 0) goto L_FAST_LOAD;
            KV_INCREF(x);
            retval = x;
            why = UNWIND_RETURN;
            goto leave;
        }
        LABEL(FUSED_RETURN_CONST) {
            KvCell *head = next_instr - 1;
            if (f->f_iblock != 0) goto L_CONST_LOAD;
            KvObject *x = KV_TUPLE_ITEM(consts, head->arg);
            KV_INCREF(x);
            retval = x;
            why = UNWIND_RETURN;
            goto leave;
        }
        /* Two LINE_NUMBER instructions: untraced, only the second one's line
         * stays. */
        LABEL(FUSED_LINE2) {
            KvCell *head = next_instr - 1;
            if (f->f_trace != nullptr) goto L_LINE_NUMBER;
            f->f_lineno = head->x;
            next_instr = head + 6;
            DISPATCH_FAST();
        }
        /* FAST_LOAD and ATTR_LOAD of an instance attribute read without a
         * call, or of a method called at once with no arguments (as
         * ATTR_LOAD does it). */
        LABEL(FUSED_FAST_ATTR) {
            KvCell *head = next_instr - 1;
            KvObject *v = f->f_localsplus[head->arg];
            if (v != nullptr) {
                KvObject *x, *found_in;
                InstanceLoad kind = load_from_instance(v, NAME(head->x), &x, &found_in, &head[3].y);
                if (kind == InstanceLoad::Value) {
                    KV_INCREF(x);
                    PUSH(x);
                    next_instr = head + 6;
                    DISPATCH_FAST();
                }
                if (kind == InstanceLoad::Function && head[6].op == CALL && head[6].arg == 0 &&
                    takes_exactly(x, 1) && !kv_pending_calls_flag) {
                    KV_INCREF(v);
                    PUSH(v);
                    next_instr = head + 9;
                    SAVE_LASTI_ARG();
                    method_function = x;
                    method_class = found_in;
                    goto call_method_on_top;
                }
            }
            goto L_FAST_LOAD;
        }
        /* FAST_LOAD and ATTR_STORE of an instance attribute that is
         * replaced in place. */
        LABEL(FUSED_FAST_ATTR_STORE) {
            KvCell *head = next_instr - 1;
            KvObject *v = f->f_localsplus[head->arg];
            if (v != nullptr) {
                KvObject *u = TOP();
                next_instr = head + 6;
                SAVE_LASTI_ARG(); /* the old value's release may run code */
                if (store_in_instance(v, NAME(head->x), u, &head[3].y)) {
                    stack_pointer--;
                    KV_DECREF(u);
                    DISPATCH();
                }
                next_instr = head + 1;
            }
            goto L_FAST_LOAD;
        }
#undef SRC_S
#undef SRC_F
#undef SRC_C
#undef FUSED_OPERAND
#undef FUSED_BINARY
#undef FUSED_BINARY_FORMS
#undef FUSED_COMPARE_BRANCH

#ifdef KV_SWITCH_DISPATCH
    default: goto L_unknown;
    }
#endif

    /* The call of a method found as a function of class method_class,
     * with the instance on top of the stack as its only argument. */
call_method_on_top : {
    /* what the method would hold during the call */
    KV_INCREF(method_function);
    KV_INCREF(method_class);
    KvObject *result =
        call_exact(tstate, (KvFunctionObject *)method_function, stack_pointer - 1, 1);
    KV_DECREF(method_function);
    KV_DECREF(method_class);
    KvObject *self = POP();
    KV_DECREF(self);
    if (result == nullptr) goto error;
    PUSH(result);
    DISPATCH();
}

#ifndef KV_SWITCH_DISPATCH
/* LINE_NUMBER, untraced, then the instruction behind it, which it
 * reaches by a direct jump to that instruction's handler, as if the cell
 * behind it had been dispatched (so a line number costs no dispatch of
 * its own); traced, the plain LINE_NUMBER. */
#define KV_LINE_THEN(name)                                                                         \
    L_LINE_THEN_##name : {                                                                         \
        KvCell *head = next_instr - 1;                                                             \
        if (f->f_trace != nullptr) goto L_LINE_NUMBER;                                             \
        f->f_lineno = head->arg;                                                                   \
        next_instr = head + 4;                                                                     \
        goto L_##name;                                                                             \
    }
#define KV_LINE_THEN_OPCODE(name, number, pops, pushes) KV_LINE_THEN(name)
    KV_OPCODE_LIST(KV_LINE_THEN_OPCODE)
    KV_FUSED_LIST(KV_LINE_THEN)
#undef KV_LINE_THEN_OPCODE
#undef KV_LINE_THEN
#endif

L_unknown:
    f->f_lasti = INSTR_OFFSET() - 1;
    unknown_opcode(f, OPCODE());
    why = UNWIND_EXCEPTION;
    goto unwind_check;

    /* Every way here has stored the failing instruction's offset. */
error:
    why = UNWIND_EXCEPTION;

unwind_check:
    if ((why == UNWIND_EXCEPTION || why == UNWIND_RERAISE) && KvErr_Pending() == nullptr) {
        system_error("error return without exception set");
        why = UNWIND_EXCEPTION;
    }
    if (why == UNWIND_EXCEPTION) {
        KvTraceback_Record(f);
        if (f->f_trace != nullptr) call_exception_trace(&f->f_trace, &f->f_trace, f);
        if (tstate->profile_func != nullptr)
            call_exception_trace(&tstate->profile_func, nullptr, f);
    }
    if (why == UNWIND_RERAISE) why = UNWIND_EXCEPTION;

unwind:
    while (why != UNWIND_NONE && f->f_iblock > 0) {
        KvTryBlock *b = KvFrame_PopBlock(f);
        while (STACK_LEVEL() > b->level) {
            KvObject *v = POP();
            KV_DECREF(v);
        }
        if (b->type == BLOCK_LOOP && why == UNWIND_BREAK) {
            why = UNWIND_NONE;
            JUMP_TO(b->handler);
            break;
        }
        if (b->type == BLOCK_FINALLY || (b->type == BLOCK_EXCEPT && why == UNWIND_EXCEPTION)) {
            if (why == UNWIND_EXCEPTION) {
                stack_pointer = push_exception(stack_pointer, b->type == BLOCK_EXCEPT);
            } else {
                if (why == UNWIND_RETURN) {
                    PUSH(retval);
                    retval = nullptr;
                }
                PUSH(int_from_long(why));
            }
            why = UNWIND_NONE;
            JUMP_TO(b->handler);
            break;
        }
    }
    if (why == UNWIND_NONE) DISPATCH();

    /* Leaving the frame. */
leave:
    while (STACK_LEVEL() > 0) {
        KvObject *v = POP();
        KV_DECREF(v);
    }
    if (why != UNWIND_RETURN) {
        KV_XDECREF(retval);
        retval = nullptr;
    }
    if (f->f_trace != nullptr && why == UNWIND_RETURN &&
        call_trace(&f->f_trace, &f->f_trace, f, EVENT_RETURN, retval) != 0) {
        KV_XDECREF(retval);
        retval = nullptr;
        why = UNWIND_EXCEPTION;
    }
    if (tstate->profile_func != nullptr && why == UNWIND_RETURN &&
        call_trace(&tstate->profile_func, nullptr, f, EVENT_RETURN, retval) != 0) {
        KV_XDECREF(retval);
        retval = nullptr;
        why = UNWIND_EXCEPTION;
    }
    /* Only a frame that handled an exception (or had the fields assigned)
     * has a handled exception to restore. */
    if (((uintptr_t)f->f_exc_type | (uintptr_t)f->f_exc_value | (uintptr_t)f->f_exc_traceback) != 0)
        KvErr_RestoreHandled();
    --tstate->recursion_depth;
    tstate->native_depth = outer_native_depth;
    tstate->frame = f->f_back;
    if (--f->refcount == 0) release_frame(f);
    if (retval == nullptr && KvErr_Pending() == nullptr)
        system_error("error return without exception set");
    return retval;

#undef INSTR_OFFSET
#undef OPCODE
#undef STACK_LEVEL
#undef PUSH
#undef POP
#undef TOP
#undef SECOND
#undef THIRD
#undef SET_TOP
#undef JUMP_TO
#undef NAME
#undef SAVE_LASTI
#undef SAVE_LASTI_ARG
#undef FAIL
#undef FAIL_ARG
#undef FETCH_ARG
#undef PERIODIC_DUE
#undef LABEL
#undef DISPATCH
#undef TARGET
#undef TARGET_ARG
#undef TARGET_SHARED
#undef BINARY
#undef UNARY
#undef SLICE
}

} // namespace
