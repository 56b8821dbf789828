// The test image's connection protocol of IP protocol 254 (inet_stream_proto.h): for the
// programs of a peer test ("inet.test_stream" on the command line), where
// socket(AF_INET, SOCK_STREAM, 254) reaches it through the family's switch, and for the
// suite below, which runs its tables on four CPUs at once.
#include <ombri/bitmap.h>
#include <ombri/completion.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>

#include "inet_stream_proto.h"

namespace {

// Two suite cases each start four kthreads through on_four_cpus, which releases them together and
// sums the failures they return. The first case records the port of every successful bind or
// connect in one shared bitmap, so a port given out twice shows up as a count. In the second, one
// CPU keeps replacing a table entry while three look it up, and the parity of a shared counter
// says when a miss is an error. The worker array, bitmap and counters are static, so the cases
// must run one after another.
bool proto_is_up;

int inet_stream_up()
{
	if (proto_is_up)
		return 0;
	int err = inet_stream::proto_up();
	// Set only on success; a second proto_up after that would initialise live tables again and
	// register the protocol twice.
	if (!err)
		proto_is_up = true;
	return err;
}

int inet_stream_peer_setup(void)
{
	char buf[8];
	// Only the parameter's presence matters, not its value; without it the protocol stays
	// unregistered until a suite case brings it up.
	if (!ktest_param("inet.test_stream", buf, sizeof(buf)))
		return 0;
	int err = inet_stream_up();
	if (err)
		pr_err("inet test stream: %d\n", err);
	return err;
}

constexpr unsigned int kCpus = 4;
constexpr int kPerCpu = 500; // the emulated CPUs scan a filling range slowly

// One thread's orders and results. The sockets stay in socks after the body returns, so their
// ports remain taken until release_all.
struct worker {
	unsigned int cpu;
	struct task_struct *task;
	struct completion done;
	int (*body)(worker *);
	int result;
	struct socket *socks[kPerCpu];
};
worker workers[kCpus];
struct completion go;
unsigned long *taken; // ports handed out, one bit each
atomic_t duplicates;

int worker_main(void *data)
{
	worker *w = (worker *)data;
	// Threads created first wait here, so none gets a head start on the later ones.
	wait_for_completion(&go);
	w->result = w->body(w);
	complete(&w->done);
	// kthread_stop needs a thread that still exists, so this one idles after reporting instead of
	// returning.
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Each worker's body on its own CPU, all started at once; the sum of their results.
int on_four_cpus(struct ktest *t, int (*body)(worker *))
{
	// complete_all leaves a completion done for good, so go has to be set up afresh for every run.
	init_completion(&go);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		worker *w = &workers[cpu];
		w->cpu = cpu;
		w->body = body;
		w->result = 0;
		init_completion(&w->done);
		w->task = kthread_create_on_cpu(worker_main, w, cpu, "inet-kt/%u");
		KTEST_EXPECT(t, !IS_ERR(w->task));
		wake_up_process(w->task);
	}
	complete_all(&go);
	int sum = 0;
	for (auto &w : workers) {
		// Waiting for done first guarantees that the result has been written before it is read
		// below.
		wait_for_completion(&w.done);
		kthread_stop(w.task);
		sum += w.result;
	}
	return sum;
}

// The address is already in network order, the port in host order; addr_of(0, 0) asks for any
// address and an automatic port.
struct sockaddr_in addr_of(__be32 a, u16 port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = a;
	sin.sin_port = cpu_to_be16(port);
	return sin;
}

int bind_many(worker *w)
{
	int failed = 0;
	for (int i = 0; i < kPerCpu; i++) {
		struct socket *s = nullptr;
		if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, inet_stream::PROTO, &s)) {
			failed++;
			w->socks[i] = nullptr;
			continue;
		}
		// Stored before the bind, so release_all also frees a socket whose bind fails.
		w->socks[i] = s;
		struct sockaddr_in sin = addr_of(0, 0);
		if (kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin))) {
			failed++;
			continue;
		}
		// The test and the set are one atomic step: if CPUs 0 and 3 both get port 40002, exactly
		// one of them finds the bit set and counts it.
		if (test_and_set_bit(inet_sk(s->sk)->inet_num, taken))
			atomic_inc(&duplicates);
	}
	return failed;
}

int connect_many(worker *w)
{
	int failed = 0;
	for (int i = 0; i < kPerCpu; i++) {
		struct socket *s = nullptr;
		if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, inet_stream::PROTO, &s)) {
			failed++;
			w->socks[i] = nullptr;
			continue;
		}
		w->socks[i] = s;
		struct sockaddr_in sin = addr_of(cpu_to_be32(0x7f000001), 7400);
		if (s->ops->connect(s, (struct sockaddr *)&sin, sizeof(sin), 0)) {
			failed++;
			continue;
		}
		// All the connections share both addresses and the destination port, so a repeated source
		// port would be a repeated four-tuple.
		if (test_and_set_bit(inet_sk(s->sk)->inet_num, taken))
			atomic_inc(&duplicates);
	}
	return failed;
}

void release_all()
{
	for (auto &w : workers)
		for (auto &s : w.socks)
			if (s) {
				sock_release(s);
				s = nullptr;
			}
}

void four_cpus_bind_and_connect_without_sharing_a_port(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	KTEST_EXPECT_EQ(t, inet_stream_up(), 0);
	// Connects take their source address from the route through lo.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags | IFF_UP, nullptr), 0);
	rtnl_unlock();
	// 10,000 ports for 2,000 sockets, so running out cannot explain a failure; the listener's port
	// 7400 lies outside the range.
	inet_stream::set_range(40000, 49999);
	taken = bitmap_zalloc(65536, GFP_KERNEL);
	KTEST_EXPECT(t, taken);
	atomic_set(&duplicates, 0);
	KTEST_EXPECT_EQ(t, on_four_cpus(t, bind_many), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&duplicates), 0);
	KTEST_EXPECT_EQ(t, bitmap_weight(taken, 65536), (unsigned int)(kCpus * kPerCpu));
	// connect_many overwrites the socket slots, so the bound sockets have to go first.
	release_all();

	// One listener, 2,000 connections from 4 CPUs: no source port twice.
	struct socket *l;
	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, inet_stream::PROTO, &l), 0);
	struct sockaddr_in sin = addr_of(cpu_to_be32(0x7f000001), 7400);
	KTEST_EXPECT_EQ(t, kernel_bind(l, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(l, 10000), 0);
	bitmap_zero(taken, 65536);
	KTEST_EXPECT_EQ(t, on_four_cpus(t, connect_many), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&duplicates), 0);
	// connect() returns 0 even when complete() yields no child, so only the backlog of 2,000 shows
	// that every handshake finished.
	KTEST_EXPECT_EQ(t, l->sk->sk_ack_backlog, (u32)(kCpus * kPerCpu));
	release_all();
	sock_release(l);
	bitmap_free(taken);
	inet_stream::set_range(32768, 60999);
}

// One four-tuple moved request -> full socket -> time-wait socket while three CPUs look it
// up: during each replacement one of the two is always found.
constexpr int kMoves = 10000;
atomic_t phase; // odd while the tuple must be found
atomic_t misses;
atomic_t mover_done;
const __be32 kPeer = cpu_to_be32(0x0a000002), kLocal = cpu_to_be32(0x0a000001);

// The phase only grows, so an equal value before and after means nothing changed meanwhile. With 5
// before and 5 after, finding nothing is a miss; with 6 after, the entry may rightly have gone.
int look_up(worker *)
{
	int lookups = 0;
	while (!atomic_read(&mover_done)) {
		int before = atomic_read(&phase);
		if (!(before & 1))
			continue;
		local_bh_disable();
		struct sock *sk = __inet_lookup_established(&init_net, &inet_stream::hashinfo, kPeer, cpu_to_be16(1234),
							    kLocal, 80, 0, 0);
		local_bh_enable();
		// The entry found may be a request, a full socket or a time-wait socket, and sock_gen_put
		// handles all three.
		if (sk)
			sock_gen_put(sk);
		else if (atomic_read(&phase) == before)
			atomic_inc(&misses);
		lookups++;
	}
	return 0;
}

struct socket *mover_listener;

int move(worker *w)
{
	int failed = 0;
	struct sock *l = mover_listener->sk;
	for (int i = 0; i < kMoves; i++) {
		struct request_sock *req = reqsk_alloc(&inet_stream::request_ops, l, true);
		if (!req) {
			failed++;
			continue;
		}
		struct inet_request_sock *ireq = inet_rsk(req);
		ireq->ireq_state = TCP_NEW_SYN_RECV;
		ireq->ireq_family = AF_INET;
		req->__req_common.skc_prot = l->sk_prot;
		ireq->ir_loc_addr = kLocal;
		ireq->ir_rmt_addr = kPeer;
		ireq->ir_num = 80;
		ireq->ir_rmt_port = cpu_to_be16(1234);
		inet_csk_reqsk_queue_hash_add(l, req, TCP_TIMEOUT_INIT);
		reqsk_put(req);
		// Odd only once the request is in the table; any earlier and lookups would count misses
		// for a tuple not yet there.
		atomic_inc(&phase);
		struct sock *child = inet_stream::complete(l, kPeer, cpu_to_be16(1234), kLocal, 80);
		int err = 0;
		// Nonblocking, because the child should already be queued: an empty queue becomes a
		// failure rather than an endless sleep.
		struct sock *accepted = inet_csk_accept(l, O_NONBLOCK, &err, true);
		if (!child || accepted != child) {
			failed++;
			atomic_inc(&phase);
			continue;
		}
		local_bh_disable();
		struct inet_timewait_sock *tw = inet_twsk_alloc(child, &inet_stream::death_row, TCP_TIME_WAIT);
		if (tw) {
			inet_twsk_hashdance(tw, child, &inet_stream::hashinfo);
			inet_twsk_schedule(tw, 60 * HZ);
			// The mover's own reference, which inet_twsk_deschedule_put gives back at the end of
			// the round.
			refcount_inc(&tw->tw_refcnt);
		}
		local_bh_enable();
		lock_sock(child);
		// The child has no struct socket to release, so it is taken apart by hand, much as
		// proto_close does it.
		inet_stream::set_state(child, TCP_CLOSE);
		inet_stream::destroy(child);
		sock_orphan(child);
		release_sock(child);
		sock_put(child);
		// Even again before the time-wait socket is removed, since from then on a lookup may
		// rightly find nothing.
		atomic_inc(&phase);
		if (tw) {
			local_bh_disable();
			// Cancels the 60-second timer and empties the table of this tuple, which the next
			// round uses again.
			inet_twsk_deschedule_put(tw);
			local_bh_enable();
		} else {
			failed++;
		}
	}
	atomic_set(&mover_done, 1);
	return failed;
}

// CPU 3 moves and CPUs 0 to 2 look up; look_up returns 0, so the sum is the mover's failures
// alone.
int look_up_or_move(worker *w) { return w->cpu == kCpus - 1 ? move(w) : look_up(w); }

void lookups_always_find_a_replaced_connection(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, inet_stream_up(), 0);
	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, inet_stream::PROTO, &mover_listener), 0);
	struct sockaddr_in sin = addr_of(kLocal, 80);
	inet_sk(mover_listener->sk)->freebind = 1;
	KTEST_EXPECT_EQ(t, kernel_bind(mover_listener, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(mover_listener, 16), 0);
	atomic_set(&phase, 0);
	atomic_set(&misses, 0);
	atomic_set(&mover_done, 0);
	KTEST_EXPECT_EQ(t, on_four_cpus(t, look_up_or_move), 0);
	// Two steps a round, 20,000 in all.
	KTEST_EXPECT_EQ(t, atomic_read(&phase), 2 * kMoves);
	KTEST_EXPECT_EQ(t, atomic_read(&misses), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&inet_stream::death_row.tw_count), 0);
	sock_release(mover_listener);
}

const struct ktest_case inet_sock_cases[] = {
	KTEST_CASE(four_cpus_bind_and_connect_without_sharing_a_port),
	KTEST_CASE(lookups_always_find_a_replaced_connection),
	{},
};

} // namespace

late_initcall(inet_stream_peer_setup);
KTEST_SUITE(inet_sock, inet_sock_cases);
