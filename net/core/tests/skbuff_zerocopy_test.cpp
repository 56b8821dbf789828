/*
 * Drives the zerocopy send records of a socket from allocation to the notice that reports them. A
 * record covers a range of send ids and holds references; when the last one is dropped, a notice
 * with that range is placed on the socket's error queue, where notices() picks it up. The tests
 * play the sender and the packets themselves, so each reference they hold or hand to a packet has
 * to be dropped before a notice can be expected. Records with a callback of their own, built by
 * foreign_record, show how packets treat records that do not belong to a socket.
 */
#include <gtest/gtest.h>

#include "sock_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <memory>

#include <ombri/cred.h>
#include <ombri/sched_user.h>
#include <ombri/signal_struct.h>
#include <ombri/uio.h>
#include <uapi/ombri/socket.h>

namespace {

using sock_test::run_in_task;
using sock_test::sock_pair;

struct notice {
	u8 origin, code;
	u32 info, data;
};

// Empties the error queue as it reads, so a second call returns only notices queued since. The
// fields are copied out before the packet is freed because ee points into that packet.
std::vector<notice> notices(struct sock *sk)
{
	std::vector<notice> out;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&sk->sk_error_queue))) {
		const struct sock_extended_err &ee = SKB_EXT_ERR(skb)->ee;
		out.push_back({ ee.ee_origin, ee.ee_code, ee.ee_info, ee.ee_data });
		kfree_skb(skb);
	}
	return out;
}

// A send's record completed the way the last packet holding it would complete it.
void complete(struct ubuf_info *uarg, bool zerocopy)
{
	// The flag is and-ed, so once one packet of a record was copied, a later success cannot turn
	// the verdict back.
	uarg->zerocopy = uarg->zerocopy & zerocopy;
	sock_zerocopy_put(uarg);
}

// The socket as a stream sender holding its own lock, as a stream protocol's sendmsg does.
struct stream_owner {
	// The type is switched because sock_zerocopy_realloc treats streams differently: each
	// extension takes a further reference, and a full record is followed by a new one. Declare it
	// after the sock_pair, so that the lock is released and the type restored before the sockets
	// go.
	struct sock *sk;
	unsigned int saved_type;
	explicit stream_owner(struct sock *s) : sk(s), saved_type(s->sk_type)
	{
		sk->sk_type = SOCK_STREAM;
		lock_sock(sk);
	}
	~stream_owner()
	{
		release_sock(sk);
		sk->sk_type = saved_type;
	}
};

TEST(ZeroCopy, SendsCompletingInOrderMergeIntoOneNotice)
{
	// { first send copied, second send copied } -> code of the one notice.
	struct {
		bool first_copied, second_copied;
		u8 code;
	} cases[] = { { false, false, 0 }, { true, false, SO_EE_CODE_ZEROCOPY_COPIED }, { false, true, 0 } };
	for (const auto &c : cases) {
		run_in_task([&] {
			sock_pair p;
			struct sock *sk = p.ska();
			struct ubuf_info *a = sock_zerocopy_alloc(sk, 1000);
			struct ubuf_info *b = sock_zerocopy_alloc(sk, 1000);
			ASSERT_TRUE(a && b);
			EXPECT_EQ(a->id, 0u);
			EXPECT_EQ(b->id, 1u);
			complete(a, !c.first_copied);
			complete(b, !c.second_copied);
			std::vector<notice> n = notices(sk);
			ASSERT_EQ(n.size(), 1u);
			EXPECT_EQ(n[0].origin, SO_EE_ORIGIN_ZEROCOPY);
			EXPECT_EQ(n[0].info, 0u);
			// info and data are the first and last id of the range, so 0 to 1 reports both sends.
			EXPECT_EQ(n[0].data, 1u);
			EXPECT_EQ(n[0].code, c.code) << "the earlier notice's code is kept";
		});
	}
}

TEST(ZeroCopy, OutOfOrderCompletionsStaySeparate)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		struct ubuf_info *u[3];
		for (auto &x : u)
			x = sock_zerocopy_alloc(sk, 10);
		// Completion runs 0, 2, 1. Id 2 does not follow 0, and 1 does not follow 2, so neither can
		// extend the notice queued before it.
		complete(u[0], true);
		complete(u[2], false);
		complete(u[1], true);
		std::vector<notice> n = notices(sk);
		ASSERT_EQ(n.size(), 3u);
		EXPECT_EQ(n[0].info, 0u);
		EXPECT_EQ(n[1].info, 2u);
		EXPECT_EQ(n[1].code, SO_EE_CODE_ZEROCOPY_COPIED);
		EXPECT_EQ(n[2].info, 1u);
		EXPECT_EQ(n[2].data, 1u);
	});
}

TEST(ZeroCopy, LockedMemoryLimitRefusesWithoutCharging)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		// The limit binds only a task without this capability; with it, nothing would be charged
		// and no allocation here refused.
		cred_test::without_capability nocap(CAP_IPC_LOCK);
		struct user_struct *user = current_user();
		auto &lim = current->signal->rlim[RLIMIT_MEMLOCK];
		auto saved = lim;
		long before = atomic_long_read(&user->locked_vm);
		// The charge is the whole pages in the size plus two: 12288 bytes give 3 + 2 = 5, over the
		// four left, while 8192 give 2 + 2 = 4, which just fits.
		lim.rlim_cur = (unsigned long)(before + 4) * PAGE_SIZE; // four more pages may be charged
		int omem = atomic_read(&sk->sk_omem_alloc);

		// Three pages of data are charged as five: refused, nothing stays behind.
		EXPECT_EQ(sock_zerocopy_alloc(sk, 3 * 4096), nullptr);
		EXPECT_EQ(atomic_long_read(&user->locked_vm), before);
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), omem);
		// A refused send must not use up an id, or the ranges reported later would have a gap.
		EXPECT_EQ(atomic_read(&sk->sk_zckey), 0);

		// 8191 bytes are charged as three pages, 8192 as four: both fit.
		struct ubuf_info *u = sock_zerocopy_alloc(sk, 8192);
		ASSERT_NE(u, nullptr);
		EXPECT_EQ(u->mmp.num_pg, 4u);
		EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 4);
		complete(u, true);
		EXPECT_EQ(atomic_long_read(&user->locked_vm), before);
		lim = saved;
		notices(sk);
	});
}

TEST(ZeroCopy, CapableUserIsNotCharged)
{
	run_in_task([] {
		sock_pair p;
		struct ubuf_info *u = sock_zerocopy_alloc(p.ska(), 1 << 20);
		ASSERT_NE(u, nullptr);
		// A null user marks a record without a charge, so completion has no locked pages to give
		// back.
		EXPECT_EQ(u->mmp.user, nullptr);
		complete(u, true);
		notices(p.ska());
	});
}

TEST(ZeroCopy, StreamRecordCoversUpTo524288Bytes)
{
	// Sizes of three sends on one stream -> whether the third extends the first record.
	struct {
		size_t first, second, third;
		bool same;
	} cases[] = {
		{ 100000, 100000, 600000, false },
		{ 100000, 100000, 324288, true }, // exactly 524288 covered
		{ 100000, 100000, 324289, false },
	};
	for (const auto &c : cases) {
		run_in_task([&] {
			sock_pair p;
			struct sock *sk = p.ska();
			{
				stream_owner own(sk);
				struct ubuf_info *u = sock_zerocopy_realloc(sk, c.first, nullptr);
				ASSERT_NE(u, nullptr);
				EXPECT_EQ(sock_zerocopy_realloc(sk, c.second, u), u);
				struct ubuf_info *v = sock_zerocopy_realloc(sk, c.third, u);
				ASSERT_NE(v, nullptr);
				EXPECT_EQ(v == u, c.same);
				// The key counts sends, not records, so it reaches 3 whether the third send
				// extended u or started v.
				EXPECT_EQ(atomic_read(&sk->sk_zckey), c.same ? 3 : 3);
				if (c.same) {
					EXPECT_EQ(u->len, 3);
					// One reference per send on a stream, hence three puts on u here, or two on u
					// and one on v in the other branch.
					EXPECT_EQ(refcount_read(&u->refcnt), 3u);
					for (int i = 0; i < 3; i++)
						sock_zerocopy_put(u);
				} else {
					EXPECT_EQ(u->len, 2);
					EXPECT_EQ(v->id, 2u);
					sock_zerocopy_put(u);
					sock_zerocopy_put(u);
					sock_zerocopy_put(v);
				}
			}
			std::vector<notice> n = notices(sk);
			ASSERT_EQ(n.size(), 1u) << "adjacent ranges merge";
			EXPECT_EQ(n[0].data, 2u);
		});
	}
}

// Without stream_owner the socket keeps its own type. 500000 + 24288 fills the record to exactly
// 524288, and one more byte yields null instead of a second record.
TEST(ZeroCopy, DatagramRecordDoesNotGrowPastItsLimitAndAbortUndoesASend)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		lock_sock(sk);
		struct ubuf_info *u = sock_zerocopy_realloc(sk, 500000, nullptr);
		ASSERT_NE(u, nullptr);
		EXPECT_EQ(sock_zerocopy_realloc(sk, 24288, u), u);
		EXPECT_EQ(refcount_read(&u->refcnt), 1u) << "corked datagrams hold one reference";
		EXPECT_EQ(sock_zerocopy_realloc(sk, 1, u), nullptr);
		// Abort takes back the latest send, so length and key both drop from 2 to 1. Passing false
		// leaves the caller's reference in place, and the put below then reports id 0 alone.
		sock_zerocopy_put_abort(u, false);
		EXPECT_EQ(u->len, 1);
		EXPECT_EQ(atomic_read(&sk->sk_zckey), 1);
		release_sock(sk);
		sock_zerocopy_put(u);
		std::vector<notice> n = notices(sk);
		ASSERT_EQ(n.size(), 1u);
		EXPECT_EQ(n[0].info, 0u);
		EXPECT_EQ(n[0].data, 0u);
	});
}

// The callback finds its owner through container_of, so uarg must stay embedded here. It only
// counts calls and frees nothing, which lets the record live on the stack.
struct foreign_record {
	struct ubuf_info uarg = {};
	int calls = 0;
	bool success = true;
	static void done(struct ubuf_info *u, bool ok)
	{
		foreign_record *r = container_of(u, foreign_record, uarg);
		r->calls++;
		r->success = ok;
	}
	foreign_record()
	{
		uarg.callback = done;
		refcount_set(&uarg.refcnt, 1);
	}
};

struct sk_buff *paged_packet(std::vector<struct page *> &pages, unsigned int n)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	for (unsigned int i = 0; i < n; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		memset(page_address(pg), (int)(0x30 + i), PAGE_SIZE);
		// The allocation's reference goes to the packet and this extra one to the caller, who must
		// put each page in the vector. A count of 1 later proves that the packet let go.
		get_page(pg);
		pages.push_back(pg);
		skb_fill_page_desc(skb, (int)i, pg, 100, 1000);
		skb->len += 1000;
		skb->data_len += 1000;
	}
	return skb;
}

TEST(ZeroCopy, CloningAPacketWithAForeignRecordCopiesItsPagesFirst)
{
	run_in_task([] {
		std::vector<struct page *> pages;
		struct sk_buff *skb = paged_packet(pages, 3);
		foreign_record rec;
		skb_zcopy_set(skb, &rec.uarg, nullptr);
		EXPECT_EQ(refcount_read(&rec.uarg.refcnt), 2u);
		struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
		ASSERT_NE(clone, nullptr);
		EXPECT_EQ(rec.calls, 1);
		EXPECT_FALSE(rec.success) << "the pages were copied";
		EXPECT_FALSE(skb_zcopy(skb));
		// Three 1000-byte pieces fit one kernel page; the user pages are let go.
		ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1);
		struct page *copy = skb_frag_page(&skb_shinfo(skb)->frags[0]);
		for (struct page *pg : pages) {
			EXPECT_NE(copy, pg);
			EXPECT_EQ(page_ref_count(pg), 1);
		}
		u8 buf[3000];
		ASSERT_EQ(skb_copy_bits(clone, 0, buf, 3000), 0);
		// Byte 1500 belongs to the second piece and must read 0x31, so the copy kept the order of
		// the pieces.
		for (int i = 0; i < 3000; i++)
			ASSERT_EQ(buf[i], 0x30 + i / 1000) << i;
		kfree_skb(clone);
		kfree_skb(skb);
		for (struct page *pg : pages)
			put_page(pg);
	});
}

TEST(ZeroCopy, SocketRecordPagesAreSharedByClonesAndReportedOnce)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		std::vector<struct page *> pages;
		struct sk_buff *skb = paged_packet(pages, 2);
		struct ubuf_info *u = sock_zerocopy_alloc(sk, 2000);
		// With have_ref true the packet takes over the allocation's reference instead of adding
		// one, so the test never puts u itself.
		bool have_ref = true;
		skb_zcopy_set(skb, u, &have_ref);
		struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
		EXPECT_EQ(skb_frag_page(&skb_shinfo(skb)->frags[0]), pages[0]) << "no copy for a socket record";
		kfree_skb(clone);
		EXPECT_TRUE(notices(sk).empty()) << "the data area is still held";
		kfree_skb(skb);
		std::vector<notice> n = notices(sk);
		ASSERT_EQ(n.size(), 1u);
		EXPECT_EQ(n[0].code, 0);
		for (struct page *pg : pages)
			put_page(pg);
	});
}

TEST(ZeroCopy, StreamAttachPinsTheSendersPages)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		stream_owner own(sk);
		std::vector<struct page *> pages;
		struct bio_vec bv[3];
		for (int i = 0; i < 3; i++) {
			pages.push_back(alloc_page(GFP_KERNEL));
			bv[i] = { pages[i], 4096, 0 };
		}
		// The first piece starts 96 bytes into its page and runs to its end: 4000 + 2 * 4096 =
		// 12192 bytes.
		bv[0].bv_offset = 96;
		bv[0].bv_len = 4000;
		struct msghdr msg = {};
		iov_iter_bvec(&msg.msg_iter, WRITE, bv, 3, 4000 + 2 * 4096);
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		unsigned int truesize = skb->truesize;
		int queued = sk->sk_wmem_queued;
		struct ubuf_info *u = sock_zerocopy_realloc(sk, 12192, nullptr);
		ASSERT_NE(u, nullptr);
		EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, 12192, u), 12192);
		EXPECT_EQ(skb->len, 12192u);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, 3);
		EXPECT_EQ(skb_frag_page(&skb_shinfo(skb)->frags[0]), pages[0]);
		EXPECT_EQ(skb_frag_off(&skb_shinfo(skb)->frags[0]), 96u);
		// Memory is accounted in whole pages, 12288 bytes for 12192 of data.
		EXPECT_EQ(skb->truesize, truesize + 3 * 4096);
		EXPECT_EQ(sk->sk_wmem_queued, queued + 3 * 4096);
		EXPECT_EQ(refcount_read(&u->refcnt), 2u);
		EXPECT_EQ(page_ref_count(pages[0]), 2);
		// A second record for the same packet is refused.
		struct ubuf_info other = {};
		EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, 1, &other), -EEXIST);

		// This packet never enters the socket's write queue, so the charge made by the attach is
		// returned by hand.
		sk->sk_wmem_queued -= 3 * 4096;
		sk_mem_uncharge(sk, 3 * 4096);
		sock_zerocopy_put(u);
		kfree_skb(skb);
		for (struct page *pg : pages) {
			EXPECT_EQ(page_ref_count(pg), 1);
			put_page(pg);
		}
		std::vector<notice> n = notices(sk);
		ASSERT_EQ(n.size(), 1u);
		EXPECT_EQ(n[0].code, 0);
	});
}

TEST(ZeroCopy, TransmitErrorCompletesWithTheRecordsOwnVerdict)
{
	run_in_task([] {
		std::vector<struct page *> pages;
		struct sk_buff *skb = paged_packet(pages, 1);
		foreign_record rec;
		// The callback is handed this flag as its verdict, unlike cloning, which reports false
		// because it copied.
		rec.uarg.zerocopy = 1;
		skb_zcopy_set(skb, &rec.uarg, nullptr);
		skb_tx_error(skb);
		EXPECT_EQ(rec.calls, 1);
		EXPECT_TRUE(rec.success);
		// With the flag cleared, freeing the packet cannot complete the record a second time.
		EXPECT_EQ(skb_shinfo(skb)->tx_flags & SKBTX_ZEROCOPY_FRAG, 0);
		kfree_skb(skb);
		EXPECT_EQ(rec.calls, 1);
		put_page(pages[0]);
	});
}

} // namespace
