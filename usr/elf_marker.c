/* The good program of the loader's bad-executable table (tools/elf_fixtures.py makes one
 * mutation of it per row): its exit status is the first letter of a text in its read-only
 * data, so a row that maps a changed copy of that page over the original shows which of the
 * two the program saw. */
#include "lib/user.h"

static const char elf_marker_text[] = "Overlap marker";

/* With a mode, the mode is an address: the bytes from there to the end of its page must be
 * zeros (the loader clears what the file holds past a segment's data); 'X' when one is not. */
int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	results[0] = 1;
	for (unsigned long a = mode; a && (a & 4095); a++)
		if (*(volatile const unsigned char *)a)
			return 'X';
	return *(volatile const char *)elf_marker_text;
}
