// Datagram receive: empty and failing queues, peeking at an offset, zero-length datagrams,
// poll after shutdown, receive timestamps and drop counts as control messages, and the
// error queue with its reports.
#include <gtest/gtest.h>

#include "sock_fixture.h"
#include "../../../crypto/tests/crypto_fixture.h"

#include <cstring>
#include <ombri/crypto/hash.h>
#include <ombri/uio.h>
#include <uapi/ombri/eventpoll.h>

namespace {

using sock_test::packet;
using sock_test::run_in_task;
using sock_test::sock_pair;

// The socket takes the packet over when queuing succeeds. A failed assertion leaves this function
// only; the calling test runs on.
void queue(struct sock *sk, unsigned int len)
{
	struct sk_buff *skb = packet(len);
	ASSERT_EQ(sock_queue_rcv_skb(sk, skb), 0);
}

TEST(Datagram, AnEmptyOrFailingQueueSaysSoAtOnce)
{
	run_in_task([] {
		sock_pair p;
		// The name reads like a packet, but this is the struct sock of end b, as ska() is that of
		// end a.
		struct sock *sk = p.skb();
		int err = 0;
		EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
		EXPECT_EQ(err, -EAGAIN);
		// A pending error is handed out once and cleared by that: the first receive returns
		// -ECONNRESET and the next is back to -EAGAIN.
		sk->sk_err = ECONNRESET;
		EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
		EXPECT_EQ(err, -ECONNRESET);
		EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
		EXPECT_EQ(err, -EAGAIN);
		// A shut-down receiving side ends a blocking wait with no error.
		sk->sk_shutdown = RCV_SHUTDOWN;
		// Starts at 1, so the 0 expected below must have been written by the call.
		err = 1;
		EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
		EXPECT_EQ(err, 0);
	});
}

// A signal that arrives while a receiver waits ends the wait with the call's restart error
// (an unlimited wait) or EINTR (a timed one); a fatal signal stays pending, so a wait that
// went round again instead would never let the task die.
TEST(Datagram, APendingSignalEndsABlockingWait)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.skb();
		struct {
			long rcvtimeo;
			int err;
		} cases[] = {{MAX_SCHEDULE_TIMEOUT, -ERESTARTSYS}, {HZ, -EINTR}};
		for (auto &c : cases) {
			sk->sk_rcvtimeo = c.rcvtimeo;
			// The signal is marked pending before the call, so the receiver meets it as it goes to
			// wait and no second task is needed to send one.
			set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			int err = 0;
			EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
			// Cleared at once, because the task goes on to further receives, which would otherwise
			// end the same way.
			clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			EXPECT_EQ(err, c.err) << c.rcvtimeo;
			// Nothing of the wait is left on the socket's queue.
			EXPECT_FALSE(wq_has_sleeper(sk_sleep(sk)));
		}
		// With the signal gone, a packet is there for the next receive.
		queue(sk, 10);
		int err = 0;
		struct sk_buff *skb = skb_recv_datagram(sk, 0, 0, &err);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->len, 10u);
		skb_free_datagram(sk, skb);
	});
}

TEST(Datagram, PeekingAtAnOffsetWalksThePacketsItCovers)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.skb();
		queue(sk, 60);
		queue(sk, 80);
		// The queue holds 60 and then 80 bytes. Offset 59 is still in the first packet; 100 passes
		// its 60 bytes and lands 40 into the second; 140 passes both, so there is nothing to
		// return.
		struct {
			int off;
			unsigned int len; // 0: none
			int left;
		} cases[] = {{0, 60, 0}, {59, 60, 59}, {60, 80, 0}, {100, 80, 40}, {139, 80, 79}, {140, 0, 0}};
		for (auto &c : cases) {
			int off = c.off, err = 0;
			// off goes both ways: it enters as the distance from the head of the queue and returns
			// as the distance into the packet found.
			struct sk_buff *skb = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, nullptr, &off, &err);
			if (!c.len) {
				EXPECT_EQ(skb, nullptr) << c.off;
				EXPECT_EQ(err, -EAGAIN);
				continue;
			}
			ASSERT_NE(skb, nullptr) << c.off;
			EXPECT_EQ(skb->len, c.len) << c.off;
			EXPECT_EQ(off, c.left) << c.off;
			// One reference is the queue's and one the peeker's. The kfree_skb() below drops the
			// second, and the packet stays queued.
			EXPECT_EQ(refcount_read(&skb->users), 2u);
			kfree_skb(skb);
		}
		EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);
		// Without an offset a peek always finds the head.
		int off = -1, err;
		struct sk_buff *skb = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, nullptr, &off, &err);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->len, 60u);
		kfree_skb(skb);
	});
}

TEST(Datagram, AZeroLengthDatagramIsPeekedOnceThenSkipped)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.skb();
		queue(sk, 0);
		queue(sk, 10);
		// The first peek returns the empty datagram and marks it, so the next two pass over it and
		// both find the 10 bytes behind it.
		unsigned int lens[] = {0, 10, 10};
		for (unsigned int want : lens) {
			// Each round starts again at offset 0, so the mark on the packet, not a moved offset,
			// is what changes the result.
			int off = 0, err;
			struct sk_buff *skb = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, nullptr, &off, &err);
			ASSERT_NE(skb, nullptr);
			EXPECT_EQ(skb->len, want);
			kfree_skb(skb);
		}
		EXPECT_TRUE(skb_peek(&sk->sk_receive_queue)->peeked);
		// A plain read still takes it first.
		int err;
		// Without MSG_PEEK the mark does not matter, and the empty datagram is still delivered in
		// its turn.
		struct sk_buff *skb = skb_recv_datagram(sk, 0, 1, &err);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->len, 0u);
		skb_free_datagram(sk, skb);
	});
}

TEST(Datagram, PollReportsShutdownDataErrorsAndRoom)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.skb();
		// The bits of a writable socket, present in each expectation but the last.
		const __poll_t out = EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
		EXPECT_EQ(datagram_poll(nullptr, p.b, nullptr), out);
		queue(sk, 10);
		EXPECT_EQ(datagram_poll(nullptr, p.b, nullptr), out | EPOLLIN | EPOLLRDNORM);
		skb_queue_purge(&sk->sk_receive_queue);
		// Closing the receiving side also makes the socket readable, since a read would now return
		// at once with the end of the data. EPOLLHUP waits until both directions are closed.
		ASSERT_EQ(p.b->ops->shutdown(p.b, SHUT_RD), 0);
		EXPECT_EQ(datagram_poll(nullptr, p.b, nullptr), out | EPOLLRDHUP | EPOLLIN | EPOLLRDNORM);
		ASSERT_EQ(p.b->ops->shutdown(p.b, SHUT_RDWR), 0);
		EXPECT_EQ(datagram_poll(nullptr, p.b, nullptr), out | EPOLLHUP | EPOLLRDHUP | EPOLLIN | EPOLLRDNORM);
		// The shutdown bits and the error are set directly on the sock, so each poll result can be
		// tied to one piece of state.
		sk->sk_shutdown = 0;
		sk->sk_err = EIO;
		EXPECT_EQ(datagram_poll(nullptr, p.b, nullptr), out | EPOLLERR);
		// The flag adds EPOLLPRI to a pending error. Polling does not consume sk_err, which is why
		// EPOLLERR is still there.
		sock_set_flag(sk, SOCK_SELECT_ERR_QUEUE);
		EXPECT_EQ(datagram_poll(nullptr, p.b, nullptr), out | EPOLLERR | EPOLLPRI);
		sk->sk_err = 0;
		// Half the send buffer in flight: no longer writable.
		sk->sk_sndbuf = 2;
		// Half of 2 is 1, and an idle socket's sk_wmem_alloc already starts at 1, so "less than
		// half" fails without a byte being sent.
		EXPECT_EQ(datagram_poll(nullptr, p.b, nullptr), 0u);
	});
}

// Receives one datagram with room for control messages in user memory; the messages the
// receive wrote are parsed back.
struct received {
	int rc;
	unsigned int flags;
	std::vector<std::pair<int, std::vector<u8>>> cmsgs; // (level << 16 | type, data)
	// What remained of the control room after the receive; the room minus this is the number of
	// bytes written.
	size_t ctl_left;
};

// The payload goes to a kernel buffer, but the control messages go to user memory, written through
// ctl.u and read back through ctl.k.
received receive(struct socket *s, cred_test::user_memory &um, size_t ctl_room, int flags = MSG_DONTWAIT)
{
	received r = {};
	// The buffer gets at least one byte, while msg_controllen still passes the true room, which
	// may be 0.
	auto ctl = um.alloc<u8>(ctl_room ? ctl_room : 1);
	char data[256];
	struct kvec v = {data, sizeof(data)};
	struct msghdr msg = {};
	msg.msg_control_user = ctl.u;
	msg.msg_controllen = ctl_room;
	r.rc = kernel_recvmsg(s, &msg, &v, 1, sizeof(data), flags);
	r.flags = msg.msg_flags;
	r.ctl_left = msg.msg_controllen;
	// The receive lowers msg_controllen by what it writes, so the difference is the filled part.
	size_t used = ctl_room - msg.msg_controllen;
	for (size_t at = 0; at + sizeof(struct cmsghdr) <= used;) {
		struct cmsghdr h;
		memcpy(&h, ctl.k + at, sizeof(h));
		// cmsg_len counts the 16-byte header but not the padding. For a 4-byte drop count it is
		// 20: four bytes of data are taken, and the next message starts at 24.
		size_t dlen = h.cmsg_len - sizeof(h);
		r.cmsgs.push_back({h.cmsg_level << 16 | h.cmsg_type, std::vector<u8>(ctl.k + at + 16, ctl.k + at + 16 + dlen)});
		at += CMSG_ALIGN(h.cmsg_len);
	}
	return r;
}

// Sends the text without its terminating zero, so "first" returns 5.
int send(struct socket *s, const char *text)
{
	struct kvec v = {(void *)text, strlen(text)};
	struct msghdr msg = {};
	return kernel_sendmsg(s, &msg, &v, 1, strlen(text));
}

TEST(Datagram, TimestampsAndDropCountsComeAsControlMessages)
{
	run_in_task([] {
		sock_pair p;
		cred_test::user_memory um;
		int one = 1;
		ASSERT_EQ(kernel_setsockopt(p.b, SOL_SOCKET, SO_TIMESTAMP_NEW, (char *)&one, 4), 0);
		ktime_t before = ktime_get_real();
		ASSERT_EQ(send(p.a, "first"), 5);
		received r = receive(p.b, um, 64);
		EXPECT_EQ(r.rc, 5);
		ASSERT_EQ(r.cmsgs.size(), 1u);
		EXPECT_EQ(r.cmsgs[0].first, 1 << 16 | 63);
		ASSERT_EQ(r.cmsgs[0].second.size(), 16u);
		s64 sec, usec;
		memcpy(&sec, r.cmsgs[0].second.data(), 8);
		memcpy(&usec, r.cmsgs[0].second.data() + 8, 8);
		// Both sides are in microseconds. Dividing the earlier clock reading rounds it down, so a
		// packet stamped in the same microsecond still passes.
		EXPECT_GE(sec * 1000000 + usec, before / 1000);
		EXPECT_LT(usec, 1000000);
		// 32 is the 16-byte header plus two 8-byte numbers.
		EXPECT_EQ(r.ctl_left, 64u - 32u);

		// Drops before a packet is queued ride on it as the overflow count.
		ASSERT_EQ(kernel_setsockopt(p.b, SOL_SOCKET, SO_TIMESTAMP_NEW, (char *)"\0\0\0\0", 4), 0);
		// Timestamps were switched off just before, so the drop count is the one message expected.
		ASSERT_EQ(kernel_setsockopt(p.b, SOL_SOCKET, SO_RXQ_OVFL, (char *)&one, 4), 0);
		atomic_set(&p.skb()->sk_drops, 3);
		ASSERT_EQ(send(p.a, "second"), 6);
		r = receive(p.b, um, 64);
		EXPECT_EQ(r.rc, 6);
		ASSERT_EQ(r.cmsgs.size(), 1u);
		EXPECT_EQ(r.cmsgs[0].first, 1 << 16 | 40);
		ASSERT_EQ(r.cmsgs[0].second.size(), 4u);
		u32 drops;
		memcpy(&drops, r.cmsgs[0].second.data(), 4);
		EXPECT_EQ(drops, 3u);
		// No drops: no message.
		atomic_set(&p.skb()->sk_drops, 0);
		ASSERT_EQ(send(p.a, "third"), 5);
		r = receive(p.b, um, 64);
		EXPECT_TRUE(r.cmsgs.empty());
	});
}

// Makes a packet that carries an error record in its control buffer. The record is zeroed first,
// so fields not set here read as 0. The caller owns the packet until sock_queue_err_skb() accepts
// it.
struct sk_buff *report(u8 origin, u32 err, unsigned int len = 0)
{
	struct sk_buff *skb = packet(len);
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = err;
	serr->ee.ee_origin = origin;
	return skb;
}

// A packet whose 100 bytes lie 60 in its head and 40 in a page fragment, copied to a reader
// while crc32c runs over what was copied: the digest is the one-shot digest of the bytes
// the reader got, from any offset; a reader with too little room gets -EFAULT with its
// iterator where it was.
TEST(Datagram, CopyAndHashHashesExactlyTheBytesCopied)
{
	crypto_test::machine_up();
	run_in_task([] {
		struct crypto_ahash *tfm = crypto_alloc_ahash("crc32c", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		struct crypto_shash *one = crypto_alloc_shash("crc32c", 0, 0);
		ASSERT_FALSE(IS_ERR(one));
		// 7 has no factor in common with 256, so the 100 values are all different and a byte
		// copied from the wrong place cannot match by chance.
		u8 bytes[100];
		for (int i = 0; i < 100; i++)
			bytes[i] = (u8)(i * 7 + 3);
		struct sk_buff *skb = alloc_skb(60, GFP_KERNEL);
		memcpy(skb_put(skb, 60), bytes, 60);
		struct page *page = alloc_page(GFP_KERNEL);
		memcpy((u8 *)page_address(page) + 500, bytes + 60, 40);
		// The packet takes the page over, and kfree_skb() at the end releases it along with the
		// head.
		skb_add_rx_frag(skb, 0, page, 500, 40, 4096);
		// The algorithm keeps its state directly behind the request, so both come from one
		// allocation sized by the transform.
		auto *req = (struct ahash_request *)kzalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), GFP_KERNEL);
		ahash_request_set_tfm(req, tfm);
		// The case at 10 takes 50 bytes from the head and 20 from the fragment; the one at 60 lies
		// wholly in the fragment. A room of 99 is one byte short.
		struct {
			int offset, len;
			size_t room;
			int want;
		} cases[] = {{0, 100, 100, 0}, {0, 100, 200, 0}, {10, 70, 70, 0}, {60, 40, 40, 0}, {0, 100, 99, -EFAULT}};
		for (auto &c : cases) {
			u8 out[200] = {};
			struct kvec v = {out, c.room};
			struct iov_iter it;
			iov_iter_kvec(&it, READ, &v, 1, c.room);
			u8 got[4], want[4];
			ASSERT_EQ(crypto_ahash_init(req), 0);
			EXPECT_EQ(skb_copy_and_hash_datagram_iter(skb, c.offset, &it, c.len, req), c.want) << c.offset;
			if (c.want) {
				EXPECT_EQ(iov_iter_count(&it), c.room) << "reverted";
				continue;
			}
			EXPECT_EQ(iov_iter_count(&it), c.room - (size_t)c.len);
			EXPECT_EQ(memcmp(out, bytes + c.offset, (size_t)c.len), 0);
			// No source and a length of 0: the data went into the digest during the copy, and this
			// only says where the result goes.
			ahash_request_set_crypt(req, nullptr, got, 0);
			ASSERT_EQ(crypto_ahash_final(req), 0);
			SHASH_DESC_ON_STACK(desc, one);
			desc->tfm = one;
			// The reference digest is taken over the original bytes in one call, independent of
			// how the packet is split.
			ASSERT_EQ(crypto_shash_digest(desc, bytes + c.offset, (unsigned int)c.len, want), 0);
			EXPECT_EQ(memcmp(got, want, 4), 0) << c.offset << "+" << c.len;
		}
		kfree(req);
		kfree_skb(skb);
		crypto_free_shash(one);
		crypto_free_ahash(tfm);
	});
}

TEST(ErrQueue, DequeuingSetsOrClearsTheErrorFromTheNextReport)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		struct {
			u8 second_origin;
			u32 second_errno;
			int err_after;
		} cases[] = {
			{SO_EE_ORIGIN_TIMESTAMPING, ENOMSG, 0},
			{SO_EE_ORIGIN_ICMP, ECONNREFUSED, ECONNREFUSED},
			{SO_EE_ORIGIN_ICMP6, EHOSTUNREACH, EHOSTUNREACH},
		};
		for (auto &c : cases) {
			ASSERT_EQ(sock_queue_err_skb(sk, report(SO_EE_ORIGIN_ICMP, EHOSTUNREACH)), 0);
			ASSERT_EQ(sock_queue_err_skb(sk, report(c.second_origin, c.second_errno)), 0);
			// Set by hand to a value the dequeue must replace. With a timestamp report next it
			// falls to 0, and with an ICMP or ICMPv6 report next it becomes that report's errno.
			sk->sk_err = EHOSTUNREACH;
			struct sk_buff *skb = sock_dequeue_err_skb(sk);
			ASSERT_NE(skb, nullptr);
			EXPECT_EQ(SKB_EXT_ERR(skb)->ee.ee_origin, SO_EE_ORIGIN_ICMP);
			EXPECT_EQ(skb->pkt_type, PACKET_OUTGOING);
			EXPECT_EQ(sk->sk_err, c.err_after) << (int)c.second_origin;
			kfree_skb(skb);
			// Empties the queue, so the next case starts clean and the memory count can be checked
			// against 0.
			kfree_skb(sock_dequeue_err_skb(sk));
			EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
		}
		EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr);
	});
}

TEST(ErrQueue, AReportThatFindsTheReceiveMemoryFullIsDropped)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		struct sk_buff *skb = report(SO_EE_ORIGIN_LOCAL, EMSGSIZE);
		// The limit is exclusive: a charge equal to sk_rcvbuf is refused, and one byte more of
		// room lets the same packet in.
		sk->sk_rcvbuf = (int)skb->truesize;
		EXPECT_EQ(sock_queue_err_skb(sk, skb), -ENOMEM);
		EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 0u);
		EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
		sk->sk_rcvbuf = (int)skb->truesize + 1;
		// A refused packet still belongs to the caller, which is why it can be queued again here.
		EXPECT_EQ(sock_queue_err_skb(sk, skb), 0);
		// A timestamp report now finds it full: nothing changes.
		sk->sk_tsflags = SOF_TIMESTAMPING_SOFTWARE;
		struct sk_buff *sent = packet(20);
		skb_set_owner_w(sent, sk);
		__skb_tstamp_tx(sent, nullptr, sk, SCM_TSTAMP_SND);
		// The one entry is still the earlier report, whose charge leaves a single byte free. The
		// sent packet stays the test's and is freed below.
		EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
		kfree_skb(sent);
	});
}

TEST(ErrQueue, WithoutDataPermissionOnlyBareReportsAreMade)
{
	run_in_task([] {
		// A global setting that outlives the test, so it is put back to 1 at the end.
		sysctl_tstamp_allow_data = 0;
		for (bool raw : {false, true}) {
			struct socket *a, *b;
			struct file *f;
			{
				// The socket's file remembers who opened it.
				std::unique_ptr<cred_test::without_capability> nocap;
				if (!raw)
					nocap = std::make_unique<cred_test::without_capability>(CAP_NET_RAW);
				// Reports that carry data are checked against the credentials of the socket's
				// file, so the capability has to be gone before the file is made.
				ASSERT_EQ(test_family::pair(&init_net, 0, &a, &b), 0);
				f = sock_alloc_file(a, 0, nullptr);
				ASSERT_FALSE(IS_ERR(f));
				struct sock *sk = a->sk;
				// The plain flag asks for the packet's 20 bytes back, which takes CAP_NET_RAW
				// while the sysctl is 0. With OPT_TSONLY the report is empty and is made in both
				// rounds.
				struct {
					u16 tsflags;
					unsigned int queued, len;
				} cases[] = {
					{SOF_TIMESTAMPING_SOFTWARE, raw ? 1u : 0u, 20},
					{SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY, 1, 0},
				};
				for (auto &c : cases) {
					sk->sk_tsflags = c.tsflags;
					ktime_t before = ktime_get_real();
					struct sk_buff *sent = packet(20);
					// A stamp no clock reading would give, so the later comparison with before
					// shows that the report got a new one.
					sent->tstamp = -1;
					// The key is set, yet ee_data must stay 0, because the socket did not ask for
					// ids in its flags.
					skb_shinfo(sent)->tskey = 9;
					skb_set_owner_w(sent, sk);
					__skb_tstamp_tx(sent, nullptr, sk, SCM_TSTAMP_SCHED);
					kfree_skb(sent);
					EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), c.queued) << raw << " " << c.tsflags;
					struct sk_buff *r = sock_dequeue_err_skb(sk);
					if (!r)
						continue;
					EXPECT_EQ(r->len, c.len);
					EXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_errno, (u32)ENOMSG);
					EXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
					EXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_info, (u32)SCM_TSTAMP_SCHED);
					EXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_data, 0u);
					// Stamped when the report was made.
					EXPECT_GE(r->tstamp, before);
					kfree_skb(r);
				}
				// The file owns socket a and releases it with its last reference; b has no file
				// and is released by hand.
				fput(f);
				sock_release(b);
			}
		}
		sysctl_tstamp_allow_data = 1;
	});
}

TEST(ErrQueue, AReadTakesOneReportWithItsRecord)
{
	run_in_task([] {
		sock_pair p;
		cred_test::user_memory um;
		// The flags replace the default, so MSG_DONTWAIT is not passed: an empty error queue
		// answers -EAGAIN without waiting.
		received r = receive(p.a, um, 64, MSG_ERRQUEUE);
		EXPECT_EQ(r.rc, -EAGAIN);
		struct sk_buff *skb = report(SO_EE_ORIGIN_LOCAL, EMSGSIZE, 12);
		// The record is completed before queuing, after which the packet is the socket's.
		SKB_EXT_ERR(skb)->ee.ee_info = 1500;
		ASSERT_EQ(sock_queue_err_skb(p.ska(), skb), 0);
		r = receive(p.a, um, 64, MSG_ERRQUEUE);
		EXPECT_EQ(r.rc, 12);
		EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
		ASSERT_EQ(r.cmsgs.size(), 1u);
		EXPECT_EQ(r.cmsgs[0].first, 1 << 16 | 1);
		ASSERT_EQ(r.cmsgs[0].second.size(), 16u);
		struct sock_extended_err ee;
		memcpy(&ee, r.cmsgs[0].second.data(), 16);
		EXPECT_EQ(ee.ee_errno, (u32)EMSGSIZE);
		EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
		EXPECT_EQ(ee.ee_info, 1500u);
		EXPECT_EQ(skb_queue_len(&p.ska()->sk_error_queue), 0u);
	});
}

TEST(ErrQueue, WifiAcknowledgementsAreReported)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		for (bool acked : {true, false}) {
			struct sk_buff *skb = packet(10);
			// The acknowledgement finds the socket through the packet's owner, so this has to come
			// first.
			skb_set_owner_w(skb, sk);
			skb_complete_wifi_ack(skb, acked);
			struct sk_buff *r = sock_dequeue_err_skb(sk);
			ASSERT_NE(r, nullptr);
			// The packet itself becomes the report, not a copy. Its send charge is dropped on the
			// way, which the final check for 0 confirms.
			EXPECT_EQ(r, skb);
			EXPECT_TRUE(r->wifi_acked_valid);
			EXPECT_EQ((bool)r->wifi_acked, acked);
			EXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_origin, SO_EE_ORIGIN_TXSTATUS);
			kfree_skb(r);
		}
		EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
	});
}

} // namespace
