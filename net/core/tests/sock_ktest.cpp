// Socks on four real CPUs: a tasklet on each CPU delivers 10,000 numbered packets to one
// sock through the softirq receive while a task keeps taking and releasing the sock; every
// packet is either read, in its CPU's order, or counted as a drop, and the two add up. And
// kernel sockets given files show in the test task's descriptor listing under sockfs's
// names.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/interrupt.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include "../../../fs/tests/kernel_mount.h"
#include "test_family.h"

namespace {

constexpr unsigned int kCpus = 4;
constexpr int kPerCpu = 10000;
constexpr int kPerTasklet = 100;

struct cpu_feed {
	unsigned int cpu;
	struct tasklet_struct tl;
	int next;
	volatile int wrong_context;
	struct completion done;
	struct task_struct *task;
};
cpu_feed feeds[kCpus];
struct sock *target;
struct completion go;
atomic_t feeds_finished;

void feed_batch(unsigned long arg)
{
	cpu_feed *f = &feeds[arg];
	if (!in_serving_softirq() || smp_processor_id() != f->cpu)
		f->wrong_context = f->wrong_context + 1;
	for (int i = 0; i < kPerTasklet && f->next < kPerCpu; i++, f->next++) {
		struct sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
		if (!skb) {
			// Counted as the drop it is, so the totals still say where it went.
			atomic_inc(&target->sk_drops);
			continue;
		}
		u32 *rec = (u32 *)skb_put(skb, 8);
		rec[0] = f->cpu;
		rec[1] = (u32)f->next;
		__sk_receive_skb(target, skb, 0, 1, false);
	}
	if (f->next < kPerCpu)
		tasklet_schedule(&f->tl);
	else {
		atomic_inc(&feeds_finished);
		complete(&f->done);
	}
}

int feeder_main(void *data)
{
	cpu_feed *f = (cpu_feed *)data;
	wait_for_completion(&go);
	tasklet_schedule(&f->tl);
	wait_for_completion(&f->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void four_cpus_feed_one_owned_sock(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	KTEST_EXPECT_EQ(t, test_family::up(), 0);
	struct socket *a, *b;
	KTEST_EXPECT_EQ(t, test_family::pair(&init_net, test_family::PROTO_PLAIN, &a, &b), 0);
	target = b->sk;
	// Small enough that the queue overflows while the reader holds the sock.
	target->sk_rcvbuf = 64 * 1024;
	init_completion(&go);
	atomic_set(&feeds_finished, 0);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		cpu_feed *f = &feeds[cpu];
		f->cpu = cpu;
		f->next = 0;
		f->wrong_context = 0;
		init_completion(&f->done);
		tasklet_init(&f->tl, feed_batch, cpu);
		f->task = kthread_create_on_cpu(feeder_main, f, cpu, "sk-feed/%u");
		KTEST_EXPECT(t, !IS_ERR(f->task));
		if (IS_ERR(f->task))
			return;
		wake_up_process(f->task);
	}
	complete_all(&go);

	int last[kCpus] = {-1, -1, -1, -1};
	int read = 0, out_of_order = 0, rounds = 0;
	// A run that cannot finish fails instead of hanging the machine.
	unsigned long deadline = jiffies + 60 * HZ;
	bool timed_out = false;
	for (;;) {
		bool all_done = atomic_read(&feeds_finished) == (int)kCpus;
		// Owned while reading: what softirq brings meanwhile waits in the backlog, which
		// the release hands on in arrival order.
		lock_sock(target);
		int err;
		struct sk_buff *skb;
		while ((skb = skb_recv_datagram(target, 0, 1, &err)) != nullptr) {
			const u32 *rec = (const u32 *)skb->data;
			if (rec[0] >= kCpus || (int)rec[1] <= last[rec[0]])
				out_of_order++;
			else
				last[rec[0]] = (int)rec[1];
			read++;
			skb_free_datagram(target, skb);
		}
		release_sock(target);
		rounds++;
		if (all_done && skb_queue_empty(&target->sk_receive_queue) && !target->sk_backlog.tail)
			break;
		if (time_after(jiffies, deadline)) {
			timed_out = true;
			for (auto &f : feeds)
				printk("sock: cpu %u fed %d\n", f.cpu, f.next);
			break;
		}
		if (rounds % 8 == 0)
			schedule_timeout_interruptible(1);
		else
			cond_resched();
	}
	int drops = atomic_read(&target->sk_drops);
	printk("sock: %d read, %d dropped in %d rounds\n", read, drops, rounds);
	KTEST_EXPECT(t, !timed_out);
	KTEST_EXPECT_EQ(t, read + drops, (int)(kCpus * kPerCpu));
	KTEST_EXPECT_EQ(t, out_of_order, 0);
	KTEST_EXPECT(t, read > 0);
	for (auto &f : feeds) {
		kthread_stop(f.task);
		tasklet_kill(&f.tl);
		KTEST_EXPECT_EQ(t, f.wrong_context, 0);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&target->sk_rmem_alloc), 0);
	sock_release(a);
	sock_release(b);
	test_family::down();
}

void kernel_sockets_show_in_the_descriptor_listing(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, test_family::up(), 0);
	kernel_mount p("proc");
	KTEST_EXPECT(t, p.mnt);
	if (!p.mnt)
		return;
	for (int i = 0; i < 2; i++) {
		struct socket *s;
		KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, test_family::FAMILY, SOCK_DGRAM, 0, &s), 0);
		struct file *f = sock_alloc_file(s, 0, nullptr);
		KTEST_EXPECT(t, !IS_ERR(f));
		if (IS_ERR(f))
			continue;
		int fd = get_unused_fd_flags(0);
		KTEST_EXPECT(t, fd >= 0);
		fd_install((unsigned int)fd, f);

		char path[32], want[32], buf[64];
		snprintf(path, sizeof(path), "self/fd/%d", fd);
		snprintf(want, sizeof(want), "socket:[%lu]", SOCK_INODE(s)->i_ino);
		struct path link;
		int err = vfs_path_lookup(p.mnt->mnt_root, p.mnt, path, LOOKUP_FOLLOW, &link);
		KTEST_EXPECT_EQ(t, err, 0);
		if (!err) {
			char *name = d_path(&link, buf, sizeof(buf));
			KTEST_EXPECT(t, !IS_ERR(name));
			if (!IS_ERR(name))
				KTEST_EXPECT(t, !strcmp(name, want));
			path_put(&link);
		}
		KTEST_EXPECT_EQ(t, __close_fd(current->files, (unsigned int)fd), 0);
	}
	test_family::down();
}

// The stream waits that sleep: a connection that stays in progress until its timeout, and a
// send that waits for memory while memory is free backs off for 2 to 51 ticks. The back-off
// is read from the timeout left, which the wait computes from its own clock.
void stream_waits_sleep_for_their_timeouts(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, test_family::up(), 0);
	struct socket *a, *b;
	KTEST_EXPECT_EQ(t, test_family::pair(&init_net, test_family::PROTO_PLAIN, &a, &b), 0);
	struct sock *sk = a->sk;
	lock_sock(sk);
	sk->sk_state = TCP_SYN_SENT;
	long timeo = 3;
	unsigned long before = jiffies;
	KTEST_EXPECT_EQ(t, sk_stream_wait_connect(sk, &timeo), -EAGAIN);
	KTEST_EXPECT_EQ(t, timeo, 0L);
	KTEST_EXPECT(t, time_after_eq(jiffies, before + 3));
	KTEST_EXPECT_EQ(t, sk->sk_write_pending, 0);

	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_wmem_queued = 0;
	for (int i = 0; i < 8; i++) {
		timeo = 1000;
		before = jiffies;
		KTEST_EXPECT_EQ(t, sk_stream_wait_memory(sk, &timeo), 0);
		KTEST_EXPECT(t, timeo >= 1000 - 51 && timeo <= 1000 - 2);
		KTEST_EXPECT(t, time_after_eq(jiffies, before + 2));
	}
	timeo = MAX_SCHEDULE_TIMEOUT;
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(sk, &timeo), 0);
	KTEST_EXPECT_EQ(t, timeo, MAX_SCHEDULE_TIMEOUT);
	sk->sk_state = TCP_CLOSE;
	release_sock(sk);
	sock_release(a);
	sock_release(b);
	test_family::down();
}

const struct ktest_case sock_cases[] = {
	KTEST_CASE(four_cpus_feed_one_owned_sock),
	KTEST_CASE(kernel_sockets_show_in_the_descriptor_listing),
	KTEST_CASE(stream_waits_sleep_for_their_timeouts),
	{},
};

} // namespace

KTEST_SUITE(sock, sock_cases);
