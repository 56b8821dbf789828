// The sock and the protocols: registration with its 64 in-use slots, the "protocols" file,
// the owner lock's backlog and its drops, clones, and what a sock holds of its namespace.
#include <gtest/gtest.h>

#include "sock_fixture.h"
#include "../../../security/tests/lsm_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

#include <ombri/bottom_half.h>
#include <ombri/slab.h>

namespace {

using sock_test::log_of;
using sock_test::packet;
using sock_test::run_in_task;
using sock_test::sock_pair;

// Registers protocols, passes packets through the owner lock and clones socks, checking the counts
// each step leaves behind. The protocol tests change a registry shared by the whole program and so
// undo what they register; the first even takes the test family down and brings it up again.
// Packet tests go through deliver, which either reaches the receive function at once or parks the
// packet in the backlog until release_sock. The remaining tests cover what a sock or its clone
// holds: references, flags, security blob, namespace and cookie.
TEST(SockProto, SixtyThreeProtocolsFitAndTheNextIsRefusedWithoutCaches)
{
	run_in_task([] {
		// The test family's two protocols give their slots back for the count; the Unix and
		// netlink families' and UDP, UDP-Lite, raw and ping IPv4's, registered at start-up,
		// keep slots 0 to 5, so 57 more fill the 63.
		test_family::down();
		static struct proto protos[64];
		static struct request_sock_ops rsk[64];
		static struct timewait_sock_ops tw[64];
		for (int i = 0; i < 64; i++) {
			// The arrays are static, so each entry is cleared first to drop the slab pointers and
			// slot number an earlier run may have left.
			protos[i] = {};
			snprintf(protos[i].name, sizeof(protos[i].name), "SLOT%d", i);
			protos[i].obj_size = sizeof(struct sock);
			rsk[i] = {};
			rsk[i].obj_size = 64;
			tw[i] = {};
			tw[i].twsk_obj_size = 64;
			protos[i].rsk_prot = &rsk[i];
			protos[i].twsk_prot = &tw[i];
		}
		for (int i = 0; i < 57; i++) {
			ASSERT_EQ(proto_register(&protos[i], 1), 0) << i;
			// Slots are given out lowest first, after the six already taken: the first protocol
			// gets 6 and the 57th gets 62. The one after that is refused, so 63 is the most that
			// can be registered.
			EXPECT_EQ(protos[i].inuse_idx, (unsigned)i + 6);
			EXPECT_NE(protos[i].slab, nullptr);
			EXPECT_STREQ(rsk[i].slab_name, ("request_sock_SLOT" + std::to_string(i)).c_str());
			EXPECT_STREQ(tw[i].twsk_slab_name, ("tw_sock_SLOT" + std::to_string(i)).c_str());
		}
		int err = 0;
		std::string log = log_of([&] { err = proto_register(&protos[63], 1); });
		EXPECT_EQ(err, -ENOSPC);
		EXPECT_EQ(log, "sock: PROTO_INUSE_NR exhausted\n");
		// A failed registration must leave neither caches nor cache names behind, since nobody
		// will call proto_unregister for it.
		EXPECT_EQ(protos[63].slab, nullptr);
		EXPECT_EQ(rsk[63].slab, nullptr);
		EXPECT_EQ(rsk[63].slab_name, nullptr);
		EXPECT_EQ(tw[63].twsk_slab, nullptr);
		EXPECT_EQ(tw[63].twsk_slab_name, nullptr);
		// A freed slot is handed out again.
		proto_unregister(&protos[17]);
		// Registered without caches this time. Number 17 held slot 17 + 6 = 23, now the lowest
		// free one, so the newcomer lands there.
		EXPECT_EQ(proto_register(&protos[63], 0), 0);
		EXPECT_EQ(protos[63].inuse_idx, 23u);
		proto_unregister(&protos[63]);
		// Skips 17, which was already unregistered to free its slot.
		for (int i = 0; i < 57; i++)
			if (i != 17)
				proto_unregister(&protos[i]);
		// Later tests in the program need the family again, so a failure here is worth reporting
		// at this spot.
		ASSERT_EQ(test_family::up(), 0);
	});
}

// Builds the flag columns of a line where all 19 operations have the same answer. The first letter
// has one space before it and the rest have two, 2 + 18 * 3 = 56 characters.
std::string flags_all(char c)
{
	// "%2c" nineteen times, one space between.
	std::string s = std::string(" ") + c;
	for (int i = 1; i < 19; i++)
		s += std::string("  ") + c;
	return s;
}

// Pads like a printf width: left puts the text first and the spaces after it. Text that is already
// wide enough is returned whole, not cut.
std::string padded(const std::string &s, size_t width, bool left)
{
	if (s.size() >= width)
		return s;
	return left ? s + std::string(width - s.size(), ' ') : std::string(width - s.size(), ' ') + s;
}

TEST(SockProto, TheProtocolsFileListsEachProtocolWithItsSlots)
{
	run_in_task([] {
		proc_test::proc_mount m;
		std::vector<std::string> lines = proc_test::lines_of(m.read("net/protocols"));
		// Stops here if lines are missing, because the checks below index up to lines[2].
		ASSERT_GE(lines.size(), 3u);
		EXPECT_EQ(lines[0], "protocol  size sockets  memory press maxhdr  slab module     "
				    "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em");
		std::string size = padded(std::to_string(sizeof(test_family::test_sock)), 4, false);
		// Newest first: the accounted protocol was registered after the plain one.
		EXPECT_EQ(lines[1], "TESTACCT  " + size + "      0       0   no      32   yes  kernel     " + flags_all('n'));
		// A protocol without memory accounting shows -1 pages and NI for pressure, where the
		// accounted one shows 0 and no.
		EXPECT_EQ(lines[2], "TESTPLAIN " + size + "      0      -1   NI       0   no   kernel     " + flags_all('n'));
	});
}

TEST(SockProto, AProtocolsLineShowsEveryOperationItHas)
{
	run_in_task([] {
		static struct proto full = {};
		memcpy(full.name, "FULL", 5);
		full.obj_size = sizeof(struct sock);
		// One function without captures, turned into a plain pointer, fills all the operation
		// slots. The listing only asks whether a slot is null, and no sock is made from this
		// protocol, so nothing calls it.
		auto any = (void *)+[] {};
		void **slots[] = {(void **)&full.close, (void **)&full.connect, (void **)&full.disconnect,
				  (void **)&full.accept, (void **)&full.ioctl, (void **)&full.init,
				  (void **)&full.destroy, (void **)&full.shutdown, (void **)&full.setsockopt,
				  (void **)&full.getsockopt, (void **)&full.sendmsg, (void **)&full.recvmsg,
				  (void **)&full.sendpage, (void **)&full.bind, (void **)&full.backlog_rcv,
				  (void **)&full.hash, (void **)&full.unhash, (void **)&full.get_port,
				  (void **)&full.enter_memory_pressure};
		for (void **s : slots)
			*s = any;
		ASSERT_EQ(proto_register(&full, 0), 0);
		// Adds to the in-use count directly, without creating three socks. The same 3 must be
		// taken off again before the protocol is unregistered and its slot can pass to another.
		sock_prot_inuse_add(&init_net, &full, 3);
		proc_test::proc_mount m;
		std::vector<std::string> lines = proc_test::lines_of(m.read("net/protocols"));
		std::string size = padded(std::to_string(sizeof(struct sock)), 4, false);
		EXPECT_EQ(lines[1], "FULL      " + size + "      3      -1   NI       0   no   kernel     " + flags_all('y'));
		sock_prot_inuse_add(&init_net, &full, -3);
		proto_unregister(&full);
	});
}

// Each packet carries its number in its first byte; the backlog receive notes the order.
std::vector<int> seen;
// The number is noted before the packet is queued, as it may belong to the sock afterwards. If the
// queue refuses the packet it is still ours, so it is freed here.
int note_order(struct sock *sk, struct sk_buff *skb)
{
	seen.push_back(skb->data[0]);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return NET_RX_SUCCESS;
}

// Stands in for the network receive path, which runs with bottom halves off. The last argument
// says the caller holds no reference that the call should drop.
int deliver(struct sock *sk, struct sk_buff *skb)
{
	local_bh_disable();
	int rc = __sk_receive_skb(sk, skb, 0, 1, false);
	local_bh_enable();
	return rc;
}

TEST(SockLock, PacketsForAnOwnedSockRunInArrivalOrderAtRelease)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.skb();
		test_family::tsk(sk)->on_backlog = note_order;
		seen.clear();
		// While the task owns the sock, packets are accepted with NET_RX_SUCCESS but merely
		// parked: the receive function has not run and the receive queue is still empty.
		lock_sock(sk);
		for (int i = 1; i <= 5; i++)
			EXPECT_EQ(deliver(sk, packet(40, (u8)i)), NET_RX_SUCCESS);
		EXPECT_TRUE(seen.empty());
		EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
		EXPECT_GT(sk->sk_backlog.len, 0);
		// Releasing the lock runs the parked packets through the receive function in this task,
		// before the call returns.
		release_sock(sk);
		EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
		EXPECT_EQ(sk->sk_backlog.len, 0);
		EXPECT_EQ(sk->sk_backlog.head, nullptr);
		ASSERT_EQ(skb_queue_len(&sk->sk_receive_queue), 5u);
		int n = 1;
		// The queue is a ring through its own head, so the walk ends when next points back at the
		// head, not at null.
		for (struct sk_buff *skb = skb_peek(&sk->sk_receive_queue); skb; skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next)
			EXPECT_EQ(skb->data[0], n++);
		// Not owned: straight to the receive.
		deliver(sk, packet(40, 6));
		EXPECT_EQ(seen.back(), 6);
		EXPECT_EQ(atomic_read(&sk->sk_drops), 0);
	});
}

TEST(SockLock, PastTheReceiveBufferPacketsAreCountedAsDropsOwnedOrNot)
{
	for (bool owned : {false, true}) {
		run_in_task([owned] {
			sock_pair p;
			struct sock *sk = p.skb();
			// Limits work on truesize, which is larger than the payload and depends on the
			// allocator, so it is measured on a real packet instead of being assumed.
			struct sk_buff *probe = packet(100);
			unsigned int truesize = probe->truesize;
			kfree_skb(probe);
			// Room for three packets: the fourth would pass the limit.
			sk->sk_rcvbuf = (int)(3 * truesize);
			if (owned)
				lock_sock(sk);
			for (int i = 0; i < 6; i++)
				deliver(sk, packet(100));
			if (owned) {
				// The backlog takes packets while it is not past the limit: a fourth
				// still fits, and the receive refuses it when the owner lets go.
				EXPECT_EQ(atomic_read(&sk->sk_drops), 2);
				EXPECT_EQ(sk->sk_backlog.len, (int)(4 * truesize));
				release_sock(sk);
			}
			// Both paths end alike. Unowned, packets four to six are dropped on arrival; owned,
			// two are dropped at the backlog and the fourth when the backlog is run.
			EXPECT_EQ(atomic_read(&sk->sk_drops), 3) << owned;
			EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 3u) << owned;
			EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), (int)(3 * truesize));
			// Once full, even a one-byte packet is dropped.
			deliver(sk, packet(1));
			EXPECT_EQ(atomic_read(&sk->sk_drops), 4) << owned;
		});
	}
}

TEST(SockAlloc, AClonesStartsWithTwoUsersNoSocketAndNotDone)
{
	run_in_task([] {
		sock_pair p;
		struct sock *parent = p.ska();
		// Sets state on the parent that a clone must not inherit, next to one lock bit that it
		// must.
		sock_set_flag(parent, SOCK_DONE);
		parent->sk_userlocks = SOCK_SNDBUF_LOCK | SOCK_BINDPORT_LOCK;
		parent->sk_err = 5;
		parent->sk_priority = 3;
		int inuse = sock_inuse_get(&init_net);
		struct sock *c = sk_clone_lock(parent, GFP_KERNEL);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(refcount_read(&c->sk_refcnt), 2u);
		EXPECT_EQ(c->sk_socket, nullptr);
		EXPECT_EQ(c->sk_wq, nullptr);
		EXPECT_FALSE(sock_flag(c, SOCK_DONE));
		EXPECT_TRUE(sock_flag(parent, SOCK_DONE));
		// The chosen send buffer size carries over to the clone, but the claim on a bound port
		// does not.
		EXPECT_EQ(c->sk_userlocks, (unsigned)SOCK_SNDBUF_LOCK);
		EXPECT_EQ(c->sk_err, 0);
		EXPECT_EQ(c->sk_priority, 0u);
		EXPECT_EQ(refcount_read(&c->sk_wmem_alloc), 1u);
		EXPECT_EQ(c->sk_prot_creator, parent->sk_prot);
		EXPECT_EQ(c->sk_family, test_family::FAMILY);
		EXPECT_EQ(c->sk_tx_queue_mapping, 0xFFFF);
		// The clone adds to the namespace's count only if it holds a reference on the namespace,
		// as kernel socks do not.
		EXPECT_EQ(sock_inuse_get(&init_net), inuse + (c->sk_net_refcnt ? 1 : 0));
		// The clone comes back locked, so this call both unlocks and frees it, and the count
		// returns to its old value.
		sk_free_unlock_clone(c);
		EXPECT_EQ(sock_inuse_get(&init_net), inuse);
	});
}

// A module that gives every sock a blob of its own.
lsm_test::test_module sk_labels("sk_labels", LSM_ORDER_MUTABLE, 0);
LSM_TEST_INIT(sk_labels)
int label_sk(struct sock *sk, int, gfp_t gfp)
{
	// Gives each sock 16 zeroed bytes; a failed allocation is passed on as -ENOMEM so that
	// creating the sock fails too.
	sk->sk_security = kzalloc(16, gfp);
	return sk->sk_security ? 0 : -ENOMEM;
}
// Frees the blob of one sock. If two socks shared a blob it would be freed twice, which is what
// the clone test guards against.
void unlabel_sk(struct sock *sk)
{
	kfree(sk->sk_security);
	sk->sk_security = nullptr;
}
// The test below passes the number of entries separately as nhooks, so adding a hook here means
// changing that 2 as well.
struct security_hook_list sk_label_hooks[] = {
	LSM_HOOK_INIT(sk_alloc_security, label_sk),
	LSM_HOOK_INIT(sk_free_security, unlabel_sk),
};

TEST(SockAlloc, AClonesSecurityBlobIsItsOwn)
{
	net_test::machine_up();
	sk_labels.hooks = sk_label_hooks;
	sk_labels.nhooks = 2;
	sk_labels.info.init = sk_labels_init;
	// The module must be active before the pair is created, otherwise the parent would have no
	// blob to compare with.
	lsm_test::boot({lsm_test::capability_module(), sk_labels.fresh()}, {.lsm = "sk_labels"});
	run_in_task([] {
		sock_pair p;
		struct sock *parent = p.ska();
		void *blob = parent->sk_security;
		ASSERT_NE(blob, nullptr);
		struct sock *c = sk_clone_lock(parent, GFP_KERNEL);
		ASSERT_NE(c, nullptr);
		EXPECT_NE(c->sk_security, nullptr);
		// Cloning copies the parent's fields, pointer included, so this fails if the copy is done
		// after, or instead of, the module's own allocation.
		EXPECT_NE(c->sk_security, blob) << "the clone keeps the blob the module gave it";
		sk_free_unlock_clone(c);
		EXPECT_EQ(parent->sk_security, blob);
	});
	lsm_test::restore();
}

TEST(SockAlloc, AKernelSockLeavesItsNamespaceFreeToGo)
{
	run_in_task([] {
		struct net *net = net_test::new_net("sockets");
		// Counts are compared with this base, since a new namespace already has references of its
		// own.
		unsigned int base = refcount_read(&net->count);
		struct socket *kern_sock, *user_sock;
		ASSERT_EQ(__sock_create(net, test_family::FAMILY, SOCK_DGRAM, 0, &kern_sock, 1), 0);
		EXPECT_EQ(refcount_read(&net->count), base);
		EXPECT_EQ(sock_inuse_get(net), 0);
		EXPECT_EQ(kern_sock->sk->sk_net_refcnt, 0u);
		EXPECT_EQ(kern_sock->sk->sk_kern_sock, 1u);
		ASSERT_EQ(__sock_create(net, test_family::FAMILY, SOCK_DGRAM, 0, &user_sock, 0), 0);
		EXPECT_EQ(refcount_read(&net->count), base + 1);
		EXPECT_EQ(sock_inuse_get(net), 1);
		sock_release(user_sock);
		EXPECT_EQ(refcount_read(&net->count), base);
		EXPECT_EQ(sock_inuse_get(net), 0);
		// The kernel sock does not keep the namespace alive, so it has to be released before the
		// last reference is put.
		sock_release(kern_sock);
		put_net(net);
		net_test::flush_cleanup();
	});
}

TEST(SockAlloc, CookiesCountFromOneInEachNamespace)
{
	run_in_task([] {
		struct net *net = net_test::new_net("cookies");
		struct socket *a, *b;
		ASSERT_EQ(sock_create_kern(net, test_family::FAMILY, SOCK_DGRAM, 0, &a), 0);
		ASSERT_EQ(sock_create_kern(net, test_family::FAMILY, SOCK_DGRAM, 0, &b), 0);
		// The number is assigned at the first request, not at creation: b was created second but
		// asks first and gets 1. Asking again returns the same number.
		EXPECT_EQ(sock_gen_cookie(b->sk), 1u);
		EXPECT_EQ(sock_gen_cookie(a->sk), 2u);
		EXPECT_EQ(sock_gen_cookie(b->sk), 1u);
		sock_release(a);
		sock_release(b);
		put_net(net);
		net_test::flush_cleanup();
	});
}

TEST(SockAlloc, TheDefaultsAreSetByInitData)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		EXPECT_EQ(sk->sk_rcvbuf, 229376);
		EXPECT_EQ(sk->sk_sndbuf, 229376);
		EXPECT_EQ(sk->sk_state, TCP_CLOSE);
		EXPECT_TRUE(sock_flag(sk, SOCK_ZAPPED));
		EXPECT_EQ(sk->sk_peek_off, -1);
		EXPECT_EQ(sk->sk_rcvlowat, 1);
		EXPECT_EQ(sk->sk_rcvtimeo, MAX_SCHEDULE_TIMEOUT);
		EXPECT_EQ(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT);
		// Minus one second in nanoseconds, a value that marks a sock with no receive stamp yet.
		EXPECT_EQ(sk->sk_stamp, -1000000000LL);
		EXPECT_EQ(sk->sk_pacing_shift, 10);
		EXPECT_EQ(sk->sk_incoming_cpu, -1);
		EXPECT_EQ(sk->sk_max_pacing_rate, ~0UL);
		EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u); // the socket's and the peer's
		// The sock uses the wait queue inside its socket and has none of its own, which fits a
		// clone without a socket having a null sk_wq.
		EXPECT_EQ(sk->sk_wq, &p.a->wq);
		EXPECT_EQ(p.a->sk, sk);
	});
}

} // namespace
