// CPU feature detection over scripted CPUID answers, the feature-name table, the processor count.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu.h"
#include "ovix.h"

namespace {

using Regs = std::array<uint32_t, 4>;  // EAX, EBX, ECX, EDX

// Leaf-1 and extended-leaf feature bits as the processor reports them.
constexpr uint32_t EDX_MMX = 1u << 23, EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26;
constexpr uint32_t ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_SSE41 = 1u << 19;
constexpr uint32_t EXT_EDX_MMXEXT = 1u << 22, EXT_EDX_3DNOW = 1u << 31;
// Leaf 1 reports the line size in EBX bits 15 to 8, in units of 8 bytes: clflush(8) is 0x800 and
// means 64-byte lines.
constexpr uint32_t clflush(uint32_t units_of_8) {
    return units_of_8 << 8;
}

// The answers of one imagined processor. Leaf 2 answers its executions in turn and repeats its
// last answer after that.
struct Cpu {
    // Must have at least twelve characters, since the scripted leaf 0 copies exactly that many.
    const char *vendor = "GenuineIntel";
    uint32_t max_leaf = 2;
    uint32_t l1_ebx = 0, l1_ecx = 0, l1_edx = 0;
    // High enough for extended leaf 6 to be consulted; tests lower it to hide that leaf.
    uint32_t max_ext = 0x80000008u;
    uint32_t ext1_edx = 0;
    uint32_t ext6_ecx = 0;
    std::vector<Regs> leaf2;
};

// The CPUID callback has no context argument, so its script and its records live in globals. The
// pointer refers to the caller's object and may be followed only while detect() runs, as some
// callers pass a temporary.
const Cpu *g_cpu;
std::vector<uint32_t> g_calls;
size_t g_leaf2_next;

void scripted_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    // Every query is recorded, also for leaves without a script, which answer with zeros.
    g_calls.push_back(op);
    Regs r = {0, 0, 0, 0};
    switch (op) {
        case 0:
            r[0] = g_cpu->max_leaf;
            // Leaf 0 spreads the vendor name over EBX, EDX and ECX in that order: "Genu", "ineI",
            // "ntel".
            memcpy(&r[1], g_cpu->vendor + 0, 4);
            memcpy(&r[3], g_cpu->vendor + 4, 4);
            memcpy(&r[2], g_cpu->vendor + 8, 4);
            break;
        case 1:
            r = {0, g_cpu->l1_ebx, g_cpu->l1_ecx, g_cpu->l1_edx};
            break;
        case 2:
            if (!g_cpu->leaf2.empty()) {
                // The index stops at the last answer, so extra executions repeat it and never run
                // past the vector.
                r = g_cpu->leaf2[std::min(g_leaf2_next, g_cpu->leaf2.size() - 1)];
                g_leaf2_next++;
            }
            break;
        case 0x80000000u:
            r[0] = g_cpu->max_ext;
            break;
        case 0x80000001u:
            r[3] = g_cpu->ext1_edx;
            break;
        case 0x80000006u:
            r[2] = g_cpu->ext6_ecx;
            break;
    }
    *eax = r[0];
    *ebx = r[1];
    *ecx = r[2];
    *edx = r[3];
}

// Clears the records first, so calls_of() afterwards counts the queries of the latest detection
// only.
uint32_t detect(const Cpu &cpu) {
    g_cpu = &cpu;
    g_calls.clear();
    g_leaf2_next = 0;
    return ovix_cpu_detect_with(scripted_cpuid);
}

int calls_of(uint32_t leaf) {
    return (int)std::count(g_calls.begin(), g_calls.end(), leaf);
}

// A processor with MMX and no line size of its own: only leaf 2 can give one.
Cpu leaf2_cpu(std::vector<Regs> answers) {
    Cpu cpu;
    // A vendor without the split flag, so MMX and a line flag are all that detection can report.
    cpu.vendor = "SomeVendorXY";
    cpu.l1_edx = EDX_MMX;
    // Below 0x80000006, so the line size in extended leaf 6 is out of reach.
    cpu.max_ext = 0x80000004u;
    cpu.leaf2 = std::move(answers);
    return cpu;
}

TEST(CpuDetect, FeatureWords) {
    struct Case {
        const char *what;
        Cpu cpu;
        uint32_t flags;
    };
    std::vector<Case> cases;
    // Takes the processor by value. The blocks below go on changing the same variable, and earlier
    // cases must keep their own copy.
    auto add = [&](const char *what, Cpu cpu, uint32_t flags) { cases.push_back({what, cpu, flags}); };
    Cpu cpu;

    cpu = Cpu();
    cpu.l1_edx = EDX_MMX | EDX_SSE | EDX_SSE2;
    cpu.l1_ecx = ECX_SSE3 | ECX_SSSE3 | ECX_SSE41;
    cpu.l1_ebx = clflush(8);
    // 0x1b8f is 0xf for MMX, MMXEXT, SSE and SSE2, plus 0x80, 0x100 and 0x1000 for SSE3, SSSE3 and
    // SSE4, plus 0x200 for split and 0x800 for 64-byte lines.
    add("Intel with SSE4.1", cpu, 0x1b8f);

    cpu = Cpu();
    cpu.vendor = "AuthenticAMD";
    cpu.l1_edx = EDX_MMX | EDX_SSE | EDX_SSE2;
    cpu.ext1_edx = EXT_EDX_3DNOW | EXT_EDX_MMXEXT;
    cpu.l1_ebx = clflush(8);
    // 0xf for MMX to SSE2, 0x10 for 3DNow and 0x800 for 64-byte lines. The split bit 0x200 is
    // absent for this vendor.
    add("AMD with 3DNow", cpu, 0x81f);

    cpu = Cpu();
    cpu.vendor = "AuthenticAMD";
    cpu.l1_edx = EDX_MMX;
    cpu.ext1_edx = EXT_EDX_MMXEXT;
    cpu.l1_ebx = clflush(8);
    add("AMD MMXEXT from the extended leaf alone", cpu,
        OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_CACHELINE_64);

    // Vendor, MMX and line size carry over from the case above. The extended bits are set on
    // purpose: they would show in the result if the leaf were read despite the limit.
    cpu.max_ext = 0x80000000u;
    cpu.ext1_edx = EXT_EDX_3DNOW | EXT_EDX_MMXEXT;
    add("AMD whose highest extended leaf is 0x80000000", cpu, OVIX_CPU_MMX | OVIX_CPU_CACHELINE_64);

    cpu = Cpu();
    cpu.vendor = "GenuineIntel";
    cpu.l1_edx = EDX_MMX;
    cpu.ext1_edx = EXT_EDX_3DNOW | EXT_EDX_MMXEXT;
    cpu.l1_ebx = clflush(8);
    add("the extended leaf counts only for AMD", cpu,
        OVIX_CPU_MMX | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64);

    cpu = Cpu();
    cpu.vendor = "SomeVendorXY";
    // MMXEXT is implied by the SSE bit of leaf 1, not by SSE2, so it must stay out here.
    cpu.l1_edx = EDX_MMX | EDX_SSE2;
    cpu.l1_ebx = clflush(8);
    add("SSE2 without SSE brings no MMXEXT", cpu, OVIX_CPU_MMX | OVIX_CPU_SSE2 | OVIX_CPU_CACHELINE_64);

    cpu = Cpu();
    cpu.vendor = "CyrixInstead";
    cpu.l1_edx = EDX_MMX | EDX_SSE;
    cpu.l1_ebx = clflush(4);
    add("Cyrix splits, 32-byte lines", cpu, 0x7 | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32);

    // Keeps the registers of the case above, so the missing split flag comes from the name alone.
    // The last of the twelve letters differs, which means the comparison must cover them all.
    cpu.vendor = "GenuineIntek";
    add("a vendor one letter off does not split", cpu, 0x7 | OVIX_CPU_CACHELINE_32);

    cpu = Cpu();
    cpu.max_leaf = 0;
    cpu.l1_edx = EDX_MMX | EDX_SSE | EDX_SSE2;
    cpu.l1_ebx = clflush(8);
    add("no leaf 1", cpu, 0);

    // Leaf 1 can be read now and still reports 64-byte lines and SSE. Without MMX the result must
    // be 0 all the same, with no line flag left in it.
    cpu.max_leaf = 1;
    cpu.l1_edx = EDX_SSE | EDX_SSE2;
    cpu.l1_ecx = ECX_SSE3 | ECX_SSSE3;
    add("no MMX", cpu, 0);

    cpu = Cpu();
    cpu.l1_edx = EDX_MMX;
    cpu.l1_ebx = clflush(0);
    // Only the low byte counts: 0x40 is 64 bytes. The upper digits are there to catch a missing
    // mask.
    cpu.ext6_ecx = 0x12345640;
    add("line size from extended leaf 6, bits 7..0", cpu,
        OVIX_CPU_MMX | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64);

    cpu.ext6_ecx = 0x12345600;
    // The low byte 01 asks for one execution, and 0x0a is a descriptor for 32-byte lines.
    cpu.leaf2 = {{0x00000a01, 0, 0, 0}};
    add("extended leaf 6 with line size 0 falls back to leaf 2", cpu,
        OVIX_CPU_MMX | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32);

    cpu.max_ext = 0x80000005u;
    // Would give 64-byte lines if it were read, so the expected 32 shows that the limit is
    // respected.
    cpu.ext6_ecx = 0x40;
    add("extended leaf 6 above the highest leaf is not read", cpu,
        OVIX_CPU_MMX | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32);

    cpu = Cpu();
    cpu.l1_edx = EDX_MMX;
    // Gives 0xff10ff. Bits 15 to 8 hold 0x10, and 16 * 8 is 128 bytes.
    cpu.l1_ebx = clflush(16) | 0xff00ff;  // count and brand bytes around the field
    cpu.ext6_ecx = 64;
    // Both later sources claim 64 bytes. Neither may override a size that leaf 1 has already
    // given, even one that has no flag.
    cpu.leaf2 = {{0x00002c01, 0, 0, 0}};
    add("128-byte lines set no line flag", cpu, OVIX_CPU_MMX | OVIX_CPU_CACHELINE_SPLIT);

    for (const Case &c : cases)
        EXPECT_EQ(detect(c.cpu), c.flags) << c.what;
}

// The line size is looked up in leaf 1, then extended leaf 6, then leaf 2, and the first nonzero
// answer ends the search. The call counts show that later sources are not even queried.
TEST(CpuDetect, KnownLineSizeEndsTheLookup) {
    Cpu cpu;
    cpu.l1_edx = EDX_MMX;
    cpu.l1_ebx = clflush(16);
    cpu.ext6_ecx = 64;
    cpu.leaf2 = {{0x00002c01, 0, 0, 0}};
    detect(cpu);
    EXPECT_EQ(calls_of(0x80000006u), 0);
    EXPECT_EQ(calls_of(2), 0);

    cpu.l1_ebx = 0;
    EXPECT_EQ(detect(cpu) & OVIX_CPU_CACHELINE_64, OVIX_CPU_CACHELINE_64);
    EXPECT_EQ(calls_of(0x80000006u), 1);
    EXPECT_EQ(calls_of(2), 0);
}

TEST(CpuDetect, AmdExtendedLeafReadOnlyWhenPresent) {
    Cpu cpu;
    cpu.vendor = "AuthenticAMD";
    cpu.l1_edx = EDX_MMX;
    cpu.l1_ebx = clflush(8);
    cpu.max_ext = 0x80000000u;
    detect(cpu);
    EXPECT_EQ(calls_of(0x80000001u), 0);
    // The limit is inclusive: a highest leaf equal to the wanted one makes it readable.
    cpu.max_ext = 0x80000001u;
    detect(cpu);
    EXPECT_EQ(calls_of(0x80000001u), 1);
}

// The descriptor lists written out independently: every byte value in EBX's low byte.
TEST(CpuDetect, Leaf2DescriptorLists) {
    const std::vector<uint8_t> line32 = {0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85};
    const std::vector<uint8_t> line64 = {0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47, 0x49, 0x60, 0x66,
                                         0x67, 0x68, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87};
    for (int id = 0; id < 256; id++) {
        bool b32 = std::count(line32.begin(), line32.end(), id) > 0;
        bool b64 = std::count(line64.begin(), line64.end(), id) > 0;
        // No value is in both lists, so the order of these two choices does not matter.
        uint32_t expect = b32 ? OVIX_CPU_CACHELINE_32 : b64 ? OVIX_CPU_CACHELINE_64 : 0;
        // EAX of 1 means one execution and holds no descriptor itself, which leaves the byte under
        // test as the only one that is not zero.
        uint32_t flags = detect(leaf2_cpu({{0x00000001, (uint32_t)id, 0, 0}}));
        EXPECT_EQ(flags & (OVIX_CPU_CACHELINE_32 | OVIX_CPU_CACHELINE_64), expect) << "descriptor " << id;
    }
}

// The last known descriptor wins, replacing the earlier flag instead of adding to it. Registers go
// EAX, EBX, ECX, EDX, each from its low byte up. In 0x000a2c01 the 01 is the repeat count, 2c then
// sets 64 and 0a changes it to 32. The count is read again after each execution: with answers
// counting 3 and then 1, the scan stops after two and never sees the third.
TEST(CpuDetect, Leaf2ScanOrderAndRepeats) {
    const uint32_t none = 0, l32 = OVIX_CPU_CACHELINE_32, l64 = OVIX_CPU_CACHELINE_64;
    struct Case {
        const char *what;
        std::vector<Regs> answers;
        uint32_t line;
        int i_executions;
    } cases[] = {
        {"low byte before high byte: 64 then 32", {{0x000a2c01, 0, 0, 0}}, l32, 1},
        {"low byte before high byte: 32 then 64", {{0x002c0a01, 0, 0, 0}}, l64, 1},
        {"EAX before EDX", {{0x00002c01, 0, 0, 0x0000000a}}, l32, 1},
        {"EBX before ECX", {{0x00000001, 0x0a000000, 0x0000002c, 0}}, l64, 1},
        {"a later execution after an earlier one", {{0x00000a02, 0, 0, 0}, {0x00002c02, 0, 0, 0}}, l64, 2},
        {"the latest repeat count decides",
         {{0x00002c03, 0, 0, 0}, {0x00000a01, 0, 0, 0}, {0x00002c01, 0, 0, 0}},
         l32,
         2},
        {"a repeat count of 0 still executes once", {{0x00000a00, 0, 0, 0}, {0x00002c00, 0, 0, 0}}, l32, 1},
        {"registers with bit 31 set are skipped, EAX too",
         {{0x802c0a01, 0x8000002c, 0x800a0000, 0x80000046}},
         none,
         1},
        {"only the register with bit 31 is skipped", {{0x00000a01, 0, 0x8000002c, 0}}, l32, 1},
        {"the cleared count byte is no descriptor", {{0x0000000a, 0, 0, 0}}, none, 10},
        {"descriptors in neither list", {{0x30500001, 0x01020304, 0x7e7d3031, 0x40000000}}, none, 1},
        {"unknown descriptors change nothing", {{0x00502c01, 0x000000ff, 0, 0}}, l64, 1},
    };
    for (const Case &c : cases) {
        uint32_t flags = detect(leaf2_cpu(c.answers));
        // With the line flags masked out, exactly MMX must remain, so descriptors cannot set other
        // bits.
        EXPECT_EQ(flags & ~(OVIX_CPU_CACHELINE_32 | OVIX_CPU_CACHELINE_64), OVIX_CPU_MMX) << c.what;
        EXPECT_EQ(flags & (OVIX_CPU_CACHELINE_32 | OVIX_CPU_CACHELINE_64), c.line) << c.what;
        // Also covers a count byte of 0x0a: it asks for ten executions but must not be taken for
        // the 32-byte descriptor of the same value.
        EXPECT_EQ(calls_of(2), c.i_executions) << c.what;
    }
}

// The real processor, against the compiler's own feature probe.
TEST(CpuDetect, ThisProcessor) {
    uint32_t cpu = ovix_cpu_detect();
    EXPECT_EQ(cpu & 0xf, 0xfu) << "every x86-64 processor has MMX, SSE and SSE2";
    // Both sides are reduced to 0 or 1, since the flag and the builtin can use different nonzero
    // values for yes.
    EXPECT_EQ(!!(cpu & OVIX_CPU_SSE3), !!__builtin_cpu_supports("sse3"));
    EXPECT_EQ(!!(cpu & OVIX_CPU_SSSE3), !!__builtin_cpu_supports("ssse3"));
    EXPECT_EQ(!!(cpu & OVIX_CPU_SSE4), !!__builtin_cpu_supports("sse4.1"));
    // Altivec, bit 0x20 and everything above bit 12 must be clear on this processor.
    EXPECT_EQ(cpu & (OVIX_CPU_ALTIVEC | 0x20u | ~0x1fffu), 0u);
    EXPECT_EQ(ovix_cpu_detect(), cpu);
}

TEST(CpuNames, TableOrderAndFlags) {
    // A row holds all the flags its name requires, so SSE2 is 0xf and not just its own bit. Names
    // with equal flags are neighbours, and the row with flags 0 ends the table.
    const struct {
        const char *name;
        uint32_t flags;
    } expect[] = {
        {"MMX", 0x1},      {"MMX2", 0x3},      {"MMXEXT", 0x3},    {"SSE", 0x7},     {"SSE1", 0x7},
        {"SSE2", 0xf},     {"SSE3", 0x8f},     {"SSSE3", 0x18f},   {"SSE4", 0x118f}, {"3DNow", 0x10},
        {"Altivec", 0x40}, {"Cache32", 0x600}, {"Cache64", 0xa00}, {"", 0},
    };
    // The longest names, such as Altivec and Cache32, have seven letters and fill the field
    // together with their NUL.
    static_assert(sizeof(ovix_cpu_names[0].name) == 8, "names sit in an 8-character field");
    for (size_t i = 0; i < std::size(expect); i++) {
        EXPECT_STREQ(ovix_cpu_names[i].name, expect[i].name) << i;
        EXPECT_EQ(ovix_cpu_names[i].flags, expect[i].flags) << i;
    }
}

// The capability line lists the names held in a word and skips an alias behind its name.
TEST(CpuNames, AliasesStandBehindTheirName) {
    // A name is listed only if all its bits are held. An alias is found by comparing with the row
    // directly before it, so rows with equal flags must stay together.
    auto names_of = [](uint32_t cpu) {
        std::string s;
        for (int i = 0; ovix_cpu_names[i].flags; i++)
            if ((cpu & ovix_cpu_names[i].flags) == ovix_cpu_names[i].flags &&
                (i == 0 || ovix_cpu_names[i].flags != ovix_cpu_names[i - 1].flags))
                s += std::string(" ") + ovix_cpu_names[i].name;
        return s;
    };
    EXPECT_EQ(names_of(0x1b8f), " MMX MMX2 SSE SSE2 SSE3 SSSE3 SSE4 Cache64");
    // Cache64 is missing although 0x800 is set: its row is 0xa00 and also needs the split bit
    // 0x200.
    EXPECT_EQ(names_of(0x81f), " MMX MMX2 SSE SSE2 3DNow");
}

int affinity_count() {
    // Process id 0 stands for the calling thread.
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    return CPU_COUNT(&set);
}

TEST(CpuNumProcessors, CountsTheAffinityMask) {
    int i_count = ovix_cpu_num_processors();
    EXPECT_EQ(i_count, affinity_count());
    EXPECT_GE(i_count, 1);
}

TEST(CpuNumProcessors, FollowsTheCallingThread) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    // Processor 0 may lie outside the allowed set, so the test searches for the first one it may
    // use. The loop ends because a running thread has at least one.
    int i_first = 0;
    while (!CPU_ISSET(i_first, &all))
        i_first++;

    // Stays -1 if the thread cannot be pinned, and the check after the join then fails.
    int i_seen = -1;
    // Pinning happens in a thread of its own, so the restriction ends with it and leaves the rest
    // of the test program alone.
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(i_first, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0)
            i_seen = ovix_cpu_num_processors();
    });
    // Joining comes before i_seen is read, which avoids a race and keeps the captured locals alive
    // for as long as the thread uses them.
    t.join();
    EXPECT_EQ(i_seen, 1);
    // The count for this thread must be unchanged, so a value remembered from the pinned thread
    // would fail here.
    EXPECT_EQ(ovix_cpu_num_processors(), CPU_COUNT(&all));
}

}  // namespace
