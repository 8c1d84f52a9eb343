// Functions that are never called: their call-frame information is what the DWARF tests read.
// Each is described with chosen .cfi directives (the assembler writes the "zR" CIE and the
// FDEs), and labels mark the points whose rows the tests check.
asm(R"(
    .text

    .text

# A frame that is taken down early on one path and goes on with the saved row on the other.
    .globl orvaneCfiRemember
    .type orvaneCfiRemember, @function
orvaneCfiRemember:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    .globl orvaneCfiRememberPushed
orvaneCfiRememberPushed:
    pushq %rbx
    .cfi_def_cfa_offset 24
    .cfi_offset %rbx, -24
    .globl orvaneCfiRememberBody
orvaneCfiRememberBody:
    testq %rdi, %rdi
    je 1f
    .cfi_remember_state
    popq %rbx
    .cfi_def_cfa_offset 16
    .cfi_restore %rbx
    popq %rbp
    .cfi_def_cfa_offset 8
    .cfi_restore %rbp
    .globl orvaneCfiRememberEarlyReturn
orvaneCfiRememberEarlyReturn:
    ret
1:
    .cfi_restore_state
    .globl orvaneCfiRememberLate
orvaneCfiRememberLate:
    nop
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size orvaneCfiRemember, . - orvaneCfiRemember

# The CFA and two saved registers given as DWARF expressions:
#   CFA = rsp + 48 (DW_CFA_def_cfa_expression: DW_OP_breg7 48)
#   rbx is saved at rsp + 8 (DW_CFA_expression: DW_OP_breg7 8)
#   rbp's value is CFA + 16 (DW_CFA_val_expression: DW_OP_plus_uconst 16)
    .globl orvaneCfiExpression
    .type orvaneCfiExpression, @function
orvaneCfiExpression:
    .cfi_startproc
    subq $40, %rsp
    .cfi_escape 0x0f, 0x02, 0x77, 0x30
    .cfi_escape 0x10, 0x03, 0x02, 0x77, 0x08
    .cfi_escape 0x16, 0x06, 0x02, 0x23, 0x10
    .globl orvaneCfiExpressionBody
orvaneCfiExpressionBody:
    nop
    addq $40, %rsp
    ret
    .cfi_endproc
    .size orvaneCfiExpression, . - orvaneCfiExpression

# DW_CFA_offset_extended and DW_CFA_offset_extended_sf, with DW_CFA_GNU_args_size between.
    .globl orvaneCfiExtended
    .type orvaneCfiExtended, @function
orvaneCfiExtended:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    .cfi_def_cfa_offset 24
    .cfi_escape 0x05, 0x06, 0x02
    .cfi_escape 0x2e, 0x10
    .cfi_escape 0x11, 0x03, 0x03
    .globl orvaneCfiExtendedBody
orvaneCfiExtendedBody:
    nop
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size orvaneCfiExtended, . - orvaneCfiExtended

# The outermost frame of a thread: no caller (DW_CFA_undefined rip).
    .globl orvaneCfiOutermost
    .type orvaneCfiOutermost, @function
orvaneCfiOutermost:
    .cfi_startproc
    .cfi_undefined rip
    nop
    .globl orvaneCfiOutermostBody
orvaneCfiOutermostBody:
    nop
    ret
    .cfi_endproc
    .size orvaneCfiOutermost, . - orvaneCfiOutermost

# A frame-pointer frame: after the prologue the CFA is rbp + 16.
    .globl orvaneCfiFramePointer
    .type orvaneCfiFramePointer, @function
orvaneCfiFramePointer:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    .globl orvaneCfiFramePointerBody
orvaneCfiFramePointerBody:
    nop
    nop
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size orvaneCfiFramePointer, . - orvaneCfiFramePointer

    .text
)");
