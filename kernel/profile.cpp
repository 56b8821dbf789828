// The statistical profiler of kernel text: every event adds hits to the counter of its
// text slot (2^prof_shift bytes), through a small per-CPU table of recent slots that is
// folded into the global counters when it is full or when the counters are read; and the
// task exit, task free and munmap notifier chains.
#include "profile_internal.h"

#include <asm/irq.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <ombri/cmdline.h>
#include <ombri/cpu.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/extable.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>

// Turns kernel code addresses into hit counts that are read through a proc file. profile_setup
// picks the event type and slot size, profile_init sizes the counters, and create_proc_profile
// adds the hotplug callbacks that give each CPU its two pages; profile_hits drops events until
// both exist. Hits then land in the CPU's page in use, and a reader swaps the pages and folds the
// idle ones into prof_buffer. Interrupts off on the writing side and profile_flip_mutex on the
// folding side keep the two apart. The notifier chains at the end share no state with the
// profiler.
int prof_on;
EXPORT_SYMBOL_GPL(prof_on);
unsigned short prof_shift;
// Number of counters in prof_buffer; profile_hits relies on it being nonzero once the buffer
// exists.
unsigned long prof_len;
atomic_t *prof_buffer;
struct cpumask prof_cpu_mask;

namespace {

struct profile_cpu {
	struct profile_hit *hits[2];
	// Index, 0 or 1, of the page profile_hits writes to; the other page is idle and belongs to the
	// holder of profile_flip_mutex.
	int flip;
};
DEFINE_PER_CPU(struct profile_cpu, profile_cpus);
// Held from the flip to the end of the fold: a second flip in between would put a page back in use
// while it is being emptied.
DEFINE_MUTEX(profile_flip_mutex);
bool prof_buffer_vmalloc;

unsigned long text_start() { return kernel_sections().text_start; }
unsigned long text_end() { return kernel_sections().text_end; }

} // namespace

// For "schedule,4" the word matches, the comma is stepped over and the shift becomes 4, so a slot
// is 16 bytes; a bare "2" selects CPU_PROFILING with shift 2. After a word the number is optional
// and prof_shift keeps its value without one. Text with neither a known word nor a number changes
// nothing. The clamp keeps the shift below the width of a long, where shifting would be undefined.
extern "C" int profile_setup(char *str)
{
	static const char schedstr[] = "schedule";
	static const char sleepstr[] = "sleep";
	static const char kvmstr[] = "kvm";
	int par;

	if (!strncmp(str, sleepstr, strlen(sleepstr))) {
		force_schedstat_enabled();
		prof_on = SLEEP_PROFILING;
		if (str[strlen(sleepstr)] == ',')
			str += strlen(sleepstr) + 1;
		if (get_option(&str, &par))
			prof_shift = (unsigned short)clamp(par, 0, BITS_PER_LONG - 1);
		pr_info("kernel sleep profiling enabled (shift: %u)\n", prof_shift);
	} else if (!strncmp(str, schedstr, strlen(schedstr))) {
		prof_on = SCHED_PROFILING;
		if (str[strlen(schedstr)] == ',')
			str += strlen(schedstr) + 1;
		if (get_option(&str, &par))
			prof_shift = (unsigned short)clamp(par, 0, BITS_PER_LONG - 1);
		pr_info("kernel schedule profiling enabled (shift: %u)\n", prof_shift);
	} else if (!strncmp(str, kvmstr, strlen(kvmstr))) {
		prof_on = KVM_PROFILING;
		if (str[strlen(kvmstr)] == ',')
			str += strlen(kvmstr) + 1;
		if (get_option(&str, &par))
			prof_shift = (unsigned short)clamp(par, 0, BITS_PER_LONG - 1);
		pr_info("kernel KVM profiling enabled (shift: %u)\n", prof_shift);
	} else if (get_option(&str, &par)) {
		prof_shift = (unsigned short)clamp(par, 0, BITS_PER_LONG - 1);
		prof_on = CPU_PROFILING;
		pr_info("kernel profiling enabled (shift: %u)\n", prof_shift);
	}
	return 1;
}
__setup("profile=", profile_setup);

extern "C" int profile_init(void)
{
	if (!prof_on)
		return 0;
	if (prof_buffer)
		return 0; // already set up (the boot option, then the sysfs switch)
	// Rounds down: 1000 bytes of text at shift 4 give 62 slots, and the last 8 bytes are counted
	// in slot 61 by the clamp in profile_hits.
	prof_len = (text_end() - text_start()) >> prof_shift;
	// With no slot at all, prof_len - 1 in profile_hits would wrap and stop limiting the index.
	if (!prof_len) {
		pr_warn("profiling shift: %u too large\n", prof_shift);
		prof_on = 0;
		return -EINVAL;
	}
	cpumask_copy(&prof_cpu_mask, cpu_possible_mask);
	size_t buffer_bytes = prof_len * sizeof(atomic_t);
	// Tries three allocators in turn, each returning zeroed memory; __GFP_NOWARN keeps the first
	// two quiet because a failure there only leads to the next one.
	prof_buffer = (atomic_t *)kzalloc(buffer_bytes, GFP_KERNEL | __GFP_NOWARN);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)alloc_pages_exact(buffer_bytes, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)vzalloc(buffer_bytes);
	if (prof_buffer) {
		prof_buffer_vmalloc = true;
		return 0;
	}
	return -ENOMEM;
}

struct profile_hit *profile_cpu_page(unsigned int cpu)
{
	struct profile_cpu *pc = per_cpu_ptr(&profile_cpus, cpu);
	return pc->hits[pc->flip];
}

// Runs on each CPU by itself: its other page becomes the one in use.
static void profile_flip_one(void *)
{
	struct profile_cpu *pc = this_cpu_ptr(&profile_cpus);
	// Runs with interrupts off on its own CPU, so it cannot fall between profile_hits choosing a
	// page and writing to it.
	pc->flip = !pc->flip;
}

// Adds the idle pages (those the CPUs just left) into the counters and clears them.
static void profile_fold_idle(bool keep)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct profile_cpu *pc = per_cpu_ptr(&profile_cpus, cpu);
		// After the flip, the negated index names the page the CPU has just left.
		struct profile_hit *hits = pc->hits[!pc->flip];
		if (!hits)
			continue;
		for (unsigned int i = 0; i < NR_PROFILE_HIT; i++) {
			// A zero hit count is what marks a record free, since pc 0 is a valid slot; a call
			// with nr_hits 0 can leave a pc behind without hits.
			if (!hits[i].hits) {
				if (hits[i].pc)
					hits[i].pc = 0;
				continue;
			}
			if (keep)
				atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
			hits[i].hits = hits[i].pc = 0;
		}
	}
}

static void profile_flip_buffers(void)
{
	mutex_guard guard(&profile_flip_mutex);
	// The final 1 waits for all the CPUs, so none still writes to the pages folded next.
	on_each_cpu(profile_flip_one, NULL, 1);
	profile_fold_idle(true);
}

// Both pages of every CPU go without reaching the counters.
static void profile_discard_flip_buffers(void)
{
	// One flip reaches only one page per CPU. Starting at flip 0, the first round moves to page 1
	// and clears page 0, the second moves back and clears page 1, along with hits that came in
	// between.
	mutex_guard guard(&profile_flip_mutex);
	on_each_cpu(profile_flip_one, NULL, 1);
	profile_fold_idle(false);
	on_each_cpu(profile_flip_one, NULL, 1);
	profile_fold_idle(false);
}

extern "C" void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	if (prof_on != type || !prof_buffer)
		return;
	unsigned long pc = ((unsigned long)__pc - text_start()) >> prof_shift;
	// An address below the text start wraps to a huge unsigned value, so it ends up in the last
	// slot just like one past the end.
	pc = min(pc, prof_len - 1);
	unsigned long primary = (pc & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	// The shift makes bit 0 zero and the complement makes it one, hence an odd step: pc 5 gives
	// 10, binary 1010, whose complement ends in 0101. Both values are scaled from groups to record
	// indexes.
	unsigned long secondary = (~(pc << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	unsigned long flags;
	// Keeps out a tick on this CPU and the page flip, either of which could change the table
	// halfway through the search, and also holds the task on this CPU.
	local_irq_save(flags);
	struct profile_cpu *cpu = raw_cpu_ptr(&profile_cpus);
	struct profile_hit *hits = cpu->hits[cpu->flip];
	if (!hits) {
		// The CPU's pages come with the proc file's hotplug state: until then, no record.
		local_irq_restore(flags);
		return;
	}
	// Groups of eight records: the slot's own group first, then probe steps through all
	// the others (the step is odd, so every group is met once).
	unsigned long i = primary;
	do {
		for (unsigned long j = 0; j < PROFILE_GRPSZ; j++) {
			if (hits[i + j].pc == pc && hits[i + j].hits) {
				hits[i + j].hits += nr_hits;
				goto out;
			}
			// A page in use is emptied only as a whole, so a free record proves the slot is not
			// stored further along the probe path.
			if (!hits[i + j].hits) {
				hits[i + j].pc = (u32)pc;
				hits[i + j].hits = nr_hits;
				goto out;
			}
		}
		i = (i + secondary) & (NR_PROFILE_HIT - 1);
	} while (i != primary);
	// The page is full: this hit and every record go into the counters.
	atomic_add((int)nr_hits, &prof_buffer[pc]);
	// Emptying the whole page makes the next hits cheap again. The additions are atomic because
	// other CPUs, or a fold, may be updating the same counters.
	for (i = 0; i < NR_PROFILE_HIT; i++) {
		atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
		hits[i].pc = hits[i].hits = 0;
	}
out:
	local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(profile_hits);

extern "C" void profile_tick(int type)
{
	// Every tick comes here: with profiling off it costs one load.
	if (likely(prof_on != type))
		return;
	struct pt_regs *regs = get_irq_regs();
	// Only kernel addresses have slots, so ticks that interrupted user code are skipped, as are
	// calls with no interrupt registers.
	if (!regs || user_mode(regs))
		return;
	// The mask filters ticks only; callers that go straight to profile_hits are counted on any
	// CPU.
	if (cpumask_test_cpu(raw_smp_processor_id(), &prof_cpu_mask))
		profile_hit(type, (void *)instruction_pointer(regs));
}

// Pages already present are kept, so repeating the call allocates only what is lacking. If the
// second allocation fails, profile_dead_cpu releases the first. Zeroed pages start with every
// record free.
int profile_prepare_cpu(unsigned int cpu)
{
	struct profile_cpu *pc = per_cpu_ptr(&profile_cpus, cpu);
	pc->flip = 0;
	for (int i = 0; i < 2; i++) {
		if (pc->hits[i])
			continue;
		struct page *page = alloc_pages_node(0, GFP_KERNEL | __GFP_ZERO, 0) /* one memory node */;
		if (!page) {
			profile_dead_cpu(cpu);
			return -ENOMEM;
		}
		pc->hits[i] = (struct profile_hit *)page_address(page);
	}
	return 0;
}

// Also serves as the error path of profile_prepare_cpu and in the test reset, so it accepts a CPU
// with one page or none. The pointer is cleared before the page is freed, which makes profile_hits
// drop events instead of using it.
int profile_dead_cpu(unsigned int cpu)
{
	struct profile_cpu *pc = per_cpu_ptr(&profile_cpus, cpu);
	cpumask_clear_cpu(cpu, &prof_cpu_mask);
	for (int i = 0; i < 2; i++) {
		if (pc->hits[i]) {
			void *page = pc->hits[i];
			pc->hits[i] = NULL;
			free_pages((unsigned long)page, 0);
		}
	}
	return 0;
}

// Undoes the mask clearing of profile_dead_cpu, whatever mask was written before the CPU came up.
static int profile_online(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &prof_cpu_mask);
	return 0;
}

void profile_reset_for_test(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		profile_dead_cpu(cpu);
	}
	if (prof_buffer_vmalloc)
		vfree(prof_buffer);
	else
		kvfree(prof_buffer);
	prof_buffer = NULL;
	prof_buffer_vmalloc = false;
	prof_on = 0;
	prof_shift = 0;
	prof_len = 0;
}

// The file is prof_len + 1 words long: three counters make 16 bytes. At shift 4 the first word
// reads 16; a step that does not fit 32 bits reads as 0.
static ssize_t read_profile(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	const unsigned long size = (prof_len + 1) * sizeof(u32);
	// Brings hits still held in the per-CPU pages into the counters before they are copied.
	profile_flip_buffers();
	if (*ppos < 0 || p >= size)
		return 0;
	if (count > size - p)
		count = size - p;
	ssize_t read = 0;
	// Word 0 is the sample step; the counters follow.
	u32 sample_step = prof_shift < 32 ? (u32)(1ul << prof_shift) : 0;
	// A read may start inside the step word: offset 2 with count 10 takes two bytes here, then
	// eight from the first two counters.
	while (p < sizeof(u32) && count > 0) {
		if (put_user(((char *)&sample_step)[p], buf))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	// File offsets run one word ahead of the buffer because of the step word, hence the
	// subtraction.
	if (count && copy_to_user(buf, (char *)prof_buffer + p - sizeof(u32), count))
		return -EFAULT;
	read += (ssize_t)count;
	*ppos += read;
	return read;
}

// A 4-byte write would be the timer multiplier, which this architecture does not offer;
// any other write resets the counters.
static ssize_t write_profile(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	if (count == sizeof(int))
		return -EINVAL;
	// Pending hits go first; left in the pages, they would reappear in the cleared counters at the
	// next read.
	profile_discard_flip_buffers();
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return (ssize_t)count;
}

const struct file_operations proc_profile_operations = {
	.llseek = default_llseek,
	.read = read_profile,
	.write = write_profile,
};

int prof_cpu_mask_proc_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%*pb\n", cpumask_pr_args(&prof_cpu_mask));
	return 0;
}

static int prof_cpu_mask_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, prof_cpu_mask_proc_show, NULL);
}

static ssize_t prof_cpu_mask_proc_write(struct file *file, const char __user *buffer, size_t count, loff_t *pos)
{
	if (count >= PAGE_SIZE)
		return -EINVAL;
	// One byte more for the terminator, as cpumask_parse expects a string.
	char *text = (char *)kmalloc(count + 1, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	if (copy_from_user(text, buffer, count)) {
		kfree(text);
		return -EFAULT;
	}
	text[count] = 0;
	// Parsing into a local copy leaves the active mask untouched when the text is malformed.
	struct cpumask mask;
	int err = cpumask_parse(text, &mask);
	kfree(text);
	if (err)
		return err;
	cpumask_copy(&prof_cpu_mask, &mask);
	return (ssize_t)count;
}

const struct file_operations prof_cpu_mask_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = prof_cpu_mask_proc_write,
	.open = prof_cpu_mask_proc_open,
	.release = single_release,
};

extern "C" void create_prof_cpu_mask(void)
{
	// The interrupt directory is made at the file-system level; the mask lives in it.
	proc_create("irq/prof_cpu_mask", 0600, NULL, &prof_cpu_mask_proc_fops);
}

extern "C" int create_proc_profile(void)
{
	// Set only after full success, so a failed attempt can be repeated while later calls return at
	// once.
	static bool created;
	if (!prof_on)
		return 0;
	if (created)
		return 0;
	// Also runs profile_prepare_cpu for CPUs already online, which is when their pages appear and
	// recording can begin.
	int err = cpuhp_setup_state(CPUHP_PROFILE_PREPARE, "PROFILE_PREPARE", profile_prepare_cpu, profile_dead_cpu);
	if (err)
		return err;
	int online = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "AP_PROFILE_ONLINE", profile_online, NULL);
	// A dynamic state returns its allocated number, which is positive, so only negative values are
	// errors; the number is needed to remove the state below.
	if (online < 0) {
		cpuhp_remove_state(CPUHP_PROFILE_PREPARE);
		return online;
	}
	struct proc_dir_entry *entry = proc_create("profile", S_IWUSR | S_IRUGO, NULL, &proc_profile_operations);
	if (!entry) {
		// Undone in reverse order; removing the prepare state runs profile_dead_cpu and so frees
		// the pages.
		cpuhp_remove_state((enum cpuhp_state)online);
		cpuhp_remove_state(CPUHP_PROFILE_PREPARE);
		return -ENOMEM;
	}
	proc_set_size(entry, (loff_t)((1 + prof_len) * sizeof(atomic_t)));
	created = true;
	return 0;
}
// Once proc exists (its root is made before the initcalls).
subsys_initcall(create_proc_profile);

// The notifier chains.
static BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
// Callbacks on this chain must not sleep, unlike those on the two blocking chains.
static ATOMIC_NOTIFIER_HEAD(task_free_notifier);
static BLOCKING_NOTIFIER_HEAD(munmap_notifier);

extern "C" void profile_task_exit(struct task_struct *task)
{
	blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

// Returns 1 if the last callback run answered NOTIFY_OK; an empty chain yields 0.
extern "C" int profile_handoff_task(struct task_struct *task)
{
	int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);
	return (ret == NOTIFY_OK) ? 1 : 0;
}

extern "C" void profile_munmap(unsigned long addr)
{
	blocking_notifier_call_chain(&munmap_notifier, 0, (void *)addr);
}

extern "C" int task_handoff_register(struct notifier_block *n)
{
	return atomic_notifier_chain_register(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_register);

extern "C" int task_handoff_unregister(struct notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_unregister);

// Covers the two blocking chains; the task free chain has its own pair of functions above, and
// other types get -EINVAL.
extern "C" int profile_event_register(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_register(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_register(&munmap_notifier, n);
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_register);

extern "C" int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_unregister(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_unregister(&munmap_notifier, n);
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_unregister);
