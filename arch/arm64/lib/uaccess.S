// Copies to and from user memory. On CPUs with UAO the user side uses the unprivileged forms
// (ldtr, sttr), which check each access as user space would make it, and act as privileged
// ones under the kernel's address limit; a CPU without UAO would refuse its own memory to
// them, so it copies with plain loads and stores, which the user-access window (TTBR0
// switching, or PAN lifted) confines. Every user access has an exception-table entry, so a
// fault resumes at the routine's fixup, which returns the number of bytes not done. Words go first while 8 or more bytes remain; a faulting word
// falls back to bytes, so the count returned is exact to the byte.
// The callers open the user-access window around the call.
#include <asm/alternative.h>
#include <asm/assembler.h>
#include <asm/extable.h>

	.macro	user_ldst, priv, unpriv, reg, addr
	alternative_insn "\priv \reg, [\addr]", "\unpriv \reg, [\addr]", ARM64_HAS_UAO
	.endm

// x0 destination, x1 source, x2 count; returns x0 = bytes not copied.
ENTRY(__arch_copy_from_user)
	cmp	x2, #8
	b.lo	2f
1:	user_ldst ldr, ldtr, x3, x1
	str	x3, [x0], #8
	add	x1, x1, #8
	sub	x2, x2, #8
	cmp	x2, #8
	b.hs	1b
2:	cbz	x2, 4f
3:	user_ldst ldrb, ldtrb, w3, x1
	strb	w3, [x0], #1
	add	x1, x1, #1
	subs	x2, x2, #1
	b.ne	3b
4:	mov	x0, #0
	ret
	// A faulting word: finish byte by byte to find the exact end.
9:	cbnz	x2, 3b
10:	mov	x0, x2
	ret
	_asm_extable 1b, 9b
	_asm_extable 3b, 10b
END(__arch_copy_from_user)

ENTRY(__arch_copy_to_user)
	cmp	x2, #8
	b.lo	2f
1:	ldr	x3, [x1], #8
5:	user_ldst str, sttr, x3, x0
	add	x0, x0, #8
	sub	x2, x2, #8
	cmp	x2, #8
	b.hs	1b
2:	cbz	x2, 4f
3:	ldrb	w3, [x1], #1
6:	user_ldst strb, sttrb, w3, x0
	add	x0, x0, #1
	subs	x2, x2, #1
	b.ne	3b
4:	mov	x0, #0
	ret
	// The word was read already: step the source back before the byte loop.
9:	sub	x1, x1, #8
	b	3b
10:	mov	x0, x2
	ret
	_asm_extable 5b, 9b
	_asm_extable 6b, 10b
END(__arch_copy_to_user)

// x0 destination, x1 count; returns x0 = bytes not cleared.
ENTRY(__arch_clear_user)
	mov	x2, x1
	cmp	x2, #8
	b.lo	2f
1:	user_ldst str, sttr, xzr, x0
	add	x0, x0, #8
	sub	x2, x2, #8
	cmp	x2, #8
	b.hs	1b
2:	cbz	x2, 4f
3:	user_ldst strb, sttrb, wzr, x0
	add	x0, x0, #1
	subs	x2, x2, #1
	b.ne	3b
4:	mov	x0, #0
	ret
9:	cbnz	x2, 3b
10:	mov	x0, x2
	ret
	_asm_extable 1b, 9b
	_asm_extable 3b, 10b
END(__arch_clear_user)
