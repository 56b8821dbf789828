// Request deadlines and the one timer per queue that watches them: armed for the earliest
// deadline, rounded up to a whole second and never more than five seconds ahead, so that
// many requests share one expiry.
#include <ombri/blk-mq.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/timer.h>

#include "blk-mq.h"
#include "blk.h"

unsigned long blk_rq_timeout(unsigned long timeout)
{
	unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);
	if (time_after(timeout, maxt))
		timeout = maxt;
	return timeout;
}

void blk_add_timer(struct request *req)
{
	struct request_queue *q = req->q;
	if (!req->timeout)
		req->timeout = q->rq_timeout;
	req->rq_flags &= ~RQF_TIMED_OUT;
	unsigned long expiry = jiffies + req->timeout;
	WRITE_ONCE(req->deadline, expiry);

	// An earlier expiry re-arms the timer only when it is earlier by half a second or
	// more: concurrent starts would otherwise keep moving it.
	expiry = blk_rq_timeout(round_jiffies_up(expiry));
	if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
		unsigned long diff = q->timeout.expires - expiry;
		if (!timer_pending(&q->timeout) || (long)diff >= (long)(HZ / 2))
			mod_timer(&q->timeout, expiry);
	}
}

void blk_abort_request(struct request *req)
{
	// The next scan treats the request as expired; the scan decides against a racing
	// completion.
	WRITE_ONCE(req->deadline, jiffies);
	kblockd_schedule_work(&req->q->timeout_work);
}
EXPORT_SYMBOL_GPL(blk_abort_request);
