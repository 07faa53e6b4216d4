/* native_object_probe: a runtime routine that makes an object through the
   native constructor dispatch, as the runtime's C++ does (eax = the type
   code, edx = the length or count, both fixnums), through
   native_object_native. Answers the object. */
#include "runtime/rs/runtime_frame.inc"

        .intel_syntax noprefix
        .text
        .globl native_object_probe
        .type native_object_probe, @function
native_object_probe:
        RUNTIME_FRAME
        CALL_NATIVE native_object_native, eax, edx
        RUNTIME_RETURN
        .size native_object_probe, . - native_object_probe

        .section .note.GNU-stack, "", @progbits
