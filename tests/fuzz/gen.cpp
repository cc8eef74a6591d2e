// The program generator (see gen.h).
#include "gen.h"

#include <stdio.h>

namespace kvgen {

namespace {

// Turns the choices drawn from a source into the text of one random program, written to expose an
// interpreter to odd but well-formed code. program() writes a fixed prologue and then a run of
// statements; statement() picks a kind and hands it to a case method, and these call back into
// expr(), block() and statement() with a growing depth until a limit ends the nesting. Text
// gathers in out_ through line(), with indent_ as the current block level. The counts classes_ and
// functions_ decide which names may be used, so they are raised only after the definition has been
// written. The loop and function depths decide where break, return and nested definitions may
// appear.
constexpr int kGlobals = 8;
// Expressions nested this deep become a variable or a literal. Callers shorten an expression by
// starting higher: expr(2) has levels 2 and 3 for operators and calls, and level 4 is a leaf.
constexpr int kMaxDepth = 4;

// Source text rather than numbers, so the octal, hexadecimal and out-of-range spellings reach the
// interpreter's own scanner. Many sit in pairs on either side of an integer edge, such as 32767
// and 32768.
const char *const kInts[] = {
    "0",          "1",           "-1",          "2",          "7",     "99",     "100",
    "2147483647", "-2147483647", "-2147483648", "32767",      "32768", "-32768", "65535",
    "65536",      "46341",       "0x7fffffff",  "0xffffffff", "017",   "255",    "1000000",
};
const char *const kOthers[] = {
    "0L",      "1L",       "-1L",       "2147483648L", "-2147483649L", "(1L<<100)", "(-1L<<63)",
    "10L**40", "0.0",      "-0.0",      "1.5",         "1e308",        "-1e308",    "1e-320",
    "3.25e10", "1j",       "(1+2j)",    "-0j",         "None",         "''",        "'a'",
    "'abc'",   "'%s%d'",   "'\\0\\xff'", "()",         "(1,)",         "[]",        "{}",
    "[1, 2]",  "(1, 'a')", "{1: 2}",    "{'a': []}",   "sys",          "len",       "Ellipsis",
};
const char *const kBinops[] = {"+",  "-",  "*",  "/",   "%",      "**",     "<<",   ">>",
                               "&",  "|",  "^",  "<",   ">",      "==",     "!=",   "<>",
                               "<=", ">=", "in", "is",  "not in", "is not", "and",  "or"};
// Glued straight onto the operand, which is why the word operator carries its own trailing space.
const char *const kUnops[] = {"-", "+", "~", "not "};
// Valid formats are mixed with incomplete and unknown ones and with huge widths and precisions.
// The text goes between single quotes, so an entry must not contain one.
const char *const kFormats[] = {
    "%s",     "%d",         "%i",     "%x",     "%X",   "%o",      "%e",   "%f",   "%g",
    "%c",     "%r",         "%%",     "%5s",    "%-5d", "%+.3f",   "%#x",  "%#o",  "%05d",
    "%*d",    "%.*f",       "%*.*s",  "%.0e",   "%ld",  "%99999d", "%.99999f",     "%32767s",
    "%(a)s",  "%(b)d",      "%(a)*d", "%.200g", "%",    "%z",      "%-*s", "%.32767d",
};
// Methods written with self as their one parameter. A name added here gets that signature unless
// special_method() overrides it.
const char *const kSpecials1[] = {"__repr__",   "__str__",  "__hash__", "__len__",
                                  "__nonzero__", "__neg__", "__pos__",  "__abs__",
                                  "__invert__",  "__int__", "__long__", "__float__",
                                  "__oct__",     "__hex__", "__del__"};
// Methods written with self and one more parameter. The item and slice methods listed here get
// their own parameter lists in special_method().
const char *const kSpecials2[] = {"__cmp__",  "__coerce__", "__getattr__", "__delattr__",
                                  "__add__",  "__radd__",   "__sub__",     "__rsub__",
                                  "__mul__",  "__rmul__",   "__div__",     "__rdiv__",
                                  "__mod__",  "__rmod__",   "__divmod__",  "__rdivmod__",
                                  "__pow__",  "__rpow__",   "__lshift__",  "__rshift__",
                                  "__and__",  "__or__",     "__xor__",     "__getitem__",
                                  "__delitem__", "__rand__", "__ror__",    "__rxor__",
                                  "__rcmp__", "__getslice__", "__setitem__"};
const char *const kBuiltins1[] = {"len",  "hash",  "repr",   "str",    "abs",      "int",
                                  "long", "float", "complex", "chr",   "ord",      "hex",
                                  "oct",  "round", "tuple",  "list",   "id",       "type",
                                  "callable", "min", "max",  "intern", "vars",     "dir",
                                  "range", "xrange", "buffer", "slice", "sys.getrefcount"};
const char *const kBuiltins2[] = {"cmp",    "divmod", "pow",      "coerce",  "isinstance",
                                  "issubclass", "getattr", "hasattr", "range", "xrange",
                                  "round",  "max",    "min",      "map",     "filter",
                                  "reduce", "apply",  "slice",    "buffer",  "delattr"};
const char *const kListMethods[] = {"append", "insert", "remove", "index", "count",
                                    "reverse", "sort"};
const char *const kDictMethods[] = {"keys", "values", "items", "has_key", "get",
                                    "copy", "update", "clear"};

} // namespace

// Indents the first line of the text only. A caller whose text holds a newline must indent the
// continuation itself, as special_method() and recursion_case() do.
void Generator::line(const std::string &text) {
    out_.append((size_t)indent_ * 4, ' ');
    out_ += text;
    out_ += '\n';
}

// The head must end in a colon, and the caller must write at least one line before close_block(),
// since an empty block would be a syntax error that stops the whole program from compiling.
void Generator::open_block(const std::string &head) {
    line(head);
    indent_++;
}

// Writes nothing: the smaller indentation of the next line is what ends the block in the generated
// text.
void Generator::close_block() {
    indent_--;
}

// Instances are named only once a class exists; until then the answer is one of g0 to g7, which
// the prologue binds. The name may still be unbound at run time, after a generated del or when the
// class sat in a branch that did not run, and the resulting error is part of the test.
std::string Generator::var() {
    if (r_.chance(8) && classes_ > 0) return "o" + std::to_string(r_.pick((unsigned)classes_));
    return "g" + std::to_string(r_.pick(kGlobals));
}

std::string Generator::int_literal() {
    // Small numbers from -1000 to 999, beside the edge values of the table.
    if (r_.chance(25)) return std::to_string((int)r_.pick(2000) - 1000);
    return one(kInts, sizeof kInts / sizeof *kInts);
}

std::string Generator::string_literal() {
    // The last entry holds a real newline inside triple quotes. It needs no indentation, because
    // the line break belongs to the string and not to the block structure.
    static const char *const strs[] = {"''",       "'x'",        "'hello world'", "'%s'",
                                       "'%d %s'",  "'\\n\\t'",   "'a\\0b'",       "\"q'\"",
                                       "'%(a)s'",  "'\\377'",    "r'\\d'",        "'''t\nu'''"};
    return one(strs, sizeof strs / sizeof *strs);
}

std::string Generator::literal() {
    switch (r_.pick(4)) {
    case 0: return int_literal();
    case 1: return string_literal();
    // Two of the four draws land here, so the mixed table is used as often as the integers and
    // strings together.
    default: return one(kOthers, sizeof kOthers / sizeof *kOthers);
    }
}

// Passes depth + 1 to its body, so a lambda counts as a level and lambdas within lambdas come to
// an end.
std::string Generator::lambda(int depth) {
    static const char *const params[] = {"", "x", "x, y", "x, y=1", "*a", "x, *a, **k", "**k",
                                         "x=[]", "(x, y), z"};
    return "(lambda " + std::string(one(params, sizeof params / sizeof *params)) + ": " +
           expr(depth + 1) + ")";
}

// Gives up to three positional arguments and perhaps one keyword, without regard to what is being
// called. The keyword comes last because a positional argument after it would not parse.
std::string Generator::call_args(int depth) {
    std::string s;
    unsigned n = r_.pick(4);
    for (unsigned i = 0; i < n; i++) {
        if (i) s += ", ";
        s += expr(depth + 1);
    }
    if (r_.chance(30)) {
        static const char *const kws[] = {"x", "y", "k", "a", "self", "b"};
        // The comma depends on the text so far: with no positional arguments the result is "x=..."
        // and not ", x=...".
        if (!s.empty()) s += ", ";
        s += std::string(one(kws, 6)) + "=" + expr(depth + 1);
    }
    return s;
}

// Joins one to three formats and applies them to a single value, a pair, a dictionary or a tuple.
// The number of values is not matched to the formats, so too few, too many and wrongly typed
// arguments all occur.
std::string Generator::format_expr(int depth) {
    std::string fmt = "'";
    unsigned n = 1 + r_.pick(3);
    for (unsigned i = 0; i < n; i++) {
        fmt += one(kFormats, sizeof kFormats / sizeof *kFormats);
        if (r_.chance(30)) fmt += " ";
    }
    fmt += "'";
    switch (r_.pick(4)) {
    case 0: return "(" + fmt + " % " + expr(depth + 1) + ")";
    case 1: return "(" + fmt + " % (" + expr(depth + 1) + ", " + expr(depth + 1) + "))";
    // The keys a and b are the ones the mapping formats name, so "%(a)s" and "%(b)d" find a value
    // here.
    case 2: return "(" + fmt + " % {'a': " + expr(depth + 1) + ", 'b': " + expr(depth + 1) + "})";
    default:
        // Leads with an integer so that a star width has something to consume: '%*d' % (7, x)
        // takes 7 as the width and x as the value.
        return "(" + fmt + " % (" + int_literal() + ", " + expr(depth + 1) + ", " + expr(depth + 1) +
               "))";
    }
}

std::string Generator::builtin_call(int depth) {
    if (r_.chance(50))
        return std::string(one(kBuiltins1, sizeof kBuiltins1 / sizeof *kBuiltins1)) + "(" +
               expr(depth + 1) + ")";
    std::string f = one(kBuiltins2, sizeof kBuiltins2 / sizeof *kBuiltins2);
    std::string a = expr(depth + 1);
    // These three want a callable first, and a random expression seldom is one; the lambda lets
    // the call get as far as running it. The expression already made is dropped in that case.
    if (f == "map" || f == "filter" || f == "reduce") a = r_.chance(70) ? lambda(depth) : a;
    std::string s = f + "(" + a + ", " + expr(depth + 1);
    if (r_.chance(30)) s += ", " + expr(depth + 1);
    return s + ")";
}

// Recursion ends because each nested call passes a larger depth and the limit returns a leaf. The
// early random exit keeps many expressions short. Operand types are not matched, so type errors at
// run time are common; what matters is that the text parses, since one syntax error would discard
// the whole program.
std::string Generator::expr(int depth) {
    if (depth >= kMaxDepth || r_.chance(20)) return r_.chance(50) ? var() : literal();
    switch (r_.pick(20)) {
    case 0:
    case 1:
        return "(" + expr(depth + 1) + " " + one(kBinops, sizeof kBinops / sizeof *kBinops) + " " +
               expr(depth + 1) + ")";
    // The count is written out and must follow the table if an operator is added; the same holds
    // for the keyword names, the wrappers and the method tables.
    case 2: return "(" + std::string(one(kUnops, 4)) + expr(depth + 1) + ")";
    case 3: return expr(depth + 1) + "[" + expr(depth + 1) + "]";
    case 4: {
        std::string lo = r_.chance(70) ? expr(depth + 1) : "";
        std::string hi = r_.chance(70) ? expr(depth + 1) : "";
        std::string s = expr(depth + 1) + "[" + lo + ":" + hi;
        // Now and then a third part turns the plain slice into an extended one.
        if (r_.chance(10)) s += ":" + expr(depth + 1);
        return s + "]";
    }
    case 5:
    case 6: return builtin_call(depth);
    case 7: return format_expr(depth);
    case 8: return "`" + expr(depth + 1) + "`";
    case 9: return "[" + expr(depth + 1) + ", " + expr(depth + 1) + "]";
    case 10: return "(" + expr(depth + 1) + ", " + expr(depth + 1) + ")";
    case 11: return "{" + expr(depth + 1) + ": " + expr(depth + 1) + "}";
    case 12:
        // With no class written yet there is no C0 to call, so a literal stands in. The function
        // case below falls back to calling a lambda for the same reason.
        if (classes_ > 0)
            return "C" + std::to_string(r_.pick((unsigned)classes_)) + "(" + expr(depth + 1) + ")";
        return literal();
    case 13:
        if (functions_ > 0)
            return "f" + std::to_string(r_.pick((unsigned)functions_)) + "(" + call_args(depth) +
                   ")";
        return lambda(depth) + "(" + call_args(depth) + ")";
    case 14: return lambda(depth);
    case 15: {
        std::string v = var();
        // The variable's type is unknown here, so list methods are also tried on dictionaries,
        // numbers and instances, and the other way round.
        if (r_.chance(50))
            return v + "." + one(kListMethods, 7) + "(" + call_args(depth) + ")";
        return v + "." + one(kDictMethods, 8) + "(" + call_args(depth) + ")";
    }
    case 16: {
        static const char *const attrs[] = {"v", "w", "__class__", "__dict__", "__bases__",
                                            "__name__", "im_func", "im_self", "func_code",
                                            "func_globals", "co_code", "__members__", "real",
                                            "imag", "__methods__", "tb_next", "f_back"};
        return "(" + expr(depth + 1) + ")." + one(attrs, sizeof attrs / sizeof *attrs);
    }
    case 17: return "(" + expr(depth + 1) + " * " + int_literal() + ")";
    case 18: return "(" + expr(depth + 1) + " < " + expr(depth + 1) + " < " + expr(depth + 1) + ")";
    // The string's content is compiled at run time, so text that is not an expression, such as
    // 'hello world', raises an error there and leaves the surrounding program compilable.
    default: return "eval(" + string_literal() + ")";
    }
}

// Writes one hostile statement into a special method: it may raise, return a wrong type, recurse,
// or change the class, the instance or the shared containers while the interpreter is in the
// middle of an operation on them. The statement relies on self being in scope, and when it is a
// return or a raise the rest of the method is not reached.
void Generator::misbehaviour(const char *name) {
    std::string n = name;
    unsigned what = r_.pick(14);
    switch (what) {
    case 0: line("raise ValueError, 'from " + n + "'"); break;
    case 1: line("return " + expr(2)); break;
    case 2: line("g" + std::to_string(r_.pick(kGlobals)) + " = " + expr(2)); break;
    case 3: line("g0.append(self)"); break; /* resurrects from __del__ */
    case 4: line("g1.clear()"); break;
    case 5: line("del self.__class__." + std::string(name)); break;
    case 6: line("self.__class__.__bases__ = ()"); break;
    case 7: line("self.__dict__.clear()"); break;
    // Looks at the two letters after the underscores. Among the names passed in, only __coerce__
    // has "co" there, and it gets the pair that a coercion returns; the others return self. The
    // name must therefore have at least four characters.
    case 8: line("return " + std::string(name[2] == 'c' && name[3] == 'o' ? "(self, self)" : "self")); break;
    case 9: line("global g2; g2 = [g2]"); break;
    case 10: line("return len(self)"); break;
    case 11: line("return hash(self) + cmp(self, self)"); break; /* recursion */
    case 12: line("g3.sort(lambda a, b: cmp(b, a))"); break;
    default: line("return " + int_literal()); break;
    }
}

// Writes one method whose parameter names must agree with the body below: __getitem__ uses i,
// while __getattr__ and __cmp__ use other. A possible hostile statement comes first, then a
// plausible ending, so many methods work well enough for operations to go on past them.
void Generator::special_method(const char *name, int argc) {
    std::string params = argc == 1 ? "self" : "self, other";
    if (std::string(name) == "__pow__" && r_.chance(30)) params += ", z=None";
    if (std::string(name) == "__getitem__") params = "self, i";
    if (std::string(name) == "__getslice__") params = "self, i, j";
    if (std::string(name) == "__setitem__") params = "self, i, v";
    open_block("def " + std::string(name) + "(" + params + "):");
    if (r_.chance(40)) misbehaviour(name);
    static const char *const ok1[] = {"return 1", "return 'C'", "return 0", "return -1",
                                      "return 3L", "return 2.5", "return None"};
    std::string n = name;
    if (n == "__coerce__")
        line(r_.chance(60) ? "return (self, other)" : "return None");
    else if (n == "__getattr__")
        line(r_.chance(50) ? "raise AttributeError, other" : "return self.__class__");
    else if (n == "__getitem__")
        line("if i > 5: raise IndexError, i\n" + std::string((size_t)indent_ * 4, ' ') +
             "return i");
    else if (n == "__cmp__")
        line(r_.chance(70) ? "return cmp(id(self), id(other))" : "return 0");
    else
        line(one(ok1, sizeof ok1 / sizeof *ok1));
    close_block();
}

// Writes class C<id> and then an instance o<id>. The body defines no nested class, so id stays
// valid throughout. Methods are drawn independently, so a name can be defined twice, and the later
// definition wins.
void Generator::class_def() {
    int id = classes_;
    std::string bases;
    // Bases come from lower numbers only, so the hierarchy has no cycle as written;
    // class_ops_case() may make one later. For id 2 the list can be (C1, C0), and also (C0, C0),
    // since the two draws are independent.
    if (id > 0 && r_.chance(50)) {
        bases = "(C" + std::to_string(r_.pick((unsigned)id));
        if (id > 1 && r_.chance(40)) bases += ", C" + std::to_string(r_.pick((unsigned)id));
        bases += ")";
    }
    open_block("class C" + std::to_string(id) + bases + ":");
    // Gives each class an attribute w, which del_case() deletes and expr() reads.
    line("w = " + literal());
    open_block("def __init__(self, v=None):");
    line("self.v = v");
    if (r_.chance(20)) misbehaviour("__init__");
    close_block();
    unsigned n = 1 + r_.pick(6);
    for (unsigned i = 0; i < n; i++) {
        if (r_.chance(40))
            special_method(one(kSpecials1, sizeof kSpecials1 / sizeof *kSpecials1), 1);
        else
            special_method(one(kSpecials2, sizeof kSpecials2 / sizeof *kSpecials2), 2);
    }
    if (r_.chance(20)) {
        open_block("def __setattr__(self, name, value):");
        line("self.__dict__[name] = value");
        if (r_.chance(30)) line("setattr(self, name, value)"); /* recursion */
        close_block();
    }
    if (r_.chance(20)) {
        // The first body calls the instance again with the same arguments and so recurses without
        // end; the second forwards to whatever value v holds.
        open_block("def __call__(self, *args, **kw):");
        line(r_.chance(50) ? "return apply(self, args)" : "return apply(self.v, args, kw)");
        close_block();
    }
    close_block();
    // Raised only now, so expressions inside the class body could name earlier classes but not
    // this one or its instance.
    classes_++;
    line("o" + std::to_string(id) + " = C" + std::to_string(id) + "(" + literal() + ")");
}

// Writes function f<id>, then calls it with an argument list and through apply. func_depth_ keeps
// further numbered functions and classes out of the body, so functions_ cannot change before it is
// raised below.
void Generator::function_def(int depth) {
    static const char *const sigs[] = {"()",           "(a)",           "(a, b=2)",
                                       "(a, *args)",   "(a, **kw)",     "(a=1, *args, **kw)",
                                       "((a, b), c)",  "(*args)",       "(a, b, c=[], d={})",
                                       "(**kw)"};
    int id = functions_;
    int saved_loops = loop_depth_;
    // A loop around the definition does not enclose the function's body, and a break there would
    // be a syntax error. The count starts again from zero and is put back once the body is
    // written.
    loop_depth_ = 0;
    open_block("def f" + std::to_string(id) + one(sigs, sizeof sigs / sizeof *sigs) + ":");
    func_depth_++;
    int lines = 1 + (int)r_.pick(3);
    for (int i = 0; i < lines; i++)
        statement(depth + 1);
    line("return " + expr(1));
    func_depth_--;
    close_block();
    loop_depth_ = saved_loops;
    // Raised after the body, so the body can call only functions with lower numbers and does not
    // call itself by name.
    functions_++;
    /* every call form */
    std::string f = "f" + std::to_string(id);
    // The list is drawn apart from the signature, so it often does not fit: missing, surplus,
    // unknown and repeated arguments are all tried. The nested pair suits the signature that
    // unpacks its first parameter.
    static const char *const calls[] = {
        "()",      "(1)",    "(1, 2)", "(1, 2, 3, 4)", "(a=1)",       "(1, b=2)", "(b=1, a=2)",
        "(1, a=2)", "(x=1)", "((1, 2), 3)", "([], c=5)"};
    line("try: " + f + one(calls, sizeof calls / sizeof *calls));
    line("except: pass");
    line("try: apply(" + f + ", " + expr(2) + ", " + expr(2) + ")");
    line("except: pass");
}

// Sorts g3 with comparison functions that are inconsistent, return wrong types, raise, take the
// wrong number of arguments, or modify g3 while it is being sorted. The modifying ones name g3, so
// the list must be bound to that name first.
void Generator::sort_case() {
    static const char *const cmps[] = {
        "lambda a, b: cmp(a, b)",
        "lambda a, b: cmp(b, a)",
        "lambda a, b: 1",
        "lambda a, b: -1",
        "lambda a, b: 'x'",
        "lambda a, b: 1L << 40",
        "lambda a, b: (a, b)",
        "lambda a, b: g3.append(a) or 0",
        "lambda a, b: g3.pop() or 0",
        "lambda a, b: g3.sort() or 0",
        "lambda a, b: g3.reverse() or 0",
        "lambda a, b: g3.remove(a) or 1",
        "lambda a, b: g3.__setslice__(0, 9, []) or 0",
        "lambda a, b: 1 / 0",
        "lambda a, b: a.v",
        "lambda a: 0",
        "None",
        "len",
        "cmp"};
    static const char *const lists[] = {"[3, 1, 2]", "range(50)", "[1, 'a', 2.5, None, (1,), [2]]",
                                        "map(lambda i: -i, range(200))", "[o0, o0, 1, o0]",
                                        "[[1], [0], []]", "list('hello world')"};
    std::string l = one(lists, sizeof lists / sizeof *lists);
    // Instance o0 exists only after a class has been written; without one, building the list would
    // fail and the sort would not be reached.
    if (classes_ == 0 && l.find("o0") != std::string::npos) l = "[2, 1]";
    line("g3 = " + l);
    line("try: g3.sort(" + std::string(one(cmps, sizeof cmps / sizeof *cmps)) + ")");
    line("except: pass");
}

// Changes a container while it is iterated, or puts it inside itself and then prints, compares or
// removes it. It works on g1 and g3, which the prologue sets to a dictionary and a list.
void Generator::mutation_case() {
    switch (r_.pick(8)) {
    case 0:
        open_block("for x in g3:");
        line("g3.append(x)");
        // Without this the loop would feed itself for ever, as each pass adds an element. It stops
        // once the list holds 301.
        line("if len(g3) > 300: break");
        close_block();
        break;
    case 1:
        open_block("for k in g1.keys():");
        line("del g1[k]");
        line("g1[k * 2] = k");
        close_block();
        break;
    case 2: line("g3[1:] = g3"); break;
    case 3: line("g3.insert(0, g3); print g3; x = repr(g3); g3.remove(g3)"); break;
    // With the prologue's g1, g1.get(1) is 2, so the dictionary becomes its own value under key 2,
    // is converted to text, and then loses that entry again.
    case 4: line("g1[g1.get(1)] = g1; x = str(g1); del g1[g1.get(1)]"); break;
    case 5:
        open_block("for x in g3:");
        line("del g3[0]");
        close_block();
        break;
    case 6: line("g3[:] = []; g3.extend = 1"); break;
    default: line("x = g3 == g3[:]; g3.append(g3); y = (g3 == g3); g3.pop()"); break;
    }
}

// Builds two structures of the same shape, thousands of levels deep at times, and hands them to an
// operation that must descend through them. This exercises recursion limits in native code rather
// than in the program's own calls.
void Generator::nesting_case() {
    static const char *const wraps[] = {"[x]", "(x,)", "{1: x}", "[1, x]", "(x, 1)"};
    static const char *const uses[] = {"repr(x)", "str(x)", "x == x", "cmp(x, y)", "hash(x)",
                                       "x < y", "len(`x`)", "x[0] == y[0]", "'%s' % (x,)",
                                       "{x: 1}", "x in [y]", "print x"};
    std::string depth = r_.chance(50) ? "12000" : std::to_string(10 + r_.pick(3000));
    line("x = " + literal());
    // Both start from the same object, but each level is built separately. The two end up alike
    // without being the same object, so a comparison cannot stop at identity on the outside.
    line("y = x");
    open_block("for i in range(" + depth + "):");
    std::string wrap = one(wraps, 5);
    line("x = " + wrap);
    for (char &c : wrap)
        if (c == 'x') c = 'y';
    line("y = " + wrap);
    close_block();
    std::string use = one(uses, sizeof uses / sizeof *uses);
    // print is a statement and cannot stand to the right of an assignment; "z = print x" would
    // keep the whole program from compiling.
    if (use.rfind("print", 0) == 0)
        line("try: " + use);
    else
        line("try: z = " + use);
    line("except: pass");
    // Drops both structures here, so the release of a deep nest is exercised as well.
    line("x = y = None");
}

// Defines a function that calls itself without end, directly or through apply, map, eval, exec or
// a lambda, so the run must hit the recursion limit. Two bodies also handle the error or run a
// finally clause at each level on the way out.
void Generator::recursion_case() {
    static const char *const bodies[] = {
        "return r(n + 1)",
        "return r(n + 1) + 1",
        "return apply(r, (n + 1,))",
        "return map(r, [n + 1])",
        "return eval('r(n + 1)')",
        "exec 'r(n + 1)'",
        "return (lambda: r(n + 1))()",
        "try: return r(n + 1)\n    except RuntimeError: return -1",
        "try: return r(n + 1)\n    finally: pass"};
    open_block("def r(n):");
    std::string body = one(bodies, sizeof bodies / sizeof *bodies);
    /* re-indent the continuation lines of multi-line bodies */
    std::string pad((size_t)indent_ * 4, ' ');
    std::string fixed;
    for (char c : body) {
        fixed += c;
        // The continuation lines already carry four spaces, right for a def at the outer level, so
        // only the rest is added. With the def at level 2 the body is at level 3: the pad is 12
        // spaces, 8 are added here, and the text's own 4 complete them. The pad has at least 4,
        // because open_block() has raised the level.
        if (c == '\n') fixed += pad.substr(4);
    }
    line(fixed);
    close_block();
    line("try: r(0)");
    line("except: pass");
}

// Uses instances as keys and operands, so lookups and comparisons call the generated __hash__,
// __cmp__ and __coerce__. Without a class it tries a dictionary as its own key instead.
void Generator::dict_case() {
    if (classes_ == 0) {
        line("g1 = {}; g1[g1] = g1; x = g1 == {g1: 1}");
        return;
    }
    std::string c = "C" + std::to_string(r_.pick((unsigned)classes_));
    switch (r_.pick(6)) {
    case 0: line("g1 = {}; g1[" + c + "(1)] = 1; g1[" + c + "(2)] = 2; x = g1[" + c + "(1)]"); break;
    case 1: line("x = " + c + "(1) in {1: 2, 'a': 3}.keys()"); break;
    case 2: line("g1 = {" + c + "(1): 1}; x = g1.has_key(" + c + "(2)); x = g1.get(" + c + "(3))"); break;
    case 3: line("g1 = {}");
        // A generated __hash__ can return one number for all instances, in which case these forty
        // keys collide and each insertion has to compare keys.
        line("for i in range(40): g1[" + c + "(i)] = i");
        break;
    case 4: line("x = [" + c + "(1), " + c + "(2)]; x.sort(); x.index(" + c + "(3))"); break;
    default: line("x = " + c + "(1) == " + c + "(2); y = cmp(" + c + "(3), 4); z = 5 < " + c + "(6)"); break;
    }
}

// Alters classes and instances after they are in use: their class, bases, dictionary, name and
// special methods. The two classes are drawn separately and may be the same, so case 2 can write
// "C0.__bases__ = (C0,)".
void Generator::class_ops_case() {
    if (classes_ == 0) {
        line("x = " + expr(1));
        return;
    }
    std::string c = "C" + std::to_string(r_.pick((unsigned)classes_));
    std::string c2 = "C" + std::to_string(r_.pick((unsigned)classes_));
    std::string o = "o" + std::to_string(r_.pick((unsigned)classes_));
    static const char *const specials[] = {"__cmp__", "__hash__", "__repr__", "__getattr__",
                                           "__coerce__", "__add__", "__len__", "__del__",
                                           "__getitem__", "__call__", "__init__"};
    std::string s = one(specials, sizeof specials / sizeof *specials);
    switch (r_.pick(14)) {
    case 0: line(o + ".__class__ = " + c2); break;
    case 1: line(o + ".__dict__ = {'v': " + expr(2) + "}"); break;
    case 2: line(c + ".__bases__ = (" + c2 + ",)"); break;
    case 3: line(c + ".__dict__['" + s + "'] = " + lambda(1)); break;
    case 4: line("setattr(" + c + ", '" + s + "', None)"); break;
    case 5: line("x = " + c + ".__init__(" + o + ", " + expr(2) + ")"); break;
    // Keeps the bound method, deletes the function from its class, and then calls what was kept.
    case 6: line("m = " + o + ".__init__; del " + c + ".__init__; x = m()"); break;
    case 7: line("x = hash(" + o + ".__init__), " + o + ".__init__ == " + o + ".__init__, cmp(" + o + ".__init__, " + c2 + ".__init__)"); break;
    case 8: line("x = " + c + "(); x.__dict__.clear(); y = repr(x.__class__), str(x)"); break;
    case 9: line("del " + c + ".__dict__['" + s + "']"); break;
    case 10: line(c + ".__bases__ = " + c + ".__bases__ + (" + c2 + ",)"); break;
    case 11: line(c + ".__name__ = " + expr(2)); break;
    case 12: line("x = isinstance(" + o + ", " + c + "), issubclass(" + c + ", " + c2 + ")"); break;
    default: line("x = " + o + "." + s + "(" + call_args(2) + ")"); break;
    }
}

void Generator::string_case() {
    static const char *const ops[] = {
        "x = s[i:j] + s[j:] * 2",   "x = s[i] in s",          "x = s * i",
        "x = (s + s)[::]",          "x = map(ord, s)",         "x = len(s % ())",
        "x = s[-i:-j]",             "x = chr(i % 256) + s",    "x = hash(s[i:]) == hash(s[i:])",
        "x = intern(s[:i])",        "x = cmp(s, s[:j])",       "x = buffer(s, i, j)",
        "x = eval(`s`) == s",       "x = s < s[:i] < s[j:]",   "x = filter(None, s)",
        "x = reduce(lambda a, b: b + a, s, '')", "x = tuple(s) + tuple(s[i:])", "x = min(s), max(s)"};
    // The repeat count can be 0, which gives the operations below an empty string, and i and j can
    // be far outside its length.
    line("s = " + string_literal() + " * " + std::to_string(r_.pick(50)));
    line("i = " + int_literal() + "; j = " + int_literal());
    line(one(ops, sizeof ops / sizeof *ops));
}

void Generator::del_case() {
    static const char *const dels[] = {"del g3[0]", "del g3[1:3]", "del g1[1]", "del o0.v",
                                       "del C0.w", "del g0", "del sys.stdout.softspace",
                                       "del x.v"};
    std::string d = one(dels, sizeof dels / sizeof *dels);
    // Both names need a class to have been written, so without one a list deletion takes their
    // place.
    if (classes_ == 0 && (d.find("o0") != std::string::npos || d.find("C0") != std::string::npos))
        d = "del g3[-1]";
    line("try: " + d);
    line("except: pass");
}

// Runs source held in strings, in the current namespace, in a fresh one, or with g1 as the
// globals. Broken code such as '1 +' is allowed here, because it fails when the exec runs and not
// when the program is compiled.
void Generator::exec_case(int depth) {
    static const char *const codes[] = {
        "'x = 1'", "'g3 = g3 * 2'", "'def q(): return q()\\nq()'", "'print 1,'", "'raise 1'",
        "'exec \\'1/0\\''", "'del x'", "'1 +'", "'class Q: pass'", "'import sys'"};
    std::string code = one(codes, sizeof codes / sizeof *codes);
    switch (r_.pick(3)) {
    case 0: line("exec " + code); break;
    case 1: line("exec " + code + " in {}"); break;
    default: line("exec " + code + " in g1, " + (r_.chance(50) ? "g1" : "{}")); break;
    }
    (void)depth;
}

// Writes a try with either a finally clause or except clauses, and the early return keeps the two
// forms apart.
void Generator::try_case(int depth) {
    open_block("try:");
    block(depth + 1, 1 + (int)r_.pick(2));
    close_block();
    if (r_.chance(30)) {
        open_block("finally:");
        block(depth + 1, 1);
        // Allowed only inside a loop of the same function, which loop_depth_ tracks. Leaving
        // through finally also discards an exception that was on its way out.
        if (loop_depth_ > 0 && r_.chance(30)) line("break");
        close_block();
        return;
    }
    static const char *const clauses[] = {"except:",
                                          "except ValueError:",
                                          "except (TypeError, ZeroDivisionError), e:",
                                          "except RuntimeError, e:",
                                          "except KeyError, (a, b):",
                                          "except g0:",
                                          "except C0:"};
    std::string c = one(clauses, sizeof clauses / sizeof *clauses);
    if (classes_ == 0 && c == "except C0:") c = "except:";
    open_block(c);
    block(depth + 1, 1);
    if (r_.chance(20)) line("x = sys.exc_info()");
    close_block();
    // A typed clause gets a catch-all after it for exceptions it does not match. When the clause
    // is already the bare one, a second would be out of place.
    if (c != "except:") {
        open_block("except:");
        line("pass");
        close_block();
    }
    if (r_.chance(20)) {
        open_block("else:");
        block(depth + 1, 1);
        close_block();
    }
}

void Generator::block(int depth, int count) {
    for (int i = 0; i < count; i++)
        statement(depth);
}

// Wraps one statement so that an error in it does not end the program. SystemError must come
// first: the bare clause would swallow it, and __fuzz_fault__ would not get to report an internal
// fault. The bare clause swallows KeyboardInterrupt too, which is why one interrupt does not stop
// such a program and raise_interrupt() in fuzz_run.cpp keeps queueing itself.
void Generator::guarded(int depth) {
    open_block("try:");
    statement(depth);
    close_block();
    line("except SystemError, e: __fuzz_fault__(e)");
    open_block("except:");
    line("pass");
    close_block();
}

// Picks one of 28 kinds. Compound kinds pass depth + 1 to their bodies, and beyond depth 3 a plain
// assignment ends the nesting. A new kind needs a larger bound in the pick as well as its case;
// number 25 falls to the default.
void Generator::statement(int depth) {
    if (depth > 3) {
        line(var() + " = " + expr(2));
        return;
    }
    switch (r_.pick(28)) {
    case 0:
    case 1:
    case 2: line(var() + " = " + expr(0)); break;
    case 26: class_ops_case(); break;
    case 27: string_case(); break;
    case 3: line(var() + "[" + expr(1) + "] = " + expr(1)); break;
    case 4: line(var() + "[" + expr(1) + ":" + expr(1) + "] = " + expr(1)); break;
    case 5: line("print " + expr(0) + (r_.chance(30) ? "," : "")); break;
    case 6: line(var() + ".v = " + expr(1)); break;
    case 7:
        open_block("if " + expr(1) + ":");
        block(depth + 1, 1);
        close_block();
        if (r_.chance(50)) {
            open_block("else:");
            block(depth + 1, 1);
            close_block();
        }
        break;
    case 8:
        // Named after the depth, so nested loops, such as i0 and i1, do not overwrite each other's
        // variable.
        open_block("for i" + std::to_string(depth) + " in " + expr(1) + ":");
        loop_depth_++;
        block(depth + 1, 1 + (int)r_.pick(2));
        if (r_.chance(20)) line(r_.chance(50) ? "break" : "continue");
        loop_depth_--;
        close_block();
        break;
    case 9: {
        // A fresh name for each loop, and one that var() does not hand out, so the statements in
        // the body do not reset it. With the increment as the body's first line, the loop is
        // bounded at 30 passes.
        std::string c = "n" + std::to_string(counter_++);
        line(c + " = 0");
        open_block("while " + c + " < " + std::to_string(1 + r_.pick(30)) + ":");
        loop_depth_++;
        line(c + " = " + c + " + 1");
        block(depth + 1, 1);
        loop_depth_--;
        close_block();
        break;
    }
    case 10: try_case(depth); break;
    case 11:
        // Definitions are written only outside functions and up to a fixed number; inside a
        // function this draw becomes a return. Classes below follow the same pattern, with an
        // assignment instead.
        if (func_depth_ == 0 && functions_ < 12)
            function_def(depth);
        else
            line("return " + expr(1));
        break;
    case 12:
        if (func_depth_ == 0 && classes_ < 6)
            class_def();
        else
            line(var() + " = " + expr(1));
        break;
    case 13: sort_case(); break;
    case 14: mutation_case(); break;
    case 15: nesting_case(); break;
    case 16: recursion_case(); break;
    case 17: dict_case(); break;
    case 18: del_case(); break;
    case 19: exec_case(depth); break;
    case 20: {
        static const char *const raises[] = {"raise ValueError", "raise ValueError, 1",
                                             "raise 'str'", "raise 'str', (1, 2)",
                                             "raise C0, 1", "raise o0", "raise TypeError, o0",
                                             "raise ValueError, 'x', None", "raise 1, 2"};
        std::string r = one(raises, sizeof raises / sizeof *raises);
        // Looks for any 0, which in this table occurs only in C0 and o0. An entry added with a 0
        // elsewhere would be replaced too while no class exists.
        if (classes_ == 0 && r.find('0') != std::string::npos) r = "raise KeyError, 5";
        line(r);
        break;
    }
    case 21: {
        // These change interpreter state that outlives the program. In the in-process target,
        // restore_sandbox() puts back the trace and profile functions, the check interval, sys and
        // the module table after each run.
        static const char *const syscalls[] = {"sys.setcheckinterval(1)",
                                               "sys.setcheckinterval(-5)",
                                               "sys.setcheckinterval(100000)",
                                               "x = sys.exc_info()",
                                               "sys.settrace(lambda *a: None)",
                                               "sys.setprofile(lambda *a: 1 / 0)",
                                               "sys.settrace(None)",
                                               "sys.stdout.softspace = 'x'",
                                               "sys.stdout = g0",
                                               "sys.modules.clear()",
                                               "del sys.modules['sys']",
                                               "sys.exitfunc = g0"};
        line(one(syscalls, sizeof syscalls / sizeof *syscalls));
        break;
    }
    case 22: line("assert " + expr(1) + ", " + expr(1)); break;
    case 23: line("del " + var()); break;
    case 24: {
        std::string v = var();
        line(v + ", " + var() + " = " + expr(1));
        break;
    }
    default: line("x = " + expr(0)); break;
    }
}

// Builds the whole program: prologue, 3 to 27 statements, and a closing line. Only the text is
// cleared here; the class, function and loop counts carry on, so the callers make a new Generator
// for each program.
std::string Generator::program() {
    out_.clear();
    line("import sys");
    for (int i = 0; i < kGlobals; i++)
        line("g" + std::to_string(i) + " = " + literal());
    // Rebinds three of the globals after the random literals, because the case methods count on g0
    // and g3 being lists and g1 a dictionary.
    line("g0 = []; g1 = {1: 2, 'a': 'b'}; g3 = [3, 1, 2]");
    int n = 3 + (int)r_.pick(25);
    // Stops early once the source has run out of input, so a short input gives a short program.
    for (int i = 0; i < n && !r_.exhausted(); i++) {
        // Most statements are guarded; one left bare can end the program with an uncaught
        // exception, which exercises that path as well.
        if (r_.chance(85))
            guarded(0);
        else
            statement(0);
    }
    /* the end of the run releases everything: __del__ runs here */
    line("g0 = g1 = g2 = g3 = None");
    return out_;
}

} // namespace kvgen
