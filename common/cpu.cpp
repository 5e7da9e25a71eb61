// CPU feature detection from CPUID, and the feature-name table.
#include "common/cpu.h"

#include <sched.h>

#include <cstring>

#include "ovix.h"

// Builds the mask of OVIX_CPU_* flags from CPUID answers and maps printable names to such masks.
// Detection takes CPUID as a function argument, so the same logic runs on the real instruction or
// on supplied answers. It reads the vendor, then the feature bits, then looks for the cache line
// size in up to three places, each tried only while the size is still 0. The processor count is
// independent of all this.
const ovix_cpu_name_t ovix_cpu_names[] = {
    {"MMX", OVIX_CPU_MMX},
    {"MMX2", OVIX_CPU_MMX | OVIX_CPU_MMXEXT},
    {"MMXEXT", OVIX_CPU_MMX | OVIX_CPU_MMXEXT},
    {"SSE", OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE},
    {"SSE1", OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE},
    {"SSE2", OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2},
    {"SSE3", OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2 | OVIX_CPU_SSE3},
    {"SSSE3", OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2 | OVIX_CPU_SSE3 | OVIX_CPU_SSSE3},
    {"SSE4", OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2 | OVIX_CPU_SSE3 | OVIX_CPU_SSSE3 |
                 OVIX_CPU_SSE4},
    {"3DNow", OVIX_CPU_3DNOW},
    {"Altivec", OVIX_CPU_ALTIVEC},
    {"Cache32", OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32},
    {"Cache64", OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64},
    {"", 0},
};

namespace {

// Leaf-2 descriptors of caches with 32- and 64-byte lines, each list ended by 0.
const uint8_t cache32_ids[] = {0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85, 0};
const uint8_t cache64_ids[] = {0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47, 0x49, 0x60, 0x66,
                               0x67, 0x68, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87, 0};

// The scan ends at the 0 terminator before comparing it, so id 0 is never found.
bool in_list(const uint8_t *list, uint8_t id) {
    for (; *list; list++)
        if (*list == id)
            return true;
    return false;
}

// Line size from the descriptor bytes of CPUID leaf 2; the last descriptor found decides.
int leaf2_line_size(ovix_cpuid_fn cpuid) {
    int i_line = 0;
    int i_count = 0;
    int i_max;
    do {
        uint32_t regs[4];
        cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
        // The low byte of EAX says how often to query the leaf; it is cleared so that it is not
        // taken for a descriptor.
        i_max = regs[0] & 0xff;
        regs[0] &= ~0xffu;
        for (uint32_t r : regs) {
            // Bit 31 set means that the register holds no valid descriptors.
            if (r & 0x80000000u)
                continue;
            for (int b = 0; b < 4; b++) {
                // Low byte first: 0x00002c0a gives 0x0a (32), then 0x2c (64), so 64 stays.
                uint8_t id = (uint8_t)(r >> (8 * b));
                if (!id)
                    continue;
                if (in_list(cache32_ids, id))
                    i_line = 32;
                else if (in_list(cache64_ids, id))
                    i_line = 64;
            }
        }
    } while (++i_count < i_max);
    return i_line;
}

}  // namespace

uint32_t ovix_cpu_detect_with(ovix_cpuid_fn cpuid) {
    uint32_t eax, ebx, ecx, edx;
    char vendor[13];

    cpuid(0, &eax, &ebx, &ecx, &edx);
    // The vendor string lies in EBX, EDX, ECX, in that order.
    memcpy(vendor + 0, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    vendor[12] = 0;
    if (eax == 0)
        return 0;

    cpuid(1, &eax, &ebx, &ecx, &edx);
    if (!(edx & (1u << 23)))
        return 0;
    uint32_t cpu = OVIX_CPU_MMX;
    // SSE includes the MMXEXT integer instructions, so one bit sets both flags.
    if (edx & (1u << 25))
        cpu |= OVIX_CPU_MMXEXT | OVIX_CPU_SSE;
    if (edx & (1u << 26))
        cpu |= OVIX_CPU_SSE2;
    if (ecx & (1u << 0))
        cpu |= OVIX_CPU_SSE3;
    if (ecx & (1u << 9))
        cpu |= OVIX_CPU_SSSE3;
    if (ecx & (1u << 19))
        cpu |= OVIX_CPU_SSE4;

    // EAX returns the highest extended leaf, which is checked before any higher one is queried.
    cpuid(0x80000000u, &eax, &ebx, &ecx, &edx);
    uint32_t max_extended = eax;

    if (!strcmp(vendor, "AuthenticAMD") && max_extended >= 0x80000001u) {
        cpuid(0x80000001u, &eax, &ebx, &ecx, &edx);
        if (edx & (1u << 31))
            cpu |= OVIX_CPU_3DNOW;
        if (edx & (1u << 22))
            cpu |= OVIX_CPU_MMXEXT;
    }

    if (!strcmp(vendor, "GenuineIntel") || !strcmp(vendor, "CyrixInstead"))
        cpu |= OVIX_CPU_CACHELINE_SPLIT;

    // Leaf 1 again, as the extended queries overwrote EBX. Its bits 8 to 15 count 8-byte units: 8
    // means 64 bytes.
    cpuid(1, &eax, &ebx, &ecx, &edx);
    int i_line = ((ebx >> 8) & 0xff) * 8;
    if (!i_line && max_extended >= 0x80000006u) {
        cpuid(0x80000006u, &eax, &ebx, &ecx, &edx);
        i_line = ecx & 0xff;
    }
    if (!i_line)
        i_line = leaf2_line_size(cpuid);

    // Any other size, 0 included, sets no line flag.
    if (i_line == 32)
        cpu |= OVIX_CPU_CACHELINE_32;
    else if (i_line == 64)
        cpu |= OVIX_CPU_CACHELINE_64;
    return cpu;
}

uint32_t ovix_cpu_detect(void) { return ovix_cpu_detect_with(ovix_cpu_cpuid); }

// Counts the processors that the calling thread may run on, not those installed; a failed query
// leaves the cleared set and gives 0.
int ovix_cpu_num_processors(void) {
    cpu_set_t set;
    static_assert(sizeof(set) == 128, "the affinity mask covers 1024 processors");
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}
