/* As user.lds, for a program that carries its build-id note: the note sits in the first
 * page, after the headers, where a reader of the file's first page finds it; the code
 * starts on the next page. */
ENTRY(_start)
SECTIONS
{
	. = 0x400000 + SIZEOF_HEADERS;
	.note.gnu.build-id : { *(.note.gnu.build-id) }
	.text : ALIGN(4096) { *(.text.start) *(.text .text.*) }
	.rodata : ALIGN(4096) { *(.rodata .rodata.*) }
	.data : { *(.data .data.* .bss .bss.* COMMON) }
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note.GNU-stack) }
}
ASSERT(SIZEOF(.data) == 0, "a test program keeps no writable data");
ASSERT(. <= 0x404000, "a test program fits the four pages below its results area");
