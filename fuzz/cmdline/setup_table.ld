/* The boot-option table of the fuzzed program, laid out as the image's linker script lays
 * it out: every __setup and early_param record between __setup_start and __setup_end. */
SECTIONS
{
	.init.setup : {
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
	}
}
INSERT AFTER .data;
