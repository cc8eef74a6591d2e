/* The binascii module: one line or block at a time between binary data and
 * uuencoding, base64 and BinHex 4 (its 6-bit coding, its run-length
 * compression and its CRC).
 *
 * Every function is stateless.  Output is built in a work buffer owned by
 * the call (freed on every exit path) whose size is computed before any
 * byte is written, so that the whole output, final newline included, always
 * fits; only the run-length decoder grows its buffer, doubling it.  The
 * result string is made from the bytes actually produced.  Bits are
 * accumulated most significant first in an accumulator that never holds
 * more than the pending bits, so it cannot overflow. */
#include <stdint.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

KvObject *binascii_error = nullptr;
KvObject *binascii_incomplete = nullptr;

/* The BinHex marker byte of a run. */
constexpr unsigned char kRunChar = 0x90;

/* Longest line the uu and base64 encoders take at once. */
constexpr int kUuLineMax = 45;
constexpr int kBase64LineMax = 57;

KvObject *raise_error(const char *text) {
    KvErr_RaiseText(binascii_error, text);
    return nullptr;
}

/* A work area of bytes, owned by one call. */
class Output {
  public:
    ~Output() { kv_free(data_); }

    /* Room for n bytes; false with MemoryError when n is beyond the longest
     * string or cannot be allocated. */
    bool reserve(int64_t n) {
        if (n > KV_INDEX_MAX) {
            KvErr_OutOfMemory();
            return false;
        }
        if (n <= capacity_) return true;
        unsigned char *grown = (unsigned char *)kv_realloc(data_, n > 0 ? (size_t)n : 1);
        if (grown == nullptr) {
            KvErr_OutOfMemory();
            return false;
        }
        data_ = grown;
        capacity_ = (int)n;
        return true;
    }
    /* Whether k more bytes fit the reserved room; MemoryError when not. */
    bool room(int k) {
        if ((int64_t)length_ + k <= capacity_) return true;
        KvErr_OutOfMemory();
        return false;
    }
    /* Appends within the reserved room. */
    void put(unsigned char c) { data_[length_++] = c; }
    int length() const { return length_; }
    int capacity() const { return capacity_; }
    unsigned char last() const { return data_[length_ - 1]; }
    KvObject *to_string(int n) const { return string_from_size((const char *)data_, n); }
    KvObject *to_string() const { return to_string(length_); }

  private:
    unsigned char *data_ = nullptr;
    int capacity_ = 0;
    int length_ = 0;
};

/* Collects 6-bit values into bytes. */
struct BitsIn {
    uint32_t pending = 0;
    int bits = 0;
    /* Adds six bits; true with the byte when eight are complete. */
    bool add(unsigned value, unsigned char *byte) {
        pending = (pending << 6) | value;
        bits += 6;
        if (bits < 8) return false;
        bits -= 8;
        *byte = (unsigned char)(pending >> bits);
        pending &= ((uint32_t)1 << bits) - 1;
        return true;
    }
};

/* Splits bytes into 6-bit values, each written through a 64-entry table. */
struct BitsOut {
    uint32_t pending = 0;
    int bits = 0;
    void add(unsigned char byte, const char *alphabet, Output &out) {
        pending = (pending << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.put((unsigned char)alphabet[(pending >> bits) & 0x3F]);
        }
        pending &= ((uint32_t)1 << bits) - 1;
    }
    /* The last partial value, padded with zero bits. */
    void flush(const char *alphabet, Output &out) {
        if (bits == 0) return;
        out.put((unsigned char)alphabet[(pending << (6 - bits)) & 0x3F]);
        pending = 0;
        bits = 0;
    }
};

/* uuencoding: the value v is the character v + 32. */
char uu_alphabet[65];

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char hqx_alphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

/* Reverse tables: a 6-bit value, or one of the marks below. */
constexpr unsigned char kNotCoded = 0xFF;
constexpr unsigned char kSkip = 0xFE;
constexpr unsigned char kDone = 0xFD;

unsigned char base64_values[128];
unsigned char hqx_values[256];

uint16_t crc_table[256];

void build_tables(void) {
    for (int v = 0; v < 64; v++)
        uu_alphabet[v] = (char)(v + ' ');
    uu_alphabet[64] = '\0';
    memset(base64_values, kNotCoded, sizeof base64_values);
    memset(hqx_values, kNotCoded, sizeof hqx_values);
    for (int v = 0; v < 64; v++) {
        base64_values[(unsigned char)base64_alphabet[v]] = (unsigned char)v;
        hqx_values[(unsigned char)hqx_alphabet[v]] = (unsigned char)v;
    }
    base64_values[(unsigned char)'='] = 0;
    hqx_values[(unsigned char)'\n'] = kSkip;
    hqx_values[(unsigned char)'\r'] = kSkip;
    hqx_values[(unsigned char)':'] = kDone;
    /* CRC-16, polynomial 0x1021, most significant bit first. */
    for (int i = 0; i < 256; i++) {
        uint16_t crc = (uint16_t)(i << 8);
        for (int k = 0; k < 8; k++)
            crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        crc_table[i] = crc;
    }
}

KvObject *binascii_a2b_uu(KvObject *, KvObject *args) {
    const unsigned char *ascii;
    int len;
    if (!parse_tuple(args, "t#", &ascii, &len)) return nullptr;
    /* No count character at all: nothing to decode. */
    if (len == 0) return string_from_size(nullptr, 0);
    int count = (ascii[0] - ' ') & 0x3F;
    ascii++;
    len--;
    Output out;
    if (!out.reserve(count)) return nullptr;
    BitsIn in;
    while (out.length() < count) {
        unsigned value = 0;
        if (len > 0) {
            unsigned char c = *ascii++;
            len--;
            if (c != '\n' && c != '\r') {
                if (c < ' ' || c > ' ' + 64) return raise_error("Illegal char");
                value = (c - ' ') & 0x3F;
            }
        }
        unsigned char byte;
        if (in.add(value, &byte)) out.put(byte);
    }
    for (; len > 0; len--, ascii++) {
        unsigned char c = *ascii;
        if (c != ' ' && c != '@' && c != '\n' && c != '\r') return raise_error("Trailing garbage");
    }
    return out.to_string();
}

KvObject *binascii_b2a_uu(KvObject *, KvObject *args) {
    const unsigned char *bin;
    int len;
    if (!parse_tuple(args, "s#", &bin, &len)) return nullptr;
    if (len > kUuLineMax) return raise_error("At most 45 bytes at once");
    Output out;
    /* Count character, four per started group of three, newline. */
    if (!out.reserve(1 + (len + 2) / 3 * 4 + 1)) return nullptr;
    out.put((unsigned char)(' ' + (len & 0x3F)));
    BitsOut bits;
    int groups = (len + 2) / 3;
    for (int i = 0; i < groups * 3; i++)
        bits.add(i < len ? bin[i] : 0, uu_alphabet, out);
    out.put('\n');
    return out.to_string();
}

KvObject *binascii_a2b_base64(KvObject *, KvObject *args) {
    const unsigned char *ascii;
    int len;
    if (!parse_tuple(args, "t#", &ascii, &len)) return nullptr;
    Output out;
    if (!out.reserve((int64_t)len * 3 / 4 + 1)) return nullptr;
    BitsIn in;
    int pads = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = ascii[i] & 0x7F;
        if (c == '\r' || c == '\n' || c == ' ') continue;
        if (c == '=') pads++;
        unsigned char value = base64_values[c];
        if (value == kNotCoded) continue;
        unsigned char byte;
        if (in.add(value, &byte)) out.put(byte);
    }
    if (in.bits != 0) return raise_error("Incorrect padding");
    /* More pad characters than decoded bytes leave nothing, never less. */
    int n = out.length() - pads;
    return out.to_string(n > 0 ? n : 0);
}

KvObject *binascii_b2a_base64(KvObject *, KvObject *args) {
    const unsigned char *bin;
    int len;
    if (!parse_tuple(args, "s#", &bin, &len)) return nullptr;
    if (len > kBase64LineMax) return raise_error("Too much data for base64 line");
    Output out;
    if (!out.reserve((len + 2) / 3 * 4 + 1)) return nullptr;
    BitsOut bits;
    for (int i = 0; i < len; i++)
        bits.add(bin[i], base64_alphabet, out);
    int partial = bits.bits;
    bits.flush(base64_alphabet, out);
    if (partial == 2) {
        out.put('=');
        out.put('=');
    } else if (partial == 4) {
        out.put('=');
    }
    out.put('\n');
    return out.to_string();
}

KvObject *binascii_a2b_hqx(KvObject *, KvObject *args) {
    const unsigned char *ascii;
    int len;
    if (!parse_tuple(args, "t#", &ascii, &len)) return nullptr;
    Output out;
    if (!out.reserve((int64_t)len * 3 / 4 + 1)) return nullptr;
    BitsIn in;
    int done = 0;
    for (int i = 0; i < len; i++) {
        unsigned char value = hqx_values[ascii[i]];
        if (value == kSkip) continue;
        if (value == kNotCoded) return raise_error("Illegal char");
        if (value == kDone) {
            done = 1;
            break;
        }
        unsigned char byte;
        if (in.add(value, &byte)) out.put(byte);
    }
    if (in.bits != 0 && !done) {
        KvErr_RaiseText(binascii_incomplete, "String has incomplete number of bytes");
        return nullptr;
    }
    kv::ObjRef bytes(out.to_string());
    if (!bytes) return nullptr;
    return Kv_BuildValue("(Oi)", bytes.get(), done);
}

KvObject *binascii_b2a_hqx(KvObject *, KvObject *args) {
    const unsigned char *bin;
    int len;
    if (!parse_tuple(args, "s#", &bin, &len)) return nullptr;
    Output out;
    if (!out.reserve(((int64_t)len * 8 + 5) / 6)) return nullptr;
    BitsOut bits;
    for (int i = 0; i < len; i++)
        bits.add(bin[i], hqx_alphabet, out);
    bits.flush(hqx_alphabet, out);
    return out.to_string();
}

KvObject *binascii_rlecode_hqx(KvObject *, KvObject *args) {
    const unsigned char *in;
    int len;
    if (!parse_tuple(args, "s#", &in, &len)) return nullptr;
    Output out;
    /* The worst case is every byte a marker, escaped to two; the room is
     * capped at the longest string, so a long input that compresses well
     * still fits. */
    int64_t worst = (int64_t)len * 2;
    if (!out.reserve(worst < KV_INDEX_MAX ? worst : KV_INDEX_MAX)) return nullptr;
    for (int i = 0; i < len; i++) {
        unsigned char c = in[i];
        if (c == kRunChar) {
            if (!out.room(2)) return nullptr;
            out.put(kRunChar);
            out.put(0);
            continue;
        }
        int end = i + 1;
        while (end < len && in[end] == c && end - i < 255)
            end++;
        bool run = end - i > 3;
        if (!out.room(run ? 3 : 1)) return nullptr;
        out.put(c);
        if (run) {
            out.put(kRunChar);
            out.put((unsigned char)(end - i));
            i = end - 1;
        }
    }
    return out.to_string();
}

/* Makes room for n more bytes, doubling the area as often as needed. */
bool grow_for(Output &out, int n) {
    int64_t need = (int64_t)out.length() + n;
    if (need <= out.capacity()) return true;
    int64_t size = out.capacity() > 0 ? out.capacity() : 1;
    while (size < need)
        size *= 2;
    if (size > KV_INDEX_MAX && need <= KV_INDEX_MAX) size = KV_INDEX_MAX;
    return out.reserve(size);
}

KvObject *binascii_rledecode_hqx(KvObject *, KvObject *args) {
    const unsigned char *in;
    int len;
    if (!parse_tuple(args, "s#", &in, &len)) return nullptr;
    if (len == 0) return string_from_size(nullptr, 0);
    Output out;
    if (!out.reserve((int64_t)len * 2)) return nullptr;
    int i = 0;
    /* The byte after a marker; false with Incomplete when the input ends. */
    auto count_after_marker = [&](int *count) {
        if (i >= len) {
            KvErr_RaiseText(binascii_incomplete, "");
            return false;
        }
        *count = in[i++];
        return true;
    };
    unsigned char first = in[i++];
    if (first == kRunChar) {
        int count;
        if (!count_after_marker(&count)) return nullptr;
        if (count != 0) return raise_error("Orphaned RLE code at start");
    }
    out.put(first);
    while (i < len) {
        unsigned char c = in[i++];
        if (c != kRunChar) {
            if (!grow_for(out, 1)) return nullptr;
            out.put(c);
            continue;
        }
        int count;
        if (!count_after_marker(&count)) return nullptr;
        if (count == 0) {
            if (!grow_for(out, 1)) return nullptr;
            out.put(kRunChar);
            continue;
        }
        /* The count includes the byte already written. */
        if (!grow_for(out, count - 1)) return nullptr;
        unsigned char repeated = out.last();
        for (int k = 1; k < count; k++)
            out.put(repeated);
    }
    return out.to_string();
}

KvObject *binascii_crc_hqx(KvObject *, KvObject *args) {
    const unsigned char *bin;
    int len;
    int oldcrc;
    if (!parse_tuple(args, "s#i", &bin, &len, &oldcrc)) return nullptr;
    unsigned crc = (unsigned)oldcrc & 0xFFFF;
    for (int i = 0; i < len; i++)
        crc = ((crc << 8) & 0xFF00) ^ crc_table[(crc >> 8) ^ bin[i]];
    return int_from_long((int32_t)crc);
}

KvMethodDef binascii_methods[] = {
    {"a2b_uu", binascii_a2b_uu, KV_METH_VARARGS, "(ascii) -> bin. Decode a line of uuencoded data"},
    {"b2a_uu", binascii_b2a_uu, KV_METH_VARARGS, "(bin) -> ascii. Uuencode line of data"},
    {"a2b_base64", binascii_a2b_base64, KV_METH_VARARGS,
     "(ascii) -> bin. Decode a line of base64 data"},
    {"b2a_base64", binascii_b2a_base64, KV_METH_VARARGS,
     "(bin) -> ascii. Base64-code line of data"},
    {"a2b_hqx", binascii_a2b_hqx, KV_METH_VARARGS, "ascii -> bin, done. Decode .hqx coding"},
    {"b2a_hqx", binascii_b2a_hqx, KV_METH_VARARGS, "Encode .hqx data"},
    {"rlecode_hqx", binascii_rlecode_hqx, KV_METH_VARARGS, "Binhex RLE-code binary data"},
    {"rledecode_hqx", binascii_rledecode_hqx, KV_METH_VARARGS, "Decode hexbin RLE-coded string"},
    {"crc_hqx", binascii_crc_hqx, KV_METH_VARARGS,
     "(data, oldcrc) -> newcrc. Compute hqx CRC incrementally"},
    {nullptr, nullptr, 0, nullptr},
};

/* Makes an exception once and stores it in the module's dictionary. */
bool add_exception(KvObject *dict, KvObject **slot, const char *dotted, const char *name) {
    if (*slot == nullptr) {
        *slot = KvErr_NewException(dotted, nullptr, nullptr);
        if (*slot == nullptr) return false;
    }
    return dict_set_item_string(dict, name, *slot) == 0;
}

} // namespace

extern "C" void initbinascii(void) {
    build_tables();
    KvObject *module = init_module("binascii", binascii_methods, nullptr, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    kv::ObjRef doc(string_from_text("Conversion between binary data and ASCII"));
    if (!doc || dict_set_item_string(dict, "__doc__", doc.get()) != 0) return;
    if (!add_exception(dict, &binascii_error, "binascii.Error", "Error")) return;
    (void)add_exception(dict, &binascii_incomplete, "binascii.Incomplete", "Incomplete");
}
