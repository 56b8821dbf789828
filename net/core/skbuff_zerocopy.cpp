// Zero-copy transmission: user pages attached to packets as fragments, their charge to the
// user's locked memory, and the completion notices a sender reads from its error queue. A
// packet whose user pages the kernel must change or keep gets kernel copies first.
#define pr_fmt(fmt) "skbuff: " fmt

#include "skbuff_internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/hardirq.h>
#include <ombri/sched_user.h>
#include <ombri/signal_struct.h>
#include <ombri/sock.h>
#include <ombri/socket.h>
#include <ombri/uio.h>
#include <uapi/ombri/socket.h>

// Charges the worst case for size bytes to the user's locked_vm and records it in mmp, so that
// mm_unaccount_pinned_pages can give back exactly that much. Repeated calls on one mmp add up and
// stay with the user of the first charge. A zero size or a caller with CAP_IPC_LOCK costs nothing;
// -ENOBUFS leaves the counters as they were.
int mm_account_pinned_pages(struct mmpin *mmp, size_t size)
{
	if (!size || capable(CAP_IPC_LOCK))
		return 0;
	unsigned long max_pg = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	struct user_struct *user = mmp->user ? mmp->user : current_user();
	// The data may start and end inside a page, hence two extra pages. With 4096-byte pages, 5000
	// bytes count as 1 + 2 = 3; starting at offset 4000 they do touch three (96 + 4096 + 808).
	unsigned long num_pg = (size >> PAGE_SHIFT) + 2;
	long old_pg = atomic_long_read(&user->locked_vm);
	unsigned long new_pg;
	do {
		new_pg = (unsigned long)old_pg + num_pg;
		// A failed exchange reloads old_pg, so the limit is tested again against what another
		// thread has just stored.
		if (new_pg > max_pg)
			return -ENOBUFS;
	} while (!atomic_long_try_cmpxchg(&user->locked_vm, &old_pg, (long)new_pg));

	if (!mmp->user) {
		mmp->user = get_uid(user);
		mmp->num_pg = (unsigned int)num_pg;
	} else {
		mmp->num_pg += (unsigned int)num_pg;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(mm_account_pinned_pages);

void mm_unaccount_pinned_pages(struct mmpin *mmp)
{
	// A record that was never charged has no user; clearing the fields makes a second call do
	// nothing.
	if (mmp->user) {
		atomic_long_sub(mmp->num_pg, &mmp->user->locked_vm);
		free_uid(mmp->user);
		mmp->user = nullptr;
		mmp->num_pg = 0;
	}
}
EXPORT_SYMBOL_GPL(mm_unaccount_pinned_pages);

namespace {

// The notification packet whose cb holds a socket record.
struct sk_buff *skb_from_uarg(struct ubuf_info *uarg)
{
	return (struct sk_buff *)((char *)uarg - offsetof(struct sk_buff, cb));
}

bool is_socket_record(const struct ubuf_info *uarg) { return uarg->callback == sock_zerocopy_callback; }

} // namespace

// The record and its later notice share one allocation: an empty packet carries the ubuf_info in
// its cb until sock_zerocopy_callback turns that packet into an error-queue entry. The caller gets
// one reference. On null no id has been used up.
struct ubuf_info *sock_zerocopy_alloc(struct sock *sk, size_t size)
{
	WARN_ON_ONCE(!in_task());
	struct sk_buff *skb = sock_omalloc(sk, 0, GFP_KERNEL);
	if (!skb)
		return nullptr;
	static_assert(sizeof(struct ubuf_info) <= sizeof(skb->cb), "record in cb");
	struct ubuf_info *uarg = (struct ubuf_info *)skb->cb;
	uarg->mmp.user = nullptr;
	uarg->mmp.num_pg = 0;
	if (mm_account_pinned_pages(&uarg->mmp, size)) {
		kfree_skb(skb);
		return nullptr;
	}
	uarg->callback = sock_zerocopy_callback;
	// The counter holds the next id: at 7 it gives this send id 7 and moves on to 8.
	uarg->id = (u32)atomic_inc_return(&sk->sk_zckey) - 1;
	uarg->len = 1;
	uarg->bytelen = (u32)size;
	uarg->zerocopy = 1;
	refcount_set(&uarg->refcnt, 1);
	// Dropped by sock_zerocopy_callback, so the socket outlives the pending completion.
	sock_hold(sk);
	return uarg;
}
EXPORT_SYMBOL_GPL(sock_zerocopy_alloc);

struct ubuf_info *sock_zerocopy_realloc(struct sock *sk, size_t size, struct ubuf_info *uarg)
{
	if (uarg) {
		// Extending a record is only safe for its owner: len and bytelen are not atomic.
		if (WARN_ON_ONCE(!sock_owned_by_user(sk)))
			return nullptr;
		if (uarg->len == ZEROCOPY_MAX_SENDS || (u64)uarg->bytelen + size > ZEROCOPY_MAX_BYTES) {
			if (sk->sk_type == SOCK_STREAM)
				goto new_alloc;
			return nullptr;
		}
		u32 next = (u32)atomic_read(&sk->sk_zckey);
		// A record describes an unbroken run of ids. With id 7 and len 3 it covers 7 to 9 and can
		// grow only while the next id is 10; otherwise a new record is made.
		if (uarg->id + uarg->len == next) {
			// Charged before the run grows, so a refusal leaves the record and the id counter
			// unchanged.
			if (mm_account_pinned_pages(&uarg->mmp, size))
				return nullptr;
			uarg->len++;
			uarg->bytelen += (u32)size;
			atomic_set(&sk->sk_zckey, (int)(next + 1));
			// A stream send's record gains a reference per send; a corked datagram's does not.
			if (sk->sk_type == SOCK_STREAM)
				refcount_inc(&uarg->refcnt);
			return uarg;
		}
	}
new_alloc:
	return sock_zerocopy_alloc(sk, size);
}
EXPORT_SYMBOL_GPL(sock_zerocopy_realloc);

namespace {

// Can the queued notice q (covering its ee_info..ee_data) absorb the ids lo..lo+len-1.
bool notice_extend(struct sk_buff *q, u32 lo, u16 len)
{
	struct sock_exterr_skb *serr = SKB_EXT_ERR(q);
	u32 old_lo = serr->ee.ee_info, old_hi = serr->ee.ee_data;
	// Both sides wrap at 32 bits: a notice ending at 0xffffffff is continued by id 0.
	if (lo != old_hi + 1)
		return false;
	u64 sum_len = (u64)(old_hi - old_lo + 1) + len;
	if (sum_len >= (1ULL << 32))
		return false;
	serr->ee.ee_data += len;
	return true;
}

} // namespace

void sock_zerocopy_callback(struct ubuf_info *uarg, bool success)
{
	struct sk_buff *skb = skb_from_uarg(uarg);
	struct sock *sk = skb->sk;
	mm_unaccount_pinned_pages(&uarg->mmp);

	// A len of zero means sock_zerocopy_put_abort took back the only send, so no id is left to
	// report.
	if (!uarg->len || sock_flag(sk, SOCK_DEAD)) {
		consume_skb(skb);
		sock_put(sk);
		return;
	}
	// The ids are copied out before the memset below overwrites the record they live in.
	u32 lo = uarg->id;
	u16 len = uarg->len;
	u32 hi = lo + len - 1;

	// The error record takes over the cb the completion record lived in.
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = 0;
	serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
	serr->ee.ee_data = hi;
	serr->ee.ee_info = lo;
	if (!success)
		serr->ee.ee_code |= SO_EE_CODE_ZEROCOPY_COPIED;

	struct sk_buff_head *q = &sk->sk_error_queue;
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	struct sk_buff *tail = skb_peek_tail(q);
	if (!tail || SKB_EXT_ERR(tail)->ee.ee_origin != SO_EE_ORIGIN_ZEROCOPY || !notice_extend(tail, lo, len)) {
		__skb_queue_tail(q, skb);
		// The queue owns the packet now. If the tail absorbed the ids instead, skb stays set and
		// the packet is freed below.
		skb = nullptr;
	}
	spin_unlock_irqrestore(&q->lock, flags);
	sk->sk_error_report(sk);

	consume_skb(skb);
	sock_put(sk);
}
EXPORT_SYMBOL_GPL(sock_zerocopy_callback);

void sock_zerocopy_put(struct ubuf_info *uarg)
{
	if (uarg && refcount_dec_and_test(&uarg->refcnt)) {
		if (uarg->callback)
			uarg->callback(uarg, uarg->zerocopy);
		else
			consume_skb(skb_from_uarg(uarg));
	}
}
EXPORT_SYMBOL_GPL(sock_zerocopy_put);

// Takes back the latest send: its id returns to the counter and leaves the record's run, which is
// right only if no id was issued since. have_uref tells whether the caller has a reference to drop
// here.
void sock_zerocopy_put_abort(struct ubuf_info *uarg, bool have_uref)
{
	if (uarg) {
		struct sock *sk = skb_from_uarg(uarg)->sk;
		atomic_dec(&sk->sk_zckey);
		uarg->len--;
		if (have_uref)
			sock_zerocopy_put(uarg);
	}
}
EXPORT_SYMBOL_GPL(sock_zerocopy_put_abort);

// Attaches the user pages behind up to length bytes of the iterator after the existing fragments.
// On an error, fragments from earlier rounds stay attached and charged and the iterator stays
// advanced; a caller that needs the old state must restore it, as skb_zerocopy_iter_stream does.
int __zerocopy_sg_from_iter(struct sock *sk, struct sk_buff *skb, struct iov_iter *from, size_t length)
{
	int frag = skb_shinfo(skb)->nr_frags;
	while (length && iov_iter_count(from)) {
		struct page *pages[MAX_SKB_FRAGS];
		size_t start;
		if (frag == MAX_SKB_FRAGS)
			return -EMSGSIZE;
		ssize_t copied = iov_iter_get_pages(from, pages, length, (unsigned)(MAX_SKB_FRAGS - frag), &start);
		if (copied < 0)
			return -EFAULT;
		iov_iter_advance(from, (size_t)copied);
		length -= (size_t)copied;

		// Whole pages are charged: 5000 bytes from offset 100 reach 5100, which rounds up to 8192
		// with 4096-byte pages.
		unsigned long truesize = PAGE_ALIGN((unsigned long)copied + start);
		skb->data_len += (unsigned int)copied;
		skb->len += (unsigned int)copied;
		skb->truesize += (unsigned int)truesize;
		// Without a stream socket the charge goes to the packet's own socket, so skb->sk must be
		// set.
		if (sk && sk->sk_type == SOCK_STREAM) {
			sk->sk_wmem_queued += (int)truesize;
			sk_mem_charge(sk, (int)truesize);
		} else {
			refcount_add((int)truesize, &skb->sk->sk_wmem_alloc);
		}
		int n = 0;
		while (copied) {
			// Only the first page of a round has an offset: 5000 bytes from offset 100 become
			// pieces of 3996 and 1004.
			int size = (int)min_t(size_t, (size_t)copied, PAGE_SIZE - start);
			skb_fill_page_desc(skb, frag++, pages[n], (int)start, size);
			start = 0;
			copied -= size;
			n++;
		}
	}
	return 0;
}
EXPORT_SYMBOL(__zerocopy_sg_from_iter);

int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from)
{
	int copy = (int)min_t(size_t, skb_headlen(skb), iov_iter_count(from));
	if (skb_copy_datagram_from_iter(skb, 0, from, copy))
		return -EFAULT;
	return __zerocopy_sg_from_iter(nullptr, skb, from, ~0UL);
}
EXPORT_SYMBOL(zerocopy_sg_from_iter);

int skb_zerocopy_iter_dgram(struct sk_buff *skb, struct msghdr *msg, int len)
{
	return __zerocopy_sg_from_iter(skb->sk, skb, &msg->msg_iter, (size_t)len);
}
EXPORT_SYMBOL_GPL(skb_zerocopy_iter_dgram);

// Returns the number of bytes added. Running out of fragment slots after some progress counts as a
// partial success; -EFAULT, or -EMSGSIZE without progress, puts both the iterator and the packet
// back to where they stood.
int skb_zerocopy_iter_stream(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len,
			     struct ubuf_info *uarg)
{
	struct ubuf_info *orig_uarg = skb_zcopy_ubuf(skb);
	struct iov_iter orig_iter = msg->msg_iter;
	int orig_len = (int)skb->len;

	// One packet reports to one record.
	if (orig_uarg && uarg != orig_uarg)
		return -EEXIST;
	int err = __zerocopy_sg_from_iter(sk, skb, &msg->msg_iter, (size_t)len);
	if (err == -EFAULT || (err == -EMSGSIZE && (int)skb->len == orig_len)) {
		struct sock *save_sk = skb->sk;
		// Undo the charge with the stream's own accounting.
		msg->msg_iter = orig_iter;
		skb->sk = sk;
		___pskb_trim(skb, (unsigned int)orig_len);
		skb->sk = save_sk;
		return err;
	}
	skb_zcopy_set(skb, uarg, nullptr);
	return (int)skb->len - orig_len;
}
EXPORT_SYMBOL_GPL(skb_zerocopy_iter_stream);

void skb_zcopy_clear(struct sk_buff *skb, bool zerocopy_success)
{
	struct ubuf_info *uarg = skb_zcopy_ubuf(skb);
	if (uarg) {
		if (is_socket_record(uarg)) {
			// Several packets may share the record, so the results are combined: one copied packet
			// makes the final notice say copied.
			uarg->zerocopy = uarg->zerocopy & zerocopy_success;
			sock_zerocopy_put(uarg);
		} else {
			uarg->callback(uarg, zerocopy_success);
		}
	}
	if (skb_zcopy(skb) || (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG))
		skb_shinfo(skb)->tx_flags &= (u8)~SKBTX_ZEROCOPY_FRAG;
}

void skb_tx_error(struct sk_buff *skb)
{
	struct ubuf_info *uarg = skb_zcopy_ubuf(skb);
	// Passing the record's own flag leaves a socket record's result as it was.
	skb_zcopy_clear(skb, uarg && uarg->zerocopy);
}
EXPORT_SYMBOL(skb_tx_error);

// Moves the fragments' bytes into kernel pages and then reports the record as copied. The sk_buff
// must have no other holder; a shared data area is made private first. All pages are allocated
// before the fragments change, so -ENOMEM leaves them in place.
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
	int num_frags = skb_shinfo(skb)->nr_frags;
	if (skb_shared(skb) || skb_unclone(skb, gfp_mask))
		return -EINVAL;
	if (!num_frags)
		goto release;

	{
		u32 total = 0;
		for (int i = 0; i < num_frags; i++)
			total += skb_frag_size(&skb_shinfo(skb)->frags[i]);
		// The bytes are packed tightly: three fragments of 3000 bytes fill two 4096-byte pages and
		// put 808 bytes in a third.
		int new_frags = (int)((total + PAGE_SIZE - 1) >> PAGE_SHIFT);
		struct page *pages[MAX_SKB_FRAGS];
		if (new_frags > MAX_SKB_FRAGS)
			return -EINVAL;
		for (int i = 0; i < new_frags; i++) {
			pages[i] = alloc_page(gfp_mask);
			if (!pages[i]) {
				while (i--)
					put_page(pages[i]);
				return -ENOMEM;
			}
		}
		// Fill each new page completely before the next.
		u32 d_off = 0;
		int n = 0;
		for (int i = 0; i < num_frags; i++) {
			skb_frag_t *f = &skb_shinfo(skb)->frags[i];
			const u8 *src = (const u8 *)skb_frag_address(f);
			u32 left = skb_frag_size(f);
			while (left) {
				u32 room = PAGE_SIZE - d_off, piece = left < room ? left : room;
				memcpy((u8 *)page_address(pages[n]) + d_off, src, piece);
				src += piece;
				left -= piece;
				d_off += piece;
				if (d_off == PAGE_SIZE) {
					d_off = 0;
					n++;
				}
			}
		}
		for (int i = 0; i < num_frags; i++)
			skb_frag_unref(skb, i);
		for (int i = 0; i < new_frags - 1; i++)
			__skb_fill_page_desc(skb, i, pages[i], 0, PAGE_SIZE);
		__skb_fill_page_desc(skb, new_frags - 1, pages[new_frags - 1], 0,
				     (int)(total - (u32)(new_frags - 1) * PAGE_SIZE));
		skb_shinfo(skb)->nr_frags = (u8)new_frags;
	}
release:
	skb_zcopy_clear(skb, false);
	return 0;
}
EXPORT_SYMBOL(skb_copy_ubufs);

// Socket records keep their pages until completion: only others' pages need copies.
int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct ubuf_info *uarg = skb_zcopy_ubuf(skb);
	if (!uarg || is_socket_record(uarg))
		return 0;
	return skb_copy_ubufs(skb, gfp_mask);
}

// Unlike skb_orphan_frags, this copies the pages of socket records too.
int skb_orphan_frags_rx(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (!skb_zcopy_ubuf(skb))
		return 0;
	return skb_copy_ubufs(skb, gfp_mask);
}

// Makes nskb report to orig's record as well. A packet has room for one record, so a different one
// on nskb is first released by copying its pages.
int skb_zcopy_share(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp_mask)
{
	struct ubuf_info *orig_uarg = skb_zcopy_ubuf(orig);
	if (!orig_uarg)
		return 0;
	struct ubuf_info *uarg = skb_zcopy_ubuf(nskb);
	if (uarg) {
		if (WARN_ON_ONCE(!gfp_mask))
			return -ENOMEM;
		if (uarg == orig_uarg)
			return 0;
		if (skb_copy_ubufs(nskb, GFP_ATOMIC))
			return -EIO;
	}
	skb_zcopy_set(nskb, orig_uarg, nullptr);
	return 0;
}
