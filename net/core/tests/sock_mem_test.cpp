// Socket memory: option memory, the pool's refusal and the stream over-limit grant, the
// receive-buffer refusal with its trace event, and send allocation on a full buffer.
#include <gtest/gtest.h>

#include "sock_fixture.h"

#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <trace/events/sock.h>

// Checks how much memory a sock may charge and what the caller gets when a limit refuses it. The
// bodies run through run_in_task; those that charge memory build a fresh sock_pair, write its
// limits and counters directly, make one call, then compare the return value with the counters
// left behind. The page count, pressure flag and receive minimum of test_family outlive a pair, so
// tests that move them put them back before ending. Refusals are also read as text through a
// recorder on the two trace events declared here. The last tests look at those events' field
// layout and at the per-namespace socket count.
extern "C" struct trace_event_call event_sock_rcvqueue_full, event_sock_exceed_buf_limit;

namespace {

using sock_test::packet;
using sock_test::run_in_task;
using sock_test::sock_pair;

TEST(SockMem, OptionMemoryStaysStrictlyBelowTheLimit)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		struct {
			int size;
			bool granted;
		} cases[] = {{20481, false}, {20480, false}, {20479, true}, {1, true}, {0, true}};
		// The charge must equal the size exactly while the memory is held and return to 0 after
		// the free, so no row inherits anything from the one before. A size of 0 still yields a
		// non-null pointer and charges nothing.
		for (auto &c : cases) {
			void *mem = sock_kmalloc(sk, c.size, GFP_KERNEL);
			EXPECT_EQ(mem != nullptr, c.granted) << c.size;
			EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), c.granted ? c.size : 0) << c.size;
			if (mem)
				sock_kfree_s(sk, mem, c.size);
			EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
		}
		// 20000 held: 479 more still fits, 480 would reach the limit.
		void *a = sock_kmalloc(sk, 20000, GFP_KERNEL);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(sock_kmalloc(sk, 480, GFP_KERNEL), nullptr);
		void *b = sock_kmalloc(sk, 479, GFP_KERNEL);
		EXPECT_NE(b, nullptr);
		// The zeroing free must uncharge just as the plain one does. Both take the size from the
		// caller, so passing anything but 479 and 20000 would leave the final count off zero.
		sock_kzfree_s(sk, b, 479);
		sock_kfree_s(sk, a, 20000);
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	});
}

TEST(SockMem, AStreamSockOverTheHardLimitIsGrantedOnceOverItsOwnBuffer)
{
	run_in_task([] {
		sock_pair p(test_family::PROTO_ACCOUNTED);
		struct sock *sk = p.ska();
		// The shrinking and the grant under test apply to stream socks, so the type is switched by
		// hand and set back to SOCK_DGRAM at the end.
		sk->sk_type = SOCK_STREAM;
		struct {
			int queued, sndbuf, size;
			unsigned int locks;
			int granted, sndbuf_after;
		} cases[] = {
			// Half of 20000 is below 16384: the buffer shrinks to it and the request
			// already reaches it.
			{20000, 16384, 100, 0, 1, 10000},
			// Half of 6000 is below the floor, which the sock keeps.
			{6000, 16384, 100, 0, 1, 4608},
			{4508, 16384, 100, 0, 1, 4608},
			{4507, 16384, 100, 0, 0, 4608},
			// A locked buffer does not move and the request is not over it.
			{2000, 16384, 100, 1, 0, 16384},
		};
		// A request is granted once queued plus size reaches the buffer as it stands after
		// shrinking. With the buffer at the 4608 floor, 4508 + 100 = 4608 is granted and 4507 +
		// 100 = 4607 is refused. In the locked row 2000 + 100 = 2100 stays under 16384, so it is
		// refused too.
		for (auto &c : cases) {
			sock_test::recorder rec({&event_sock_exceed_buf_limit});
			// The pool's hard limit is 3000 pages. Starting at 3001, the one page this request
			// adds makes 3002, the figure the trace line shows; a refusal takes that page back and
			// leaves 3001.
			atomic_long_set(&test_family::accounted_pages, 3001);
			sk->sk_wmem_queued = c.queued;
			sk->sk_sndbuf = c.sndbuf;
			sk->sk_userlocks = c.locks;
			sk->sk_forward_alloc = 0;
			EXPECT_EQ(__sk_mem_schedule(sk, c.size, SK_MEM_SEND), c.granted) << c.queued;
			EXPECT_EQ(sk->sk_sndbuf, c.sndbuf_after) << c.queued;
			// A grant credits a whole 4096-byte quantum. The 100 bytes asked for are not taken off
			// here, since scheduling only reserves and a separate charge would use it up.
			EXPECT_EQ(sk->sk_forward_alloc, c.granted ? 4096 : 0) << c.queued;
			EXPECT_EQ(atomic_long_read(&test_family::accounted_pages), c.granted ? 3002 : 3001) << c.queued;
			std::vector<std::string> lines = rec.lines();
			EXPECT_EQ(lines.size(), c.granted ? 0u : 1u) << c.queued;
			if (!c.granted && !lines.empty())
				EXPECT_EQ(lines[0], "sock_exceed_buf_limit: proto:TESTACCT sysctl_mem=1000,2000,3000 allocated=3002 "
						    "sysctl_rmem=4096 rmem_alloc=0 sysctl_wmem=4096 wmem_alloc=1 wmem_queued=" +
							    std::to_string(c.queued) + " kind=SK_MEM_SEND\n");
			// Without this reset a granted row would leave 4096 bytes in the sock that no longer
			// match the page count, which the next row overwrites.
			sk->sk_forward_alloc = 0;
		}
		// The queue length was invented and no packet backs it, so it goes back to 0 before the
		// pair is torn down, together with the pool's count and pressure.
		sk->sk_wmem_queued = 0;
		sk->sk_type = SOCK_DGRAM;
		atomic_long_set(&test_family::accounted_pages, 0);
		test_family::accounted_pressure = 0;
	});
}

TEST(SockMem, ThePoolEntersAndLeavesPressureAtItsThresholds)
{
	run_in_task([] {
		sock_pair p(test_family::PROTO_ACCOUNTED);
		struct sock *sk = p.ska();
		// The pool's marks are 1000, 2000 and 3000 pages. Each row places the count one page below
		// the value of interest, because the request adds exactly one.
		struct {
			long before;
			unsigned long pressure_before;
			int granted;
			unsigned long pressure;
		} cases[] = {
			{999, 1, 1, 0},  // 1000 after: at the low mark, pressure leaves
			{1000, 1, 1, 1}, // 1001: above it, pressure stays
			{1999, 0, 1, 0}, // 2000: not above the pressure mark
			{2000, 0, 1, 1}, // 2001: pressure, the minimum still grants it
		};
		for (auto &c : cases) {
			atomic_long_set(&test_family::accounted_pages, c.before);
			test_family::accounted_pressure = c.pressure_before;
			// With nothing reserved in advance, even a single byte has to take a new page from the
			// pool, which is what makes the thresholds come into play.
			sk->sk_forward_alloc = 0;
			EXPECT_EQ(__sk_mem_schedule(sk, 1, SK_MEM_RECV), c.granted) << c.before;
			EXPECT_EQ(test_family::accounted_pressure, c.pressure) << c.before;
			// Gives the page back so the sock carries nothing into the next row. It comes after
			// the pressure check because giving pages back can itself end the pressure, as the
			// last step of this test shows.
			__sk_mem_reclaim(sk, sk->sk_forward_alloc);
			EXPECT_EQ(sk->sk_forward_alloc, 0);
		}
		// Below the low mark the reduce path lets go of the pressure too.
		atomic_long_set(&test_family::accounted_pages, 1000);
		test_family::accounted_pressure = 1;
		// One page off 1000 leaves 999, under the low mark, and the flag clears without any new
		// request being made.
		__sk_mem_reduce_allocated(sk, 1);
		EXPECT_EQ(test_family::accounted_pressure, 0u);
		atomic_long_set(&test_family::accounted_pages, 0);
	});
}

TEST(SockMem, AFullReceiveBufferRefusesEvenATinyPacket)
{
	run_in_task([] {
		sock_pair p;
		// Despite its name, skb() returns a struct sock of the pair, not a packet.
		struct sock *sk = p.skb();
		sock_test::recorder rec({&event_sock_rcvqueue_full});
		struct sk_buff *first = packet(100);
		unsigned int ts = first->truesize;
		// The limit equals the first packet's own truesize, so that packet fills the buffer
		// completely. A buffer holding exactly its limit counts as full.
		sk->sk_rcvbuf = (int)ts;
		EXPECT_EQ(sock_queue_rcv_skb(sk, first), 0);
		EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), (int)ts);
		struct sk_buff *tiny = packet(1);
		EXPECT_EQ(sock_queue_rcv_skb(sk, tiny), -ENOMEM);
		EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
		// A refused packet is not attached to the sock and stays with the caller. That is why the
		// test can still read its truesize for the trace line, and why it has to free the packet
		// itself afterwards.
		EXPECT_EQ(tiny->sk, nullptr);
		std::vector<std::string> lines = rec.lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0], "sock_rcvqueue_full: rmem_alloc=" + std::to_string(ts) +
					    " truesize=" + std::to_string(tiny->truesize) + " sk_rcvbuf=" + std::to_string(ts) + "\n");
		kfree_skb(tiny);
		// One byte of room below the limit: queued.
		sk->sk_rcvbuf = (int)ts + 1;
		// The check looks at what is already held, not at what the sum would be: the held bytes
		// are one below the limit, so the packet goes in although its truesize carries the total
		// past it.
		EXPECT_EQ(sock_queue_rcv_skb(sk, packet(1)), 0);
	});
}

TEST(SockMem, AnAccountedReceiveChargesWholeQuantaAndGivesThemBack)
{
	run_in_task([] {
		sock_pair p(test_family::PROTO_ACCOUNTED);
		struct sock *sk = p.skb();
		atomic_long_set(&test_family::accounted_pages, 0);
		struct sk_buff *skb = packet(100);
		int ts = (int)skb->truesize;
		EXPECT_EQ(sock_queue_rcv_skb(sk, skb), 0);
		EXPECT_EQ(atomic_long_read(&test_family::accounted_pages), 1);
		// The packet took one page of 4096 bytes and used ts of them; the rest stays with the sock
		// as an advance for later packets. This relies on a 100-byte packet having a truesize of
		// no more than 4096.
		EXPECT_EQ(sk->sk_forward_alloc, 4096 - ts);
		int err;
		struct sk_buff *got = skb_recv_datagram(sk, 0, 1, &err);
		ASSERT_EQ(got, skb);
		skb_free_datagram(sk, got);
		// Partial reclaim keeps what is not a whole quantum above one byte.
		EXPECT_EQ(sk->sk_forward_alloc, 4096);
		EXPECT_EQ(atomic_long_read(&test_family::accounted_pages), 1);
		// The full reclaim, unlike the partial one made when the datagram was freed, also returns
		// the last whole quantum, so both the sock's advance and the page count reach 0.
		sk_mem_reclaim(sk);
		EXPECT_EQ(sk->sk_forward_alloc, 0);
		EXPECT_EQ(atomic_long_read(&test_family::accounted_pages), 0);
		// Over the hard limit with no minimum left: the pool refuses and the drop counts.
		atomic_long_set(&test_family::accounted_pages, 3000);
		test_family::accounted_rmem[0] = 0;
		struct sk_buff *refused = packet(100);
		// The sock holds nothing now, so the packet needs a new page and 3001 would pass the limit
		// of 3000. A refusal by the pool gives -ENOBUFS, whereas a full receive buffer gives
		// -ENOMEM.
		EXPECT_EQ(sock_queue_rcv_skb(sk, refused), -ENOBUFS);
		EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
		kfree_skb(refused);
		test_family::accounted_rmem[0] = 4096;
		atomic_long_set(&test_family::accounted_pages, 0);
		test_family::accounted_pressure = 0;
	});
}

// Makes the current task look as if a signal were pending for the length of a scope, without
// queueing one. Both ends act on current, so it must be destroyed in the task that created it.
struct pending_signal {
	pending_signal() { set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING); }
	~pending_signal() { clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING); }
};

TEST(SockMem, AFullSendBufferWaitsOrSaysWhyNot)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		// A limit of 0 makes the buffer full although nothing has been written, so no allocation
		// below can succeed until the limit is raised.
		sk->sk_sndbuf = 0;
		int err = 0;
		EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
		EXPECT_EQ(err, -EAGAIN);
		EXPECT_TRUE(test_bit(SOCK_NOSPACE, &p.a->flags));
		{
			// The flag is also what ends the two blocking calls: nothing here would ever make
			// room, so without it they would have to wait.
			pending_signal sig;
			sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
			EXPECT_EQ(sock_alloc_send_skb(sk, 100, 0, &err), nullptr);
			EXPECT_EQ(err, -ERESTARTSYS);
			// An unlimited wait may be restarted after the signal, hence -ERESTARTSYS above. A
			// finite one may not, since a restart would begin its 250 ticks afresh, so it ends
			// with -EINTR.
			sk->sk_sndtimeo = 250;
			EXPECT_EQ(sock_alloc_send_skb(sk, 100, 0, &err), nullptr);
			EXPECT_EQ(err, -EINTR);
		}
		// A pending error comes first, then a shut-down sending side.
		sk->sk_err = ECONNRESET;
		EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
		EXPECT_EQ(err, -ECONNRESET);
		// Reporting the error consumes it. Otherwise the next call would return -ECONNRESET again
		// and never reach the shutdown check.
		EXPECT_EQ(sk->sk_err, 0);
		sk->sk_shutdown = SEND_SHUTDOWN;
		EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
		EXPECT_EQ(err, -EPIPE);
		sk->sk_shutdown = 0;
		// With room: owned by the sock, its size in the write count.
		sk->sk_sndbuf = 229376;
		struct sk_buff *skb = sock_alloc_send_skb(sk, 100, 1, &err);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->sk, sk);
		// The count covers the packet's truesize, not the 100 bytes asked for, and freeing the
		// packet is enough to give it back.
		EXPECT_EQ(sk_wmem_alloc_get(sk), (int)skb->truesize);
		kfree_skb(skb);
		EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
	});
}

TEST(SockMem, PerMessageSettingsTakeOnlyTheirOwnMessages)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		struct {
			int type;
			size_t payload;
			u64 value;
			int err;
		} cases[] = {
			{SO_MARK, 4, 7, 0},
			{SO_MARK, 8, 7, -EINVAL},
			{SO_TIMESTAMPING_OLD, 4, SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_ACK, 0},
			{SO_TIMESTAMPING_OLD, 4, SOF_TIMESTAMPING_RX_SOFTWARE, -EINVAL},
			{SCM_TXTIME, 8, 1, -EINVAL}, // the sock has no SO_TXTIME
			{SCM_RIGHTS, 4, 0, 0},
			{SCM_CREDENTIALS, 12, 0, 0},
			{99, 4, 0, -EINVAL},
		};
		for (auto &c : cases) {
			alignas(8) unsigned char buf[64] = {};
			auto *cm = (struct cmsghdr *)buf;
			cm->cmsg_len = CMSG_LEN(c.payload);
			cm->cmsg_level = SOL_SOCKET;
			cm->cmsg_type = c.type;
			// Copies at most the eight bytes of value; for the 12-byte credentials row the rest of
			// the payload stays zero from buf. Four-byte rows rely on a little-endian host, where
			// the low half comes first.
			memcpy(CMSG_DATA(cm), &c.value, c.payload < 8 ? c.payload : 8);
			struct msghdr msg = {};
			msg.msg_control = buf;
			msg.msg_controllen = CMSG_SPACE(c.payload);
			struct sockcm_cookie sockc = {};
			// Starts with one transmit bit and one reporting bit. A message replaces the transmit
			// bits, so TX_HARDWARE goes, while SOF_TIMESTAMPING_SOFTWARE must survive.
			sockc.tsflags = SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_SOFTWARE;
			EXPECT_EQ(sock_cmsg_send(sk, &msg, &sockc), c.err) << c.type;
			if (c.type == SO_MARK && !c.err)
				EXPECT_EQ(sockc.mark, 7u);
			if (c.type == SO_TIMESTAMPING_OLD && !c.err)
				EXPECT_EQ(sockc.tsflags, SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_ACK |
								 SOF_TIMESTAMPING_SOFTWARE);
		}
		// Other levels are skipped; a header running past the buffer is refused.
		alignas(8) unsigned char buf[32] = {};
		auto *cm = (struct cmsghdr *)buf;
		cm->cmsg_len = CMSG_LEN(4);
		cm->cmsg_level = 0;
		cm->cmsg_type = 99;
		struct msghdr msg = {};
		msg.msg_control = buf;
		msg.msg_controllen = CMSG_SPACE(4);
		struct sockcm_cookie sockc = {};
		EXPECT_EQ(sock_cmsg_send(sk, &msg, &sockc), 0);
		// CMSG_SPACE(4) is 24 bytes, so a length of 25 ends one byte past the control buffer.
		cm->cmsg_len = 25;
		EXPECT_EQ(sock_cmsg_send(sk, &msg, &sockc), -EINVAL);
		// One byte less than the 16-byte header itself, so the record cannot even hold its own
		// fields.
		cm->cmsg_len = 15;
		EXPECT_EQ(sock_cmsg_send(sk, &msg, &sockc), -EINVAL);
		// SO_MARK needs network administration.
		cred_test::without_capability nocap(CAP_NET_ADMIN);
		// Restores a well-formed header first, so that the missing capability is the one reason
		// left for a refusal.
		cm->cmsg_len = CMSG_LEN(4);
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SO_MARK;
		EXPECT_EQ(sock_cmsg_send(sk, &msg, &sockc), -EPERM);
	});
}

} // namespace

namespace {

TEST(SockEvents, FormatsListTheFieldsAtTheirOffsets)
{
	run_in_task([] {
		// Fields start at 8, after the header common to trace records, and follow without gaps:
		// name at 8 with 32 bytes puts sysctl_mem at 40, and its three 8-byte values put allocated
		// at 64.
		struct {
			struct trace_event_call *call;
			const char *name;
			int offset, size, is_signed;
		} fields[] = {
			{&event_sock_rcvqueue_full, "rmem_alloc", 8, 4, 1},
			{&event_sock_rcvqueue_full, "truesize", 12, 4, 0},
			{&event_sock_rcvqueue_full, "sk_rcvbuf", 16, 4, 1},
			{&event_sock_exceed_buf_limit, "name", 8, 32, 0},
			{&event_sock_exceed_buf_limit, "sysctl_mem", 40, 24, 1},
			{&event_sock_exceed_buf_limit, "allocated", 64, 8, 1},
			{&event_sock_exceed_buf_limit, "sysctl_rmem", 72, 4, 1},
			{&event_sock_exceed_buf_limit, "rmem_alloc", 76, 4, 1},
			{&event_sock_exceed_buf_limit, "sysctl_wmem", 80, 4, 1},
			{&event_sock_exceed_buf_limit, "wmem_alloc", 84, 4, 1},
			{&event_sock_exceed_buf_limit, "wmem_queued", 88, 4, 1},
			{&event_sock_exceed_buf_limit, "kind", 92, 4, 1},
		};
		for (auto &f : fields) {
			// The events are global and may have been set up earlier in the same program, so each
			// of the two steps runs only if its result is missing.
			if (!f.call->event.type)
				ASSERT_EQ(trace_event_raw_init(f.call), 0);
			if (list_empty(trace_get_fields(f.call)))
				ASSERT_EQ(f.call->class_->define_fields(f.call), 0);
			struct ftrace_event_field *field = event_field_find(f.call, f.name);
			ASSERT_NE(field, nullptr) << f.name;
			EXPECT_EQ(field->offset, f.offset) << f.name;
			EXPECT_EQ(field->size, f.size) << f.name;
			EXPECT_EQ(field->is_signed, f.is_signed) << f.name;
		}
		EXPECT_STREQ(event_sock_rcvqueue_full.class_->system, "sock");
		EXPECT_STREQ(event_sock_rcvqueue_full.print_fmt, "\"rmem_alloc=%d truesize=%u sk_rcvbuf=%d\", "
								 "REC->rmem_alloc, REC->truesize, REC->sk_rcvbuf");
	});
}

TEST(SockStat, TheSocketLineCountsTheNamespacesUserSocks)
{
	run_in_task([] {
		struct net *net = net_test::new_net("sockstat");
		// Calls the show function on a hand-made seq_file. The text is taken by m.count, since the
		// buffer is not relied on to end in a null.
		auto line = [net] {
			char buf[64] = {};
			struct seq_file m = {};
			m.buf = buf;
			m.size = sizeof(buf);
			m.private_ = net;
			socket_seq_show(&m);
			return std::string(buf, m.count);
		};
		EXPECT_EQ(line(), "sockets: used 0\n");
		struct socket *s[2];
		for (auto &one : s)
			ASSERT_EQ(__sock_create(net, test_family::FAMILY, SOCK_DGRAM, 0, &one, 0), 0);
		EXPECT_EQ(line(), "sockets: used 2\n");
		// Kernel socks are not counted.
		struct socket *k;
		ASSERT_EQ(sock_create_kern(net, test_family::FAMILY, SOCK_DGRAM, 0, &k), 0);
		EXPECT_EQ(line(), "sockets: used 2\n");
		for (auto *one : s)
			sock_release(one);
		sock_release(k);
		// Checked before put_net, while the namespace and its counters still exist.
		EXPECT_EQ(line(), "sockets: used 0\n");
		put_net(net);
		net_test::flush_cleanup();
	});
}

} // namespace
