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

#endif
