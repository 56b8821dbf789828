/* Test programs run from fixed addresses: code from 0x400000; results and stack live in the
 * page the starter maps after the code, so a program keeps no writable data of its own. */
ENTRY(_start)
SECTIONS
{
	. = 0x400000;
	.text : { *(.text.start) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.* .bss .bss.* COMMON) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
ASSERT(SIZEOF(.data) == 0, "a test program keeps no writable data");
