/* The code of foreign-callable functions for the allocation stress rows of
   immed_arg_hook: each a 6-byte prologue into the hook (slot nil+0x347),
   then a body that takes the native words the hook laid out, the first at
   esp+4. Each body is a leaf and allocates nothing. */

        .intel_syntax noprefix
        .text

/* immediate_sum_double_code: body: st(0) := the double in native words 0-1
   plus the single in native word 2. */
        .globl immediate_sum_double_code
        .type immediate_sum_double_code, @function
immediate_sum_double_code:
        jmp dword ptr [edi + 0x347]             /* FF A7 47 03 00 00: the prologue */
        fld qword ptr [esp + 4]
        fadd dword ptr [esp + 12]
        clc
        ret
        .size immediate_sum_double_code, . - immediate_sum_double_code

/* immediate_square_single_code: body: st(0) := the square of the single in
   native word 0. */
        .globl immediate_square_single_code
        .type immediate_square_single_code, @function
immediate_square_single_code:
        jmp dword ptr [edi + 0x347]
        fld dword ptr [esp + 4]
        fmul st(0), st(0)
        clc
        ret
        .size immediate_square_single_code, . - immediate_square_single_code

/* immediate_sum_words_code: body: eax := native word 0 + native word 1
   (wrapping), which the hook boxes as a signed integer. */
        .globl immediate_sum_words_code
        .type immediate_sum_words_code, @function
immediate_sum_words_code:
        jmp dword ptr [edi + 0x347]
        mov eax, [esp + 4]
        add eax, [esp + 8]
        clc
        ret
        .size immediate_sum_words_code, . - immediate_sum_words_code

        .section .note.GNU-stack, "", @progbits
