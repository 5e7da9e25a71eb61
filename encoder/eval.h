// The expression evaluator of the rate equation: numbers, named constants, built-in functions and
// functions of the caller, parsed and computed in one pass on a small value stack.
//
// Its oddities are kept on purpose, since rate equations written for it rely on them: a / b is
// a * (1 / b); "^" groups from the left; a leading sign binds tighter than "^" (-2^2 is 4); names
// match by prefix with nothing checked after them ("iTexture" reads "iTex" and stops at the "t");
// "lt" is true for equal values and "lte" is not; a two-argument function called with one
// argument takes 0 as the second; text after a complete expression is ignored. Problems are
// reported on standard error and the evaluation goes on; the caller judges the result.
#ifndef OVIX_ENCODER_EVAL_H
#define OVIX_ENCODER_EVAL_H

using ovix_eval_func1 = double (*)(void *opaque, double a);
using ovix_eval_func2 = double (*)(void *opaque, double a, double b);

// Evaluates the zero-terminated text s. const_names (required, may be empty) and the two name
// arrays of the caller's functions (either may be null) end with a null entry; the value and
// function arrays run parallel to them. opaque goes unchanged to every function of the caller.
// Returns the value on top of the stack (0 when it is empty); NaN when the text nests deeper than
// the evaluator follows.
double ovix_eval(const char *s, const double *const_values, const char *const *const_names,
                 const ovix_eval_func1 *func1, const char *const *func1_names, const ovix_eval_func2 *func2,
                 const char *const *func2_names, void *opaque);

#endif
