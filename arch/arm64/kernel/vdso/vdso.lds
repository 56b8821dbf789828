/* The 64-bit vDSO: one page of position-independent code with its dynamic symbols, loaded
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
	.rela.dyn	: { *(.rela .rela.*) }

	/DISCARD/	: { *(.note.GNU-stack .comment .eh_frame .eh_frame_hdr .data .data.* .bss .bss.* .ARM.exidx* .ARM.extab*) }
}

PHDRS
{
	text		PT_LOAD		FLAGS(5) FILEHDR PHDRS;
	dynamic		PT_DYNAMIC	FLAGS(4);
}

VERSION
{
	OMBRI_2.6.39 {
	global:
		__kernel_rt_sigreturn;
		__kernel_gettimeofday;
		__kernel_clock_gettime;
		__kernel_clock_getres;
		__kernel_time;
	local: *;
	};
}
