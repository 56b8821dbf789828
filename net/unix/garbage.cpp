// The collector of Unix sockets kept alive only by their own files in flight: a socket whose
// every file reference comes from queued buffers is a candidate; references from buffers
// queued on candidates are taken away, what is still referenced from outside is restored
// together with everything it reaches, and the buffers that hold the rest are freed.
#include "unix_internal.h"

#include <ombri/file.h>
#include <ombri/sched.h>

namespace {

LIST_HEAD(gc_candidates);
bool gc_in_progress;
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

struct sock *unix_sock_of(struct unix_sock *u) { return &u->sk; }

long unix_file_count(struct unix_sock *u) { return atomic_long_read(&u->sk.sk_socket->file->f_count); }

using gc_action = void (*)(struct unix_sock *);

void scan_inflight(struct sock *x, gc_action func, struct sk_buff_head *hitlist)
{
	struct sk_buff *skb, *next;
	spin_lock(&x->sk_receive_queue.lock);
	unix_queue_walk_safe(&x->sk_receive_queue, skb, next)
	{
		if (!UNIXCB(skb).fp)
			continue;
		bool hit = false;
		struct file **fp = UNIXCB(skb).fp->fp;
		for (int nfd = UNIXCB(skb).fp->count; nfd > 0; nfd--, fp++) {
			struct sock *sk = unix_get_socket(*fp);
			if (sk) {
				struct unix_sock *u = unix_sk(sk);
				// Sockets that went into flight after the selection are not candidates.
				if (test_bit(UNIX_GC_CANDIDATE, &u->gc_flags)) {
					hit = true;
					func(u);
				}
			}
		}
		if (hit && hitlist != nullptr) {
			__skb_unlink(skb, &x->sk_receive_queue);
			__skb_queue_tail(hitlist, skb);
		}
	}
	spin_unlock(&x->sk_receive_queue.lock);
}

void scan_children(struct sock *x, gc_action func, struct sk_buff_head *hitlist)
{
	if (x->sk_state != TCP_LISTEN) {
		scan_inflight(x, func, hitlist);
		return;
	}
	// A listener's queue holds connection requests: what is in flight sits in their
	// embryos' queues. An embryo is never in flight, so its link entry is free to borrow.
	struct sk_buff *skb, *next;
	LIST_HEAD(embryos);
	spin_lock(&x->sk_receive_queue.lock);
	unix_queue_walk_safe(&x->sk_receive_queue, skb, next)
	{
		struct unix_sock *u = unix_sk(skb->sk);
		BUG_ON(!list_empty(&u->link));
		list_add_tail(&u->link, &embryos);
	}
	spin_unlock(&x->sk_receive_queue.lock);
	while (!list_empty(&embryos)) {
		struct unix_sock *u = list_entry(embryos.next, struct unix_sock, link);
		scan_inflight(unix_sock_of(u), func, hitlist);
		list_del_init(&u->link);
	}
}

void dec_inflight(struct unix_sock *usk) { atomic_long_dec(&usk->inflight); }

void inc_inflight(struct unix_sock *usk) { atomic_long_inc(&usk->inflight); }

void inc_inflight_move_tail(struct unix_sock *u)
{
	atomic_long_inc(&u->inflight);
	// Reached again: the walk must see it, even if the cursor passed it already.
	if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags))
		list_move_tail(&u->link, &gc_candidates);
}

} // namespace

void wait_for_unix_gc(void)
{
	if (READ_ONCE(unix_tot_inflight) > UNIX_GC_TRIGGER_INFLIGHT && !READ_ONCE(gc_in_progress))
		unix_gc();
	wait_event(unix_gc_wait, !READ_ONCE(gc_in_progress));
}

void unix_gc(void)
{
	struct sk_buff *next_skb, *skb;
	struct unix_sock *u, *next;
	struct sk_buff_head hitlist;
	struct list_head cursor;
	LIST_HEAD(not_cycle_list);

	spin_lock(&unix_gc_lock);
	if (gc_in_progress)
		goto out;
	WRITE_ONCE(gc_in_progress, true);

	// Candidates: every reference to the file comes from a buffer in flight, decided once
	// from the counts at this moment.
	list_for_each_entry_safe(u, next, &gc_inflight_list, link)
	{
		long total_refs = unix_file_count(u);
		long inflight_refs = atomic_long_read(&u->inflight);
		BUG_ON(inflight_refs < 1);
		BUG_ON(total_refs < inflight_refs);
		if (total_refs == inflight_refs) {
			list_move_tail(&u->link, &gc_candidates);
			__set_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
			__set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
		}
	}

	// What candidates hold of each other no longer counts.
	list_for_each_entry(u, &gc_candidates, link) scan_children(unix_sock_of(u), dec_inflight, nullptr);

	// A candidate still referenced is reachable, and so is everything it holds.
	list_add(&cursor, &gc_candidates);
	while (cursor.next != &gc_candidates) {
		u = list_entry(cursor.next, struct unix_sock, link);
		list_move(&cursor, &u->link);
		if (atomic_long_read(&u->inflight) > 0) {
			list_move_tail(&u->link, &not_cycle_list);
			__clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
			scan_children(unix_sock_of(u), inc_inflight_move_tail, nullptr);
		}
	}
	list_del(&cursor);

	// The rest is unreachable: restore the counts and take away the buffers that hold it.
	skb_queue_head_init(&hitlist);
	list_for_each_entry(u, &gc_candidates, link) scan_children(unix_sock_of(u), inc_inflight, &hitlist);

	while (!list_empty(&not_cycle_list)) {
		u = list_entry(not_cycle_list.next, struct unix_sock, link);
		__clear_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
		list_move_tail(&u->link, &gc_inflight_list);
	}
	spin_unlock(&unix_gc_lock);

	// The I/O ring keeps its registered files: its buffers go back where they came from.
	unix_queue_walk_safe(&hitlist, skb, next_skb)
	{
		if (skb_scm_io_uring(skb)) {
			__skb_unlink(skb, &hitlist);
			skb_queue_tail(&skb->sk->sk_receive_queue, skb);
		}
	}

	// Freeing the buffers drops the last references of the unreachable sockets.
	__skb_queue_purge(&hitlist);

	spin_lock(&unix_gc_lock);
	list_for_each_entry_safe(u, next, &gc_candidates, link) list_move_tail(&u->link, &gc_inflight_list);
	WRITE_ONCE(gc_in_progress, false);
	wake_up(&unix_gc_wait);
out:
	spin_unlock(&unix_gc_lock);
}
