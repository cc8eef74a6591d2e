// grammar_gen: builds the parser's grammar tables from the grammar's rules.
//
//   grammar_gen RULES OUTPUT
//
// reads the rules (frontend/grammar.txt) and writes a C++ unit holding the
// labels, one minimal deterministic automaton per nonterminal, the first sets
// and the token-to-label lookups.  It refuses a grammar the parser cannot
// run: rules out of the nonterminal order of kavra/grammar.h, unknown token
// names or operators, an empty-matching or left-recursive nonterminal, a
// state whose arcs cannot be told apart by one token (not LL(1)), or more
// states or nonterminals than the accelerator encoding holds.
//
// Labels are numbered in the order in which they first occur in the rules,
// each rule's own nonterminal before its right-hand side.  Two operators
// spelled differently are two labels even when they are the same token type.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kavra/grammar.h"
#include "kavra/token.h"

namespace {

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "grammar_gen: %s\n", message.c_str());
    std::exit(1);
}

// ---- token and nonterminal names from the headers -------------------------

struct TokenInfo {
    std::map<std::string, int> by_name;
    std::map<std::string, int> by_spelling;
};

TokenInfo token_info() {
    TokenInfo t;
    int n = 0;
#define KV_GEN_TOKEN(name, spelling)                                                               \
    t.by_name[#name] = n;                                                                          \
    if (spelling) t.by_spelling[spelling ? spelling : ""] = n;                                     \
    n++;
    KV_TOKEN_LIST(KV_GEN_TOKEN)
#undef KV_GEN_TOKEN
#define KV_GEN_ALIAS(name, spelling) t.by_spelling[spelling] = name;
    KV_TOKEN_ALIASES(KV_GEN_ALIAS)
#undef KV_GEN_ALIAS
    return t;
}

std::vector<std::string> nonterminal_names() {
    std::vector<std::string> v;
#define KV_GEN_NT(name) v.push_back(#name);
    KV_NONTERMINAL_LIST(KV_GEN_NT)
#undef KV_GEN_NT
    return v;
}

// ---- rules ----------------------------------------------------------------

struct Node {
    enum Kind { ALT, SEQ, STAR, PLUS, OPT, ATOM } kind;
    std::vector<std::unique_ptr<Node>> items; // ALT, SEQ, and the one item of STAR/PLUS/OPT
    std::string atom;                         // ATOM: a name or a quoted text with its quotes
};

struct Rule {
    std::string name;
    std::unique_ptr<Node> rhs;
    int line;
};

class RuleParser {
  public:
    RuleParser(const std::string &text, int line) : s_(text), line_(line) {}

    std::unique_ptr<Node> parse() {
        auto n = alt();
        skip();
        if (p_ != s_.size()) error("unexpected '" + s_.substr(p_, 1) + "'");
        return n;
    }

  private:
    void skip() {
        while (p_ < s_.size() && std::isspace((unsigned char)s_[p_]))
            p_++;
    }
    bool peek(char c) {
        skip();
        return p_ < s_.size() && s_[p_] == c;
    }
    [[noreturn]] void error(const std::string &m) {
        fail("line " + std::to_string(line_) + ": " + m);
    }

    std::unique_ptr<Node> alt() {
        auto first = seq();
        if (!peek('|')) return first;
        auto n = std::make_unique<Node>();
        n->kind = Node::ALT;
        n->items.push_back(std::move(first));
        while (peek('|')) {
            p_++;
            n->items.push_back(seq());
        }
        return n;
    }

    std::unique_ptr<Node> seq() {
        auto n = std::make_unique<Node>();
        n->kind = Node::SEQ;
        for (;;) {
            skip();
            if (p_ == s_.size() || s_[p_] == '|' || s_[p_] == ')' || s_[p_] == ']') break;
            n->items.push_back(item());
        }
        if (n->items.empty()) error("empty alternative");
        if (n->items.size() == 1) return std::move(n->items[0]);
        return n;
    }

    std::unique_ptr<Node> item() {
        std::unique_ptr<Node> a;
        if (peek('[')) {
            p_++;
            a = std::make_unique<Node>();
            a->kind = Node::OPT;
            a->items.push_back(alt());
            if (!peek(']')) error("missing ']'");
            p_++;
            return a;
        }
        a = atom();
        if (peek('*') || peek('+')) {
            auto r = std::make_unique<Node>();
            r->kind = s_[p_] == '*' ? Node::STAR : Node::PLUS;
            p_++;
            r->items.push_back(std::move(a));
            return r;
        }
        return a;
    }

    std::unique_ptr<Node> atom() {
        skip();
        if (peek('(')) {
            p_++;
            auto n = alt();
            if (!peek(')')) error("missing ')'");
            p_++;
            return n;
        }
        auto n = std::make_unique<Node>();
        n->kind = Node::ATOM;
        size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '\'') {
            size_t end = s_.find('\'', p_ + 1);
            if (end == std::string::npos || end == p_ + 1) error("bad quoted text");
            p_ = end + 1;
        } else {
            while (p_ < s_.size() && (std::isalnum((unsigned char)s_[p_]) || s_[p_] == '_'))
                p_++;
            if (p_ == start) error("expected a name or a quoted text");
        }
        n->atom = s_.substr(start, p_ - start);
        return n;
    }

    const std::string &s_;
    size_t p_ = 0;
    int line_;
};

std::vector<Rule> read_rules(const char *path) {
    std::ifstream in(path);
    if (!in) fail(std::string("cannot read ") + path);
    std::vector<Rule> rules;
    std::string text, line;
    int number = 0, rule_line = 0;
    std::string name;
    auto finish = [&]() {
        if (name.empty()) return;
        RuleParser p(text, rule_line);
        rules.push_back(Rule{name, p.parse(), rule_line});
        name.clear();
        text.clear();
    };
    while (std::getline(in, line)) {
        number++;
        size_t hash = line.find('#');
        // '#' never occurs inside a quoted text of this grammar.
        if (hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (std::isspace((unsigned char)line[0])) {
            if (name.empty())
                fail("line " + std::to_string(number) + ": continuation without rule");
            text += " " + line;
            continue;
        }
        finish();
        size_t colon = line.find(':');
        if (colon == std::string::npos) fail("line " + std::to_string(number) + ": missing ':'");
        name = line.substr(0, colon);
        while (!name.empty() && std::isspace((unsigned char)name.back()))
            name.pop_back();
        text = line.substr(colon + 1);
        rule_line = number;
    }
    finish();
    return rules;
}

// ---- labels ---------------------------------------------------------------

struct Label {
    int type;
    std::string text; // keyword text; empty for the rest
    std::string key;  // what identifies the label in the rules
};

struct Labels {
    std::vector<Label> list;
    std::map<std::string, int> by_key;
    const TokenInfo *tokens;
    const std::map<std::string, int> *nonterminals;

    int of(const std::string &key, int line) {
        auto it = by_key.find(key);
        if (it != by_key.end()) return it->second;
        Label l;
        l.key = key;
        if (key[0] == '\'') {
            std::string inner = key.substr(1, key.size() - 2);
            if (std::isalpha((unsigned char)inner[0])) {
                for (char c : inner)
                    if (!std::isalnum((unsigned char)c) && c != '_')
                        fail("line " + std::to_string(line) + ": bad keyword " + key);
                l.type = NAME;
                l.text = inner;
            } else {
                auto t = tokens->by_spelling.find(inner);
                if (t == tokens->by_spelling.end())
                    fail("line " + std::to_string(line) + ": unknown operator " + key);
                l.type = t->second;
            }
        } else if (auto n = nonterminals->find(key); n != nonterminals->end()) {
            l.type = n->second;
        } else if (auto t = tokens->by_name.find(key); t != tokens->by_name.end()) {
            l.type = t->second;
        } else {
            fail("line " + std::to_string(line) + ": unknown name " + key);
        }
        int index = (int)list.size();
        list.push_back(l);
        by_key[key] = index;
        return index;
    }

    void collect(const Node &n, int line) {
        if (n.kind == Node::ATOM) {
            of(n.atom, line);
            return;
        }
        for (auto &i : n.items)
            collect(*i, line);
    }
};

// ---- automata -------------------------------------------------------------

constexpr int EPSILON = -1;

struct Nfa {
    std::vector<std::vector<std::pair<int, int>>> arcs; // (label or EPSILON, target)
    int add() {
        arcs.emplace_back();
        return (int)arcs.size() - 1;
    }
    void link(int from, int label, int to) { arcs[from].push_back({label, to}); }
};

void build_nfa(Nfa &nfa, Labels &labels, const Node &n, int from, int to, int line) {
    switch (n.kind) {
    case Node::ATOM: nfa.link(from, labels.of(n.atom, line), to); break;
    case Node::ALT:
        for (auto &i : n.items)
            build_nfa(nfa, labels, *i, from, to, line);
        break;
    case Node::SEQ: {
        int at = from;
        for (size_t k = 0; k < n.items.size(); k++) {
            int next = k + 1 == n.items.size() ? to : nfa.add();
            build_nfa(nfa, labels, *n.items[k], at, next, line);
            at = next;
        }
        break;
    }
    case Node::OPT:
        build_nfa(nfa, labels, *n.items[0], from, to, line);
        nfa.link(from, EPSILON, to);
        break;
    case Node::STAR: {
        int loop = nfa.add();
        nfa.link(from, EPSILON, loop);
        build_nfa(nfa, labels, *n.items[0], loop, loop, line);
        nfa.link(loop, EPSILON, to);
        break;
    }
    case Node::PLUS: {
        int loop = nfa.add();
        build_nfa(nfa, labels, *n.items[0], from, loop, line);
        build_nfa(nfa, labels, *n.items[0], loop, loop, line);
        nfa.link(loop, EPSILON, to);
        break;
    }
    }
}

struct Dfa {
    // arcs[s]: label -> next state, in label order
    std::vector<std::map<int, int>> arcs;
    std::vector<bool> accept;
};

std::set<int> closure(const Nfa &nfa, std::set<int> s) {
    std::vector<int> work(s.begin(), s.end());
    while (!work.empty()) {
        int q = work.back();
        work.pop_back();
        for (auto [label, to] : nfa.arcs[q])
            if (label == EPSILON && s.insert(to).second) work.push_back(to);
    }
    return s;
}

Dfa subset_construction(const Nfa &nfa, int start, int final) {
    Dfa d;
    std::map<std::set<int>, int> index;
    std::vector<std::set<int>> sets;
    auto state_of = [&](const std::set<int> &s) {
        auto it = index.find(s);
        if (it != index.end()) return it->second;
        int k = (int)sets.size();
        index[s] = k;
        sets.push_back(s);
        d.arcs.emplace_back();
        d.accept.push_back(s.count(final) > 0);
        return k;
    };
    state_of(closure(nfa, {start}));
    for (size_t k = 0; k < sets.size(); k++) {
        std::map<int, std::set<int>> moves;
        for (int q : sets[k])
            for (auto [label, to] : nfa.arcs[q])
                if (label != EPSILON) moves[label].insert(to);
        for (auto &[label, targets] : moves) {
            int t = state_of(closure(nfa, targets));
            d.arcs[k][label] = t;
        }
    }
    return d;
}

// Merges equivalent states (partition refinement, a missing arc counting as
// a move to the dead state), then numbers the states in breadth-first order
// from the initial state along arcs in label order.
Dfa minimise(const Dfa &d) {
    size_t n = d.arcs.size();
    std::vector<int> block(n);
    for (size_t s = 0; s < n; s++)
        block[s] = d.accept[s] ? 1 : 0;
    for (;;) {
        std::map<std::pair<int, std::vector<std::pair<int, int>>>, int> signature;
        std::vector<int> next(n);
        for (size_t s = 0; s < n; s++) {
            std::vector<std::pair<int, int>> sig;
            for (auto [label, to] : d.arcs[s])
                sig.push_back({label, block[to]});
            auto key = std::make_pair(block[s], sig);
            auto it = signature.find(key);
            if (it == signature.end()) it = signature.emplace(key, (int)signature.size()).first;
            next[s] = it->second;
        }
        bool stable = signature.size() == std::set<int>(block.begin(), block.end()).size();
        block = next;
        if (stable) break;
    }
    std::map<int, int> number; // block -> new state number
    std::vector<int> order;    // representative state of each new number
    std::vector<int> queue{0};
    number[block[0]] = 0;
    order.push_back(0);
    for (size_t k = 0; k < queue.size(); k++) {
        for (auto [label, to] : d.arcs[queue[k]]) {
            if (number.count(block[to])) continue;
            number[block[to]] = (int)order.size();
            order.push_back(to);
            queue.push_back(to);
        }
    }
    Dfa m;
    m.arcs.resize(order.size());
    m.accept.resize(order.size());
    for (size_t k = 0; k < order.size(); k++) {
        int s = order[k];
        m.accept[k] = d.accept[s];
        for (auto [label, to] : d.arcs[s])
            m.arcs[k][label] = number[block[to]];
    }
    return m;
}

// ---- first sets and checks ------------------------------------------------

struct Grammar {
    std::vector<std::string> names;
    std::vector<Dfa> dfas;
    Labels labels;
    std::vector<std::set<int>> first; // terminal labels
    std::vector<int> first_state;     // 0 unknown, 1 in progress, 2 done
};

const std::set<int> &first_set(Grammar &g, int nt) {
    if (g.first_state[nt] == 2) return g.first[nt];
    if (g.first_state[nt] == 1) fail("left recursion through " + g.names[nt]);
    g.first_state[nt] = 1;
    std::set<int> result;
    for (auto [label, to] : g.dfas[nt].arcs[0]) {
        int type = g.labels.list[label].type;
        std::set<int> part;
        if (KV_IS_NONTERMINAL(type)) {
            part = first_set(g, type - KV_NT_OFFSET);
        } else {
            part = {label};
        }
        for (int l : part) {
            if (!result.insert(l).second)
                fail(g.names[nt] + " state 0: ambiguous on " + g.labels.list[l].key);
        }
    }
    g.first[nt] = result;
    g.first_state[nt] = 2;
    return g.first[nt];
}

void check_ll1(Grammar &g) {
    for (size_t nt = 0; nt < g.dfas.size(); nt++) {
        const Dfa &d = g.dfas[nt];
        if (d.accept[0]) fail(g.names[nt] + " matches the empty input");
        if (d.arcs.size() >= 128) fail(g.names[nt] + " has too many states");
        for (size_t s = 0; s < d.arcs.size(); s++) {
            std::set<int> seen;
            for (auto [label, to] : d.arcs[s]) {
                int type = g.labels.list[label].type;
                std::set<int> part =
                    KV_IS_NONTERMINAL(type) ? g.first[type - KV_NT_OFFSET] : std::set<int>{label};
                for (int l : part)
                    if (!seen.insert(l).second)
                        fail(g.names[nt] + " state " + std::to_string(s) + ": ambiguous on " +
                             g.labels.list[l].key);
            }
        }
    }
}

// ---- output ---------------------------------------------------------------

std::string quoted(const std::string &s) {
    return "\"" + s + "\"";
}

void write_tables(const Grammar &g, const char *path, const char *rules_path) {
    std::ostringstream o;
    int nt_count = (int)g.dfas.size();
    int label_count = (int)g.labels.list.size();
    int first_bytes = (label_count + 7) / 8;
    std::string rules_name = rules_path;
    size_t slash = rules_name.rfind('/');
    if (slash != std::string::npos) slash = rules_name.rfind('/', slash - 1);
    if (slash != std::string::npos) rules_name.erase(0, slash + 1);
    o << "// The grammar tables, generated by tools/grammar_gen from " << rules_name
      << ".\n// Do not edit: change the rules instead.\n\n"
      << "#include \"kavra/grammar.h\"\n#include \"frontend/grammar_tables.h\"\n\n";
    for (int nt = 0; nt < nt_count; nt++) {
        const Dfa &d = g.dfas[nt];
        for (size_t s = 0; s < d.arcs.size(); s++) {
            o << "static const KvArc arcs_" << nt << "_" << s << "[] = {";
            for (auto [label, to] : d.arcs[s])
                o << "{" << label << ", " << to << "}, ";
            if (d.accept[s]) o << "{0, " << s << "}, ";
            o << "};\n";
        }
        o << "static KvState states_" << nt << "[] = {\n";
        for (size_t s = 0; s < d.arcs.size(); s++)
            o << "    {" << d.arcs[s].size() + (d.accept[s] ? 1 : 0) << ", arcs_" << nt << "_" << s
              << ", 0, 0, nullptr, 0},\n";
        o << "};\n";
        o << "static const unsigned char first_" << nt << "[" << first_bytes << "] = {";
        std::vector<int> bytes(first_bytes);
        for (int l : g.first[nt])
            bytes[l / 8] |= 1 << (l % 8);
        for (int b : bytes)
            o << b << ", ";
        o << "};\n\n";
    }
    o << "static KvDfa dfas[" << nt_count << "] = {\n";
    for (int nt = 0; nt < nt_count; nt++)
        o << "    {" << nt + KV_NT_OFFSET << ", " << quoted(g.names[nt]) << ", 0, "
          << g.dfas[nt].arcs.size() << ", states_" << nt << ", first_" << nt << "},\n";
    o << "};\n\nstatic const KvLabel labels[" << label_count << "] = {\n";
    for (const Label &l : g.labels.list)
        o << "    {" << l.type << ", " << (l.text.empty() ? "nullptr" : quoted(l.text)) << "},\n";
    o << "};\n\nKvGrammar kv_grammar = {" << nt_count << ", dfas, " << label_count << ", labels, "
      << KV_NT_OFFSET << ", 0};\n\n";

    // Token types to labels: the first label of the type that is not a
    // keyword; keywords sorted by text for a binary search.
    std::vector<int> by_type(N_TOKENS, -1);
    std::vector<std::pair<std::string, int>> keywords;
    for (int i = 1; i < label_count; i++) {
        const Label &l = g.labels.list[i];
        if (KV_IS_NONTERMINAL(l.type)) continue;
        if (!l.text.empty()) {
            keywords.push_back({l.text, i});
        } else if (by_type[l.type] == -1) {
            by_type[l.type] = i;
        }
    }
    std::sort(keywords.begin(), keywords.end());
    o << "const short kv_grammar_token_labels[N_TOKENS] = {";
    for (int l : by_type)
        o << l << ", ";
    o << "};\n\nconst KvKeywordLabel kv_grammar_keywords[] = {\n";
    for (auto &[text, label] : keywords)
        o << "    {" << quoted(text) << ", " << label << "},\n";
    o << "};\nconst int kv_grammar_keyword_count = " << keywords.size() << ";\n";

    std::string tmp = std::string(path) + ".tmp";
    {
        std::ofstream out(tmp);
        out << o.str();
        if (!out) fail(std::string("cannot write ") + tmp);
    }
    if (std::rename(tmp.c_str(), path) != 0) fail(std::string("cannot write ") + path);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) fail("usage: grammar_gen RULES OUTPUT");
    TokenInfo tokens = token_info();
    std::vector<Rule> rules = read_rules(argv[1]);
    std::vector<std::string> expected = nonterminal_names();

    Grammar g;
    std::map<std::string, int> nonterminals;
    for (size_t k = 0; k < expected.size(); k++)
        nonterminals[expected[k]] = (int)k + KV_NT_OFFSET;
    if (rules.size() != expected.size())
        fail("the rules define " + std::to_string(rules.size()) +
             " nonterminals, kavra/grammar.h " + std::to_string(expected.size()));
    if (expected.size() >= 128) fail("too many nonterminals for the accelerators");
    for (size_t k = 0; k < rules.size(); k++)
        if (rules[k].name != expected[k])
            fail("line " + std::to_string(rules[k].line) + ": rule " + rules[k].name +
                 " where kavra/grammar.h has " + expected[k]);

    g.labels.tokens = &tokens;
    g.labels.nonterminals = &nonterminals;
    g.labels.list.push_back(Label{0, "EMPTY", ""});
    for (auto &r : rules) {
        g.labels.of(r.name, r.line);
        g.labels.collect(*r.rhs, r.line);
    }
    if (g.labels.list.size() > 32767) fail("too many labels");

    for (auto &r : rules) {
        Nfa nfa;
        int start = nfa.add(), final = nfa.add();
        build_nfa(nfa, g.labels, *r.rhs, start, final, r.line);
        g.names.push_back(r.name);
        g.dfas.push_back(minimise(subset_construction(nfa, start, final)));
    }
    g.first.resize(g.dfas.size());
    g.first_state.assign(g.dfas.size(), 0);
    for (size_t nt = 0; nt < g.dfas.size(); nt++)
        first_set(g, (int)nt);
    check_ll1(g);
    write_tables(g, argv[2], argv[1]);
    return 0;
}
