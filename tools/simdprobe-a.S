# int ovix_stack_pagealign(int (*fn)(void), size_t offset)
# Calls fn with the stack pointer rounded down to a page boundary and lowered by offset bytes, so
# that the kernels fn reaches run at a chosen stack alignment; returns fn's result.

    .text
    .globl  ovix_stack_pagealign
    .type   ovix_stack_pagealign, @function
    .p2align 4
ovix_stack_pagealign:
    .cfi_startproc
    push    %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov     %rsp, %rbp
    .cfi_def_cfa_register %rbp
    and     $-4096, %rsp
    sub     %rsi, %rsp
    call    *%rdi
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size   ovix_stack_pagealign, .-ovix_stack_pagealign

    .section .note.GNU-stack,"",@progbits
