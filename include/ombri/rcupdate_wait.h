/* Waiting for callback-based grace periods: a callback that completes an on-stack record. */
#ifndef OMBRI_RCUPDATE_WAIT_H
#define OMBRI_RCUPDATE_WAIT_H

#include <ombri/completion.h>
#include <ombri/rcupdate.h>

struct rcu_synchronize {
	struct rcu_head head;
	struct completion completion;
};

__BEGIN_DECLS
/* The queues grace-period work runs on ("rcu_gp", "rcu_par_gp"), made at boot. */
extern struct workqueue_struct *rcu_gp_wq;
extern struct workqueue_struct *rcu_par_gp_wq;

void wakeme_after_rcu(struct rcu_head *head);
/* Queues one callback with each of the n functions (once per distinct function; none for
 * call_rcu when checktiny) and waits for all of them. Sleeps. */
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array);
__END_DECLS

#endif
