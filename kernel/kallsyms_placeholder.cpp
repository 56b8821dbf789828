// PLACEHOLDER for the kernel symbol table, until kallsyms lands (that work deletes this
// file). With no table every address is unknown, and an unknown address prints as its
// hexadecimal value, which is the lookup's own answer for addresses it cannot name.
#include <ombri/kallsyms.h>
#include <ombri/sprintf.h>

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	(void)symbol_offset;
	(void)add_offset;
	return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
			    char *namebuf)
{
	(void)addr;
	(void)symbolsize;
	(void)offset;
	if (modname)
		*modname = NULL;
	namebuf[0] = 0;
	return NULL;
}
