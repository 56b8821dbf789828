/*
 * The hypervisor stub: the EL2 vector table that a kernel started at EL2 (without the
 * host extensions) leaves behind, so that EL2 can be handed to a hypervisor later, or a
 * kexec'd kernel can be started at EL2. Only synchronous exceptions from EL1 are served.
 */
#include <asm/assembler.h>
#include <asm/boot.h>

	.section ".hyp.stub.text", "ax"
	.balign	2048
	.globl	el2_stub_vectors
el2_stub_vectors:
	.irp	kind, sync_el2t, irq_el2t, fiq_el2t, err_el2t, sync_el2h, irq_el2h, fiq_el2h, err_el2h
	.balign	0x80
	b	el2_stub_loop_\kind
	.endr
	.balign	0x80
	b	el2_stub_sync			// synchronous, from EL1 in AArch64
	.irp	kind, irq_64, fiq_64, err_64, sync_32, irq_32, fiq_32, err_32
	.balign	0x80
	b	el2_stub_loop_\kind
	.endr

	.irp	kind, sync_el2t, irq_el2t, fiq_el2t, err_el2t, sync_el2h, irq_el2h, fiq_el2h, err_el2h, irq_64, fiq_64, err_64, sync_32, irq_32, fiq_32, err_32
el2_stub_loop_\kind:
	b	el2_stub_loop_\kind
	.endr

el2_stub_sync:
	cmp	x0, #HVC_SET_VECTORS
	b.ne	1f
	msr	vbar_el2, x1
	mov	x0, #0
	eret
1:	cmp	x0, #HVC_SOFT_RESTART
	b.ne	2f
	mov	x5, x1
	mov	x0, x2
	mov	x1, x3
	mov	x2, x4
	br	x5
2:	cmp	x0, #HVC_RESET_VECTORS
	b.ne	3f
	mov	x0, #0
	eret
3:	ldr	x0, =HVC_STUB_ERR
	eret
	.ltorg

	.text
ENTRY(__hyp_set_vectors)
	mov	x1, x0
	mov	x0, #HVC_SET_VECTORS
	hvc	#0
	ret
END(__hyp_set_vectors)

ENTRY(__hyp_reset_vectors)
	mov	x0, #HVC_RESET_VECTORS
	hvc	#0
	ret
END(__hyp_reset_vectors)

ENTRY(__hyp_stub_call)
	hvc	#0
	ret
END(__hyp_stub_call)
