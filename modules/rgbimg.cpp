/* The rgbimg module: SGI image files read into and written from strings of
 * 4-byte pixels (alpha, blue, green, red; file channel z lands in byte 3 - z).
 *
 * A file starts with a 512-byte big-endian header (magic 474, storage,
 * bytes per channel, dimension, xsize, ysize, zsize ...).  A verbatim file
 * then holds xsize bytes per row, all rows of channel 0, then of channel 1
 * and so on; a run-length file holds a start table and a length table of
 * ysize × zsize 32-bit entries (row y of channel z at index y + z × ysize)
 * and then the encoded rows.
 *
 * The one piece of state is the row-order flag: 0 keeps the file's row order
 * in the string (the bottom row of the picture first), nonzero reverses it.
 *
 * Nothing in a file is trusted: table and row reads are checked against what
 * the file holds, decoding never writes past the row it fills, and channels
 * past the fourth are skipped.  The file and every buffer are released on
 * every path (the Job owners below). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kavra/kavra.h"

namespace {

KvObject *rgbimg_error = nullptr;
int reverse_order = 0;

constexpr int kMagic = 474;
constexpr long kHeaderSize = 512;
constexpr int kMaxChannels = 4; /* channels a 4-byte pixel can hold */
constexpr int kMaxDimension = 65535;

KvObject *raise(const char *text) {
    KvErr_RaiseText(rgbimg_error, text);
    return nullptr;
}

/* Owners for the file and the work buffers of one call. */
struct File {
    FILE *f = nullptr;
    ~File() {
        if (f != nullptr) fclose(f);
    }
    /* Closes now, reporting whether everything buffered reached the file. */
    bool close() {
        int rc = fclose(f);
        f = nullptr;
        return rc == 0;
    }
};

template <class T> struct Buffer {
    T *p = nullptr;
    ~Buffer() { kv_free(p); }
    bool allocate(size_t count) {
        p = (T *)kv_malloc(count == 0 ? 1 : count * sizeof(T));
        if (p == nullptr) KvErr_OutOfMemory();
        return p != nullptr;
    }
};

struct Header {
    int magic, storage, bytes_per_channel, dimension, xsize, ysize, zsize;
};

/* Reads the six 16-bit header fields.  A file too short to hold them is
 * not an image file. */
bool read_header(FILE *f, Header *h) {
    unsigned char b[12];
    if (fread(b, 1, sizeof b, f) != sizeof b) {
        raise("bad magic number in image file");
        return false;
    }
    h->magic = b[0] << 8 | b[1];
    h->storage = b[2];
    h->bytes_per_channel = b[3];
    h->dimension = b[4] << 8 | b[5];
    h->xsize = b[6] << 8 | b[7];
    h->ysize = b[8] << 8 | b[9];
    h->zsize = b[10] << 8 | b[11];
    if (h->magic != kMagic) {
        raise("bad magic number in image file");
        return false;
    }
    return true;
}

/* The work buffer of one encoded row: trunc(1.05 × xsize + 10) bytes. */
size_t rle_buffer_size(int xsize) {
    return (size_t)xsize * 105 / 100 + 10;
}

bool read_exactly(FILE *f, void *p, size_t n) {
    if (n == 0 || fread(p, 1, n, f) == n) return true;
    raise("image file is truncated");
    return false;
}

uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put16(unsigned char *p, int v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* Decodes one run-length row of n bytes into every 4th byte from out,
 * xsize of them at most.  Decoding stops at the end packet, at the end of
 * the input, or when a packet's data is cut short; bytes past xsize are
 * dropped, so a bad row cannot reach past its own pixels. */
void expand_row(const unsigned char *in, size_t n, unsigned char *out, int xsize) {
    const unsigned char *end = in + n;
    int x = 0;
    while (in < end) {
        int packet = *in++;
        int count = packet & 0x7f;
        if (count == 0) return;
        if (packet & 0x80) {
            for (; count > 0; count--) {
                if (in == end) return;
                if (x < xsize) out[4 * x] = *in;
                in++;
                x++;
            }
        } else {
            if (in == end) return;
            unsigned char v = *in++;
            for (; count > 0 && x < xsize; count--)
                out[4 * x++] = v;
        }
    }
}

/* Encodes n bytes, taken from every 4th byte from in, into out (capacity
 * bytes).  Literal packets run until three equal bytes follow each other,
 * which start a repeat packet; no packet holds more than 126 bytes; the row
 * ends with 0.  The length, or -1 when the encoding does not fit. */
long compress_row(const unsigned char *in, int n, unsigned char *out, size_t capacity) {
    size_t o = 0;
    int i = 0;
    auto put = [&](int byte) {
        if (o >= capacity) return false;
        out[o++] = (unsigned char)byte;
        return true;
    };
    auto at = [&](int k) { return in[4 * k]; };
    while (i < n) {
        /* The literal stretch: up to the first of three equal bytes, and
         * always leaving the last two bytes of the row to the repeat step. */
        int start = i;
        int k = i + 2;
        while (k < n && (at(k - 2) != at(k - 1) || at(k - 1) != at(k)))
            k++;
        i = k - 2;
        int count = i - start;
        while (count > 0) {
            int todo = count > 126 ? 126 : count;
            count -= todo;
            if (!put(0x80 | todo)) return -1;
            for (; todo > 0; todo--)
                if (!put(at(start++))) return -1;
        }
        if (i >= n) break;
        /* The repeat stretch: the byte at i and every equal one after it. */
        unsigned char v = at(i);
        start = i;
        while (i < n && at(i) == v)
            i++;
        count = i - start;
        while (count > 0) {
            int todo = count > 126 ? 126 : count;
            count -= todo;
            if (!put(todo) || !put(v)) return -1;
        }
    }
    if (!put(0)) return -1;
    return (long)o;
}

/* Size of the file behind f, or -1 when it cannot be told. */
long file_size(FILE *f) {
    long here = ftell(f);
    if (here < 0 || fseek(f, 0, SEEK_END) != 0) return -1;
    long size = ftell(f);
    if (fseek(f, here, SEEK_SET) != 0) return -1;
    return size;
}

KvObject *rgbimg_sizeofimage(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_args_old(args, "s", &name)) return nullptr;
    File file;
    file.f = fopen(name, "rb");
    if (file.f == nullptr) return raise("can't open image file");
    Header h;
    if (!read_header(file.f, &h)) return nullptr;
    return Kv_BuildValue("(ii)", h.xsize, h.ysize);
}

/* Row y of the file is this row of the string. */
int string_row(int y, int ysize) {
    return reverse_order ? ysize - 1 - y : y;
}

bool read_verbatim(FILE *f, const Header &h, unsigned char *pixels) {
    if (fseek(f, kHeaderSize, SEEK_SET) != 0) {
        raise("image file is truncated");
        return false;
    }
    Buffer<unsigned char> row;
    if (!row.allocate((size_t)h.xsize)) return false;
    int channels = h.zsize < kMaxChannels ? h.zsize : kMaxChannels;
    for (int z = 0; z < channels; z++) {
        for (int y = 0; y < h.ysize; y++) {
            if (!read_exactly(f, row.p, (size_t)h.xsize)) return false;
            unsigned char *out = pixels + (size_t)string_row(y, h.ysize) * h.xsize * 4 + 3 - z;
            for (int x = 0; x < h.xsize; x++)
                out[4 * x] = row.p[x];
        }
    }
    return true;
}

bool read_rle(FILE *f, const Header &h, unsigned char *pixels) {
    size_t rows = (size_t)h.ysize * (size_t)h.zsize;
    /* Both tables must be in the file before they are given memory. */
    long size = file_size(f);
    if (size < 0 || (uint64_t)size < (uint64_t)kHeaderSize + 8 * (uint64_t)rows) {
        raise("image file is truncated");
        return false;
    }
    Buffer<unsigned char> tables;
    if (!tables.allocate(8 * rows)) return false;
    if (fseek(f, kHeaderSize, SEEK_SET) != 0 || !read_exactly(f, tables.p, 8 * rows)) return false;
    Buffer<uint32_t> start, length;
    if (!start.allocate(rows) || !length.allocate(rows)) return false;
    bool ascending = true;
    for (size_t i = 0; i < rows; i++) {
        start.p[i] = get32(tables.p + 4 * i);
        length.p[i] = get32(tables.p + 4 * (rows + i));
        if (i > 0 && start.p[i] < start.p[i - 1]) ascending = false;
    }
    size_t capacity = rle_buffer_size(h.xsize);
    Buffer<unsigned char> rle;
    if (!rle.allocate(capacity)) return false;
    int channels = h.zsize < kMaxChannels ? h.zsize : kMaxChannels;
    /* With ascending starts the rows are taken in file order, channel by
     * channel; otherwise row by row.  Either way a row is reached by seeking
     * unless the file already stands at its start. */
    uint64_t position = (uint64_t)kHeaderSize + 8 * (uint64_t)rows;
    auto one_row = [&](int y, int z) {
        size_t i = (size_t)y + (size_t)z * h.ysize;
        if (length.p[i] > capacity) {
            raise("rlebuf is too small");
            return false;
        }
        if (start.p[i] != position) {
            if (start.p[i] > (uint64_t)size || fseek(f, (long)start.p[i], SEEK_SET) != 0) {
                raise("image file is truncated");
                return false;
            }
        }
        if (!read_exactly(f, rle.p, length.p[i])) return false;
        position = (uint64_t)start.p[i] + length.p[i];
        unsigned char *out = pixels + (size_t)string_row(y, h.ysize) * h.xsize * 4 + 3 - z;
        expand_row(rle.p, length.p[i], out, h.xsize);
        return true;
    };
    if (ascending) {
        for (int z = 0; z < channels; z++)
            for (int y = 0; y < h.ysize; y++)
                if (!one_row(y, z)) return false;
    } else {
        for (int y = 0; y < h.ysize; y++)
            for (int z = 0; z < channels; z++)
                if (!one_row(y, z)) return false;
    }
    return true;
}

KvObject *rgbimg_longimagedata(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_args_old(args, "s", &name)) return nullptr;
    File file;
    file.f = fopen(name, "rb");
    if (file.f == nullptr) return raise("can't open image file");
    Header h;
    if (!read_header(file.f, &h)) return nullptr;
    if (h.bytes_per_channel != 1) return raise("image must have 1 byte per pix chan");
    int64_t total = (int64_t)h.xsize * h.ysize * 4;
    if (total > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvObject *result = string_from_size(nullptr, (int)total);
    if (result == nullptr || total == 0) return result;
    unsigned char *pixels = (unsigned char *)KV_STRING_TEXT(result);
    memset(pixels, 0, (size_t)total);
    bool ok = h.storage == 1 ? read_rle(file.f, h, pixels) : read_verbatim(file.f, h, pixels);
    if (!ok) {
        KV_DECREF(result);
        return nullptr;
    }
    if (h.zsize < 3) {
        for (int64_t i = 0; i < total; i += 4) {
            pixels[i + 1] = pixels[i + 2] = pixels[i + 3];
            pixels[i] = 0xff;
        }
    } else if (h.zsize == 3) {
        for (int64_t i = 0; i < total; i += 4)
            pixels[i] = 0xff;
    }
    return result;
}

KvObject *rgbimg_longstoimage(KvObject *, KvObject *args) {
    const unsigned char *data;
    int len, xsize, ysize, zsize;
    const char *name;
    if (!parse_args_old(args, "(s#iiis)", &data, &len, &xsize, &ysize, &zsize, &name))
        return nullptr;
    /* The header holds 16-bit sizes and a pixel holds four channels; the
     * string must hold exactly the pixels the sizes describe. */
    if (xsize < 0 || xsize > kMaxDimension || ysize < 0 || ysize > kMaxDimension || zsize < 0 ||
        zsize > kMaxChannels)
        return raise("image size out of range");
    if ((int64_t)xsize * ysize * 4 != len) return raise("String has incorrect length");
    File file;
    file.f = fopen(name, "wb");
    if (file.f == nullptr) return raise("can't open output file");
    size_t rows = (size_t)ysize * (size_t)zsize;
    size_t capacity = rle_buffer_size(xsize);
    Buffer<unsigned char> tables, rle, grey;
    if (!tables.allocate(8 * rows) || !rle.allocate(capacity) || !grey.allocate(4 * (size_t)xsize))
        return nullptr;

    unsigned char header[kHeaderSize];
    memset(header, 0, sizeof header);
    put16(header, kMagic);
    header[2] = 1; /* run-length encoded */
    header[3] = 1; /* one byte per channel */
    put16(header + 4, zsize == 1 ? 2 : 3);
    put16(header + 6, xsize);
    put16(header + 8, ysize);
    put16(header + 10, zsize);
    put32(header + 12, 0);
    put32(header + 16, 255);
    memcpy(header + 24, "no name", 8);
    /* The tables are written as zeros first and filled in at the end. */
    memset(tables.p, 0, 8 * rows);
    if (fwrite(header, 1, sizeof header, file.f) != sizeof header ||
        (rows > 0 && fwrite(tables.p, 1, 8 * rows, file.f) != 8 * rows))
        return raise("not enough space for image");

    uint32_t position = (uint32_t)(kHeaderSize + 8 * rows);
    size_t row_bytes = (size_t)xsize * 4;
    for (int y = 0; y < ysize; y++) {
        const unsigned char *row = data + (size_t)(reverse_order ? ysize - 1 - y : y) * row_bytes;
        if (zsize == 1) {
            /* One channel: the grey value goes where red is taken from. */
            for (int x = 0; x < xsize; x++) {
                const unsigned char *px = row + 4 * x;
                grey.p[4 * x + 3] = (unsigned char)((79 * px[3] + 156 * px[2] + 21 * px[1]) >> 8);
            }
            row = grey.p;
        }
        for (int z = 0; z < zsize; z++) {
            long n = compress_row(row + 3 - z, xsize, rle.p, capacity);
            if (n < 0) return raise("rlebuf is too small");
            if (fwrite(rle.p, 1, (size_t)n, file.f) != (size_t)n)
                return raise("not enough space for image");
            size_t i = (size_t)y + (size_t)z * ysize;
            put32(tables.p + 4 * i, position);
            put32(tables.p + 4 * (rows + i), (uint32_t)n);
            position += (uint32_t)n;
        }
    }
    if (fseek(file.f, kHeaderSize, SEEK_SET) != 0 ||
        (rows > 0 && fwrite(tables.p, 1, 8 * rows, file.f) != 8 * rows) || !file.close())
        return raise("not enough space for image");
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *rgbimg_ttob(KvObject *, KvObject *args) {
    int flag;
    if (!parse_args_old(args, "i", &flag)) return nullptr;
    int previous = reverse_order;
    reverse_order = flag;
    return int_from_long(previous);
}

KvMethodDef rgbimg_methods[] = {
    {"sizeofimage", rgbimg_sizeofimage, 0, nullptr},
    {"longimagedata", rgbimg_longimagedata, 0, nullptr},
    {"longstoimage", rgbimg_longstoimage, 0, nullptr},
    {"ttob", rgbimg_ttob, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" void initrgbimg(void) {
    KvObject *module = init_module("rgbimg", rgbimg_methods, nullptr, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    /* Made once and kept for the life of the process. */
    if (rgbimg_error == nullptr) {
        rgbimg_error = KvErr_NewException("rgbimg.error", nullptr, nullptr);
        if (rgbimg_error == nullptr) return;
    }
    (void)dict_set_item_string(dict, "error", rgbimg_error);
}
