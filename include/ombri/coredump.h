/* Core dumps: the decision and set-up for a fatal signal that dumps core, the output a
 * format's core writer emits through, and the ELF core writers of both word sizes. */
#ifndef OMBRI_COREDUMP_H
#define OMBRI_COREDUMP_H

#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/compiler.h>
#include <ombri/signal_types.h>
#include <ombri/types.h>

struct file;
struct pt_regs;
struct task_struct;
struct vm_area_struct;

/* The core-dump filter bits of the mm flags (shifted as they are stored there). */
#define MMF_DUMP_ANON_PRIVATE 2
#define MMF_DUMP_ANON_SHARED 3
#define MMF_DUMP_MAPPED_PRIVATE 4
#define MMF_DUMP_MAPPED_SHARED 5
#define MMF_DUMP_ELF_HEADERS 6
#define MMF_DUMP_HUGETLB_PRIVATE 7
#define MMF_DUMP_HUGETLB_SHARED 8

/* What a format's writer is handed; `written` is held to `limit`, `pos` counts skips too. */
struct coredump_params {
	const kernel_siginfo_t *siginfo;
	struct pt_regs *regs;
	struct file *file;
	unsigned long limit;
	unsigned long mm_flags;
	loff_t written;
	loff_t pos;
};

/* One thread parked for a dump; the dumper clears `task` to let it go on exiting. */
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

/* One dump in progress, on the dumper's stack and hung on the mm while it runs. */
struct core_state {
	atomic_t nr_threads;       /* threads still to park */
	struct core_thread dumper; /* the dumper first, then every parked thread */
	struct completion startup; /* completed by the last thread to park */
};

/* A name being built from core_pattern. */
struct coredump_name {
	char *corename;
	int used, size;
};

__BEGIN_DECLS
/* kernel.core_uses_pid, kernel.core_pipe_limit. */
extern int core_uses_pid;
extern unsigned int core_pipe_limit;
/* The starting size of every name buffer; raised when one had to grow. */
extern unsigned int coredump_name_size_hint;
/* Dumps now writing to pipe helpers. */
extern atomic_t coredump_pipe_count;

void do_coredump(const kernel_siginfo_t *siginfo);

/* Output of a format's writer: 1 when done, 0 when the dump must stop. */
int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
int dump_skip(struct coredump_params *cprm, size_t nr);
int dump_align(struct coredump_params *cprm, int align);
void dump_truncate(struct coredump_params *cprm);

/* Expands core_pattern for cprm into cn; with a pipe pattern the word offsets come back in
 * *argv (kmalloc'd) and their count in *argc. 1 for a pipe, 0 for a file, or an error. */
int coredump_format_name(struct coredump_name *cn, struct coredump_params *cprm, size_t **argv, int *argc);

/* The exit path of a thread whose mm is being dumped: park until the dump is written. */
void coredump_park(struct core_state *core_state);

/* The ELF writers (fs/binfmt_elf_core.cpp, fs/compat_binfmt_elf_core.cpp). */
int elf_core_write(struct coredump_params *cprm);
int elf_core_compat_write(struct coredump_params *cprm);
/* Bytes of an area a dump writes, under the filter bits of mm_flags. */
unsigned long elf_core_area_size(struct vm_area_struct *vma, unsigned long mm_flags);
__END_DECLS

#endif
