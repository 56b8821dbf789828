// Looking up exported symbols: the kernel's three tables, each sorted by name, then the
// loaded modules' (none can be loaded yet).
#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/module.h>
#include <ombri/preempt.h>
#include <ombri/sort.h>
#include <ombri/string.h>

#ifdef OMBRI_IMAGE
extern "C" const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[], __start___ksymtab_gpl[],
	__stop___ksymtab_gpl[], __start___ksymtab_gpl_future[], __stop___ksymtab_gpl_future[];

namespace {
struct symsearch kernel_table(int i)
{
	static const struct symsearch tables[] = {
		{__start___ksymtab, __stop___ksymtab, nullptr},
		{__start___ksymtab_gpl, __stop___ksymtab_gpl, nullptr},
		{__start___ksymtab_gpl_future, __stop___ksymtab_gpl_future, nullptr},
	};
	return tables[i];
}
} // namespace
#else
struct symsearch host_ksymtabs[3];

namespace {
struct symsearch kernel_table(int i) { return host_ksymtabs[i]; }
} // namespace
#endif

namespace {

int cmp_name(const void *name, const void *sym) { return strcmp((const char *)name, ((const struct kernel_symbol *)sym)->name); }

} // namespace

const struct kernel_symbol *find_exported_symbol(const char *name, struct module **owner, const s32 **crc)
{
	for (int i = 0; i < 3; i++) {
		struct symsearch t = kernel_table(i);
		auto *sym = (const struct kernel_symbol *)bsearch(name, t.start, (size_t)(t.stop - t.start),
								   sizeof(struct kernel_symbol), cmp_name);
		if (sym) {
			if (owner)
				*owner = nullptr;
			if (crc)
				*crc = t.crcs ? &t.crcs[sym - t.start] : nullptr;
			return sym;
		}
	}
	return nullptr;
}

void *__symbol_get(const char *name)
{
	struct module *owner;
	preempt_disable();
	const struct kernel_symbol *sym = find_exported_symbol(name, &owner, nullptr);
	if (sym && !try_module_get(owner))
		sym = nullptr;
	preempt_enable();
	return sym ? (void *)sym->value : nullptr;
}

void __symbol_put(const char *name)
{
	struct module *owner;
	preempt_disable();
	const struct kernel_symbol *sym = find_exported_symbol(name, &owner, nullptr);
	// Only a name that __symbol_get found may be put.
	BUG_ON(!sym);
	module_put(owner);
	preempt_enable();
}
