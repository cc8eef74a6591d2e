/* The Perl-style regular-expression engine behind the pcre module.
 *
 * kvpcre_compile turns a pattern into a program owned by the returned
 * KvPcre (free it with kvpcre_free); kvpcre_exec runs that program as a
 * backtracking matcher over a byte subject.  The matcher keeps its choice
 * points on a heap stack, never on the native stack; native recursion only
 * happens for lookahead and atomic groups and is bounded by the nesting of
 * parentheses in the pattern.  Every run has a budget of steps and of
 * choice points, so hostile patterns end with KVPCRE_ERROR_LIMIT instead of
 * hanging or exhausting memory. */
#ifndef KAVRA_MODULES_PCRE_ENGINE_H
#define KAVRA_MODULES_PCRE_ENGINE_H

#include "kavra/object.h"

#define KVPCRE_CASELESS 0x0001
#define KVPCRE_EXTENDED 0x0002
#define KVPCRE_ANCHORED 0x0004
#define KVPCRE_MULTILINE 0x0008
#define KVPCRE_DOTALL 0x0010
#define KVPCRE_DOLLAR_ENDONLY 0x0020
#define KVPCRE_EXTRA 0x0040
#define KVPCRE_NOTBOL 0x0080
#define KVPCRE_NOTEOL 0x0100
#define KVPCRE_LOCALE 0x0200

#define KVPCRE_ERROR_NOMATCH (-1)
#define KVPCRE_ERROR_NULL (-3)
#define KVPCRE_ERROR_BADOPTION (-4)
#define KVPCRE_ERROR_BADMAGIC (-5)
#define KVPCRE_ERROR_UNKNOWN_NODE (-6)
/* The step or choice-point budget of one run was used up. */
#define KVPCRE_ERROR_LIMIT (-8)

#define KVPCRE_VERSION "1.09 28-Apr-1998"

struct KvPcre;
struct KvPcreExtra;

/* groupindex: a dictionary receiving name -> group number for every
 * (?P<name>...) group, and consulted by (?P=name); may be null.  On failure
 * returns null with *errptr a static message and *erroffset its place. */
KvPcre *kvpcre_compile(const char *pattern, int length, int options, const char **errptr,
                       int *erroffset, KvObject *groupindex);
/* Null with *errptr null when there is nothing to add. */
KvPcreExtra *kvpcre_study(const KvPcre *re, int options, const char **errptr);
int kvpcre_info(const KvPcre *re, int *optptr, int *first_char);
int kvpcre_exec(const KvPcre *re, const KvPcreExtra *extra, const char *subject, int length,
                int start, int options, int *offsets, int offsetcount);
void kvpcre_free(KvPcre *re);
void kvpcre_free_extra(KvPcreExtra *extra);

#endif
