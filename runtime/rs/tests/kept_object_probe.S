/* kept_object_probe: a runtime routine broken on purpose, for the
   allocation sweep's check of itself: through kept_object_native, which
   keeps its first new object in a C++ local across a second allocation.
   Answers that object. */
#include "runtime/rs/runtime_frame.inc"

        .intel_syntax noprefix
        .text
        .globl kept_object_probe
        .type kept_object_probe, @function
kept_object_probe:
        RUNTIME_FRAME
        CALL_NATIVE kept_object_native
        RUNTIME_RETURN
        .size kept_object_probe, . - kept_object_probe

        .section .note.GNU-stack, "", @progbits
