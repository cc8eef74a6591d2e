/* The marshal format: the interpreter's own serialisation of the values that
 * appear in code objects (None, Ellipsis, ints, longs, floats, complex
 * numbers, strings, tuples, lists, dictionaries and code objects), and the
 * compiled module files built on it (".kvc", ".kvo": a 4-byte magic number, the
 * source's 4-byte modification time, one marshalled code object).
 *
 * Every multi-byte field is little-endian; a "long" field is a signed 32-bit
 * value, a "short" field a signed 16-bit value.  Functions that take a stream
 * use the caller's open stdio stream and never close it. */
#ifndef KAVRA_MARSHAL_H
#define KAVRA_MARSHAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KvCodeObject;

/* The first four bytes of every compiled module file (bytes 99 4E 0D 0A). */
#define KV_COMPILED_MAGIC 0x0A0D4E99L

/* ---- the marshal format ---------------------------------------------------- */

/* Writes the low 32 bits of x to fp as one long field.  Stream errors are left
 * in the stream's error state (ferror) for the caller to test. */
void KvMarshal_WriteLong(long x, FILE *fp);

/* Writes v (may be null: written as the "no object" code) to fp.  A value
 * that cannot be marshalled is written as "?" and writing goes on; no error is
 * raised for it here (KvMarshal_WriteToString and marshal.dump report it).
 * Data nested deeper than the native depth guard sets RuntimeError "maximum
 * recursion depth exceeded" and is cut short; the caller tests KvErr_Pending. */
void KvMarshal_WriteObject(KvObject *v, FILE *fp);

/* The marshalled form of v as a new string, or null with the error set:
 * ValueError "unmarshallable object" when some part could not be marshalled,
 * MemoryError when the string cannot grow (past the 32767-byte string limit
 * as well), RuntimeError for data nested too deeply. */
KvObject *KvMarshal_WriteToString(KvObject *v);

/* Reads one long field from fp, sign-extended.  Missing bytes at the end of
 * the stream read as 0xFF each (so a truncated field is not detected). */
long KvMarshal_ReadLong(FILE *fp);

/* Reads one object from fp: a new reference, or null with the error set
 * (EOFError "EOF read where object expected", ValueError "bad marshal data",
 * or the error of creating the object).  The "no object" code gives null
 * with no error set.  Called with an error already pending, it writes a
 * warning line to standard error and returns null without reading. */
KvObject *KvMarshal_ReadObject(FILE *fp);

/* The same as KvMarshal_ReadObject, reading from the len bytes at p; never
 * reads outside them. */
KvObject *KvMarshal_ReadFromBytes(const char *p, long len);

/* ---- compiled module files ---------------------------------------------- */

/* The modification time of a source file as stored in a compiled file: the
 * low 32 bits (sign-extended) of the seconds its file status reports; the
 * status of the open stream fp when fp is not null, else of pathname.  -1
 * when the status cannot be read (stored and compared like any other value). */
long KvCompiled_SourceTime(const char *pathname, FILE *fp);

/* Forms the compiled file name of a source path in buf (buflen bytes): the
 * path with "c" appended, or "o" when the optimisation flag is set.  Returns
 * buf, or null (nothing written, no error set) when the path plus 2
 * characters does not fit buflen. */
char *KvCompiled_MakeName(const char *pathname, char *buf, size_t buflen);

/* Opens the compiled file cpathname for the source file pathname whose
 * modification time is mtime, and checks its magic number and time field.
 * Returns the open stream positioned behind the 8-byte header when both
 * match (the caller closes it), else null with no error set.  With the
 * verbose flag it reports "# %s has bad magic\n", "# %s has bad mtime\n" or
 * "# %s matches %s\n" on standard error. */
FILE *KvCompiled_Check(const char *pathname, long mtime, const char *cpathname);

/* Reads the code object of a compiled file from fp (positioned behind the
 * header): a new reference, or null with ImportError "Non-code object in
 * %.200s" (cpathname) when reading fails or the object is not a code object. */
struct KvCodeObject *KvCompiled_ReadCode(const char *cpathname, FILE *fp);

/* Reads a compiled file found directly on the search path, fp positioned at
 * its start: checks the magic (ImportError "Bad magic number in %.200s"),
 * skips the time field, reads the code as KvCompiled_ReadCode does, and with
 * the verbose flag reports "import %s # precompiled from %s\n" (name,
 * cpathname).  Returns the code object (new reference) for the caller to run
 * as the module, or null with the error set. */
struct KvCodeObject *KvCompiled_LoadCode(const char *name, const char *cpathname, FILE *fp);

/* Writes the compiled file cpathname for code co compiled from a source with
 * modification time mtime: the magic, a time of 0, the code, then the real
 * time over the zero, so that a half-written file never matches.  Every
 * failure is silent apart from the verbose reports ("# can't create %s\n",
 * "# can't write %s\n" (the file is then deleted), "# wrote %s\n"); an error
 * set while marshalling is cleared. */
void KvCompiled_Write(struct KvCodeObject *co, const char *cpathname, long mtime);

/* ---- the marshal module ------------------------------------------------- */

/* Creates the built-in module "marshal" (dump, load, dumps, loads) and
 * registers it in the module table; failures leave the error set. */
void initmarshal(void);

#ifdef __cplusplus
}
#endif

#endif
