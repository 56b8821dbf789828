// Writing the statistics of a queueing object into a netlink message: the TCA_STATS nest
// with its basic, rate, queue and application records, and for old programs the same
// numbers as one flat tc_stats attribute. The caller's lock is held from start to finish
// so that the counters form one consistent set.
#include <ombri/export.h>
#include <ombri/gen_stats.h>
#include <ombri/percpu.h>
#include <ombri/cpumask.h>
#include <ombri/slab.h>

namespace {

// A failed put ends the dump here: the lock goes and the copy is freed, so the caller
// must not finish it.
int gnet_stats_copy(struct gnet_dump *d, int type, void *buf, int size, int padattr)
{
	if (nla_put_64bit(d->skb, type, size, buf, padattr))
		goto nla_put_failure;
	return 0;
nla_put_failure:
	if (d->lock)
		spin_unlock_bh(d->lock);
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	return -1;
}

} // namespace

// Begins a dump: the lock taken here is held until gnet_stats_finish_copy or until a step fails,
// and a failing step releases it itself. A zero type writes no nest, and zero compat types turn
// off the flat attributes, so either form can be produced alone.
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
				 spinlock_t *lock, struct gnet_dump *d, int padattr)
{
	memset(d, 0, sizeof(*d));
	// Remembered before anything is written, because this is where the nest's header will start.
	// Its length is unknown until the finish, which fills it in.
	if (type)
		d->tail = (struct nlattr *)skb_tail_pointer(skb);
	d->skb = skb;
	d->compat_tc_stats = tc_stats_type;
	d->compat_xstats = xstats_type;
	d->padattr = padattr;
	if (lock) {
		d->lock = lock;
		spin_lock_bh(lock);
	}
	if (d->tail) {
		int ret = gnet_stats_copy(d, type, nullptr, 0, padattr);
		// A padding attribute may have gone first: the nest is the attribute after it.
		if (ret == 0 && d->tail->nla_type == padattr)
			d->tail = (struct nlattr *)((char *)d->tail + NLA_ALIGN(d->tail->nla_len));
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr)
{
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

namespace {

void __gnet_stats_copy_basic_cpu(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu)
{
	int i;
	for_each_possible_cpu(i) {
		struct gnet_stats_basic_cpu *bcpu = per_cpu_ptr(cpu, i);
		unsigned int start;
		u64 bytes;
		u32 packets;
		// The values go into locals and are added only after a consistent read; adding inside the
		// loop would count a CPU twice on a retry.
		do {
			start = read_seqcount_begin(&bcpu->syncp);
			bytes = bcpu->bstats.bytes;
			packets = bcpu->bstats.packets;
		} while (read_seqcount_retry(&bcpu->syncp, start));
		bstats->bytes += bytes;
		bstats->packets += packets;
	}
}

} // namespace

// The two sources behave differently: per-CPU counters are added to *bstats, so it must be zeroed
// beforehand, while the single counter overwrites it. The running sequence count is optional and
// guards only the single counter, as each CPU's record has its own.
void __gnet_stats_copy_basic(const seqcount_t *running, struct gnet_stats_basic_packed *bstats,
			     struct gnet_stats_basic_cpu *cpu, struct gnet_stats_basic_packed *b)
{
	if (cpu) {
		__gnet_stats_copy_basic_cpu(bstats, cpu);
		return;
	}
	unsigned int seq;
	do {
		if (running)
			seq = read_seqcount_begin(running);
		bstats->bytes = b->bytes;
		bstats->packets = b->packets;
	} while (running && read_seqcount_retry(running, seq));
}
EXPORT_SYMBOL(__gnet_stats_copy_basic);

namespace {

int ___gnet_stats_copy_basic(const seqcount_t *running, struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu,
			     struct gnet_stats_basic_packed *b, int type)
{
	struct gnet_stats_basic_packed bstats = {0, 0};
	__gnet_stats_copy_basic(running, &bstats, cpu, b);
	// Only the basic record feeds the flat tc_stats; the hardware counters share this function and
	// must not overwrite those totals.
	if (d->compat_tc_stats && type == TCA_STATS_BASIC) {
		d->tc_stats.bytes = bstats.bytes;
		d->tc_stats.packets = bstats.packets;
	}
	if (d->tail) {
		struct gnet_stats_basic sb;
		// The whole struct goes into the message, padding included, so it is cleared first to keep
		// stale stack bytes out.
		memset(&sb, 0, sizeof(sb));
		sb.bytes = bstats.bytes;
		sb.packets = bstats.packets;
		return gnet_stats_copy(d, type, &sb, sizeof(sb), TCA_STATS_PAD);
	}
	return 0;
}

} // namespace

int gnet_stats_copy_basic(const seqcount_t *running, struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu,
			  struct gnet_stats_basic_packed *b)
{
	return ___gnet_stats_copy_basic(running, d, cpu, b, TCA_STATS_BASIC);
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

int gnet_stats_copy_basic_hw(const seqcount_t *running, struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu,
			     struct gnet_stats_basic_packed *b)
{
	return ___gnet_stats_copy_basic(running, d, cpu, b, TCA_STATS_BASIC_HW);
}
EXPORT_SYMBOL(gnet_stats_copy_basic_hw);

// A missing estimator is not an error: no record is written and the dump goes on.
int gnet_stats_copy_rate_est(struct gnet_dump *d, struct net_rate_estimator **rate_est)
{
	struct gnet_stats_rate_est64 sample;
	struct gnet_stats_rate_est est;
	if (!gen_estimator_read(rate_est, &sample))
		return 0;
	// A rate of 5000000000 bytes is reported as 4294967295 here. The mismatch with the sample is
	// then what triggers the 64-bit record below.
	est.bps = (u32)min_t(u64, UINT_MAX, sample.bps);
	// The packet rate is cut, not limited: no program reads more than 2^32 packets a second.
	est.pps = (u32)sample.pps;
	if (d->compat_tc_stats) {
		d->tc_stats.bps = est.bps;
		d->tc_stats.pps = est.pps;
	}
	if (d->tail) {
		int res = gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est), TCA_STATS_PAD);
		if (res < 0 || est.bps == sample.bps)
			return res;
		// The byte rate did not fit in 32 bits: the full values follow.
		return gnet_stats_copy(d, TCA_STATS_RATE_EST64, &sample, sizeof(sample), TCA_STATS_PAD);
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

// Per-CPU values are added up, so *qstats must start zeroed, while the single record is copied
// over it. The queue length comes from the qlen argument in both cases, whatever the records hold.
void __gnet_stats_copy_queue(struct gnet_stats_queue *qstats, const struct gnet_stats_queue *cpu,
			     const struct gnet_stats_queue *q, __u32 qlen)
{
	if (cpu) {
		int i;
		for_each_possible_cpu(i) {
			const struct gnet_stats_queue *qcpu = per_cpu_ptr(cpu, i);
			qstats->qlen = 0;
			qstats->backlog += qcpu->backlog;
			qstats->drops += qcpu->drops;
			qstats->requeues += qcpu->requeues;
			qstats->overlimits += qcpu->overlimits;
		}
	} else {
		qstats->qlen = q->qlen;
		qstats->backlog = q->backlog;
		qstats->drops = q->drops;
		qstats->requeues = q->requeues;
		qstats->overlimits = q->overlimits;
	}
	qstats->qlen = qlen;
}
EXPORT_SYMBOL(__gnet_stats_copy_queue);

int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *cpu_q, struct gnet_stats_queue *q,
			  __u32 qlen)
{
	struct gnet_stats_queue qstats = {0, 0, 0, 0, 0};
	__gnet_stats_copy_queue(&qstats, cpu_q, q, qlen);
	if (d->compat_tc_stats) {
		d->tc_stats.drops = qstats.drops;
		d->tc_stats.qlen = qstats.qlen;
		d->tc_stats.backlog = qstats.backlog;
		d->tc_stats.overlimits = qstats.overlimits;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats), TCA_STATS_PAD);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

// Writes the queue's own statistics into the nest at once, but the flat form must wait until the
// nest is closed, so a copy is kept for gnet_stats_finish_copy to write.
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len)
{
	if (d->compat_xstats) {
		// The dump may hold a spinlock with bottom halves off, so the allocation must not sleep.
		d->xstats = kmemdup(st, (size_t)len, GFP_ATOMIC);
		if (!d->xstats)
			goto err_out;
		d->xstats_len = len;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_APP, st, len, TCA_STATS_PAD);
	return 0;
err_out:
	// Same contract as a failed put: the lock is released here and the caller must not finish the
	// dump.
	if (d->lock)
		spin_unlock_bh(d->lock);
	d->xstats_len = 0;
	return -1;
}
EXPORT_SYMBOL(gnet_stats_copy_app);

// Closes the nest, writes the flat attributes, then releases the lock and the kept copy. On -1 the
// failed put has already done both releases, so the early returns must not repeat them.
int gnet_stats_finish_copy(struct gnet_dump *d)
{
	// The nest's length is set before the flat attributes are written, so it covers only the
	// records so far and the flat ones land beside it, not inside.
	if (d->tail)
		d->tail->nla_len = (u16)(skb_tail_pointer(d->skb) - (unsigned char *)d->tail);
	if (d->compat_tc_stats)
		if (gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats), d->padattr) < 0)
			return -1;
	if (d->compat_xstats && d->xstats) {
		if (gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len, d->padattr) < 0)
			return -1;
	}
	if (d->lock)
		spin_unlock_bh(d->lock);
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);
