/* The ELF file format as executables carry it: file and program headers of both word
 * sizes, the types, machines and flags the loaders act on. */
#ifndef UAPI_OMBRI_ELF_H
#define UAPI_OMBRI_ELF_H

#include <uapi/ombri/types.h>

/* Lays out ELF data exactly as it lies in a file, so a loader can read bytes straight into these
   records. A reader checks the identification bytes first, then picks the 32-bit or 64-bit file
   header, whose e_phoff, e_phentsize and e_phnum lead to the program headers. For relocatable
   objects e_shoff leads to section headers, and relocations name symbols, which in turn name
   sections. Field order and width are the format itself, so assertions pin them. */
typedef __u64 Elf64_Addr;
typedef __u64 Elf64_Off;
typedef __u16 Elf64_Half;
typedef __u32 Elf64_Word;
typedef __u64 Elf64_Xword;
typedef __u32 Elf32_Addr;
typedef __u32 Elf32_Off;
typedef __u16 Elf32_Half;
typedef __u32 Elf32_Word;

#define EI_NIDENT 16
/* The octal escape ends after three digits, so this is byte 0x7f and then the letters. The literal
   also has a closing NUL that files lack, hence SELFMAG is 4 and not sizeof. */
#define ELFMAG "\177ELF"
#define SELFMAG 4

#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3

#define EM_ARM 40
#define EM_AARCH64 183

/* Selects the top byte of e_flags, which holds the ABI version: 0x05000400 masks to 0x05000000. */
#define EF_ARM_EABI_MASK 0xff000000

#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_PHDR 6
#define PT_GNU_STACK 0x6474e551

#define PF_X 1
#define PF_W 2
#define PF_R 4

typedef struct {
	unsigned char e_ident[EI_NIDENT];
	Elf64_Half e_type;
	Elf64_Half e_machine;
	Elf64_Word e_version;
	Elf64_Addr e_entry;
	Elf64_Off e_phoff;
	Elf64_Off e_shoff;
	Elf64_Word e_flags;
	Elf64_Half e_ehsize;
	Elf64_Half e_phentsize;
	Elf64_Half e_phnum;
	Elf64_Half e_shentsize;
	Elf64_Half e_shnum;
	Elf64_Half e_shstrndx;
} Elf64_Ehdr;

/* p_flags comes second here so that the 8-byte p_offset falls on offset 8 without padding; the
   32-bit record has it at 24. Code for one size can't be reused for the other by widening the
   fields. */
typedef struct {
	Elf64_Word p_type;
	Elf64_Word p_flags;
	Elf64_Off p_offset;
	Elf64_Addr p_vaddr;
	Elf64_Addr p_paddr;
	Elf64_Xword p_filesz;
	/* May exceed p_filesz; the rest of the segment is zero-filled memory, such as .bss. */
	Elf64_Xword p_memsz;
	Elf64_Xword p_align;
} Elf64_Phdr;

typedef struct {
	unsigned char e_ident[EI_NIDENT];
	Elf32_Half e_type;
	Elf32_Half e_machine;
	Elf32_Word e_version;
	Elf32_Addr e_entry;
	Elf32_Off e_phoff;
	Elf32_Off e_shoff;
	Elf32_Word e_flags;
	Elf32_Half e_ehsize;
	Elf32_Half e_phentsize;
	Elf32_Half e_phnum;
	Elf32_Half e_shentsize;
	Elf32_Half e_shnum;
	Elf32_Half e_shstrndx;
} Elf32_Ehdr;

typedef struct {
	Elf32_Word p_type;
	Elf32_Off p_offset;
	Elf32_Addr p_vaddr;
	Elf32_Addr p_paddr;
	Elf32_Word p_filesz;
	Elf32_Word p_memsz;
	Elf32_Word p_flags;
	Elf32_Word p_align;
} Elf32_Phdr;

#ifdef __cplusplus
static_assert(sizeof(Elf64_Ehdr) == 64 && sizeof(Elf64_Phdr) == 56, "ELF64 layout");
static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(Elf32_Phdr) == 32, "ELF32 layout");
static_assert(__builtin_offsetof(Elf64_Ehdr, e_phoff) == 32 && __builtin_offsetof(Elf64_Ehdr, e_phnum) == 56,
	      "ELF64 header fields");
static_assert(__builtin_offsetof(Elf32_Ehdr, e_flags) == 36 && __builtin_offsetof(Elf32_Ehdr, e_phnum) == 44,
	      "ELF32 header fields");
static_assert(__builtin_offsetof(Elf32_Phdr, p_flags) == 24, "ELF32 program header fields");
#endif

/* Relocatable objects (loadable modules): sections, symbols and relocations. */
typedef __s64 Elf64_Sxword;
typedef __u16 Elf64_Section;

#define SHT_NULL 0
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
/* Takes no bytes in the file although sh_size is nonzero, so a bounds check against the file
   length must leave it out. */
#define SHT_NOBITS 8
#define SHT_REL 9

#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4
#define SHF_RO_AFTER_INIT 0x00200000
#define SHF_RELA_LIVEPATCH 0x00100000

#define SHN_UNDEF 0
/* Indexes from here up have special meanings, so st_shndx must be compared with this before it
   indexes the section table. */
#define SHN_LORESERVE 0xff00
#define SHN_LIVEPATCH 0xff20
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_NOTYPE 0
#define STT_OBJECT 1
#define STT_FUNC 2
#define STT_SECTION 3
#define STT_FILE 4
/* st_info packs both: 0x12 gives binding 1 (global) and type 2 (function). */
#define ELF64_ST_BIND(i) ((i) >> 4)
#define ELF64_ST_TYPE(i) ((i) & 0xf)
/* r_info 0x0000000500000101 gives symbol 5 and type 0x101. */
#define ELF64_R_SYM(i) ((i) >> 32)
#define ELF64_R_TYPE(i) ((i) & 0xffffffff)

typedef struct {
	Elf64_Word sh_name;
	Elf64_Word sh_type;
	Elf64_Xword sh_flags;
	Elf64_Addr sh_addr;
	Elf64_Off sh_offset;
	Elf64_Xword sh_size;
	Elf64_Word sh_link;
	Elf64_Word sh_info;
	Elf64_Xword sh_addralign;
	Elf64_Xword sh_entsize;
} Elf64_Shdr;

typedef struct {
	Elf64_Word st_name;
	unsigned char st_info;
	unsigned char st_other;
	Elf64_Half st_shndx;
	Elf64_Addr st_value;
	Elf64_Xword st_size;
} Elf64_Sym;

/* Has no addend field; the addend is what already lies at the place to be patched. */
typedef struct {
	Elf64_Addr r_offset;
	Elf64_Xword r_info;
} Elf64_Rel;

typedef struct {
	Elf64_Addr r_offset;
	Elf64_Xword r_info;
	Elf64_Sxword r_addend;
} Elf64_Rela;

#ifdef __cplusplus
static_assert(sizeof(Elf64_Shdr) == 64 && sizeof(Elf64_Sym) == 24 && sizeof(Elf64_Rela) == 24 &&
		      sizeof(Elf64_Rel) == 16,
	      "ELF64 object layout");
static_assert(__builtin_offsetof(Elf64_Shdr, sh_addralign) == 48 && __builtin_offsetof(Elf64_Sym, st_shndx) == 6,
	      "ELF64 object fields");
#endif

#endif
