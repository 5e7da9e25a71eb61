// The rate-equation evaluator: values of a table of expressions with each of its oddities, the
// messages of every problem it reports, the caller's functions, the limits of its value stack
// and of its nesting, and numbers read the same under any locale.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "encoder/eval.h"

namespace {

const char *const const_names[] = {"iTex", "pTex", "tex", "blurCplx", "qComp", "one", nullptr};
const double const_values[] = {3, 5, 8, 4, 0.5, 1};

double twice(void *opaque, double a) {
    *(int *)opaque += 1;
    return 2 * a;
}
double diff(void *, double a, double b) {
    return a - b;
}
const ovix_eval_func1 func1[] = {twice, twice};
const char *const func1_names[] = {"qp2bits", "sinhx", nullptr};
const ovix_eval_func2 func2[] = {diff};
const char *const func2_names[] = {"diff", nullptr};

struct Result {
    double value;
    std::string err;
    int calls;
};

Result eval(const std::string &text) {
    Result r{0, "", 0};
    testing::internal::CaptureStderr();
    r.value =
        ovix_eval(text.c_str(), const_values, const_names, func1, func1_names, func2, func2_names, &r.calls);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

struct Case {
    const char *text;
    double value;
};

TEST(Eval, ValuesOfExpressions) {
    const Case cases[] = {
        {"blurCplx^(1-qComp)", 2},  // the default rate equation
        {"1+2*3", 7},
        {"10-4-3", 3},  // left to right
        {"2^3^2", 64},  // (2^3)^2
        {"-2^2", 4},    // the sign belongs to the 2
        {"2^-1", 0.5},
        {"2*-3", -6},
        {"+-3", -3},
        {"--3", 3},  // a sign, then a number with its own
        {"1/4*2", 0.5},
        {"(1+2)*(3+4)", 21},
        {"1e2+0x10", 116},  // whatever strtod reads
        {"iTexture", 3},    // "iTex", then the rest is ignored
        {"tex", 8},
        {"pTex*one", 5},
        {"2 +3", 2},  // a blank ends the expression
        {"3)", 3},    // trailing text is ignored
        {"sinh(1)", std::sinh(1.0)},
        {"sin(1)", std::sin(1.0)},
        {"cosh(1)+cos(1)+tanh(1)+tan(1)", std::cosh(1.0) + std::cos(1.0) + std::tanh(1.0) + std::tan(1.0)},
        {"exp(1)*log(2)", std::exp(1.0) * std::log(2.0)},
        {"squish(0.25)", 1 / (1 + std::exp(1.0))},
        {"gauss(0)", 0.3989422804014327},
        {"abs(-3)", 3},
        {"max(3)", 3},
        {"min(3)", 0},
        {"max(2,5)", 5},
        {"min(2,5)", 2},
        {"gte(2,2)", 1},
        {"gt(2,2)", 0},
        {"lt(2,2)", 1},  // "lt" and "lte" are swapped
        {"lte(2,2)", 0},
        {"lt(3,2)", 0},
        {"lte(1,2)", 1},
        {"eq(2,2)+eq(2,3)", 1},
        {"maxi(2,5)", 5},  // the function is known by the text's start
        {"diff(7,2)", 5},
        {"diff(7)", 7},
        {"qp2bits(10)", 20},
    };
    for (const Case &c : cases) {
        const Result r = eval(c.text);
        EXPECT_DOUBLE_EQ(r.value, c.value) << c.text;
        EXPECT_EQ(r.err, "") << c.text;
    }
}

TEST(Eval, DivisionIsAProductWithTheReciprocal) {
    // 3 / 10 rounded once differs in the last bit from 3 * (1 / 10) rounded twice.
    volatile double ten = 10, three = 3;
    const double product = three * (1 / ten);
    ASSERT_NE(product, three / ten);
    EXPECT_EQ(eval("3/10").value, product);
}

TEST(Eval, CallersFunctionsGetTheirOpaqueArgument) {
    const Result r = eval("qp2bits(10)+qp2bits(1)");
    EXPECT_EQ(r.value, 22);
    EXPECT_EQ(r.calls, 2);
    // A caller's name that begins with a built-in name reaches the built-in.
    const Result s = eval("sinhx(1)");
    EXPECT_DOUBLE_EQ(s.value, std::sinh(1.0));
    EXPECT_EQ(s.calls, 0);
}

TEST(Eval, ProblemsAreReportedAndTheEvaluationGoesOn) {
    const struct {
        const char *text;
        double value;
        const char *err;
    } cases[] = {
        {"foo(1)", 0, "Parser: unknown function in \"foo(1)\"\nstack underflow in the parser\n"},
        // The 2 stands as the right operand of "*", the missing left one is 0.
        {"2*foo(1)+1", 1, "Parser: unknown function in \"foo(1)+1\"\nstack underflow in the parser\n"},
        {"(1+2", 3, "Parser: missing )\n"},
        {"(1+2]*2", 6, "Parser: missing )\n"},  // the "]" is skipped
        {"max(1,2", 0, "Parser: missing ) in \"max(1,2\"\nstack underflow in the parser\n"},
        {"", 0, "Parser: missing ( in \"\"\nstack underflow in the parser\n"},
        {"1+", 1, "Parser: missing ( in \"\"\nstack underflow in the parser\n"},
        {"zz", 0, "Parser: missing ( in \"zz\"\nstack underflow in the parser\n"},
        {"2*zz+3", 0,
         "Parser: missing ( in \"zz+3\"\nstack underflow in the parser\n"},  // nothing after it is read
    };
    for (const auto &c : cases) {
        const Result r = eval(c.text);
        EXPECT_EQ(r.value, c.value) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }
}

TEST(Eval, FullStackDropsValues) {
    // Each level stacks a 1 before going deeper: 120 levels need more than the 99 places.
    std::string text;
    for (int i = 0; i < 120; i++)
        text += "1+(";
    text += "1";
    text += std::string(120, ')');
    const Result r = eval(text);
    EXPECT_NE(r.err.find("stack overflow in the parser\n"), std::string::npos);
    EXPECT_TRUE(std::isfinite(r.value));
    // 98 levels fit: 1 + 98 ones.
    std::string fits;
    for (int i = 0; i < 98; i++)
        fits += "1+(";
    fits += "1" + std::string(98, ')');
    const Result f = eval(fits);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.value, 99);
}

TEST(Eval, DeepNestingIsGivenUpWithoutExhaustingTheStack) {
    for (const char *open : {"(", "abs(", "-("}) {
        std::string text;
        for (int i = 0; i < 100000; i++)
            text += open;
        text += "1";
        const Result r = eval(text);
        EXPECT_TRUE(std::isnan(r.value)) << open;
        EXPECT_EQ(r.err, "Parser: expression nested too deeply\n") << open;
    }
    // Two hundred levels are still followed.
    const Result r = eval(std::string(200, '(') + "7" + std::string(200, ')'));
    EXPECT_EQ(r.value, 7);
    EXPECT_EQ(r.err, "");
}

TEST(Eval, NeverReadsPastTheText) {
    // Texts cut at every position, each once in a block of its own size, so that the address
    // sanitizer sees any read past its end, and once with more of an expression behind its end:
    // what lies there changes neither the value, nor the messages, nor the calls.
    const std::string full = "max(blurCplx^(1-qComp),zz(2)+(3";
    for (size_t n = 0; n <= full.size(); n++) {
        SCOPED_TRACE(full.substr(0, n));
        std::unique_ptr<char[]> text(new char[n + 1]);
        memcpy(text.get(), full.data(), n);
        text[n] = '\0';
        Result alone{0, "", 0};
        testing::internal::CaptureStderr();
        alone.value = ovix_eval(text.get(), const_values, const_names, func1, func1_names, func2, func2_names,
                                &alone.calls);
        alone.err = testing::internal::GetCapturedStderr();
        const Result followed = eval(full.substr(0, n) + std::string(1, '\0') + "*qp2bits(7)+99)");
        EXPECT_TRUE(alone.value == followed.value || (std::isnan(alone.value) && std::isnan(followed.value)))
            << alone.value << " against " << followed.value;
        EXPECT_EQ(alone.err, followed.err);
        EXPECT_EQ(alone.calls, followed.calls);
    }
}

// A locale whose decimal separator is a comma: an installed one, or one built with localedef into
// a directory of the test's own.
bool set_comma_locale() {
    for (const char *name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8"})
        if (setlocale(LC_ALL, name) && localeconv()->decimal_point[0] == ',')
            return true;
    const std::string dir = testing::TempDir() + "ovix_eval_locale";
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    mkdir(dir.c_str(), 0700);
    if (system(cmd.c_str()) != 0)
        return false;
    setenv("LOCPATH", dir.c_str(), 1);
    return setlocale(LC_ALL, "de_DE.UTF-8") && localeconv()->decimal_point[0] == ',';
}

TEST(Eval, NumbersReadTheSameUnderAnyLocale) {
    const std::string saved = setlocale(LC_ALL, nullptr);
    if (!set_comma_locale())
        GTEST_SKIP() << "no locale with a decimal comma, and localedef could not build one";
    ASSERT_EQ(strtod("1,5", nullptr), 1.5);  // the process really reads numbers with a comma
    const Result r = eval("1.5*2");
    const Result c = eval("1,5");
    setlocale(LC_ALL, saved.c_str());
    unsetenv("LOCPATH");
    EXPECT_EQ(r.value, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(c.value, 1);
}

}  // namespace
