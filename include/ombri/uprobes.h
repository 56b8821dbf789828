/* User-space probes: breakpoints on one instruction of a file (an inode and a byte
 * offset), placed in every address space that maps the file executable, with consumers
 * whose handlers run in the probed task on its way back to user space, and return probes
 * through the trampoline slot of the process's "[uprobes]" page. */
#ifndef OMBRI_UPROBES_H
#define OMBRI_UPROBES_H

#include <asm/uprobes.h>
#include <ombri/atomic.h>
#include <ombri/compiler.h>
#include <ombri/task_work.h>
#include <ombri/types.h>
#include <ombri/mm.h>
#include <ombri/wait.h>

struct inode;
struct mm_struct;
struct page;
struct pt_regs;
struct task_struct;
struct vm_area_struct;
struct notifier_block;

/* The only bit a handler may answer: take the breakpoint out of this process. */
#define UPROBE_HANDLER_REMOVE 1
#define UPROBE_HANDLER_MASK 1
/* Return instances one task may stack before further return probes are skipped. */
#define MAX_URETPROBE_DEPTH 64

enum uprobe_filter_ctx : int {
	UPROBE_FILTER_REGISTER = 0,
	UPROBE_FILTER_UNREGISTER = 1,
	UPROBE_FILTER_MMAP = 2,
};

struct uprobe_consumer {
	int (*handler)(struct uprobe_consumer *self, struct pt_regs *regs);
	int (*ret_handler)(struct uprobe_consumer *self, unsigned long func, struct pt_regs *regs);
	bool (*filter)(struct uprobe_consumer *self, enum uprobe_filter_ctx ctx, struct mm_struct *mm);
	struct uprobe_consumer *next;
};

enum uprobe_task_state : int {
	UTASK_RUNNING = 0,
	UTASK_SSTEP = 1,
	UTASK_SSTEP_ACK = 2,
	UTASK_SSTEP_TRAPPED = 3,
};

enum rp_check : int {
	RP_CHECK_CALL = 0,
	RP_CHECK_CHAIN_CALL = 1,
	RP_CHECK_RET = 2,
};

struct uprobe;

/* The process's page of out-of-line slots, mapped as "[uprobes]": slot 0 holds the
 * breakpoint that return probes return through. */
struct xol_area {
	wait_queue_head_t wq;
	atomic_t slots_in_use;
	unsigned long *slot_bitmap;
	struct vm_special_mapping special_mapping;
	struct page *page_pair[2];
	unsigned long base_vaddr;
};

struct uprobe_task {
	enum uprobe_task_state state;
	union {
		struct {
			struct arch_uprobe_task autask;
			unsigned long vaddr;
		};
		struct {
			struct callback_head dup_xol_work;
			unsigned long dup_xol_addr;
		};
	};
	struct uprobe *active_uprobe;
	unsigned long xol_vaddr;
	struct return_instance *return_instances;
	unsigned int depth;
};

struct return_instance {
	struct uprobe *uprobe;
	unsigned long func;
	unsigned long stack;
	unsigned long orig_ret_vaddr;
	bool chained;
	struct return_instance *next;
};

__BEGIN_DECLS
int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
int uprobe_register_refctr(struct inode *inode, loff_t offset, loff_t ref_ctr_offset, struct uprobe_consumer *uc);
void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add);

/* The memory manager's hooks. */
int uprobe_mmap(struct vm_area_struct *vma);
void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void uprobe_start_dup_mmap(void);
void uprobe_end_dup_mmap(void);
void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm);
void uprobe_clear_state(struct mm_struct *mm);

/* The task's hooks: fork, exit, signal delivery, the return-to-user work. */
void uprobe_copy_process(struct task_struct *t, unsigned long flags);
void uprobe_free_utask(struct task_struct *t);
bool uprobe_deny_signal(void);
void uprobe_notify_resume(struct pt_regs *regs);

/* The architecture's traps. */
int uprobe_pre_sstep_notifier(struct pt_regs *regs);
int uprobe_post_sstep_notifier(struct pt_regs *regs);

int uprobe_write_opcode(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long vaddr,
			uprobe_opcode_t opcode);
int set_swbp(struct arch_uprobe *aup, struct mm_struct *mm, unsigned long vaddr);
int set_orig_insn(struct arch_uprobe *aup, struct mm_struct *mm, unsigned long vaddr);
bool is_swbp_insn(uprobe_opcode_t *insn);
bool is_trap_insn(uprobe_opcode_t *insn);
/* The trampoline (slot 0 of the current process's area), or -1 without an area. */
unsigned long uprobe_get_trampoline_vaddr(void);
int uprobes_init(void);
/* The slot page of the current process at vaddr (0: anywhere near the top), and its slots. */
struct xol_area *xol_create_area(unsigned long vaddr);
unsigned long xol_take_slot(struct xol_area *area);
void xol_free_slot(struct task_struct *tsk);

/* The architecture's side (arch/arm64/kernel/probes). */
int arch_uprobe_analyze_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long addr);
void arch_uprobe_copy_ixol(struct page *page, unsigned long vaddr, void *src, unsigned long len);
unsigned long uprobe_get_swbp_addr(struct pt_regs *regs);
int arch_uprobe_pre_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
int arch_uprobe_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
bool arch_uprobe_xol_was_trapped(struct task_struct *t);
bool arch_uprobe_skip_sstep(struct arch_uprobe *auprobe, struct pt_regs *regs);
void arch_uprobe_abort_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
bool arch_uretprobe_is_alive(struct return_instance *ret, enum rp_check ctx, struct pt_regs *regs);
unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr, struct pt_regs *regs);
int arch_uprobe_exception_notify(struct notifier_block *self, unsigned long val, void *data);
bool arch_uprobe_ignore(struct arch_uprobe *aup, struct pt_regs *regs);
/* The debug hooks: the breakpoint of immediate 5 and user single-step. */
int arch_uprobes_hooks_init(void);
__END_DECLS

#endif
