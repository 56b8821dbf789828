/* Dynamic queue limits: how much a producer may have queued to hardware at once, adapted
 * from completions so that the hardware never starves and queues stay short. The producer
 * fields and the completion fields sit on separate cache lines. */
#ifndef OMBRI_DYNAMIC_QUEUE_LIMITS_H
#define OMBRI_DYNAMIC_QUEUE_LIMITS_H

#include <ombri/types.h>
#include <ombri/bug.h>
#include <ombri/compiler.h>
#include <ombri/kernel.h>

struct dql {
	/* Producer side. */
	unsigned int num_queued;
	unsigned int adj_limit; /* limit + num_completed */
	unsigned int last_obj_cnt;

	/* Completion side. */
	alignas(64) unsigned int limit;
	unsigned int num_completed;
	unsigned int prev_ovlimit;
	unsigned int prev_num_queued;
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack;
	unsigned long slack_start_time;
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;
};

#define DQL_MAX_OBJECT (UINT_MAX / 16)
#define DQL_MAX_LIMIT ((UINT_MAX / 2) - DQL_MAX_OBJECT)

static inline void dql_queued(struct dql *dql, unsigned int count)
{
	BUG_ON(count > DQL_MAX_OBJECT);
	dql->last_obj_cnt = count;
	__atomic_thread_fence(__ATOMIC_RELEASE); // the count before the total the completer reads
	dql->num_queued += count;
}

static inline int dql_avail(const struct dql *dql)
{
	return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}

__BEGIN_DECLS
void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
void dql_init(struct dql *dql, unsigned int hold_time);
__END_DECLS

#endif
