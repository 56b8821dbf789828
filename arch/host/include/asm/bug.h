/* A BUG or WARN site on the host port: the same record in the bug table, and in place of a
 * trap a call that hands the site's address to the port's trap handler. */
#ifndef ASM_HOST_BUG_H
#define ASM_HOST_BUG_H

#ifndef __ASSEMBLY__
__BEGIN_DECLS
void host_bug_trap(unsigned long addr);
__END_DECLS

#define __BUG_FLAGS(flags) do { \
	unsigned long __bug_site; \
	__asm__ __volatile__("14470:\tlea 14470b(%%rip), %0\n\t" \
			     ".pushsection __bug_table, \"aw\"\n\t" \
			     ".balign 4\n" \
			     "14471:\t.long 14470b - 14471b\n\t" \
			     ".short " __stringify(flags) "\n\t" \
			     ".short 0\n\t" \
			     ".popsection" : "=r"(__bug_site)); \
	host_bug_trap(__bug_site); \
} while (0)
#endif

#endif
