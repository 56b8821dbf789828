// Branch veneers of loadable modules. A module may land too far from the kernel for a
// 26-bit branch, so calls that leave their section may need a PLT entry; the loader sizes
// two sections for them (core and init) before layout, from the relocations that could
// need one. On CPUs with erratum 843419 the same sections hold veneers for ADRP
// instructions that land on the last two words of a 4 KiB page.
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/module.h>
#include <ombri/bug.h>
#include <ombri/byteorder.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/moduleloader.h>
#include <ombri/printk.h>
#include <ombri/sort.h>
#include <ombri/string.h>

namespace {

// 4 KiB of entries: with the erratum, one slot a page may have to be skipped.
constexpr unsigned int kEntriesPerPage = 4096 / sizeof(struct plt_entry);

bool erratum_843419(void) { return cpus_have_const_cap(ARM64_WORKAROUND_843419); }

u32 plt_br_word(void)
{
	// The same for every entry: worked out once.
	static u32 br;
	if (!br)
		br = aarch64_insn_gen_branch_reg(AARCH64_INSN_REG_16, AARCH64_INSN_BRANCH_NOLINK);
	return br;
}

struct plt_entry get_plt_entry(u64 dst, const void *pc)
{
	struct plt_entry e;
	e.adrp = cpu_to_le32(aarch64_insn_gen_adr((unsigned long)pc, dst, AARCH64_INSN_REG_16, AARCH64_INSN_ADR_TYPE_ADRP));
	e.add = cpu_to_le32(aarch64_insn_gen_add_sub_imm(AARCH64_INSN_REG_16, AARCH64_INSN_REG_16, (int)(dst & 0xfff),
							  AARCH64_INSN_VARIANT_64BIT, AARCH64_INSN_ADSB_ADD));
	e.br = cpu_to_le32(plt_br_word());
	return e;
}

// The page an entry's ADRP, placed at where, reaches.
u64 adrp_target_page(const struct plt_entry *e, const void *where)
{
	u64 page = (u64)where & ~0xfffUL;
	return page + (u64)(s64)aarch64_insn_adrp_get_offset(le32_to_cpu(e->adrp));
}

// Whether entry a, to be placed at where_a, reaches what entry b at where_b reaches.
bool plt_entries_equal(const struct plt_entry *a, const void *where_a, const struct plt_entry *b, const void *where_b)
{
	if (a->add != b->add || a->br != b->br)
		return false;
	if (((u64)where_a & ~0xfffUL) == ((u64)where_b & ~0xfffUL))
		return a->adrp == b->adrp;
	return adrp_target_page(a, where_a) == adrp_target_page(b, where_b);
}

struct mod_plt_sec *plt_section_for(struct module *mod, void *loc)
{
	return within_module_init((unsigned long)loc, mod) ? &mod->arch.init : &mod->arch.core;
}

// The first slot at or after i that an entry may start in.
int usable_slot(struct plt_entry *plt, int i)
{
	if (erratum_843419() && is_forbidden_offset_for_adrp(&plt[i].adrp))
		return i + 1;
	return i;
}

// The symbols of the object being loaded: an index past the table (a bad object) names
// none, which the relocator refuses later.
struct symtab {
	const Elf64_Sym *syms;
	u64 num;
	bool defined_in(u64 idx, unsigned int shndx) const { return idx < num && syms[idx].st_shndx == shndx; }
};

bool needs_plt(const Elf64_Rela *r, const struct symtab &st, unsigned int dstidx)
{
	u32 type = (u32)ELF64_R_TYPE(r->r_info);
	if (type != R_AARCH64_JUMP26 && type != R_AARCH64_CALL26)
		return false;
	return !st.defined_in(ELF64_R_SYM(r->r_info), dstidx);
}

int cmp_rela(const void *a, const void *b)
{
	const Elf64_Rela *x = (const Elf64_Rela *)a, *y = (const Elf64_Rela *)b;
	u32 tx = (u32)ELF64_R_TYPE(x->r_info), ty = (u32)ELF64_R_TYPE(y->r_info);
	if (tx != ty)
		return tx < ty ? -1 : 1;
	u64 sx = ELF64_R_SYM(x->r_info), sy = ELF64_R_SYM(y->r_info);
	if (sx != sy)
		return sx < sy ? -1 : 1;
	if (x->r_addend != y->r_addend)
		return x->r_addend < y->r_addend ? -1 : 1;
	return 0;
}

void swap_rela(void *a, void *b, int)
{
	Elf64_Rela t = *(Elf64_Rela *)a;
	*(Elf64_Rela *)a = *(Elf64_Rela *)b;
	*(Elf64_Rela *)b = t;
}

bool duplicate_rel(const Elf64_Rela *rela, unsigned int num)
{
	// Sorted, so an equal entry can only be the previous one.
	return num > 0 && cmp_rela(rela + num, rela + num - 1) == 0;
}

unsigned int count_plts(const struct symtab &st, const Elf64_Rela *rela, unsigned int num, unsigned int dstidx,
			Elf64_Shdr *dstsec)
{
	unsigned int ret = 0;
	for (unsigned int i = 0; i < num; i++) {
		switch ((u32)ELF64_R_TYPE(rela[i].r_info)) {
		case R_AARCH64_JUMP26:
		case R_AARCH64_CALL26:
			// Calls within the section are always in reach; calls to the same target with
			// no addend share one entry.
			if (st.defined_in(ELF64_R_SYM(rela[i].r_info), dstidx))
				break;
			if (rela[i].r_addend != 0 || !duplicate_rel(rela, i))
				ret++;
			break;
		case R_AARCH64_ADR_PREL_PG_HI21_NC:
		case R_AARCH64_ADR_PREL_PG_HI21: {
			if (!erratum_843419())
				break;
			// The section's alignment fixes the instruction's low address bits up to the
			// first zero bit of its offset from bit 3: aligned that far, it cannot land on
			// a forbidden offset. Offsets whose bits 3 to 11 are all ones need a veneer.
			u64 min_align = 2ULL << __builtin_ctzll(~(rela[i].r_offset | 0x7));
			if (min_align > 4096)
				ret++;
			else
				dstsec->sh_addralign = max_t(u64, dstsec->sh_addralign, min_align);
			break;
		}
		}
	}
	if (erratum_843419())
		ret += DIV_ROUND_UP(ret, kEntriesPerPage);
	return ret;
}

// Puts the relocations that may need a PLT first, and returns how many there are.
unsigned int partition_branch_plt_relas(const struct symtab &st, Elf64_Rela *rela, unsigned int numrels,
					unsigned int dstidx)
{
	if (numrels < 2)
		return 0;
	unsigned int i = 0, j = numrels - 1;
	while (i < j) {
		if (needs_plt(&rela[i], st, dstidx))
			i++;
		else if (needs_plt(&rela[j], st, dstidx))
			swap_rela(&rela[i], &rela[j], 0);
		else
			j--;
	}
	return i;
}

} // namespace

u64 module_emit_plt_entry(struct module *mod, Elf64_Shdr *sechdrs, void *loc, const Elf64_Rela *rela, Elf64_Sym *sym)
{
	struct mod_plt_sec *pltsec = plt_section_for(mod, loc);
	struct plt_entry *plt = (struct plt_entry *)sechdrs[pltsec->plt_shndx].sh_addr;
	int i = pltsec->plt_num_entries;
	int j = i - 1;
	u64 val = sym->st_value + (u64)rela->r_addend;

	i = usable_slot(plt, i);
	// Worked out before anything is written: a full section must stay untouched past its end.
	struct plt_entry e = get_plt_entry(val, &plt[i]);
	if (j >= 0 && plt_entries_equal(&e, &plt[i], &plt[j], &plt[j]))
		return (u64)&plt[j];
	if (i >= pltsec->plt_max_entries) {
		WARN_ON(1);
		return 0;
	}
	plt[i] = e;
	pltsec->plt_num_entries = i + 1;
	return (u64)&plt[i];
}

u64 module_emit_veneer_for_adrp(struct module *mod, Elf64_Shdr *sechdrs, void *loc, u64 val)
{
	struct mod_plt_sec *pltsec = plt_section_for(mod, loc);
	struct plt_entry *plt = (struct plt_entry *)sechdrs[pltsec->plt_shndx].sh_addr;
	// A skipped slot counts against the section too: the room is checked once both are taken.
	int i = usable_slot(plt, pltsec->plt_num_entries);
	if (i >= pltsec->plt_max_entries) {
		WARN_ON(1);
		return 0;
	}
	pltsec->plt_num_entries = i + 1;
	auto rd = (enum aarch64_insn_register)aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, le32_to_cpu(*(__le32 *)loc));
	plt[i].adrp = cpu_to_le32(aarch64_insn_gen_adr((unsigned long)&plt[i].adrp, val, rd, AARCH64_INSN_ADR_TYPE_ADRP));
	plt[i].add = cpu_to_le32(aarch64_insn_gen_add_sub_imm(rd, rd, (int)(val & 0xfff), AARCH64_INSN_VARIANT_64BIT,
							       AARCH64_INSN_ADSB_ADD));
	plt[i].br = cpu_to_le32(aarch64_insn_gen_branch_imm((unsigned long)&plt[i].br, (unsigned long)loc + 4,
							     AARCH64_INSN_BRANCH_NOLINK));
	return (u64)&plt[i];
}

int module_frob_arch_sections(Elf64_Ehdr *ehdr, Elf64_Shdr *sechdrs, char *secstrings, struct module *mod)
{
	unsigned int core_plts = 0, init_plts = 0;
	struct symtab st = {};
	Elf64_Shdr *tramp = nullptr;

	mod->arch.core.plt_shndx = -1;
	mod->arch.init.plt_shndx = -1;
	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		const char *name = secstrings + sechdrs[i].sh_name;
		if (!strcmp(name, ".plt"))
			mod->arch.core.plt_shndx = (int)i;
		else if (!strcmp(name, ".init.plt"))
			mod->arch.init.plt_shndx = (int)i;
		else if (!strcmp(name, ".text.ftrace_trampoline"))
			tramp = &sechdrs[i];
		else if (sechdrs[i].sh_type == SHT_SYMTAB)
			st = {(const Elf64_Sym *)sechdrs[i].sh_addr, sechdrs[i].sh_size / sizeof(Elf64_Sym)};
	}
	if (mod->arch.core.plt_shndx < 0 || mod->arch.init.plt_shndx < 0) {
		pr_err("%s: module PLT section(s) missing\n", mod->name);
		return -ENOEXEC;
	}
	if (!st.syms) {
		pr_err("%s: module symtab section missing\n", mod->name);
		return -ENOEXEC;
	}

	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		if (sechdrs[i].sh_type != SHT_RELA)
			continue;
		unsigned int dstidx = sechdrs[i].sh_info;
		if (dstidx >= ehdr->e_shnum)
			continue;
		Elf64_Shdr *dstsec = &sechdrs[dstidx];
		// Only branches in executable sections can need a veneer.
		if (!(dstsec->sh_flags & SHF_EXECINSTR))
			continue;
		auto *rels = (Elf64_Rela *)sechdrs[i].sh_addr;
		unsigned int numrels = (unsigned int)(sechdrs[i].sh_size / sizeof(Elf64_Rela));
		// Sorting the candidates makes equal ones neighbours, so they are counted once.
		unsigned int nents = partition_branch_plt_relas(st, rels, numrels, dstidx);
		if (nents > 1)
			sort(rels, nents, sizeof(Elf64_Rela), cmp_rela, swap_rela);
		unsigned int n = count_plts(st, rels, numrels, dstidx, dstsec);
		if (!strncmp(secstrings + dstsec->sh_name, ".init", 5))
			init_plts += n;
		else
			core_plts += n;
	}

	Elf64_Shdr *pltsec = &sechdrs[mod->arch.core.plt_shndx];
	pltsec->sh_type = SHT_NOBITS;
	pltsec->sh_flags = SHF_EXECINSTR | SHF_ALLOC;
	pltsec->sh_addralign = 64;
	pltsec->sh_size = (core_plts + 1) * sizeof(struct plt_entry);
	mod->arch.core.plt_num_entries = 0;
	mod->arch.core.plt_max_entries = (int)core_plts;

	pltsec = &sechdrs[mod->arch.init.plt_shndx];
	pltsec->sh_type = SHT_NOBITS;
	pltsec->sh_flags = SHF_EXECINSTR | SHF_ALLOC;
	pltsec->sh_addralign = 64;
	pltsec->sh_size = (init_plts + 1) * sizeof(struct plt_entry);
	mod->arch.init.plt_num_entries = 0;
	mod->arch.init.plt_max_entries = (int)init_plts;

	if (tramp) {
		tramp->sh_type = SHT_NOBITS;
		tramp->sh_flags = SHF_EXECINSTR | SHF_ALLOC;
		tramp->sh_addralign = 4;
		tramp->sh_size = sizeof(struct plt_entry);
	}
	return 0;
}
