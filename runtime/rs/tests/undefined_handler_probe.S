/* undefined_handler_entry: the start code of a stand-in undefined-function
   handler: answers the symbol at nil-0x171 (the stand-in length
   function's name), one value, whatever it was given. */
        .intel_syntax noprefix
        .text
        .globl undefined_handler_entry
        .type undefined_handler_entry, @function
undefined_handler_entry:
        mov eax, [edi - 0x171]
        mov esi, [ebp - 4]
        clc
        ret
        .size undefined_handler_entry, . - undefined_handler_entry

        .section .note.GNU-stack, "", @progbits
