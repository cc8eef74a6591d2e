/* The evaluation loop and the call machinery. */
#ifndef KAVRA_EVAL_H
#define KAVRA_EVAL_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The general call: callable, argument tuple or null, keyword dictionary or
 * null. */
KvObject *KvEval_CallWithKeywords(KvObject *callable, KvObject *args, KvObject *kw);
KvObject *KvEval_CallObject(KvObject *callable, KvObject *args);

#ifdef __cplusplus
}
#endif

#endif
