/* patch_record_probe: the start code of a function given to the fasl
   scanner as the patch function: hands the byte vector it is called with
   (eax) to patch_record_native, which records its bytes, and answers nil,
   one value. */
#include "runtime/rs/runtime_frame.inc"

        .intel_syntax noprefix
        .text
        .globl patch_record_probe
        .type patch_record_probe, @function
patch_record_probe:
        RUNTIME_FRAME
        CALL_NATIVE patch_record_native, eax
        mov eax, edi
        mov ecx, 1
        RUNTIME_RETURN
        .size patch_record_probe, . - patch_record_probe

        .section .note.GNU-stack, "", @progbits
