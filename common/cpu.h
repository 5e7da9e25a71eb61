// CPU feature detection: the flag word that every kernel-table initialisation selects by.
#ifndef OVIX_COMMON_CPU_H
#define OVIX_COMMON_CPU_H

#include <cstdint>

// Compiles one kernel for an instruction set, with every helper it calls inlined into it so that
// the helpers' code is compiled for the same set. Helpers themselves carry no target unless they
// use instructions beyond SSE2, the x86-64 baseline; such helpers carry their own set's target.
#define OVIX_TARGET(isa) __attribute__((target(isa), flatten))

struct ovix_cpu_name_t {
    char name[8];
    uint32_t flags;
};
// Feature names and their flag sets, ended by an empty name.
extern const ovix_cpu_name_t ovix_cpu_names[];

typedef void (*ovix_cpuid_fn)(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

uint32_t ovix_cpu_detect(void);
// The detection itself, over any source of CPUID answers.
uint32_t ovix_cpu_detect_with(ovix_cpuid_fn cpuid);
int ovix_cpu_num_processors(void);
void ovix_cpu_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
void ovix_emms(void);

#endif
