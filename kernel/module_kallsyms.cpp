// Symbols of loaded modules for lookups: while a module initialises, its whole symbol table
// (in the init image) answers; afterwards the copy of its core symbols kept in the core
// image. Readers run with preemption disabled; the init copy is freed after a grace period.
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/string.h>

#include "module_internal.h"

namespace {

bool is_exported(const char *name, unsigned long value, const struct module *mod)
{
	const struct kernel_symbol *ks;
	struct module *owner = nullptr;
	ks = find_exported_symbol(name, &owner, nullptr);
	return ks && owner == mod && ks->value == value;
}

// Compiler mapping symbols and local labels are no functions of their own.
bool is_mapping_symbol(const char *str)
{
	if (str[0] == '.' && str[1] == 'L')
		return true;
	return str[0] == '$' && strchr("axtd", str[1]) && str[1] && (str[2] == 0 || str[2] == '.');
}

const char *kallsyms_symbol_name(const struct mod_kallsyms *kallsyms, unsigned int symnum)
{
	return kallsyms->strtab + kallsyms->symtab[symnum].st_name;
}

// The closest preceding named, defined, non-mapping symbol of the module for addr.
const char *find_kallsyms_symbol(struct module *mod, unsigned long addr, unsigned long *size, unsigned long *offset)
{
	struct mod_kallsyms *kallsyms = rcu_dereference(mod->kallsyms);
	unsigned long nextval, bestval;
	unsigned int i, best = 0;

	// The end of the image the address lies in bounds the last symbol.
	if (within_module_init(addr, mod))
		nextval = (unsigned long)mod->init_layout.base + mod->init_layout.text_size;
	else
		nextval = (unsigned long)mod->core_layout.base + mod->core_layout.text_size;
	bestval = 0;

	for (i = 1; i < kallsyms->num_symtab; i++) {
		const Elf64_Sym *sym = &kallsyms->symtab[i];
		unsigned long thisval = sym->st_value;
		if (sym->st_shndx == SHN_UNDEF)
			continue;
		const char *name = kallsyms_symbol_name(kallsyms, i);
		if (!*name || is_mapping_symbol(name))
			continue;
		if (thisval <= addr && thisval > bestval) {
			best = i;
			bestval = thisval;
		}
		if (thisval > addr && thisval < nextval)
			nextval = thisval;
	}
	if (!best)
		return nullptr;
	if (size)
		*size = nextval - bestval;
	if (offset)
		*offset = addr - bestval;
	return kallsyms_symbol_name(kallsyms, best);
}

unsigned long find_kallsyms_symbol_value(struct module *mod, const char *name)
{
	struct mod_kallsyms *kallsyms = rcu_dereference(mod->kallsyms);
	for (unsigned int i = 0; i < kallsyms->num_symtab; i++) {
		const Elf64_Sym *sym = &kallsyms->symtab[i];
		if (!strcmp(name, kallsyms_symbol_name(kallsyms, i)) && sym->st_shndx != SHN_UNDEF)
			return sym->st_value;
	}
	return 0;
}

} // namespace

char elf_type(const Elf64_Sym *sym, const struct load_info *info)
{
	const Elf64_Shdr *sechdrs = info->sechdrs;
	if (ELF64_ST_BIND(sym->st_info) == STB_WEAK)
		return ELF64_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	if (sym->st_shndx == SHN_ABS || (sym->st_shndx == info->index.pcpu && info->index.pcpu))
		return 'a';
	if (sym->st_shndx >= SHN_LORESERVE)
		return '?';
	const Elf64_Shdr *s = &sechdrs[sym->st_shndx];
	if (s->sh_flags & SHF_EXECINSTR)
		return 't';
	if ((s->sh_flags & SHF_ALLOC) && s->sh_type != SHT_NOBITS) {
		if (!(s->sh_flags & SHF_WRITE))
			return 'r';
		return 'd';
	}
	if (s->sh_type == SHT_NOBITS) {
		if (s->sh_flags & SHF_WRITE)
			return 'b';
		return 'r';
	}
	if (!strncmp(info->secstrings + s->sh_name, ".debug", 6))
		return 'n';
	return '?';
}

void add_kallsyms(struct module *mod, const struct load_info *info)
{
	Elf64_Shdr *symsec = &info->sechdrs[info->index.sym];
	// The descriptor sits in the init image after the string table (laid out for it).
	unsigned long at = (info->sechdrs[info->index.str].sh_entsize & ~INIT_OFFSET_MASK) +
			   info->sechdrs[info->index.str].sh_size;
	at = (at + 7) & ~7UL;
	auto *kallsyms = (struct mod_kallsyms *)((char *)mod->init_layout.base + at);
	kallsyms->symtab = (Elf64_Sym *)symsec->sh_addr;
	kallsyms->num_symtab = (unsigned int)(symsec->sh_size / sizeof(Elf64_Sym));
	kallsyms->strtab = (char *)info->sechdrs[info->index.str].sh_addr;
	kallsyms->typetab = (char *)mod->init_layout.base + info->init_typeoffs;
	for (unsigned int i = 0; i < kallsyms->num_symtab; i++)
		kallsyms->typetab[i] = elf_type(&kallsyms->symtab[i], info);

	// The core copy: symbol 0 and every named symbol of a core section.
	mod->core_kallsyms.symtab = (Elf64_Sym *)((char *)mod->core_layout.base + info->symoffs);
	mod->core_kallsyms.strtab = (char *)mod->core_layout.base + info->stroffs;
	mod->core_kallsyms.typetab = (char *)mod->core_layout.base + info->core_typeoffs;
	char *s = mod->core_kallsyms.strtab;
	unsigned int ndst = 0;
	for (unsigned int i = 0; i < kallsyms->num_symtab; i++) {
		const Elf64_Sym *src = &kallsyms->symtab[i];
		if (i == 0 || module_is_core_symbol(src, info)) {
			mod->core_kallsyms.typetab[ndst] = kallsyms->typetab[i];
			Elf64_Sym *dst = &mod->core_kallsyms.symtab[ndst++];
			*dst = *src;
			dst->st_name = (u32)(s - mod->core_kallsyms.strtab);
			size_t len = strlen(kallsyms->strtab + src->st_name) + 1;
			memcpy(s, kallsyms->strtab + src->st_name, len);
			s += len;
		}
	}
	mod->core_kallsyms.num_symtab = ndst;
	rcu_assign_pointer(mod->kallsyms, kallsyms);
}

const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
				  char *namebuf)
{
	const char *ret = nullptr;
	preempt_disable();
	struct module *mod = __module_address(addr);
	if (mod) {
		if (modname)
			*modname = mod->name;
		const char *sym = find_kallsyms_symbol(mod, addr, size, offset);
		if (sym) {
			module_copy_name(namebuf, sym, KSYM_NAME_LEN);
			ret = namebuf;
		}
	}
	preempt_enable();
	return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	int ret = -ERANGE;
	preempt_disable();
	struct module *mod = __module_address(addr);
	if (mod) {
		const char *sym = find_kallsyms_symbol(mod, addr, nullptr, nullptr);
		if (sym) {
			module_copy_name(symname, sym, KSYM_NAME_LEN);
			ret = 0;
		}
	}
	preempt_enable();
	return ret;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
			       char *name)
{
	int ret = -ERANGE;
	preempt_disable();
	struct module *mod = __module_address(addr);
	if (mod) {
		const char *sym = find_kallsyms_symbol(mod, addr, size, offset);
		if (sym) {
			if (modname)
				module_copy_name(modname, mod->name, MODULE_NAME_LEN);
			if (name)
				module_copy_name(name, sym, KSYM_NAME_LEN);
			ret = 0;
		}
	}
	preempt_enable();
	return ret;
}

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
		       int *exported)
{
	preempt_disable();
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		struct mod_kallsyms *kallsyms = rcu_dereference(mod->kallsyms);
		if (symnum < kallsyms->num_symtab) {
			const Elf64_Sym *sym = &kallsyms->symtab[symnum];
			*value = sym->st_value;
			*type = kallsyms->typetab[symnum];
			module_copy_name(name, kallsyms_symbol_name(kallsyms, symnum), KSYM_NAME_LEN);
			module_copy_name(module_name, mod->name, MODULE_NAME_LEN);
			*exported = is_exported(name, *value, mod);
			preempt_enable();
			return 0;
		}
		symnum -= kallsyms->num_symtab;
	}
	preempt_enable();
	return -ERANGE;
}

unsigned long module_kallsyms_lookup_name(const char *name)
{
	unsigned long ret = 0;
	const char *colon = strchr(name, ':');
	preempt_disable();
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (colon) {
			size_t len = (size_t)(colon - name);
			if (strlen(mod->name) != len || strncmp(mod->name, name, len))
				continue;
			ret = find_kallsyms_symbol_value(mod, colon + 1);
			break;
		}
		ret = find_kallsyms_symbol_value(mod, name);
		if (ret)
			break;
	}
	preempt_enable();
	return ret;
}

int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data)
{
	int ret = 0;
	mutex_lock(&module_mutex);
	struct module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		struct mod_kallsyms *kallsyms = mod->kallsyms;
		for (unsigned int i = 0; i < kallsyms->num_symtab; i++) {
			const Elf64_Sym *sym = &kallsyms->symtab[i];
			if (sym->st_shndx == SHN_UNDEF)
				continue;
			ret = fn(data, kallsyms_symbol_name(kallsyms, i), mod, sym->st_value);
			if (ret)
				goto out;
		}
	}
out:
	mutex_unlock(&module_mutex);
	return ret;
}
