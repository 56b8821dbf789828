// Trampolines into the libraries that were built for user space.
//
// They use x18 as an ordinary temporary; the kernel keeps the shadow call stack pointer
// there. Each trampoline saves x18 in its frame, calls the library and puts x18 back. Only
// functions whose arguments all travel in registers are called this way.
//
// While the library runs, x18 holds whatever the library left there, so nothing of the
// kernel's may run on this task with that value: an interrupt switches to the CPU's own
// shadow call stack (the entry code does that), and preemption is held off for the call so
// that the return from an interrupt cannot schedule with the library's x18 in place.
#include <asm/assembler.h>

.macro LIBCALL name, target
ENTRY(libcall_\name)
	stp	x29, x30, [sp, #-80]!
	mov	x29, sp
	str	x18, [sp, #16]
	stp	x0, x1, [sp, #24]
	stp	x2, x3, [sp, #40]
	stp	x4, x5, [sp, #56]
	bl	libcall_enter
	ldp	x0, x1, [sp, #24]
	ldp	x2, x3, [sp, #40]
	ldp	x4, x5, [sp, #56]
	bl	\target
	ldr	x18, [sp, #16]
	str	x0, [sp, #24]
	bl	libcall_exit
	ldr	x0, [sp, #24]
	ldp	x29, x30, [sp], #80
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
