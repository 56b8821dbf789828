/* Timers in jiffies.
 *
 * PLACEHOLDER until the timer wheel lands (that work replaces this header and
 * kernel/time/timer_placeholder.cpp): armed timers sit on one list and expire when
 * run_local_timers() is called after jiffies reached them; no tick calls it yet. */
#ifndef OMBRI_TIMER_H
#define OMBRI_TIMER_H

#include <ombri/types.h>
#include <ombri/jiffies.h>

struct timer_list {
	struct timer_list *next;
	unsigned long expires;
	void (*function)(struct timer_list *timer);
	u32 flags;
	bool pending;
};

static inline void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags)
{
	timer->next = NULL;
	timer->expires = 0;
	timer->function = func;
	timer->flags = flags;
	timer->pending = false;
}

__BEGIN_DECLS
/* Arms or re-arms the timer; 1 when it was pending before. */
int mod_timer(struct timer_list *timer, unsigned long expires);
/* Disarms it; 1 when it was pending. */
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
void run_local_timers(void);
__END_DECLS

static inline bool timer_pending(const struct timer_list *timer) { return timer->pending; }

#endif
