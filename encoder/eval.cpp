// The rate-equation evaluator: a recursive descent over expression, term, factor and signed
// primary, each level leaving its value on the parser's stack.
#include "encoder/eval.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Computes the value of an arithmetic text in one pass, without building a tree. The cursor moves
// forward through the text while operands wait on a small value stack, and each operator pops its
// operands and pushes the result: 2+3*4 pushes 2, 3 and 4, reduces to 2 and 12, then to 14. Names
// resolve against the caller's constants, the built-ins and the caller's functions, by prefix.
// Syntax errors are reported on stderr and parsing carries on where it can, but nesting beyond the
// limit abandons the text and makes the result NAN.
constexpr int STACK_SIZE = 100;
// Nesting of parentheses and function arguments followed before giving up: deep enough for any
// real equation and far from exhausting a thread's stack.
constexpr int MAX_DEPTH = 256;

// The state of one evaluation, passed to every level. The name tables end with a null pointer and
// run parallel to their value or function tables.
struct eval_parser {
    double stack[STACK_SIZE];
    // The number of values held, which is also the next free slot.
    int stack_index;
    const char *cursor;
    const double *const_values;
    const char *const *const_names;
    const ovix_eval_func1 *func1;
    const char *const *func1_names;
    const ovix_eval_func2 *func2;
    const char *const *func2_names;
    void *opaque;
    int depth;
    // Once set it stays set: the operator loops stop and the result is discarded.
    bool b_too_deep;
};

// Holds at most STACK_SIZE - 1 values; one more is dropped with a message and the stack stays as
// it was.
void push(eval_parser *p, double v) {
    if (p->stack_index + 1 >= STACK_SIZE) {
        fprintf(stderr, "stack overflow in the parser\n");
        return;
    }
    p->stack[p->stack_index++] = v;
}

double pop(eval_parser *p) {
    if (p->stack_index <= 0) {
        fprintf(stderr, "stack underflow in the parser\n");
        return 0;
    }
    return p->stack[--p->stack_index];
}

bool starts_with(const char *s, const char *prefix) {
    return !strncmp(s, prefix, strlen(prefix));
}

// Numbers read the same whatever locale the process has set.
double strtod_c(const char *s, char **end) {
    // Created once and kept for the life of the process. Under a locale with a decimal comma,
    // plain strtod would read the arguments of max(1,2) as the single number 1.2.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c_locale ? strtod_l(s, end, c_locale) : strtod(s, end);
}

// Both arguments are always passed; functions of one argument ignore b.
struct builtin {
    const char *name;
    double (*f)(double a, double b);
};

// Names sharing a prefix come longest first, as the first prefix match wins.
const builtin builtins[] = {
    {"sinh", [](double a, double) { return sinh(a); }},
    {"cosh", [](double a, double) { return cosh(a); }},
    {"tanh", [](double a, double) { return tanh(a); }},
    {"sin", [](double a, double) { return sin(a); }},
    {"cos", [](double a, double) { return cos(a); }},
    {"tan", [](double a, double) { return tan(a); }},
    {"exp", [](double a, double) { return exp(a); }},
    {"log", [](double a, double) { return log(a); }},
    {"squish", [](double a, double) { return 1 / (1 + exp(4 * a)); }},
    {"gauss", [](double a, double) { return exp((a * 0.5) * (-a)) * 0.3989422804014327; }},
    {"abs", [](double a, double) { return fabs(a); }},
    {"max", [](double a, double b) { return a > b ? a : b; }},
    {"min", [](double a, double b) { return a < b ? a : b; }},
    {"gte", [](double a, double b) { return a >= b ? 1.0 : 0.0; }},
    {"gt", [](double a, double b) { return a > b ? 1.0 : 0.0; }},
    {"lte", [](double a, double b) { return a < b ? 1.0 : 0.0; }},
    {"lt", [](double a, double b) { return a <= b ? 1.0 : 0.0; }},
    {"eq", [](double a, double b) { return a == b ? 1.0 : 0.0; }},
};

// Declared ahead because parentheses and arguments lead back from the lowest level to the top one.
void evalExpression(eval_parser *p);

// The function called at the text start: built-ins first, then the caller's one-argument and
// two-argument functions. False when no name matches.
bool call_function(eval_parser *p, const char *start, double a, double b) {
    for (const builtin &f : builtins)
        if (starts_with(start, f.name)) {
            push(p, f.f(a, b));
            return true;
        }
    for (int i = 0; p->func1_names && p->func1_names[i]; i++)
        if (starts_with(start, p->func1_names[i])) {
            push(p, p->func1[i](p->opaque, a));
            return true;
        }
    for (int i = 0; p->func2_names && p->func2_names[i]; i++)
        if (starts_with(start, p->func2_names[i])) {
            push(p, p->func2[i](p->opaque, a, b));
            return true;
        }
    return false;
}

// A parenthesised expression or a function's arguments, one level deeper. False when the nesting
// is too deep: the rest of the text is then given up.
bool nested_expression(eval_parser *p) {
    // 256 levels are followed and the next one is refused. Moving the cursor to the terminator
    // leaves the callers nothing more to parse.
    if (p->depth >= MAX_DEPTH) {
        if (!p->b_too_deep)
            fprintf(stderr, "Parser: expression nested too deeply\n");
        p->b_too_deep = true;
        p->cursor += strlen(p->cursor);
        return false;
    }
    p->depth++;
    evalExpression(p);
    p->depth--;
    return !p->b_too_deep;
}

// Tries a number, then a constant, then a function call. Constants match by prefix in table order,
// so a constant whose name begins another name must come after it, and one that begins a
// function's name hides that function.
void evalPrimary(eval_parser *p) {
    char *end;
    const double d = strtod_c(p->cursor, &end);
    if (end != p->cursor) {
        push(p, d);
        p->cursor = end;
        return;
    }
    for (int i = 0; p->const_names[i]; i++)
        if (starts_with(p->cursor, p->const_names[i])) {
            push(p, p->const_values[i]);
            p->cursor += strlen(p->const_names[i]);
            return;
        }

    const char *start = p->cursor;
    const char *paren = strchr(start, '(');
    if (!paren) {
        fprintf(stderr, "Parser: missing ( in \"%s\"\n", start);
        p->cursor += strlen(p->cursor);
        return;
    }
    p->cursor = paren + 1;
    if (!nested_expression(p))
        return;
    const double a = pop(p);
    // Stays 0 when the call has a single argument, so max(x) compares x with 0.
    double b = 0;
    if (*p->cursor == ',') {
        p->cursor++;
        if (!nested_expression(p))
            return;
        b = pop(p);
    }
    if (*p->cursor != ')') {
        fprintf(stderr, "Parser: missing ) in \"%s\"\n", start);
        return;
    }
    p->cursor++;
    if (!call_function(p, start, a, b))
        fprintf(stderr, "Parser: unknown function in \"%s\"\n", start);
}

// The sign is taken here, below the power operator, so it binds tighter: -2^2 is (-2)^2 = 4.
void evalPow(eval_parser *p) {
    if (*p->cursor == '+')
        p->cursor++;
    const bool b_neg = *p->cursor == '-';
    if (b_neg)
        p->cursor++;
    if (*p->cursor == '(') {
        p->cursor++;
        if (!nested_expression(p))
            return;
        if (*p->cursor != ')') {
            fprintf(stderr, "Parser: missing )\n");
            if (*p->cursor)
                p->cursor++;
        } else {
            p->cursor++;
        }
    } else {
        evalPrimary(p);
    }
    if (b_neg)
        push(p, -pop(p));
}

void evalFactor(eval_parser *p) {
    evalPow(p);
    // Powers group from the left: 2^3^2 is 8^2 = 64.
    while (!p->b_too_deep && *p->cursor == '^') {
        p->cursor++;
        evalPow(p);
        // The exponent was pushed last and comes off first. It needs its own statement, as two
        // pops within one call would run in an unspecified order.
        const double e = pop(p);
        push(p, pow(pop(p), e));
    }
}

void evalTerm(eval_parser *p) {
    evalFactor(p);
    while (!p->b_too_deep && (*p->cursor == '*' || *p->cursor == '/')) {
        const bool b_div = *p->cursor++ == '/';
        evalFactor(p);
        double right = pop(p);
        // Division multiplies by the reciprocal, so 8/2*3 runs as 8 * 0.5 * 3 = 12, and a zero
        // divisor becomes an infinity.
        if (b_div)
            right = 1 / right;
        push(p, pop(p) * right);
    }
}

void evalExpression(eval_parser *p) {
    evalTerm(p);
    // Any other character, such as a comma or a closing parenthesis, ends the loop and is left for
    // the caller to check.
    while (!p->b_too_deep && (*p->cursor == '+' || *p->cursor == '-')) {
        const bool b_sub = *p->cursor++ == '-';
        evalTerm(p);
        double right = pop(p);
        if (b_sub)
            right = -right;
        push(p, pop(p) + right);
    }
}

}  // namespace

// const_names must not be null, whereas either function name table may be. opaque is handed
// unchanged to the caller's functions.
double ovix_eval(const char *s, const double *const_values, const char *const *const_names,
                 const ovix_eval_func1 *func1, const char *const *func1_names, const ovix_eval_func2 *func2,
                 const char *const *func2_names, void *opaque) {
    eval_parser p;
    p.stack_index = 0;
    p.cursor = s;
    p.const_values = const_values;
    p.const_names = const_names;
    p.func1 = func1;
    p.func1_names = func1_names;
    p.func2 = func2;
    p.func2_names = func2_names;
    p.opaque = opaque;
    p.depth = 0;
    p.b_too_deep = false;
    evalExpression(&p);
    // Tested before the stack, because an abandoned parse can leave partial values there.
    if (p.b_too_deep)
        return NAN;
    if (p.stack_index <= 0) {
        fprintf(stderr, "stack underflow in the parser\n");
        return 0;
    }
    return p.stack[p.stack_index - 1];
}
