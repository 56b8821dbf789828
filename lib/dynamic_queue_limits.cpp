// Dynamic queue limits: the limit grows when the queue ran dry while over it (the hardware
// starved), and shrinks once per hold period by the smallest slack seen in it.
#include <ombri/dynamic_queue_limits.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>

namespace {

// a - b when that is positive as a signed value, else 0.
unsigned int posdiff(unsigned int a, unsigned int b)
{
	return (int)(a - b) > 0 ? a - b : 0;
}

} // namespace

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int num_queued = READ_ONCE(dql->num_queued);
	// Callers never complete more than is in flight.
	BUG_ON(count > num_queued - dql->num_completed);

	unsigned int completed = dql->num_completed + count;
	unsigned int limit = dql->limit;
	unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
	unsigned int inprogress = num_queued - completed;
	unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
	bool all_prev_completed = (int)(completed - dql->prev_num_queued) >= 0;

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		// The queue starved while over its limit: grow by what was missing.
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = UINT_MAX;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * count);
		unsigned int slack_last_objs =
			dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
		slack = max(slack, slack_last_objs);
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = UINT_MAX;
		}
	}

	limit = clamp(limit, dql->min_limit, dql->max_limit);
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}
	dql->adj_limit = limit + completed;
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = dql->last_obj_cnt;
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;
}

void dql_reset(struct dql *dql)
{
	dql->limit = 0;
	dql->num_queued = 0;
	dql->last_obj_cnt = 0;
	dql->num_completed = 0;
	dql->prev_ovlimit = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->lowest_slack = UINT_MAX;
	dql->slack_start_time = jiffies;
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->max_limit = DQL_MAX_LIMIT;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql_reset(dql);
}
