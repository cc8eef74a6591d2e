/* The % operator on strings.
 *
 * string_format walks the format once.  Plain text is copied in runs; each
 * conversion specification is parsed, its argument fetched from the argument
 * source (the items of a tuple, or one single object, or a value looked up by
 * key in a mapping), converted to text, and written with its sign, fill and
 * width.  Numbers are turned into text by the C library's snprintf; fields,
 * signs and zero fill are laid out here.
 *
 * The result is built in a local buffer while it is short, then in a string
 * object of our own (count 1, so it may be resized) whose room grows
 * geometrically, and shrunk to its length at the end; either way it is a new
 * string object.  No intermediate result ever exceeds KV_INDEX_MAX: a field that would
 * take the result past it is MemoryError.  Tuple items are borrowed from the
 * caller's tuple; the value fetched by key is owned here until the next key
 * replaces it. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

/* The growing result: in a buffer of its own while it is short, then in a
 * string object of our own (count 1, so it may be resized) whose room grows
 * geometrically.  The finished result is always a new string object. */
class Output {
  public:
    ~Output() { KV_XDECREF(result_); }

    bool start(int format_length) {
        long cap = (long)format_length + 100;
        if (cap <= (long)sizeof local_) {
            text_ = local_;
            cap_ = (int)sizeof local_;
            return true;
        }
        if (cap > KV_INDEX_MAX) cap = KV_INDEX_MAX;
        result_ = string_from_size(nullptr, (int)cap);
        if (result_ == nullptr) return false;
        text_ = KV_STRING_TEXT(result_);
        cap_ = (int)cap;
        return true;
    }

    /* Makes room for `extra` more bytes. */
    bool reserve(long extra) {
        if (extra <= (long)cap_ - len_) return true;
        long need = (long)len_ + extra;
        if (need > KV_INDEX_MAX) {
            KvErr_OutOfMemory();
            return false;
        }
        long cap = (long)cap_ * 2;
        if (cap < need) cap = need;
        if (cap > KV_INDEX_MAX) cap = KV_INDEX_MAX;
        if (result_ == nullptr) {
            result_ = string_from_size(nullptr, (int)cap);
            if (result_ == nullptr) return false;
            std::memcpy(KV_STRING_TEXT(result_), local_, (size_t)len_);
        } else if (string_resize(&result_, (int)cap) < 0) {
            return false;
        }
        text_ = KV_STRING_TEXT(result_);
        cap_ = (int)cap;
        return true;
    }

    /* The put forms assume the room has been reserved. */
    void put(const char *p, int n) {
        std::memcpy(text_ + len_, p, (size_t)n);
        len_ += n;
    }
    void put(char c) { text_[len_++] = c; }
    void fill(char c, long n) {
        std::memset(text_ + len_, c, (size_t)n);
        len_ += (int)n;
    }

    KvObject *finish() {
        if (result_ == nullptr) {
            /* A fresh object even for no text or one character, which
             * string_from_size would share. */
            result_ = string_from_size(nullptr, len_ > 0 ? len_ : 1);
            if (result_ == nullptr) return nullptr;
            std::memcpy(KV_STRING_TEXT(result_), local_, (size_t)len_);
        }
        if (KV_STRING_SIZE(result_) != len_ && string_resize(&result_, len_) < 0) return nullptr;
        KvObject *r = result_;
        result_ = nullptr;
        return r;
    }

  private:
    KvObject *result_ = nullptr;
    char *text_ = nullptr;
    int len_ = 0;
    int cap_ = 0;
    char local_[256];
};

/* A temporary text buffer for one converted number: on the stack when small,
 * from the heap for large integer precisions. */
class TextBuffer {
  public:
    ~TextBuffer() {
        if (data_ != local_) kv_free(data_);
    }
    bool ensure(size_t n) {
        if (n <= sizeof local_) return true;
        data_ = static_cast<char *>(kv_malloc(n));
        if (data_ == nullptr) {
            data_ = local_;
            KvErr_OutOfMemory();
            return false;
        }
        size_ = n;
        return true;
    }
    char *data() { return data_; }
    size_t size() const { return size_; }

  private:
    char local_[160];
    char *data_ = local_;
    size_t size_ = sizeof local_;
};

enum : unsigned {
    F_LJUST = 1,
    F_SIGN = 2,
    F_BLANK = 4,
    F_ALT = 8,
    F_ZERO = 16,
};

/* Widths and precisions are kept just above KV_INDEX_MAX once they pass it:
 * a field that wide cannot be written anyway. */
constexpr long FIELD_SATURATED = (long)KV_INDEX_MAX + 1;

bool is_number_for(KvObject *v, bool want_int) {
    KvNumberMethods *nb = KV_TYPE(v)->number;
    if (nb == nullptr) return false;
    return want_int ? nb->int_ != nullptr : nb->float_ != nullptr;
}

/* The value of an integer argument.  An argument that is no number at all
 * gets `message`; a number whose conversion fails keeps its own error. */
bool read_int(KvObject *v, const char *message, int32_t *out) {
    if (KvInt_Check(v)) {
        *out = KV_INT_VALUE(v);
        return true;
    }
    if (!is_number_for(v, true)) {
        KvErr_RaiseText(KvExc_TypeError, message);
        return false;
    }
    int32_t x = int_as_long(v);
    if (x == -1 && KvErr_Pending() != nullptr) return false;
    *out = x;
    return true;
}

bool read_double(KvObject *v, double *out) {
    if (KvFloat_Check(v)) {
        *out = KV_FLOAT_VALUE(v);
        return true;
    }
    if (!is_number_for(v, false)) {
        KvErr_RaiseText(KvExc_TypeError, "float argument required");
        return false;
    }
    double x = float_as_double(v);
    if (x == -1.0 && KvErr_Pending() != nullptr) return false;
    *out = x;
    return true;
}

/* Formats one number with a format assembled from the flag, precision and
 * conversion letter; the result must fit the buffer. */
template <class T>
int format_number(TextBuffer &buf, bool alt, bool is_long, int prec, char conv, T value) {
    char spec[8];
    int k = 0;
    spec[k++] = '%';
    if (alt) spec[k++] = '#';
    spec[k++] = '.';
    spec[k++] = '*';
    if (is_long) spec[k++] = 'l';
    spec[k++] = conv;
    spec[k] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buf.data(), buf.size(), spec, prec, value);
#pragma GCC diagnostic pop
    if (n < 0 || (size_t)n >= buf.size()) {
        KvErr_InternalMisuse();
        return -1;
    }
    return n;
}

class Formatter {
  public:
    Formatter(KvObject *format, KvObject *args)
        : p_(KV_STRING_TEXT(format)), end_(p_ + KV_STRING_SIZE(format)) {
        if (KvTuple_Check(args)) {
            source_ = args;
            arg_count_ = KV_SIZE(args);
            arg_index_ = 0;
        } else {
            source_ = args;
            arg_count_ = -1;
            arg_index_ = -2;
        }
        if (KV_TYPE(args)->mapping != nullptr) mapping_ = args;
    }

    KvObject *run(int format_length) {
        if (!out_.start(format_length)) return nullptr;
        while (p_ < end_) {
            const char *pct = static_cast<const char *>(std::memchr(p_, '%', (size_t)(end_ - p_)));
            const char *stop = pct != nullptr ? pct : end_;
            if (stop > p_) {
                int n = (int)(stop - p_);
                if (!out_.reserve(n)) return nullptr;
                out_.put(p_, n);
                p_ = stop;
            }
            if (pct == nullptr) break;
            p_ = pct + 1;
            if (!specification()) return nullptr;
        }
        if (arg_index_ < arg_count_ && mapping_ == nullptr) {
            KvErr_RaiseText(KvExc_TypeError, "not all arguments converted");
            return nullptr;
        }
        return out_.finish();
    }

  private:
    const char *p_;
    const char *end_;
    Output out_;
    KvObject *source_;
    int arg_count_;
    int arg_index_;
    KvObject *mapping_ = nullptr;
    kv::ObjRef keyed_value_;

    /* Borrowed: a tuple item or the single argument. */
    KvObject *next_argument() {
        if (arg_index_ < arg_count_) {
            arg_index_++;
            if (arg_count_ < 0) return source_;
            return KV_TUPLE_ITEM(source_, arg_index_ - 1);
        }
        KvErr_RaiseText(KvExc_TypeError, "not enough arguments for format string");
        return nullptr;
    }

    bool incomplete() {
        KvErr_RaiseText(KvExc_ValueError, "incomplete format");
        return false;
    }

    /* "%(key)": the mapping's value becomes the single argument. */
    bool key() {
        if (mapping_ == nullptr) {
            KvErr_RaiseText(KvExc_TypeError, "format requires a mapping");
            return false;
        }
        const char *start = ++p_;
        int depth = 1;
        while (p_ < end_ && depth > 0) {
            if (*p_ == ')')
                depth--;
            else if (*p_ == '(')
                depth++;
            p_++;
        }
        if (depth > 0) {
            KvErr_RaiseText(KvExc_ValueError, "incomplete format key");
            return false;
        }
        kv::ObjRef name(string_from_size(start, (int)(p_ - 1 - start)));
        if (!name) return false;
        KvObject *value = object_get_item(mapping_, name.get());
        if (value == nullptr) return false;
        keyed_value_.reset(value);
        source_ = value;
        arg_count_ = -1;
        arg_index_ = -2;
        return true;
    }

    /* "*" or decimal digits; -1 when neither is there. */
    bool number_field(long *out) {
        if (p_ < end_ && *p_ == '*') {
            p_++;
            KvObject *v = next_argument();
            if (v == nullptr) return false;
            if (!KvInt_Check(v)) {
                KvErr_RaiseText(KvExc_TypeError, "* wants int");
                return false;
            }
            long n = KV_INT_VALUE(v);
            *out = n < 0 ? 0 : n;
            return true;
        }
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
            *out = -1;
            return true;
        }
        long n = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            if (n < FIELD_SATURATED) n = n * 10 + (*p_ - '0');
            if (n > FIELD_SATURATED) n = FIELD_SATURATED;
            p_++;
        }
        *out = n;
        return true;
    }

    bool specification() {
        if (p_ < end_ && *p_ == '(' && !key()) return false;

        unsigned flags = 0;
        for (; p_ < end_; p_++) {
            unsigned f = 0;
            switch (*p_) {
            case '-': f = F_LJUST; break;
            case '+': f = F_SIGN; break;
            case ' ': f = F_BLANK; break;
            case '#': f = F_ALT; break;
            case '0': f = F_ZERO; break;
            }
            if (f == 0) break;
            flags |= f;
        }

        long width;
        if (!number_field(&width)) return false;
        long prec = -1;
        if (p_ < end_ && *p_ == '.') {
            p_++;
            if (!number_field(&prec)) return false;
            if (prec < 0) prec = 0;
        }
        if (p_ < end_ && (*p_ == 'h' || *p_ == 'l' || *p_ == 'L')) p_++;
        if (p_ >= end_) return incomplete();
        char conv = *p_++;

        KvObject *arg = nullptr;
        if (conv != '%') {
            arg = next_argument();
            if (arg == nullptr) return false;
        }
        if (!convert(conv, flags, width < 0 ? 0 : width, prec, arg)) return false;
        if (conv != '%' && mapping_ != nullptr && arg_index_ < arg_count_) {
            KvErr_RaiseText(KvExc_TypeError, "not all arguments converted");
            return false;
        }
        return true;
    }

    bool convert(char conv, unsigned flags, long width, long prec, KvObject *arg) {
        TextBuffer buf;
        kv::ObjRef str;
        const char *text;
        int len;
        bool signed_conv = false;
        char fill = ' ';

        switch (conv) {
        case '%':
            text = "%";
            len = 1;
            break;
        case 's':
            str.reset(object_str(arg));
            if (!str) return false;
            if (!KvString_Check(str.get())) {
                KvErr_RaiseText(KvExc_TypeError, "%s argument has non-string str()");
                return false;
            }
            text = KV_STRING_TEXT(str.get());
            len = KV_STRING_SIZE(str.get());
            if (prec >= 0 && prec < len) len = (int)prec;
            break;
        case 'i':
        case 'd':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            if (conv == 'i') conv = 'd';
            int32_t value;
            if (!read_int(arg, "int argument required", &value)) return false;
            if (prec < 0) prec = 1;
            /* Digits beyond the precision are at most 11 (octal), plus sign
             * and prefix: a longer precision cannot fit a string. */
            if (prec > KV_INDEX_MAX) {
                KvErr_OutOfMemory();
                return false;
            }
            if (!buf.ensure((size_t)prec + 32)) return false;
            /* "#" only means something for octal and hexadecimal. */
            bool alt = (flags & F_ALT) && conv != 'd' && conv != 'u';
            if (conv == 'd')
                len = format_number(buf, alt, true, (int)prec, conv, (long)value);
            else
                len =
                    format_number(buf, alt, true, (int)prec, conv, (unsigned long)(uint32_t)value);
            if (len < 0) return false;
            text = buf.data();
            signed_conv = conv == 'd';
            if (flags & F_ZERO) fill = '0';
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            double value;
            if (!read_double(arg, &value)) return false;
            if (prec < 0) prec = 6;
            if (prec > 50) prec = 50;
            /* Fixed notation of huge values would be too long a text. */
            if (conv == 'f' && std::fabs(value) * 1e-25 >= 1e25) conv = 'g';
            len = format_number(buf, (flags & F_ALT) != 0, false, (int)prec, conv, value);
            if (len < 0) return false;
            text = buf.data();
            signed_conv = true;
            if (flags & F_ZERO) fill = '0';
            break;
        }
        case 'c': {
            char *c = buf.data();
            if (KvString_Check(arg)) {
                if (KV_STRING_SIZE(arg) != 1) {
                    KvErr_RaiseText(KvExc_TypeError, "%c requires int or char");
                    return false;
                }
                c[0] = KV_STRING_TEXT(arg)[0];
            } else {
                int32_t value;
                if (!read_int(arg, "%c requires int or char", &value)) return false;
                c[0] = (char)(unsigned char)(value & 0xFF);
            }
            text = c;
            len = 1;
            break;
        }
        default:
            KvErr_RaiseFormatted(KvExc_ValueError, "unsupported format character '%c' (0x%x)", conv,
                                 (unsigned)(unsigned char)conv);
            return false;
        }
        return write_field(conv, flags, width, fill, signed_conv, text, len);
    }

    bool write_field(char conv, unsigned flags, long width, char fill, bool signed_conv,
                     const char *text, int len) {
        char sign = 0;
        if (signed_conv) {
            if (len > 0 && (text[0] == '-' || text[0] == '+')) {
                sign = text[0];
                text++;
                len--;
            } else if (flags & F_SIGN) {
                sign = '+';
            } else if (flags & F_BLANK) {
                sign = ' ';
            }
        }
        if (width < len) width = len;
        if (!out_.reserve(width + (sign != 0 ? 1 : 0))) return false;
        /* The sign is part of the field. */
        if (sign != 0) {
            if (fill != ' ') out_.put(sign);
            if (width > len) width--;
        }
        if (fill != ' ' && (flags & F_ALT) && (conv == 'x' || conv == 'X') && len >= 2 &&
            text[0] == '0' && text[1] == conv) {
            out_.put(text, 2);
            text += 2;
            len -= 2;
            width -= 2;
            if (width < 0) width = 0;
        }
        if (!(flags & F_LJUST) && width > len) out_.fill(fill, width - len);
        if (sign != 0 && fill == ' ') out_.put(sign);
        out_.put(text, len);
        if ((flags & F_LJUST) && width > len) out_.fill(' ', width - len);
        return true;
    }
};

} // namespace

KvObject *string_format(KvObject *format, KvObject *args) {
    if (format == nullptr || !KvString_Check(format) || args == nullptr) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    Formatter f(format, args);
    return f.run(KV_STRING_SIZE(format));
}
