/* Value building: a format string of items turns native values into one new
 * object (None, a single value, or a tuple of the items).
 *
 * Ownership: `O` and `S` take a new reference to their object; `N` takes
 * over the caller's reference.  The reference of every `N` item is consumed
 * whether or not the build succeeds: once an item fails, the rest of the
 * format is still walked, its values consumed and `N` objects released, so
 * that a failure neither leaks nor double-frees.  A broken format (a bad
 * character, a misplaced closing bracket) stops the walk at once, since the
 * remaining values can no longer be matched to items. */
#include <string.h>

#include "kavra/kavra.h"

namespace {

struct Builder {
    const char *f;
    va_list *va;
    bool draining = false; /* an item failed; the error is set */
    bool broken = false;   /* the format is unusable; the error is set */
};

bool is_separator(char c) {
    return c == ',' || c == ':' || c == ' ' || c == '\t';
}

/* Counts the items up to `endchar` at depth 0; -1 with a SystemError when a
 * group is left open or closed where none is open. */
int count_format(const char *f, char endchar, bool quiet = false) {
    int count = 0;
    int level = 0;
    while (level > 0 || *f != endchar) {
        switch (*f) {
        case '\0':
            if (!quiet) KvErr_RaiseText(KvExc_SystemError, "unmatched paren in format");
            return -1;
        case '(':
        case '[':
        case '{':
            if (level == 0) count++;
            level++;
            break;
        case ')':
        case ']':
        case '}':
            if (level == 0) {
                if (!quiet) KvErr_RaiseText(KvExc_SystemError, "unmatched paren in format");
                return -1;
            }
            level--;
            break;
        case '#':
        case '&':
        case ',':
        case ':':
        case ' ':
        case '\t': break;
        default:
            if (level == 0) count++;
        }
        f++;
    }
    return count;
}

KvObject *make_value(Builder &b);

/* Fills the slots an unfinished container left empty, so that releasing it
 * never meets a null item. */
void fill_with_none(KvObject **items, int n) {
    for (int i = 0; i < n; i++) {
        if (items[i] == nullptr) {
            KV_INCREF(Kv_None);
            items[i] = Kv_None;
        }
    }
}

/* The closing character of a group, or the end of the whole format. */
bool close_group(Builder &b, char endchar) {
    if (*b.f != endchar) {
        if (!b.draining) KvErr_RaiseText(KvExc_SystemError, "Unmatched paren in format");
        b.broken = true;
        return false;
    }
    if (endchar != '\0') b.f++;
    return true;
}

KvObject *finish_container(Builder &b, KvObject *container, KvObject **items, int n) {
    if (b.draining || b.broken) {
        if (container != nullptr) {
            if (items != nullptr) fill_with_none(items, n);
            KV_DECREF(container);
        }
        return nullptr;
    }
    return container;
}

KvObject *make_sequence(Builder &b, char endchar, bool as_list) {
    int n = count_format(b.f, endchar, b.draining);
    if (n < 0) {
        b.broken = true;
        return nullptr;
    }
    KvObject *seq = nullptr;
    KvObject **items = nullptr;
    if (!b.draining) {
        seq = as_list ? list_new(n) : tuple_new(n);
        if (seq == nullptr)
            b.draining = true;
        else
            items = as_list ? ((KvListObject *)seq)->item : ((KvTupleObject *)seq)->item;
    }
    for (int i = 0; i < n; i++) {
        KvObject *v = make_value(b);
        if (b.broken) break;
        if (v == nullptr) {
            b.draining = true;
            continue;
        }
        if (items == nullptr) {
            KV_DECREF(v);
            continue;
        }
        items[i] = v;
    }
    if (!b.broken) close_group(b, endchar);
    return finish_container(b, seq, items, n);
}

KvObject *make_dict(Builder &b, char endchar) {
    int n = count_format(b.f, endchar, b.draining);
    if (n < 0) {
        b.broken = true;
        return nullptr;
    }
    KvObject *d = nullptr;
    if (!b.draining) {
        d = dict_new();
        if (d == nullptr) b.draining = true;
    }
    for (int i = 0; i < n && !b.broken; i += 2) {
        KvObject *k = make_value(b);
        if (b.broken) {
            KV_XDECREF(k);
            break;
        }
        KvObject *v = make_value(b);
        if (b.broken) {
            KV_XDECREF(k);
            KV_XDECREF(v);
            break;
        }
        if (k == nullptr || v == nullptr) {
            b.draining = true;
        } else if (d != nullptr && !b.draining && dict_set_item(d, k, v) < 0) {
            b.draining = true;
        }
        KV_XDECREF(k);
        KV_XDECREF(v);
    }
    if (!b.broken) close_group(b, endchar);
    return finish_container(b, d, nullptr, 0);
}

KvObject *new_none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *make_value(Builder &b) {
    for (;;) {
        char c = *b.f++;
        switch (c) {
        case '(': return make_sequence(b, ')', false);
        case '[': return make_sequence(b, ']', true);
        case '{': return make_dict(b, '}');
        case 'b':
        case 'h':
        case 'i':
        case 'l': {
            int v = va_arg(*b.va, int);
            return b.draining ? nullptr : int_from_long((int32_t)v);
        }
        case 'c': {
            char v = (char)va_arg(*b.va, int);
            return b.draining ? nullptr : string_from_size(&v, 1);
        }
        case 'd':
        case 'f': {
            double v = va_arg(*b.va, double);
            return b.draining ? nullptr : float_from_double(v);
        }
        case 's':
        case 'z': {
            const char *text = va_arg(*b.va, const char *);
            int n = -1;
            if (*b.f == '#') {
                b.f++;
                n = va_arg(*b.va, int);
            }
            if (b.draining) return nullptr;
            if (text == nullptr) return new_none();
            if (n < 0) {
                size_t length = strlen(text);
                if (length > (size_t)KV_INDEX_MAX) return KvErr_OutOfMemory();
                n = (int)length;
            }
            return string_from_size(text, n);
        }
        case 'N':
        case 'S':
        case 'O': {
            if (*b.f == '&') {
                b.f++;
                kv_value_converter convert = va_arg(*b.va, kv_value_converter);
                void *value = va_arg(*b.va, void *);
                return b.draining ? nullptr : convert(value);
            }
            KvObject *v = va_arg(*b.va, KvObject *);
            if (b.draining) {
                if (c == 'N') KV_XDECREF(v);
                return nullptr;
            }
            if (v == nullptr) {
                if (KvErr_Pending() == nullptr)
                    KvErr_RaiseText(KvExc_SystemError, "NULL object passed to Kv_BuildValue");
                return nullptr;
            }
            if (c != 'N') KV_INCREF(v);
            return v;
        }
        default:
            if (is_separator(c)) continue;
            if (!b.draining)
                KvErr_RaiseText(KvExc_SystemError, "bad format char passed to Kv_BuildValue");
            b.broken = true;
            return nullptr;
        }
    }
}

} // namespace

KvObject *build_value_va(const char *format, va_list va) {
    int n = count_format(format, '\0');
    if (n < 0) return nullptr;
    if (n == 0) return new_none();
    va_list copy;
    va_copy(copy, va);
    Builder b{format, &copy};
    KvObject *result;
    if (n == 1) {
        result = make_value(b);
    } else {
        result = make_sequence(b, '\0', false);
    }
    va_end(copy);
    if (result != nullptr && (b.draining || b.broken)) {
        KV_DECREF(result);
        return nullptr;
    }
    return result;
}

KvObject *Kv_BuildValue(const char *format, ...) {
    va_list va;
    va_start(va, format);
    KvObject *result = build_value_va(format, va);
    va_end(va);
    return result;
}
