// simdprobe: the command line, report and exit status of the built program, and the driver, the
// stack routine and the bench table compiled in from the tool's own source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"

// The tool's source, with its entry point renamed and an allocation of the test block that a
// test can make fail.
namespace {
// Read by probe_malloc on each request. reset() sets it back to false, so a failure asked for by
// one test cannot reach the next.
bool malloc_fails;
// Must stay above the ovix_malloc macro. Here the name still means the library's allocator; below
// the macro the call in the body would expand to probe_malloc and recurse without end.
void *probe_malloc(int i_size) {
    return malloc_fails ? nullptr : ovix_malloc(i_size);
}
}  // namespace
// Both renames hold just for the text of the included source and are undone straight after it.
// common/common.h is included earlier, while ovix_malloc still has its own meaning.
#define ovix_malloc probe_malloc
// The test executable has a main of its own, so the tool's has to take another name to link. As an
// ordinary function it can then be called in-process with a hand-made argv.
#define main simdprobe_main
#include "tools/simdprobe.cpp"
#undef main
#undef ovix_malloc
using namespace simdprobe;

// POSIX leaves this declaration to the program. It has to stand outside the unnamed namespace,
// where it would declare a different variable from the C library's.
extern char **environ;

namespace {

// ---------------------------------------------------------------------------------------------
// The built program.

struct probe_run {
    // Exit status 0 to 255, or -1 when the program could not be started or did not end by exiting.
    // A -1 returned from the tool's main shows up here as 255, so the two cannot be confused.
    int status;
    std::string out, err;
};

// Returns the whole file with its bytes unchanged, so carriage returns survive for driver_lines. A
// file that is empty or cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts the tool with its two output streams sent to files, waits for it to end and only then
// reads them. With pipes, a child that filled one while the parent was reading the other could
// block both.
probe_run run_probe(const std::vector<std::string> &args) {
    // The process id keeps test processes that run side by side from sharing files. Within one
    // process the runs follow each other, so the same names can be used again.
    std::string prefix = testing::TempDir() + "simdprobe_" + std::to_string(getpid());
    std::string out_path = prefix + ".out", err_path = prefix + ".err";
    // A std::string rather than a literal, because argv[0] needs a writable char pointer.
    std::string prog = OVIX_SIMDPROBE;
    std::vector<char *> argv{prog.data()};
    // argv wants non-const pointers while args is const. The strings copied here must outlive the
    // spawn call, and the vector must not grow once pointers into it have been taken.
    std::vector<std::string> copies(args);
    // Taken by reference: data() of a per-iteration copy would dangle as soon as the loop moved
    // on.
    for (std::string &a : copies)
        argv.push_back(a.data());
    // posix_spawn finds the end of the argument list by this null pointer, not by a count.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC drops whatever an earlier run with the same prefix may have left, so the text read
    // back belongs to this run alone.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawn returns the error number itself instead of -1 with errno, so a nonzero result
    // means no child exists and there is nothing to wait for. The path is used as given, without a
    // search of PATH.
    int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    probe_run r{-1, "", ""};
    if (rc) {
        ADD_FAILURE() << "cannot start " << prog;
        return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status. It is mapped to -1, a value WEXITSTATUS
    // cannot give, so a crash fails the comparison with 0.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// The driver's own lines of standard error, each with its line feed or carriage return; the
// family report lines (" - ...") are left out.
std::vector<std::string> driver_lines(const std::string &err) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : err) {
        line += c;
        // Progress marks end in a carriage return alone, so "1/64\r2/64\r" becomes two entries.
        // The terminator stays in the entry, which lets the caller check which of the two was
        // printed.
        if (c == '\n' || c == '\r') {
            // compare gives nonzero when the first three characters differ from " - ", which keeps
            // the line. A line shorter than three characters differs as well and is kept.
            if (line.compare(0, 3, " - "))
                lines.push_back(line);
            line.clear();
        }
    }
    // Text after the last terminator is kept as an entry of its own, so output that breaks off
    // without a line end shows up as a mismatch instead of vanishing.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The banners of the feature sets this processor runs, in their order.
std::vector<std::string> expected_banners() {
    // Asks the same detection routine at run time, so the expected list fits whichever machine
    // runs the test. The gates and the order here must follow the tool's step table.
    uint32_t cpu = ovix_cpu_detect();
    std::vector<const char *> names;
    if (cpu & OVIX_CPU_MMXEXT)
        names.insert(names.end(), {"MMXEXT", "MMXEXT Cache64", "MMXEXT Cache32"});
    if (cpu & OVIX_CPU_SSE2)
        names.insert(names.end(), {"SSE2", "SSE2 Cache64"});
    if (cpu & OVIX_CPU_SSE3)
        names.push_back("SSE3");
    // Three banners hang on the SSSE3 bit, the last of them "SSE4", which appears even on a
    // processor without SSE4.1.
    if (cpu & OVIX_CPU_SSSE3)
        names.insert(names.end(), {"SSSE3", "SSSE3 Cache64", "SSE4"});
    std::vector<std::string> lines;
    for (const char *n : names)
        lines.push_back(std::string("ovix: ") + n + "\n");
    return lines;
}

// An empty string is refused, so a line that lacks its number fails. A sign or a decimal point is
// refused too.
bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "<prefix><number><suffix>"
bool number_between(const std::string &s, const std::string &prefix, const std::string &suffix) {
    // The size test has to come first: it keeps the subtractions below from wrapping around and
    // guarantees at least one character for the number. "sad_4x4_c: 9990\n" with prefix
    // "sad_4x4_c: " and suffix "\n" leaves "9990".
    return s.size() > prefix.size() + suffix.size() && !s.compare(0, prefix.size(), prefix) &&
           !s.compare(s.size() - suffix.size(), suffix.size(), suffix) &&
           all_digits(s.substr(prefix.size(), s.size() - prefix.size() - suffix.size()));
}

// "<name>_<variant word><cache suffix>: <tenths of a tick>"
bool is_bench_line(const std::string &line) {
    // Splits at the first ": ", wants just digits behind it, then peels the name from its end:
    // "sad_16x16_sse2_c64" loses "_c64" and the rest ends in "_sse2", which is accepted.
    size_t colon = line.find(": ");
    if (colon == std::string::npos || !all_digits(line.substr(colon + 2)))
        return false;
    std::string form = line.substr(0, colon);
    // The cache suffix goes before the variant word is looked for, as it stands last. A plain "_c"
    // is not touched, because the comparison takes the last four characters.
    for (const char *cache : {"_c32", "_c64"})
        if (form.size() > 4 && !form.compare(form.size() - 4, 4, cache))
            form.resize(form.size() - 4);
    // The leading underscore keeps similar words apart: "_ssse3" does not end in "_sse3". The
    // strict size test demands that some name is left in front of the word.
    for (const char *word : {"_c", "_mmx", "_sse2", "_sse3", "_ssse3", "_sse4"}) {
        size_t n = strlen(word);
        if (form.size() > n && !form.compare(form.size() - n, n, word))
            return true;
    }
    return false;
}

// One command line with the seed and the mode it should lead to. The mode depends on the first
// argument being exactly "--bench"; in second place, or spelled in another way, it has no effect.
struct command_case {
    std::vector<std::string> args;
    const char *seed;  // nullptr: taken from the clock
    bool bench;
};

// The seed is a decimal number cut to 32 bits: "-1" becomes 2^32 - 1 = 4294967295 and
// "4294967297", which is 2^32 + 1, becomes 1. Text without a leading number gives 0, and arguments
// after the seed are ignored.
const command_case command_cases[] = {
    {{}, nullptr, false},
    {{"12345"}, "12345", false},
    {{"--bench"}, nullptr, true},
    {{"--bench", "7"}, "7", true},
    {{"--bench", "abc"}, "0", true},
    {{"7", "--bench"}, "7", false},
    {{"-1"}, "4294967295", false},
    {{"4294967297"}, "1", false},
    {{"12", "34", "56"}, "12", false},
    {{"--benchx"}, "0", false},
    {{"--ben"}, "0", false},
    {{"--BENCH"}, "0", false},
    {{""}, "0", false},
    {{"abc"}, "0", false},
};

// Each row is a full run of the program. Everything after the seed line is compared as one list,
// so a missing, extra or misplaced line fails as surely as a wrong one.
TEST(simdprobe_program, command_lines) {
    for (const command_case &c : command_cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += " '" + a + "'";
        // The quotes make an empty argument visible as '' in a failure message.
        SCOPED_TRACE("simdprobe" + shown);
        probe_run r = run_probe(c.args);
        EXPECT_EQ(r.status, 0);

        std::vector<std::string> lines = driver_lines(r.err);
        // Has to be a fatal check: lines[0] and begin() + 1 below need at least one entry.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(number_between(lines[0], "ovix: using random seed ", "\n")) << lines[0];
        // A seed taken from the clock cannot be predicted, so for those rows the shape test above
        // has to do.
        if (c.seed) {
            EXPECT_EQ(lines[0], std::string("ovix: using random seed ") + c.seed + "\n");
        }

        std::vector<std::string> expected = expected_banners();
        // The banners are expected once, ahead of all 64 progress marks' end, because passes after
        // the first are quiet. They stand before the marks since this order is the one in which
        // the first pass writes them.
        if (c.bench)
            for (int k = 1; k <= 64; k++)
                expected.push_back(std::to_string(k) + "/64\r");
        expected.push_back("ovix: All tests passed Yeah :)\n");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);

        if (!c.bench) {
            // Standard output belongs to the bench table, so a run without --bench must leave it
            // empty.
            EXPECT_EQ(r.out, "");
        } else {
            std::istringstream out(r.out);
            // Timings change from run to run, so the lines are tested for form and not for value.
            for (std::string line; std::getline(out, line);)
                EXPECT_TRUE(is_bench_line(line)) << line;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The tool's internals; every test starts and ends with the process-wide state cleared.

class simdprobe_state : public testing::Test {
protected:
    // Cleared before as well as after, since tests outside this fixture share the same globals. A
    // derived fixture that overrides either method has to call this one too.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // Frees the names held by the bench table but just nulls the four buffer pointers. Whoever
    // allocated the block has to free it before this runs, or its address is lost.
    static void reset() {
        for (bench_entry &b : benchs) {
            free(b.name);
            // Zeroing the whole record matters as much as freeing the name: a zeroed slot is what
            // ends a record and marks it as free for booking.
            b = bench_entry{};
        }
        do_bench = 0;
        quiet = 0;
        func_name[0] = 0;
        buf1 = buf2 = buf3 = buf4 = nullptr;
        malloc_fails = false;
    }

    // A hand-made bench record.
    static bench_entry &entry(int i, const char *name, std::initializer_list<bench_version> vers) {
        // Writes the record directly instead of going through get_bench, so a test can choose sums
        // and counts. The name is a heap copy because reset() passes it to free().
        bench_entry &b = benchs[i];
        b.name = strdup(name);
        // There is no bounds check, so the list must not be longer than the vers array. Slots that
        // are not given keep the zeros from reset().
        std::copy(vers.begin(), vers.end(), b.vers);
        return b;
    }
};

// Distinct addresses that stand for kernels in hand-made records.
const char kernels[12] = {};
// Takes 0 to 11. Just the addresses matter: print_bench leaves out a slot whose function equals
// the portable one, so slots meant to be printed need different pointers. The bytes behind them
// are not read.
const void *kernel(int i) {
    return &kernels[i];
}

// Replays the random sequence to prove the fill order. 7680 is 0x1e00, where buf3 begins, so buf1
// and buf2 hold random bytes; the 8192 bytes after that, for buf3 and buf4, are zero.
TEST_F(simdprobe_state, buffers_hold_seeded_random_bytes_then_zeros) {
    srandom(99);
    ASSERT_EQ(init_buffers(), 0);
    uint8_t *block = buf1;
    EXPECT_EQ((uintptr_t)block % 16, 0u);
    EXPECT_EQ(buf2, block + 0xf00);
    EXPECT_EQ(buf3, block + 0x1e00);
    EXPECT_EQ(buf4, block + 0x2e00);
    // Seeding again restarts the sequence. This relies on srandom and rand sharing one generator,
    // as they do in glibc.
    srandom(99);
    for (int i = 0; i < 7680; i++)
        ASSERT_EQ(block[i], rand() & 0xff) << i;
    for (int i = 7680; i < 7680 + 8192; i++)
        ASSERT_EQ(block[i], 0) << i;
    // The fixture just nulls the pointers, so the test gives the block back itself.
    ovix_free(block);
}

TEST_F(simdprobe_state, failed_allocation_is_reported_and_fails) {
    // Writable arrays, as main takes char pointers that are not const, with the null pointer that
    // ends every argv.
    char arg0[] = "simdprobe", arg1[] = "5";
    char *argv[] = {arg0, arg1, nullptr};
    malloc_fails = true;
    testing::internal::CaptureStderr();
    // Two calls for two facts. The first, in this process, shows the return value and that nothing
    // is printed after the message; the second, in a child process, shows that -1 reaches the
    // shell as 255.
    EXPECT_EQ(simdprobe_main(2, argv), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovix: using random seed 5\novix: malloc failed\n");
    EXPECT_EXIT(exit(simdprobe_main(2, argv)), testing::ExitedWithCode(255), "ovix: malloc failed");
}

TEST_F(simdprobe_state, report_line) {
    // The label is padded to 21 columns and followed by a space, so a label of exactly 21
    // characters still stands apart from its result. A group that did not run prints nothing and
    // counts as passed; a quiet failure prints nothing but still returns -1.
    struct {
        const char *label;
        bool used, ok, quiet;
        const char *line;
        int result;
    } cases[] = {
        {"pixel sad :", true, true, false, " - pixel sad :           [OK]\n", 0},
        {"cabac :", true, false, false, " - cabac :               [FAILED]\n", -1},
        {"twenty-two characters", true, true, false, " - twenty-two characters [OK]\n", 0},
        {"intra pred :", false, true, false, "", 0},
        {"deblock :", true, false, true, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        quiet = c.quiet;
        testing::internal::CaptureStderr();
        EXPECT_EQ(report(c.label, c.used, c.ok), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

// The feature sets of the step table, as the flag-set walk forms them for a processor: each step
// removes its bits from the running set, which becomes the reference, and adds its own.
struct flag_set {
    // One run of the family checks: the flags of the reference table and the flags of the table
    // compared with it.
    std::string name;
    int ref, tested;
    bool operator==(const flag_set &o) const { return name == o.name && ref == o.ref && tested == o.tested; }
};
// Lets the test framework print a readable "name ref/tested" in hexadecimal. It has to be in the
// namespace of flag_set for argument-dependent lookup to find it.
std::ostream &operator<<(std::ostream &os, const flag_set &s) {
    return os << s.name << " " << std::hex << s.ref << "/" << s.tested;
}

// Repeats the walk on the flag values alone, without running a kernel, so sets can be worked out
// for processors other than this one. It reads the tool's own flag_steps and has to change
// together with the tool's walk.
std::vector<flag_set> flag_sets(uint32_t cpu) {
    std::vector<flag_set> sets;
    int running = 0;
    for (const flag_step &step : flag_steps) {
        // A step whose gate is missing is skipped whole, its removals included. Bits it would have
        // cleared stay in the running set until a later step clears them.
        if (!(cpu & step.gate))
            continue;
        running &= ~step.removed;
        // Has to stand between removing and adding. From 0xa03 the Cache32 step first drops 0x800,
        // giving the reference 0x203, and then adds 0x400, giving the tested set 0x603.
        sets.push_back({step.name, running, (int)(running | step.added)});
        running |= step.added;
    }
    return sets;
}

TEST(simdprobe_flags, feature_sets_and_references) {
    const uint32_t all = OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2 | OVIX_CPU_SSE3 |
                         OVIX_CPU_SSSE3 | OVIX_CPU_SSE4 | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64;
    // The references are not simply the previous tested set. SSE2 starts from 0x3 because the
    // cache bits are dropped first, while SSE3 keeps them: its reference is 0xa0f and its tested
    // set 0xa8f.
    EXPECT_EQ(flag_sets(all), (std::vector<flag_set>{{"MMXEXT", 0x0, 0x3},
                                                     {"MMXEXT Cache64", 0x3, 0xa03},
                                                     {"MMXEXT Cache32", 0x203, 0x603},
                                                     {"SSE2", 0x3, 0xf},
                                                     {"SSE2 Cache64", 0xf, 0xa0f},
                                                     {"SSE3", 0xa0f, 0xa8f},
                                                     {"SSSE3", 0x8f, 0x18f},
                                                     {"SSSE3 Cache64", 0x18f, 0xb8f},
                                                     {"SSE4", 0x18f, 0x118f}}));
    // Without SSE4.1 the "SSE4" set still runs: SSSE3 is its gate.
    EXPECT_EQ(flag_sets(all & ~OVIX_CPU_SSE4), flag_sets(all));
    std::vector<flag_set> no_mmxext = flag_sets(all & ~OVIX_CPU_MMXEXT);
    ASSERT_FALSE(no_mmxext.empty());
    // All three MMXEXT sets disappear together, so SSE2 is the first step to run and is compared
    // with the portable code: reference 0x0, tested 0xc.
    EXPECT_EQ(no_mmxext[0], (flag_set{"SSE2", 0x0, 0xc}));
    std::vector<flag_set> no_sse3 = flag_sets(all & ~OVIX_CPU_SSE3);
    // One of nine sets is gone. SSSE3 moves up to index 5, and its reference is 0xf instead of
    // 0x8f because the SSE3 bit was not added.
    ASSERT_EQ(no_sse3.size(), 8u);
    EXPECT_EQ(no_sse3[5], (flag_set{"SSSE3", 0xf, 0x10f}));
    std::vector<flag_set> no_ssse3 = flag_sets(all & ~(OVIX_CPU_SSSE3 | OVIX_CPU_SSE4));
    // Three sets depend on the SSSE3 bit, so six are left and SSE3 becomes the last.
    ASSERT_EQ(no_ssse3.size(), 6u);
    EXPECT_EQ(no_ssse3.back().name, "SSE3");
    // MMX alone opens no gate, so such a processor would have nothing to compare.
    EXPECT_TRUE(flag_sets(OVIX_CPU_MMX).empty());
}

// ---------------------------------------------------------------------------------------------
// Stack placement and the bench passes.

uintptr_t callee_stack;

// The callee's stack pointer before its call, from its frame (return address and saved frame
// pointer lie between).
int stack_probe(void) {
    // Asking for the frame address makes the compiler set up a frame pointer here. The saved frame
    // pointer and the return address take 8 bytes each, so 16 bytes up is the stack pointer as it
    // was before the call.
    callee_stack = (uintptr_t)__builtin_frame_address(0) + 16;
    // An arbitrary value that shows the routine hands the callee's result back.
    return 77;
}
int failing_probe(void) {
    return -1;
}

TEST(simdprobe_stack, callee_runs_at_page_less_offset) {
    // The 64 offsets are those of the bench passes. With offset 48, for example, the recorded
    // pointer must end 48 bytes below a page boundary, at 4048 within its page.
    for (size_t offset = 0; offset < 64 * 16; offset += 16) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(ovix_stack_pagealign(stack_probe, offset), 77);
        EXPECT_EQ((callee_stack + offset) % 4096, 0u);
    }
    // More than a page: 4128 leaves 32 when divided by 4096, so the stack must end up 32 below a
    // boundary.
    ASSERT_EQ(ovix_stack_pagealign(stack_probe, 4096 + 32), 77);
    EXPECT_EQ((callee_stack + 32) % 4096, 0u);
    // A negative result has to come through as well, since -1 is how a failing check is reported.
    EXPECT_EQ(ovix_stack_pagealign(failing_probe, 16), -1);
}

// What one call of the check could observe of its surroundings: the quiet flag, the four buffers
// and where its stack began.
struct pass_seen {
    int quiet;
    uint8_t *buf[4];
    uintptr_t stack;
};
std::vector<pass_seen> passes;
// Counted from 1. The default 0 means no failure, because the list already holds an entry when it
// is compared.
size_t fail_at_pass;

int recording_check(void) {
    // Recorded before the size is compared, so the first call counts as 1. The 16 added to the
    // frame address has the same meaning as in stack_probe.
    passes.push_back({quiet, {buf1, buf2, buf3, buf4}, (uintptr_t)__builtin_frame_address(0) + 16});
    return passes.size() == fail_at_pass ? -1 : 0;
}

class simdprobe_passes : public simdprobe_state {
protected:
    void SetUp() override {
        simdprobe_state::SetUp();
        passes.clear();
        fail_at_pass = 0;
        // Has to follow the base SetUp, which nulls the pointer. The other three buffers stay null
        // here, so their values in a bench pass show that run_passes derives them from buf1.
        buf1 = block;
    }
    // Static storage, so nothing has to be freed. It is aligned to 16 because the passes move the
    // buffers in steps of 16 bytes.
    alignas(16) static uint8_t block[BUF_SIZE];
};
alignas(16) uint8_t simdprobe_passes::block[BUF_SIZE];

// The marks share one terminal line through the carriage return: progress(3) is
// "1/64\r2/64\r3/64\r", with no line feed at its end.
std::string progress(int passes_run) {
    std::string s;
    for (int k = 1; k <= passes_run; k++)
        s += std::to_string(k) + "/64\r";
    return s;
}

// Outside bench mode the check runs a single time, with buf1 where it was, the quiet flag off and
// no progress marks.
TEST_F(simdprobe_passes, normal_mode_checks_once) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_passes(recording_check), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].quiet, 0);
    EXPECT_EQ(passes[0].buf[0], block);
}

TEST_F(simdprobe_passes, bench_moves_stack_and_buffers) {
    do_bench = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_passes(recording_check), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), progress(64));
    ASSERT_EQ(passes.size(), 64u);
    for (int k = 0; k < 64; k++) {
        SCOPED_TRACE(k);
        const pass_seen &p = passes[k];
        // Just the first pass may print its reports; otherwise each of them would appear 64 times.
        EXPECT_EQ(p.quiet, k > 0);
        // Buffers and stack move together. In pass index 5 all four buffers lie 80 bytes further
        // on and the stack begins 80 bytes below a page boundary, so each pass meets another
        // alignment.
        EXPECT_EQ(p.buf[0], block + 16 * k);
        EXPECT_EQ(p.buf[1], block + 16 * k + 0xf00);
        EXPECT_EQ(p.buf[2], block + 16 * k + 0x1e00);
        EXPECT_EQ(p.buf[3], block + 16 * k + 0x2e00);
        EXPECT_EQ((p.stack + 16 * k) % 4096, 0u);
    }
}

TEST_F(simdprobe_passes, failing_bench_pass_ends_the_run_without_table) {
    do_bench = 1;
    fail_at_pass = 3;
    // Puts something into the table that could be printed. Without it the empty standard output
    // below would prove nothing.
    entry(0, "sad_4x4", {{kernel(0), 0, 100, 10}});
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(verdict(run_passes(recording_check)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The mark of pass 3 is still expected, although that pass fails. No later mark follows, which
    // shows that the loop ends at the first failure.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              progress(3) + "ovix: at least one test has failed. Go and fix that Right Now!\n");
    EXPECT_EQ(passes.size(), 3u);
    EXPECT_EXIT(exit(verdict(-1)), testing::ExitedWithCode(255), "at least one test has failed");
}

TEST_F(simdprobe_passes, passing_run_prints_the_table) {
    // The mean is 100000 ticks, far above the cost of reading the timer. That cost is measured at
    // run time, so just the form of the printed number is checked. Bench mode is off here: a
    // booked record is enough for a table.
    entry(0, "sad_4x4", {{kernel(0), 0, 1000000, 10}});
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(verdict(0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovix: All tests passed Yeah :)\n");
    EXPECT_TRUE(number_between(out, "sad_4x4_c: ", "\n")) << out;
}

// ---------------------------------------------------------------------------------------------
// The bench table.

int cmp_names(const char *a, const char *b) {
    // Temporary records around the two names. They do not own them, so they must not get into the
    // table, where reset() would free a string literal.
    bench_entry x{}, y{};
    x.name = const_cast<char *>(a);
    y.name = const_cast<char *>(b);
    return cmp_bench(&x, &y);
}

TEST(simdprobe_bench, name_order) {
    // Runs of digits compare as numbers, so 8x8 comes before 16x16 and x19 before x123, where
    // plain text order would do the opposite. Other characters compare as text, and a name comes
    // before a longer one that begins with it.
    const char *before[][2] = {
        {"sad_8x8", "sad_16x16"},
        {"sad_16x8", "sad_16x16"},
        {"sad_4x4", "sad_4x8"},
        {"mc_chroma_4x4", "mc_chroma_8x4"},
        {"mc_chroma_8x4", "mc_luma_16x16"},
        {"avg_16x8", "avg_16x16"},
        {"mc_luma_16x16", "mc_luma_20x18"},
        {"x9", "x10"},
        {"x19", "x123"},
        {"sad", "sad_4x4"},
        {"intra_predict_4x4_dc", "intra_predict_4x4_v"},
    };
    for (const auto &p : before) {
        SCOPED_TRACE(std::string(p[0]) + " < " + p[1]);
        EXPECT_LT(cmp_names(p[0], p[1]), 0);
        // The swapped call has to give the opposite sign, or sorting with this comparison would
        // have no defined result.
        EXPECT_GT(cmp_names(p[1], p[0]), 0);
    }
    EXPECT_EQ(cmp_names("sad_16x16", "sad_16x16"), 0);
    EXPECT_EQ(cmp_names("", ""), 0);
}

TEST(simdprobe_bench, sample_acceptance) {
    // The rows follow the rule count * t <= 4 * sum. With sum 100 and count 10, 40 ticks give 400
    // <= 400 and pass, while 41 give 410 and fail; with count 0 both sides are 0, so the first
    // sample always passes. The large rows need 64-bit products on both sides.
    struct {
        uint64_t sum, count;
        uint32_t t;
        bool accepted;
    } cases[] = {
        {0, 0, 123456, true},  // the first eligible sample
        {100, 10, 40, true},   // four times the mean
        {100, 10, 41, false},
        // A stall: 2 x t passes 2^32 and, cut to 32 bits, would look like 2 ticks.
        {100, 2, 0x80000001u, false},
        // Four times a sum above 2^30 passes 2^32.
        {1u << 31, 1, 5, true},
        {249ull * 20000000, 249, 20000000, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(accept_sample(c.sum, c.count, c.t), c.accepted) << c.sum << " " << c.count << " " << c.t;
}

TEST_F(simdprobe_state, get_bench_books_names_and_sets) {
    char name[16] = "sad_16x16";
    bench_version *c = get_bench(name, 0);
    // Overwrites the caller's buffer after booking. The table has to hold its own copy of the
    // name, since the tool builds names in one buffer that it uses again.
    strcpy(name, "changed");
    EXPECT_EQ(c, &benchs[0].vers[0]);
    EXPECT_STREQ(benchs[0].name, "sad_16x16");
    // Slot 0 is kept for flag value 0, so the first other set takes slot 1 even though the
    // portable form has not been booked yet.
    EXPECT_EQ(get_bench("ssd_8x8", 0x3), &benchs[1].vers[1]);
    EXPECT_EQ(get_bench("ssd_8x8", 0xf), &benchs[1].vers[2]);
    EXPECT_EQ(get_bench("ssd_8x8", 0x3), &benchs[1].vers[1]);
    EXPECT_EQ(get_bench("ssd_8x8", 0), &benchs[1].vers[0]);
    // Slots are handed out in the order in which sets arrive under each name. Here 0xa0f gets slot
    // 1, where the other name has 0x3, so a slot number says nothing about the set.
    EXPECT_EQ(get_bench("sad_16x16", 0xa0f), &benchs[0].vers[1]);
    EXPECT_EQ(benchs[1].vers[1].cpu, 0x3u);
    EXPECT_EQ(benchs[1].vers[2].cpu, 0xfu);
    EXPECT_EQ(benchs[0].vers[1].cpu, 0xa0fu);
    EXPECT_EQ(benchs[2].name, nullptr);
}

// Each death test runs in a child process, so the parent's table stays empty. The expected text
// contains the asserted expressions, so renaming i or j in get_bench breaks this test.
TEST_F(simdprobe_state, get_bench_limits_are_fatal) {
    EXPECT_DEATH(
        {
            char name[16];
            for (int i = 0; i <= 1000; i++) {
                // The loop asks for 1001 different names. k0 to k999 fill the table and k1000
                // trips the assertion.
                snprintf(name, sizeof(name), "k%d", i);
                get_bench(name, 0);
            }
        },
        "simdprobe\\.cpp.*get_bench.*Assertion `i < 1000' failed");
    EXPECT_DEATH(
        {
            for (uint32_t cpu = 1; cpu <= 10; cpu++)
                get_bench("sad_4x4", cpu);
        },
        "simdprobe\\.cpp.*get_bench.*Assertion `j < 10' failed");
}

// Counts real calls, which is how the tests tell warm-up, timed and compared calls apart. Each
// test sets it to zero before it measures.
int kernel_calls;
int add_kernel(int a, int b) {
    kernel_calls++;
    return a + b;
}
int sub_kernel(int a, int b) {
    kernel_calls++;
    return a - b;
}

TEST_F(simdprobe_state, calls_outside_bench_mode_book_nothing) {
    kernel_calls = 0;
    EXPECT_EQ(bench_call(0, add_kernel, 2, 3), 5);
    EXPECT_EQ(bench_call(0x18f, sub_kernel, 2, 3), -1);
    // Makes no call at all outside bench mode, which is why the count below is 2, one for each
    // bench_call.
    bench_time(0, add_kernel, 2, 3);
    EXPECT_EQ(kernel_calls, 2);
    EXPECT_EQ(benchs[0].name, nullptr);
}

TEST_F(simdprobe_state, bench_calls_time_and_book) {
    do_bench = 1;
    // Has to be set before the first call: bookings go under whatever func_name holds at that
    // moment.
    snprintf(func_name, sizeof(func_name), "%s_%s", "add", "4x4");

    // Portable form: a warm-up, 62 samples, then the compared call.
    kernel_calls = 0;
    EXPECT_EQ(bench_call(0, add_kernel, 2, 3), 5);
    EXPECT_EQ(kernel_calls, 1 + 62 + 1);
    const bench_entry &b = benchs[0];
    ASSERT_STREQ(b.name, "add_4x4");
    EXPECT_EQ(b.vers[0].func, reinterpret_cast<const void *>(add_kernel));
    // How many samples are kept depends on the machine, but the first eligible one is always
    // accepted, hence at least 1. The upper bound of 61 out of 62 says that one sample is never
    // booked.
    EXPECT_GE(b.vers[0].count, 1u);
    EXPECT_LE(b.vers[0].count, 61u);
    // Calls for the portable form must not take a slot of another set.
    EXPECT_EQ(b.vers[1].cpu, 0u);

    // Tested form: 250 samples.
    kernel_calls = 0;
    EXPECT_EQ(bench_call(0x18f, sub_kernel, 2, 3), -1);
    EXPECT_EQ(kernel_calls, 1 + 250 + 1);
    EXPECT_EQ(b.vers[1].cpu, 0x18fu);
    EXPECT_EQ(b.vers[1].func, reinterpret_cast<const void *>(sub_kernel));
    // Kept for the comparison below: a second booking for the same set must add to these sums
    // instead of replacing them or opening a new slot.
    uint64_t first = b.vers[1].count;
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 249u);

    // A time-only call books under the same name and set without the compared call.
    kernel_calls = 0;
    bench_time(0x18f, sub_kernel, 2, 3);
    EXPECT_EQ(kernel_calls, 1 + 250);
    EXPECT_GT(b.vers[1].count, first);
    EXPECT_EQ(b.vers[2].cpu, 0u);

    // The sums go on past 32 bits.
    benchs[0].vers[0].cycles = UINT32_MAX;
    // Both sums stand at 2^32 - 1, so one more accepted sample carries them over the limit. In
    // 32-bit fields they would wrap to small numbers and fail the checks.
    benchs[0].vers[0].count = UINT32_MAX;
    bench_time(0, add_kernel, 2, 3);
    EXPECT_GT(b.vers[0].cycles, (uint64_t)UINT32_MAX);
    EXPECT_GT(b.vers[0].count, (uint64_t)UINT32_MAX);
    EXPECT_EQ(benchs[1].name, nullptr);
}

// Ten records, one for each slot, with the timer cost set to 0 so that the output is ten times the
// mean: 20 ticks over 1 call print as 200. The word comes from the highest instruction set in the
// flags and the suffix from the cache bits, so 0xa8f reads sse3_c64.
TEST_F(simdprobe_state, report_words_of_every_set) {
    entry(0, "sad_16x16",
          {{kernel(0), 0x0, 10, 1},
           {kernel(1), 0x3, 20, 1},
           {kernel(2), 0xa03, 30, 1},
           {kernel(3), 0x603, 40, 1},
           {kernel(4), 0xf, 50, 1},
           {kernel(5), 0xa0f, 60, 1},
           {kernel(6), 0xa8f, 70, 1},
           {kernel(7), 0x18f, 80, 1},
           {kernel(8), 0xb8f, 90, 1},
           {kernel(9), 0x118f, 100, 1}});
    testing::internal::CaptureStdout();
    print_bench(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "sad_16x16_c: 100\n"
              "sad_16x16_mmx: 200\n"
              "sad_16x16_mmx_c64: 300\n"
              "sad_16x16_mmx_c32: 400\n"
              "sad_16x16_sse2: 500\n"
              "sad_16x16_sse2_c64: 600\n"
              "sad_16x16_sse3_c64: 700\n"
              "sad_16x16_ssse3: 800\n"
              "sad_16x16_ssse3_c64: 900\n"
              "sad_16x16_sse4: 1000\n");
}

TEST_F(simdprobe_state, report_rules) {
    // Booked out of order; printed sorted, with the timer's cost (3 ticks) taken off.
    entry(0, "sad_8x8",
          {{kernel(0), 0, 1000, 10},     // 1000 - 30
           {kernel(1), 0x3, 0, 0},       // no accepted sample: not printed
           {kernel(2), 0xf, 455, 10}});  // still printed after it
    entry(1, "satd_4x4",
          {{kernel(3), 0, 200, 4},    // 500 - 30
           {kernel(3), 0x3, 100, 4},  // the portable function again: not printed
           {kernel(4), 0xf, 50, 4}});
    entry(2, "mc_chroma_8x4",
          {{nullptr, 0, 0, 0},       // portable form never timed
           {kernel(5), 0xf, 99, 1},  // 990 - 30
           {nullptr, 0, 0, 0},       // a free version ends the record
           {kernel(6), 0x18f, 9, 1}});
    entry(3, "avg_16x16", {{kernel(7), 0, 20, 10}});  // below the timer's cost: 0
    // Ten times the sum is 5 * 10^13, far beyond 32 bits. Divided by 10^9 calls it is 50000, less
    // 30 for the timer.
    entry(4, "avg_16x8", {{kernel(8), 0, 5000000000000ull, 1000000000}});
    // Here the count itself is above 2^32: ten times the sum over 10^10 calls is 12300, less 30. A
    // count cut to 32 bits would give another number.
    entry(5, "mc_luma_16x16", {{kernel(9), 0, 12300000000000ull, 10000000000ull}});
    entry(6, "mc_chroma_4x4", {{kernel(10), 0, 3, 1}});  // exactly the timer's cost
    testing::internal::CaptureStdout();
    print_bench(3);
    // Sorted by name with numbers compared by value, so avg_16x8 stands before avg_16x16. Within
    // one name the slots keep their booked order.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "avg_16x8_c: 49970\n"
              "avg_16x16_c: 0\n"
              "mc_chroma_4x4_c: 0\n"
              "mc_chroma_8x4_sse2: 960\n"
              "mc_luma_16x16_c: 12270\n"
              "sad_8x8_c: 970\n"
              "sad_8x8_sse2: 425\n"
              "satd_4x4_c: 470\n"
              "satd_4x4_sse2: 95\n");
}

TEST_F(simdprobe_state, empty_table_prints_nothing) {
    testing::internal::CaptureStdout();
    print_bench(bench_overhead());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Family checks against a deliberately wrong kernel. The test executable is linked with
// --wrap for the table initialisations, so a test can swap one slot of the tested table without
// touching the library.

namespace {

// Names the kernel to spoil. A test sets this and broken_cpu before it calls a check, and the
// wrapped initialisations act on them when the check builds its tables.
enum class Broken { none, sad_8x8, ssim, ads, cabac, predict_4x4, hpel };
Broken broken = Broken::none;
// Has to equal the flags of the tested set and differ from those of the reference. If both tables
// held the wrong kernel they would agree and nothing would be reported. It needs no reset, as
// Broken::none switches the swap off.
uint32_t broken_cpu;

int wrong_sad_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // Wrong just when the first byte of the second block is odd, so the check has to look at more
    // than a single lucky block to find it.
    return ovix_pixel_sad_8x8(pix1, stride1, pix2, stride2) + (pix2[0] & 1);
}
void wrong_ssim_core(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2, int sums[2][4]) {
    ovix_pixel_ops c;
    // Flags 0 give the portable table. This call passes through the wrapper too, which leaves the
    // table alone because broken_cpu is not 0 while this kernel is in use.
    ovix_pixel_init(0, &c);
    c.ssim_4x4x2_core(pix1, stride1, pix2, stride2, sums);
    sums[0][3] += 64;
}
int wrong_ads(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs, int width,
              int thresh) {
    // The fault goes in through an input: the library routine runs with a threshold 1000 higher
    // than it was asked for, and its result is passed on unchanged.
    return ovix_pixel_ads1(enc_dc, sums, delta, cost_mvx, mvs, width, thresh + 1000);
}

}  // namespace

// The linker's --wrap option sends calls of the initialisation to the __wrap_ symbol and keeps the
// library's own under __real_. The spelled-out part is the mangled C++ name, so a change in the
// parameter types needs a change here as well.
extern "C" void __real__Z15ovix_pixel_initjP14ovix_pixel_ops(uint32_t cpu, ovix_pixel_ops *pixf);
extern "C" void __wrap__Z15ovix_pixel_initjP14ovix_pixel_ops(uint32_t cpu, ovix_pixel_ops *pixf) {
    // The library fills the whole table first; a slot swapped before that would be overwritten.
    __real__Z15ovix_pixel_initjP14ovix_pixel_ops(cpu, pixf);
    if (cpu != broken_cpu)
        return;
    if (broken == Broken::sad_8x8)
        pixf->sad[BLOCK_8x8] = wrong_sad_8x8;
    else if (broken == Broken::ssim)
        pixf->ssim_4x4x2_core = wrong_ssim_core;
    else if (broken == Broken::ads)
        pixf->ads[BLOCK_8x8] = wrong_ads;
}

// A half-pel filter whose horizontal plane is off by one at one column of every line.
ovix_hpel_filter_fn real_hpel_filter;
void wrong_hpel_filter(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride, int width,
                       int height) {
    // Runs the filter of the tested set, then adds 1 at column 20 of each horizontal line. The
    // other two planes stay right, which is what lets the test demand that just plane h is
    // reported.
    real_hpel_filter(dsth, dstv, dstc, src, stride, width, height);
    for (int y = 0; y < height; y++)
        dsth[y * stride + 20]++;
}

extern "C" void __real__Z12ovix_mc_initjP11ovix_mc_ops(uint32_t cpu, ovix_mc_ops *pf);
extern "C" void __wrap__Z12ovix_mc_initjP11ovix_mc_ops(uint32_t cpu, ovix_mc_ops *pf) {
    __real__Z12ovix_mc_initjP11ovix_mc_ops(cpu, pf);
    if (broken == Broken::hpel && cpu == broken_cpu) {
        // Saved before the slot is overwritten. In the other order the saved pointer would be the
        // wrong filter itself and its first call would never return.
        real_hpel_filter = pf->hpel_filter;
        pf->hpel_filter = wrong_hpel_filter;
    }
}

// A 4x4 predictor that also writes the pixel right of its block.
ovix_predict_fn real_predict_4x4_v;
void wrong_predict_4x4_v(uint8_t *src) {
    real_predict_4x4_v(src);
    // The block covers columns 0 to 3, so this is the first pixel outside it. The prediction stays
    // right, and just a check that compares the surroundings can notice. Flipping a bit guarantees
    // a change whatever the value was.
    src[4] ^= 1;
}

extern "C" void __real__Z21ovix_predict_4x4_initiPPFvPhE(int cpu, ovix_predict_fn pf[12]);
extern "C" void __wrap__Z21ovix_predict_4x4_initiPPFvPhE(int cpu, ovix_predict_fn pf[12]) {
    __real__Z21ovix_predict_4x4_initiPPFvPhE(cpu, pf);
    // This initialisation takes its flags as a signed int, also visible in its mangled name, hence
    // the cast before comparing.
    if (broken == Broken::predict_4x4 && (uint32_t)cpu == broken_cpu) {
        real_predict_4x4_v = pf[PRED_4x4_V];
        pf[PRED_4x4_V] = wrong_predict_4x4_v;
    }
}

// The processor-specific decision coder, with one bin in 4096 coded the wrong way when broken.
extern "C" void __real__Z30ovix_cabac_encode_decision_asmP10ovix_cabacii(ovix_cabac *cb, int i_ctx, int b);
extern "C" void __wrap__Z30ovix_cabac_encode_decision_asmP10ovix_cabacii(ovix_cabac *cb, int i_ctx, int b) {
    static int calls;
    // This wraps the coder itself and not a table, so no flag set is compared. The counter moves
    // just while the fault is on, because && stops before it otherwise; the 1000th such call is
    // the first to be flipped.
    if (broken == Broken::cabac && ++calls % 4096 == 1000)
        b ^= 1;
    __real__Z30ovix_cabac_encode_decision_asmP10ovix_cabacii(cb, i_ctx, b);
}

namespace {

class simdprobe_family : public simdprobe_state {
protected:
    void SetUp() override {
        simdprobe_state::SetUp();
        srandom(1);
        ASSERT_EQ(init_buffers(), 0);
        // Kept apart from buf1, which bench passes move forward. Freeing has to use the address
        // that was allocated.
        block = buf1;
    }
    void TearDown() override {
        // The switch goes off first, so a test that ended early on a fatal check cannot spoil the
        // next one.
        broken = Broken::none;
        ovix_free(block);
        simdprobe_state::TearDown();
    }
    uint8_t *block = nullptr;
};

TEST_F(simdprobe_family, wrong_pixel_kernels_are_reported) {
    // The detail is a line the check prints for the failing kernel and the report is the line for
    // its group. The ads group has no detail line; it writes both results to standard output
    // instead.
    struct Case {
        Broken what;
        uint32_t cpu_ref, cpu_new;
        const char *detail, *report;
        bool stdout_dump;
    } cases[] = {
        {Broken::sad_8x8, 0, OVIX_CPU_MMX | OVIX_CPU_MMXEXT,
         "sad[3]: ", " - pixel sad :           [FAILED]\n", false},
        {Broken::ssim, 0x3, 0xf, "ssim: ", " - ssim :                [FAILED]\n", false},
        {Broken::ads, 0x3, 0xf, "", " - esa ads:              [FAILED]\n", true},
    };
    for (const Case &c : cases) {
        broken = c.what;
        broken_cpu = c.cpu_new;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int ret = check_pixel((int)c.cpu_ref, (int)c.cpu_new);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, -1);
        // For the ads row the detail is empty, and searching for an empty string always succeeds.
        EXPECT_NE(err.find(c.detail), std::string::npos) << err;
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        if (c.stdout_dump) {
            // rfind with position 0 tests whether the text begins with the given string.
            EXPECT_EQ(out.rfind("c3: ", 0), 0u) << out;
            EXPECT_NE(out.find("\na3: "), std::string::npos) << out;
        }
        // Every other group of the family still passes: the one group is the only failure.
        size_t failures = 0;
        for (size_t at = err.find(" [FAILED]\n"); at != std::string::npos;
             at = err.find(" [FAILED]\n", at + 1))
            failures++;
        // Two failure lines for the rows with a detail, one for ads. A third would mean that the
        // swapped kernel disturbed another group.
        EXPECT_EQ(failures, 1u + (c.detail[0] != 0)) << err;
    }
    // The same sets with nothing broken pass.
    broken = Broken::none;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_pixel(0x3, 0xf), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("FAILED"), std::string::npos);
}

TEST_F(simdprobe_family, wrong_predictor_is_reported_with_its_dump) {
    broken = Broken::predict_4x4;
    broken_cpu = OVIX_CPU_MMX | OVIX_CPU_MMXEXT;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_intra(0, (int)broken_cpu), -1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("predict_4x4[0] :  [FAILED]\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" - intra pred :          [FAILED]\n"), std::string::npos) << err;
    // The dump: 17 neighbour values, four rows of left neighbour and tested prediction, an empty
    // line, four rows of the portable prediction.
    std::istringstream lines(out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);)
        rows.push_back(line);
    // Has to be a fatal check, since rows are read by index below: 1 + 4 + 1 + 4 = 10.
    ASSERT_EQ(rows.size(), 10u) << out;
    // Each value takes three characters, so the 17 neighbours fill 51 and a row of one neighbour
    // and four pixels fills 15.
    EXPECT_EQ(rows[0].size(), 17u * 3);
    EXPECT_EQ(rows[1].size(), 5u * 3);
    EXPECT_EQ(rows[5], "");
    // The portable rows have three blanks where the others show the left neighbour, which keeps
    // the columns aligned for comparison by eye.
    EXPECT_EQ(rows[6].rfind("   ", 0), 0u);
    EXPECT_EQ(rows[6].size(), 5u * 3);
    broken = Broken::none;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_intra(0, (int)broken_cpu), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " - intra pred :          [OK]\n");
}

TEST_F(simdprobe_family, wrong_interpolator_is_reported_with_its_dump) {
    broken = Broken::hpel;
    broken_cpu = 0xf;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_mc(0x3, 0xf), -1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("hpel filter differs at plane h line 0\n"), std::string::npos) << err;
    // The fault is in the horizontal plane alone, so a report for another plane would mean the
    // check mixes them up.
    EXPECT_EQ(err.find("plane v"), std::string::npos) << err;
    EXPECT_NE(err.find(" - hpel filter :         [FAILED]\n"), std::string::npos) << err;
    // Two dumped lines of 48 bytes, a space after every fourth.
    std::istringstream lines(out);
    std::string portable, tested;
    std::getline(lines, portable);
    std::getline(lines, tested);
    // Two hexadecimal digits for each of 48 bytes plus 48 / 4 = 12 spaces make 108 characters.
    EXPECT_EQ(portable.size(), 48u * 2 + 12);
    EXPECT_EQ(tested.size(), 48u * 2 + 12);
    EXPECT_NE(portable, tested);
}

TEST_F(simdprobe_family, cabac_coder_checked_once_under_the_first_set) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_cabac(0, 0x3), 0);
    // The reference is no longer 0, so the coder is not run again: the call succeeds without
    // output and the text below holds a single OK line.
    EXPECT_EQ(check_cabac(0x3, 0xa03), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " - cabac :               [OK]\n");
    broken = Broken::cabac;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_cabac(0, 0x3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " - cabac :               [FAILED]\n");
}

TEST_F(simdprobe_family, a_failing_check_fails_the_verdict) {
    broken = Broken::sad_8x8;
    broken_cpu = OVIX_CPU_MMX | OVIX_CPU_MMXEXT;
    testing::internal::CaptureStderr();
    // Goes through every feature set of this processor. The fault is in the MMXEXT set, the first
    // one, and has to survive the passing sets that follow it.
    int ret = verdict(check_all_flags());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find("ovix: at least one test has failed. Go and fix that Right Now!\n"),
              std::string::npos);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transform, scan and quantisation checks against deliberately wrong kernels, swapped into the
// tested tables through the wrapped initialisations.

namespace {

enum class BrokenDct { none, sub8x8_dct, add16x16_idct8, dct4x4dc, frame_sub_4x4, field_scan_4x4 };
enum class BrokenQuant { none, quant_8x8, quant_2x2_dc, dequant_4x4_below_qp24 };
// Two switches, so one family can be broken while the other stays right. Both share broken_set as
// the flags of the table to spoil.
BrokenDct broken_dct = BrokenDct::none;
BrokenQuant broken_quant = BrokenQuant::none;
uint32_t broken_set;

}  // namespace

// Declared ahead of the kernels below because their portable_ helpers call them. The matching
// wrappers come after the kernels, whose addresses they store.
extern "C" void __real__Z13ovix_dct_initjP12ovix_dct_ops(uint32_t cpu, ovix_dct_ops *table);
extern "C" void __real__Z16ovix_zigzag_initjP15ovix_zigzag_opsi(uint32_t cpu, ovix_zigzag_ops *table,
                                                                int b_interlaced);
extern "C" void __real__Z15ovix_quant_initP12ovix_encoderjP14ovix_quant_ops(ovix_encoder *h, uint32_t cpu,
                                                                            ovix_quant_ops *table);

namespace {

ovix_dct_ops portable_dct() {
    ovix_dct_ops c;
    // Calls the library's initialisation directly and not through the wrapper, so the table can
    // never contain the wrong kernel that is asking for it.
    __real__Z13ovix_dct_initjP12ovix_dct_ops(0, &c);
    return c;
}
ovix_zigzag_ops portable_zigzag(int b_interlaced) {
    ovix_zigzag_ops c;
    // The flag picks between the field table and the frame table. The wrong kernels below have to
    // ask for the one they are swapped into.
    __real__Z16ovix_zigzag_initjP15ovix_zigzag_opsi(0, &c, b_interlaced);
    return c;
}
ovix_quant_ops portable_quant() {
    ovix_quant_ops c;
    __real__Z15ovix_quant_initP12ovix_encoderjP14ovix_quant_ops(nullptr, 0, &c);
    return c;
}

void wrong_sub8x8_dct(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    portable_dct().sub8x8_dct(dct, fenc, fdec);
    // With 16 coefficients to a 4x4 block, index 17 is the second coefficient of the second block.
    // A comparison of the first block alone would miss it.
    dct[17] ^= 1;
}
// Right inside the macroblock, but one byte below it.
void wrong_add16x16_idct8(uint8_t *fdec, int16_t *dct) {
    portable_dct().add16x16_idct8(fdec, dct);
    // Rows 0 to 15 belong to the macroblock, so row 16 is the first one below. The check has to
    // compare more than the area that the kernel should write.
    fdec[16 * REC_STRIDE + 3] ^= 1;
}
void wrong_dct4x4dc(int16_t *d) {
    portable_dct().dct4x4dc(d);
    // The last of the 16 values, so the comparison has to reach the end of the block.
    d[15] ^= 1;
}
// Leaves one reconstruction pixel as it was.
void wrong_frame_sub_4x4(int16_t *level, const uint8_t *fenc, uint8_t *fdec) {
    // Read before the call, which may write to this pixel. Afterwards the pixel in row 3, column 3
    // holds this old value with its top bit flipped, whatever the scan routine stored there.
    uint8_t kept = fdec[3 * REC_STRIDE + 3];
    portable_zigzag(0).sub_4x4(level, fenc, fdec);
    fdec[3 * REC_STRIDE + 3] = (uint8_t)(kept ^ 0x80);
}
void wrong_field_scan_4x4(int16_t *level, const int16_t *dct) {
    portable_zigzag(1).scan_4x4(level, dct);
    // Nothing is altered, just the order. The fault shows when the two coefficients differ, so it
    // tests that the scan is compared position by position.
    std::swap(level[2], level[3]);
}
void wrong_quant_8x8(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    portable_quant().quant_8x8(dct, mf, bias);
    dct[0] ^= 1;
}
void wrong_quant_2x2_dc(int16_t *dct, int mf, int bias) {
    portable_quant().quant_2x2_dc(dct, mf, bias);
    dct[3] ^= 1;
}
void wrong_dequant_4x4(int16_t *dct, const int32_t *dequant_mf, int qp) {
    portable_quant().dequant_4x4(dct, dequant_mf, qp);
    // Right from qp 24 up. The test expects the report to name qp 23, the highest value at which
    // this kernel is wrong.
    if (qp < 24)
        dct[1] ^= 1;
}

}  // namespace

extern "C" void __wrap__Z13ovix_dct_initjP12ovix_dct_ops(uint32_t cpu, ovix_dct_ops *table) {
    __real__Z13ovix_dct_initjP12ovix_dct_ops(cpu, table);
    // The reference table is built with other flags and leaves here untouched.
    if (cpu != broken_set)
        return;
    if (broken_dct == BrokenDct::sub8x8_dct)
        table->sub8x8_dct = wrong_sub8x8_dct;
    else if (broken_dct == BrokenDct::add16x16_idct8)
        table->add16x16_idct8 = wrong_add16x16_idct8;
    else if (broken_dct == BrokenDct::dct4x4dc)
        table->dct4x4dc = wrong_dct4x4dc;
}

extern "C" void __wrap__Z16ovix_zigzag_initjP15ovix_zigzag_opsi(uint32_t cpu, ovix_zigzag_ops *table,
                                                                int b_interlaced) {
    __real__Z16ovix_zigzag_initjP15ovix_zigzag_opsi(cpu, table, b_interlaced);
    if (cpu != broken_set)
        return;
    // The same initialisation builds both scan tables, so the interlaced flag decides which of
    // them gets the wrong kernel. The other has to keep passing.
    if (broken_dct == BrokenDct::frame_sub_4x4 && !b_interlaced)
        table->sub_4x4 = wrong_frame_sub_4x4;
    else if (broken_dct == BrokenDct::field_scan_4x4 && b_interlaced)
        table->scan_4x4 = wrong_field_scan_4x4;
}

extern "C" void __wrap__Z15ovix_quant_initP12ovix_encoderjP14ovix_quant_ops(ovix_encoder *h, uint32_t cpu,
                                                                            ovix_quant_ops *table) {
    __real__Z15ovix_quant_initP12ovix_encoderjP14ovix_quant_ops(h, cpu, table);
    if (cpu != broken_set)
        return;
    if (broken_quant == BrokenQuant::quant_8x8)
        table->quant_8x8 = wrong_quant_8x8;
    else if (broken_quant == BrokenQuant::quant_2x2_dc)
        table->quant_2x2_dc = wrong_quant_2x2_dc;
    else if (broken_quant == BrokenQuant::dequant_4x4_below_qp24)
        table->dequant_4x4 = wrong_dequant_4x4;
}

namespace {

class simdprobe_dct_quant : public simdprobe_state {
protected:
    void SetUp() override {
        simdprobe_state::SetUp();
        srandom(1);
        ASSERT_EQ(init_buffers(), 0);
    }
    void TearDown() override {
        broken_dct = BrokenDct::none;
        broken_quant = BrokenQuant::none;
        // Frees through buf1 itself, so a test of this fixture must leave that pointer where
        // init_buffers() put it. It has to happen before the base TearDown, which nulls the
        // pointer.
        ovix_free(buf1);
        simdprobe_state::TearDown();
    }
    // Whether the processor has the instruction sets of a flag set.
    static bool runs_here(uint32_t cpu) {
        // Cache line bits are left out, because they steer the choice of kernels and are not
        // instructions that a processor could lack. A set such as 0xa0f is therefore judged as
        // 0xf.
        const uint32_t isa = OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2 | OVIX_CPU_SSE3 |
                             OVIX_CPU_SSSE3 | OVIX_CPU_SSE4;
        if ((ovix_cpu_detect() & cpu & isa) == (cpu & isa))
            return true;
        // Counts as a failure and not as a silent skip, so a machine that cannot run a set does
        // not look as if it had passed it.
        ADD_FAILURE() << "flag set 0x" << std::hex << cpu
                      << " not run: this processor lacks its instructions";
        return false;
    }
};

// Used instead of a plain search where a line must appear exactly once; a repeated report would
// slip past find().
size_t count_of(const std::string &s, const std::string &part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        n++;
    return n;
}

struct family_run {
    int result;
    std::string err;
};

family_run run_family(int (*check)(int, int), uint32_t cpu_ref, uint32_t cpu_new) {
    testing::internal::CaptureStderr();
    // The check has to finish before the captured text is fetched, hence the separate variable.
    int ret = check((int)cpu_ref, (int)cpu_new);
    return {ret, testing::internal::GetCapturedStderr()};
}

// Which groups each pair of sets runs follows from the selection; all of them pass.
TEST_F(simdprobe_dct_quant, groups_that_run_pass) {
    // Groups for which the newer set brings no other kernel print nothing. From 0xf to 0xa0f just
    // cache bits are added, so both families stay silent and still return 0.
    struct Case {
        uint32_t cpu_ref, cpu_new;
        const char *dct, *quant;
    } cases[] = {
        {0x0, 0x3,
         " - sub_dct4 :            [OK]\n - add_idct4 :           [OK]\n - (i)dct4x4dc :         [OK]\n"
         " - zigzag_field :        [OK]\n",
         " - quant :               [OK]\n"},
        {0x3, 0xf,
         " - sub_dct4 :            [OK]\n - sub_dct8 :            [OK]\n - add_idct4 :           [OK]\n"
         " - add_idct8 :           [OK]\n",
         " - quant :               [OK]\n - dequant :             [OK]\n"},
        {0x8f, 0x18f, " - zigzag_frame :        [OK]\n", " - quant :               [OK]\n"},
        {0xf, 0xa0f, "", ""},
    };
    for (const Case &c : cases) {
        if (!runs_here(c.cpu_new))
            continue;
        SCOPED_TRACE(testing::Message() << std::hex << c.cpu_ref << " -> " << c.cpu_new);
        family_run dct = run_family(check_dct, c.cpu_ref, c.cpu_new);
        EXPECT_EQ(dct.result, 0);
        // Compared as a whole, so a group that runs without being expected fails here just like
        // one that is missing.
        EXPECT_EQ(dct.err, c.dct);
        family_run quant = run_family(check_quant, c.cpu_ref, c.cpu_new);
        EXPECT_EQ(quant.result, 0);
        EXPECT_EQ(quant.err, c.quant);
    }
}

TEST_F(simdprobe_dct_quant, wrong_transform_and_scan_kernels_are_reported) {
    // A failure leaves two lines, the kernel's own and its group's. Counting "FAILED" twice in all
    // shows that the other groups were not affected.
    struct Case {
        BrokenDct what;
        uint32_t cpu_ref, cpu_new;
        const char *detail, *report;
    } cases[] = {
        {BrokenDct::sub8x8_dct, 0x3, 0xf, "sub8x8_dct [FAILED]\n", " - sub_dct4 :            [FAILED]\n"},
        {BrokenDct::add16x16_idct8, 0x3, 0xf, "add16x16_idct8 [FAILED]\n",
         " - add_idct8 :           [FAILED]\n"},
        {BrokenDct::dct4x4dc, 0x0, 0x3, " - dct4x4dc :        [FAILED]\n",
         " - (i)dct4x4dc :         [FAILED]\n"},
        {BrokenDct::frame_sub_4x4, 0x8f, 0x18f, "sub_4x4 [FAILED]\n", " - zigzag_frame :        [FAILED]\n"},
        {BrokenDct::field_scan_4x4, 0x0, 0x3, "scan_4x4 [FAILED]\n", " - zigzag_field :        [FAILED]\n"},
    };
    for (const Case &c : cases) {
        if (!runs_here(c.cpu_new))
            continue;
        SCOPED_TRACE(c.detail);
        broken_dct = c.what;
        broken_set = c.cpu_new;
        family_run r = run_family(check_dct, c.cpu_ref, c.cpu_new);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(count_of(r.err, c.detail), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, c.report), 1u) << r.err;
        // The other groups that run still pass.
        EXPECT_EQ(count_of(r.err, "FAILED"), 2u) << r.err;
    }
}

TEST_F(simdprobe_dct_quant, wrong_quantisation_kernels_are_reported) {
    struct Case {
        BrokenQuant what;
        uint32_t cpu_ref, cpu_new;
        std::vector<std::string> details;
        const char *report;
    } cases[] = {
        {BrokenQuant::quant_8x8, 0x3, 0xf, {}, " - quant :               [FAILED]\n"},
        {BrokenQuant::quant_2x2_dc, 0x0, 0x3, {}, " - quant :               [FAILED]\n"},
        {BrokenQuant::dequant_4x4_below_qp24, 0x3, 0xf, {}, " - dequant :             [FAILED]\n"},
    };
    // Fills in the expected lines: one for each of four matrices, and for two of the kernels one
    // for each of two lists as well. That makes 8, 4 and 8 lines.
    for (int cqm = 0; cqm < 4; cqm++) {
        std::string v = std::to_string(cqm);
        // This kernel is wrong at every qp, yet just qp 51 is expected in each case: one line for
        // a matrix and list, not one for every qp.
        for (const char *list : {"CQM_8IY", "CQM_8PY"})
            cases[0].details.push_back("quant_8x8(qp=51, cqm=" + v + ", block=" + list + "): [FAILED]\n");
        cases[1].details.push_back("quant_2x2_dc(cqm=" + v + "): [FAILED]\n");
        for (const char *list : {"CQM_4IY", "CQM_4PY"})
            cases[2].details.push_back("dequant_4x4(qp=23, cqm=" + v + ", block=" + list + "): [FAILED]\n");
    }
    for (const Case &c : cases) {
        if (!runs_here(c.cpu_new))
            continue;
        SCOPED_TRACE(c.details[0]);
        broken_quant = c.what;
        broken_set = c.cpu_new;
        family_run r = run_family(check_quant, c.cpu_ref, c.cpu_new);
        EXPECT_EQ(r.result, -1);
        for (const std::string &d : c.details)
            EXPECT_EQ(count_of(r.err, d), 1u) << d << r.err;
        EXPECT_EQ(count_of(r.err, c.report), 1u) << r.err;
        // All detail lines plus the one group line: 9, 5 and 9 failures for the three rows.
        EXPECT_EQ(count_of(r.err, "FAILED"), c.details.size() + 1) << r.err;
    }
}

// One wrong kernel in one feature set fails the whole run: the verdict, -1 from main, exit 255.
TEST_F(simdprobe_dct_quant, a_failing_check_fails_the_verdict) {
    if (!runs_here(0xf))
        return;
    // Two rounds, each with one family broken and the other right, so each family is shown to be
    // able to fail the run by itself.
    for (int family = 0; family < 2; family++) {
        broken_dct = family ? BrokenDct::none : BrokenDct::add16x16_idct8;
        broken_quant = family ? BrokenQuant::dequant_4x4_below_qp24 : BrokenQuant::none;
        broken_set = 0xf;
        testing::internal::CaptureStderr();
        int ret = verdict(check_all_flags());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -1);
        EXPECT_NE(err.find(family ? "dequant_4x4(qp=23, cqm=0, block=CQM_4IY): [FAILED]\n"
                                  : "add16x16_idct8 [FAILED]\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("ovix: at least one test has failed. Go and fix that Right Now!\n"),
                  std::string::npos);
        // _exit: the blocks that earlier tests leave to the process are no leak of this run's.
        EXPECT_EXIT(_exit(verdict(check_all_flags())), testing::ExitedWithCode(255),
                    "at least one test has failed");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The loop-filter check against a deliberately wrong edge filter.

namespace {

enum class BrokenDeblock { none, v_chroma, h_luma, v_luma_intra, spy_h_luma };
BrokenDeblock broken_deblock = BrokenDeblock::none;
// Separate from broken_cpu, so this swap does not depend on the state of the other wrappers.
uint32_t broken_deblock_cpu;

}  // namespace

extern "C" void __real__Z17ovix_deblock_initjP16ovix_deblock_ops(uint32_t cpu, ovix_deblock_ops *pf);

namespace {

ovix_deblock_ops portable_deblock() {
    ovix_deblock_ops c;
    // Goes past the wrapper, so the wrong filters below can call a correct one without ending up
    // in themselves.
    __real__Z17ovix_deblock_initjP16ovix_deblock_ops(0, &c);
    return c;
}

// Filters even with beta 0.
void wrong_v_chroma(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    portable_deblock().deblock_v_chroma(pix, stride, alpha, beta, tc0);
    // A deblocking filter changes a pixel just when neighbouring differences are below beta, which
    // cannot happen at 0. The extra step is thus wrong at exactly the entries with beta 0.
    if (!beta)
        pix[0]++;
}
// Writes column 3, which no luma filter of a vertical edge changes.
void wrong_h_luma(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    portable_deblock().deblock_h_luma(pix, stride, alpha, beta, tc0);
    pix[3]++;
}
// A correct filter that records where and with what it was called, and the range of the area.
struct deblock_call {
    // The position is kept relative to buf4, so it can be compared without knowing where the block
    // was allocated.
    long offset;
    int stride, alpha, beta;
    int tc0[4];
    int area_max;
};
std::vector<deblock_call> deblock_calls;
void spy_h_luma(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    // The four strengths are copied by value, since the caller may use its array again for the
    // next call.
    deblock_call c{pix - buf4, stride, alpha, beta, {tc0[0], tc0[1], tc0[2], tc0[3]}, 0};
    // Taken before the filter runs, as filtering changes the area. 1024 bytes are 32 lines at the
    // stride of 32 used by the check.
    c.area_max = *std::max_element(buf4, buf4 + 1024);
    deblock_calls.push_back(c);
    portable_deblock().deblock_h_luma(pix, stride, alpha, beta, tc0);
}

// Wrong only from alpha 100 on.
void wrong_v_luma_intra(uint8_t *pix, int stride, int alpha, int beta) {
    portable_deblock().deblock_v_luma_intra(pix, stride, alpha, beta);
    // Leaves the lower part of the ladder right, so the report shows whether the check goes on to
    // the higher strengths.
    if (alpha >= 100)
        pix[0] ^= 1;
}

}  // namespace

extern "C" void __wrap__Z17ovix_deblock_initjP16ovix_deblock_ops(uint32_t cpu, ovix_deblock_ops *pf) {
    __real__Z17ovix_deblock_initjP16ovix_deblock_ops(cpu, pf);
    if (cpu != broken_deblock_cpu)
        return;
    if (broken_deblock == BrokenDeblock::v_chroma)
        pf->deblock_v_chroma = wrong_v_chroma;
    else if (broken_deblock == BrokenDeblock::h_luma)
        pf->deblock_h_luma = wrong_h_luma;
    else if (broken_deblock == BrokenDeblock::v_luma_intra)
        pf->deblock_v_luma_intra = wrong_v_luma_intra;
    else if (broken_deblock == BrokenDeblock::spy_h_luma)
        pf->deblock_h_luma = spy_h_luma;
}

namespace {

class simdprobe_deblock : public simdprobe_family {
protected:
    void TearDown() override {
        // Just this fixture's own switch; the base TearDown clears the other one and frees the
        // block.
        broken_deblock = BrokenDeblock::none;
        simdprobe_family::TearDown();
    }
};

const char *const deblock_failed = " - deblock :             [FAILED]\n";

TEST_F(simdprobe_deblock, wrong_kernels_are_reported) {
    // The ladder runs from alpha 2, beta 0 up; alpha first reaches 100 at entry 27 (108, beta 14).
    const struct {
        BrokenDeblock what;
        uint32_t cpu_ref, cpu_new;
        const char *detail;
    } cases[] = {
        {BrokenDeblock::v_chroma, 0, 0x3, "deblock_v_chroma(a=2, b=0): [FAILED]\n"},
        {BrokenDeblock::h_luma, 0x3, 0xf, "deblock_h_luma(a=2, b=0): [FAILED]\n"},
        {BrokenDeblock::v_luma_intra, 0x3, 0xf, "deblock_v_luma_intra(a=108, b=14): [FAILED]\n"},
    };
    for (const auto &c : cases) {
        broken_deblock = c.what;
        broken_deblock_cpu = c.cpu_new;
        testing::internal::CaptureStderr();
        const int ret = check_deblock((int)c.cpu_ref, (int)c.cpu_new);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -1) << c.detail;
        // The wrong luma filter fails at every entry, yet its line is expected once: the check
        // names the first failing strength of a kernel and not each of them.
        EXPECT_EQ(count_of(err, c.detail), 1u) << err;
        EXPECT_EQ(count_of(err, deblock_failed), 1u) << err;
        // The other kernels of the set still ran and passed.
        EXPECT_EQ(count_of(err, " [FAILED]\n"), 2u) << err;
    }

    // Detail lines appear in quiet passes too; the report line does not.
    quiet = 1;
    // The filter from the last row of the loop is still swapped in, so this call fails in the same
    // way as before.
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_deblock(0x3, 0xf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "deblock_v_luma_intra(a=108, b=14): [FAILED]\n");
    // Needed before the passing calls below, whose OK lines would not be printed in a quiet pass.
    quiet = 0;

    // Nothing broken: the same sets pass.
    broken_deblock = BrokenDeblock::none;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_deblock(0, 0x3), 0);
    EXPECT_EQ(check_deblock(0x3, 0xf), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              " - deblock :             [OK]\n - deblock :             [OK]\n");
}

TEST_F(simdprobe_deblock, a_tested_filter_runs_over_the_strength_ladder) {
    broken_deblock = BrokenDeblock::spy_h_luma;
    broken_deblock_cpu = 0xf;
    deblock_calls.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_deblock(0x3, 0xf), 0);
    testing::internal::GetCapturedStderr();
    // One call for each ladder entry. It is fatal because the loop below indexes all 36.
    ASSERT_EQ(deblock_calls.size(), 36u);
    for (int i = 0; i < 36; i++) {
        const deblock_call &c = deblock_calls[i];
        EXPECT_EQ(c.offset, 256 + 4 * (i % 16)) << i;
        EXPECT_EQ(c.stride, 32) << i;
        // Beta grows by one at every second entry: entry 9 gives 10 / 2 = 5 and entry 35 gives 36
        // / 2 = 18, as in the rows below.
        EXPECT_EQ(c.beta, (i + 1) / 2) << i;
        // Odd entries filter areas of values 0 to 15.
        if (i & 1) {
            EXPECT_LE(c.area_max, 15) << i;
        } else {
            EXPECT_GT(c.area_max, 15) << i;
        }
        // Alpha has to rise strictly, so no strength is tried twice.
        if (i) {
            EXPECT_GT(c.alpha, deblock_calls[i - 1].alpha) << i;
        }
    }
    const struct {
        int i, alpha, beta, tc0[4];
    } rows[] = {
        {0, 2, 0, {0, 0, 0, 0}},    {1, 3, 1, {0, 0, 0, 0}},       {9, 13, 5, {1, 1, 1, 1}},
        {20, 50, 10, {5, 2, 5, 2}}, {30, 149, 15, {15, 7, 15, 7}}, {35, 255, 18, {25, 12, 25, 12}},
    };
    for (const auto &r : rows) {
        const deblock_call &c = deblock_calls[r.i];
        EXPECT_EQ(c.alpha, r.alpha) << r.i;
        EXPECT_EQ(c.beta, r.beta) << r.i;
        EXPECT_EQ(std::vector<int>(c.tc0, c.tc0 + 4), std::vector<int>(r.tc0, r.tc0 + 4)) << r.i;
    }
}

TEST_F(simdprobe_deblock, a_set_without_new_filters_prints_nothing_but_draws_alike) {
    srandom(5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_deblock(0x3, 0xa03), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The next number after the check marks how far the generator has moved. Seeding again and
    // drawing 8 * 36 * 1024 = 294912 numbers by hand has to reach the same place, so areas are
    // filled even for filters that are not compared. Later checks then see the same data whichever
    // filters ran.
    const int after = rand();
    srandom(5);
    for (int i = 0; i < 8 * 36 * 1024; i++)
        rand();
    EXPECT_EQ(after, rand());
}

TEST_F(simdprobe_deblock, bench_books_both_forms_under_the_slot_names) {
    do_bench = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_deblock(0x3, 0xf), 0);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    for (const bench_entry &b : benchs) {
        // Records are booked from the front, so the first one without a name ends the list.
        if (!b.name)
            break;
        names.push_back(b.name);
        EXPECT_GT(b.vers[0].count, 0u) << b.name;
        // The portable form is in slot 0 and the tested set in slot 1, both timed under one name
        // so that the table can show them side by side.
        EXPECT_EQ(b.vers[1].cpu, 0xfu) << b.name;
        EXPECT_GT(b.vers[1].count, 0u) << b.name;
    }
    // In the order of first booking, as nothing has been sorted yet. The chroma filters are absent
    // because they are not timed for this pair of sets.
    EXPECT_EQ(names, (std::vector<std::string>{"deblock_h_luma", "deblock_v_luma", "deblock_h_luma_intra",
                                               "deblock_v_luma_intra"}));
}

TEST_F(simdprobe_deblock, a_failing_filter_fails_the_verdict) {
    broken_deblock = BrokenDeblock::v_chroma;
    broken_deblock_cpu = OVIX_CPU_MMX | OVIX_CPU_MMXEXT;
    testing::internal::CaptureStderr();
    const int ret = verdict(check_all_flags());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    // The fault is in one set alone, so exactly one detail line and one group line may appear in
    // the whole run. It still decides the final verdict.
    EXPECT_EQ(count_of(err, "deblock_v_chroma(a=2, b=0): [FAILED]\n"), 1u) << err;
    EXPECT_EQ(count_of(err, deblock_failed), 1u) << err;
    EXPECT_NE(err.find("ovix: at least one test has failed. Go and fix that Right Now!\n"),
              std::string::npos);
}

}  // namespace
