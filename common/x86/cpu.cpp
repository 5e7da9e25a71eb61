// The two processor instructions of CPU detection: CPUID and EMMS.
#include "common/cpu.h"

void ovix_cpu_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    uint32_t a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(op), "c"(0));
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

void ovix_emms(void) {
    __asm__ volatile("emms" ::: "memory");
}
