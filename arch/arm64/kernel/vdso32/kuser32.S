// The fixed-address routines of 32-bit processes: 160 bytes that end the vectors page at
// 0xffff0000, so they sit at 0xffff0f60..0xffff0fff in every 32-bit process. Programs call
// them by address, so each keeps its offset; the last word counts the routines.
	.syntax	unified
	.arm
	.text

kuser_start:
// 0xffff0f60: 64-bit compare-and-exchange. r0 = &old, r1 = &new, r2 = the location.
// Returns r0 = 0 with C set when the location held old (now new), else non-zero, C clear.
kuser_cmpxchg64:
	push	{r4, r5, r6, r7}
	ldrd	r4, r5, [r0]
	ldrd	r6, r7, [r1]
	dmb	ish
1:	ldrexd	r0, r1, [r2]
	eors	r3, r0, r4
	eorseq	r3, r1, r5		// r3 = 0 only when both halves match
	strexdeq r3, r6, r7, [r2]	// then r3 = 1 if the exclusive store lost
	teqeq	r3, #1
	beq	1b
	dmb	ish
	rsbs	r0, r3, #0
	pop	{r4, r5, r6, r7}
	bx	lr

	.org	kuser_start + 0x40
// 0xffff0fa0: a full memory barrier.
kuser_memory_barrier:
	dmb	ish
	bx	lr

	.org	kuser_start + 0x60
// 0xffff0fc0: 32-bit compare-and-exchange. r0 = old, r1 = new, r2 = the location; the
// answer as for the 64-bit form. It ends through the barrier routine, which keeps flags.
kuser_cmpxchg:
	dmb	ish
1:	ldrex	r3, [r2]
	subs	r3, r3, r0
	strexeq	r3, r1, [r2]
	teqeq	r3, #1
	beq	1b
	rsbs	r0, r3, #0
	b	kuser_memory_barrier

	.org	kuser_start + 0x80
// 0xffff0fe0: the thread pointer that set_tls (0x0f0005) stored, from TPIDRURO.
kuser_get_tls:
	mrc	p15, 0, r0, c13, c0, 3
	bx	lr

	.org	kuser_start + 0x9c
// 0xffff0ffc: the number of routines.
	.word	5
