/* An extension library for the dynamic-loading cases: built as extdemo.kvd,
 * it exports initextdemo, which counts its calls so that a case can see
 * whether a second import ran it again. */
#include "kavra/kavra.h"

static int init_calls = 0;

static KvObject *extdemo_inits(KvObject *, KvObject *args) {
    if (!parse_tuple(args, ":inits")) return nullptr;
    return int_from_long(init_calls);
}

static KvObject *extdemo_add(KvObject *, KvObject *args) {
    int a, b;
    if (!parse_tuple(args, "ii:add", &a, &b)) return nullptr;
    return int_from_long(a + b);
}

static KvMethodDef extdemo_methods[] = {
    {"inits", extdemo_inits, KV_METH_VARARGS, nullptr},
    {"add", extdemo_add, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

extern "C" __attribute__((visibility("default"))) void initextdemo(void) {
    init_calls++;
    KvObject *m = init_module("extdemo", extdemo_methods, "A demonstration extension.", nullptr,
                              KV_API_VERSION);
    if (m == nullptr) return;
    KvObject *answer = int_from_long(42);
    if (answer == nullptr) return;
    dict_set_item_string(module_get_dict(m), "answer", answer);
    KV_DECREF(answer);
}
