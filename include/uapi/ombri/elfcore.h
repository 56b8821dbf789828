/* ELF core files as debuggers read them: the identification bytes, the note header, the
 * section header of extended numbering, and the process and thread records of both word
 * sizes. */
#ifndef UAPI_OMBRI_ELFCORE_H
#define UAPI_OMBRI_ELFCORE_H

#include <uapi/ombri/elf.h>
#include <uapi/ombri/types.h>

/* Supplies what a core dump needs beyond a plain executable: identification byte positions, note
   headers and the records stored inside notes. A reader takes the word size from the class byte,
   walks the notes by their header sizes, and picks the native or compat record to match. The
   record layouts are fixed by debuggers, so explicit padding and assertions hold them in place. */
#define EI_CLASS 4
#define EI_DATA 5
#define EI_VERSION 6
#define EI_OSABI 7
#define ELFCLASS32 1
#define ELFCLASS64 2
#define ELFDATA2LSB 1
#define EV_CURRENT 1

#define ET_CORE 4
/* e_phnum of a file whose real count is in the first section header's sh_info. */
#define PN_XNUM 0xffff

#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45

/* The name and then the descriptor follow, each padded to 4 bytes, while the sizes count unpadded
   bytes. The name "CORE" has n_namesz 5 with its NUL and takes 8 bytes. */
typedef struct {
	Elf32_Word n_namesz;
	Elf32_Word n_descsz;
	Elf32_Word n_type;
} Elf64_Nhdr;
/* The header is three 32-bit words in both classes, so one record serves both. */
typedef Elf64_Nhdr Elf32_Nhdr;

typedef struct {
	Elf32_Word sh_name;
	Elf32_Word sh_type;
	Elf32_Word sh_flags;
	Elf32_Addr sh_addr;
	Elf32_Off sh_offset;
	Elf32_Word sh_size;
	Elf32_Word sh_link;
	Elf32_Word sh_info;
	Elf32_Word sh_addralign;
	Elf32_Word sh_entsize;
} Elf32_Shdr;

/* Here the code comes before errno, the reverse of the usual siginfo order, so the fields must be
   set by name and not copied as a block. */
struct elf_siginfo {
	int si_signo;
	int si_code;
	int si_errno;
};

/* Fixed-width fields keep the record the same whatever time types the kernel uses. */
struct core_timeval64 {
	__s64 tv_sec;
	__s64 tv_usec;
};

struct core_timeval32 {
	__s32 tv_sec;
	__s32 tv_usec;
};

/* A thread of a 64-bit process. */
struct elf_prstatus {
	struct elf_siginfo pr_info;
	short pr_cursig;
	/* Fills bytes 14 and 15, so pr_sigpend starts at 16. */
	unsigned short __pad0;
	__u64 pr_sigpend;
	__u64 pr_sighold;
	__s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	struct core_timeval64 pr_utime, pr_stime, pr_cutime, pr_cstime;
	/* 34 registers of 8 bytes take 272, from offset 112 to pr_fpvalid at 384. */
	__u64 pr_reg[34];
	int pr_fpvalid;
	/* Names the tail padding that 8-byte alignment would add anyway (388 to 392), so it can be
	   cleared as a field. */
	int __pad1;
};

/* The process. */
struct elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	/* Four chars and this word put pr_flag at 8. */
	__u32 __pad0;
	__u64 pr_flag;
	__u32 pr_uid;
	__u32 pr_gid;
	__s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};

/* The same records of a 32-bit process. */
struct compat_elf_prstatus {
	struct elf_siginfo pr_info;
	short pr_cursig;
	unsigned short __pad0;
	__u32 pr_sigpend;
	__u32 pr_sighold;
	__s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	struct core_timeval32 pr_utime, pr_stime, pr_cutime, pr_cstime;
	/* 18 registers of 4 bytes take 72, from offset 72 to pr_fpvalid at 144. */
	__u32 pr_reg[18];
	int pr_fpvalid;
};

/* User and group ids are 16 bits wide here, so larger ids do not fit. They end at 12, which places
   pr_fname at 28 and pr_psargs at 44. */
struct compat_elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	__u32 pr_flag;
	__u16 pr_uid;
	__u16 pr_gid;
	__s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};

#ifdef __cplusplus
static_assert(sizeof(Elf64_Nhdr) == 12 && sizeof(Elf32_Shdr) == 40, "note and section headers");
static_assert(sizeof(struct elf_prstatus) == 392 && __builtin_offsetof(struct elf_prstatus, pr_sigpend) == 16 &&
		      __builtin_offsetof(struct elf_prstatus, pr_pid) == 32 &&
		      __builtin_offsetof(struct elf_prstatus, pr_utime) == 48 &&
		      __builtin_offsetof(struct elf_prstatus, pr_reg) == 112 &&
		      __builtin_offsetof(struct elf_prstatus, pr_fpvalid) == 384,
	      "64-bit thread record");
static_assert(sizeof(struct elf_prpsinfo) == 136 && __builtin_offsetof(struct elf_prpsinfo, pr_flag) == 8 &&
		      __builtin_offsetof(struct elf_prpsinfo, pr_uid) == 16 &&
		      __builtin_offsetof(struct elf_prpsinfo, pr_fname) == 40 &&
		      __builtin_offsetof(struct elf_prpsinfo, pr_psargs) == 56,
	      "64-bit process record");
static_assert(sizeof(struct compat_elf_prstatus) == 148 &&
		      __builtin_offsetof(struct compat_elf_prstatus, pr_sigpend) == 16 &&
		      __builtin_offsetof(struct compat_elf_prstatus, pr_utime) == 40 &&
		      __builtin_offsetof(struct compat_elf_prstatus, pr_reg) == 72 &&
		      __builtin_offsetof(struct compat_elf_prstatus, pr_fpvalid) == 144,
	      "32-bit thread record");
static_assert(sizeof(struct compat_elf_prpsinfo) == 124 && __builtin_offsetof(struct compat_elf_prpsinfo, pr_uid) == 8 &&
		      __builtin_offsetof(struct compat_elf_prpsinfo, pr_pid) == 12 &&
		      __builtin_offsetof(struct compat_elf_prpsinfo, pr_fname) == 28 &&
		      __builtin_offsetof(struct compat_elf_prpsinfo, pr_psargs) == 44,
	      "32-bit process record");
#endif

#endif
