/* Token types and the status codes shared by the tokenizer, the parser and
 * the parse driver.
 *
 * KV_TOKEN_LIST is the one list of token types: the enumeration, the name
 * table and the operator tables are all generated from it.  Each entry gives
 * the type's name and, for an operator, its spelling.  The position in the
 * list is the type number, so entries are never reordered.  Numbers from 256
 * upwards are nonterminals of the grammar (kavra/grammar.h).  ERRORTOKEN closes
 * the list: the tokenizer returns it for bad input and its name is
 * "<ERRORTOKEN>". */
#ifndef KAVRA_TOKEN_H
#define KAVRA_TOKEN_H

#ifdef __cplusplus
extern "C" {
#endif

#define KV_TOKEN_LIST(X)                                                                           \
    X(ENDMARKER, 0)                                                                                \
    X(NAME, 0)                                                                                     \
    X(NUMBER, 0)                                                                                   \
    X(STRING, 0)                                                                                   \
    X(NEWLINE, 0)                                                                                  \
    X(INDENT, 0)                                                                                   \
    X(DEDENT, 0)                                                                                   \
    X(LPAR, "(")                                                                                   \
    X(RPAR, ")")                                                                                   \
    X(LSQB, "[")                                                                                   \
    X(RSQB, "]")                                                                                   \
    X(COLON, ":")                                                                                  \
    X(COMMA, ",")                                                                                  \
    X(SEMI, ";")                                                                                   \
    X(PLUS, "+")                                                                                   \
    X(MINUS, "-")                                                                                  \
    X(STAR, "*")                                                                                   \
    X(SLASH, "/")                                                                                  \
    X(VBAR, "|")                                                                                   \
    X(AMPER, "&")                                                                                  \
    X(LESS, "<")                                                                                   \
    X(GREATER, ">")                                                                                \
    X(EQUAL, "=")                                                                                  \
    X(DOT, ".")                                                                                    \
    X(PERCENT, "%")                                                                                \
    X(BACKQUOTE, "`")                                                                              \
    X(LBRACE, "{")                                                                                 \
    X(RBRACE, "}")                                                                                 \
    X(EQEQUAL, "==")                                                                               \
    X(NOTEQUAL, "!=")                                                                              \
    X(LESSEQUAL, "<=")                                                                             \
    X(GREATEREQUAL, ">=")                                                                          \
    X(TILDE, "~")                                                                                  \
    X(CIRCUMFLEX, "^")                                                                             \
    X(LEFTSHIFT, "<<")                                                                             \
    X(RIGHTSHIFT, ">>")                                                                            \
    X(DOUBLESTAR, "**")                                                                            \
    X(OP, 0)

/* Second spellings of operators listed above. */
#define KV_TOKEN_ALIASES(X) X(NOTEQUAL, "<>")

enum KvTokenType {
#define KV_TOKEN_ENUM(name, spelling) name,
    KV_TOKEN_LIST(KV_TOKEN_ENUM)
#undef KV_TOKEN_ENUM
        ERRORTOKEN,
    N_TOKENS
};

/* First number of the nonterminals; a type below it is a terminal. */
#define KV_NT_OFFSET 256
#define KV_IS_TERMINAL(type) ((type) < KV_NT_OFFSET)
#define KV_IS_NONTERMINAL(type) ((type) >= KV_NT_OFFSET)

/* The names of the token types indexed by type, N_TOKENS + 1 entries: the
 * last two read "<ERRORTOKEN>" and "<N_TOKENS>". */
extern const char *const kv_token_names[N_TOKENS + 1];

/* Status codes of the tokenizer, the parser and the parse driver. */
enum KvParseStatus {
    PE_OK = 10,        /* no error, more input may follow */
    PE_EOF = 11,       /* end of input */
    PE_INTERRUPT = 12, /* the console reader was interrupted */
    PE_TOKEN = 13,     /* bad token, also bad indentation */
    PE_SYNTAX = 14,    /* syntax error */
    PE_NOMEM = 15,     /* out of memory */
    PE_DONE = 16,      /* the parser accepted its start symbol */
    PE_TABSPACE = 18   /* inconsistent use of tabs and spaces */
};

/* The operator tables: the type of a one- or two-character operator, OP when
 * the character or pair is none. */
int KvTok_CharType(int ch);
int KvTok_PairType(int ch1, int ch2);

#ifdef __cplusplus
}
#endif

#endif
