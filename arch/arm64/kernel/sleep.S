/*
 * The low-level suspend entry and the resume path. The suspend entry leaves the callee-saved
 * registers, the stack pointer and the system registers in the caller's record and returns
 * 1; a CPU that wakes through cpu_resume arrives at _cpu_resume with the MMU on, finds its
 * record through the MPIDR hash and returns 0 from the same call.
 */
#include <asm/assembler.h>

ENTRY(__cpu_suspend_enter)
	stp	x29, x30, [x0, #112]
	stp	x19, x20, [x0, #128]
	stp	x21, x22, [x0, #144]
	stp	x23, x24, [x0, #160]
	stp	x25, x26, [x0, #176]
	stp	x27, x28, [x0, #192]
	mov	x2, sp
	str	x2, [x0, #104]
	bl	cpu_do_suspend			// a leaf: x0 survives
	ldr	x30, [x0, #120]
	mov	x0, #1
	ret
END(__cpu_suspend_enter)

ENTRY(_cpu_resume)
	mrs	x1, mpidr_el1
	adr_l	x8, mpidr_hash
	ldr	x2, [x8]			// mask
	and	x1, x1, x2
	ldp	w3, w4, [x8, #8]		// shift_aff[0], [1]
	ldp	w5, w6, [x8, #16]		// shift_aff[2], [3]
	and	x7, x1, #0xff
	lsr	x7, x7, x3
	and	x9, x1, #0xff00
	lsr	x9, x9, x4
	orr	x7, x7, x9
	and	x9, x1, #0xff0000
	lsr	x9, x9, x5
	orr	x7, x7, x9
	and	x9, x1, #0xff00000000
	lsr	x9, x9, x6
	orr	x7, x7, x9
	adr_l	x8, sleep_save_stash
	ldr	x8, [x8]
	ldr	x19, [x8, x7, lsl #3]
	ldr	x2, [x19, #104]
	mov	sp, x2
	mov	x0, x19
	bl	cpu_do_resume
	mov	x0, x19
	ldp	x19, x20, [x0, #128]
	ldp	x21, x22, [x0, #144]
	ldp	x23, x24, [x0, #160]
	ldp	x25, x26, [x0, #176]
	ldp	x27, x28, [x0, #192]
	ldp	x29, x30, [x0, #112]
	mov	x0, #0
	ret
END(_cpu_resume)
