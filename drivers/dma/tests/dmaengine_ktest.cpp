// The DMA engine in the running kernel over a software memcpy provider of two channels
// (test image only): issued copies are made by a work item, completed under the channel's
// lock, and their callbacks run from the virtual channel's tasklet. The channels show in
// /sys/class/dma, public users find them per CPU, and the copies arrive in cookie order.
#include <asm/memory.h>
#include <ombri/completion.h>
#include <ombri/device.h>
#include <ombri/dmaengine.h>
#include <ombri/gfp.h>
#include <ombri/hardirq.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>

#include "../../../fs/tests/kernel_mount.h"
#include "../virt-dma.h"

namespace {

// The virtual descriptor is embedded, so container_of leads from the pointer the virt-dma code
// hands back to the copy's addresses and length.
struct soft_desc {
	struct virt_dma_desc vd;
	void *dst;
	const void *src;
	size_t len;
};

// One work item for each channel, so a channel's copies run one after another.
struct soft_chan {
	struct virt_dma_chan vc;
	struct work_struct work;
};

struct device soft_dev;
struct dma_device soft_dma;
struct soft_chan soft_chans[2];

// The engine: everything issued is copied and completed.
void soft_run(struct work_struct *w)
{
	// Runs in process context, from the work that soft_issue schedules.
	struct soft_chan *sc = container_of(w, struct soft_chan, work);
	unsigned long flags;
	spin_lock_irqsave(&sc->vc.lock, flags);
	for (struct virt_dma_desc *vd; (vd = vchan_next_desc(&sc->vc));) {
		// Unlinked before completion, because vchan_next_desc reads the head of the issued list
		// and would return the same descriptor again.
		list_del(&vd->node);
		auto *d = container_of(vd, soft_desc, vd);
		memcpy(d->dst, d->src, d->len);
		// The spinlock with interrupts off keeps the task on this CPU, so both per-CPU counters
		// belong to the CPU that copied. The sysfs files checked below report them.
		this_cpu_ptr(sc->vc.chan.local)->memcpy_count++;
		this_cpu_ptr(sc->vc.chan.local)->bytes_transferred += d->len;
		vchan_cookie_complete(vd);
	}
	spin_unlock_irqrestore(&sc->vc.lock, flags);
}

// GFP_NOWAIT keeps preparation from sleeping. The addresses are physical ones from virt_to_phys,
// which phys_to_virt turns back into pointers for the copy.
struct dma_async_tx_descriptor *soft_prep(struct dma_chan *chan, dma_addr_t dst, dma_addr_t src, size_t len,
					  unsigned long flags)
{
	auto *d = (soft_desc *)kzalloc(sizeof(soft_desc), GFP_NOWAIT);
	if (!d)
		return nullptr;
	d->dst = phys_to_virt(dst);
	d->src = phys_to_virt(src);
	d->len = len;
	return vchan_tx_prep(to_virt_chan(chan), &d->vd, flags);
}

// Progress is judged from cookies alone, as a software copy has no partial state to report.
enum dma_status soft_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *st)
{
	return dma_cookie_status(chan, cookie, st);
}

// Moves submitted descriptors to the issued list under the lock, and schedules the work only if
// there is something to run.
void soft_issue(struct dma_chan *chan)
{
	struct soft_chan *sc = container_of(to_virt_chan(chan), soft_chan, vc);
	unsigned long flags;
	spin_lock_irqsave(&sc->vc.lock, flags);
	bool any = vchan_issue_pending(&sc->vc);
	spin_unlock_irqrestore(&sc->vc.lock, flags);
	if (any)
		schedule_work(&sc->work);
}

void soft_free_chan(struct dma_chan *chan)
{
	struct soft_chan *sc = container_of(to_virt_chan(chan), soft_chan, vc);
	// Waits for a running soft_run first, so the descriptors are not freed while it still copies
	// from them.
	flush_work(&sc->work);
	vchan_free_chan_resources(&sc->vc);
}

void soft_desc_free(struct virt_dma_desc *vd) { kfree(container_of(vd, soft_desc, vd)); }

// Shared by the cases: the first to run registers the provider and later ones reuse it, so a case
// also works on its own.
bool soft_registered;

bool soft_register(struct ktest *t)
{
	if (soft_registered)
		return true;
	soft_dev.init_name = "ktest-memcpy";
	// The device is static, so there is no memory to free on the last put.
	soft_dev.release = [](struct device *) {};
	if (device_register(&soft_dev)) {
		ktest_fail(t, __FILE__, __LINE__, "provider device");
		return false;
	}
	// Must precede vchan_init, which adds each channel to this list.
	INIT_LIST_HEAD(&soft_dma.channels);
	soft_dma.dev = &soft_dev;
	dma_cap_set(DMA_MEMCPY, &soft_dma.cap_mask);
	soft_dma.device_prep_dma_memcpy = soft_prep;
	soft_dma.device_tx_status = soft_status;
	soft_dma.device_issue_pending = soft_issue;
	soft_dma.device_free_chan_resources = soft_free_chan;
	// The work item and desc_free are set before registration makes the channels reachable.
	for (soft_chan &sc : soft_chans) {
		INIT_WORK(&sc.work, soft_run);
		sc.vc.desc_free = soft_desc_free;
		vchan_init(&sc.vc, &soft_dma);
	}
	int rc = dma_async_device_register(&soft_dma);
	KTEST_EXPECT_EQ(t, rc, 0);
	soft_registered = rc == 0;
	return soft_registered;
}

bool file_is(struct ktest *t, kernel_mount &m, const char *path, const char *want)
{
	char buf[64];
	long n = m.read(path, buf, sizeof(buf));
	// The read result is tested first, so the buffer is compared only after a successful read. The
	// wanted text includes the newline.
	if (n < 0 || strcmp(buf, want)) {
		ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" (%ld), want \"%s\"", path, n < 0 ? "" : buf, n, want);
		return false;
	}
	return true;
}

// The name dma0 holds only if this provider is the first one registered, and "0" only if no client
// holds a channel.
void channels_show_in_the_class(struct ktest *t)
{
	if (!soft_register(t))
		return;
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt);
	if (!sys.mnt)
		return;
	file_is(t, sys, "class/dma/dma0chan0/in_use", "0\n");
	file_is(t, sys, "class/dma/dma0chan1/in_use", "0\n");
}

// Lives on the stack of the waiting case, which stays in wait_for_completion until the task has
// stored its answer.
struct find_arg {
	struct completion done;
	struct dma_chan *got;
};

int find_on_cpu(void *p)
{
	auto *a = (find_arg *)p;
	a->got = dma_find_channel(DMA_MEMCPY);
	complete(&a->done);
	return 0;
}

void public_channels_alternate_over_cpus(struct ktest *t)
{
	if (!soft_register(t))
		return;
	// Makes the memcpy channels public, so that dma_find_channel has something to return; the put
	// below ends it.
	dmaengine_get();
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		find_arg a;
		init_completion(&a.done);
		struct task_struct *task = kthread_create_on_cpu(find_on_cpu, &a, cpu, "dmafind/%u");
		if (IS_ERR(task)) {
			ktest_fail(t, __FILE__, __LINE__, "no task on CPU %u", cpu);
			break;
		}
		wake_up_process(task);
		wait_for_completion(&a.done);
		// CPUs 0 and 2 get channel 0, and CPUs 1 and 3 get channel 1.
		KTEST_EXPECT(t, a.got == &soft_chans[cpu % 2].vc.chan);
	}
	dmaengine_put();
}

// Filled by the callbacks in the tasklet and read by the case after its wait.
struct copy_done {
	int order[64];
	int count;
	bool all_in_softirq;
};
copy_done seen;
int indices[64];

// One call outside softirq clears the flag for good, and the bound keeps extra callbacks from
// writing past the array.
void on_copy(void *p)
{
	seen.all_in_softirq &= in_softirq() != 0;
	if (seen.count < 64)
		seen.order[seen.count++] = *(int *)p;
}

void copies_complete_in_cookie_order(struct ktest *t)
{
	if (!soft_register(t))
		return;
	dma_cap_mask_t mask;
	dma_cap_zero(&mask);
	dma_cap_set(DMA_MEMCPY, &mask);
	// With no filter the first free channel is taken.
	struct dma_chan *chan = dma_request_channel(mask, nullptr, nullptr);
	KTEST_EXPECT(t, chan == &soft_chans[0].vc.chan);
	if (!chan)
		return;
	constexpr int n = 64, size = 4096;
	auto *src = (u8 *)alloc_pages_exact(n * size, GFP_KERNEL);
	auto *dst = (u8 *)alloc_pages_exact(n * size, GFP_KERNEL);
	KTEST_EXPECT(t, src && dst);
	if (src && dst) {
		// 13 * 4096 is a multiple of 256, so without the page number added each page would hold
		// the same bytes and a copy from the wrong page would pass.
		for (int i = 0; i < n * size; i++)
			src[i] = (u8)(i * 13 + i / 4096);
		memset(dst, 0, n * size);
		seen.count = 0;
		seen.all_in_softirq = true;
		dma_cookie_t last = 0;
		for (int i = 0; i < n; i++) {
			indices[i] = i;
			struct dma_async_tx_descriptor *tx = dmaengine_prep_dma_memcpy(
				chan, virt_to_phys(dst + i * size), virt_to_phys(src + i * size), size, DMA_PREP_INTERRUPT);
			if (!tx)
				break;
			tx->callback = on_copy;
			// Points into a static array, so the parameter is valid even if the callback runs
			// late.
			tx->callback_param = &indices[i];
			last = dmaengine_submit(tx);
		}
		// No issue call comes before this, because dma_sync_wait issues the pending descriptors
		// itself before polling.
		KTEST_EXPECT_EQ(t, dma_sync_wait(chan, last), DMA_COMPLETE);
		// The last callback may still be running in the tasklet.
		for (int spins = 0; READ_ONCE(seen.count) < n && spins < 1000; spins++)
			schedule_timeout_uninterruptible(1);
		KTEST_EXPECT_EQ(t, seen.count, n);
		for (int i = 0; i < seen.count; i++)
			KTEST_EXPECT_EQ(t, seen.order[i], i);
		KTEST_EXPECT(t, seen.all_in_softirq);
		KTEST_EXPECT(t, memcmp(src, dst, n * size) == 0);
		kernel_mount sys("sysfs");
		if (sys.mnt) {
			file_is(t, sys, "class/dma/dma0chan0/memcpy_count", "64\n");
			// 64 copies of 4096 bytes make 262144.
			file_is(t, sys, "class/dma/dma0chan0/bytes_transferred", "262144\n");
		}
	}
	if (src)
		free_pages_exact(src, n * size);
	if (dst)
		free_pages_exact(dst, n * size);
	dma_release_channel(chan);
}

// The empty last entry marks the end of the table.
const struct ktest_case dmaengine_cases[] = {
	KTEST_CASE(channels_show_in_the_class),
	KTEST_CASE(public_channels_alternate_over_cpus),
	KTEST_CASE(copies_complete_in_cookie_order),
	{},
};
KTEST_SUITE(dmaengine, dmaengine_cases);

} // namespace
