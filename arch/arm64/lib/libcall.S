// Trampolines into the libraries that were built for user space.
//
// They use x18 as an ordinary temporary; the kernel keeps the shadow call stack pointer
// there. Each trampoline saves x18 in its frame, calls the library and puts x18 back. An
// interrupt taken inside the library would run the kernel's handlers on the library's x18,
// so interrupts stay masked for the call (x9 is a scratch register the callee may clobber
// anyway). Only functions whose arguments all travel in registers are called this way.
#include <asm/assembler.h>

.macro LIBCALL name, target
ENTRY(libcall_\name)
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	str	x18, [sp, #16]
	mrs	x9, daif
	str	x9, [sp, #24]
	msr	daifset, #2
	bl	\target
	ldr	x18, [sp, #16]
	ldr	x9, [sp, #24]
	msr	daif, x9
	ldp	x29, x30, [sp], #32
	ret
END(libcall_\name)
.endm

	.text
	LIBCALL	inflateInit2_, inflateInit2_
	LIBCALL	inflate, inflate
	LIBCALL	inflateReset, inflateReset
	LIBCALL	inflateEnd, inflateEnd
	// The kernel's own LZ4_decompress_safe is the adapter: the library's copy is renamed.
	LIBCALL	LZ4_decompress_safe, __lib_LZ4_decompress_safe
