// Rate estimators: a timer samples a byte and packet counter pair every 2^interval seconds
// and keeps exponentially weighted moving averages of both rates, read locklessly by the
// statistics dump and by policers.
#include <ombri/atomic.h>
#include <ombri/export.h>
#include <ombri/gen_stats.h>
#include <ombri/jiffies.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>

namespace {

// Takes one reading of the counters. The memset matters because the per-CPU path adds to the
// result. The plain spin_lock fits the timer, which already runs in softirq context; a caller in
// process context has to disable bottom halves itself.
void est_fetch_counters(struct net_rate_estimator *e, struct gnet_stats_basic_packed *b)
{
	memset(b, 0, sizeof(*b));
	if (e->stats_lock)
		spin_lock(e->stats_lock);
	__gnet_stats_copy_basic(e->running, b, e->cpu_bstats, e->bstats);
	if (e->stats_lock)
		spin_unlock(e->stats_lock);
}

void est_timer(struct timer_list *t)
{
	struct net_rate_estimator *est = from_timer(est, t, timer);
	struct gnet_stats_basic_packed b;
	u64 rate, brate;

	est_fetch_counters(est, &b);
	// The averages are kept as 256 times the rate per second. A sample spans 2^(intvl_log - 2)
	// seconds, so scaling by 256 and dividing by the span is a left shift of 10 - intvl_log. With
	// intvl_log 2 (one second) and ewma_log 3, 1000 bytes give 256000, of which an eighth, 32000,
	// is added below; an average starting at 0 then reads as 125 bytes a second and climbs towards
	// 1000.
	brate = (b.bytes - est->last_bytes) << (10 - est->intvl_log);
	brate >>= est->ewma_log;
	// The difference is cut to 32 bits before widening, so a wrapped packet counter still counts
	// correctly: from 4294967290 to 10 is 16 packets.
	rate = (u64)(u32)(b.packets - est->last_packets) << (10 - est->intvl_log);
	rate >>= est->ewma_log;

	write_seqcount_begin(&est->seq);
	est->avg_bps += brate - (est->avg_bps >> est->ewma_log);
	est->avg_pps += rate - (est->avg_pps >> est->ewma_log);
	write_seqcount_end(&est->seq);

	est->last_bytes = b.bytes;
	est->last_packets = b.packets;
	// Advances from the planned time and not from the current one, so small delays do not add up.
	// HZ / 4 is a quarter second: intvl_log 5 gives eight seconds.
	est->next_jiffies += ((HZ / 4) << est->intvl_log);
	// A late run does not try to catch up with the samples it missed.
	if (unlikely(time_after_eq(jiffies, est->next_jiffies)))
		est->next_jiffies = jiffies + 1;
	mod_timer(&est->timer, est->next_jiffies);
}

void est_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct net_rate_estimator, rcu)); }

} // namespace

// Builds the new estimator fully, takes a first reading, and only then publishes it in *rate_est,
// replacing an estimator already there. The interval of -2 to 3 is stored as 0 to 5 so that it can
// serve as a shift count.
int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
		      struct net_rate_estimator **rate_est, spinlock_t *lock, seqcount_t *running,
		      struct nlattr *opt)
{
	struct gnet_estimator *parm = (struct gnet_estimator *)nla_data(opt);
	struct net_rate_estimator *old, *est;
	struct gnet_stats_basic_packed b;
	int intvl_log;

	if (nla_len(opt) < (int)sizeof(*parm))
		return -EINVAL;
	// interval 3 samples every 8 seconds, -2 every quarter second.
	if (parm->interval < -2 || parm->interval > 3)
		return -EINVAL;
	if (parm->ewma_log == 0 || parm->ewma_log >= 31)
		return -EINVAL;

	est = (struct net_rate_estimator *)kzalloc(sizeof(*est), GFP_KERNEL);
	if (!est)
		return -ENOBUFS;
	seqcount_init(&est->seq);
	intvl_log = parm->interval + 2;
	est->bstats = bstats;
	est->stats_lock = lock;
	est->running = running;
	est->ewma_log = parm->ewma_log;
	est->intvl_log = (u8)intvl_log;
	est->cpu_bstats = cpu_bstats;

	if (lock)
		local_bh_disable();
	est_fetch_counters(est, &b);
	if (lock)
		local_bh_enable();
	// The first reading is the baseline. Without it the first sample would count all earlier
	// traffic as if it had arrived within one interval.
	est->last_bytes = b.bytes;
	est->last_packets = b.packets;

	if (lock)
		spin_lock_bh(lock);
	old = *rate_est;
	if (old) {
		del_timer_sync(&old->timer);
		// The averages can be taken over unchanged even if the interval or weight differs, since
		// their scale of 256 depends on neither; the reported rate does not restart from zero.
		est->avg_bps = old->avg_bps;
		est->avg_pps = old->avg_pps;
	}
	est->next_jiffies = jiffies + ((HZ / 4) << intvl_log);
	timer_setup(&est->timer, est_timer, 0);
	mod_timer(&est->timer, est->next_jiffies);
	rcu_assign_pointer(*rate_est, est);
	if (lock)
		spin_unlock_bh(lock);
	if (old)
		call_rcu(&old->rcu, est_free_rcu);
	return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
			  struct net_rate_estimator **rate_est, spinlock_t *lock, seqcount_t *running,
			  struct nlattr *opt)
{
	return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

// The exchange lets only one caller obtain the pointer, so repeated calls and an empty slot do
// nothing. The timer is stopped before the free is queued, and the free waits for readers in
// gen_estimator_read.
void gen_kill_estimator(struct net_rate_estimator **rate_est)
{
	struct net_rate_estimator *est = xchg(rate_est, (struct net_rate_estimator *)nullptr);
	if (est) {
		del_timer_sync(&est->timer);
		call_rcu(&est->rcu, est_free_rcu);
	}
}
EXPORT_SYMBOL(gen_kill_estimator);

bool gen_estimator_active(struct net_rate_estimator **rate_est) { return !!rcu_access_pointer(*rate_est); }
EXPORT_SYMBOL(gen_estimator_active);

// Returns false and leaves the sample unwritten when there is no estimator. The sequence count
// makes the two averages come from the same timer run, and the shift by 8 removes their scale of
// 256.
bool gen_estimator_read(struct net_rate_estimator **rate_est, struct gnet_stats_rate_est64 *sample)
{
	rcu_read_lock();
	struct net_rate_estimator *est = rcu_dereference(*rate_est);
	if (!est) {
		rcu_read_unlock();
		return false;
	}
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&est->seq);
		sample->bps = est->avg_bps >> 8;
		sample->pps = est->avg_pps >> 8;
	} while (read_seqcount_retry(&est->seq, seq));
	rcu_read_unlock();
	return true;
}
EXPORT_SYMBOL(gen_estimator_read);
