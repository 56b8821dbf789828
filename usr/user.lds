/* Test programs run from fixed addresses: code from 0x400000, read-only data from the next
 * page (a segment of its own, so its mapping never takes the code's execute right away).
 * Results live in a page the test hands over, so a program keeps no writable data. */
ENTRY(_start)
SECTIONS
{
	. = 0x400000;
	.text : { *(.text.start) *(.text .text.*) }
	.rodata : ALIGN(4096) { *(.rodata .rodata.*) }
	.data : { *(.data .data.* .bss .bss.* COMMON) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
ASSERT(SIZEOF(.data) == 0, "a test program keeps no writable data");
ASSERT(. <= 0x404000, "a test program fits the four pages below its results area");
