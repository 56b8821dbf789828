// Socket buffers on four real CPUs: each CPU allocates and frees 100,000 buffers from a
// task, from softirq (a tasklet: the NAPI fragment cache and the 64-header batch) and from
// its timer interrupt (an hrtimer callback: the interrupt fragment cache); clones made on
// one CPU are expanded and freed on the next. Afterwards, with the fragment caches drained
// and the slabs flushed on every CPU, the pages outside the free lists and the slabs are as
// many as before, within what the rest of the system moves meanwhile.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/hrtimer.h>
#include <ombri/interrupt.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/page_alloc.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/printk.h>
#include <ombri/timekeeping.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>
#include "../skbuff_internal.h"

namespace {

constexpr int kPerContext = 100000;
constexpr int kPerTasklet = 500;
constexpr int kPerTimer = 100;
constexpr int kClones = 5000;
constexpr unsigned int kCpus = 4;

struct cpu_run {
	unsigned int cpu;
	struct tasklet_struct tl;
	struct hrtimer hrt;
	struct completion soft_done, hard_done;
	volatile int soft_left, hard_left;
	volatile int soft_bad, hard_bad, task_bad, wrong_context;
	struct sk_buff_head inbox;
	struct task_struct *task;
};
cpu_run runs[kCpus];
atomic_t clones_sent, cpus_flushed;
struct completion go;

// Alternating sizes take both receive paths: the heap below 1024 padded bytes, fragments
// above.
unsigned int rx_len(int i) { return (i & 1) ? 1000 : 200; }

void soft_batch(unsigned long arg)
{
	cpu_run *r = &runs[arg];
	if (!in_serving_softirq())
		r->wrong_context = r->wrong_context + 1;
	for (int i = 0; i < kPerTasklet; i++) {
		struct sk_buff *skb = napi_alloc_skb(nullptr, rx_len(i));
		if (!skb) {
			r->soft_bad = r->soft_bad + 1;
			continue;
		}
		skb_put(skb, 100);
		napi_consume_skb(skb, 64);
	}
	__kfree_skb_flush();
	r->soft_left = r->soft_left - kPerTasklet;
	if (r->soft_left > 0)
		tasklet_schedule(&r->tl);
	else
		complete(&r->soft_done);
}

enum hrtimer_restart hard_batch(struct hrtimer *timer)
{
	cpu_run *r = container_of(timer, cpu_run, hrt);
	if (!in_irq())
		r->wrong_context = r->wrong_context + 1;
	for (int i = 0; i < kPerTimer; i++) {
		struct sk_buff *skb = netdev_alloc_skb(nullptr, rx_len(i));
		if (!skb) {
			r->hard_bad = r->hard_bad + 1;
			continue;
		}
		consume_skb(skb);
	}
	r->hard_left = r->hard_left - kPerTimer;
	if (r->hard_left <= 0) {
		complete(&r->hard_done);
		return HRTIMER_NORESTART;
	}
	hrtimer_forward(timer, ktime_get(), ns_to_ktime(20 * NSEC_PER_USEC));
	return HRTIMER_RESTART;
}

void flush_here()
{
	kmem_cache_shrink(skbuff_head_cache);
	kmem_cache_shrink(skbuff_fclone_cache);
	kmem_cache_shrink(skbuff_ext_cache);
	for (struct kmem_cache *s : kmalloc_caches[0])
		kmem_cache_shrink(s);
}

int cpu_main(void *data)
{
	cpu_run *r = (cpu_run *)data;
	wait_for_completion(&go);

	// Task context.
	for (int i = 0; i < kPerContext; i++) {
		struct sk_buff *skb = (i & 2) ? alloc_skb(rx_len(i), GFP_KERNEL) : netdev_alloc_skb(nullptr, rx_len(i));
		if (!skb) {
			r->task_bad = r->task_bad + 1;
			continue;
		}
		skb_put(skb, 64);
		consume_skb(skb);
	}
	// Softirq and the timer interrupt, both on this CPU.
	r->soft_left = kPerContext;
	tasklet_schedule(&r->tl);
	r->hard_left = kPerContext;
	hrtimer_start(&r->hrt, ns_to_ktime(50 * NSEC_PER_USEC), HRTIMER_MODE_REL);
	wait_for_completion(&r->soft_done);
	wait_for_completion(&r->hard_done);

	// Clones for the next CPU, which expands their heads and frees them; the originals
	// are freed here meanwhile.
	cpu_run *next = &runs[(r->cpu + 1) % kCpus];
	for (int i = 0; i < kClones; i++) {
		struct sk_buff *skb = (i & 1) ? alloc_skb_fclone(300, GFP_KERNEL) : netdev_alloc_skb(nullptr, 1000);
		struct sk_buff *c = skb ? skb_clone(skb, GFP_KERNEL) : nullptr;
		if (!c) {
			kfree_skb(skb);
			r->task_bad = r->task_bad + 1;
			continue;
		}
		skb_queue_tail(&next->inbox, c);
		atomic_inc(&clones_sent);
		consume_skb(skb);
	}
	int done = 0;
	while (done < kClones) {
		struct sk_buff *c = skb_dequeue(&r->inbox);
		if (!c) {
			cond_resched();
			continue;
		}
		if (pskb_expand_head(c, 64, 64, GFP_KERNEL))
			r->task_bad = r->task_bad + 1;
		consume_skb(c);
		done++;
	}
	// Leave nothing cached on this CPU.
	local_bh_disable();
	skb_frag_caches_drain_cpu(r->cpu);
	local_bh_enable();
	flush_here();
	atomic_inc(&cpus_flushed);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

struct page_counts {
	unsigned long free, slab;
};

page_counts settled_pages()
{
	rcu_barrier();
	flush_scheduled_work();
	drain_all_pages(nullptr);
	return { global_zone_page_state(NR_FREE_PAGES),
		 global_node_page_state(NR_SLAB_RECLAIMABLE) + global_node_page_state(NR_SLAB_UNRECLAIMABLE) };
}

void every_cpu_allocates_and_frees_from_every_context(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	init_completion(&go);
	atomic_set(&clones_sent, 0);
	atomic_set(&cpus_flushed, 0);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		cpu_run *r = &runs[cpu];
		r->cpu = cpu;
		r->soft_bad = r->hard_bad = r->task_bad = r->wrong_context = 0;
		tasklet_init(&r->tl, soft_batch, cpu);
		hrtimer_init(&r->hrt, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		r->hrt.function = hard_batch;
		init_completion(&r->soft_done);
		init_completion(&r->hard_done);
		skb_queue_head_init(&r->inbox);
		r->task = kthread_create_on_cpu(cpu_main, r, cpu, "skb-run/%u");
		KTEST_EXPECT(t, !IS_ERR(r->task));
		if (IS_ERR(r->task))
			return;
		wake_up_process(r->task);
	}
	// One warm-up round of the caches' slabs so that the count below is taken with them
	// as the run leaves them.
	for (int i = 0; i < 64; i++)
		consume_skb(alloc_skb(1000, GFP_KERNEL));
	flush_here();
	// Start-up's own deferred frees finish before the count.
	settled_pages();
	schedule_timeout_interruptible(HZ / 2);
	page_counts before = settled_pages();

	complete_all(&go);
	while (atomic_read(&cpus_flushed) < (int)kCpus)
		schedule_timeout_interruptible(1);
	flush_here();
	page_counts after = settled_pages();

	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		cpu_run *r = &runs[cpu];
		kthread_stop(r->task);
		tasklet_kill(&r->tl);
		hrtimer_cancel(&r->hrt);
		KTEST_EXPECT_EQ(t, r->task_bad, 0);
		KTEST_EXPECT_EQ(t, r->soft_bad, 0);
		KTEST_EXPECT_EQ(t, r->hard_bad, 0);
		KTEST_EXPECT_EQ(t, r->wrong_context, 0);
		KTEST_EXPECT(t, skb_queue_empty(&r->inbox));
		KTEST_EXPECT_EQ(t, per_cpu(skb_napi_cache, cpu).skb_count, 0u);
		KTEST_EXPECT(t, per_cpu(skb_napi_cache, cpu).page.va == nullptr);
		KTEST_EXPECT(t, per_cpu(skb_irq_frag_cache, cpu).va == nullptr);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&clones_sent), (int)(kCpus * kClones));
	printk("skbuff: free pages before %lu after %lu, slab pages before %lu after %lu\n", before.free, after.free,
	       before.slab, after.slab);
	// Slabs may keep partly used pages; every other page (fragments, fragment caches,
	// pages of large heads) is back. The rest of the system moves a few pages either way
	// meanwhile (up to about a hundred on a loaded machine); a lost page per thousand of the
	// 1.2 million buffers would show as a thousand.
	long lost = (long)(before.free + before.slab) - (long)(after.free + after.slab);
	KTEST_EXPECT(t, lost < 256);
}

const struct ktest_case skbuff_cases[] = {
	KTEST_CASE(every_cpu_allocates_and_frees_from_every_context),
	{},
};

} // namespace

KTEST_SUITE(skbuff, skbuff_cases);
