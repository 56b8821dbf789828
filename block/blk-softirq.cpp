// The block softirq: completions a driver reports from its interrupt run here, on the
// submitting CPU when the queue asks for it and the two CPUs share no cache.
#include <ombri/blk-mq.h>
#include <ombri/cpuhotplug.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/irqflags.h>
#include <ombri/percpu.h>
#include <ombri/sched.h>
#include <ombri/softirq.h>

#include "blk-mq.h"
#include "blk.h"

static DEFINE_PER_CPU(struct list_head, blk_cpu_done);

static void blk_done_softirq(struct softirq_action *)
{
	LIST_HEAD(local_list);
	local_irq_disable();
	list_splice_init(this_cpu_ptr(&blk_cpu_done), &local_list);
	local_irq_enable();
	while (!list_empty(&local_list)) {
		struct request *rq = list_first_entry(&local_list, struct request, ipi_list);
		list_del_init(&rq->ipi_list);
		rq->q->mq_ops->complete(rq);
	}
}

static void blk_cpu_done_add(struct request *rq)
{
	struct list_head *list = this_cpu_ptr(&blk_cpu_done);
	list_add_tail(&rq->ipi_list, list);
	// Raised only when the list starts filling; the softirq takes the rest with it.
	if (list->next == &rq->ipi_list)
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

static void trigger_softirq(void *data)
{
	struct request *rq = (struct request *)data;
	unsigned long flags;
	local_irq_save(flags);
	blk_cpu_done_add(rq);
	local_irq_restore(flags);
}

static int blk_softirq_cpu_dead(unsigned int cpu)
{
	local_irq_disable();
	list_splice_init(&per_cpu(blk_cpu_done, cpu), this_cpu_ptr(&blk_cpu_done));
	raise_softirq_irqoff(BLOCK_SOFTIRQ);
	local_irq_enable();
	return 0;
}

void __blk_complete_request(struct request *req)
{
	struct request_queue *q = req->q;
	int cpu, ccpu = -1;
	unsigned long flags;
	bool shared = false;

	BUG_ON(!q->mq_ops->complete);
	local_irq_save(flags);
	cpu = (int)smp_processor_id();
	if (req->mq_ctx && test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags))
		ccpu = (int)req->mq_ctx->cpu;
	if (ccpu >= 0 && !test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags))
		shared = cpus_share_cache(cpu, ccpu);
	if (ccpu < 0 || ccpu == cpu || shared || !cpu_online((unsigned)ccpu)) {
		blk_cpu_done_add(req);
	} else {
		req->csd.func = trigger_softirq;
		req->csd.info = req;
		req->csd.flags = 0;
		smp_call_function_single_async(ccpu, rq_csd(req));
	}
	local_irq_restore(flags);
}

int blk_softirq_startup(void)
{
	unsigned int i;
	for_each_possible_cpu(i)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_done, i));
	open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
	cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
	return 0;
}
// One file holds both start-up steps so that their order is the file's.
static int blk_softirq_init(void) { return blk_softirq_startup(); }
subsys_initcall(blk_softirq_init);
subsys_initcall(blk_mq_init);
