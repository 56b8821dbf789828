// The FP/SIMD and SVE register state of user tasks: lazy ownership of the registers, the
// traps that turn first SVE use into SVE state and FP exceptions into signals, the vector
// lengths of tasks and of the system, and kernel-mode NEON.
//
// The registers a CPU holds belong to the task (or other state) its fpsimd_last_owner names.
// Saves happen only when somebody else needs the registers (a switch to another task, a
// kernel-mode NEON section); loads happen only on the way back to user space. Everything
// that touches the registers or the ownership record runs on the local CPU with preemption
// off and fpsimd_context_busy set, which also keeps softirq users of kernel-mode NEON out.
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/fpsimd_hw.h>
#include <asm/neon.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cpu_pm.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kstrtox.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>

DEFINE_PER_CPU(struct fpsimd_owner, fpsimd_last_owner);
DEFINE_PER_CPU(bool, fpsimd_context_busy);

unsigned int sve_max_vl = SVE_VL_MIN;
unsigned int sve_max_virtualisable_vl = SVE_VL_MIN;

namespace {

// A supported VQ v sets bit SVE_VQ_MAX - v, so that a forward search from the bit of a
// length finds the largest supported length not above it.
DECLARE_BITMAP(sve_vq_map, SVE_VQ_MAX);
// The lengths at least one CPU supports.
DECLARE_BITMAP(sve_vq_partial_map, SVE_VQ_MAX);
// -1 until start-up decides it.
int sve_default_vl = -1;

// The per-CPU save areas of UEFI runtime calls made where kernel-mode NEON may not be used.
DEFINE_PER_CPU(struct user_fpsimd_state, efi_fpsimd_state);
DEFINE_PER_CPU(bool, efi_fpsimd_state_used);
DEFINE_PER_CPU(bool, efi_sve_state_used);
// One buffer of NR_CPUS slots of the largest SVE state, each 16-byte aligned.
u8 *efi_sve_state;
size_t efi_sve_slot;

unsigned int vq_to_bit(unsigned int vq) { return SVE_VQ_MAX - vq; }
unsigned int bit_to_vq(unsigned int bit) { return SVE_VQ_MAX - bit; }

int get_sve_default_vl() { return __atomic_load_n(&sve_default_vl, __ATOMIC_RELAXED); }
void set_sve_default_vl(int val) { __atomic_store_n(&sve_default_vl, val, __ATOMIC_RELAXED); }

bool test_and_set_thread_flag(int flag)
{
	unsigned long old = __atomic_fetch_or(&current->thread_info.flags, 1UL << flag, __ATOMIC_RELAXED);
	return (old >> flag) & 1;
}

bool test_and_clear_tsk_thread_flag(struct task_struct *t, int flag)
{
	unsigned long old = __atomic_fetch_and(&t->thread_info.flags, ~(1UL << flag), __ATOMIC_RELAXED);
	return (old >> flag) & 1;
}

// Taking the context: preemption off, then the busy flag. The variants without the
// preemption step are for callers that have it off already (the thread switch).
void __get_cpu_fpsimd_context()
{
	bool *busy = this_cpu_ptr(&fpsimd_context_busy);
	WARN_ON(*busy);
	*busy = true;
	barrier();
}

void get_cpu_fpsimd_context()
{
	preempt_disable();
	__get_cpu_fpsimd_context();
}

void __put_cpu_fpsimd_context()
{
	bool *busy = this_cpu_ptr(&fpsimd_context_busy);
	barrier();
	WARN_ON(!*busy);
	*busy = false;
}

void put_cpu_fpsimd_context()
{
	__put_cpu_fpsimd_context();
	preempt_enable();
}

bool have_cpu_fpsimd_context()
{
	return !preemptible() && __this_cpu_read(fpsimd_context_busy);
}

void *task_pffr(struct task_struct *t)
{
	return (u8 *)t->thread.sve_state + sve_ffr_offset(t->thread.sve_vl);
}

// Load the current task's state into the registers.
void task_fpsimd_load()
{
	WARN_ON(!system_supports_fpsimd());
	WARN_ON(!have_cpu_fpsimd_context());
	if (system_supports_sve() && test_thread_flag(TIF_SVE))
		sve_load_state(task_pffr(current), &current->thread.uw.fpsimd_state.fpsr,
			       sve_vq_from_vl(current->thread.sve_vl) - 1);
	else
		fpsimd_load_state(&current->thread.uw.fpsimd_state);
}

// Write the live registers back to whoever owns them, through the CPU's record rather than
// the current task's fields: the owner is the state the registers were loaded from.
void fpsimd_save()
{
	WARN_ON(!system_supports_fpsimd());
	WARN_ON(!have_cpu_fpsimd_context());
	if (test_thread_flag(TIF_FOREIGN_FPSTATE))
		return;
	struct fpsimd_owner *last = this_cpu_ptr(&fpsimd_last_owner);
	// Nothing was loaded since the CPU came up or was flushed: the registers are nobody's.
	if (!last->st)
		return;
	if (system_supports_sve() && test_thread_flag(TIF_SVE)) {
		if (sve_get_vl() != last->sve_vl) {
			// The registers are at another length than the buffer: no consistent save
			// exists, and going on would corrupt the task's state. Kill it instead.
			force_sig(SIGKILL);
			return;
		}
		sve_save_state((u8 *)last->sve_state + sve_ffr_offset(last->sve_vl), &last->st->fpsr);
	} else {
		fpsimd_save_state(last->st);
	}
}

void sve_user_enable()
{
	u64 cpacr = fpsimd_read_cpacr();
	if (!(cpacr & CPACR_EL1_ZEN_EL0EN))
		fpsimd_write_cpacr(cpacr | CPACR_EL1_ZEN_EL0EN);
}

void sve_user_disable()
{
	u64 cpacr = fpsimd_read_cpacr();
	if (cpacr & CPACR_EL1_ZEN_EL0EN)
		fpsimd_write_cpacr(cpacr & ~CPACR_EL1_ZEN_EL0EN);
}

// The current task's state is now live in this CPU.
void fpsimd_bind_task_to_cpu()
{
	struct fpsimd_owner *last = this_cpu_ptr(&fpsimd_last_owner);
	last->st = &current->thread.uw.fpsimd_state;
	last->sve_state = current->thread.sve_state;
	last->sve_vl = current->thread.sve_vl;
	current->thread.fpsimd_cpu = smp_processor_id();
	if (system_supports_sve()) {
		// EL0 SVE access goes with the state: a task without SVE state traps on first use.
		if (test_thread_flag(TIF_SVE))
			sve_user_enable();
		else
			sve_user_disable();
	}
}

// The registers are nobody's any more; the current task reloads on its way out.
void fpsimd_flush_cpu_state()
{
	WARN_ON(!system_supports_fpsimd());
	__this_cpu_write(fpsimd_last_owner.st, nullptr);
	set_thread_flag(TIF_FOREIGN_FPSTATE);
}

// The low 128 bits of each Z register are its V register (little-endian, as the registers
// are stored).
void fpsimd_to_sve(struct task_struct *t)
{
	unsigned int vq = sve_vq_from_vl(t->thread.sve_vl);
	u8 *sst = (u8 *)t->thread.sve_state;
	for (unsigned int i = 0; i < __SVE_NUM_ZREGS; i++)
		memcpy(sst + __SVE_ZREG_OFFSET(vq, i), &t->thread.uw.fpsimd_state.vregs[i], 16);
}

void sve_to_fpsimd(struct task_struct *t)
{
	unsigned int vq = sve_vq_from_vl(t->thread.sve_vl);
	const u8 *sst = (const u8 *)t->thread.sve_state;
	for (unsigned int i = 0; i < __SVE_NUM_ZREGS; i++)
		memcpy(&t->thread.uw.fpsimd_state.vregs[i], sst + __SVE_ZREG_OFFSET(vq, i), 16);
}

void sve_free(struct task_struct *t)
{
	kfree(t->thread.sve_state);
	t->thread.sve_state = nullptr;
}

// The vector lengths the running CPU supports: every LEN from the largest down, reading back
// the length each gives and skipping to below it.
void sve_probe_vqs(unsigned long *map)
{
	bitmap_zero(map, SVE_VQ_MAX);
	u64 zcr = fpsimd_read_zcr() & ~ZCR_ELx_LEN_MASK;
	for (unsigned int vq = SVE_VQ_MAX; vq >= SVE_VQ_MIN; --vq) {
		fpsimd_write_zcr(zcr | (vq - 1));
		vq = sve_vq_from_vl(sve_get_vl());
		if (vq < SVE_VQ_MIN) // a CPU that reads back nonsense: nothing below it is trusted
			break;
		__set_bit(vq_to_bit(vq), map);
	}
}

unsigned int status_word(unsigned long flags)
{
	unsigned int ret = (flags & PR_SVE_SET_VL_ONEXEC) ? current->thread.sve_vl_onexec : current->thread.sve_vl;
	if (test_thread_flag(TIF_SVE_VL_INHERIT))
		ret |= PR_SVE_VL_INHERIT;
	return ret;
}

int fpsimd_cpu_pm_notifier(struct notifier_block *, unsigned long cmd, void *)
{
	switch (cmd) {
	case CPU_PM_ENTER:
		fpsimd_save_and_flush_cpu_state();
		return NOTIFY_OK;
	case CPU_PM_EXIT:
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

struct notifier_block fpsimd_cpu_pm_notifier_block = {.notifier_call = fpsimd_cpu_pm_notifier};

int fpsimd_cpu_dead(unsigned int cpu)
{
	per_cpu(fpsimd_last_owner.st, cpu) = nullptr;
	return 0;
}

int fpsimd_init()
{
	// The boot task was not made by the thread code, which marks every new task's
	// registers as foreign: mark it here, before any user task can own a CPU's registers,
	// or switching away from it would save live registers into their last owner.
	fpsimd_flush_task_state(&init_task);
	if (cpu_have_feature(KERNEL_HWCAP_FP)) {
		cpu_pm_register_notifier(&fpsimd_cpu_pm_notifier_block);
		cpuhp_setup_state_nocalls(CPUHP_ARM64_FPSIMD_DEAD, "arm64/fpsimd:dead", nullptr, fpsimd_cpu_dead);
	} else {
		pr_notice("Floating-point is not implemented\n");
	}
	if (!cpu_have_feature(KERNEL_HWCAP_ASIMD))
		pr_notice("Advanced SIMD is not implemented\n");
	// "abi.sve_default_vector_length" is registered with the architecture's other rows
	// (sysctl_arm64.cpp) once the capabilities are final.
	return 0;
}
core_initcall(fpsimd_init);

} // namespace

// ---- Interfaces of the thread code ----

void fpsimd_thread_switch(struct task_struct *next)
{
	if (!system_supports_fpsimd())
		return;
	__get_cpu_fpsimd_context();
	fpsimd_save();
	// A task that ran last here, with nobody borrowing the registers since, goes back to user
	// space without a reload.
	bool wrong_task = __this_cpu_read(fpsimd_last_owner.st) != &next->thread.uw.fpsimd_state;
	bool wrong_cpu = next->thread.fpsimd_cpu != smp_processor_id();
	if (wrong_task || wrong_cpu)
		set_ti_thread_flag(&next->thread_info, TIF_FOREIGN_FPSTATE);
	else
		clear_ti_thread_flag(&next->thread_info, TIF_FOREIGN_FPSTATE);
	__put_cpu_fpsimd_context();
}

void fpsimd_restore_current_state(void)
{
	// Tasks made before the absence was known may carry the flag; the work loop would spin.
	if (!system_supports_fpsimd()) {
		clear_thread_flag(TIF_FOREIGN_FPSTATE);
		return;
	}
	get_cpu_fpsimd_context();
	if (test_and_clear_thread_flag(TIF_FOREIGN_FPSTATE)) {
		task_fpsimd_load();
		fpsimd_bind_task_to_cpu();
	}
	put_cpu_fpsimd_context();
}

void fpsimd_flush_thread(void)
{
	if (!system_supports_fpsimd())
		return;
	get_cpu_fpsimd_context();
	fpsimd_flush_task_state(current);
	memset(&current->thread.uw.fpsimd_state, 0, sizeof(current->thread.uw.fpsimd_state));
	if (system_supports_sve()) {
		clear_thread_flag(TIF_SVE);
		sve_free(current);
		// The length a new program starts with: the one asked for at exec, else the
		// system's default, made valid and supported.
		int vl = current->thread.sve_vl_onexec ? (int)current->thread.sve_vl_onexec : get_sve_default_vl();
		if (WARN_ON(vl < 0 || !sve_vl_valid((unsigned int)vl)))
			vl = SVE_VL_MIN;
		unsigned int supported = find_supported_vector_length((unsigned int)vl);
		if (WARN_ON(supported != (unsigned int)vl))
			vl = (int)supported;
		current->thread.sve_vl = (unsigned int)vl;
		if (!test_thread_flag(TIF_SVE_VL_INHERIT))
			current->thread.sve_vl_onexec = 0;
	}
	put_cpu_fpsimd_context();
}

void fpsimd_preserve_current_state(void)
{
	if (!system_supports_fpsimd())
		return;
	get_cpu_fpsimd_context();
	fpsimd_save();
	put_cpu_fpsimd_context();
}

void fpsimd_signal_preserve_current_state(void)
{
	fpsimd_preserve_current_state();
	if (system_supports_sve() && test_thread_flag(TIF_SVE))
		sve_to_fpsimd(current);
}

void fpsimd_update_current_state(struct user_fpsimd_state const *state)
{
	if (!system_supports_fpsimd())
		return;
	get_cpu_fpsimd_context();
	current->thread.uw.fpsimd_state = *state;
	if (system_supports_sve() && test_thread_flag(TIF_SVE))
		fpsimd_to_sve(current);
	task_fpsimd_load();
	fpsimd_bind_task_to_cpu();
	clear_thread_flag(TIF_FOREIGN_FPSTATE);
	put_cpu_fpsimd_context();
}

void fpsimd_flush_task_state(struct task_struct *t)
{
	t->thread.fpsimd_cpu = NR_CPUS;
	// Without FP/SIMD nothing would ever clear the flag again.
	if (!system_supports_fpsimd())
		return;
	barrier();
	set_ti_thread_flag(&t->thread_info, TIF_FOREIGN_FPSTATE);
	barrier();
}

void fpsimd_bind_state_to_cpu(struct user_fpsimd_state *state)
{
	WARN_ON(!in_softirq() && !irqs_disabled());
	struct fpsimd_owner *last = this_cpu_ptr(&fpsimd_last_owner);
	last->st = state;
	last->sve_state = nullptr;
	last->sve_vl = 0;
}

void fpsimd_save_and_flush_cpu_state(void)
{
	if (!system_supports_fpsimd())
		return;
	WARN_ON(preemptible());
	__get_cpu_fpsimd_context();
	fpsimd_save();
	fpsimd_flush_cpu_state();
	__put_cpu_fpsimd_context();
}

// ---- SVE buffers and vector lengths ----

unsigned int task_get_sve_vl(const struct task_struct *t)
{
	return t->thread.sve_vl;
}

void *sve_pffr(struct task_struct *t)
{
	return task_pffr(t);
}

size_t sve_state_size(const struct task_struct *t)
{
	return sve_state_size_vl(t->thread.sve_vl);
}

int sve_alloc(struct task_struct *t)
{
	if (t->thread.sve_state) {
		memset(t->thread.sve_state, 0, sve_state_size(t));
		return 0;
	}
	// At most 546 x 16 bytes for the longest length a task may have.
	t->thread.sve_state = kzalloc(sve_state_size(t), GFP_KERNEL);
	return t->thread.sve_state ? 0 : -ENOMEM;
}

void fpsimd_sync_to_sve(struct task_struct *t)
{
	if (!test_ti_thread_flag(&t->thread_info, TIF_SVE))
		fpsimd_to_sve(t);
}

void sve_sync_to_fpsimd(struct task_struct *t)
{
	if (test_ti_thread_flag(&t->thread_info, TIF_SVE))
		sve_to_fpsimd(t);
}

void sve_sync_from_fpsimd_zeropad(struct task_struct *t)
{
	if (!test_ti_thread_flag(&t->thread_info, TIF_SVE))
		return;
	memset(t->thread.sve_state, 0, sve_state_size(t));
	fpsimd_to_sve(t);
}

unsigned int find_supported_vector_length(unsigned int vl)
{
	unsigned int max_vl = sve_max_vl;
	if (WARN_ON(!sve_vl_valid(vl)))
		vl = SVE_VL_MIN;
	if (WARN_ON(!sve_vl_valid(max_vl)))
		max_vl = SVE_VL_MIN;
	if (vl > max_vl)
		vl = max_vl;
	unsigned long bit = find_next_bit(sve_vq_map, SVE_VQ_MAX, vq_to_bit(sve_vq_from_vl(vl)));
	return sve_vl_from_vq(bit_to_vq((unsigned int)bit));
}

int sve_set_vector_length(struct task_struct *t, unsigned long vl, unsigned long flags)
{
	if (flags & ~(PR_SVE_VL_INHERIT | PR_SVE_SET_VL_ONEXEC))
		return -EINVAL;
	if (vl > SVE_VL_MAX || !sve_vl_valid((unsigned int)vl))
		return -EINVAL;
	// Longer lengths would break code that assumes vectors of at most 256 bytes.
	if (vl > SVE_VL_ARCH_MAX)
		vl = SVE_VL_ARCH_MAX;
	vl = find_supported_vector_length((unsigned int)vl);

	if (flags & (PR_SVE_VL_INHERIT | PR_SVE_SET_VL_ONEXEC))
		t->thread.sve_vl_onexec = (unsigned int)vl;
	else
		t->thread.sve_vl_onexec = 0; // back to the default at the next exec

	if (!(flags & PR_SVE_SET_VL_ONEXEC) && vl != t->thread.sve_vl) {
		// Change now: the live state goes to memory, the Z registers' low halves become
		// the FP/SIMD view, and the buffer is made again at the new size on next use.
		bool self = t == current;
		if (self) {
			get_cpu_fpsimd_context();
			fpsimd_save();
		}
		fpsimd_flush_task_state(t);
		if (test_and_clear_tsk_thread_flag(t, TIF_SVE))
			sve_to_fpsimd(t);
		if (self)
			put_cpu_fpsimd_context();
		sve_free(t);
		t->thread.sve_vl = (unsigned int)vl;
	}

	if (flags & PR_SVE_VL_INHERIT)
		set_ti_thread_flag(&t->thread_info, TIF_SVE_VL_INHERIT);
	else
		clear_ti_thread_flag(&t->thread_info, TIF_SVE_VL_INHERIT);
	return 0;
}

int sve_set_current_vl(unsigned long arg)
{
	unsigned long vl = arg & PR_SVE_VL_LEN_MASK;
	unsigned long flags = arg & ~vl;
	if (!system_supports_sve())
		return -EINVAL;
	int ret = sve_set_vector_length(current, vl, flags);
	if (ret)
		return ret;
	return (int)status_word(flags);
}

int sve_get_current_vl(void)
{
	if (!system_supports_sve())
		return -EINVAL;
	return (int)status_word(0);
}

// ---- CPU feature hooks ----

void sve_kernel_enable(const void *)
{
	fpsimd_write_cpacr(fpsimd_read_cpacr() | CPACR_EL1_ZEN_EL1EN);
	isb();
}

u64 read_zcr_features(void)
{
	sve_kernel_enable(nullptr);
	// The largest length this CPU gives: ask for the architectural maximum and read back.
	fpsimd_write_zcr(ZCR_ELx_LEN_MASK);
	u64 zcr = fpsimd_read_zcr() & ~ZCR_ELx_LEN_MASK; // bits that stick whatever is written
	unsigned int vq_max = sve_vq_from_vl(sve_get_vl());
	return zcr | (vq_max - 1);
}

void sve_init_vq_map(void)
{
	sve_probe_vqs(sve_vq_map);
	bitmap_copy(sve_vq_partial_map, sve_vq_map, SVE_VQ_MAX);
}

void sve_update_vq_map(void)
{
	DECLARE_BITMAP(tmp_map, SVE_VQ_MAX);
	sve_probe_vqs(tmp_map);
	bitmap_and(sve_vq_map, sve_vq_map, tmp_map, SVE_VQ_MAX);
	bitmap_or(sve_vq_partial_map, sve_vq_partial_map, tmp_map, SVE_VQ_MAX);
}

int sve_verify_vq_map(void)
{
	DECLARE_BITMAP(tmp_map, SVE_VQ_MAX);
	sve_probe_vqs(tmp_map);
	bitmap_complement(tmp_map, tmp_map, SVE_VQ_MAX);
	if (bitmap_intersects(tmp_map, sve_vq_map, SVE_VQ_MAX)) {
		pr_warn("SVE: cpu%d: Required vector length(s) missing\n", smp_processor_id());
		return -EINVAL;
	}
	return 0;
}

void sve_setup(void)
{
	if (!system_supports_sve())
		return;
	// 16-byte vectors are mandatory: a map without them is a probe gone wrong.
	if (WARN_ON(!test_bit(vq_to_bit(SVE_VQ_MIN), sve_vq_map)))
		__set_bit(vq_to_bit(SVE_VQ_MIN), sve_vq_map);

	u64 zcr = read_sanitised_ftr_reg(SYS_ZCR_EL1);
	sve_max_vl = sve_vl_from_vq((unsigned int)(zcr & ZCR_ELx_LEN_MASK) + 1);
	unsigned int supported = find_supported_vector_length(sve_max_vl);
	if (WARN_ON(supported != sve_max_vl))
		sve_max_vl = supported;

	set_sve_default_vl((int)find_supported_vector_length(SVE_VL_DEFAULT_CAP));

	// A length some CPU has and another lacks cannot be offered to a virtual machine, nor
	// anything above it.
	DECLARE_BITMAP(tmp_map, SVE_VQ_MAX);
	bitmap_andnot(tmp_map, sve_vq_partial_map, sve_vq_map, SVE_VQ_MAX);
	unsigned long b = find_last_bit(tmp_map, SVE_VQ_MAX);
	if (b >= SVE_VQ_MAX)
		sve_max_virtualisable_vl = SVE_VL_MAX;
	else if (WARN_ON(b == SVE_VQ_MAX - 1))
		sve_max_virtualisable_vl = SVE_VL_MIN;
	else
		sve_max_virtualisable_vl = sve_vl_from_vq(bit_to_vq((unsigned int)b + 1));
	if (sve_max_virtualisable_vl > sve_max_vl)
		sve_max_virtualisable_vl = sve_max_vl;

	pr_info("SVE: maximum available vector length %u bytes per vector\n", sve_max_vl);
	pr_info("SVE: default vector length %u bytes per vector\n", get_sve_default_vl());
	if (sve_max_virtualisable_vl < sve_max_vl)
		pr_warn("SVE: unvirtualisable vector lengths present\n");

	// UEFI runtime calls from contexts without kernel-mode NEON save the full state here.
	// (Start-up runs this once; a second run, as the host tests make, replaces the area.)
	kfree(efi_sve_state);
	efi_sve_slot = (sve_state_size_vl(sve_max_vl) + 15) & ~(size_t)15;
	if (!sve_vl_valid(sve_max_vl) || !(efi_sve_state = (u8 *)kzalloc(efi_sve_slot * NR_CPUS + 15, GFP_KERNEL)))
		panic("Cannot allocate percpu memory for EFI SVE save/restore");
}

int sve_proc_do_default_vl(struct ctl_table *, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write) {
		if (*ppos) {
			*lenp = 0;
			return 0;
		}
		char text[16];
		int n = snprintf(text, sizeof(text), "%d\n", get_sve_default_vl());
		size_t len = (size_t)n < *lenp ? (size_t)n : *lenp;
		memcpy(buffer, text, len);
		*lenp = len;
		*ppos += (loff_t)len;
		return 0;
	}
	char text[16];
	size_t len = *lenp < sizeof(text) - 1 ? *lenp : sizeof(text) - 1;
	memcpy(text, buffer, len);
	text[len] = 0;
	int vl;
	if (kstrtoint(text, 0, &vl))
		return -EINVAL;
	if (vl == -1)
		vl = (int)sve_max_vl;
	if (vl < 0 || !sve_vl_valid((unsigned int)vl))
		return -EINVAL;
	set_sve_default_vl((int)find_supported_vector_length((unsigned int)vl));
	*ppos += (loff_t)*lenp;
	return 0;
}

// ---- Kernel-mode NEON and UEFI ----

bool may_use_simd(void)
{
	if (in_irq() || irqs_disabled() || in_nmi())
		return false;
	// The flag is the running CPU's: a task moved between finding its CPU and the load would
	// read the flag of a CPU where another task may hold the registers now. With preemption
	// off the flag read is our own CPU's, which no other task can hold while we run.
	preempt_disable();
	bool busy = __this_cpu_read(fpsimd_context_busy);
	preempt_enable();
	return !busy;
}

void kernel_neon_begin(void)
{
	if (WARN_ON(!system_supports_fpsimd()))
		return;
	BUG_ON(!may_use_simd());
	get_cpu_fpsimd_context();
	// The user's live state goes to memory; it comes back lazily on the way out.
	fpsimd_save();
	fpsimd_flush_cpu_state();
}

void kernel_neon_end(void)
{
	if (!system_supports_fpsimd())
		return;
	put_cpu_fpsimd_context();
}

void __efi_fpsimd_begin(void)
{
	if (!system_supports_fpsimd())
		return;
	WARN_ON(preemptible());
	if (may_use_simd()) {
		kernel_neon_begin();
		return;
	}
	unsigned int cpu = smp_processor_id();
	if (system_supports_sve() && efi_sve_state) {
		__this_cpu_write(efi_sve_state_used, true);
		u8 *slot = (u8 *)(((unsigned long)efi_sve_state + 15) & ~15UL) + efi_sve_slot * cpu;
		sve_save_state(slot + sve_ffr_offset(sve_max_vl), &this_cpu_ptr(&efi_fpsimd_state)->fpsr);
	} else {
		fpsimd_save_state(this_cpu_ptr(&efi_fpsimd_state));
	}
	__this_cpu_write(efi_fpsimd_state_used, true);
}

void __efi_fpsimd_end(void)
{
	if (!system_supports_fpsimd())
		return;
	bool *used = this_cpu_ptr(&efi_fpsimd_state_used);
	if (!*used) {
		kernel_neon_end();
		return;
	}
	*used = false;
	bool *sve_used = this_cpu_ptr(&efi_sve_state_used);
	if (system_supports_sve() && *sve_used) {
		*sve_used = false;
		unsigned int cpu = smp_processor_id();
		u8 *slot = (u8 *)(((unsigned long)efi_sve_state + 15) & ~15UL) + efi_sve_slot * cpu;
		// The same FFR slot as the save, so that every register is found where it went.
		sve_load_state(slot + sve_ffr_offset(sve_max_vl), &this_cpu_ptr(&efi_fpsimd_state)->fpsr,
			       sve_vq_from_vl(sve_get_vl()) - 1);
	} else {
		fpsimd_load_state(this_cpu_ptr(&efi_fpsimd_state));
	}
}

// ---- Traps ----

void fpsimd_access_trap(unsigned int, struct pt_regs *)
{
	// User FP/SIMD access never traps: the enable bits stay set for EL0.
	WARN_ON(1);
}

void sve_access_trap(unsigned int, struct pt_regs *regs)
{
	if (!system_supports_sve() || WARN_ON(is_compat_task())) {
		force_sig_fault(SIGILL, ILL_ILLOPC, regs->pc);
		return;
	}
	// A task whose first SVE instruction finds no memory for its state cannot go on; the
	// machine can.
	if (sve_alloc(current)) {
		force_sig(SIGKILL);
		return;
	}
	get_cpu_fpsimd_context();
	fpsimd_save();
	// The return path loads the full SVE state and opens EL0 access.
	fpsimd_flush_task_state(current);
	fpsimd_to_sve(current);
	if (test_and_set_thread_flag(TIF_SVE))
		WARN_ON(1); // SVE access should not have trapped
	put_cpu_fpsimd_context();
}

int fpsimd_exception_code(unsigned int esr)
{
	static constexpr int codes[] = {FPE_FLTINV, FPE_FLTDIV, FPE_FLTOVF, FPE_FLTUND, FPE_FLTRES};
	if (esr & (1U << 23))
		for (unsigned int i = 0; i < 5; i++)
			if (esr & (1U << i))
				return codes[i];
	return FPE_FLTUNK;
}

void fpsimd_exception_trap(unsigned int esr, struct pt_regs *regs)
{
	force_sig_fault(SIGFPE, fpsimd_exception_code(esr), regs->pc);
}
