/*
 * The SMC calling convention's call routines: x0-x7 are the argument words as the
 * caller passed them, the result record and the quirk record are the ninth and tenth
 * arguments, on the stack.
 */
#include <asm/assembler.h>

	.macro	smccc_call, insn
	\insn	#0
	ldr	x4, [sp]
	stp	x0, x1, [x4]
	stp	x2, x3, [x4, #16]
	ldr	x4, [sp, #8]
	cbz	x4, 1f
	ldr	w9, [x4]
	cmp	w9, #1				// ARM_SMCCC_QUIRK_RESUME_A6
	b.ne	1f
	str	x6, [x4, #8]
1:	ret
	.endm

ENTRY(__arm_smccc_smc)
	smccc_call smc
END(__arm_smccc_smc)

ENTRY(__arm_smccc_hvc)
	smccc_call hvc
END(__arm_smccc_hvc)
