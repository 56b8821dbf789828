/* The good program of the loader's bad-executable table (tools/elf_fixtures.py makes one
 * mutation of it per row): its exit status is the first letter of a text in its read-only
 * data, so a row that maps a changed copy of that page over the original shows which of the
 * two the program saw. */
#include "lib/user.h"

static const char elf_marker_text[] = "Overlap marker";

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	results[0] = 1;
	return *(volatile const char *)elf_marker_text;
}
