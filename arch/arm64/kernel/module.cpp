// Relocating a loadable module: every RELA entry of the 64-bit Arm ELF ABI that a module
// built without PIC can carry, data written little-endian and instruction immediates
// re-encoded. Branches out of reach go through the module's PLT entries; ADRP
// instructions at the offsets erratum 843419 forbids become ADR or a branch to a veneer.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/module.h>
#include <ombri/byteorder.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/moduleloader.h>
#include <ombri/printk.h>
#include <ombri/string.h>

namespace {

enum reloc_op {
	RELOC_OP_NONE,
	RELOC_OP_ABS,
	RELOC_OP_PREL,
	RELOC_OP_PAGE,
};

// How an instruction's 16-bit MOVW immediate is filled: as it comes, or in the signed form
// that picks MOVZ or MOVN by the quantity's sign.
enum movw_imm_type {
	MOVW_IMM_MOVKZ,
	MOVW_IMM_MOVNZ,
};

s64 do_reloc(enum reloc_op op, const void *place, u64 val)
{
	switch (op) {
	case RELOC_OP_ABS:
		return (s64)val;
	case RELOC_OP_PREL:
		return (s64)(val - (u64)place);
	case RELOC_OP_PAGE:
		return (s64)((val & ~0xfffULL) - ((u64)place & ~0xfffULL));
	case RELOC_OP_NONE:
		return 0;
	}
	return 0;
}

// A data word: absolute values must fit unsigned, differences signed.
int reloc_data(enum reloc_op op, void *place, u64 val, int len)
{
	s64 sval = do_reloc(op, place, val);
	switch (len) {
	case 16:
		*(u16 *)place = (u16)sval;
		if (op == RELOC_OP_ABS)
			return (u64)sval > 0xffffULL ? -ERANGE : 0;
		return sval < -0x8000 || sval > 0x7fff ? -ERANGE : 0;
	case 32:
		*(u32 *)place = (u32)sval;
		if (op == RELOC_OP_ABS)
			return (u64)sval > 0xffffffffULL ? -ERANGE : 0;
		return sval < -0x80000000LL || sval > 0x7fffffffLL ? -ERANGE : 0;
	case 64:
		*(u64 *)place = (u64)sval;
		return 0;
	}
	return 0;
}

u32 read_insn(const void *place) { return le32_to_cpu(*(const __le32 *)place); }
void write_insn(void *place, u32 insn) { *(__le32 *)place = cpu_to_le32(insn); }

int reloc_insn_movw(enum reloc_op op, void *place, u64 val, int lsb, enum movw_imm_type imm_type)
{
	s64 sval = do_reloc(op, place, val);
	u64 imm = (u64)(sval >> lsb);
	u32 insn = read_insn(place);
	if (imm_type == MOVW_IMM_MOVNZ) {
		// MOVZ for a quantity of zero or more, MOVN with the complement for a negative one.
		insn &= ~(3U << 29);
		if (sval >= 0)
			insn |= 2U << 29;
		else
			imm = ~imm;
	}
	write_insn(place, aarch64_insn_encode_immediate(AARCH64_INSN_IMM_16, insn, imm));
	return imm > 0xffffULL ? -ERANGE : 0;
}

// A signed immediate of len bits taken from bit lsb of the computed quantity; the field is
// written first, so a refused load leaves the patched instruction behind (it is discarded).
int reloc_insn_imm(enum reloc_op op, void *place, u64 val, int lsb, int len, enum aarch64_insn_imm_type imm_type)
{
	s64 sval = do_reloc(op, place, val) >> lsb;
	u64 imm = (u64)sval & ((1ULL << len) - 1);
	write_insn(place, aarch64_insn_encode_immediate(imm_type, read_insn(place), imm));
	s64 lim = 1LL << (len - 1);
	return sval < -lim || sval >= lim ? -ERANGE : 0;
}

int reloc_insn_adrp(struct module *mod, Elf64_Shdr *sechdrs, void *place, u64 val)
{
	if (!cpus_have_const_cap(ARM64_WORKAROUND_843419) || !is_forbidden_offset_for_adrp(place))
		return reloc_insn_imm(RELOC_OP_PAGE, place, val, 12, 21, AARCH64_INSN_IMM_ADR);
	// An ADR of the page reaches 1 MiB either way and is no ADRP.
	if (!reloc_insn_imm(RELOC_OP_PREL, place, val & ~0xfffULL, 0, 21, AARCH64_INSN_IMM_ADR)) {
		write_insn(place, read_insn(place) & ~(1U << 31));
		return 0;
	}
	u64 veneer = module_emit_veneer_for_adrp(mod, sechdrs, place, val & ~0xfffULL);
	if (!veneer)
		return -ENOEXEC;
	write_insn(place, aarch64_insn_gen_branch_imm((unsigned long)place, veneer, AARCH64_INSN_BRANCH_NOLINK));
	return 0;
}

// How many bytes a relocation of this type writes.
unsigned int reloc_width(u64 type)
{
	switch (type) {
	case R_AARCH64_ABS64:
	case R_AARCH64_PREL64:
		return 8;
	case R_AARCH64_ABS16:
	case R_AARCH64_PREL16:
		return 2;
	default:
		return 4;
	}
}

} // namespace

int apply_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
		       struct module *me)
{
	auto *rel = (Elf64_Rela *)sechdrs[relsec].sh_addr;
	unsigned int n = (unsigned int)(sechdrs[relsec].sh_size / sizeof(*rel));
	const Elf64_Shdr *dst = &sechdrs[sechdrs[relsec].sh_info];
	u64 nsyms = sechdrs[symindex].sh_size / sizeof(Elf64_Sym);
	for (unsigned int i = 0; i < n; i++) {
		u64 type = ELF64_R_TYPE(rel[i].r_info);
		// The object comes from user space: a place outside its section or a symbol
		// outside the table is refused, never written or read.
		if (ELF64_R_SYM(rel[i].r_info) >= nsyms || dst->sh_size < reloc_width(type) ||
		    rel[i].r_offset > dst->sh_size - reloc_width(type)) {
			pr_err("module %s: relocation %u lies outside its section or symbol table\n", me->name, i);
			return -ENOEXEC;
		}
		void *loc = (void *)(dst->sh_addr + rel[i].r_offset);
		Elf64_Sym *sym = (Elf64_Sym *)sechdrs[symindex].sh_addr + ELF64_R_SYM(rel[i].r_info);
		u64 val = sym->st_value + (u64)rel[i].r_addend;
		bool overflow_check = true;
		int ovf = 0;

		switch (type) {
		case R_AARCH64_NONE:
		case 0:
			break;
		case R_AARCH64_ABS64:
			overflow_check = false;
			ovf = reloc_data(RELOC_OP_ABS, loc, val, 64);
			break;
		case R_AARCH64_ABS32:
			ovf = reloc_data(RELOC_OP_ABS, loc, val, 32);
			break;
		case R_AARCH64_ABS16:
			ovf = reloc_data(RELOC_OP_ABS, loc, val, 16);
			break;
		case R_AARCH64_PREL64:
			overflow_check = false;
			ovf = reloc_data(RELOC_OP_PREL, loc, val, 64);
			break;
		case R_AARCH64_PREL32:
			ovf = reloc_data(RELOC_OP_PREL, loc, val, 32);
			break;
		case R_AARCH64_PREL16:
			ovf = reloc_data(RELOC_OP_PREL, loc, val, 16);
			break;

		case R_AARCH64_MOVW_UABS_G0_NC:
		case R_AARCH64_MOVW_UABS_G1_NC:
		case R_AARCH64_MOVW_UABS_G2_NC:
		case R_AARCH64_MOVW_UABS_G3:
			overflow_check = false;
			[[fallthrough]];
		case R_AARCH64_MOVW_UABS_G0:
		case R_AARCH64_MOVW_UABS_G1:
		case R_AARCH64_MOVW_UABS_G2: {
			static constexpr int lsb_of[] = {0, 0, 16, 16, 32, 32, 48};
			ovf = reloc_insn_movw(RELOC_OP_ABS, loc, val, lsb_of[type - R_AARCH64_MOVW_UABS_G0], MOVW_IMM_MOVKZ);
			break;
		}
		case R_AARCH64_MOVW_SABS_G0:
		case R_AARCH64_MOVW_SABS_G1:
		case R_AARCH64_MOVW_SABS_G2:
			ovf = reloc_insn_movw(RELOC_OP_ABS, loc, val, 16 * (int)(type - R_AARCH64_MOVW_SABS_G0), MOVW_IMM_MOVNZ);
			break;
		case R_AARCH64_MOVW_PREL_G0_NC:
		case R_AARCH64_MOVW_PREL_G1_NC:
		case R_AARCH64_MOVW_PREL_G2_NC:
			overflow_check = false;
			ovf = reloc_insn_movw(RELOC_OP_PREL, loc, val, 16 * (int)((type - R_AARCH64_MOVW_PREL_G0_NC) / 2),
					      MOVW_IMM_MOVKZ);
			break;
		case R_AARCH64_MOVW_PREL_G3:
			overflow_check = false;
			[[fallthrough]];
		case R_AARCH64_MOVW_PREL_G0:
		case R_AARCH64_MOVW_PREL_G1:
		case R_AARCH64_MOVW_PREL_G2:
			ovf = reloc_insn_movw(RELOC_OP_PREL, loc, val, 16 * (int)((type - R_AARCH64_MOVW_PREL_G0) / 2),
					      MOVW_IMM_MOVNZ);
			break;

		case R_AARCH64_LD_PREL_LO19:
		case R_AARCH64_CONDBR19:
			ovf = reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 19, AARCH64_INSN_IMM_19);
			break;
		case R_AARCH64_ADR_PREL_LO21:
			ovf = reloc_insn_imm(RELOC_OP_PREL, loc, val, 0, 21, AARCH64_INSN_IMM_ADR);
			break;
		case R_AARCH64_ADR_PREL_PG_HI21_NC:
			overflow_check = false;
			[[fallthrough]];
		case R_AARCH64_ADR_PREL_PG_HI21:
			ovf = reloc_insn_adrp(me, sechdrs, loc, val);
			if (ovf && ovf != -ERANGE)
				return ovf;
			break;
		case R_AARCH64_ADD_ABS_LO12_NC:
		case R_AARCH64_LDST8_ABS_LO12_NC:
			overflow_check = false;
			ovf = reloc_insn_imm(RELOC_OP_ABS, loc, val, 0, 12, AARCH64_INSN_IMM_12);
			break;
		case R_AARCH64_LDST16_ABS_LO12_NC:
		case R_AARCH64_LDST32_ABS_LO12_NC:
		case R_AARCH64_LDST64_ABS_LO12_NC:
		case R_AARCH64_LDST128_ABS_LO12_NC: {
			int lsb = type == R_AARCH64_LDST128_ABS_LO12_NC ? 4 : (int)(type - R_AARCH64_LDST16_ABS_LO12_NC) + 1;
			overflow_check = false;
			ovf = reloc_insn_imm(RELOC_OP_ABS, loc, val, lsb, 12 - lsb, AARCH64_INSN_IMM_12);
			break;
		}
		case R_AARCH64_TSTBR14:
			ovf = reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 14, AARCH64_INSN_IMM_14);
			break;
		case R_AARCH64_JUMP26:
		case R_AARCH64_CALL26:
			ovf = reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 26, AARCH64_INSN_IMM_26);
			if (ovf == -ERANGE) {
				val = module_emit_plt_entry(me, sechdrs, loc, &rel[i], sym);
				if (!val)
					return -ENOEXEC;
				ovf = reloc_insn_imm(RELOC_OP_PREL, loc, val, 2, 26, AARCH64_INSN_IMM_26);
			}
			break;
		default:
			pr_err("module %s: unsupported RELA relocation: %llu\n", me->name, (unsigned long long)type);
			return -ENOEXEC;
		}

		if (overflow_check && ovf == -ERANGE) {
			pr_err("module %s: overflow in relocation type %d val %Lx\n", me->name, (int)type,
			       (unsigned long long)sym->st_value + (unsigned long long)rel[i].r_addend);
			return -ENOEXEC;
		}
	}
	return 0;
}

int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *me)
{
	const char *secstrs = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
	for (unsigned int i = 0; i < hdr->e_shnum; i++) {
		if (!strcmp(".altinstructions", secstrs + sechdrs[i].sh_name)) {
			apply_alternatives_module((void *)sechdrs[i].sh_addr, sechdrs[i].sh_size);
			break;
		}
	}
	return 0;
}
