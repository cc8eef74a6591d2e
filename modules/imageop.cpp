/* The imageop module: conversions between raw pixel formats held in strings.
 *
 * An image is a string of rows, one after the other, with no padding between
 * rows.  grey and rgb8 pixels are one byte; rgb pixels are four bytes, a
 * little-endian value with red in byte 0, green in byte 1 and blue in byte 2
 * (byte 3 unused); grey4, grey2 and mono pack 4, 2 and 1 bits per pixel,
 * first pixel in the highest bits, the last byte padded with zero bits.
 *
 * Every function checks that the string's length matches the dimensions it
 * is given before it touches a pixel, so every index below stays inside the
 * input.  Sizes are worked out in 64 bits, so no product of two ints wraps;
 * a negative width or height matches no string.  Every function returns a
 * new string and keeps no state. */
#include <stdint.h>
#include <string.h>

#include "kavra/kavra.h"

namespace {

KvObject *imageop_error = nullptr;

KvObject *raise(const char *text) {
    KvErr_RaiseText(imageop_error, text);
    return nullptr;
}

/* width × height, or -1 when either is negative. */
int64_t pixel_count(int width, int height) {
    if (width < 0 || height < 0) return -1;
    return (int64_t)width * (int64_t)height;
}

/* Checks that a string of len bytes holds `pixels` pixels of which `per`
 * fit in one byte (per > 0) or that take -per bytes each (per < 0). */
bool length_matches(int len, int64_t pixels, int per) {
    bool ok;
    if (pixels < 0)
        ok = false;
    else if (per > 0)
        ok = (pixels + per - 1) / per == len;
    else
        ok = pixels * -per == len;
    if (!ok) raise("String has incorrect length");
    return ok;
}

/* A new string of n bytes, all zero, or null with the error set (a string
 * longer than the limit is the out-of-memory error). */
KvObject *new_image(int64_t n) {
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvObject *s = string_from_size(nullptr, (int)n);
    if (s != nullptr && n > 0) memset(KV_STRING_TEXT(s), 0, (size_t)n);
    return s;
}

unsigned char *bytes_of(KvObject *s) {
    return (unsigned char *)KV_STRING_TEXT(s);
}

bool size_is_124(int size) {
    if (size == 1 || size == 2 || size == 4) return true;
    raise("Size should be 1, 2 or 4");
    return false;
}

KvObject *imageop_crop(KvObject *, KvObject *args) {
    const char *image;
    int len, size, width, height, x0, y0, x1, y1;
    if (!parse_args_old(args, "(s#iiiiiii)", &image, &len, &size, &width, &height, &x0, &y0, &x1,
                        &y1))
        return nullptr;
    if (!size_is_124(size)) return nullptr;
    if (!length_matches(len, pixel_count(width, height), -size)) return nullptr;
    int64_t xstep = x1 < x0 ? -1 : 1;
    int64_t ystep = y1 < y0 ? -1 : 1;
    int64_t columns = ((int64_t)x1 - x0) * xstep + 1;
    int64_t rows = ((int64_t)y1 - y0) * ystep + 1;
    /* Both counts are at least 1; a product past the limit is refused
     * before it can wrap. */
    if (columns > KV_INDEX_MAX || rows > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvObject *result = new_image(columns * rows * size);
    if (result == nullptr) return nullptr;
    const unsigned char *in = (const unsigned char *)image;
    unsigned char *out = bytes_of(result);
    for (int64_t j = 0, y = y0; j < rows; j++, y += ystep) {
        for (int64_t i = 0, x = x0; i < columns; i++, x += xstep) {
            /* A position outside the image stays a zero pixel. */
            if (x >= 0 && x < width && y >= 0 && y < height)
                memcpy(out, in + (y * width + x) * size, (size_t)size);
            out += size;
        }
    }
    return result;
}

KvObject *imageop_scale(KvObject *, KvObject *args) {
    const char *image;
    int len, size, width, height, newwidth, newheight;
    if (!parse_args_old(args, "(s#iiiii)", &image, &len, &size, &width, &height, &newwidth,
                        &newheight))
        return nullptr;
    if (!size_is_124(size)) return nullptr;
    if (!length_matches(len, pixel_count(width, height), -size)) return nullptr;
    /* A negative new size is an image without pixels. */
    int64_t nw = newwidth < 0 ? 0 : newwidth;
    int64_t nh = newheight < 0 ? 0 : newheight;
    if (nw > KV_INDEX_MAX || nh > KV_INDEX_MAX) {
        if (nw != 0 && nh != 0) return KvErr_OutOfMemory();
    }
    KvObject *result = new_image(nw * nh * size);
    if (result == nullptr) return nullptr;
    const unsigned char *in = (const unsigned char *)image;
    unsigned char *out = bytes_of(result);
    /* An image without pixels scales to zero pixels. */
    if (len == 0) return result;
    for (int64_t y = 0; y < nh; y++) {
        int64_t iy = y * height / nh;
        for (int64_t x = 0; x < nw; x++) {
            int64_t ix = x * width / nw;
            memcpy(out, in + (iy * width + ix) * size, (size_t)size);
            out += size;
        }
    }
    return result;
}

KvObject *imageop_tovideo(KvObject *, KvObject *args) {
    const char *image;
    int len, size, width, height;
    if (!parse_args_old(args, "(s#iii)", &image, &len, &size, &width, &height)) return nullptr;
    if (size != 1 && size != 4) return raise("Size should be 1 or 4");
    if (!length_matches(len, pixel_count(width, height), -size)) return nullptr;
    KvObject *result = new_image(len);
    if (result == nullptr || len == 0) return result;
    const unsigned char *in = (const unsigned char *)image;
    unsigned char *out = bytes_of(result);
    size_t row = (size_t)width * (size_t)size;
    memcpy(out, in, row);
    for (size_t i = row; i < (size_t)len; i += (size_t)size) {
        if (size == 1) {
            out[i] = (unsigned char)((in[i] + in[i - row]) >> 1);
        } else {
            out[i] = 0;
            for (size_t k = 1; k < 4; k++)
                out[i + k] = (unsigned char)((in[i + k] + in[i + k - row]) >> 1);
        }
    }
    return result;
}

/* The functions that take (image, width, height) and map one format onto
 * another: the input takes `in_per` as in length_matches, the output holds
 * `out_per` the same way. */
struct Plain {
    const unsigned char *in;
    int64_t n;
    unsigned char *out;
    KvObject *result;
};

bool open_plain(KvObject *args, const char *format, int in_per, int out_per, Plain *p,
                int *extra0 = nullptr, int *extra1 = nullptr) {
    const char *image;
    int len, width, height;
    bool ok;
    if (extra1 != nullptr)
        ok = parse_args_old(args, format, &image, &len, &width, &height, extra0, extra1);
    else if (extra0 != nullptr)
        ok = parse_args_old(args, format, &image, &len, &width, &height, extra0);
    else
        ok = parse_args_old(args, format, &image, &len, &width, &height);
    if (!ok) return false;
    int64_t n = pixel_count(width, height);
    if (!length_matches(len, n, in_per)) return false;
    int64_t out_len = out_per > 0 ? (n + out_per - 1) / out_per : n * -out_per;
    p->result = new_image(out_len);
    if (p->result == nullptr) return false;
    p->in = (const unsigned char *)image;
    p->n = n;
    p->out = bytes_of(p->result);
    return true;
}

KvObject *imageop_grey2mono(KvObject *, KvObject *args) {
    Plain p;
    int threshold;
    if (!open_plain(args, "(s#iii)", -1, 8, &p, &threshold)) return nullptr;
    for (int64_t i = 0; i < p.n; i++)
        if ((int)p.in[i] > threshold) p.out[i >> 3] |= (unsigned char)(0x80 >> (i & 7));
    return p.result;
}

KvObject *imageop_grey2grey4(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -1, 2, &p)) return nullptr;
    for (int64_t i = 0; i < p.n; i++)
        p.out[i >> 1] |= (unsigned char)((p.in[i] >> 4) << (4 - 4 * (i & 1)));
    return p.result;
}

KvObject *imageop_grey2grey2(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -1, 4, &p)) return nullptr;
    for (int64_t i = 0; i < p.n; i++)
        p.out[i >> 2] |= (unsigned char)((p.in[i] >> 6) << (6 - 2 * (i & 3)));
    return p.result;
}

KvObject *imageop_dither2mono(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -1, 8, &p)) return nullptr;
    /* The sum stays below 256 between pixels, so it never needs more than
     * one subtraction. */
    int sum = 0;
    for (int64_t i = 0; i < p.n; i++) {
        sum += p.in[i];
        if (sum >= 256) {
            sum -= 256;
            p.out[i >> 3] |= (unsigned char)(0x80 >> (i & 7));
        }
    }
    return p.result;
}

KvObject *imageop_dither2grey2(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -1, 4, &p)) return nullptr;
    /* After the subtraction the sum is below 128, so it stays below 384 and
     * the two bits taken cover all it holds above bit 6. */
    int sum = 0;
    for (int64_t i = 0; i < p.n; i++) {
        sum += p.in[i];
        int taken = sum & 0x180;
        sum -= taken;
        p.out[i >> 2] |= (unsigned char)((taken >> 7) << (6 - 2 * (i & 3)));
    }
    return p.result;
}

KvObject *imageop_mono2grey(KvObject *, KvObject *args) {
    Plain p;
    int value0, value1;
    if (!open_plain(args, "(s#iiii)", 8, -1, &p, &value0, &value1)) return nullptr;
    for (int64_t i = 0; i < p.n; i++)
        p.out[i] = (unsigned char)((p.in[i >> 3] & (0x80 >> (i & 7))) ? value1 : value0);
    return p.result;
}

KvObject *imageop_grey22grey(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", 4, -1, &p)) return nullptr;
    for (int64_t i = 0; i < p.n; i++)
        p.out[i] = (unsigned char)(((p.in[i >> 2] >> (6 - 2 * (i & 3))) & 3) * 85);
    return p.result;
}

KvObject *imageop_grey42grey(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", 2, -1, &p)) return nullptr;
    for (int64_t i = 0; i < p.n; i++)
        p.out[i] = (unsigned char)(((p.in[i >> 1] >> (4 - 4 * (i & 1))) & 15) * 17);
    return p.result;
}

KvObject *imageop_rgb2rgb8(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -4, -1, &p)) return nullptr;
    for (int64_t i = 0; i < p.n; i++) {
        const unsigned char *px = p.in + 4 * i;
        /* trunc(v × k/255 + 1/2) in exact integer arithmetic: no value sits
         * on a half, so this is the rounded quotient. */
        int r = (14 * px[0] + 255) / 510;
        int g = (14 * px[1] + 255) / 510;
        int b = (6 * px[2] + 255) / 510;
        p.out[i] = (unsigned char)(r * 32 + b * 8 + g);
    }
    return p.result;
}

KvObject *imageop_rgb82rgb(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -1, -4, &p)) return nullptr;
    /* Each field is widened by repeating its bits from the top down, so 0
     * stays 0 and the largest value of the field becomes 255. */
    for (int64_t i = 0; i < p.n; i++) {
        int v = p.in[i];
        int r = (v >> 5) & 7;
        int b = (v >> 3) & 3;
        int g = v & 7;
        unsigned char *px = p.out + 4 * i;
        px[0] = (unsigned char)((r << 5) | (r << 2) | (r >> 1));
        px[1] = (unsigned char)((g << 5) | (g << 2) | (g >> 1));
        px[2] = (unsigned char)((b << 6) | (b << 4) | (b << 2) | b);
        px[3] = 0;
    }
    return p.result;
}

KvObject *imageop_rgb2grey(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -4, -1, &p)) return nullptr;
    for (int64_t i = 0; i < p.n; i++) {
        const unsigned char *px = p.in + 4 * i;
        /* trunc(0.30 r + 0.59 g + 0.11 b), exactly. */
        int v = (30 * px[0] + 59 * px[1] + 11 * px[2]) / 100;
        p.out[i] = (unsigned char)(v > 255 ? 255 : v);
    }
    return p.result;
}

KvObject *imageop_grey2rgb(KvObject *, KvObject *args) {
    Plain p;
    if (!open_plain(args, "(s#ii)", -1, -4, &p)) return nullptr;
    for (int64_t i = 0; i < p.n; i++) {
        unsigned char *px = p.out + 4 * i;
        px[0] = px[1] = px[2] = p.in[i];
        px[3] = 0;
    }
    return p.result;
}

KvMethodDef imageop_methods[] = {
    {"crop", imageop_crop, 0, nullptr},
    {"scale", imageop_scale, 0, nullptr},
    {"grey2mono", imageop_grey2mono, 0, nullptr},
    {"grey2grey2", imageop_grey2grey2, 0, nullptr},
    {"grey2grey4", imageop_grey2grey4, 0, nullptr},
    {"dither2mono", imageop_dither2mono, 0, nullptr},
    {"dither2grey2", imageop_dither2grey2, 0, nullptr},
    {"mono2grey", imageop_mono2grey, 0, nullptr},
    {"grey22grey", imageop_grey22grey, 0, nullptr},
    {"grey42grey", imageop_grey42grey, 0, nullptr},
    {"tovideo", imageop_tovideo, 0, nullptr},
    {"rgb2rgb8", imageop_rgb2rgb8, 0, nullptr},
    {"rgb82rgb", imageop_rgb82rgb, 0, nullptr},
    {"rgb2grey", imageop_rgb2grey, 0, nullptr},
    {"grey2rgb", imageop_grey2rgb, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" void initimageop(void) {
    KvObject *module = init_module("imageop", imageop_methods, nullptr, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    /* The exception is made once and kept for the life of the process, so a
     * module made again raises the same class. */
    if (imageop_error == nullptr) {
        imageop_error = KvErr_NewException("imageop.error", nullptr, nullptr);
        if (imageop_error == nullptr) return;
    }
    (void)dict_set_item_string(dict, "error", imageop_error);
}
