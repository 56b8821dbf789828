/* The 32-bit vDSO: one page of position-independent code with its dynamic symbols, loaded
 * as is (no relocations) just above the data page. */
SECTIONS
{
	PROVIDE_HIDDEN(_vdso_data = . - 4096);
	. = SIZEOF_HEADERS;

	.hash		: { *(.hash) }			:text
	.gnu.hash	: { *(.gnu.hash) }
	.dynsym		: { *(.dynsym) }
	.dynstr		: { *(.dynstr) }
	.gnu.version	: { *(.gnu.version) }
	.gnu.version_d	: { *(.gnu.version_d) }
	.gnu.version_r	: { *(.gnu.version_r) }
	.dynamic	: { *(.dynamic) }		:text	:dynamic
	.rodata		: { *(.rodata .rodata.*) }	:text
	.text		: { *(.text .text.*) }
	.got		: { *(.got .got.plt) }
	.rel.dyn	: { *(.rel .rel.*) }

	/DISCARD/	: { *(.note.GNU-stack .comment .eh_frame .eh_frame_hdr .data .data.* .bss .bss.* .ARM.exidx* .ARM.extab*) }
}

PHDRS
{
	text		PT_LOAD		FLAGS(5) FILEHDR PHDRS;
	dynamic		PT_DYNAMIC	FLAGS(4);
}

VERSION
{
	OMBRI_2.6 {
	global:
		__vdso_clock_gettime;
		__vdso_clock_gettime64;
		__vdso_gettimeofday;
		__vdso_clock_getres;
		__vdso_time;
		__kernel_sigreturn_arm;
		__kernel_sigreturn_thumb;
		__kernel_rt_sigreturn_arm;
		__kernel_rt_sigreturn_thumb;
	local: *;
	};
}
