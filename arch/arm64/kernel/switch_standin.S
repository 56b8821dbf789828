// Stand-in for the architecture's thread switch until its own lands: switch the
// callee-saved registers, the stack, the shadow call stack and current (SP_EL0).
#include <asm/assembler.h>
#include <ombri/task_offsets.h>

// x0 = prev, x1 = next (task records); returns prev in x0.
	.text
	.globl	cpu_switch_to
	.type	cpu_switch_to, %function
cpu_switch_to:
	add	x8, x0, #THREAD_CPU_CONTEXT
	mov	x9, sp
	stp	x19, x20, [x8], #16
	stp	x21, x22, [x8], #16
	stp	x23, x24, [x8], #16
	stp	x25, x26, [x8], #16
	stp	x27, x28, [x8], #16
	stp	x29, x9, [x8], #16
	str	x30, [x8]
	str	x18, [x0, #TI_SCS_SP]
	add	x8, x1, #THREAD_CPU_CONTEXT
	ldp	x19, x20, [x8], #16
	ldp	x21, x22, [x8], #16
	ldp	x23, x24, [x8], #16
	ldp	x25, x26, [x8], #16
	ldp	x27, x28, [x8], #16
	ldp	x29, x9, [x8], #16
	ldr	x30, [x8]
	mov	sp, x9
	ldr	x18, [x1, #TI_SCS_SP]
	msr	sp_el0, x1
	ret
	.size	cpu_switch_to, . - cpu_switch_to

// A new kernel task's first code: x19 = function, x20 = argument, x0 = previous task.
	.globl	ret_from_fork
	.type	ret_from_fork, %function
ret_from_fork:
	bl	schedule_tail
	mov	x0, x20
	blr	x19
	bl	do_exit
	.size	ret_from_fork, . - ret_from_fork
