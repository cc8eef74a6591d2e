// A generator of random, syntactically valid Kavra programs.
//
// The programs aim at the places where reference counts and re-entrancy go
// wrong: classes whose special methods misbehave (raise, return the wrong
// type, recurse, mutate the containers being worked on, resurrect
// themselves), sorts with bad compare functions, containers mutated while
// they are walked, deep nesting of data and expressions, calls with every
// argument form, formatting with odd widths and the edges of integer
// arithmetic.  Most statements run inside try/except so that one error does
// not end the program; every loop is bounded.
//
// The choices come from a Source: a seeded generator for the stand-alone
// tool, or the fuzzer's bytes (0 once they run out, which keeps a short
// input's program short).
#ifndef KAVRA_TESTS_FUZZ_GEN_H
#define KAVRA_TESTS_FUZZ_GEN_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kvgen {

class Source {
public:
    explicit Source(uint64_t seed) : state_(seed), data_(nullptr), size_(0) {}
    Source(const uint8_t *data, size_t size) : state_(0), data_(data), size_(size) {}

    /* A number in [0, n). */
    unsigned pick(unsigned n) {
        if (n <= 1) return 0;
        if (data_ != nullptr) {
            if (size_ == 0) return 0;
            unsigned v = *data_++;
            size_--;
            if (n > 256 && size_ > 0) {
                v = v << 8 | *data_++;
                size_--;
            }
            return v % n;
        }
        state_ += 0x9e3779b97f4a7c15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return (unsigned)((z ^ (z >> 31)) % n);
    }
    bool chance(unsigned percent) { return pick(100) < percent; }
    bool exhausted() const { return data_ != nullptr && size_ == 0; }

private:
    uint64_t state_;
    const uint8_t *data_;
    size_t size_;
};

class Generator {
public:
    explicit Generator(Source &src) : r_(src) {}

    std::string program();

private:
    Source &r_;
    std::string out_;
    int indent_ = 0;
    int classes_ = 0;
    int functions_ = 0;
    int loop_depth_ = 0;
    int func_depth_ = 0;
    int counter_ = 0;

    const char *one(const char *const *table, unsigned n) { return table[r_.pick(n)]; }
    void line(const std::string &text);
    void open_block(const std::string &head);
    void close_block();

    std::string var();
    std::string int_literal();
    std::string literal();
    std::string string_literal();
    std::string expr(int depth);
    std::string call_args(int depth);
    std::string format_expr(int depth);
    std::string builtin_call(int depth);
    std::string lambda(int depth);

    void statement(int depth);
    void guarded(int depth);
    void block(int depth, int count);
    void class_def();
    void special_method(const char *name, int argc);
    void misbehaviour(const char *name);
    void function_def(int depth);
    void sort_case();
    void mutation_case();
    void nesting_case();
    void recursion_case();
    void dict_case();
    void del_case();
    void class_ops_case();
    void string_case();
    void exec_case(int depth);
    void try_case(int depth);
};

} // namespace kvgen

#endif
