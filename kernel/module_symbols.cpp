// Looking up exported symbols: the kernel's three tables, each sorted by name, then the
// loaded modules' (newest first). An import from a module checks its version and namespace
// and links the importer to the exporter, which then cannot go while the importer lives.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/extable.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/preempt.h>
#include <ombri/sort.h>
#include <ombri/string.h>

#include "module_internal.h"

#ifdef OMBRI_IMAGE
extern "C" const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[], __start___ksymtab_gpl[],
	__stop___ksymtab_gpl[], __start___ksymtab_gpl_future[], __stop___ksymtab_gpl_future[];
// Each export's version value, in the tables' order (the build checks there is one per export).
extern "C" const s32 __start___kcrctab[], __start___kcrctab_gpl[], __start___kcrctab_gpl_future[];

namespace {
struct symsearch kernel_table(int i)
{
	static const struct symsearch tables[] = {
		{__start___ksymtab, __stop___ksymtab, __start___kcrctab},
		{__start___ksymtab_gpl, __stop___ksymtab_gpl, __start___kcrctab_gpl},
		{__start___ksymtab_gpl_future, __stop___ksymtab_gpl_future, __start___kcrctab_gpl_future},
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

namespace {

const struct kernel_symbol *search_table(const char *name, struct symsearch t, const s32 **crc)
{
	auto *sym = (const struct kernel_symbol *)bsearch(name, t.start, (size_t)(t.stop - t.start),
							   sizeof(struct kernel_symbol), cmp_name);
	if (sym && crc)
		*crc = t.crcs ? &t.crcs[sym - t.start] : nullptr;
	return sym;
}

struct symsearch module_table(const struct module *mod, int i)
{
	switch (i) {
	case 0:
		return {mod->syms, mod->syms + mod->num_syms, mod->crcs};
	case 1:
		return {mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms, mod->gpl_crcs};
	default:
		return {mod->gpl_future_syms, mod->gpl_future_syms + mod->num_gpl_future_syms, mod->gpl_future_crcs};
	}
}

} // namespace

const struct kernel_symbol *find_module_export(const char *name, struct module **owner, const s32 **crc)
{
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		for (int i = 0; i < 3; i++) {
			struct symsearch t = module_table(mod, i);
			if (t.start == t.stop)
				continue;
			const struct kernel_symbol *sym = search_table(name, t, crc);
			if (sym) {
				if (owner)
					*owner = mod;
				return sym;
			}
		}
	}
	return nullptr;
}

const struct kernel_symbol *find_exported_symbol(const char *name, struct module **owner, const s32 **crc)
{
	for (int i = 0; i < 3; i++) {
		const struct kernel_symbol *sym = search_table(name, kernel_table(i), crc);
		if (sym) {
			if (owner)
				*owner = nullptr;
			return sym;
		}
	}
	return find_module_export(name, owner, crc);
}

namespace {

// One flag for every module: the missing-version note is printed once per boot.
bool warned_no_version;

// The importer's "__versions" entry for the name: 1 agrees, 0 refused.
int check_version(const struct load_info *info, const char *symname, struct module *mod, const s32 *crc)
{
	if (!crc)
		return 1;
	if (!info->index.vers)
		return 0;
	const Elf64_Shdr *vs = &info->sechdrs[info->index.vers];
	unsigned int num = (unsigned int)(vs->sh_size / sizeof(struct modversion_info));
	const char *base = (const char *)vs->sh_addr;
	for (unsigned int i = 0; i < num; i++) {
		struct modversion_info v;
		memcpy(&v, base + i * sizeof(v), sizeof(v));
		if (strncmp(v.name, symname, sizeof(v.name)) || strlen(symname) >= sizeof(v.name))
			continue;
		if (v.crc == (u64)(u32)*crc)
			return 1;
		pr_warn("%s: disagrees about version of symbol %s\n", info->name, symname);
		return 0;
	}
	if (!warned_no_version) {
		warned_no_version = true;
		pr_warn("%s: no symbol version for %s\n", info->name, symname);
	}
	(void)mod;
	return 1;
}

bool imports_namespace(const struct load_info *info, const char *ns)
{
	const Elf64_Shdr *s = &info->sechdrs[info->index.info];
	if (!info->index.info)
		return false;
	const char *p = (const char *)s->sh_addr, *end = p + s->sh_size;
	size_t nslen = strlen(ns);
	while (p < end) {
		size_t len = strnlen(p, (size_t)(end - p));
		if (len == (size_t)(end - p))
			break;
		if (len == 10 + nslen && !strncmp(p, "import_ns=", 10) && !strcmp(p + 10, ns))
			return true;
		p += len + 1;
	}
	return false;
}

// A's first use of B: a reference on B, kept until A goes, and a link each way.
int add_module_usage(struct module *a, struct module *b)
{
	auto *use = (struct module_use *)kmalloc(sizeof(struct module_use), GFP_ATOMIC);
	if (!use)
		return -ENOMEM;
	use->source = a;
	use->target = b;
	list_add(&use->source_list, &b->source_list);
	list_add(&use->target_list, &a->target_list);
	return 0;
}

int ref_module(struct module *a, struct module *b)
{
	if (!b || module_uses(a, b))
		return 0;
	if (b->state == MODULE_STATE_COMING)
		return -EBUSY;
	if (b->state != MODULE_STATE_LIVE || !atomic_inc_not_zero(&b->refcnt))
		return -ENOENT;
	int err = add_module_usage(a, b);
	if (err) {
		module_put(b);
		return err;
	}
	return 0;
}

} // namespace

bool module_uses(struct module *a, struct module *b)
{
	struct module_use *use;
	list_for_each_entry(use, &b->source_list, source_list)
		if (use->source == a)
			return true;
	return false;
}

void module_unload_free(struct module *mod)
{
	mutex_lock(&module_mutex);
	struct module_use *use, *tmp;
	list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
		struct module *target = use->target;
		list_del(&use->source_list);
		list_del(&use->target_list);
		kfree(use);
		module_put(target);
	}
	mutex_unlock(&module_mutex);
}

int check_modstruct_version(const struct load_info *info, struct module *mod)
{
	// This kernel's record layout has a version value of its own: every module must agree.
	const s32 crc = (s32)module_layout_crc;
	if (!info->index.vers) {
		pr_warn("%s: no symbol version for module_layout, refusing\n", info->name);
		return -ENOEXEC;
	}
	return check_version(info, "module_layout", mod, &crc) ? 0 : -ENOEXEC;
}

const struct kernel_symbol *resolve_symbol(struct module *mod, const struct load_info *info, const char *name,
					   char *ownername)
{
	struct module *owner = nullptr;
	const s32 *crc = nullptr;
	const struct kernel_symbol *sym;
	int err;

	mutex_lock(&module_mutex);
	sym = find_exported_symbol(name, &owner, &crc);
	if (!sym)
		goto unlock;
	if (!check_version(info, name, mod, crc)) {
		sym = (const struct kernel_symbol *)ERR_PTR(-EINVAL);
		goto getname;
	}
	if (sym->namespace_ && !imports_namespace(info, sym->namespace_)) {
		pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name, name,
		       sym->namespace_);
		sym = (const struct kernel_symbol *)ERR_PTR(-EINVAL);
		goto getname;
	}
	err = ref_module(mod, owner);
	if (err)
		sym = (const struct kernel_symbol *)ERR_PTR(err);
getname:
	module_copy_name(ownername, module_name(owner), MODULE_NAME_LEN);
unlock:
	mutex_unlock(&module_mutex);
	return sym;
}

int verify_exported_symbols(struct module *mod)
{
	for (int i = 0; i < 3; i++) {
		struct symsearch t = module_table(mod, i);
		for (const struct kernel_symbol *s = t.start; s < t.stop; s++) {
			struct module *owner = nullptr;
			const struct kernel_symbol *other = find_exported_symbol(s->name, &owner, nullptr);
			if (other && other != s) {
				pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, s->name,
				       module_name(owner));
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

void *__symbol_get(const char *name)
{
	struct module *owner;
	preempt_disable();
	const struct kernel_symbol *sym = find_exported_symbol(name, &owner, nullptr);
	// An owner still in its init function is not handed out yet.
	if (sym && ((owner && owner->state == MODULE_STATE_COMING) || !try_module_get(owner)))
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

void symbol_put_addr(void *addr)
{
	unsigned long a = (unsigned long)addr;
	if (core_kernel_text(a))
		return;
	preempt_disable();
	struct module *mod = __module_address(a);
	// Only an address __symbol_get handed out may be put.
	BUG_ON(!mod);
	module_put(mod);
	preempt_enable();
}
