/* The audioop module: arithmetic on sound fragments.  A fragment is a string
 * of signed little-endian samples of 1, 2 or 4 bytes, channels interleaved.
 *
 * Every function works on the whole samples of its fragment only (a trailing
 * partial sample is never read); a result that keeps the fragment's length
 * has its trailing partial sample bytes zero.  Samples are read into int32_t
 * and every sum, difference and product that could leave 32 bits is done in
 * int64_t or double, so no input overflows.  Results are built in a fresh
 * string whose size is computed (in 64 bits) before any byte is written; a
 * size beyond the longest string is MemoryError.  The only state is what the
 * caller passes back in: (predicted value, step index) for ADPCM and
 * (d, per-channel (previous, current) pairs) for rate conversion. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

// Exception class for bad sizes, lengths, indexes and rates. It stays null until initaudioop
// creates it, and raise_error and the argument checks below use it from then on.
KvObject *audioop_error = nullptr;

/* IMA ADPCM: index adjustment per 4-bit code and the 89 step sizes. */
const int kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Indexed by the step index that the ADPCM coder and decoder carry from sample to sample. After
// each 4-bit code kIndexTable moves that index: codes with the 4 bit set climb by 2 to 8 entries,
// the others drop by one. A larger step follows loud changes, a smaller one gives finer detail.
const int kStepTable[] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Derived from the table so that clamp_index and adpcm_state, which keep each index in
// 0..kStepCount - 1, follow the array itself.
constexpr int kStepCount = (int)(sizeof(kStepTable) / sizeof(kStepTable[0]));
static_assert(kStepCount == 89, "the IMA step table has 89 entries");

/* G.711 mu-law decoding: byte -> 16-bit value. */
const int16_t kUlawTable[256] = {
    -32124, -31100, -30076, -29052, -28028, -27004, -25980, -24956, -23932, -22908, -21884,
    -20860, -19836, -18812, -17788, -16764, -15996, -15484, -14972, -14460, -13948, -13436,
    -12924, -12412, -11900, -11388, -10876, -10364, -9852,  -9340,  -8828,  -8316,  -7932,
    -7676,  -7420,  -7164,  -6908,  -6652,  -6396,  -6140,  -5884,  -5628,  -5372,  -5116,
    -4860,  -4604,  -4348,  -4092,  -3900,  -3772,  -3644,  -3516,  -3388,  -3260,  -3132,
    -3004,  -2876,  -2748,  -2620,  -2492,  -2364,  -2236,  -2108,  -1980,  -1884,  -1820,
    -1756,  -1692,  -1628,  -1564,  -1500,  -1436,  -1372,  -1308,  -1244,  -1180,  -1116,
    -1052,  -988,   -924,   -876,   -844,   -812,   -780,   -748,   -716,   -684,   -652,
    -620,   -588,   -556,   -524,   -492,   -460,   -428,   -396,   -372,   -356,   -340,
    -324,   -308,   -292,   -276,   -260,   -244,   -228,   -212,   -196,   -180,   -164,
    -148,   -132,   -120,   -112,   -104,   -96,    -88,    -80,    -72,    -64,    -56,
    -48,    -40,    -32,    -24,    -16,    -8,     0,      32124,  31100,  30076,  29052,
    28028,  27004,  25980,  24956,  23932,  22908,  21884,  20860,  19836,  18812,  17788,
    16764,  15996,  15484,  14972,  14460,  13948,  13436,  12924,  12412,  11900,  11388,
    10876,  10364,  9852,   9340,   8828,   8316,   7932,   7676,   7420,   7164,   6908,
    6652,   6396,   6140,   5884,   5628,   5372,   5116,   4860,   4604,   4348,   4092,
    3900,   3772,   3644,   3516,   3388,   3260,   3132,   3004,   2876,   2748,   2620,
    2492,   2364,   2236,   2108,   1980,   1884,   1820,   1756,   1692,   1628,   1564,
    1500,   1436,   1372,   1308,   1244,   1180,   1116,   1052,   988,    924,    876,
    844,    812,    780,    748,    716,    684,    652,    620,    588,    556,    524,
    492,    460,    428,    396,    372,    356,    340,    324,    308,    292,    276,
    260,    244,    228,    212,    196,    180,    164,    148,    132,    120,    112,
    104,    96,     88,     80,     72,     64,     56,     48,     40,     32,     24,
    16,     8,      0};

// Chosen with the bias: 32635 + 132 = 32767, so a clipped and biased magnitude still fits 15 bits
// and its top bit is at most 0x4000, the highest segment that ulaw_encode tests.
constexpr int kUlawClip = 32635;
// Being above 0x80, the bias guarantees that even a zero sample has a bit set at 0x80 or higher,
// so the segment search in ulaw_encode has a bit to find.
constexpr int kUlawBias = 132;

// Returns null so that a caller can raise and leave in one statement: return raise_error(...).
KvObject *raise_error(const char *text) {
    KvErr_RaiseText(audioop_error, text);
    return nullptr;
}

// Must pass before any division by size: the callers compute len / size, and a size of zero would
// divide by zero. On false the exception is already set.
bool check_size(int size) {
    if (size == 1 || size == 2 || size == 4) return true;
    KvErr_RaiseText(audioop_error, "Size should be 1, 2 or 4");
    return false;
}

/* The largest magnitude a sample of the size may be clipped to. */
int32_t clip_limit(int size) {
    // The negative limit is the negation of this value, so clipped results are symmetric: at size
    // 2 they span -32767..32767 and -32768 is not produced by clipping.
    return size == 1 ? 127 : size == 2 ? 32767 : 2147483647;
}

/* Sample i of the fragment (whole samples only). */
inline int32_t get_sample(const unsigned char *p, int i, int size) {
    // Widening before the multiplication keeps the byte offset out of int arithmetic.
    p += (size_t)i * (size_t)size;
    if (size == 1) return (int8_t)p[0];
    // The cast through int16_t extends the sign: bytes FF FF join to 65535 and come out as -1.
    if (size == 2) return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
    // Each byte is made unsigned 32-bit before shifting, because a top byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                     ((uint32_t)p[3] << 24));
}

/* Stores v at sample i, kept to the sample's width (wrapping). */
inline void put_sample(unsigned char *p, int i, int size, int32_t v) {
    p += (size_t)i * (size_t)size;
    // Shifts are done on the unsigned copy, and bytes above the width are dropped. At size 1 the
    // value 128 is stored as 0x80 and reads back as -128, so callers that want saturation must
    // clip first.
    uint32_t u = (uint32_t)v;
    p[0] = (unsigned char)u;
    if (size >= 2) p[1] = (unsigned char)(u >> 8);
    if (size == 4) {
        p[2] = (unsigned char)(u >> 16);
        p[3] = (unsigned char)(u >> 24);
    }
}

/* Sample i on the 16-bit scale. */
inline int32_t get_16(const unsigned char *p, int i, int size) {
    int32_t s = get_sample(p, i, size);
    // A multiplication rather than a shift, as the sample may be negative: -128 becomes -32768 and
    // 127 becomes 32512.
    if (size == 1) return s * 256;
    if (size == 2) return s;
    // Keeps the upper half of a 4-byte sample and drops its low 16 bits, so 0x12345678 becomes
    // 0x1234.
    return s >> 16;
}

/* Writes a 16-bit-scale value at the size (wrapping outside 16 bits). */
inline void put_16(unsigned char *p, int i, int size, int32_t v) {
    // The inverse scaling of get_16. Size 1 keeps the high byte, size 4 puts the value in the
    // upper half with zero low bits; the shift goes through uint32_t because v may be negative.
    if (size == 1)
        put_sample(p, i, 1, v >> 8);
    else if (size == 2)
        put_sample(p, i, 2, v);
    else
        put_sample(p, i, 4, (int32_t)((uint32_t)v << 16));
}

/* x clipped to [-limit, limit] and truncated towards zero; NaN is 0. */
inline int32_t clip_double(double x, int32_t limit) {
    // NaN is the only value unequal to itself. It has to be caught first, since both comparisons
    // below are false for it and converting NaN to an integer is undefined.
    if (x != x) return 0;
    if (x > (double)limit) return limit;
    if (x < -(double)limit) return -limit;
    // The value now lies within [-limit, limit], so the conversion is defined. It drops the
    // fraction: 2.9 gives 2 and -2.9 gives -2.
    return (int32_t)x;
}

/* A fresh string of n bytes (n computed in 64 bits), all zero, or null with
 * MemoryError when n exceeds the longest string. */
KvObject *new_fragment(int64_t n) {
    // The test comes before the cast to int below, which would otherwise cut a large 64-bit size
    // down to a wrong small one.
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvObject *s = string_from_size(nullptr, (int)n);
    // Callers write whole samples only; this fill is what makes the leftover bytes of a trailing
    // partial sample zero.
    if (s != nullptr && n > 0) memset(KV_STRING_TEXT(s), 0, (size_t)n);
    return s;
}

inline unsigned char *bytes_of(KvObject *s) {
    return (unsigned char *)KV_STRING_TEXT(s);
}

/* An integer result; one beyond the int range (magnitudes of 4-byte samples
 * reach 2**31 and their peak-to-peak values 2**32 - 1) is a long. */
KvObject *int_result(int64_t v) {
    // Both outcomes are exact: the values passed here stay within about 2**32, far below the 2**53
    // up to which a double holds each integer.
    if (v >= INT32_MIN && v <= INT32_MAX) return int_from_long((int32_t)v);
    return long_from_double((double)v);
}

/* Parses "(s#i)" and checks the size. */
bool fragment_and_size(KvObject *args, const unsigned char **p, int *len, int *size) {
    const char *cp;
    // The outputs may be used only when the function returns true; on false an exception is
    // pending and the caller just returns null.
    if (!parse_args_old(args, "(s#i)", &cp, len, size)) return false;
    *p = (const unsigned char *)cp;
    return check_size(*size);
}

KvObject *audioop_getsample(KvObject *, KvObject *args) {
    const char *cp;
    int len, size, index;
    if (!parse_args_old(args, "(s#ii)", &cp, &len, &size, &index)) return nullptr;
    if (!check_size(size)) return nullptr;
    // The size was checked first, so the division is defined. A trailing partial sample has no
    // index: with 5 bytes of size 2 only 0 and 1 are accepted.
    if (index < 0 || index >= len / size) return raise_error("Index out of range");
    return int_from_long(get_sample((const unsigned char *)cp, index, size));
}

KvObject *audioop_max(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int n = len / size;
    int64_t best = 0;
    for (int i = 0; i < n; i++) {
        // Widened before the sign change, because -2147483648 has no positive counterpart in 32
        // bits. That magnitude then leaves through int_result as a long. An empty fragment gives
        // 0.
        int64_t v = get_sample(p, i, size);
        if (v < 0) v = -v;
        if (v > best) best = v;
    }
    return int_result(best);
}

KvObject *audioop_minmax(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int n = len / size;
    // The start values lie at opposite ends so that the first samples replace them. An empty
    // fragment returns them as they are: (2147483647, -2147483647).
    int32_t lo = 2147483647, hi = -2147483647;
    for (int i = 0; i < n; i++) {
        int32_t v = get_sample(p, i, size);
        if (v > hi) hi = v;
        if (v < lo) lo = v;
    }
    return Kv_BuildValue("(ii)", (int)lo, (int)hi);
}

KvObject *audioop_avg(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int n = len / size;
    // Guards the division below; an empty fragment averages to 0.
    if (n == 0) return int_from_long(0);
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += get_sample(p, i, size);
    // The mean lies between the smallest and largest sample, so it fits 32 bits. The cast
    // truncates towards zero: samples -1 and -2 average -1.5 and give -1.
    return int_from_long((int32_t)(sum / n));
}

KvObject *audioop_rms(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int n = len / size;
    if (n == 0) return int_from_long(0);
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        double v = get_sample(p, i, size);
        sum += v * v;
    }
    // The root can reach 2**31 when the 4-byte samples are all -2147483648, which is why it goes
    // through int_result rather than straight to an int. The fraction is dropped.
    return int_result((int64_t)sqrt(sum / n));
}

/* Walks the extremes of the fragment; the peak-to-peak values go to max and
 * sum, their number to count. */
void peak_to_peak(const unsigned char *p, int n, int size, int64_t *max, double *sum,
                  int *count) {
    *max = 0;
    *sum = 0.0;
    *count = 0;
    // A slope needs two samples; with fewer, all three results stay 0.
    if (n < 2) return;
    int64_t prev = get_sample(p, 0, size);
    // Seeding with the first slope means that i = 1 compares this slope with itself and finds no
    // turn. The subtraction is 64-bit because two 4-byte samples can differ by 2**32 - 1.
    int64_t prevdiff = (int64_t)get_sample(p, 1, size) - prev;
    bool have_extreme = false;
    int64_t extreme = 0;
    for (int i = 1; i < n; i++) {
        int64_t v = get_sample(p, i, size);
        int64_t diff = v - prev;
        // A change of slope sign makes the previous sample an extreme. The first and last samples
        // never count as one. For 0, 10, 4, 8 the turns are at 10 and 4, giving a single
        // peak-to-peak value of 6.
        if ((diff < 0 && prevdiff > 0) || (diff > 0 && prevdiff < 0)) {
            // The first extreme has no partner yet, so it is only remembered; each later one is
            // measured against the extreme just before it. The count is therefore one less than
            // the number of turns.
            if (have_extreme) {
                int64_t pp = prev - extreme;
                if (pp < 0) pp = -pp;
                if (pp > *max) *max = pp;
                *sum += (double)pp;
                (*count)++;
            }
            have_extreme = true;
            extreme = prev;
        }
        prev = v;
        // A flat stretch keeps the last real direction, so a plateau still counts as one extreme:
        // in 0, 10, 10, 4 the turn is found at 4, with 10 as the extreme.
        if (diff != 0) prevdiff = diff;
    }
}

KvObject *audioop_maxpp(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int64_t max;
    double sum;
    int count;
    peak_to_peak(p, len / size, size, &max, &sum, &count);
    return int_result(max);
}

KvObject *audioop_avgpp(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int64_t max;
    double sum;
    int count;
    peak_to_peak(p, len / size, size, &max, &sum, &count);
    // Fewer than two turns leave no peak-to-peak value, and the average is then 0 instead of a
    // division by zero.
    if (count == 0) return int_from_long(0);
    return int_result((int64_t)(sum / count));
}

/* Parses two 16-bit fragments "(s#s#)"; both lengths must be even. */
bool two_16bit(KvObject *args, const unsigned char **a, int *la, const unsigned char **b,
               int *lb) {
    const char *ca, *cb;
    if (!parse_args_old(args, "(s#s#)", &ca, la, &cb, lb)) return false;
    // Lengths are tested in bytes here and halved below, so callers get both lengths as counts of
    // 16-bit samples.
    if ((*la & 1) || (*lb & 1)) {
        KvErr_RaiseText(audioop_error, "Strings should be even-sized");
        return false;
    }
    *a = (const unsigned char *)ca;
    *b = (const unsigned char *)cb;
    *la /= 2;
    *lb /= 2;
    return true;
}

/* Σ a[k]·b[k] over k < n, 16-bit samples. */
double dot16(const unsigned char *a, const unsigned char *b, int n) {
    // Each product is an integer of at most 2**30, so the sum stays exact in a double up to about
    // 8 million samples.
    double sum = 0.0;
    for (int k = 0; k < n; k++)
        sum += (double)get_sample(a, k, 2) * (double)get_sample(b, k, 2);
    return sum;
}

KvObject *audioop_findfit(KvObject *, KvObject *args) {
    const unsigned char *a, *r;
    int la, lr;
    if (!two_16bit(args, &a, &la, &r, &lr)) return nullptr;
    // Ensures that the reference fits into the first fragment at least once, so the window reads
    // below stay inside it.
    if (la < lr) return raise_error("First sample should be longer");
    double rr = dot16(r, r, lr);
    double aa = dot16(a, a, lr);
    double ar = dot16(a, r, lr);
    // Scaling r by ar / rr leaves a squared error of aa - ar * ar / rr. This expression is that
    // error relative to aa, times rr, which is the same for each window and so does not affect the
    // choice.
    double best = (rr * aa - ar * ar) / aa;
    int best_j = 0;
    for (int j = 1; j <= la - lr; j++) {
        double first = get_sample(a, j - 1, 2);
        double last = get_sample(a, j + lr - 1, 2);
        // Slides the window's energy by one sample: the one entering on the right is added, the
        // one leaving on the left is subtracted. Only ar needs a full pass for each position.
        aa += last * last - first * first;
        ar = dot16(a + 2 * (size_t)j, r, lr);
        double bad = (rr * aa - ar * ar) / aa;
        // Strictly smaller, so the earliest of equal fits wins. With a = 0, 2, 4 and r = 1, 2,
        // position 0 gives (5 * 4 - 16) / 4 = 1 and position 1 gives (5 * 20 - 100) / 20 = 0, so 1
        // is chosen.
        if (bad < best) {
            best = bad;
            best_j = j;
        }
    }
    // The least-squares factor by which r must be multiplied to match the chosen window; in the
    // example above 10 / 5 = 2.
    double factor = dot16(a + 2 * (size_t)best_j, r, lr) / rr;
    return Kv_BuildValue("(id)", best_j, factor);
}

KvObject *audioop_findfactor(KvObject *, KvObject *args) {
    const unsigned char *a, *b;
    int la, lb;
    if (!two_16bit(args, &a, &la, &b, &lb)) return nullptr;
    if (la != lb) return raise_error("Samples should be same size");
    // The least-squares factor for b: multiplying b by it brings b as close to a as one factor
    // can.
    return float_from_double(dot16(a, b, la) / dot16(b, b, lb));
}

KvObject *audioop_findmax(KvObject *, KvObject *args) {
    const char *cp;
    int len, window;
    if (!parse_args_old(args, "(s#i)", &cp, &len, &window)) return nullptr;
    if (len & 1) return raise_error("Strings should be even-sized");
    const unsigned char *a = (const unsigned char *)cp;
    int n = len / 2;
    // Keeps each window within the fragment. A window of 0 is accepted; its energy stays 0 and the
    // result is position 0.
    if (window < 0 || window > n) return raise_error("Input sample should be longer");
    double sum = dot16(a, a, window);
    double best = sum;
    int best_j = 0;
    for (int j = 1; j <= n - window; j++) {
        double first = get_sample(a, j - 1, 2);
        double last = get_sample(a, j + window - 1, 2);
        // Updates the energy from the previous window instead of summing again, so the search is
        // linear in the fragment's length.
        sum += last * last - first * first;
        // Strict comparison: among equally loud windows the first is returned.
        if (sum > best) {
            best = sum;
            best_j = j;
        }
    }
    return int_from_long(best_j);
}

KvObject *audioop_cross(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int n = len / size;
    if (n == 0) return int_from_long(0);
    int count = 0;
    bool negative = get_sample(p, 0, size) < 0;
    for (int i = 1; i < n; i++) {
        // Zero counts as non-negative, so 5, 0, -1 has one crossing, between 0 and -1.
        bool now = get_sample(p, i, size) < 0;
        if (now != negative) count++;
        negative = now;
    }
    return int_from_long(count);
}

KvObject *audioop_mul(KvObject *, KvObject *args) {
    const char *cp;
    int len, size;
    double factor;
    if (!parse_args_old(args, "(s#id)", &cp, &len, &size, &factor)) return nullptr;
    if (!check_size(size)) return nullptr;
    const unsigned char *p = (const unsigned char *)cp;
    KvObject *result = new_fragment(len);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    int32_t limit = clip_limit(size);
    int n = len / size;
    for (int i = 0; i < n; i++)
        put_sample(out, i, size, clip_double((double)get_sample(p, i, size) * factor, limit));
    return result;
}

KvObject *audioop_tomono(KvObject *, KvObject *args) {
    const char *cp;
    int len, size;
    double lf, rf;
    if (!parse_args_old(args, "(s#idd)", &cp, &len, &size, &lf, &rf)) return nullptr;
    if (!check_size(size)) return nullptr;
    const unsigned char *p = (const unsigned char *)cp;
    // Half the input length in bytes. It can exceed the frames written: 7 bytes of size 2 give a
    // 3-byte result with one sample and one zero byte.
    KvObject *result = new_fragment(len / 2);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    int32_t limit = clip_limit(size);
    int frames = len / (2 * size);
    for (int i = 0; i < frames; i++) {
        // The two weighted channels are added in double and clipped once, so a sum beyond the
        // range saturates instead of wrapping.
        double v = (double)get_sample(p, 2 * i, size) * lf +
                   (double)get_sample(p, 2 * i + 1, size) * rf;
        put_sample(out, i, size, clip_double(v, limit));
    }
    return result;
}

KvObject *audioop_tostereo(KvObject *, KvObject *args) {
    const char *cp;
    int len, size;
    double lf, rf;
    if (!parse_args_old(args, "(s#idd)", &cp, &len, &size, &lf, &rf)) return nullptr;
    if (!check_size(size)) return nullptr;
    const unsigned char *p = (const unsigned char *)cp;
    // Doubled in 64 bits, so that a long fragment reaches the size check in new_fragment with its
    // true length.
    KvObject *result = new_fragment((int64_t)len * 2);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    int32_t limit = clip_limit(size);
    int n = len / size;
    for (int i = 0; i < n; i++) {
        double s = get_sample(p, i, size);
        put_sample(out, 2 * i, size, clip_double(s * lf, limit));
        put_sample(out, 2 * i + 1, size, clip_double(s * rf, limit));
    }
    return result;
}

KvObject *audioop_add(KvObject *, KvObject *args) {
    const char *c1, *c2;
    int l1, l2, size;
    if (!parse_args_old(args, "(s#s#i)", &c1, &l1, &c2, &l2, &size)) return nullptr;
    if (l1 != l2) return raise_error("Lengths should be the same");
    if (!check_size(size)) return nullptr;
    const unsigned char *a = (const unsigned char *)c1, *b = (const unsigned char *)c2;
    KvObject *result = new_fragment(l1);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    int64_t limit = clip_limit(size);
    int n = l1 / size;
    for (int i = 0; i < n; i++) {
        // Two 4-byte samples can add up to twice the 32-bit range, so the sum is 64-bit until it
        // has been clipped. At size 1, 100 + 100 becomes 127.
        int64_t v = (int64_t)get_sample(a, i, size) + get_sample(b, i, size);
        if (v > limit) v = limit;
        if (v < -limit) v = -limit;
        put_sample(out, i, size, (int32_t)v);
    }
    return result;
}

KvObject *audioop_bias(KvObject *, KvObject *args) {
    const char *cp;
    int len, size, bias;
    if (!parse_args_old(args, "(s#ii)", &cp, &len, &size, &bias)) return nullptr;
    if (!check_size(size)) return nullptr;
    const unsigned char *p = (const unsigned char *)cp;
    KvObject *result = new_fragment(len);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    int n = len / size;
    // Unlike add and mul this wraps: at size 1, sample 127 with bias 1 is stored as -128. The
    // unsigned addition makes the wrap well defined.
    for (int i = 0; i < n; i++)
        put_sample(out, i, size, (int32_t)((uint32_t)get_sample(p, i, size) + (uint32_t)bias));
    return result;
}

KvObject *audioop_reverse(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    KvObject *result = new_fragment(len);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    int n = len / size;
    // Moves whole samples, leaving the bytes within each in order. Interleaved channels change
    // places too: L0 R0 L1 R1 becomes R1 L1 R0 L0.
    for (int i = 0; i < n; i++)
        memcpy(out + (size_t)(n - 1 - i) * size, p + (size_t)i * size, (size_t)size);
    return result;
}

KvObject *audioop_lin2lin(KvObject *, KvObject *args) {
    const char *cp;
    int len, size, newsize;
    if (!parse_args_old(args, "(s#ii)", &cp, &len, &size, &newsize)) return nullptr;
    if (!check_size(size) || !check_size(newsize)) return nullptr;
    const unsigned char *p = (const unsigned char *)cp;
    int n = len / size;
    KvObject *result = new_fragment((int64_t)n * newsize);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    // Conversion goes through the 16-bit scale, so 4-byte samples lose their low 16 bits even when
    // newsize is 4. A 1-byte sample 5 becomes 1280 at size 2.
    for (int i = 0; i < n; i++)
        put_16(out, i, newsize, get_16(p, i, size));
    return result;
}

/* The G.711 mu-law byte of a 16-bit value. */
unsigned char ulaw_encode(int32_t v) {
    int sign = v < 0 ? 0x80 : 0;
    if (sign) v = -v;
    // Works on the magnitude; larger ones are clipped so that adding the bias cannot reach bit 15.
    if (v > kUlawClip) v = kUlawClip;
    v += kUlawBias;
    int exponent = 7;
    // Finds the highest set bit among 0x4000 down to 0x80, whose position is the segment number.
    // The mantissa is the four bits just below it.
    while (exponent > 0 && (v & (0x80 << exponent)) == 0)
        exponent--;
    int mantissa = (v >> (exponent + 3)) & 0x0F;
    // The stored byte is the complement. For v = 1000 the biased value is 1132, exponent 3 and
    // mantissa 1, so ~0x31 gives 0xCE, which kUlawTable decodes to 988.
    unsigned char byte = (unsigned char)~(sign | (exponent << 4) | mantissa);
    // A zero byte is never emitted: the loudest negative values would give 0x00 and are stored as
    // 0x02 instead.
    return byte == 0 ? 0x02 : byte;
}

KvObject *audioop_lin2ulaw(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    int n = len / size;
    KvObject *result = new_fragment(n);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    for (int i = 0; i < n; i++)
        out[i] = ulaw_encode(get_16(p, i, size));
    return result;
}

KvObject *audioop_ulaw2lin(KvObject *, KvObject *args) {
    const unsigned char *p;
    int len, size;
    if (!fragment_and_size(args, &p, &len, &size)) return nullptr;
    // Here size describes the output: each input byte is one sample and grows to size bytes.
    KvObject *result = new_fragment((int64_t)len * size);
    if (result == nullptr) return nullptr;
    unsigned char *out = bytes_of(result);
    for (int i = 0; i < len; i++)
        put_16(out, i, size, kUlawTable[p[i]]);
    return result;
}

/* The ADPCM state argument: None is (0, 0).  An index outside the step
 * table is taken to its nearest end. */
bool adpcm_state(KvObject *state, int *predicted, int *index) {
    *predicted = 0;
    *index = 0;
    // The parse runs only for a state other than None, so None leaves the zeros set above. The
    // index is then clamped before any use, since it reads kStepTable directly; the predicted
    // value is taken as given.
    if (state != Kv_None && !parse_args_old(state, "(ii)", predicted, index)) return false;
    if (*index < 0) *index = 0;
    if (*index > kStepCount - 1) *index = kStepCount - 1;
    return true;
}

// Takes 64 bits because the predicted value of a caller's state may be any int before the first
// clamp.
inline int32_t clamp16(int64_t v) {
    return v > 32767 ? 32767 : v < -32768 ? -32768 : (int32_t)v;
}

inline int clamp_index(int i) {
    return i < 0 ? 0 : i > kStepCount - 1 ? kStepCount - 1 : i;
}

KvObject *audioop_lin2adpcm(KvObject *, KvObject *args) {
    const char *cp;
    int len, size;
    KvObject *state;
    if (!parse_args_old(args, "(s#iO)", &cp, &len, &size, &state)) return nullptr;
    if (!check_size(size)) return nullptr;
    int predicted, index;
    if (!adpcm_state(state, &predicted, &index)) return nullptr;
    const unsigned char *p = (const unsigned char *)cp;
    // One byte holds two 4-bit codes, so the output has a byte for each pair of samples.
    kv::ObjRef result(new_fragment(len / (2 * size)));
    if (!result) return nullptr;
    unsigned char *out = bytes_of(result.get());
    int64_t valpred = predicted;
    int step = kStepTable[index];
    int n = len / size;
    int high = 0;
    for (int i = 0; i < n; i++) {
        int64_t diff = (int64_t)get_16(p, i, size) - valpred;
        int sign = 0;
        if (diff < 0) {
            sign = 8;
            diff = -diff;
        }
        int code = 0;
        // Builds the same change that the decoder will derive from the code, starting from an
        // eighth of the step. Coder and decoder thereby keep the same prediction, and rounding
        // errors do not pile up.
        int64_t vpdiff = step >> 3;
        // Quantises the difference against step, step / 2 and step / 4 in turn, one bit each. From
        // state (0, 0), step 7 and sample 10: code 4 leaves 3, code 2 leaves 0, so the code is 6
        // and the prediction becomes 7 + 3 = 10.
        if (diff >= step) {
            code = 4;
            diff -= step;
            vpdiff += step;
        }
        int half = step >> 1;
        if (diff >= half) {
            code |= 2;
            diff -= half;
            vpdiff += half;
        }
        int quarter = step >> 2;
        if (diff >= quarter) {
            code |= 1;
            vpdiff += quarter;
        }
        valpred = clamp16(sign ? valpred - vpdiff : valpred + vpdiff);
        code |= sign;
        // Done after the sample is coded, so the new step applies from the next sample on. In the
        // example code 6 moves index 0 to 6 and the step becomes 13.
        index = clamp_index(index + kIndexTable[code]);
        step = kStepTable[index];
        // The first sample of a pair goes to the high four bits and waits in high until the second
        // completes the byte.
        if ((i & 1) == 0)
            high = code << 4;
        else
            out[i / 2] = (unsigned char)(high | code);
    }
    return Kv_BuildValue("(O(ii))", result.get(), (int)valpred, index);
}

KvObject *audioop_adpcm2lin(KvObject *, KvObject *args) {
    const char *cp;
    int len, size;
    KvObject *state;
    if (!parse_args_old(args, "(s#iO)", &cp, &len, &size, &state)) return nullptr;
    if (!check_size(size)) return nullptr;
    int predicted, index;
    if (!adpcm_state(state, &predicted, &index)) return nullptr;
    const unsigned char *p = (const unsigned char *)cp;
    // Each input byte yields two samples. The size check here also comes before the loop forms 2 *
    // len.
    kv::ObjRef result(new_fragment((int64_t)len * size * 2));
    if (!result) return nullptr;
    unsigned char *out = bytes_of(result.get());
    int64_t valpred = predicted;
    int step = kStepTable[index];
    for (int i = 0; i < 2 * len; i++) {
        // High four bits first, matching the order in which the coder packs them.
        int code = (i & 1) == 0 ? p[i / 2] >> 4 : p[i / 2] & 0x0F;
        // The index moves on already, but step still holds the old value and is reloaded only
        // after the change is computed. Loading it earlier would put the decoder out of step with
        // the coder.
        index = clamp_index(index + kIndexTable[code]);
        int64_t vpdiff = step >> 3;
        if (code & 4) vpdiff += step;
        if (code & 2) vpdiff += step >> 1;
        if (code & 1) vpdiff += step >> 2;
        valpred = clamp16((code & 8) ? valpred - vpdiff : valpred + vpdiff);
        step = kStepTable[index];
        put_16(out, i, size, (int32_t)valpred);
    }
    return Kv_BuildValue("(O(ii))", result.get(), (int)valpred, index);
}

// Euclid's algorithm, called with positive rates: 44100 and 8000 reduce through 4100, 3900, 200
// and 100 to a divisor of 100.
int gcd(int a, int b) {
    while (b > 0) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* A block of per-channel (previous, current) pairs owned by one call. */
struct ChannelState {
    // One allocation serves both arrays: prev is the first n values and cur the next n. The caller
    // must test prev for null and fill both before reading them.
    explicit ChannelState(int n) : prev((int32_t *)kv_malloc(sizeof(int32_t) * 2 * (size_t)n)) {
        cur = prev == nullptr ? nullptr : prev + n;
    }
    // cur points into the same block and must not be freed separately.
    ~ChannelState() { kv_free(prev); }
    // Copying is ruled out because two owners would free the same block.
    ChannelState(const ChannelState &) = delete;
    ChannelState &operator=(const ChannelState &) = delete;
    int32_t *prev;
    int32_t *cur;
};

/* Output bytes owned by one call. */
struct Buffer {
    // Asks for at least one byte, so that a null pointer can be taken as an allocation failure
    // even when n is 0.
    explicit Buffer(int64_t n) : data((unsigned char *)kv_malloc(n > 0 ? (size_t)n : 1)) {}
    ~Buffer() { kv_free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    unsigned char *data;
};

KvObject *audioop_ratecv(KvObject *, KvObject *args) {
    const char *cp;
    int len, size, nchannels, inrate, outrate, weightA = 1, weightB = 0;
    KvObject *state;
    if (!parse_tuple(args, "s#iiiiO|ii", &cp, &len, &size, &nchannels, &inrate, &outrate, &state,
                     &weightA, &weightB))
        return nullptr;
    if (!check_size(size)) return nullptr;
    if (nchannels < 1) return raise_error("# of channels should be >= 1");
    if (weightA < 1 || weightB < 0)
        return raise_error("weightA should be >= 1, weightB should be >= 0");
    // Widened because size * nchannels can leave the int range for a large channel count.
    int64_t frame_bytes = (int64_t)size * nchannels;
    // Whole frames are required here, as a partial one could not be shared out among the channels.
    // The checks on size and nchannels above keep the divisor positive.
    if (len % frame_bytes != 0) return raise_error("not a whole number of frames");
    if (inrate <= 0 || outrate <= 0) return raise_error("sampling rate not > 0");
    // d is counted in units of the reduced rates, so a returned state continues correctly only in
    // a call with the same rate ratio.
    int g = gcd(inrate, outrate);
    inrate /= g;
    outrate /= g;
    int frames = (int)(len / frame_bytes);

    /* A state pair per channel; more channels than a tuple can hold could
     * never be returned. */
    if (nchannels > KV_INDEX_MAX) return KvErr_OutOfMemory();
    ChannelState ch(nchannels);
    if (ch.prev == nullptr) return KvErr_OutOfMemory();
    int d;
    if (state == Kv_None) {
        // Makes the loop take in exactly one frame before it writes: d rises to 0, and the first
        // output frame equals that first input frame.
        d = -outrate;
        for (int c = 0; c < nchannels; c++)
            ch.prev[c] = ch.cur[c] = 0;
    } else {
        KvObject *samps;
        if (!KvTuple_Check(state)) {
            KvErr_RaiseText(KvExc_TypeError, "audioop.ratecv: illegal state argument");
            return nullptr;
        }
        if (!parse_tuple(state, "iO!;audioop.ratecv: illegal state argument", &d, &KvTuple_Type,
                         &samps))
            return nullptr;
        // The count must match exactly, since the loop below fills one pair per channel and the
        // conversion reads all of them.
        if (tuple_size(samps) != nchannels) return raise_error("illegal state argument");
        for (int c = 0; c < nchannels; c++) {
            KvObject *item = tuple_get_item(samps, c);
            if (!KvTuple_Check(item)) {
                KvErr_RaiseText(KvExc_TypeError, "audioop.ratecv: illegal state argument");
                return nullptr;
            }
            int pv, cv;
            if (!parse_tuple(item, "ii", &pv, &cv)) return nullptr;
            ch.prev[c] = pv;
            ch.cur[c] = cv;
        }
    }

    /* Every consumed frame raises d by outrate and every written frame
     * lowers it by inrate, stopping at d >= -inrate; so the frames written
     * are at most (max(d, 0) + frames * outrate) / inrate + 1.  Output beyond
     * the longest string fails when it is reached. */
    int64_t bound_frames = ((d > 0 ? (int64_t)d : 0) + (int64_t)frames * outrate) / inrate + 1;
    int64_t room = bound_frames * frame_bytes;
    // Limits the allocation to the longest string; the check before each written frame then
    // catches output that does not fit.
    if (room > KV_INDEX_MAX) room = KV_INDEX_MAX;
    Buffer out(room);
    if (out.data == nullptr) return KvErr_OutOfMemory();
    const unsigned char *in = (const unsigned char *)cp;
    int64_t written = 0; /* bytes */
    int next = 0;        /* next input frame */
    // At least 1, because weightA is at least 1 and weightB at least 0, so the filter's division
    // is defined.
    int64_t wsum = (int64_t)weightA + weightB;
    int64_t dd = d;
    for (;;) {
        bool done = false;
        // A negative dd means the next output lies beyond the current input frame, so input is
        // taken in until it does not. When the input runs out here, dd stays negative and becomes
        // the state for the next call.
        while (dd < 0) {
            if (next == frames) {
                done = true;
                break;
            }
            for (int c = 0; c < nchannels; c++) {
                ch.prev[c] = ch.cur[c];
                int64_t s = get_16(in, next * nchannels + c, size);
                // prev holds the last filtered value, so this smooths recursively. With weights 3
                // and 1, a sample of 100 after 20 gives (300 + 20) / 4 = 80; the default weights 1
                // and 0 pass the sample through.
                ch.cur[c] = (int32_t)(((int64_t)weightA * s + (int64_t)weightB * ch.prev[c]) / wsum);
            }
            next++;
            dd += outrate;
        }
        if (done) break;
        // Writes each output frame that falls between prev and cur. For rates 1 to 2 and samples
        // 10, 20, 30 the output is 10, 15, 20, 25, 30 and d ends at -1.
        while (dd >= 0) {
            if (written + frame_bytes > room) return KvErr_OutOfMemory();
            int base = (int)(written / size);
            for (int c = 0; c < nchannels; c++) {
                // Linear interpolation: dd / outrate is the share of prev, the rest that of cur.
                // The state may supply any int for these values, and 128 bits hold both products
                // and their sum.
                __int128 v = (__int128)ch.prev[c] * dd + (__int128)ch.cur[c] * (outrate - dd);
                put_16(out.data, base + c, size, (int32_t)(uint32_t)(v / outrate));
            }
            written += frame_bytes;
            dd -= inrate;
        }
    }
    kv::ObjRef pairs(tuple_new(nchannels));
    if (!pairs) return nullptr;
    for (int c = 0; c < nchannels; c++) {
        KvObject *pair = Kv_BuildValue("(ii)", (int)ch.prev[c], (int)ch.cur[c]);
        if (pair == nullptr) return nullptr;
        tuple_set_item(pairs.get(), c, pair);
    }
    // Uses only the bytes written, as the buffer was sized by an upper bound.
    kv::ObjRef str(string_from_size((const char *)out.data, (int)written));
    if (!str) return nullptr;
    // The second item has the shape that the state argument is parsed as, so it can be passed
    // straight to the next call. dd is negative by now and fits an int.
    return Kv_BuildValue("(O(iO))", str.get(), (int)dd, pairs.get());
}

// The flag has to match how a function parses its arguments: the entries with 0 use
// parse_args_old, while ratecv, with its optional weights, uses parse_tuple. The null entry ends
// the table.
KvMethodDef audioop_methods[] = {
    {"max", audioop_max, 0, nullptr},
    {"minmax", audioop_minmax, 0, nullptr},
    {"avg", audioop_avg, 0, nullptr},
    {"maxpp", audioop_maxpp, 0, nullptr},
    {"avgpp", audioop_avgpp, 0, nullptr},
    {"rms", audioop_rms, 0, nullptr},
    {"findfit", audioop_findfit, 0, nullptr},
    {"findmax", audioop_findmax, 0, nullptr},
    {"findfactor", audioop_findfactor, 0, nullptr},
    {"cross", audioop_cross, 0, nullptr},
    {"mul", audioop_mul, 0, nullptr},
    {"add", audioop_add, 0, nullptr},
    {"bias", audioop_bias, 0, nullptr},
    {"ulaw2lin", audioop_ulaw2lin, 0, nullptr},
    {"lin2ulaw", audioop_lin2ulaw, 0, nullptr},
    {"lin2lin", audioop_lin2lin, 0, nullptr},
    {"adpcm2lin", audioop_adpcm2lin, 0, nullptr},
    {"lin2adpcm", audioop_lin2adpcm, 0, nullptr},
    {"tomono", audioop_tomono, 0, nullptr},
    {"tostereo", audioop_tostereo, 0, nullptr},
    {"getsample", audioop_getsample, 0, nullptr},
    {"reverse", audioop_reverse, 0, nullptr},
    {"ratecv", audioop_ratecv, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" void initaudioop(void) {
    KvObject *module = init_module("audioop", audioop_methods, nullptr, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    // A repeated initialisation keeps the existing class, so code that already holds audioop.error
    // still catches what the module raises.
    if (audioop_error == nullptr) {
        audioop_error = KvErr_NewException("audioop.error", nullptr, nullptr);
        if (audioop_error == nullptr) return;
    }
    (void)dict_set_item_string(dict, "error", audioop_error);
}
