/*
 * Exception entry and exit: the vector table, the frame save and restore, the dispatch on
 * the exception class, the IRQ-stack switch and the common return to user space.
 *
 * Registers the handlers' paths keep (all callee-saved in C):
 *   x19 the thread flags as read at entry (EL0 synchronous paths), x21 interrupted SP,
 *   x22 ELR, x23 SPSR, x24 exception class, x25 ESR (EL0 paths), x28 the current task.
 */
#include <asm/alternative.h>
#include <asm/assembler.h>
#include <asm/boot.h>
#include <asm/esr.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <asm/thread_info.h>
#include <asm/uaccess_ttbr0.h>
#include <asm/unistd32.h>
#include <ombri/task_offsets.h>
#include <uapi/ombri/errno.h>
#include <uapi/ombri/unistd.h>

#define BAD_SYNC 0
#define BAD_IRQ 1
#define BAD_FIQ 2
#define BAD_ERROR 3

#define THREAD_SHIFT 14
#define IRQ_STACK_SIZE THREAD_SIZE

tsk	.req	x28

/* For the alternatives' quoted instructions, which the preprocessor does not see into. */
	.set	.Lframe_lr, S_LR

	.macro	disable_daif
	msr	daifset, #0xf
	.endm

	.macro	enable_daif
	msr	daifclr, #0xf
	.endm

	/* Debug, SError and FIQ on; IRQ stays masked. */
	.macro	enable_da_f
	msr	daifclr, #0xd
	.endm

	.macro	enable_dbg
	msr	daifclr, #8
	.endm

	/* The interrupted context's mask, from its saved PSTATE. */
	.macro	inherit_daif, pstate:req, tmp:req
	and	\tmp, \pstate, #(PSR_D_BIT | PSR_A_BIT | PSR_I_BIT | PSR_F_BIT)
	msr	daif, \tmp
	.endm

	/* User access off (see <asm/uaccess_ttbr0.h>): the reserved table in TTBR0, ASID 0. */
	.macro	uaccess_ttbr0_disable, tmp1
	mrs	\tmp1, ttbr1_el1
	and	\tmp1, \tmp1, #~(0xffff << TTBR_ASID_SHIFT)
	sub	\tmp1, \tmp1, #RESERVED_TTBR0_SIZE
	msr	ttbr0_el1, \tmp1
	isb
	add	\tmp1, \tmp1, #RESERVED_TTBR0_SIZE
	msr	ttbr1_el1, \tmp1
	isb
	.endm

	/* User access on: the current task's table and its ASID, from thread_info.ttbr0. */
	.macro	uaccess_ttbr0_enable, tmp1, tmp2
	ldr	\tmp1, [tsk, #TI_TTBR0]
	mrs	\tmp2, ttbr1_el1
	extr	\tmp2, \tmp2, \tmp1, #TTBR_ASID_SHIFT
	ror	\tmp2, \tmp2, #(64 - TTBR_ASID_SHIFT)
	msr	ttbr1_el1, \tmp2
	isb
	msr	ttbr0_el1, \tmp1
	isb
	.endm

	/* A tag byte is cleared from user-half addresses only. */
	.macro	untagged_addr, dst:req, addr:req
	tbnz	\addr, #55, .Luntag\@
	and	\dst, \addr, #0x00ffffffffffffff
	b	.Luntag_done\@
.Luntag\@:
	mov	\dst, \addr
.Luntag_done\@:
	.endm

	.macro	kernel_ventry, el, label, regsize = 64
	.align	7
	.if	\el == 0
	/* The trampoline enters 4 bytes in, so that the clean-up runs. */
	b	.Lventry_start\@
	.if	\regsize == 64
	mrs	x30, tpidrro_el0
	msr	tpidrro_el0, xzr
	.else
	mov	x30, xzr
	.endif
	.endif
.Lventry_start\@:
	sub	sp, sp, #S_FRAME_SIZE
	/* Overflow check without a scratch register: x0 and SP trade places for a moment. */
	add	sp, sp, x0			// sp' = sp + x0
	sub	x0, sp, x0			// x0' = sp
	tbnz	x0, #THREAD_SHIFT, 0f
	sub	x0, sp, x0			// x0 = x0
	sub	sp, sp, x0			// sp = sp
	b	el\()\el\()_\label

0:	/* Stack overflow, or already on the overflow stack. */
	msr	tpidr_el0, x0			// the frame-reserved SP
	sub	x0, sp, x0
	msr	tpidrro_el0, x0			// the interrupted x0
	adrp	x0, overflow_stack + OVERFLOW_STACK_SIZE
	add	x0, x0, #:lo12:(overflow_stack + OVERFLOW_STACK_SIZE)
	mov	sp, x0
	mrs	x0, tpidr_el1			// this CPU's copy: SP is the only other register
	add	sp, sp, x0
	mrs	x0, tpidr_el0
	sub	x0, sp, x0			// top - interrupted SP
	tst	x0, #~(OVERFLOW_STACK_SIZE - 1)
	b.ne	__bad_stack
	sub	sp, sp, x0			// already there: carry on
	mrs	x0, tpidrro_el0
	b	el\()\el\()_\label
	.endm

	/* Speculative store bypass on CPUs whose firmware toggles the mitigation: on for the
	 * kernel at entry from user space (state 1), off again at the return (state 0), unless
	 * the task asked to keep it on (TIF_SSBD). The branch becomes a NOP at boot only when
	 * the kernel is the one to toggle it; the call becomes HVC or SMC as the firmware is
	 * reached. x0 to x3 may be lost to the firmware; the sites are named for the tests
	 * that run them. */
	.macro	apply_ssbd, state, tmp1, tmp2
__ssbd_site_\@:
alternative_cb ssbd_wa2_patch
	b	__ssbd_site_end_\@
alternative_cb_end
	adr_l	\tmp2, arm64_ssbd_callback_required
	mrs	\tmp1, tpidr_el1
	ldr	\tmp2, [\tmp2, \tmp1]
	cbz	\tmp2, __ssbd_site_end_\@
	ldr	\tmp2, [tsk, #TI_FLAGS]
	tbnz	\tmp2, #TIF_SSBD, __ssbd_site_end_\@
	mov	w0, #(ARM_SMCCC_ARCH_WORKAROUND_2 & 0xffff)
	movk	w0, #(ARM_SMCCC_ARCH_WORKAROUND_2 >> 16), lsl #16
	mov	w1, #\state
alternative_cb arm64_update_smccc_conduit
	nop
alternative_cb_end
__ssbd_site_end_\@:
	.endm

	/* To \label unless user access goes off by page tables: the branch becomes a NOP at boot
	 * where it does (ttbr0_pan_patch, entry_state.cpp). Only the EL0 paths use it, none of
	 * which runs before the patching. */
	.macro	skip_unless_ttbr0_pan, label
alternative_cb ttbr0_pan_patch
	b	\label
alternative_cb_end
	.endm

	/* \sync: an EL0 synchronous entry, whose dispatch writes x24 and x25 at once and stores
	 * syscallno itself (the number for a system call, NO_SYSCALL for the rest). */
	.macro	kernel_entry, el, regsize = 64, sync = 0
	.if	\regsize == 32
	mov	w0, w0				// a 32-bit task's x0 has no upper half
	.endif
	stp	x0, x1, [sp, #16 * 0]
	stp	x2, x3, [sp, #16 * 1]
	stp	x4, x5, [sp, #16 * 2]
	stp	x6, x7, [sp, #16 * 3]
	stp	x8, x9, [sp, #16 * 4]
	stp	x10, x11, [sp, #16 * 5]
	stp	x12, x13, [sp, #16 * 6]
	stp	x14, x15, [sp, #16 * 7]
	stp	x16, x17, [sp, #16 * 8]
	stp	x18, x19, [sp, #16 * 9]
	stp	x20, x21, [sp, #16 * 10]
	stp	x22, x23, [sp, #16 * 11]
	stp	x24, x25, [sp, #16 * 12]
	stp	x26, x27, [sp, #16 * 13]
	stp	x28, x29, [sp, #16 * 14]

	.if	\el == 0
	/* User values must not steer speculation in the kernel. x18, x19, x21 to x23, x28 and
	 * x29 are left out only because this sequence writes a kernel value into each of them
	 * below, on every path, before anything reads it (and x24, x25 for the dispatch). */
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 26, 27
	mov	x\n, xzr
	.endr
	.if	!\sync
	mov	x24, xzr
	mov	x25, xzr
	.endif
	/* User space may have written SP_EL0: take the task from the per-CPU record. */
	adr_l	tsk, __entry_task
	mrs	x19, tpidr_el1
	ldr	tsk, [tsk, x19]
	apply_ssbd 1, x19, x20
	/* The flags stay in x19 for the system call's dispatch. */
	ldr	x19, [tsk, #TI_FLAGS]
	tbz	x19, #TIF_SINGLESTEP, 1f
	mrs	x20, mdscr_el1
	bic	x20, x20, #1
	msr	mdscr_el1, x20
	isb
1:	ldr	x18, [tsk, #TI_SCS_SP]
	str	xzr, [tsk, #TI_SCS_SP]
	mrs	x21, sp_el0
	.else
	add	x21, sp, #S_FRAME_SIZE
	mrs	tsk, sp_el0
	ldr	x20, [tsk, #TI_ADDR_LIMIT]
	str	x20, [sp, #S_ORIG_ADDR_LIMIT]
	mov	x20, #USER_DS
	str	x20, [tsk, #TI_ADDR_LIMIT]
	.endif

	mrs	x22, elr_el1
	mrs	x23, spsr_el1
	stp	x30, x21, [sp, #S_LR]
	/* Without hardware PAN, user access goes off by page tables. */
	.if	\el == 0
	skip_unless_ttbr0_pan .Luaccess_off\@
	.else
	ldr_l	x0, arm64_use_ttbr0_pan
	cbz	x0, .Luaccess_off\@
	.endif
	.if	\el != 0
	/* The saved PAN bit records whether user access was already off (no ASID in TTBR0);
	 * if it was, it stays so. */
	mrs	x0, ttbr0_el1
	tst	x0, #(0xffff << TTBR_ASID_SHIFT)
	orr	x23, x23, #PSR_PAN_BIT
	b.eq	.Luaccess_off\@
	and	x23, x23, #~PSR_PAN_BIT
	.endif
	uaccess_ttbr0_disable x0
.Luaccess_off\@:
	/* A frame record chains the kernel's call stack through the exception. */
	.if	\el == 0
	stp	xzr, xzr, [sp, #S_STACKFRAME]
	.else
	stp	x29, x22, [sp, #S_STACKFRAME]
	.endif
	add	x29, sp, #S_STACKFRAME
	stp	x22, x23, [sp, #S_PC]
	.if	\el == 0
	.if	!\sync
	mov	w21, #NO_SYSCALL
	str	w21, [sp, #S_SYSCALLNO]
	.endif
	msr	sp_el0, tsk
	.endif
	.endm

	.macro	kernel_exit, el
	.if	\el != 0
	disable_daif
	ldr	x20, [sp, #S_ORIG_ADDR_LIMIT]
	str	x20, [tsk, #TI_ADDR_LIMIT]
	.else
	apply_ssbd 0, x0, x1
	skip_unless_ttbr0_pan .Luaccess_kept\@
	uaccess_ttbr0_enable x0, x1
	/* post_ttbr_update_workaround in line: a core that may fetch through the old table's
	 * ASID needs its I-cache discarded. */
	alternative_insn "b .Lpost_ttbr\@", nop, ARM64_WORKAROUND_CAVIUM_27456
	ic	iallu
	dsb	nsh
	isb
.Lpost_ttbr\@:
	.endif
.Luaccess_kept\@:
	ldp	x21, x22, [sp, #S_PC]
	.if	\el != 0
	ldr_l	x0, arm64_use_ttbr0_pan
	cbz	x0, .Luaccess_stays_off\@
	/* Back into a user-access window that the exception interrupted. */
	tbnz	x22, #22, .Luaccess_closed\@
	uaccess_ttbr0_enable x0, x1
.Luaccess_closed\@:
	/* ARMv8.0 CPUs don't implement the bit. */
	and	x22, x22, #~PSR_PAN_BIT
.Luaccess_stays_off\@:
	.endif
	.if	\el == 0
	str	x18, [tsk, #TI_SCS_SP]
	ldr	x23, [sp, #S_SP]
	msr	sp_el0, x23
	.endif
	msr	elr_el1, x21
	msr	spsr_el1, x22
	ldp	x2, x3, [sp, #16 * 1]
	ldp	x4, x5, [sp, #16 * 2]
	ldp	x6, x7, [sp, #16 * 3]
	ldp	x8, x9, [sp, #16 * 4]
	ldp	x10, x11, [sp, #16 * 5]
	ldp	x12, x13, [sp, #16 * 6]
	ldp	x14, x15, [sp, #16 * 7]
	ldp	x16, x17, [sp, #16 * 8]
	ldp	x18, x19, [sp, #16 * 9]
	ldp	x20, x21, [sp, #16 * 10]
	ldp	x22, x23, [sp, #16 * 11]
	ldp	x24, x25, [sp, #16 * 12]
	ldp	x26, x27, [sp, #16 * 13]
	ldp	x28, x29, [sp, #16 * 14]
	.if	\el == 0
	/* With the kernel unmapped at EL0 the return goes through the trampoline, whose exits
	 * reload x30 themselves. */
	alternative_insn "ldr x30, [sp, #.Lframe_lr]", "b .Ltramp_exit\@", ARM64_UNMAP_KERNEL_AT_EL0
	.else
	ldr	x30, [sp, #S_LR]
	.endif
	ldp	x0, x1, [sp], #S_FRAME_SIZE	// and the frame is dropped
	eret
	dsb	nsh				// no speculation past the return
	isb
	.if	\el == 0
.Ltramp_exit\@:
	/* The exit depends on the task's width; x30 is free until the exit reloads it. */
	ldp	x0, x1, [sp, #16 * 0]
	ldr	x30, [sp, #S_PSTATE]
	tbnz	x30, #4, .Ltramp_compat\@	// PSR_MODE32_BIT
	/* The native exit needs x29 as scratch: FAR_EL1 keeps the user's meanwhile. */
	msr	far_el1, x29
	ldr	x30, =(TRAMP_VALIAS + (tramp_exit_native - tramp_vectors))
	br	x30
.Ltramp_compat\@:
	ldr	x30, =(TRAMP_VALIAS + (tramp_exit_compat - tramp_vectors))
	br	x30
	.endif
	.endm

	/* The handler runs on this CPU's IRQ stack unless the interrupted code is already off
	 * its task stack. x19 and x20 keep the old SP and shadow call stack. */
	.macro	irq_handler
	mov	x19, sp
	mov	x20, x18
	ldr	x25, [tsk, #TSK_STACK]
	eor	x25, x25, x19
	and	x25, x25, #~(THREAD_SIZE - 1)
	cbnz	x25, 9998f
	mrs	x0, tpidr_el1			// this CPU's stacks
	adr_l	x25, irq_stack_ptr
	ldr	x25, [x25, x0]
	cbz	x25, 9998f
	add	x25, x25, #IRQ_STACK_SIZE
	mov	sp, x25
	adr_l	x25, irq_shadow_call_stack_ptr
	ldr	x25, [x25, x0]
	cbz	x25, 9998f
	mov	x18, x25
9998:	ldr_l	x1, handle_arch_irq
	mov	x0, x19
	blr	x1
	mov	sp, x19
	mov	x18, x20
	.endm

	.macro	inv_entry, el, reason, regsize = 64
	kernel_entry \el, \regsize
	mov	x0, sp
	mov	x1, #\reason
	mrs	x2, esr_el1
	bl	arm64_bad_mode
	brk	#0x800
	.endm

/* ------------------------------------------------------------------------------------ */
	.text
	.align	11
ENTRY(vectors)
	kernel_ventry	1, sync_invalid			// EL1 with SP_EL0
	kernel_ventry	1, irq_invalid
	kernel_ventry	1, fiq_invalid
	kernel_ventry	1, error_invalid

	kernel_ventry	1, sync				// EL1 with SP_EL1
	kernel_ventry	1, irq
	kernel_ventry	1, fiq_invalid
	kernel_ventry	1, error

	kernel_ventry	0, sync				// EL0, 64-bit
	kernel_ventry	0, irq
	kernel_ventry	0, fiq_invalid
	kernel_ventry	0, error

	kernel_ventry	0, sync_compat, 32		// EL0, 32-bit
	kernel_ventry	0, irq_compat, 32
	kernel_ventry	0, fiq_invalid_compat, 32
	kernel_ventry	0, error_compat, 32
END(vectors)

/* ------------------------------------------------------------------------------------ */
/* The branch-hardened tables, one per way of clearing the branch history, in the order of
 * enum arm64_bp_harden_el1_vectors: loop, firmware call, clear-history instruction. Their
 * EL1 slots are the plain table's; an EL0 slot first overwrites the history the user
 * trained, then enters the plain table's slot 4 bytes in, where x30 comes back. A 64-bit
 * slot parks x30 in TPIDRRO_EL0 meanwhile (the plain slot reloads and clears it); AArch32
 * has no x30 to keep. */
#define BHB_LOOP 0
#define BHB_FW 1
#define BHB_INSN 2

	.macro	clear_bhb, kind
	.if	\kind == BHB_LOOP
	/* As many taken branches as the history holds on the worst CPU of the system: the
	 * count is patched to it at boot. */
alternative_cb spectre_bhb_patch_loop_iter
	mov	x30, #32
alternative_cb_end
.Lbhb_loop\@:
	b	. + 4
	subs	x30, x30, #1
	b.ne	.Lbhb_loop\@
	dsb	nsh
	isb
	.elseif	\kind == BHB_FW
	/* The kernel stack is the task's top here: nothing of the entry is on it yet. */
	stp	x0, x1, [sp, #-32]!
	stp	x2, x3, [sp, #16]
	mov	w0, #(ARM_SMCCC_ARCH_WORKAROUND_3 & 0xffff)
	movk	w0, #(ARM_SMCCC_ARCH_WORKAROUND_3 >> 16), lsl #16
alternative_cb arm64_update_smccc_conduit
	nop					// HVC or SMC, as the firmware is reached
alternative_cb_end
	ldp	x2, x3, [sp, #16]
	ldp	x0, x1, [sp], #32
	.else
	hint	#22				// CLRBHB
	isb
	.endif
	.endm

	.macro	bhb_ventry_el0, kind, slot, regsize
	.align	7
	.if	\regsize == 64
	msr	tpidrro_el0, x30
	.endif
	clear_bhb \kind
	b	vectors + \slot * 0x80 + 4
	.endm

	.macro	bhb_vectors, kind
	.align	11
	kernel_ventry	1, sync_invalid
	kernel_ventry	1, irq_invalid
	kernel_ventry	1, fiq_invalid
	kernel_ventry	1, error_invalid

	kernel_ventry	1, sync
	kernel_ventry	1, irq
	kernel_ventry	1, fiq_invalid
	kernel_ventry	1, error

	.irp	slot, 8, 9, 10, 11
	bhb_ventry_el0	\kind, \slot, 64
	.endr
	.irp	slot, 12, 13, 14, 15
	bhb_ventry_el0	\kind, \slot, 32
	.endr
	.endm

	.align	11
ENTRY(__bp_harden_el1_vectors)
	bhb_vectors	BHB_LOOP
	bhb_vectors	BHB_FW
	bhb_vectors	BHB_INSN
END(__bp_harden_el1_vectors)

/* ------------------------------------------------------------------------------------ */
/* Kernel page-table isolation. While user code runs, TTBR1 holds tramp_pg_dir, which maps
 * only these pages (at TRAMP_VALIAS), with the user ASID (bit 48 set). An entry from user
 * space lands in a slot of one of these tables (loop, firmware call, clear-history
 * instruction, no mitigation, in the order of the hardened tables), clears the branch
 * history as its table says, maps the kernel (swapper_pg_dir is two pages up, and the
 * kernel's ASID is even), points VBAR_EL1 at the kernel's vectors and goes on in the same
 * slot of them, 4 bytes in. The return runs one of the exits at the end, which undo it all
 * just before ERET. This code runs at the alias, not where it was linked: nothing here may
 * branch out of it by offset. */
#define BHB_NONE 3
#define USER_ASID_FLAG (1 << TTBR_ASID_SHIFT)

	.macro	tramp_map_kernel, tmp
	mrs	\tmp, ttbr1_el1
	add	\tmp, \tmp, #(2 * PAGE_SIZE)
	bic	\tmp, \tmp, #USER_ASID_FLAG
	msr	ttbr1_el1, \tmp
	/* Morlan cores (erratum 1041) go on without this barrier: the one after the VBAR_EL1
	 * write synchronises both changes. */
	alternative_insn isb, nop, ARM64_WORKAROUND_BNQE_MORLAN_E1041
	.endm

	.macro	tramp_unmap_kernel, tmp
	mrs	\tmp, ttbr1_el1
	sub	\tmp, \tmp, #(2 * PAGE_SIZE)
	orr	\tmp, \tmp, #USER_ASID_FLAG
	/* The ERET that follows synchronises the switch. */
	msr	ttbr1_el1, \tmp
	.endm

	.macro	tramp_ventry, kind, slot, regsize
	.align	7
	.if	\regsize == 64
	msr	tpidrro_el0, x30
	.endif
	.if	\kind == BHB_LOOP || \kind == BHB_INSN
	clear_bhb \kind
	.endif
	/* A return mispredicted from here on lands in the loop, not in kernel code. */
	bl	2f
	b	.
2:
	tramp_map_kernel x30
	.if	\kind == BHB_FW
	/* The firmware call saves registers on the kernel stack, mapped only now. */
	clear_bhb \kind
	.endif
	ldr	x30, =TRAMP_DATA_VALIAS
	ldr	x30, [x30]			// vectors
	/* The slot is fetched ahead of the jump, except on CPUs with VHE. */
	alternative_insn "prfm plil1strm, [x30, #(\slot * 0x80)]", nop, ARM64_HAS_VIRT_HOST_EXTN
	msr	vbar_el1, x30
	isb
	add	x30, x30, #(\slot * 0x80 + 4)
	ret
	.endm

	.macro	tramp_vectors_table, kind
	.align	11
	/* Taken only from EL1, where the kernel never runs on these tables' behalf. */
	.rept	8
	.align	7
	b	.
	.endr
	.irp	slot, 8, 9, 10, 11
	tramp_ventry	\kind, \slot, 64
	.endr
	.irp	slot, 12, 13, 14, 15
	tramp_ventry	\kind, \slot, 32
	.endr
	.endm

	.macro	tramp_exit, regsize
	/* This CPU's user-entry table from the data page's second word, then out. */
	ldr	x30, =(TRAMP_DATA_VALIAS + 8)
	ldr	x30, [x30]			// &this_cpu_vector
	mrs	x29, tpidr_el1
	ldr	x30, [x30, x29]
	msr	vbar_el1, x30
	ldr	x30, [sp, #S_LR]
	tramp_unmap_kernel x29
	.if	\regsize == 64
	mrs	x29, far_el1
	.endif
	add	sp, sp, #S_FRAME_SIZE
	eret
	dsb	nsh
	isb
	.endm

	.pushsection ".entry.tramp.text", "ax"
	.align	11
ENTRY(tramp_vectors)
	tramp_vectors_table BHB_LOOP
	tramp_vectors_table BHB_FW
	tramp_vectors_table BHB_INSN
	tramp_vectors_table BHB_NONE
END(tramp_vectors)

ENTRY(tramp_exit_native)
	tramp_exit 64
END(tramp_exit_native)

ENTRY(tramp_exit_compat)
	tramp_exit 32
END(tramp_exit_compat)
	.ltorg
	.popsection

	/* The trampoline's data: where the kernel's vectors are, and this CPU's user-entry
	 * table (a per-CPU variable). */
	.pushsection ".entry.tramp.data", "a"
	.align	3
	.quad	vectors
	.quad	this_cpu_vector
	.popsection

/* Reached from a vector slot with the interrupted x0 in TPIDRRO_EL0 and the frame-reserved
 * SP in TPIDR_EL0; SP is the top of the overflow stack. */
LOCAL_FUNC(__bad_stack)
	mrs	x0, tpidrro_el0
	sub	sp, sp, #S_FRAME_SIZE
	kernel_entry 1
	mrs	x0, tpidr_el0
	add	x0, x0, #S_FRAME_SIZE
	str	x0, [sp, #S_SP]
	mov	x0, sp
	bl	arm64_bad_stack_panic
	brk	#0x800
END(__bad_stack)

LOCAL_FUNC(el1_sync_invalid)
	inv_entry 1, BAD_SYNC
END(el1_sync_invalid)
LOCAL_FUNC(el1_irq_invalid)
	inv_entry 1, BAD_IRQ
END(el1_irq_invalid)
LOCAL_FUNC(el1_fiq_invalid)
	inv_entry 1, BAD_FIQ
END(el1_fiq_invalid)
LOCAL_FUNC(el1_error_invalid)
	inv_entry 1, BAD_ERROR
END(el1_error_invalid)
LOCAL_FUNC(el0_fiq_invalid)
	inv_entry 0, BAD_FIQ
END(el0_fiq_invalid)
LOCAL_FUNC(el0_fiq_invalid_compat)
	inv_entry 0, BAD_FIQ, 32
END(el0_fiq_invalid_compat)

/* ------------------------------------------------------------------------------------ */
LOCAL_FUNC(el1_sync)
	kernel_entry 1
	mrs	x1, esr_el1
	lsr	x24, x1, #ESR_ELx_EC_SHIFT
	cmp	x24, #ESR_ELx_EC_DABT_CUR
	b.eq	el1_abort
	cmp	x24, #ESR_ELx_EC_IABT_CUR
	b.eq	el1_abort
	cmp	x24, #ESR_ELx_EC_SYS64
	b.eq	el1_undef
	cmp	x24, #ESR_ELx_EC_PC_ALIGN
	b.eq	el1_pc
	cmp	x24, #ESR_ELx_EC_UNKNOWN
	b.eq	el1_undef
	cmp	x24, #ESR_ELx_EC_BREAKPT_CUR
	b.ge	el1_dbg
	b	el1_inv

el1_abort:
	mrs	x3, far_el1
	inherit_daif x23, x2
	untagged_addr x0, x3
	mov	x2, sp
	bl	arm64_mem_abort
	kernel_exit 1

el1_pc:
	mrs	x0, far_el1
	inherit_daif x23, x2
	mov	x2, sp
	bl	arm64_sp_pc_abort
	brk	#0x800

el1_undef:
	inherit_daif x23, x2
	mov	x0, sp
	bl	arm64_undefinstr_trap
	kernel_exit 1

el1_dbg:
	/* BRK counts as odd: odd classes are the current-EL debug events. */
	cmp	x24, #ESR_ELx_EC_BRK64
	cinc	x24, x24, eq
	tbz	x24, #0, el1_inv
	mrs	x0, far_el1
	mov	x2, sp
	bl	arm64_debug_exception
	kernel_exit 1

el1_inv:
	inherit_daif x23, x2
	mov	x0, sp
	mov	x2, x1
	mov	x1, #BAD_SYNC
	bl	arm64_bad_mode
	brk	#0x800
END(el1_sync)

LOCAL_FUNC(el1_irq)
	kernel_entry 1
	enable_da_f
	irq_handler
	ldr	x24, [tsk, #TI_PREEMPT]
	cbnz	x24, 1f
	bl	arm64_preempt_from_irq
1:	kernel_exit 1
END(el1_irq)

LOCAL_FUNC(el1_error)
	kernel_entry 1
	mrs	x1, esr_el1
	enable_dbg
	mov	x0, sp
	bl	arm64_serror
	kernel_exit 1
END(el1_error)

/* ------------------------------------------------------------------------------------ */
LOCAL_FUNC(el0_sync)
	kernel_entry 0, 64, 1
	mrs	x25, esr_el1
	lsr	x24, x25, #ESR_ELx_EC_SHIFT
	cmp	x24, #ESR_ELx_EC_SVC64
	b.eq	el0_svc
	mov	w21, #NO_SYSCALL
	str	w21, [sp, #S_SYSCALLNO]
	cmp	x24, #ESR_ELx_EC_DABT_LOW
	b.eq	el0_da
	cmp	x24, #ESR_ELx_EC_IABT_LOW
	b.eq	el0_ia
	cmp	x24, #ESR_ELx_EC_FP_ASIMD
	b.eq	el0_fpsimd_acc
	cmp	x24, #ESR_ELx_EC_SVE
	b.eq	el0_sve_acc
	cmp	x24, #ESR_ELx_EC_FP_EXC64
	b.eq	el0_fpsimd_exc
	cmp	x24, #ESR_ELx_EC_SYS64
	b.eq	el0_sys
	cmp	x24, #ESR_ELx_EC_WFx
	b.eq	el0_sys
	cmp	x24, #ESR_ELx_EC_SP_ALIGN
	b.eq	el0_sp
	cmp	x24, #ESR_ELx_EC_PC_ALIGN
	b.eq	el0_pc
	cmp	x24, #ESR_ELx_EC_UNKNOWN
	b.eq	el0_undef
	cmp	x24, #ESR_ELx_EC_BREAKPT_LOW
	b.ge	el0_dbg
	b	el0_inv
END(el0_sync)

LOCAL_FUNC(el0_sync_compat)
	kernel_entry 0, 32, 1
	mrs	x25, esr_el1
	lsr	x24, x25, #ESR_ELx_EC_SHIFT
	cmp	x24, #ESR_ELx_EC_SVC32
	b.eq	el0_svc_compat
	mov	w21, #NO_SYSCALL
	str	w21, [sp, #S_SYSCALLNO]
	cmp	x24, #ESR_ELx_EC_DABT_LOW
	b.eq	el0_da
	cmp	x24, #ESR_ELx_EC_IABT_LOW
	b.eq	el0_ia
	cmp	x24, #ESR_ELx_EC_FP_ASIMD
	b.eq	el0_fpsimd_acc
	cmp	x24, #ESR_ELx_EC_FP_EXC32
	b.eq	el0_fpsimd_exc
	cmp	x24, #ESR_ELx_EC_PC_ALIGN
	b.eq	el0_pc
	cmp	x24, #ESR_ELx_EC_UNKNOWN
	b.eq	el0_undef
	cmp	x24, #ESR_ELx_EC_CP15_32
	b.eq	el0_cp15
	cmp	x24, #ESR_ELx_EC_CP15_64
	b.eq	el0_cp15
	cmp	x24, #ESR_ELx_EC_CP14_MR
	b.eq	el0_undef
	cmp	x24, #ESR_ELx_EC_CP14_LS
	b.eq	el0_undef
	cmp	x24, #ESR_ELx_EC_CP14_64
	b.eq	el0_undef
	cmp	x24, #ESR_ELx_EC_BREAKPT_LOW
	b.ge	el0_dbg
	b	el0_inv
END(el0_sync_compat)

/* The system call in C: with system-call work, and for every 64-bit call on CPUs with SVE
 * (whose state the call discards). */
LOCAL_FUNC(el0_svc_c)
	mov	x0, sp
	bl	el0_svc_entry
	b	ret_to_user
END(el0_svc_c)

LOCAL_FUNC(el0_svc_compat_c)
	mov	x0, sp
	bl	el0_svc_compat_entry
	b	ret_to_user
END(el0_svc_compat_c)

LOCAL_FUNC(el0_da)
	mrs	x26, far_el1
	enable_daif
	untagged_addr x0, x26
	mov	x1, x25
	mov	x2, sp
	bl	arm64_mem_abort
	b	ret_to_user
END(el0_da)

LOCAL_FUNC(el0_ia)
	/* IRQs stay masked until the branch predictor has been hardened. */
	mrs	x26, far_el1
	enable_da_f
	mov	x0, x26
	mov	x1, x25
	mov	x2, sp
	bl	arm64_el0_ia_abort
	b	ret_to_user
END(el0_ia)

LOCAL_FUNC(el0_fpsimd_acc)
	enable_daif
	mov	x0, x25
	mov	x1, sp
	bl	fpsimd_access_trap
	b	ret_to_user
END(el0_fpsimd_acc)

LOCAL_FUNC(el0_sve_acc)
	enable_daif
	mov	x0, x25
	mov	x1, sp
	bl	sve_access_trap
	b	ret_to_user
END(el0_sve_acc)

LOCAL_FUNC(el0_fpsimd_exc)
	enable_daif
	mov	x0, x25
	mov	x1, sp
	bl	fpsimd_exception_trap
	b	ret_to_user
END(el0_fpsimd_exc)

LOCAL_FUNC(el0_sys)
	enable_daif
	mov	x0, x25
	mov	x1, sp
	bl	arm64_sysinstr_trap
	b	ret_to_user
END(el0_sys)

LOCAL_FUNC(el0_cp15)
	enable_daif
	mov	x0, x25
	mov	x1, sp
	bl	arm64_cp15_trap
	b	ret_to_user
END(el0_cp15)

LOCAL_FUNC(el0_sp)
	ldr	x26, [sp, #S_SP]
	b	el0_sp_pc
END(el0_sp)

LOCAL_FUNC(el0_pc)
	mrs	x26, far_el1
el0_sp_pc:
	enable_da_f
	mov	x0, x26
	mov	x1, x25
	mov	x2, sp
	bl	arm64_sp_pc_abort
	b	ret_to_user
END(el0_pc)

LOCAL_FUNC(el0_undef)
	enable_daif
	mov	x0, sp
	bl	arm64_undefinstr_trap
	b	ret_to_user
END(el0_undef)

LOCAL_FUNC(el0_dbg)
	tbnz	x24, #0, el0_inv		// a current-EL class cannot come from EL0
	mrs	x0, far_el1
	mov	x1, x25
	mov	x2, sp
	bl	arm64_debug_exception
	enable_da_f
	b	ret_to_user
END(el0_dbg)

LOCAL_FUNC(el0_inv)
	enable_daif
	mov	x0, sp
	mov	x1, #BAD_SYNC
	mov	x2, x25
	bl	arm64_bad_el0_sync
	b	ret_to_user
END(el0_inv)

LOCAL_FUNC(el0_irq)
	kernel_entry 0
el0_irq_naked:
	enable_da_f
	/* A user PC in the kernel half is the sign of an attack on the branch predictor. */
	tbz	x22, #55, 1f
	bl	arm64_el0_irq_bp_harden
1:	irq_handler
	b	ret_to_user
END(el0_irq)

LOCAL_FUNC(el0_irq_compat)
	kernel_entry 0, 32
	b	el0_irq_naked
END(el0_irq_compat)

LOCAL_FUNC(el0_error)
	kernel_entry 0
el0_error_naked:
	mrs	x25, esr_el1
	enable_dbg
	mov	x0, sp
	mov	x1, x25
	bl	arm64_serror
	enable_da_f
	b	ret_to_user
END(el0_error)

LOCAL_FUNC(el0_error_compat)
	kernel_entry 0, 32
	b	el0_error_naked
END(el0_error_compat)

/* The system call without system-call work: what el0_svc_entry and el0_svc_compat_entry do
 * for it (syscall.cpp), with no call but the handler's. The flags read at entry (x19) are
 * the call's entry flags; the ones read again with interrupts masked after the handler serve
 * both the choice of the way back and the return to user space, which follows at once.
 * Whatever needs more goes to the C entry before anything is written, so that it starts the
 * call afresh. */
	.macro	el0_svc_fast, name, nr_reg, table, size, compat
	tst	x19, #_TIF_SYSCALL_WORK
	.if	\compat
	b.ne	\name\()_c
	.else
	/* CPUs with SVE always take the C entry, which discards the task's SVE state. */
	alternative_insn "b.ne el0_svc_c", "b el0_svc_c", ARM64_SVE
	.endif
	ldr	w26, [sp, #(8 * \nr_reg)]	// the number, as unsigned 32 bits
	ldr	x0, [sp, #S_X0]
	/* orig_x0, then syscallno and the padding above it (zero) */
	stp	x0, x26, [sp, #S_ORIG_X0]
	enable_daif
	cmp	w26, #\size
	b.hs	\name\()_no_entry
	/* The mask is all ones only when the number is in the table, also under a mispredicted
	 * bound check. */
	sbc	x27, xzr, xzr
	csdb
	and	x26, x26, x27
	adr_l	x27, \table
	ldr	x16, [x27, x26, lsl #3]
	mov	x0, sp
	blr	x16
\name\()_result:
	disable_daif
	ldr	x19, [tsk, #TI_FLAGS]
	.if	\compat
	mov	w0, w0				// a 32-bit task's result has no upper half
	.endif
	str	x0, [sp, #S_X0]
	/* Bits 0 to 12 hold the return work and the system-call work (bit 6 is none of them:
	 * the slow side tells them apart). */
	tst	x19, #(_TIF_SYSCALL_WORK | _TIF_WORK_MASK | (1 << 6))
	b.ne	el0_svc_work
	tbnz	x19, #TIF_SINGLESTEP, el0_svc_trace_exit
	.endm

/* The common exit to user space. x28 holds the current task. */
ENTRY(ret_to_user)
	disable_daif
	ldr	x19, [tsk, #TI_FLAGS]
ret_to_user_flags:
	and	x2, x19, #_TIF_WORK_MASK
	cbnz	x2, work_pending
finish_ret_to_user:
	tbz	x19, #TIF_SINGLESTEP, ret_to_user_exit
	mrs	x2, mdscr_el1
	orr	x2, x2, #1
	msr	mdscr_el1, x2
	b	ret_to_user_exit
work_pending:
	mov	x0, sp
	mov	x1, x19
	bl	arm64_notify_resume
	ldr	x19, [tsk, #TI_FLAGS]
	b	finish_ret_to_user

/* After a call without system-call work at entry: x19 holds flags read with interrupts
 * masked, with some of bits 0 to 12 set. */
el0_svc_work:
	tst	x19, #_TIF_SYSCALL_WORK
	b.eq	ret_to_user_flags
el0_svc_trace_exit:
	enable_daif
	mov	x0, sp
	bl	syscall_trace_exit
	b	ret_to_user
END(ret_to_user)

LOCAL_FUNC(el0_svc_compat)
	el0_svc_fast el0_svc_compat, 7, compat_sys_call_table, __NR_compat_syscalls, 1
	b	ret_to_user_exit
el0_svc_compat_no_entry:
	mov	x0, sp
	mov	w1, w26
	bl	syscall_ni_fallback		// the ARM private calls
	b	el0_svc_compat_result
el0_svc_no_entry:
	mov	x0, #-ENOSYS
	b	el0_svc_result
END(el0_svc_compat)

/* Placed so that its way out runs straight into the exit. */
LOCAL_FUNC(el0_svc)
	el0_svc_fast el0_svc, 8, sys_call_table, __NR_syscalls, 0
END(el0_svc)

LOCAL_FUNC(ret_to_user_exit)
	kernel_exit 0
END(ret_to_user_exit)

/* The register half of a thread switch: x0 the task that stops, x1 the one that resumes.
 * Returns x0 on the resumed task's stack, at the return address it saved. */
ENTRY(cpu_switch_to)
	mov	x10, #TSK_THREAD_CPU_CONTEXT
	add	x8, x0, x10
	mov	x9, sp
	stp	x19, x20, [x8], #16
	stp	x21, x22, [x8], #16
	stp	x23, x24, [x8], #16
	stp	x25, x26, [x8], #16
	stp	x27, x28, [x8], #16
	stp	x29, x9, [x8], #16
	str	lr, [x8]
	add	x8, x1, x10
	ldp	x19, x20, [x8], #16
	ldp	x21, x22, [x8], #16
	ldp	x23, x24, [x8], #16
	ldp	x25, x26, [x8], #16
	ldp	x27, x28, [x8], #16
	ldp	x29, x9, [x8], #16
	ldr	lr, [x8]
	mov	sp, x9
	msr	sp_el0, x1
	str	x18, [x0, #TI_SCS_SP]
	ldr	x18, [x1, #TI_SCS_SP]
	str	xzr, [x1, #TI_SCS_SP]
	ret
END(cpu_switch_to)

/* A new thread's first code, reached from cpu_switch_to with x0 the task that ran before.
 * x19 is the kernel thread's function (zero for a user thread) and x20 its argument. */
ENTRY(fork_return)
	bl	schedule_tail
	cbz	x19, 1f
	mov	x0, x20
	blr	x19
1:	mrs	tsk, sp_el0
	b	ret_to_user
END(fork_return)
