/* The runtime error path: runtime routines signal a Lisp error by calling
   the function of an error symbol held among the globals. Every call into
   Lisp for a trap, an interrupt's answer or an error first passes
   ENTERING_LISP (runtime_frame.inc), whose two ends are here. */
#include "runtime/rs/runtime_frame.inc"

#define NIL_T (-0x3e)
#define NIL_CONDITION_SYMBOL (-0xe5)
#define CONDITION_STACK_OVERFLOW 1000
#define MARKER_RAW_16 0x206             /* 16 raw bytes under the fixed block */

        .intel_syntax noprefix
        .section .text.sorted.fi_runtime_5_runtime_errors, "ax", @progbits

/* rs_error: runtime routine. In: eax = fixnum error code, edi = nil,
   ebx = thread. Calls the one-argument error symbol (nil-0x4d5) through the
   stub at nil with count 1 (edx nil, since the stub stores it in a home
   slot the stack walk reads). Out: eax = what the error function returned,
   carry clear; clobbers ecx and edx. */
        .globl rs_error
        .hidden rs_error
        .type rs_error, @function
rs_error:
        RUNTIME_FRAME
        push edi                                /* home slots, Lisp values before the stub */
        push edi
        mov edx, edi                            /* the stub homes edx too */
        ENTERING_LISP NIL_ERROR_SYMBOL
        mov ebx, [edi + NIL_ERROR_SYMBOL]
        mov ecx, 1
        call edi
        RUNTIME_RETURN
        .size rs_error, . - rs_error

/* rs_error_with_datum: runtime routine. In: eax = fixnum error code, edx =
   the offending datum. Calls the two-argument error symbol (nil-0x4d9)
   through entry slot nil+0x27. Out: as rs_error. */
        .globl rs_error_with_datum
        .hidden rs_error_with_datum
        .type rs_error_with_datum, @function
rs_error_with_datum:
        RUNTIME_FRAME
        push edi                                /* home slots, Lisp values before the stub */
        push edi
        ENTERING_LISP NIL_ERROR_SYMBOL_DATUM
        mov ebx, [edi + NIL_ERROR_SYMBOL_DATUM]
        call dword ptr [edi + NIL_SLOT_CALL_TWO_ARGS]
        RUNTIME_RETURN
        .size rs_error_with_datum, . - rs_error_with_datum

/* overflow_before_lisp_entry: runtime routine, frame marker 0x206 (the
   count waits in its raw bytes). A stack overflow found where runtime code
   was about to enter Lisp with esp below the thread's limit: reported by
   stack_overflow_report. Keeps eax and edx (where the collector updates
   them) and ecx; ebx := the thread. */
        .globl overflow_before_lisp_entry
        .hidden overflow_before_lisp_entry
        .type overflow_before_lisp_entry, @function
overflow_before_lisp_entry:
        RUNTIME_FRAME MARKER_RAW_16
        sub esp, 0x14                           /* raw: ebp-0x30 up to ebp-0x20 */
        mov [ebp - 0x24], ecx
        push eax                                /* Lisp values from here down */
        push edx
        call stack_overflow_report
        mov edx, [ebp - 0x38]
        mov eax, [ebp - 0x34]
        mov ecx, [ebp - 0x24]
        leave
        mov esi, [ebp - 4]
        clc
        ret
        .size overflow_before_lisp_entry, . - overflow_before_lisp_entry

/* stack_overflow_report: runtime routine, frame marker 0x206 (the old
   limit waits in its raw bytes). Reports a stack overflow as the
   stack-overflow trap does: the limit is lowered within the stack
   (overflow_room, which ends the process when none is left), so the
   report's own Lisp has room and its own overflows are found; the
   condition function is called with (fixnum 1000, t), and the limit goes
   back when it returns. While the condition word holds no symbol (during
   start-up) the process ends instead (stack_overflow_before_lisp). In:
   ebx = the thread. Out: the condition function's value, one value,
   carry clear; ebx = the thread; clobbers ecx, edx. */
        .globl stack_overflow_report
        .hidden stack_overflow_report
        .type stack_overflow_report, @function
stack_overflow_report:
        RUNTIME_FRAME MARKER_RAW_16
        sub esp, 0x14                           /* raw: ebp-0x30 up to ebp-0x20 */
        push edi                                /* home slots, Lisp values */
        push edi
        mov eax, [edi + NIL_CONDITION_SYMBOL]
        and eax, 7
        cmp eax, 7
        jne 1f
        mov eax, esp
        CALL_NATIVE overflow_room, ebx, eax     /* the old limit */
        mov [ebp - 0x28], eax
        mov eax, FIXNUM(CONDITION_STACK_OVERFLOW)
        lea edx, [edi + NIL_T]
        mov ebx, [edi + NIL_CONDITION_SYMBOL]
        call dword ptr [edi + NIL_SLOT_CALL_TWO_ARGS]
        mov ebx, [ebp - 0x1c]
        mov ecx, [ebp - 0x28]
        mov [ebx + THREAD_STACK_LIMIT], ecx
        RUNTIME_RETURN
1:      CALL_NATIVE stack_overflow_before_lisp
        .size stack_overflow_report, . - stack_overflow_report

/* lisp_functions_missing: runtime routine. An error or a trap's report
   before the Lisp's functions for it exist: ends the process as a failed
   start-up load does (lisp_functions_missing_report). */
        .globl lisp_functions_missing
        .hidden lisp_functions_missing
        .type lisp_functions_missing, @function
lisp_functions_missing:
        RUNTIME_FRAME
        CALL_NATIVE lisp_functions_missing_report
        .size lisp_functions_missing, . - lisp_functions_missing

        .section .note.GNU-stack, "", @progbits
