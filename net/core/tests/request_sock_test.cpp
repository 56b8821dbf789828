// Connection requests over the tests' connection protocol: Fast Open's removal of a
// request from its child, and the freeing of a request.
#include <gtest/gtest.h>

#include "../../ipv4/tests/inet_stream_fixture.h"

namespace {

using namespace inet_stream;

__be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// A Fast Open request of the listener, held by its caller and counted against the limit,
// with the child that carries it.
struct fastopen_request {
	struct request_sock *req;
	explicit fastopen_request(struct sock *listener, struct sock *child, bool child_waits)
	{
		req = reqsk_alloc(&request_ops, listener, true);
		refcount_set(&req->rsk_refcnt, 1);
		tcp_rsk(req)->tfo_listener = true;
		inet_csk(listener)->icsk_accept_queue.fastopenq.qlen++;
		RCU_INIT_POINTER(tcp_sk(child)->fastopen_rsk, req);
		if (child_waits)
			req->sk = child;
	}
};

TEST(RequestSock, FastOpenRemovalKeepsResetRequestsCountedForAMinute)
{
	run([] {
		struct {
			bool reset, listening, child_waits;
			bool on_reset_list, freed;
			int qlen;
		} cases[] = {
			{ true, true, false, true, false, 1 },   // kept 60 s, still counted
			{ false, true, false, false, true, 0 },  // freed at once
			{ true, false, false, false, true, 0 },  // the listener stopped listening
			{ true, true, true, false, false, 0 },   // the child waits: only the count drops
		};
		for (const auto &c : cases) {
			sock_handle l, child;
			ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 5000), 0);
			ASSERT_EQ(listen(l.sk(), 8), 0);
			if (!c.listening)
				inet_sk_set_state(l.sk(), TCP_CLOSE_WAIT);
			int listener_refs = (int)refcount_read(&l.sk()->sk_refcnt);
			fastopen_request f(l.sk(), child.sk(), c.child_waits);
			struct fastopen_queue *q = &inet_csk(l.sk())->icsk_accept_queue.fastopenq;
			int freed = requests_freed;
			unsigned long now = jiffies;
			reqsk_fastopen_remove(child.sk(), f.req, c.reset);
			EXPECT_EQ(rcu_access_pointer(tcp_sk(child.sk())->fastopen_rsk), nullptr);
			EXPECT_EQ(q->qlen, c.qlen) << c.reset << c.listening << c.child_waits;
			EXPECT_EQ(requests_freed - freed, c.freed ? 1 : 0);
			EXPECT_EQ(q->rskq_rst_head == f.req, c.on_reset_list);
			if (c.freed) {
				EXPECT_EQ((int)refcount_read(&l.sk()->sk_refcnt), listener_refs)
					<< "the request's hold on its listener goes with it";
				continue;
			}
			EXPECT_FALSE(tcp_rsk(f.req)->tfo_listener);
			if (c.on_reset_list) {
				EXPECT_EQ(f.req->rsk_timer.expires, now + 15000);
				EXPECT_EQ(q->rskq_rst_tail, f.req);
				// Closing the listener frees what waits on its reset list.
				if (!c.listening)
					inet_sk_set_state(l.sk(), TCP_LISTEN);
				close(l.sk());
				EXPECT_EQ(requests_freed - freed, 1);
			} else {
				f.req->sk = nullptr;
				reqsk_put(f.req);
			}
			if (!c.listening)
				inet_sk_set_state(l.sk(), TCP_LISTEN);
		}
	});
}

TEST(RequestSock, ResetRequestsQueueInOrder)
{
	run([] {
		sock_handle l, c1, c2;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 5001), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		fastopen_request a(l.sk(), c1.sk(), false), b(l.sk(), c2.sk(), false);
		reqsk_fastopen_remove(c1.sk(), a.req, true);
		reqsk_fastopen_remove(c2.sk(), b.req, true);
		struct fastopen_queue *q = &inet_csk(l.sk())->icsk_accept_queue.fastopenq;
		EXPECT_EQ(q->rskq_rst_head, a.req);
		EXPECT_EQ(a.req->dl_next, b.req);
		EXPECT_EQ(q->rskq_rst_tail, b.req);
		EXPECT_EQ(b.req->dl_next, nullptr);
		EXPECT_EQ(q->qlen, 2);
		int freed = requests_freed;
		close(l.sk());
		EXPECT_EQ(requests_freed - freed, 2);
	});
}

} // namespace
