// Group programs on the real processor: arrays of two programs whose results are ANDed
// (packet programs in a test table of their slot: 1 and 3 allow, 1 and 2 deny, and the
// egress codes), the device hook's turning of the array's 1 into 0; a
// sysctl write program that sets a 10-byte value hands exactly those bytes on; and a user
// program of each ABI (usr/cgroup_bpf.c) that attaches device, sysctl and socket-option
// programs to a group under /sys/fs/cgroup and sees a process there refused or its options
// rewritten, one outside left alone, the storage count and the query.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/cgroup.h>
#include <ombri/errno.h>
#include <ombri/completion.h>
#include <ombri/fdtable.h>
#include <ombri/kthread.h>
#include <ombri/timekeeping.h>
#include <ombri/file.h>
#include <ombri/ktest.h>
#include <ombri/netdevice.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <uapi/ombri/socket.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/uaccess.h>
#include <ombri/workqueue.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../mm/tests/own_address_space.h"
#include "../../../usr/cgroup_bpf_slots.h"

KTEST_INCBIN(cgroup_bpf_a64, OMBRI_USR_DIR "/cgroup_bpf.a64.exec");
KTEST_INCBIN(cgroup_bpf_a32, OMBRI_USR_DIR "/cgroup_bpf.a32.exec");

extern "C" long sys_bpf(int cmd, union bpf_attr __user *uattr, unsigned int size);

namespace {

constexpr unsigned long kUser = 0x30000000UL;
constexpr unsigned long kUserLen = 64UL << 10;

union bpf_attr __user *const uattr = (union bpf_attr __user *)kUser;
struct bpf_insn __user *const uinsns = (struct bpf_insn __user *)(kUser + 4096);
char __user *const ubuf = (char __user *)(kUser + 32768);

// A program of a type, loaded from this suite's user memory; its object with a reference.
struct bpf_prog *load(u32 type, const struct bpf_insn *p, u32 n)
{
	if (copy_to_user(uinsns, p, n * sizeof(*p)))
		return (struct bpf_prog *)ERR_PTR(-EFAULT);
	union bpf_attr a = {};
	a.prog_type = type;
	a.insn_cnt = n;
	a.insns = (u64)(unsigned long)uinsns;
	if (copy_to_user(uattr, &a, sizeof(a)))
		return (struct bpf_prog *)ERR_PTR(-EFAULT);
	long fd = sys_bpf(BPF_PROG_LOAD, uattr, sizeof(a));
	if (fd < 0)
		return (struct bpf_prog *)ERR_PTR(fd);
	struct bpf_prog *prog = bpf_prog_get_type_dev((u32)fd, (enum bpf_prog_type)type, false);
	__close_fd(current->files, (unsigned int)fd);
	flush_delayed_fput();
	return prog;
}

struct bpf_prog *ret_prog(u32 type, int v)
{
	const struct bpf_insn p[] = {BPF_MOV64_IMM(BPF_REG_0, v), BPF_EXIT_INSN()};
	return load(type, p, 2);
}

int attach(struct bpf_prog *prog, u32 type, u32 flags)
{
	mutex_lock(&cgroup_mutex);
	int ret = __cgroup_bpf_attach(&cgrp_dfl_root.cgrp, prog, (enum bpf_attach_type)type, flags);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

int detach(struct bpf_prog *prog, u32 type)
{
	mutex_lock(&cgroup_mutex);
	int ret = __cgroup_bpf_detach(&cgrp_dfl_root.cgrp, prog, (enum bpf_attach_type)type);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

void settle()
{
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
}

// The root group's arrays, since this suite runs there: attached only while a case calls
// the hook itself, then gone again. The hook turns the array's 1 into 0 (allow).
void device_arrays(struct ktest *t)
{
	own_address_space as;
	KTEST_EXPECT(t, own_address_space::map_anon(kUser, kUserLen) == (long)kUser);
	static const struct {
		int a, b, want;
	} rows[] = {{1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}};
	for (const auto &row : rows) {
		struct bpf_prog *pa = ret_prog(BPF_PROG_TYPE_CGROUP_DEVICE, row.a);
		struct bpf_prog *pb = ret_prog(BPF_PROG_TYPE_CGROUP_DEVICE, row.b);
		KTEST_EXPECT(t, !IS_ERR(pa) && !IS_ERR(pb));
		if (IS_ERR(pa) || IS_ERR(pb))
			return;
		KTEST_EXPECT_EQ(t, attach(pa, BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI), 0);
		KTEST_EXPECT_EQ(t, attach(pb, BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI), 0);
		int r = __cgroup_bpf_check_dev_permission(BPF_DEVCG_DEV_CHAR, 1, 5, BPF_DEVCG_ACC_READ, BPF_CGROUP_DEVICE);
		if (r != row.want)
			ktest_fail(t, __FILE__, __LINE__, "%d and %d gave %d, expected %d", row.a, row.b, r, row.want);
		KTEST_EXPECT_EQ(t, detach(pa, BPF_CGROUP_DEVICE), 0);
		KTEST_EXPECT_EQ(t, detach(pb, BPF_CGROUP_DEVICE), 0);
	}
	settle();
}

// Packet programs of the group packet type, returning a constant.
struct bpf_prog *egress_prog(int v)
{
	const struct bpf_insn p[] = {BPF_MOV64_IMM(BPF_REG_0, v), BPF_EXIT_INSN()};
	if (copy_to_user(uinsns, p, sizeof(p)))
		return (struct bpf_prog *)ERR_PTR(-EFAULT);
	union bpf_attr a = {};
	a.prog_type = BPF_PROG_TYPE_CGROUP_SKB;
	a.insn_cnt = 2;
	a.insns = (u64)(unsigned long)uinsns;
	a.expected_attach_type = BPF_CGROUP_INET_EGRESS;
	if (copy_to_user(uattr, &a, sizeof(a)))
		return (struct bpf_prog *)ERR_PTR(-EFAULT);
	long fd = sys_bpf(BPF_PROG_LOAD, uattr, sizeof(a));
	if (fd < 0)
		return (struct bpf_prog *)ERR_PTR(fd);
	struct bpf_prog *prog = bpf_prog_get_type_dev((u32)fd, BPF_PROG_TYPE_CGROUP_SKB, false);
	__close_fd(current->files, (unsigned int)fd);
	flush_delayed_fput();
	return prog;
}

void packet_results(struct ktest *t)
{
	own_address_space as;
	KTEST_EXPECT(t, own_address_space::map_anon(kUser, kUserLen) == (long)kUser);
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_EXPECT(t, sk && skb);
	if (!sk || !skb)
		goto out;
	sk->sk_family = AF_INET;
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_cgrp_data.val = (u64)(unsigned long)&cgrp_dfl_root.cgrp | SOCK_CGROUP_NO_REFCNT;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	skb_put(skb, 40);
	// Egress: ok is the AND of bit 0, congestion the OR of bit 1; ingress: bit 0 alone.
	static const struct {
		int a, b, type, want;
	} rows[] = {
		{1, 1, BPF_CGROUP_INET_EGRESS, NET_XMIT_SUCCESS}, {3, 1, BPF_CGROUP_INET_EGRESS, NET_XMIT_CN},
		{2, 1, BPF_CGROUP_INET_EGRESS, NET_XMIT_DROP},	  {0, 1, BPF_CGROUP_INET_EGRESS, -EPERM},
		{1, 3, BPF_CGROUP_INET_INGRESS, 0},		  {1, 2, BPF_CGROUP_INET_INGRESS, -EPERM},
	};
	for (const auto &row : rows) {
		struct bpf_prog *pa = egress_prog(row.a), *pb = egress_prog(row.b);
		KTEST_EXPECT(t, !IS_ERR(pa) && !IS_ERR(pb));
		if (IS_ERR(pa) || IS_ERR(pb))
			break;
		KTEST_EXPECT_EQ(t, attach(pa, row.type, BPF_F_ALLOW_MULTI), 0);
		KTEST_EXPECT_EQ(t, attach(pb, row.type, BPF_F_ALLOW_MULTI), 0);
		unsigned char *data = skb->data;
		int r = __cgroup_bpf_run_filter_skb(sk, skb, (enum bpf_attach_type)row.type);
		if (r != row.want)
			ktest_fail(t, __FILE__, __LINE__, "%d and %d on %d gave %d, expected %d", row.a, row.b, row.type, r,
				   row.want);
		KTEST_EXPECT(t, skb->data == data && !skb->sk);
		// A Unix-domain or time-wait socket passes without a run.
		if (row.want) {
			sk->sk_family = AF_UNIX;
			KTEST_EXPECT_EQ(t, __cgroup_bpf_run_filter_skb(sk, skb, (enum bpf_attach_type)row.type), 0);
			sk->sk_family = AF_INET;
			sk->sk_state = TCP_TIME_WAIT;
			KTEST_EXPECT_EQ(t, __cgroup_bpf_run_filter_skb(sk, skb, (enum bpf_attach_type)row.type), 0);
			sk->sk_state = TCP_ESTABLISHED;
		}
		KTEST_EXPECT_EQ(t, detach(pa, row.type), 0);
		KTEST_EXPECT_EQ(t, detach(pb, row.type), 0);
	}
out:
	kfree_skb(skb);
	kfree(sk);
	settle();
}

// A write program that sets a 10-byte value: the caller gets exactly those bytes, and the
// current value the program read is the handler's own text.
void sysctl_new_value(struct ktest *t)
{
	own_address_space as;
	KTEST_EXPECT(t, own_address_space::map_anon(kUser, kUserLen) == (long)kUser);
	static char value[16] = "1";
	static struct ctl_table row = {"cgroup_bpf_probe", value, sizeof(value), 0644, nullptr, proc_dostring};
	// Stack: "0123456789" at -16, the current value read into -32; returns 1 only when the
	// current value came back as 2 bytes.
	const struct bpf_insn p[] = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1),
		BPF_ST_MEM(BPF_DW, BPF_REG_10, -32, 0),
		BPF_ST_MEM(BPF_DW, BPF_REG_10, -24, 0),
		BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -32),
		BPF_MOV64_IMM(BPF_REG_3, 16),
		BPF_EMIT_CALL_IMM(BPF_FUNC_sysctl_get_current_value),
		BPF_MOV64_REG(BPF_REG_7, BPF_REG_0),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -16, 0x33323130),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -12, 0x37363534),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -8, 0x00003938),
		BPF_MOV64_REG(BPF_REG_1, BPF_REG_6),
		BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -16),
		BPF_MOV64_IMM(BPF_REG_3, 10),
		BPF_EMIT_CALL_IMM(BPF_FUNC_sysctl_set_new_value),
		BPF_MOV64_IMM(BPF_REG_0, 1),
		BPF_JMP_IMM(BPF_JEQ, BPF_REG_7, 2, 1),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	struct bpf_prog *prog = load(BPF_PROG_TYPE_CGROUP_SYSCTL, p, ARRAY_SIZE(p));
	KTEST_EXPECT(t, !IS_ERR(prog));
	if (IS_ERR(prog))
		return;
	KTEST_EXPECT_EQ(t, attach(prog, BPF_CGROUP_SYSCTL, 0), 0);
	KTEST_EXPECT_EQ(t, copy_to_user(ubuf, "42\n", 3), 0ul);
	size_t count = 3;
	loff_t pos = 0;
	void *new_buf = nullptr;
	int got = __cgroup_bpf_run_filter_sysctl(nullptr, &row, 1, ubuf, &count, &pos, &new_buf, BPF_CGROUP_SYSCTL);
	KTEST_EXPECT_EQ(t, got, 0);
	KTEST_EXPECT_EQ(t, count, 10ul);
	KTEST_EXPECT(t, new_buf && !memcmp(new_buf, "0123456789", 10) && ((char *)new_buf)[10] == 0);
	// The handler writes what it is given: the ten bytes.
	if (new_buf) {
		pos = 0;
		KTEST_EXPECT_EQ(t, proc_dostring(&row, 1, new_buf, &count, &pos), 0);
		KTEST_EXPECT(t, !strcmp(value, "0123456789"));
	}
	kfree(new_buf);
	// A read hands nothing back.
	new_buf = nullptr;
	count = 16;
	got = __cgroup_bpf_run_filter_sysctl(nullptr, &row, 0, ubuf, &count, &pos, &new_buf, BPF_CGROUP_SYSCTL);
	KTEST_EXPECT_EQ(t, got, -EPERM); // the current value is now 11 bytes, not 2
	KTEST_EXPECT(t, !new_buf);
	KTEST_EXPECT_EQ(t, detach(prog, BPF_CGROUP_SYSCTL), 0);
	settle();
}


// The file position through the rewritten context: read (narrowly too) and written, the
// write going through the position pointer with a scratch register saved around it.
void sysctl_file_pos(struct ktest *t)
{
	own_address_space as;
	KTEST_EXPECT(t, own_address_space::map_anon(kUser, kUserLen) == (long)kUser);
	static char value[16] = "1";
	static struct ctl_table row = {"cgroup_bpf_probe", value, sizeof(value), 0644, nullptr, proc_dostring};
	// Allows when the position's low byte is 7 and its whole low word 0x107, then moves
	// the position to 3; the source and destination registers leave R9 for the scratch.
	const struct bpf_insn p[] = {
		BPF_LDX_MEM(BPF_B, BPF_REG_2, BPF_REG_1, 4),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, 4),
		BPF_MOV64_IMM(BPF_REG_9, 3),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_JMP_IMM(BPF_JNE, BPF_REG_2, 7, 3),
		BPF_JMP_IMM(BPF_JNE, BPF_REG_3, 0x107, 2),
		BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_9, 4),
		BPF_MOV64_IMM(BPF_REG_0, 1),
		BPF_EXIT_INSN(),
	};
	struct bpf_prog *prog = load(BPF_PROG_TYPE_CGROUP_SYSCTL, p, ARRAY_SIZE(p));
	KTEST_EXPECT(t, !IS_ERR(prog));
	if (IS_ERR(prog))
		return;
	KTEST_EXPECT_EQ(t, attach(prog, BPF_CGROUP_SYSCTL, 0), 0);
	size_t count = 0;
	void *new_buf = nullptr;
	loff_t pos = 0x107;
	KTEST_EXPECT_EQ(t, __cgroup_bpf_run_filter_sysctl(nullptr, &row, 0, nullptr, &count, &pos, &new_buf,
							  BPF_CGROUP_SYSCTL),
			0);
	KTEST_EXPECT_EQ(t, pos, 3);
	pos = 0x207;
	KTEST_EXPECT_EQ(t, __cgroup_bpf_run_filter_sysctl(nullptr, &row, 0, nullptr, &count, &pos, &new_buf,
							  BPF_CGROUP_SYSCTL),
			-EPERM);
	KTEST_EXPECT_EQ(t, pos, 0x207);
	KTEST_EXPECT_EQ(t, detach(prog, BPF_CGROUP_SYSCTL), 0);
	settle();
}

// Four CPUs: two replace the root's shared storage value (eight equal words, a new number
// each time) while two run a device program that allows only when the first and last word
// of what bpf_get_local_storage gives agree. A reader never sees a half-written value.
struct storage_thread {
	struct task_struct *task;
	struct completion done;
	struct bpf_map *map;
	bool writer;
	u64 deadline;
	long rounds, torn, failures;
};

int storage_main(void *data)
{
	auto *s = (storage_thread *)data;
	struct bpf_cgroup_storage_key key = {cgroup_ino(&cgrp_dfl_root.cgrp), BPF_CGROUP_DEVICE};
	for (long i = 1; i <= 200000 && ktime_get_ns() < s->deadline; i++) {
		if (s->writer) {
			u64 v[8];
			for (u64 &w : v)
				w = (u64)i * 2 + (u64)(s->task == current ? 1 : 0);
			rcu_read_lock();
			int e = s->map->ops->map_update_elem(s->map, &key, v, BPF_ANY);
			rcu_read_unlock();
			s->failures += e != 0;
		} else {
			s->torn += __cgroup_bpf_check_dev_permission(BPF_DEVCG_DEV_CHAR, 1, 3, BPF_DEVCG_ACC_READ,
								    BPF_CGROUP_DEVICE) != 0;
		}
		s->rounds++;
	}
	complete(&s->done);
	return 0;
}

void storage_never_torn(struct ktest *t)
{
	own_address_space as;
	KTEST_EXPECT(t, own_address_space::map_anon(kUser, kUserLen) == (long)kUser);
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_CGROUP_STORAGE;
	a.key_size = sizeof(struct bpf_cgroup_storage_key);
	a.value_size = 64;
	KTEST_EXPECT_EQ(t, copy_to_user(uattr, &a, sizeof(a)), 0ul);
	long map_fd = sys_bpf(BPF_MAP_CREATE, uattr, sizeof(a));
	KTEST_EXPECT(t, map_fd >= 0);
	if (map_fd < 0)
		return;
	const struct bpf_insn p[] = {
		BPF_LD_MAP_FD(BPF_REG_1, (s32)map_fd),
		BPF_MOV64_IMM(BPF_REG_2, 0),
		BPF_EMIT_CALL_IMM(BPF_FUNC_get_local_storage),
		BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 0),
		BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_0, 56),
		BPF_MOV64_IMM(BPF_REG_0, 1),
		BPF_JMP_REG(BPF_JEQ, BPF_REG_1, BPF_REG_2, 1),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	struct bpf_prog *prog = load(BPF_PROG_TYPE_CGROUP_DEVICE, p, ARRAY_SIZE(p));
	KTEST_EXPECT(t, !IS_ERR(prog));
	if (IS_ERR(prog)) {
		__close_fd(current->files, (unsigned int)map_fd);
		return;
	}
	KTEST_EXPECT_EQ(t, attach(prog, BPF_CGROUP_DEVICE, 0), 0);
	static storage_thread threads[4];
	struct bpf_map *map = prog->aux->cgroup_storage[BPF_CGROUP_STORAGE_SHARED];
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		storage_thread &s = threads[cpu];
		s = {};
		init_completion(&s.done);
		s.map = map;
		s.writer = cpu & 1;
		s.deadline = ktime_get_ns() + NSEC_PER_SEC / 2;
		s.task = kthread_create(storage_main, &s, "cg-storage");
		KTEST_EXPECT(t, !IS_ERR(s.task));
		if (IS_ERR(s.task)) {
			complete(&s.done);
			continue;
		}
		kthread_bind(s.task, cpu);
		wake_up_process(s.task);
	}
	long reads = 0, writes = 0;
	for (auto &s : threads) {
		wait_for_completion(&s.done);
		KTEST_EXPECT_EQ(t, s.torn, 0);
		KTEST_EXPECT_EQ(t, s.failures, 0);
		(s.writer ? writes : reads) += s.rounds;
	}
	KTEST_EXPECT(t, reads > 0 && writes > 0);
	KTEST_EXPECT_EQ(t, detach(prog, BPF_CGROUP_DEVICE), 0);
	__close_fd(current->files, (unsigned int)map_fd);
	settle();
}

exec_program::results last;

void check_program(struct ktest *t, const char *path, const char *start, const char *end)
{
	int status = exec_program::run_image(&last, path, start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(CB_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{CB_MOUNT, 0},	       {CB_MKDIR, 0},	       {CB_STORAGE_FD, 1},     {CB_DEV_FD, 1},
		{CB_DEV_ATTACH, 0},    {CB_QUERY, 0},	       {CB_QUERY_CNT, 1},      {CB_QUERY_FLAGS, BPF_F_ALLOW_MULTI},
		{CB_QUERY_ID, 1},      {CB_IN_ZERO, -EPERM},   {CB_IN_NULL, 1},	       {CB_IN_MKNOD, -EPERM},
		{CB_IN_STATUS, 0},     {CB_OUT_ZERO, 1},       {CB_COUNT_TYPE, BPF_CGROUP_DEVICE},
		{CB_COUNT, 3},	       {CB_DEV_DETACH, 0},     {CB_AFTER_ZERO, 1},     {CB_SYSCTL_FD, 1},
		{CB_SYSCTL_ATTACH, 0}, {CB_PID_MAX, -EPERM},   {CB_REWRITE, 3},	       {CB_REWRITTEN, 1},
		{CB_OUT_PID_MAX, 1},   {CB_SYSCTL_DETACH, 0},  {CB_RMDIR, 0},
		{CB_SETOPT_FD, 1},     {CB_GETOPT_FD, 1},      {CB_SETOPT_ATTACH, 0},  {CB_RCVBUF_SET, 0},
		{CB_RCVBUF_SAME, 1},   {CB_SNDBUF_8000, 0},    {CB_GET_REWRITTEN, 12345},
		{CB_GET_LONG, -EFAULT}, {CB_GET_ERROR, -EFAULT}, {CB_GET_CLEARED, 0}, {CB_SOCKOPT_STATUS, 0},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
	settle();
	// Nothing stays attached anywhere.
	KTEST_EXPECT(t, !static_key_enabled(&cgroup_bpf_enabled_key.key));
}

void program_64(struct ktest *t) { check_program(t, "/cgroup_bpf.a64", cgroup_bpf_a64, cgroup_bpf_a64_end); }
void program_32(struct ktest *t) { check_program(t, "/cgroup_bpf.a32", cgroup_bpf_a32, cgroup_bpf_a32_end); }

const struct ktest_case cgroup_bpf_cases[] = {
	KTEST_CASE(device_arrays),
	KTEST_CASE(packet_results),
	KTEST_CASE(sysctl_new_value),
	KTEST_CASE(sysctl_file_pos),
	KTEST_CASE(storage_never_torn),
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(cgroup_bpf, cgroup_bpf_cases);
