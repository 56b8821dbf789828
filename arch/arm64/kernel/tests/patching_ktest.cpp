// Text patching on the real processor: a static key's switch rewrites its site in the
// image (a NOP becomes a B to the out-of-line block and back), the function then takes the
// other way, and the stop-machine form writes while every other CPU is held.
#include <asm/insn.h>
#include <ombri/atomic.h>
#include <ombri/cpu.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/jump_label.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>

extern "C" struct jump_entry __start___jump_table[], __stop___jump_table[];

namespace {

DEFINE_STATIC_KEY_FALSE(patching_ktest_key);
DEFINE_STATIC_KEY_TRUE(patching_ktest_likely_key);

noinline int site_under_test(void)
{
	if (static_branch_unlikely(&patching_ktest_key))
		return 2;
	return 1;
}

noinline int likely_site_under_test(void)
{
	if (static_branch_likely(&patching_ktest_likely_key))
		return 1;
	return 2;
}

struct jump_entry *site_of(struct static_key *key)
{
	for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++)
		if (jump_entry_key(e) == key)
			return e;
	return nullptr;
}

u32 insn_at(unsigned long addr)
{
	u32 insn = 0;
	if (aarch64_insn_read((void *)addr, &insn))
		return 0;
	return insn;
}

// Each key: its site is the compiled instruction, the switch makes it the other one and
// back, and the function follows.
void static_key_switch_rewrites_its_site(struct ktest *t)
{
	struct {
		struct static_key *key;
		int (*fn)(void);
		bool starts_on;
	} keys[] = {
		{&patching_ktest_key.key, site_under_test, false},
		{&patching_ktest_likely_key.key, likely_site_under_test, true},
	};
	for (auto &k : keys) {
		struct jump_entry *e = site_of(k.key);
		KTEST_EXPECT(t, e != nullptr);
		if (!e)
			return;
		unsigned long code = jump_entry_code(e), target = jump_entry_target(e);
		u32 branch = aarch64_insn_gen_branch_imm(code, target, AARCH64_INSN_BRANCH_NOLINK);
		KTEST_EXPECT(t, branch != AARCH64_BREAK_FAULT);
		KTEST_EXPECT_EQ(t, insn_at(code), (u32)AARCH64_INSN_NOP);
		KTEST_EXPECT_EQ(t, k.fn(), 1);

		if (k.starts_on)
			static_key_disable(k.key);
		else
			static_key_enable(k.key);
		KTEST_EXPECT_EQ(t, insn_at(code), branch);
		KTEST_EXPECT_EQ(t, k.fn(), 2);

		if (k.starts_on)
			static_key_enable(k.key);
		else
			static_key_disable(k.key);
		KTEST_EXPECT_EQ(t, insn_at(code), (u32)AARCH64_INSN_NOP);
		KTEST_EXPECT_EQ(t, k.fn(), 1);
	}
}

// The stop-machine form writes a real site with all CPUs held, and puts it back.
void patch_text_under_stop_machine(struct ktest *t)
{
	struct jump_entry *e = site_of(&patching_ktest_key.key);
	KTEST_EXPECT(t, e != nullptr);
	if (!e)
		return;
	void *addr = (void *)jump_entry_code(e);
	u32 branch = aarch64_insn_gen_branch_imm(jump_entry_code(e), jump_entry_target(e), AARCH64_INSN_BRANCH_NOLINK);
	u32 nop = aarch64_insn_gen_nop();
	void *addrs[] = {addr};

	cpus_read_lock();
	KTEST_EXPECT_EQ(t, aarch64_insn_patch_text(addrs, &branch, 1), 0);
	cpus_read_unlock();
	KTEST_EXPECT_EQ(t, insn_at((unsigned long)addr), branch);
	KTEST_EXPECT_EQ(t, site_under_test(), 2);

	cpus_read_lock();
	KTEST_EXPECT_EQ(t, aarch64_insn_patch_text(addrs, &nop, 1), 0);
	KTEST_EXPECT_EQ(t, aarch64_insn_patch_text(addrs, &nop, 0), -EINVAL);
	cpus_read_unlock();
	KTEST_EXPECT_EQ(t, insn_at((unsigned long)addr), (u32)AARCH64_INSN_NOP);
	KTEST_EXPECT_EQ(t, site_under_test(), 1);

	// A misaligned address is refused before anything is written.
	KTEST_EXPECT_EQ(t, aarch64_insn_patch_text_nosync((char *)addr + 2, branch), -EINVAL);
	KTEST_EXPECT_EQ(t, insn_at((unsigned long)addr), (u32)AARCH64_INSN_NOP);
}

// One watcher per other CPU runs the site each time a round starts. A watcher keeps running
// the site between rounds too, so the old instruction is in its pipeline, its I-cache (or,
// under an emulator, its translated code) right up to the switch; once the switch returns
// every CPU, the switching one included, runs the new one.
struct switch_rounds {
	atomic_t round;
	atomic_t acks;
	int seen[NR_CPUS];
};
switch_rounds rounds_state;

int watch_rounds(void *)
{
	unsigned int cpu = raw_smp_processor_id();
	int last = 0;
	while (!kthread_should_stop()) {
		int r = atomic_read_acquire(&rounds_state.round);
		if (r == last) {
			// Run the site between rounds too, so its code stays hot on this CPU.
			(void)site_under_test();
			cpu_relax();
			continue;
		}
		last = r;
		WRITE_ONCE(rounds_state.seen[cpu], site_under_test());
		atomic_inc_return(&rounds_state.acks); // fully ordered: the seen word first
	}
	return 0;
}

void every_cpu_runs_the_new_site_once_the_switch_returns(struct ktest *t)
{
	if (num_online_cpus() < 2) {
		ktest_skip(t, "needs a second CPU");
		return;
	}
	atomic_set(&rounds_state.round, 0);
	atomic_set(&rounds_state.acks, 0);
	struct task_struct *watchers[NR_CPUS] = {};
	// The test task may move meanwhile; it then shares a CPU with a watcher, which only
	// makes the rounds slower.
	unsigned int self = raw_smp_processor_id(), nwatchers = 0;
	cpus_read_lock();
	int cpu;
	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu == self)
			continue;
		struct task_struct *p = kthread_create_on_cpu(watch_rounds, nullptr, (unsigned int)cpu, "jl-watch/%u");
		KTEST_EXPECT(t, !IS_ERR(p));
		if (IS_ERR(p))
			continue;
		watchers[cpu] = p;
		nwatchers++;
	}
	cpus_read_unlock();
	for (auto *p : watchers)
		if (p)
			wake_up_process(p);

	int stale = 0, late = 0;
	for (int r = 1; r <= 400; r++) {
		bool on = r & 1;
		if (on)
			static_key_enable(&patching_ktest_key.key);
		else
			static_key_disable(&patching_ktest_key.key);
		if (site_under_test() != (on ? 2 : 1))
			stale++;
		atomic_set(&rounds_state.acks, 0);
		atomic_set_release(&rounds_state.round, r);
		unsigned long end = jiffies + 5 * HZ;
		while ((unsigned int)atomic_read_acquire(&rounds_state.acks) < nwatchers && time_before(jiffies, end))
			cpu_relax();
		if ((unsigned int)atomic_read_acquire(&rounds_state.acks) < nwatchers) {
			late++;
			break;
		}
		for (unsigned int c = 0; c < NR_CPUS; c++)
			if (watchers[c] && READ_ONCE(rounds_state.seen[c]) != (on ? 2 : 1))
				stale++;
	}
	for (auto *p : watchers)
		if (p)
			kthread_stop(p);
	static_key_disable(&patching_ktest_key.key);
	KTEST_EXPECT_EQ(t, late, 0);
	KTEST_EXPECT_EQ(t, stale, 0);
}

const struct ktest_case patching_cases[] = {
	KTEST_CASE(static_key_switch_rewrites_its_site),
	KTEST_CASE(patch_text_under_stop_machine),
	KTEST_CASE(every_cpu_runs_the_new_site_once_the_switch_returns),
	{},
};

} // namespace

KTEST_SUITE(patching, patching_cases);
