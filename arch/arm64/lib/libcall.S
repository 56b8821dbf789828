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

// The frame keeps x0 to x8 across libcall_enter: eight argument registers and the
// indirect-result register, which a function returning a large structure reads.
.macro LIBCALL name, target
ENTRY(libcall_\name)
	stp	x29, x30, [sp, #-96]!
	mov	x29, sp
	str	x18, [sp, #16]
	stp	x0, x1, [sp, #24]
	stp	x2, x3, [sp, #40]
	stp	x4, x5, [sp, #56]
	stp	x6, x7, [sp, #72]
	str	x8, [sp, #88]
	bl	libcall_enter
	ldp	x0, x1, [sp, #24]
	ldp	x2, x3, [sp, #40]
	ldp	x4, x5, [sp, #56]
	ldp	x6, x7, [sp, #72]
	ldr	x8, [sp, #88]
	bl	\target
	ldr	x18, [sp, #16]
	str	x0, [sp, #24]
	bl	libcall_exit
	ldr	x0, [sp, #24]
	ldp	x29, x30, [sp], #96
	ret
END(libcall_\name)
.endm

// LZO's start-up check takes ten arguments: the last two travel on the stack, so this
// trampoline copies them below its own frame for the library to find at its sp.
ENTRY(libcall___lzo_init_v2)
	stp	x29, x30, [sp, #-112]!
	mov	x29, sp
	str	x18, [sp, #16]
	stp	x0, x1, [sp, #24]
	stp	x2, x3, [sp, #40]
	stp	x4, x5, [sp, #56]
	stp	x6, x7, [sp, #72]
	ldp	x9, x10, [sp, #112]
	stp	x9, x10, [sp, #96]
	bl	libcall_enter
	ldp	x0, x1, [sp, #24]
	ldp	x2, x3, [sp, #40]
	ldp	x4, x5, [sp, #56]
	ldp	x6, x7, [sp, #72]
	ldp	x9, x10, [sp, #96]
	stp	x9, x10, [sp, #-16]!
	bl	__lzo_init_v2
	add	sp, sp, #16
	ldr	x18, [sp, #16]
	str	x0, [sp, #24]
	bl	libcall_exit
	ldr	x0, [sp, #24]
	ldp	x29, x30, [sp], #112
	ret
END(libcall___lzo_init_v2)

	.text
	LIBCALL	inflateInit2_, inflateInit2_
	LIBCALL	inflate, inflate
	LIBCALL	inflateReset, inflateReset
	LIBCALL	inflateEnd, inflateEnd
	// The kernel's own LZ4_decompress_safe is the adapter: the library's copy is renamed.
	LIBCALL	LZ4_decompress_safe, __lib_LZ4_decompress_safe
	LIBCALL	LZ4_decompress_safe_partial, __lib_LZ4_decompress_safe_partial
	LIBCALL	deflateInit2_, deflateInit2_
	LIBCALL	deflate, deflate
	LIBCALL	deflateReset, deflateReset
	LIBCALL	deflateEnd, deflateEnd
	LIBCALL	deflateBound, deflateBound
	LIBCALL	LZ4_compress_fast_extState, __lib_LZ4_compress_fast_extState
	LIBCALL	ZSTD_getCParams, ZSTD_getCParams
	LIBCALL	ZSTD_estimateCCtxSize_usingCParams, ZSTD_estimateCCtxSize_usingCParams
	LIBCALL	ZSTD_estimateDCtxSize, ZSTD_estimateDCtxSize
	LIBCALL	ZSTD_initStaticCCtx, ZSTD_initStaticCCtx
	LIBCALL	ZSTD_initStaticDCtx, ZSTD_initStaticDCtx
	LIBCALL	ZSTD_compress_advanced, ZSTD_compress_advanced
	LIBCALL	ZSTD_decompressDCtx, ZSTD_decompressDCtx
	LIBCALL	lzo1x_1_compress, lzo1x_1_compress
	LIBCALL	lzo1x_decompress_safe, lzo1x_decompress_safe
