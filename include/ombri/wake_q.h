/* Deferred wake-ups: a lock holder collects the tasks to wake and wakes them after it
 * unlocks. */
#ifndef OMBRI_WAKE_Q_H
#define OMBRI_WAKE_Q_H

#include <ombri/sched.h>

/* The end marker is a non-null value, so a zeroed head does not count as empty and has to be
   initialised first. */
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)

struct wake_q_head {
	struct wake_q_node *first;
	/* In an empty queue this points at the head's own first, so a copied struct would still point
	   into the original. */
	struct wake_q_node **lastp;
	int count;
};

#define WAKE_Q_HEAD_INITIALIZER(name) { WAKE_Q_TAIL, &name.first, 0 }
#define DEFINE_WAKE_Q(name) struct wake_q_head name = WAKE_Q_HEAD_INITIALIZER(name)

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
	head->count = 0;
}

/* Looks only at first, without consulting count or taking a lock. */
static inline bool wake_q_empty(const struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

__BEGIN_DECLS
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
__END_DECLS

#endif
