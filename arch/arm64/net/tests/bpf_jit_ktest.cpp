// BPF programs compiled for real: the corpus against the test interpreter on all four CPUs
// at once, atomic adds into one shared word from every CPU, the image's page protections,
// a program placed where a freed one lay, the entry check, run statistics and the
// program's name among the kernel's symbols.
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/atomic.h>
#include <ombri/bpf.h>
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/extable.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/page_alloc.h>
#include <ombri/ktest.h>
#include <ombri/pgtable.h>
#include <ombri/prandom.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

#include "../../../../fs/tests/kernel_mount.h"
#include "../../../../fs/tests/text_contains.h"
#include "../../../../kernel/bpf/tests/bpf_corpus.h"
#include "../../../../kernel/bpf/tests/bpf_interp.h"

#include "../../mm/tests/leaf_entry.h"

namespace {

// Each job and task array has this length, threads are pinned to CPUs 0 to 3, and the atomic
// test's expected total of 400000 is this count times 100000 runs.
constexpr unsigned kCpus = 4;

// Returns a runnable program, or null when allocation or runtime selection fails. The instructions
// are copied, so the caller may reuse its array at once; the caller releases the result with
// bpf_jit_free.
struct bpf_prog *load(const struct bpf_insn *insns, unsigned len, u32 stack = BPF_CORPUS_STACK)
{
	struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(len), 0);
	if (!p)
		return nullptr;
	memcpy(p->insnsi, insns, len * sizeof(struct bpf_insn));
	p->len = len;
	p->type = BPF_PROG_TYPE_SOCKET_FILTER;
	// No verifier runs here to work out the stack depth, so it is set by hand, and before the
	// runtime is selected, because compilation depends on it.
	p->aux->stack_depth = stack;
	int err;
	// Selection may hand back a different pointer, so p is replaced and the old value must not be
	// used afterwards.
	p = bpf_prog_select_runtime(p, &err);
	if (err) {
		__bpf_prog_free(p);
		return nullptr;
	}
	return p;
}

// One per thread. Each worker reads only the fields its own test fills in: progs and mismatches
// for the corpus, adder and shared for the atomic adds.
struct cpu_job {
	struct completion done;
	struct bpf_prog **progs;
	unsigned cpu;
	atomic_t *mismatches;
	struct bpf_prog *adder;
	u64 *shared;
};

// Each CPU: the corpus on its own random contexts, compiled and interpreted.
int corpus_worker(void *arg)
{
	auto *job = (struct cpu_job *)arg;
	struct rnd_state rnd;
	// Seeds 0x130 to 0x133 give each CPU a different sequence that repeats from one test run to
	// the next.
	prandom_seed_state(&rnd, 0x130 + job->cpu);
	auto *vm = (bpf_test::interp *)kzalloc(sizeof(bpf_test::interp), GFP_KERNEL);
	for (unsigned round = 0; vm && round < 300; round++) {
		for (unsigned n = 0; n < BPF_CORPUS_SIZE; n++) {
			u64 ctx_real[8], ctx_model[8];
			// The shift of 0 to 63 bits varies the magnitude: a shift of 60 leaves a value from 0
			// to 15, a shift of 0 keeps all 64 bits.
			for (auto &w : ctx_real)
				w = ((u64)prandom_u32_state(&rnd) << 32 | prandom_u32_state(&rnd)) >> (prandom_u32_state(&rnd) % 64);
			// Rounds 1, 6, 11 and so on give the programs two equal words, which independent draws
			// would hardly ever produce.
			if (round % 5 == 1)
				ctx_real[1] = ctx_real[0];
			// Taken before either run, because a program may write to its context and both sides
			// must start from the same bytes.
			memcpy(ctx_model, ctx_real, sizeof(ctx_real));
			// The interpreter runs the program's own instructions, which the record keeps.
			struct bpf_prog *p = job->progs[n];
			vm->call = bpf_corpus::call_by_imm;
			u64 want = vm->run(p, ctx_model);
			u64 got = bpf_prog_run_checked(p, ctx_real);
			// The compiled result must equal the low 32 bits of the interpreter's: 0x100000005
			// there matches 5 here. What each side left in its context must match too.
			if ((u32)want != got || memcmp(ctx_real, ctx_model, sizeof(ctx_real)) || vm->error)
				atomic_inc(job->mismatches);
		}
	}
	kfree(vm);
	complete(&job->done);
	// The thread stays alive until it is told to stop, so the task pointer is still valid when
	// on_every_cpu calls kthread_stop.
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// The shared word's address is passed as the program's context, so each run adds to that word
// directly.
int adder_worker(void *arg)
{
	auto *job = (struct cpu_job *)arg;
	for (int i = 0; i < 100000; i++)
		bpf_prog_run_checked(job->adder, job->shared);
	complete(&job->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Returns only after every started thread has completed and stopped, which lets callers keep the
// jobs and what they point to on their own stack.
void on_every_cpu(int (*fn)(void *), struct cpu_job *jobs)
{
	struct task_struct *tasks[kCpus] = {};
	for (unsigned c = 0; c < kCpus; c++) {
		jobs[c].cpu = c;
		init_completion(&jobs[c].done);
		tasks[c] = kthread_create_on_cpu(fn, &jobs[c], c, "bpfjit/%u");
	}
	// Waking starts only after all threads exist, so their runs overlap as much as possible.
	for (unsigned c = 0; c < kCpus; c++)
		if (!IS_ERR(tasks[c]))
			wake_up_process(tasks[c]);
	for (unsigned c = 0; c < kCpus; c++)
		if (!IS_ERR(tasks[c])) {
			// Waiting comes first because a thread stopped before it first runs would never enter
			// its function.
			wait_for_completion(&jobs[c].done);
			kthread_stop(tasks[c]);
		}
}

void the_corpus_agrees_with_the_interpreter_on_every_cpu(struct ktest *t)
{
	// Static to keep the buffer off the kernel stack; each corpus program overwrites the one
	// before.
	static struct bpf_insn insns[BPF_CORPUS_MAX_LEN];
	struct bpf_prog *progs[BPF_CORPUS_SIZE];
	for (unsigned n = 0; n < BPF_CORPUS_SIZE; n++) {
		progs[n] = load(insns, bpf_corpus_program(n, insns));
		KTEST_EXPECT(t, progs[n] && progs[n]->jited);
		if (!progs[n])
			return;
	}
	atomic_t mismatches = ATOMIC_INIT(0);
	struct cpu_job jobs[kCpus];
	for (auto &j : jobs) {
		j.progs = progs;
		j.mismatches = &mismatches;
	}
	on_every_cpu(corpus_worker, jobs);
	KTEST_EXPECT_EQ(t, atomic_read(&mismatches), 0);
	for (auto *p : progs)
		bpf_jit_free(p);
}

void atomic_adds_from_every_cpu_all_land(struct ktest *t)
{
	// R1 arrives holding the context pointer, so the add is a 64-bit one of R2, that is 1, at
	// offset 0 of the shared word.
	const struct bpf_insn insns[] = {BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_XADD(BPF_DW, BPF_REG_1, BPF_REG_2, 0),
					 BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
	struct bpf_prog *p = load(insns, ARRAY_SIZE(insns), 0);
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	static u64 shared;
	shared = 0;
	struct cpu_job jobs[kCpus];
	for (auto &j : jobs) {
		j.adder = p;
		j.shared = &shared;
	}
	on_every_cpu(adder_worker, jobs);
	// A single lost update on any CPU would leave the sum below this.
	KTEST_EXPECT_EQ(t, READ_ONCE(shared), 400000ULL);
	bpf_jit_free(p);
}

void images_are_read_only_executable_in_their_region(struct ktest *t)
{
	const struct bpf_insn insns[] = {BPF_MOV32_IMM(BPF_REG_0, 7), BPF_EXIT_INSN()};
	struct bpf_prog *p = load(insns, ARRAY_SIZE(insns));
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	// The header sits at the start of the image's first page, so clearing the low 12 bits of the
	// entry address finds it.
	unsigned long hdr = (unsigned long)p->bpf_func & ~4095UL;
	KTEST_EXPECT(t, hdr >= BPF_JIT_REGION_START && hdr < BPF_JIT_REGION_END);
	for (u32 i = 0; i < ((struct bpf_binary_header *)hdr)->pages; i++) {
		u64 e = leaf_entry(hdr + i * 4096UL);
		KTEST_EXPECT(t, e & PTE_RDONLY);
		// A clear PXN bit is what lets the kernel execute the page.
		KTEST_EXPECT(t, !(e & PTE_PXN));
	}
	KTEST_EXPECT_EQ(t, bpf_prog_run_checked(p, nullptr), 7u);
	// No writable alias of the code stays in the linear map while it runs, and the alias is
	// writable again once the image is freed.
	unsigned long alias = (unsigned long)page_address(vmalloc_to_page((void *)hdr));
	KTEST_EXPECT(t, leaf_entry(alias) & PTE_RDONLY);
	bpf_jit_free(p);
	KTEST_EXPECT(t, !(leaf_entry(alias) & PTE_RDONLY));
}

void a_program_where_a_freed_one_lay_runs_its_own_code(struct ktest *t)
{
	const struct bpf_insn first[] = {BPF_MOV32_IMM(BPF_REG_0, 111), BPF_EXIT_INSN()};
	const struct bpf_insn second[] = {BPF_MOV32_IMM(BPF_REG_0, 222), BPF_EXIT_INSN()};
	bool same_place = false;
	for (int attempt = 0; attempt < 64 && !same_place; attempt++) {
		struct bpf_prog *a = load(first, ARRAY_SIZE(first));
		if (!a)
			break;
		// Noted before the free, since a is gone by the time the addresses are compared.
		unsigned long where = (unsigned long)a->bpf_func & ~4095UL;
		KTEST_EXPECT_EQ(t, bpf_prog_run_checked(a, nullptr), 111u);
		bpf_jit_free(a);
		// Freed vmalloc ranges are unmapped lazily; flushing them now makes the same address
		// available to the next load.
		vm_unmap_aliases();
		struct bpf_prog *b = load(second, ARRAY_SIZE(second));
		if (!b)
			break;
		same_place = ((unsigned long)b->bpf_func & ~4095UL) == where;
		// Stale instructions left from the first program would return 111 here.
		KTEST_EXPECT_EQ(t, bpf_prog_run_checked(b, nullptr), 222u);
		bpf_jit_free(b);
	}
	// Without one reuse in 64 attempts the loop has shown nothing, so that counts as a failure.
	KTEST_EXPECT(t, same_place);
}

void the_entry_check_refuses_what_is_no_image(struct ktest *t)
{
	// Set by the first pure initcall from the region's size.
	KTEST_EXPECT_EQ(t, bpf_jit_limit_max, 128L << 20);
	KTEST_EXPECT_EQ(t, bpf_jit_limit, 32L << 20);
	const struct bpf_insn insns[] = {BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()};
	struct bpf_prog *p = load(insns, ARRAY_SIZE(insns));
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	auto *entry = p->bpf_func;
	KTEST_EXPECT(t, arch_bpf_jit_check_func(p));
	// Two bytes on is still inside the image but not on a 4-byte boundary, where every arm64
	// instruction starts.
	p->bpf_func = (decltype(entry))((unsigned long)entry + 2);
	KTEST_EXPECT(t, !arch_bpf_jit_check_func(p));
	// Kernel text is outside the region.
	p->bpf_func = (decltype(entry))(void *)leaf_entry;
	KTEST_EXPECT(t, !arch_bpf_jit_check_func(p));
	// The real entry goes back before the free, which needs the program as load left it.
	p->bpf_func = entry;
	bpf_jit_free(p);
}

void runs_are_counted_while_statistics_are_on(struct ktest *t)
{
	const struct bpf_insn insns[] = {BPF_MOV32_IMM(BPF_REG_0, 3), BPF_EXIT_INSN()};
	struct bpf_prog *p = load(insns, ARRAY_SIZE(insns));
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	// Counters are per CPU and this thread may move between runs, so only the sum over all CPUs is
	// meaningful.
	auto runs = [&] {
		u64 sum = 0;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			sum += per_cpu_ptr(p->aux->stats, cpu)->cnt;
		return sum;
	};
	for (int i = 0; i < 5; i++)
		BPF_PROG_RUN(p, nullptr);
	// These five runs happened with the key off; the later total of 5, not 10, confirms they were
	// never counted.
	KTEST_EXPECT_EQ(t, runs(), 0ULL);
	static_branch_enable(&bpf_stats_enabled_key);
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, BPF_PROG_RUN(p, nullptr), 3u);
	static_branch_disable(&bpf_stats_enabled_key);
	KTEST_EXPECT_EQ(t, runs(), 5ULL);
	bpf_jit_free(p);
}

void programs_are_named_among_the_kernel_symbols(struct ktest *t)
{
	const struct bpf_insn insns[] = {BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()};
	struct bpf_prog *p = load(insns, ARRAY_SIZE(insns));
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	// Eleven characters and the terminator. Name and tag are both set before bpf_get_prog_name
	// builds the symbol from them.
	memcpy(p->aux->name, "ktest_probe", 12);
	KTEST_EXPECT_EQ(t, bpf_prog_calc_tag(p), 0);
	char name[KSYM_NAME_LEN];
	bpf_get_prog_name(p, name);
	bpf_jit_kallsyms = 1;
	bpf_prog_kallsyms_add(p);
	char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
	// One instruction past the entry, so the lookup must resolve an address inside the program;
	// only the name and "+0x" are compared, not the offset or size.
	snprintf(buf, sizeof(buf), "%pS", (void *)((unsigned long)p->bpf_func + 4));
	snprintf(want, sizeof(want), "%s+0x", name);
	KTEST_EXPECT(t, !strncmp(buf, want, strlen(want)));
	KTEST_EXPECT(t, kernel_text_address((unsigned long)p->bpf_func));

	kernel_mount proc("proc");
	size_t size = 8 << 20;
	char *text = static_cast<char *>(vmalloc(size));
	KTEST_EXPECT(t, text != nullptr);
	if (text) {
		ssize_t n = proc.read("kallsyms", text, size);
		// A read that filled the buffer could have been cut short, and its end would not be the
		// last line.
		KTEST_EXPECT(t, n > 0 && (size_t)n < size - 1);
		snprintf(want, sizeof(want), "%px t %s\n", (void *)p->bpf_func, name);
		// After every symbol of the image and its modules: the last line.
		size_t wl = strlen(want);
		KTEST_EXPECT(t, n > 0 && (size_t)n >= wl && !strcmp(text + n - wl, want));
		vfree(text);
	}
	bpf_prog_kallsyms_del_all(p);
	bpf_jit_kallsyms = 0;
	// The image is still mapped at this point; only its symbol registration has gone.
	KTEST_EXPECT(t, !kernel_text_address((unsigned long)p->bpf_func));
	bpf_jit_free(p);
}

const struct ktest_case bpf_jit_cases[] = {
	KTEST_CASE(the_corpus_agrees_with_the_interpreter_on_every_cpu),
	KTEST_CASE(atomic_adds_from_every_cpu_all_land),
	KTEST_CASE(images_are_read_only_executable_in_their_region),
	KTEST_CASE(a_program_where_a_freed_one_lay_runs_its_own_code),
	KTEST_CASE(the_entry_check_refuses_what_is_no_image),
	KTEST_CASE(runs_are_counted_while_statistics_are_on),
	KTEST_CASE(programs_are_named_among_the_kernel_symbols),
	{},
};

} // namespace

KTEST_SUITE(bpf_jit, bpf_jit_cases);
