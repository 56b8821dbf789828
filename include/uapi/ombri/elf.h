/* The ELF file format as executables carry it: file and program headers of both word
 * sizes, the types, machines and flags the loaders act on. */
#ifndef UAPI_OMBRI_ELF_H
#define UAPI_OMBRI_ELF_H

#include <uapi/ombri/types.h>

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
#define ELFMAG "\177ELF"
#define SELFMAG 4

#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3

#define EM_ARM 40
#define EM_AARCH64 183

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

typedef struct {
	Elf64_Word p_type;
	Elf64_Word p_flags;
	Elf64_Off p_offset;
	Elf64_Addr p_vaddr;
	Elf64_Addr p_paddr;
	Elf64_Xword p_filesz;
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

#endif
