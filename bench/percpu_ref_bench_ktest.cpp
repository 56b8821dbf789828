// Benchmark under QEMU on four CPUs (one host thread each, so a shared word really moves
// between the host's caches), one run: a get and a put of a per-CPU reference on every CPU
// at once, against an inc and a dec of one shared atomic_long in the same run.
//   tools/qemu-run --image build/image/Image-test --ktest percpu_ref_bench --smp 4
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/gfp.h>
#include <ombri/ktest.h>
#include <ombri/percpu-refcount.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/timekeeping.h>

namespace {

constexpr unsigned kCpus = 4;
constexpr long kPairs = 1000000;

struct percpu_ref ref;
atomic_long_t shared_word;
atomic_t arrived, left;
u64 started, finished[NR_CPUS];

void no_release(struct percpu_ref *) {}

void ref_pair(void)
{
	percpu_ref_get(&ref);
	percpu_ref_put(&ref);
}

void atomic_pair(void)
{
	atomic_long_inc(&shared_word);
	atomic_long_dec(&shared_word);
}

// Runs on every CPU at once from the call IPI (the caller's CPU too): the last to arrive
// starts the clock, so the pairs overlap from the first.
void loop_on_this_cpu(void *arg)
{
	auto pair = reinterpret_cast<void (*)(void)>(arg);
	if (atomic_inc_return(&arrived) == (int)kCpus)
		__atomic_store_n(&started, ktime_get_ns(), __ATOMIC_RELEASE);
	while (!__atomic_load_n(&started, __ATOMIC_ACQUIRE))
		cpu_relax();
	for (long i = 0; i < kPairs; i++)
		pair();
	finished[smp_processor_id()] = ktime_get_ns();
	atomic_inc(&left);
}

// Nanoseconds from the start until the last CPU is through its pairs.
u64 on_every_cpu(void (*pair)(void))
{
	atomic_set(&arrived, 0);
	atomic_set(&left, 0);
	__atomic_store_n(&started, 0, __ATOMIC_RELEASE);
	// Not waiting for the others first: they wait in the IPI for this CPU to arrive.
	on_each_cpu(loop_on_this_cpu, reinterpret_cast<void *>(pair), 0);
	while (atomic_read_acquire(&left) < (int)kCpus)
		cpu_relax();
	u64 last = 0;
	for (unsigned cpu = 0; cpu < kCpus; cpu++)
		if (finished[cpu] > last)
			last = finished[cpu];
	return last - started;
}

void percpu_ref_against_a_shared_word(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	if (num_online_cpus() != kCpus)
		return;
	KTEST_EXPECT_EQ(t, percpu_ref_init(&ref, no_release, 0, GFP_KERNEL), 0);
	u64 ref_ns = on_every_cpu(ref_pair);
	atomic_long_set(&shared_word, 0);
	u64 atomic_ns = on_every_cpu(atomic_pair);
	KTEST_EXPECT_EQ(t, atomic_long_read(&shared_word), 0);
	KTEST_EXPECT(t, !percpu_ref_is_zero(&ref));
	percpu_ref_kill(&ref);
	KTEST_EXPECT(t, ref_ns && atomic_ns);
	if (!ref_ns || !atomic_ns)
		return;
	u64 ref_per = ref_ns * 1000 / kPairs, atomic_per = atomic_ns * 1000 / kPairs;
	pr_info("percpu_ref bench: %u CPUs, %llu.%03llu ns per get/put pair, %llu.%03llu ns per inc/dec of one "
		"shared atomic_long, ratio %llu.%02llu\n",
		kCpus, ref_per / 1000, ref_per % 1000, atomic_per / 1000, atomic_per % 1000, atomic_ns / ref_ns,
		atomic_ns * 100 / ref_ns % 100);
}

const struct ktest_case percpu_ref_bench_cases[] = {
	KTEST_CASE(percpu_ref_against_a_shared_word),
	{},
};

} // namespace

KTEST_SUITE(percpu_ref_bench, percpu_ref_bench_cases);
