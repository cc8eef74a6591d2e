/* The compiler's statements, function and class definitions, the start
 * symbols, the local-variable pass and the making of the code object.
 *
 * Each definition is compiled by a nested unit while the enclosing one
 * waits; the nested code object becomes a constant of the enclosing code.  A
 * failure in a nested unit raises the enclosing unit's error count and keeps
 * the nested error in the indicator.
 *
 * Local slots are numbered parameters first (a parenthesised parameter gets
 * the hidden name ".N"), then the star and double-star parameters, then the
 * names unpacked from parenthesised parameters, then the other locals in the
 * order the local-variable pass meets them.  That pass runs on a finished
 * function body: it turns the name instructions of local names into fast
 * instructions in place, before the code object exists. */
#include <string.h>

#include "frontend/compiler.h"
#include "kavra/compile.h"
#include "kavra/grammar.h"
#include "kavra/kavra.h"
#include "kavra/token.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

// The index is not checked here. Callers compare it with count() first or rely on the child layout
// that the grammar gives the node type.
inline const KvNode *child(const KvNode *n, int i) {
    return &n->children[i];
}

inline int count(const KvNode *n) {
    return n->child_count;
}

// A node without text reads as an empty string, so callers can pass the result to strcmp or look
// at its first character without a null test.
inline const char *text_of(const KvNode *n) {
    return n->text != nullptr ? n->text : "";
}

inline bool is_keyword(const KvNode *n, const char *word) {
    return n->type == NAME && strcmp(text_of(n), word) == 0;
}

void com_line(CompilingUnit *c, int line) {
    com_emit_op_arg(c, LINE_NUMBER, line);
}

/* ---- documentation strings and constant tests ------------------------------ */

const KvNode *first_stmt_child(const KvNode *n) {
    for (int i = 0; i < count(n); i++)
        if (child(n, i)->type == stmt) return child(n, i);
    return nullptr;
}

/* The documentation string of a tree (new reference), or null when it has
 * none.  A failed decoding counts as an error of the unit. */
KvObject *com_doc_string(CompilingUnit *c, const KvNode *n) {
    // At this level a tree counts as having no documentation, and a funcdef then gets None as its
    // first constant.
    if (flag_optimize >= 2) return nullptr;
    const KvNode *atom_node = com_raw_doc_node(n);
    if (atom_node == nullptr) return nullptr;
    KvObject *doc = decode_string_atom(atom_node);
    // The caller gets null both here and when there is no string; the raised error count is what
    // tells the two apart and stops the code object.
    if (doc == nullptr) c->error_count++;
    return doc;
}

/* Whether a test is a literal (or, optimising, __debug__) whose value is
 * false, seen through chains of single children. */
bool is_constant_false(const KvNode *n) {
    // Each turn descends one level. For "if 0:" the walk goes from test down to the atom, decodes
    // 0 and answers true; for "if 1 - 1:" it stops at arith_expr, which has three children, and
    // answers false because nothing is folded.
    for (;;) {
        switch (n->type) {
        case file_input:
        case suite:
            // A suite with one child is a statement on the same line as the colon; a longer one
            // holds an indented block, where the first stmt child has to be looked up among the
            // layout tokens.
            if (n->type == suite && count(n) == 1) {
                n = child(n, 0);
                break;
            }
            n = first_stmt_child(n);
            if (n == nullptr) return false;
            break;
        case stmt:
        case simple_stmt:
        case small_stmt: n = child(n, 0); break;
        case expr_stmt:
        case testlist:
        case test:
        case and_test:
        case not_test:
        case comparison:
        case expr:
        case xor_expr:
        case and_expr:
        case shift_expr:
        case arith_expr:
        case term:
        case factor:
        case power:
            if (count(n) != 1) return false;
            n = child(n, 0);
            break;
        case atom: {
            const KvNode *first = child(n, 0);
            // A name's value is unknown at compile time, except that __debug__ counts as false
            // when optimising.
            if (first->type == NAME)
                return flag_optimize && strcmp(text_of(first), "__debug__") == 0;
            ObjRef value;
            if (first->type == NUMBER) {
                bool too_large;
                value.reset(decode_number(text_of(first), &too_large));
            } else if (first->type == STRING) {
                value.reset(decode_string_atom(n));
            } else {
                return false;
            }
            // Null means a failed decoding or an integer out of range. Either way the test is
            // reported as not constant, so com_if_stmt compiles it normally and this probe leaves
            // no error behind.
            if (!value) {
                KvErr_Discard();
                return false;
            }
            int truth = object_is_true(value.get());
            if (truth < 0) {
                KvErr_Discard();
                return false;
            }
            return truth == 0;
        }
        default: return false;
        }
    }
}

/* ---- simple statements ----------------------------------------------------- */

void com_expr_stmt(CompilingUnit *c, const KvNode *n) {
    // A lone string literal has no effect, so no code is made for it, whether or not it served as
    // documentation. Interactive input keeps it because its value has to be echoed.
    if (!c->interactive && count(n) == 1 && com_raw_doc_node(n) != nullptr) return;
    // The value is the last child and is evaluated once, before the targets. "a = b = 3" has five
    // children: 3 is pushed, duplicated for a, and the original then goes to b without another
    // copy.
    com_node(c, KvNode_Last(n));
    if (count(n) == 1) {
        com_emit_op(c, c->interactive ? PRINT_ECHO : STACK_POP);
        com_depth_down(c, 1);
        return;
    }
    for (int i = 0; i + 1 < count(n); i += 2) {
        // A further target follows only if there are at least three more children, so the last
        // target consumes the remaining value and the stack ends level.
        if (i + 3 < count(n)) {
            com_emit_op(c, STACK_DUP);
            com_depth_up(c, 1);
        }
        com_assign(c, child(n, i), 1);
    }
}

void com_print_stmt(CompilingUnit *c, const KvNode *n) {
    // Items sit at odd positions with commas between them.
    for (int i = 1; i < count(n); i += 2) {
        com_node(c, child(n, i));
        com_emit_op(c, PRINT_VALUE);
        com_depth_down(c, 1);
    }
    // A trailing comma keeps the line open. For a bare "print" the last child is the keyword
    // itself, so the line end is still printed.
    if (KvNode_Last(n)->type != COMMA) com_emit_op(c, PRINT_EOL);
}

void com_return_stmt(CompilingUnit *c, const KvNode *n) {
    // Compiling goes on after the error, so the stack accounting below stays balanced.
    if (!c->in_function) com_fail(c, KvExc_SyntaxError, "'return' outside function");
    if (count(n) >= 2)
        com_node(c, child(n, 1));
    else
        com_load_const(c, Kv_None);
    com_emit_op(c, FRAME_RETURN);
    com_depth_down(c, 1);
}

// Pushes the operands in source order and passes their number to RAISE_N. "raise E, v" gives 2; a
// bare "raise" gives 0 and changes no depth.
void com_raise_stmt(CompilingUnit *c, const KvNode *n) {
    int operands = 0;
    for (int i = 1; i < count(n); i += 2, operands++)
        com_node(c, child(n, i));
    com_emit_op_arg(c, RAISE_N, operands);
    com_depth_down(c, operands);
}

void com_import_stmt(CompilingUnit *c, const KvNode *n) {
    // The first letter of the keyword tells "from" apart from "import".
    if (text_of(child(n, 0))[0] == 'f') {
        com_name_op_node(c, IMPORT_MODULE, child(n, 1));
        com_depth_up(c, 1);
        // IMPORT_MEMBER leaves the module on the stack, so one module serves all the listed names
        // and is popped after the last one. It binds the name itself, which is why com_locals_pass
        // treats it like a store.
        for (int i = 3; i < count(n); i += 2)
            com_name_op_node(c, IMPORT_MEMBER, child(n, i));
        com_emit_op(c, STACK_POP);
        com_depth_down(c, 1);
        return;
    }
    for (int i = 1; i < count(n); i += 2) {
        const KvNode *dotted = child(n, i);
        com_name_op_node(c, IMPORT_MODULE, dotted);
        com_depth_up(c, 1);
        // The import instruction gets the whole dotted name, but only its first part is bound:
        // "import a.b" stores into a.
        com_name_op(c, NAME_STORE, text_of(child(dotted, 0)));
        com_depth_down(c, 1);
    }
}

void com_global_stmt(CompilingUnit *c, const KvNode *n) {
    for (int i = 1; i < count(n); i += 2) {
        char buffer[256];
        // The name must be mangled as other uses of it in a class body are, or the declaration
        // would not match them.
        ObjRef name(string_intern_from_text(com_mangle(c, text_of(child(n, i)), buffer)));
        if (!name) {
            c->error_count++;
            continue;
        }
        // com_arglist has filled local_slots before the body is compiled, so declaring a parameter
        // global is caught here.
        if (dict_get_item(c->local_slots, name.get()) != nullptr)
            com_fail(c, KvExc_SyntaxError, "name is local and global");
        else if (dict_set_item(c->global_names, name.get(), Kv_None) < 0)
            c->error_count++;
    }
}

// Pushes the three operands that EXEC_RUN consumes: the code, the globals and the locals. The
// child count tells which were written: 2 for code alone, 4 with globals, 6 with both.
void com_exec_stmt(CompilingUnit *c, const KvNode *n) {
    com_node(c, child(n, 1));
    if (count(n) >= 4)
        com_node(c, child(n, 3));
    else
        com_load_const(c, Kv_None);
    if (count(n) >= 6) {
        com_node(c, child(n, 5));
    } else {
        // Without separate locals the globals value is used for both; with neither given, that is
        // None twice.
        com_emit_op(c, STACK_DUP);
        com_depth_up(c, 1);
    }
    com_emit_op(c, EXEC_RUN);
    com_depth_down(c, 3);
}

// The conditional jumps leave the tested value on the stack. Both jumps to the end therefore
// arrive with one value, which the final STACK_POP removes. The path that raises does not fall
// through to that pop.
void com_assert_stmt(CompilingUnit *c, const KvNode *n) {
    // When optimising, neither the test nor the message is compiled, so their side effects do not
    // happen either.
    if (flag_optimize) return;
    int debug_off = 0, holds = 0;
    com_name_op(c, GLOBAL_LOAD, "__debug__");
    com_depth_up(c, 1);
    com_emit_forward(c, JUMP_REL_IF_FALSE, &debug_off);
    com_emit_op(c, STACK_POP);
    com_depth_down(c, 1);
    com_node(c, child(n, 1));
    com_emit_forward(c, JUMP_REL_IF_TRUE, &holds);
    com_emit_op(c, STACK_POP);
    com_depth_down(c, 1);
    com_name_op(c, GLOBAL_LOAD, "AssertionError");
    com_depth_up(c, 1);
    int operands = 1;
    if (count(n) >= 4) {
        com_node(c, child(n, 3));
        operands = 2;
    }
    com_emit_op_arg(c, RAISE_N, operands);
    com_depth_down(c, operands);
    com_patch_chain(c, debug_off);
    com_patch_chain(c, holds);
    // No depth change belongs here: the depth was already counted down at the pops on the
    // fall-through paths.
    com_emit_op(c, STACK_POP);
}

/* ---- compound statements --------------------------------------------------- */

void com_if_stmt(CompilingUnit *c, const KvNode *n) {
    int end = 0;
    int i = 0;
    // Each branch takes four children: keyword, condition, colon and suite. With if, elif and else
    // there are 11 children; i stops at 8, where the else suite is child 10.
    for (; i + 3 < count(n) && !is_keyword(child(n, i), "else"); i += 4) {
        const KvNode *condition = child(n, i + 1);
        // The branch is dropped whole, without looking at its suite. As com_locals_pass reads the
        // finished instructions, a name assigned only in such a suite does not become a local.
        if (is_constant_false(condition)) continue;
        // The line of the first condition was already noted by the compound_stmt case of
        // com_statement; each elif has a line of its own.
        if (i > 0) com_line(c, condition->line);
        com_node(c, condition);
        int next = 0;
        com_emit_forward(c, JUMP_REL_IF_FALSE, &next);
        com_emit_op(c, STACK_POP);
        com_depth_down(c, 1);
        com_node(c, child(n, i + 3));
        com_emit_forward(c, JUMP_REL, &end);
        com_patch_chain(c, next);
        // The jump for a false condition lands here with the condition still on the stack. The
        // depth was counted down at the pop on the true path, so it is not lowered again.
        com_emit_op(c, STACK_POP);
    }
    if (i + 2 < count(n) && is_keyword(child(n, i), "else")) com_node(c, child(n, i + 2));
    com_patch_chain(c, end);
}

// A false condition jumps to exit, drops the tested value, closes the loop block and runs the else
// suite. The breaks chain lands after that suite, so leaving by break skips it.
void com_while_stmt(CompilingUnit *c, const KvNode *n) {
    int saved_start = c->loop_start;
    int breaks = 0, exit = 0;
    com_emit_forward(c, BLOCK_LOOP, &breaks);
    com_block_enter(c, BLOCK_LOOP);
    // The loop start lies after the block instruction, so repeating the loop does not push another
    // block, and before LINE_NUMBER, so each round notes the line again.
    c->loop_start = c->emit_offset;
    com_line(c, n->line);
    com_node(c, child(n, 1));
    com_emit_forward(c, JUMP_REL_IF_FALSE, &exit);
    com_emit_op(c, STACK_POP);
    com_depth_down(c, 1);
    // Raised around the body alone: a break in the else suite belongs to an outer loop or is an
    // error.
    c->loop_depth++;
    com_node(c, child(n, 3));
    c->loop_depth--;
    com_emit_op_arg(c, JUMP_ABS, c->loop_start);
    // Must be restored before the else suite is compiled, because a continue there jumps to the
    // start of the enclosing loop.
    c->loop_start = saved_start;
    com_patch_chain(c, exit);
    com_emit_op(c, STACK_POP);
    com_emit_op(c, BLOCK_POP);
    com_block_leave(c, BLOCK_LOOP);
    // An else clause adds a keyword, a colon and a suite to the first four children, so its suite
    // is child 6.
    if (count(n) > 6) com_node(c, child(n, 6));
    com_patch_chain(c, breaks);
}

// Keeps the sequence and a running index on the stack during the loop. FOR_NEXT pushes the next
// item, which the assignment to the target consumes, so each round ends with just those two.
void com_for_stmt(CompilingUnit *c, const KvNode *n) {
    int saved_start = c->loop_start;
    int breaks = 0, exit = 0;
    com_emit_forward(c, BLOCK_LOOP, &breaks);
    com_block_enter(c, BLOCK_LOOP);
    com_node(c, child(n, 3));
    ObjRef zero(int_from_long(0));
    com_load_const(c, zero.get());
    // Set after the sequence and the index are pushed, so that a jump back neither evaluates the
    // sequence again nor resets the index.
    c->loop_start = c->emit_offset;
    com_line(c, n->line);
    com_emit_forward(c, FOR_NEXT, &exit);
    com_depth_up(c, 1);
    com_assign(c, child(n, 1), 1);
    c->loop_depth++;
    com_node(c, child(n, 5));
    c->loop_depth--;
    com_emit_op_arg(c, JUMP_ABS, c->loop_start);
    c->loop_start = saved_start;
    com_patch_chain(c, exit);
    // The exhausted exit is counted as dropping the sequence and the index, so no pop instruction
    // follows.
    com_depth_down(c, 2);
    com_emit_op(c, BLOCK_POP);
    com_block_leave(c, BLOCK_LOOP);
    if (count(n) > 8) com_node(c, child(n, 8));
    com_patch_chain(c, breaks);
}

// The handlers follow the body as a chain of tests. A matching clause runs its suite and jumps to
// end; a failed match moves on to the next clause. When the body finishes normally, else_chain
// jumps over all of them to the else suite.
void com_try_except(CompilingUnit *c, const KvNode *n) {
    int handlers = 0, else_chain = 0, end = 0;
    com_emit_forward(c, BLOCK_EXCEPT, &handlers);
    com_block_enter(c, BLOCK_EXCEPT);
    com_node(c, child(n, 2));
    // The block is closed before the jump to the else suite, so these handlers do not cover
    // exceptions raised there.
    com_emit_op(c, BLOCK_POP);
    com_block_leave(c, BLOCK_EXCEPT);
    com_emit_forward(c, JUMP_REL, &else_chain);
    com_patch_chain(c, handlers);
    bool previous_catches_all = false;
    int i = 3;
    for (; i + 2 < count(n) && child(n, i)->type == except_clause; i += 3) {
        const KvNode *clause = child(n, i);
        // A bare "except:" is valid as the last clause, so it is found to be misplaced only when
        // another clause follows.
        if (previous_catches_all) {
            com_fail(c, KvExc_SyntaxError, "default 'except:' must be last");
            break;
        }
        // A handler starts with three values describing the exception, its class on top. Each
        // clause counts them afresh because the previous clause's code has counted them down to
        // zero.
        com_depth_up(c, 3);
        com_line(c, clause->line);
        int next = 0;
        bool has_expression = count(clause) > 1;
        if (has_expression) {
            // The match consumes a copy of the class, so the three values are intact for the next
            // clause if it fails. Depth above the start of the try: 3, 4 with the copy, 5 with the
            // expression, 4 after COMPARE, 3 after the pop.
            com_emit_op(c, STACK_DUP);
            com_depth_up(c, 1);
            com_node(c, child(clause, 1));
            com_emit_op_arg(c, COMPARE, CMP_EXC_MATCH);
            com_depth_down(c, 1);
            com_emit_forward(c, JUMP_REL_IF_FALSE, &next);
            com_emit_op(c, STACK_POP);
            com_depth_down(c, 1);
        }
        com_emit_op(c, STACK_POP);
        com_depth_down(c, 1);
        // With the class gone, the exception's value is on top. It goes to the target of "except
        // E, target" or is dropped; the pop after that removes the traceback.
        if (count(clause) > 3) {
            com_assign(c, child(clause, 3), 1);
        } else {
            com_emit_op(c, STACK_POP);
            com_depth_down(c, 1);
        }
        com_emit_op(c, STACK_POP);
        com_depth_down(c, 1);
        com_node(c, child(n, i + 2));
        com_emit_forward(c, JUMP_REL, &end);
        if (has_expression) {
            // A failed match arrives with the comparison result above the three values. Once it is
            // popped, the stack is as the next clause or FINALLY_END expects it.
            com_patch_chain(c, next);
            com_emit_op(c, STACK_POP);
        }
        previous_catches_all = !has_expression;
    }
    // Reached when no clause matched, with the three values still on the stack; it raises the
    // exception again.
    com_emit_op(c, FINALLY_END);
    com_patch_chain(c, else_chain);
    // Normally i already stands at the "else" keyword here; after the misplaced-clause error the
    // loop has to search for it.
    for (; i + 2 < count(n); i++) {
        if (is_keyword(child(n, i), "else")) {
            com_node(c, child(n, i + 2));
            break;
        }
    }
    com_patch_chain(c, end);
}

// Both ways into the finally suite meet at the same code. Normal completion falls in with None on
// the stack, an exception arrives through finally_chain with its values, and FINALLY_END uses what
// it finds to go on or to raise again.
void com_try_finally(CompilingUnit *c, const KvNode *n) {
    int finally_chain = 0;
    com_emit_forward(c, BLOCK_FINALLY, &finally_chain);
    com_block_enter(c, BLOCK_FINALLY);
    com_node(c, child(n, 2));
    com_emit_op(c, BLOCK_POP);
    com_block_leave(c, BLOCK_FINALLY);
    // Marks the suite as an open block, so that a continue directly in it is rejected: the
    // innermost block is then not a loop.
    com_block_enter(c, FINALLY_END);
    // Emitted without com_load_const, which would count one value. The depth is raised by 3
    // instead, the larger need of the exception path.
    com_emit_op_arg(c, CONST_LOAD, com_intern_const(c, Kv_None));
    com_depth_up(c, 3);
    com_patch_chain(c, finally_chain);
    const KvNode *body = child(n, 5);
    com_line(c, body->line);
    com_node(c, body);
    com_emit_op(c, FINALLY_END);
    com_block_leave(c, FINALLY_END);
    com_depth_down(c, 3);
}

void com_try_stmt(CompilingUnit *c, const KvNode *n) {
    // Child 3 is what follows the try suite: an except clause, or the keyword "finally".
    if (count(n) > 3 && child(n, 3)->type == except_clause)
        com_try_except(c, n);
    else
        com_try_finally(c, n);
}

/* The parameter list of a funcdef (its parameters' varargslist) or null. */
const KvNode *funcdef_params(const KvNode *n) {
    // The parentheses are children too, so an empty list has two children and a filled one three.
    const KvNode *parameters = child(n, 2);
    if (count(parameters) == 3 && child(parameters, 1)->type == varargslist)
        return child(parameters, 1);
    return nullptr;
}

// The body is compiled by its own unit, but the default values are compiled into the enclosing
// code and so are evaluated when the def statement runs.
void com_funcdef(CompilingUnit *c, const KvNode *n) {
    KvCodeObject *code = compile_nested(n, c);
    if (code == nullptr) {
        c->error_count++;
        return;
    }
    int index = com_intern_const(c, (KvObject *)code);
    // From here on only the index is needed, so this function's own reference is dropped.
    KV_DECREF(code);
    int defaults = com_default_values(c, funcdef_params(n));
    com_emit_op_arg(c, CONST_LOAD, index);
    com_depth_up(c, 1);
    com_emit_op_arg(c, FUNCTION_BUILD, defaults);
    // FUNCTION_BUILD takes the code object and the defaults and pushes the function. With two
    // defaults the depth goes 2, 3, 1, and the store brings it to 0.
    com_depth_down(c, defaults);
    com_name_op(c, NAME_STORE, text_of(child(n, 1)));
    com_depth_down(c, 1);
}

// Pushes the name, the tuple of bases and the class namespace, which CLASS_BUILD turns into the
// class. The namespace comes from running the class body as a function without arguments: its code
// ends by returning its own locals.
void com_classdef(CompilingUnit *c, const KvNode *n) {
    const char *name = text_of(child(n, 1));
    ObjRef name_string(string_intern_from_text(name));
    if (!name_string) c->error_count++;
    com_load_const(c, name_string.get());
    if (child(n, 2)->type == LPAR) {
        const KvNode *bases = child(n, 3);
        int n_bases = 0;
        for (int i = 0; i < count(bases); i += 2, n_bases++)
            com_node(c, child(bases, i));
        com_emit_op_arg(c, TUPLE_BUILD, n_bases);
        // The n bases are replaced by one tuple: one base leaves the depth as it is, three lower
        // it by 2.
        com_depth_down(c, n_bases - 1);
    } else {
        com_emit_op_arg(c, TUPLE_BUILD, 0);
        com_depth_up(c, 1);
    }
    KvCodeObject *code = compile_nested(n, c);
    if (code == nullptr) {
        c->error_count++;
        return;
    }
    com_load_const(c, (KvObject *)code);
    KV_DECREF(code);
    com_emit_op_arg(c, FUNCTION_BUILD, 0);
    com_emit_op_arg(c, CALL, 0);
    com_emit_op(c, CLASS_BUILD);
    // Three values become one. Building the function and calling it each replaced one value by
    // another, so they needed no depth change.
    com_depth_down(c, 2);
    com_name_op(c, NAME_STORE, name);
    com_depth_down(c, 1);
}

/* ---- parameters ------------------------------------------------------------ */

int new_local_named(CompilingUnit *c, const char *name) {
    ObjRef s(string_intern_from_text(name));
    if (!s) {
        c->error_count++;
        // Slot 0 only lets the caller go on emitting; the raised error count keeps this code from
        // becoming a code object.
        return 0;
    }
    return com_new_local(c, s.get());
}

void com_fpdef_unpack(CompilingUnit *c, const KvNode *fpdef_node);

/* Stores the value on top into one element of a parenthesised parameter. */
void com_fpdef_store(CompilingUnit *c, const KvNode *fpdef_node) {
    // The slot is made at the moment of storing, which is after com_arglist has numbered all the
    // parameters, so unpacked names come after them.
    const KvNode *first = child(fpdef_node, 0);
    if (first->type == NAME) {
        int slot = new_local_named(c, text_of(first));
        com_emit_op_arg(c, FAST_STORE, slot);
        com_depth_down(c, 1);
    } else {
        com_fpdef_unpack(c, fpdef_node);
    }
}

/* Unpacks the value on top into a parenthesised parameter: '(' fplist ')'. */
void com_fpdef_unpack(CompilingUnit *c, const KvNode *fpdef_node) {
    // This recursion does not pass through com_node, so it has to count its own nesting. After a
    // refusal com_nest_leave must not be called.
    if (!com_nest_enter(c)) return;
    const KvNode *list = child(fpdef_node, 1);
    // A comma makes the difference. "(a)" has one element and no comma, so the value is stored as
    // it is; "(a,)" has two children, gives n = 1 and unpacks a sequence of one.
    if (count(list) > 1) {
        int n = (count(list) + 1) / 2;
        com_emit_op_arg(c, UNPACK_TO_TUPLE, n);
        com_depth_up(c, n - 1);
        for (int i = 0; i < count(list); i += 2)
            com_fpdef_store(c, child(list, i));
    } else {
        com_fpdef_store(c, child(list, 0));
    }
    com_nest_leave(c);
}

inline bool is_star(const KvNode *n) {
    return n->type == STAR || n->type == DOUBLESTAR;
}

/* The parameters of the unit's own function: slots, argument count, flags,
 * and the unpacking of parenthesised parameters. */
void com_arglist(CompilingUnit *c, const KvNode *params) {
    // Example: "a, (b, c), d=1, *r, **k" gives a, .2 and d the slots 0 to 2 and an argument count
    // of 3, then r slot 3 and k slot 4. The second loop loads slot 1 and unpacks it into b and c,
    // slots 5 and 6.
    if (params == nullptr || params->type != varargslist) return;
    bool complex = false;
    int i = 0;
    for (; i < count(params) && !is_star(child(params, i)); i++) {
        const KvNode *fp = child(params, i);
        if (child(fp, 0)->type == NAME) {
            new_local_named(c, text_of(child(fp, 0)));
        } else {
            char hidden[16];
            // The number is the child position, not the slot, which is enough to keep the names
            // distinct. The leading dot keeps them from clashing with a name in the source.
            snprintf(hidden, sizeof hidden, ".%d", i);
            new_local_named(c, hidden);
            complex = true;
        }
        c->arg_count++;
        // Steps over "=" and the value; com_default_values has compiled the value in the enclosing
        // unit.
        if (i + 1 < count(params) && child(params, i + 1)->type == EQUAL) i += 2;
        i++; /* the comma */
    }
    if (i + 1 < count(params) && child(params, i)->type == STAR &&
        child(params, i + 1)->type == NAME) {
        c->code_flags |= FLAG_STAR_ARGS;
        new_local_named(c, text_of(child(params, i + 1)));
        i += 2;
        if (i < count(params) && child(params, i)->type == COMMA) i++;
    }
    const KvNode *keywords = nullptr;
    if (i + 1 < count(params) && child(params, i)->type == DOUBLESTAR)
        keywords = child(params, i + 1);
    else if (i + 2 < count(params) && child(params, i)->type == STAR &&
             child(params, i + 1)->type == STAR)
        keywords = child(params, i + 2);
    if (keywords != nullptr) {
        c->code_flags |= FLAG_STAR_KEYWORDS;
        new_local_named(c, text_of(keywords));
    }
    if (!complex) return;
    /* The k-th named parameter is slot k. */
    int slot = 0;
    // Must step through the list exactly as the first loop does, or slot would no longer match the
    // parameter.
    for (i = 0; i < count(params) && !is_star(child(params, i)); i++, slot++) {
        const KvNode *fp = child(params, i);
        if (child(fp, 0)->type == LPAR) {
            com_emit_op_arg(c, FAST_LOAD, slot);
            com_depth_up(c, 1);
            com_fpdef_unpack(c, fp);
        }
        if (i + 1 < count(params) && child(params, i + 1)->type == EQUAL) i += 2;
        i++;
    }
}

/* ---- the local-variable pass ----------------------------------------------- */

int read_arg(const unsigned char *code, int i) {
    // The low byte comes first: the bytes 0x2C 0x01 read as 44 + 256 = 300.
    return code[i + 1] | (code[i + 2] << 8);
}

/* The name of a name instruction's argument (borrowed), or null. */
KvObject *name_at(CompilingUnit *c, int index) {
    if (index < 0 || index >= list_size(c->name_list)) return nullptr;
    return KV_LIST_ITEM(c->name_list, index);
}

// Needs a unit without errors and code_bytes already cut to its used length, because that length
// bounds both walks. The first walk gives a slot to each name the body binds; the second rewrites
// the instructions.
void com_locals_pass(CompilingUnit *c) {
    KvObject *saved_type, *saved_value, *saved_traceback;
    // Any pending error is set aside, so that one found at the end must come from this pass.
    KvErr_Take(&saved_type, &saved_value, &saved_traceback);
    int errors_before = c->error_count;
    // Assumed until something is found that can create names at run time: an exec statement or a
    // star import.
    c->code_flags |= FLAG_FAST_LOCALS;
    unsigned char *code = (unsigned char *)KV_STRING_TEXT(c->code_bytes);
    int length = KV_STRING_SIZE(c->code_bytes);

    for (int i = 0; i < length;) {
        int op = code[i];
        if (op == 0) break;
        int arg = 0;
        if (KV_HAS_ARG(op)) {
            if (i + 2 >= length) break;
            arg = read_arg(code, i);
            i += 3;
        } else {
            i++;
        }
        if (op == EXEC_RUN) c->code_flags &= ~FLAG_FAST_LOCALS;
        if (op == NAME_STORE || op == NAME_DELETE || op == IMPORT_MEMBER) {
            KvObject *name = name_at(c, arg);
            // Parameters already have slots and keep them; other names are numbered at the first
            // instruction that binds them.
            if (name != nullptr && dict_get_item(c->local_slots, name) == nullptr)
                com_new_local(c, name);
        }
    }
    // "from m import *" leaves an IMPORT_MEMBER with the name "*", which the first walk has
    // entered like any other name.
    if (dict_get_item_string(c->local_slots, "*") != nullptr) c->code_flags &= ~FLAG_FAST_LOCALS;

    // This needs a walk of its own because a load may come before the store that makes the name
    // local. In "print x; x = 1" the load of x has to become a fast load as well.
    for (int i = 0; i < length;) {
        int op = code[i];
        if (op == 0) break;
        if (!KV_HAS_ARG(op)) {
            i++;
            continue;
        }
        if (i + 2 >= length) break;
        if (op == NAME_LOAD || op == NAME_STORE || op == NAME_DELETE) {
            KvObject *name = name_at(c, read_arg(code, i));
            KvObject *slot = name != nullptr ? dict_get_item(c->local_slots, name) : nullptr;
            if (slot != nullptr) {
                int fast = op == NAME_LOAD    ? FAST_LOAD
                           : op == NAME_STORE ? FAST_STORE
                                              : FAST_DELETE;
                int n = KV_INT_VALUE(slot);
                // The fast instruction has the same three-byte size, so jump targets and the line
                // table stay valid. The argument changes from a name index to a slot number, low
                // byte first.
                code[i] = (unsigned char)fast;
                code[i + 1] = (unsigned char)(n & 0xFF);
                code[i + 2] = (unsigned char)((n >> 8) & 0xFF);
            } else if (op == NAME_LOAD && (c->code_flags & FLAG_FAST_LOCALS)) {
                // A name that is never bound here cannot be local, so the lookup skips the locals.
                // With exec or a star import the flag is off and NAME_LOAD stays, as the name may
                // appear at run time. The argument remains an index into name_list.
                code[i] = GLOBAL_LOAD;
            }
        }
        i += 3;
    }

    // An error raised by the pass itself takes precedence over the one set aside.
    if (c->error_count == errors_before && KvErr_Pending() == nullptr) {
        KvErr_Put(saved_type, saved_value, saved_traceback);
    } else {
        KV_XDECREF(saved_type);
        KV_XDECREF(saved_value);
        KV_XDECREF(saved_traceback);
    }
}

/* ---- start nodes and units ------------------------------------------------- */

void com_store_doc(CompilingUnit *c, KvObject *doc) {
    com_load_const(c, doc);
    com_name_op(c, NAME_STORE, "__doc__");
    com_depth_down(c, 1);
}

void com_return_none(CompilingUnit *c) {
    com_load_const(c, Kv_None);
    com_emit_op(c, FRAME_RETURN);
    com_depth_down(c, 1);
}

void compile_node(CompilingUnit *c, const KvNode *n) {
    com_line(c, n->line);
    switch (n->type) {
    case single_input:
        // Makes expression statements echo their value. unit_compile does not hand this on to
        // nested units, so statements inside a def typed at the prompt do not inherit it.
        c->interactive++;
        if (count(n) > 0 && child(n, 0)->type != NEWLINE) com_node(c, child(n, 0));
        com_return_none(c);
        c->interactive--;
        break;
    case file_input: {
        ObjRef doc(com_doc_string(c, n));
        if (doc) com_store_doc(c, doc.get());
        for (int i = 0; i < count(n); i++) {
            int type = child(n, i)->type;
            if (type != NEWLINE && type != ENDMARKER) com_node(c, child(n, i));
        }
        com_return_none(c);
        break;
    }
    case eval_input:
        com_node(c, child(n, 0));
        com_emit_op(c, FRAME_RETURN);
        com_depth_down(c, 1);
        break;
    case funcdef: {
        // make_code later uses this as the name of the code object.
        c->unit_name = text_of(child(n, 1));
        const KvNode *body = KvNode_Last(n);
        ObjRef doc(com_doc_string(c, body));
        // Must be the unit's first interned constant: index 0 is the place of the documentation
        // string, or of None when there is none.
        com_intern_const(c, doc ? doc.get() : Kv_None);
        com_arglist(c, funcdef_params(n));
        // Permits return statements while the body is compiled.
        c->in_function = 1;
        com_node(c, body);
        c->in_function = 0;
        // Added even after an explicit return, so that control cannot run off the end of the code.
        com_return_none(c);
        break;
    }
    case lambdef:
        c->unit_name = "<lambda>";
        com_intern_const(c, Kv_None);
        // With parameters the node has four children: the keyword, the list, the colon and the
        // body. Without them it has three.
        com_arglist(c, count(n) == 4 ? child(n, 1) : nullptr);
        com_node(c, KvNode_Last(n));
        com_emit_op(c, FRAME_RETURN);
        com_depth_down(c, 1);
        break;
    case classdef: {
        // Names in the class body are mangled with this class name, and units nested in it inherit
        // it through unit_compile. The enclosing unit keeps its own private name.
        c->unit_name = c->private_name = text_of(child(n, 1));
        const KvNode *body = KvNode_Last(n);
        ObjRef doc(com_doc_string(c, body));
        // Either way the first constant is settled before the body is compiled, as for a function.
        if (doc)
            com_store_doc(c, doc.get());
        else
            com_intern_const(c, Kv_None);
        com_node(c, body);
        // The result of a class body is its namespace, which the code from com_classdef passes on
        // to CLASS_BUILD.
        com_emit_op(c, LOCALS_LOAD);
        com_depth_up(c, 1);
        com_emit_op(c, FRAME_RETURN);
        com_depth_down(c, 1);
        break;
    }
    default: com_fail(c, KvExc_SystemError, "compile_node: unexpected node type"); break;
    }
}

/* Cuts a table string to its used length; false (the string gone, the error
 * set) on failure. */
bool cut_table(KvObject **table, int used) {
    // The table was already lost when an earlier growth failed.
    if (*table == nullptr) return false;
    if (KV_STRING_SIZE(*table) == used) return true;
    return string_resize(table, used) == 0;
}

KvCodeObject *make_code(CompilingUnit *c) {
    ObjRef consts(list_as_tuple(c->const_list));
    ObjRef names(list_as_tuple(c->name_list));
    ObjRef varnames(list_as_tuple(c->slot_names));
    ObjRef filename(string_intern_from_text(c->unit_file));
    ObjRef name(string_intern_from_text(c->unit_name));
    if (!consts || !names || !varnames || !filename || !name) return nullptr;
    // A pending error stops the code object even if no step raised the error count.
    if (KvErr_Pending() != nullptr) return nullptr;
    return KvCode_Create(c->arg_count, c->slot_count, c->max_depth, c->code_flags, c->code_bytes,
                         consts.get(), names.get(), varnames.get(), filename.get(), name.get(),
                         c->first_line, c->line_pairs);
}

// The order matters: compile, cut the tables, run the local-variable pass, make the code object,
// release the unit. The pass edits the cut bytes in place, and make_code still reads the unit's
// objects.
KvCodeObject *unit_compile(const KvNode *tree, const char *filename, CompilingUnit *enclosing) {
    CompilingUnit unit;
    CompilingUnit *c = &unit;
    if (!com_unit_init(c, filename)) return nullptr;
    if (enclosing != nullptr) {
        c->private_name = enclosing->private_name;
        // Carrying the count over keeps the nesting limit effective for definitions inside
        // definitions, whose walks share one native stack.
        c->nesting = enclosing->nesting;
    }
    compile_node(c, tree);
    if (!cut_table(&c->code_bytes, c->emit_offset)) c->error_count++;
    if (!cut_table(&c->line_pairs, c->pairs_length)) c->error_count++;
    if (tree->type == funcdef || tree->type == lambdef) {
        // Skipped after errors, when code_bytes may be null.
        if (c->error_count == 0) com_locals_pass(c);
        c->code_flags |= FLAG_FRESH_NAMESPACE;
    } else if (tree->type == classdef) {
        c->code_flags |= FLAG_FRESH_NAMESPACE;
    }
    KvCodeObject *code = c->error_count == 0 ? make_code(c) : nullptr;
    com_unit_release(c);
    return code;
}

} // namespace

/* ---- shared with the expression half --------------------------------------- */

const KvNode *com_raw_doc_node(const KvNode *n) {
    // Follows the first statement down while it is a single expression. Only a bare string
    // qualifies: "'a' 'b'" is one atom and is returned, while "'a' + 'b'" stops at arith_expr with
    // three children. A compound statement ends the search with null.
    for (;;) {
        switch (n->type) {
        case file_input:
            n = first_stmt_child(n);
            if (n == nullptr) return nullptr;
            break;
        case suite:
            if (count(n) == 1) {
                n = child(n, 0);
            } else {
                n = first_stmt_child(n);
                if (n == nullptr) return nullptr;
            }
            break;
        case stmt:
        case simple_stmt:
        case small_stmt: n = child(n, 0); break;
        case expr_stmt:
        case testlist:
        case test:
        case and_test:
        case not_test:
        case comparison:
        case expr:
        case xor_expr:
        case and_expr:
        case shift_expr:
        case arith_expr:
        case term:
        case factor:
        case power:
            if (count(n) != 1) return nullptr;
            n = child(n, 0);
            break;
        case atom: return child(n, 0)->type == STRING ? n : nullptr;
        default: return nullptr;
        }
    }
}

int com_new_local(CompilingUnit *c, KvObject *name) {
    int slot = c->slot_count;
    ObjRef number(int_from_long(slot));
    if (!number || dict_set_item(c->local_slots, name, number.get()) < 0 ||
        list_append(c->slot_names, name) < 0)
        c->error_count++;
    c->slot_count++;
    // The position in slot_names has to equal the slot number, since make_code passes that list on
    // as the variable names. After an earlier error the two may differ, so the check is skipped.
    if (list_size(c->slot_names) != c->slot_count && c->error_count == 0)
        com_fail(c, KvExc_SystemError, "mixed up var name/index");
    return slot;
}

// For "a, b=1, c=2" this compiles 1 and 2 in order and returns 2. The values go into the code of
// c, the unit containing the definition, not into the function's own unit.
int com_default_values(CompilingUnit *c, const KvNode *params) {
    if (params == nullptr || params->type != varargslist) return 0;
    int defaults = 0;
    for (int i = 0; i < count(params) && !is_star(child(params, i)); i++) {
        if (i + 1 < count(params) && child(params, i + 1)->type == EQUAL) {
            if (i + 2 < count(params)) com_node(c, child(params, i + 2));
            defaults++;
            i += 2;
        } else if (defaults > 0) {
            com_fail(c, KvExc_SyntaxError, "non-default argument follows default argument");
        }
        i++; /* the comma */
    }
    return defaults;
}

KvCodeObject *compile_nested(const KvNode *n, CompilingUnit *enclosing) {
    return unit_compile(n, enclosing->unit_file, enclosing);
}

bool com_statement(CompilingUnit *c, const KvNode *n) {
    switch (n->type) {
    case stmt:
    case small_stmt:
    case flow_stmt: com_node(c, child(n, 0)); return true;
    case simple_stmt:
        com_line(c, n->line);
        // Semicolons sit at the odd positions. The loop ends at the closing NEWLINE, also after a
        // trailing semicolon.
        for (int i = 0; i < count(n) && child(n, i)->type == small_stmt; i += 2)
            com_node(c, child(n, i));
        return true;
    case compound_stmt:
        com_line(c, n->line);
        com_node(c, child(n, 0));
        return true;
    case suite:
        if (count(n) == 1) {
            com_node(c, child(n, 0));
        } else {
            // An indented block also holds layout tokens, which are skipped.
            for (int i = 0; i < count(n); i++)
                if (child(n, i)->type == stmt) com_node(c, child(n, i));
        }
        return true;
    case expr_stmt: com_expr_stmt(c, n); return true;
    case print_stmt: com_print_stmt(c, n); return true;
    // The last argument, 0, asks com_assign to delete the targets instead of storing into them.
    case del_stmt: com_assign(c, child(n, 1), 0); return true;
    case pass_stmt: return true;
    case break_stmt:
        // Being somewhere inside a loop body is enough, even within a try, because LOOP_BREAK is
        // not a plain jump.
        if (c->loop_depth == 0) com_fail(c, KvExc_SyntaxError, "'break' outside loop");
        com_emit_op(c, LOOP_BREAK);
        return true;
    case continue_stmt:
        // The loop must be the innermost open block: JUMP_ABS does not close blocks, so jumping
        // out of a try from here would leave its block on the frame's block stack.
        if (c->block_count > 0 && c->block_kinds[c->block_count - 1] == BLOCK_LOOP)
            com_emit_op_arg(c, JUMP_ABS, c->loop_start);
        else
            com_fail(c, KvExc_SyntaxError, "'continue' not properly in loop");
        return true;
    case return_stmt: com_return_stmt(c, n); return true;
    case raise_stmt: com_raise_stmt(c, n); return true;
    case import_stmt: com_import_stmt(c, n); return true;
    case global_stmt: com_global_stmt(c, n); return true;
    case exec_stmt: com_exec_stmt(c, n); return true;
    case assert_stmt: com_assert_stmt(c, n); return true;
    case if_stmt: com_if_stmt(c, n); return true;
    case while_stmt: com_while_stmt(c, n); return true;
    case for_stmt: com_for_stmt(c, n); return true;
    case try_stmt: com_try_stmt(c, n); return true;
    case funcdef: com_funcdef(c, n); return true;
    case classdef: com_classdef(c, n); return true;
    }
    return false;
}

// Compiles a whole tree as the outermost unit, with no enclosing private name or nesting count to
// take over. Returns null on failure.
extern "C" KvCodeObject *KvCompile_Tree(KvNode *tree, const char *file_name) {
    if (tree == nullptr || file_name == nullptr) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return unit_compile(tree, file_name, nullptr);
}
