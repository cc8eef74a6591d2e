/* The soundex module: a six-character phonetic code for strings.  A code is
 * the string's first character (upper-cased when it is an ASCII lower-case
 * letter) followed by up to five digits and padded with '0'; the code of the
 * empty string is "000000".  The module holds no state. */
#include <string.h>

#include "kavra/kavra.h"

namespace {

constexpr int kCodeLength = 6;

char upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : (char)c;
}

/* The digit of a letter after the first, or 0 for a character that is
 * skipped (vowels, H, W, Y, digits, punctuation, anything else). */
char digit_of(char c) {
    switch (c) {
    case 'B':
    case 'F':
    case 'P':
    case 'V': return '1';
    case 'C':
    case 'G':
    case 'J':
    case 'K':
    case 'Q':
    case 'S':
    case 'X':
    case 'Z': return '2';
    case 'D':
    case 'T': return '3';
    case 'L': return '4';
    case 'M':
    case 'N': return '5';
    case 'R': return '6';
    default: return 0;
    }
}

/* Writes the code of the n bytes at s into out (kCodeLength + 1 bytes). */
void soundex_code(const char *s, int n, char *out) {
    for (int i = 0; i < kCodeLength; i++)
        out[i] = '0';
    out[kCodeLength] = '\0';
    if (n == 0) return;
    out[0] = upper((unsigned char)s[0]);
    int written = 1;
    for (int i = 1; i < n && written < kCodeLength; i++) {
        char d = digit_of(upper((unsigned char)s[i]));
        /* A skipped character leaves the last code character as it was, so a
         * digit repeated across a vowel is written once. */
        if (d != 0 && d != out[written - 1]) out[written++] = d;
    }
}

KvObject *soundex_get_soundex(KvObject *, KvObject *args) {
    const char *s;
    if (!parse_tuple(args, "s", &s)) return nullptr;
    char code[kCodeLength + 1];
    soundex_code(s, (int)strlen(s), code);
    return string_from_text(code);
}

KvObject *soundex_sound_similar(KvObject *, KvObject *args) {
    const char *a;
    const char *b;
    if (!parse_tuple(args, "ss", &a, &b)) return nullptr;
    char code_a[kCodeLength + 1];
    char code_b[kCodeLength + 1];
    soundex_code(a, (int)strlen(a), code_a);
    soundex_code(b, (int)strlen(b), code_b);
    return int_from_long(strcmp(code_a, code_b) == 0 ? 1 : 0);
}

KvMethodDef soundex_methods[] = {
    {"sound_similar", soundex_sound_similar, KV_METH_VARARGS,
     "Compare two strings to see if they sound similar (English)."},
    {"get_soundex", soundex_get_soundex, KV_METH_VARARGS,
     "Return the (English) Soundex hash value for a string."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" void initsoundex(void) {
    (void)init_module("soundex", soundex_methods,
                      "Perform Soundex comparisons on strings, allowing non-literal matching.",
                      nullptr, KV_API_VERSION);
}
