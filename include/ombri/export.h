/* Exported symbols: what loadable modules may link against. Each export is a record in a
 * section of its own named after the symbol, which the image's linker script gathers sorted
 * by name (and keeps from --gc-sections): lookups search the tables by binary search.
 * Each export also leaves a typedef of its symbol's type, never used by code: the build
 * reads it from the object's debugging information and makes the export's version value
 * from it (tools/symbol_versions.py, docs/modules.md). */
#ifndef OMBRI_EXPORT_H
#define OMBRI_EXPORT_H

#include <ombri/compiler.h>
#include <ombri/types.h>

struct kernel_symbol {
	unsigned long value;
	const char *name;
	const char *namespace_;
};
static_assert(sizeof(struct kernel_symbol) == 24, "export records are 24 bytes");

#define ___EXPORT_SYMBOL(sym, sec, ns) \
	typedef __typeof__(sym) __kcrc_type_##sym; \
	static const char __kstrtab_##sym[] __section("__ksymtab_strings") = #sym; \
	static const struct kernel_symbol __ksymtab_##sym __used __section("___ksymtab" sec "+" #sym) __aligned(8) = { \
		(unsigned long)&sym, __kstrtab_##sym, ns}

#define EXPORT_SYMBOL(sym) ___EXPORT_SYMBOL(sym, "", nullptr)
#define EXPORT_SYMBOL_GPL(sym) ___EXPORT_SYMBOL(sym, "_gpl", nullptr)
#define EXPORT_SYMBOL_NS(sym, ns) ___EXPORT_SYMBOL(sym, "", #ns)
#define EXPORT_SYMBOL_NS_GPL(sym, ns) ___EXPORT_SYMBOL(sym, "_gpl", #ns)

struct module;

/* One export table of the kernel or a module, with its CRCs (none: no versions). */
struct symsearch {
	const struct kernel_symbol *start, *stop;
	const s32 *crcs;
};

__BEGIN_DECLS
#ifndef OMBRI_IMAGE
/* The host build has no sorted tables of its own: a test points the kernel's three at its own. */
extern struct symsearch host_ksymtabs[3];
#endif
/* The export of that name (kernel first, then modules), its owner (NULL: the kernel) and
 * CRC (NULL: none); NULL when nobody exports it. */
const struct kernel_symbol *find_exported_symbol(const char *name, struct module **owner, const s32 **crc);
/* The export's address, with a reference on its owner; NULL when there is none. */
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
/* Drops the reference __symbol_get took for the export at addr (none for the kernel's own). */
void symbol_put_addr(void *addr);
__END_DECLS

#endif
