/* The hard limits of the interpreter, each in one place. */
#ifndef KAVRA_LIMITS_H
#define KAVRA_LIMITS_H

/* Sizes, counts and indexes of sequences and strings are signed 16-bit values
 * in the language's definition, so a sequence or string holds at most 32767
 * items, slice bounds clamp at 32767 and range() refuses more.  Every size or
 * index check uses this constant; an operation that would exceed it fails with
 * MemoryError and leaves its operands as they were. */
#define KV_INDEX_MAX 32767

/* Error messages are formatted into a buffer of this size; every "%s" in a
 * message format carries a precision so that the text fits. */
#define KV_ERR_MESSAGE_MAX 500

/* Nested activations of the evaluation loop before RuntimeError "maximum
 * recursion depth exceeded"; the interpreter's stack is sized for it. */
#define KV_RECURSION_LIMIT 10000

/* Levels of the native depth guard (repr, print, compare and hash of nested
 * data, calls of built-ins, classes and instances from native code) that may
 * nest with no activation of the evaluation loop between them, before
 * RuntimeError "maximum recursion depth exceeded".  A recursion that passes
 * through the loop is bounded by the loop's limit instead. */
#define KV_NATIVE_DEPTH_LIMIT 10000

/* Loop activations and native guard levels together: the bound that keeps
 * any mix of them within the interpreter's stack. */
#define KV_NESTING_LIMIT 50000

#endif
