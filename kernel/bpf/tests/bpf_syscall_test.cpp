// The bpf call on the host: the command record's size and tail rules, map creation checks,
// references and the locked-memory charge, the fdinfo text, the element commands over arrays,
// per-CPU arrays, descriptor arrays and the array of maps, and the core helpers.
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "../../../fs/tests/event_files_fixture.h"
#include "bpf_call.h"
#include "bpf_interp.h"

#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/seq_file.h>
#include <ombri/sysctl.h>
#include <ombri/signal_struct.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/resource.h>

#include <asm/host.h>
#include <ombri/fdtable.h>
#include <ombri/irqflags.h>
#include <ombri/rcupdate.h>

using cred_test::user_memory;
using namespace bpf_call_test;

extern "C" {
// The helpers take five 64-bit registers whatever they use, so the tests pass pointers as integers
// and zeros for the rest.
long sys_bpf(int, union bpf_attr *, unsigned int);
long sys_close(unsigned int);
u64 bpf_strtol(u64, u64, u64, u64, u64);
u64 bpf_strtoul(u64, u64, u64, u64, u64);
u64 bpf_get_current_comm(u64, u64, u64, u64, u64);
u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64);
u64 bpf_spin_lock(u64, u64, u64, u64, u64);
u64 bpf_spin_unlock(u64, u64, u64, u64, u64);
}

namespace {

TEST(BpfSyscall, RecordSizeAndTails)
{
	with_bpf([](bpf_call &c) {
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_ARRAY;
		a.key_size = 4;
		a.value_size = 8;
		a.max_entries = 1;
		// Clears well past the record, which ends at byte 112, so that byte 112 alone differs
		// between the two calls of size 113.
		memset(c.attr.k, 0, 200);
		memcpy(c.attr.k, &a, sizeof(a));
		((u8 *)c.attr.k)[112] = 1;
		EXPECT_EQ(sys_bpf(BPF_MAP_CREATE, c.attr.u, 113), -E2BIG);
		((u8 *)c.attr.k)[112] = 0;
		// A record longer than the known one is taken as long as the extra bytes are zero.
		long fd = sys_bpf(BPF_MAP_CREATE, c.attr.u, 113);
		EXPECT_GE(fd, 0);
		close_fd(fd);
		EXPECT_EQ(sys_bpf(BPF_MAP_CREATE, c.attr.u, 4097), -E2BIG);

		// The first byte past each command's fields.
		struct {
			int cmd;
			u32 off;
		} tails[] = {{BPF_MAP_CREATE, 60}, {BPF_MAP_UPDATE_ELEM, 32}, {BPF_MAP_DELETE_ELEM, 16},
			     {BPF_MAP_LOOKUP_ELEM, 32}, {BPF_MAP_GET_NEXT_KEY, 24}, {BPF_MAP_FREEZE, 4},
			     {BPF_PROG_LOAD, 108},	  {BPF_PROG_GET_FD_BY_ID, 4},	 {BPF_MAP_GET_FD_BY_ID, 12},
			     {BPF_OBJ_GET_INFO_BY_FD, 16}, {BPF_PROG_GET_NEXT_ID, 8},	 {BPF_MAP_GET_NEXT_ID, 8},
			     {BPF_PROG_TEST_RUN, 64},	  {BPF_PROG_QUERY, 28},	 {BPF_TASK_FD_QUERY, 48}};
		for (auto &t : tails) {
			// Each offset is where the command's own fields end: freeze takes one 4-byte
			// descriptor, so its tail starts at 4. A set byte there stands for a field the command
			// does not have, and is refused.
			union bpf_attr b = a;
			((u8 *)&b)[t.off] = 1;
			EXPECT_EQ(c.run(t.cmd, b), -EINVAL) << t.cmd;
		}
		EXPECT_EQ(c.run(24, a), -EINVAL);
	});
}

TEST(BpfSyscall, CreationChecks)
{
	with_bpf([](bpf_call &c) {
		// n is the caller's count: 16 letters fill the field and leave no terminating zero, which
		// is refused, so 15 is the longest name. Letters, digits, '_' and '.' pass, '-' does not.
		auto named = [&](const char *name, size_t n) {
			union bpf_attr a = {};
			a.map_type = BPF_MAP_TYPE_ARRAY;
			a.key_size = 4;
			a.value_size = 4;
			a.max_entries = 1;
			memcpy(a.map_name, name, n);
			return c.run(BPF_MAP_CREATE, a);
		};
		EXPECT_EQ(named("abcdefghijklmnop", 16), -EINVAL);
		EXPECT_EQ(named("a-b", 3), -EINVAL);
		long fd = named("a.b_c9", 6);
		ASSERT_GE(fd, 0);
		EXPECT_STREQ(map_of(fd)->name, "a.b_c9");
		close_fd(fd);
		fd = named("abcdefghijklmno", 15);
		EXPECT_GE(fd, 0);
		close_fd(fd);

		EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1, BPF_F_RDONLY | BPF_F_WRONLY), -EINVAL);
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_ARRAY;
		a.key_size = 4;
		a.value_size = 4;
		a.max_entries = 1;
		a.map_flags = BPF_F_NUMA_NODE;
		a.numa_node = 1;
		EXPECT_EQ(c.run(BPF_MAP_CREATE, a), -EINVAL);
		a.numa_node = 0;
		fd = c.run(BPF_MAP_CREATE, a);
		EXPECT_GE(fd, 0);
		close_fd(fd);

		// Passed as the inner map, so that the array of maps in the list cannot fail for want of
		// one and the flag pair is what gets refused.
		long arr = c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
		ASSERT_GE(arr, 0);
		for (u32 type : {BPF_MAP_TYPE_ARRAY, BPF_MAP_TYPE_PROG_ARRAY, BPF_MAP_TYPE_PERF_EVENT_ARRAY,
				 BPF_MAP_TYPE_PERCPU_ARRAY, BPF_MAP_TYPE_CGROUP_ARRAY, BPF_MAP_TYPE_ARRAY_OF_MAPS})
			EXPECT_EQ(c.create(type, 4, 4, 2, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, (u32)arr), -EINVAL)
				<< type;
		// Empty slots and types past the table.
		for (u32 type : {0u, 14u, 15u, 25u, 26u, 1000u})
			EXPECT_EQ(c.create(type, 4, 4, 2), -EINVAL) << type;
		close_fd(arr);

		// Array sizes.
		EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY, 8, 4, 1), -EINVAL);
		// The largest value is 4194304 bytes, 4 MiB. One byte more is -E2BIG, where the other bad
		// sizes here give -EINVAL.
		EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY, 4, 4194305, 1), -E2BIG);
		fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 4194304, 1);
		EXPECT_GE(fd, 0);
		close_fd(fd);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 0), -EINVAL);
		// Limits of single types: per-CPU arrays take no NUMA node, and program arrays hold 4-byte
		// descriptors and refuse BPF_F_RDONLY_PROG.
		EXPECT_EQ(c.create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 1, BPF_F_NUMA_NODE), -EINVAL);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 8, 1), -EINVAL);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 1, BPF_F_RDONLY_PROG), -EINVAL);
	});
}

TEST(BpfSyscall, UnprivilegedDisabled)
{
	with_bpf([](bpf_call &c) {
		// The value 1 shuts out callers without CAP_SYS_ADMIN. The capability is missing only
		// inside the block, so the creation after it succeeds.
		sysctl_unprivileged_bpf_disabled = 1;
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1), -EPERM);
		}
		long fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
		EXPECT_GE(fd, 0);
		close_fd(fd);

		// kernel.unprivileged_bpf_disabled: once 1, a write of 0 is refused.
		struct ctl_table row = {};
		row.procname = "unprivileged_bpf_disabled";
		row.data = &sysctl_unprivileged_bpf_disabled;
		row.maxlen = sizeof(int);
		row.mode = 0644;
		row.extra1 = SYSCTL_ZERO;
		static int two = 2;
		row.extra2 = &two;
		char text[] = "0\n";
		size_t len = 2;
		loff_t pos = 0;
		EXPECT_EQ(sysctl_bpf_unpriv_handler(&row, 1, text, &len, &pos), -EPERM);
		EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 1);
		// Set directly, since the handler will not go back from 1. The value 2 can be undone: the
		// write of 0 further down succeeds.
		sysctl_unprivileged_bpf_disabled = 0;
		char two_text[] = "2\n";
		// The handler gets len and pos by address and may change them, so they are set anew before
		// each write.
		len = 2;
		pos = 0;
		EXPECT_EQ(sysctl_bpf_unpriv_handler(&row, 1, two_text, &len, &pos), 0);
		EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 2);
		len = 2;
		pos = 0;
		char zero_text[] = "0\n";
		EXPECT_EQ(sysctl_bpf_unpriv_handler(&row, 1, zero_text, &len, &pos), 0);
		sysctl_unprivileged_bpf_disabled = 0;
	});
}

TEST(BpfSyscall, ReferencesAndIds)
{
	with_bpf([](bpf_call &c) {
		long fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
		ASSERT_GE(fd, 0);
		struct bpf_map *map = map_of(fd);
		EXPECT_GT(map->id, 0u);
		// The descriptor holds the first reference, so counting from 1 brings the map exactly to
		// BPF_MAX_REFCNT. One more is refused, and the count stays as it was.
		for (int i = 1; i < BPF_MAX_REFCNT; i++)
			ASSERT_EQ(bpf_map_inc(map, false), map);
		EXPECT_EQ(PTR_ERR(bpf_map_inc(map, false)), -EBUSY);
		EXPECT_EQ(atomic_read(&map->refcnt), BPF_MAX_REFCNT);
		EXPECT_EQ(PTR_ERR(bpf_map_inc_not_zero(map, false)), -EBUSY);
		EXPECT_EQ(atomic_read(&map->refcnt), BPF_MAX_REFCNT);
		for (int i = 1; i < BPF_MAX_REFCNT; i++)
			bpf_map_put(map);
		// A kernel reference keeps the map and its id after the descriptor goes.
		ASSERT_EQ(bpf_map_inc(map, false), map);
		u32 id = map->id;
		close_fd(fd);
		flush_scheduled_work();
		// The extra reference was taken with false, so it counts in refcnt but not in usercnt,
		// which falls to 0 with the descriptor.
		EXPECT_EQ(atomic_read(&map->usercnt), 0);
		EXPECT_EQ(map->id, id);
		// This drops the last reference. The map can still be read on the next line only because
		// freeing waits for the scheduled work, run by the flush below.
		bpf_map_put(map);
		EXPECT_EQ(map->id, 0u); // at once, before the free work runs
		flush_scheduled_work();
	});
}

TEST(BpfSyscall, IncNotZeroOnADyingMap)
{
	struct bpf_map m = {};
	// A count of 0 means the map is on its way out, so whoever still finds it must get -ENOENT and
	// must not bring the count back to 1.
	atomic_set(&m.refcnt, 0);
	EXPECT_EQ(PTR_ERR(bpf_map_inc_not_zero(&m, false)), -ENOENT);
	EXPECT_EQ(atomic_read(&m.refcnt), 0);
}

TEST(BpfSyscall, ChargeAndFdinfo)
{
	with_bpf([](bpf_call &c) {
		struct user_struct *user = current_user();
		long before = atomic_long_read(&user->locked_vm);
		struct rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 16 * 4096;
		// A header and 20 pages of values pass a 16-page limit.
		EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY, 4, 4096, 20), -EPERM);
		EXPECT_EQ(atomic_long_read(&user->locked_vm), before);
		current->signal->rlim[RLIMIT_MEMLOCK] = saved;

		long fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 12, 5);
		ASSERT_GE(fd, 0);
		struct bpf_map *map = map_of(fd);
		// Each 12-byte value takes 16 bytes, so five need 80 and fit in one page together with the
		// header.
		EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 1);
		EXPECT_EQ(map->memory.pages, 1u);
		char want[256];
		snprintf(want, sizeof(want),
			 "map_type:\t2\nkey_size:\t4\nvalue_size:\t12\nmax_entries:\t5\nmap_flags:\t0x0\n"
			 "memlock:\t4096\nmap_id:\t%u\nfrozen:\t0\n",
			 map->id);
		EXPECT_EQ(fdinfo(fd), want);

		long pa = c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2);
		ASSERT_GE(pa, 0);
		auto *array = container_of(map_of(pa), struct bpf_array, map);
		// No program is loaded in this test, so the owner fields are filled by hand to make their
		// two lines appear after the common ones.
		array->owner_prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
		array->owner_jited = true;
		std::string text = fdinfo(pa);
		EXPECT_NE(text.find("frozen:\t0\nowner_prog_type:\t1\nowner_jited:\t1\n"), std::string::npos) << text;
		close_fd(pa);
		close_fd(fd);
		// The charge goes back when the scheduled free runs, not at close, so the flush must come
		// before the comparison.
		flush_scheduled_work();
		EXPECT_EQ(atomic_long_read(&user->locked_vm), before);
	});
}

TEST(BpfSyscall, AccessModesAndFreeze)
{
	with_bpf([](bpf_call &c) {
		u64 v = 7;
		long ro = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 2, BPF_F_RDONLY);
		long wo = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 2, BPF_F_WRONLY);
		ASSERT_GE(ro, 0);
		ASSERT_GE(wo, 0);
		EXPECT_EQ(c.lookup(wo, 0, &v, 8), -EPERM);
		EXPECT_EQ(c.update(ro, 0, &v, 8), -EPERM);
		EXPECT_EQ(c.update(wo, 0, &v, 8), 0);
		EXPECT_EQ(c.lookup(ro, 0, &v, 8), 0);

		long fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			EXPECT_EQ(c.freeze(fd), -EPERM);
		}
		// The refused attempt above left the map unfrozen, so this one succeeds and the next is
		// -EBUSY. Freezing stops updates through the call, while lookups go on.
		EXPECT_EQ(c.freeze(fd), 0);
		EXPECT_EQ(c.freeze(fd), -EBUSY);
		EXPECT_EQ(c.update(fd, 0, &v, 8), -EPERM);
		EXPECT_EQ(c.lookup(fd, 0, &v, 8), 0);
		EXPECT_NE(fdinfo(fd).find("frozen:\t1\n"), std::string::npos);
		for (long f : {ro, wo, fd})
			close_fd(f);
	});
}

TEST(BpfSyscall, ArrayElements)
{
	with_bpf([](bpf_call &c) {
		long fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 12, 4);
		ASSERT_GE(fd, 0);
		char in[12] = "hello world", out[12] = {};
		EXPECT_EQ(c.update(fd, 3, in, 12), 0);
		EXPECT_EQ(c.lookup(fd, 3, out, 12), 0);
		EXPECT_EQ(memcmp(in, out, 12), 0);
		// The elements of an array exist from its creation, so BPF_NOEXIST cannot succeed, and
		// deletion is refused further down. Flags of 3 are BPF_NOEXIST and BPF_EXIST together.
		EXPECT_EQ(c.update(fd, 3, in, 12, BPF_NOEXIST), -EEXIST);
		EXPECT_EQ(c.update(fd, 3, in, 12, BPF_EXIST), 0);
		EXPECT_EQ(c.update(fd, 3, in, 12, 3), -EINVAL);
		// Index 4 is one past the end: an update answers -E2BIG, a lookup -ENOENT.
		EXPECT_EQ(c.update(fd, 4, in, 12), -E2BIG);
		EXPECT_EQ(c.lookup(fd, 4, out, 12), -ENOENT);
		u32 key = 1;
		EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, fd, &key, 4, nullptr, 0), -EINVAL);
		EXPECT_EQ(c.elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, &key, 4, out, 12), -ENOTSUPP);
		EXPECT_EQ(c.update(fd, 0, in, 12, BPF_F_LOCK), -EINVAL);
		EXPECT_EQ(c.lookup(fd, 0, out, 12, BPF_F_LOCK), -EINVAL);

		u32 next;
		// A null key starts the walk at 0, and the last index, 3, ends it. An index out of range,
		// such as 9, starts over at 0 instead of failing.
		EXPECT_EQ(c.next_key(fd, nullptr, &next), 0);
		EXPECT_EQ(next, 0u);
		key = 2;
		EXPECT_EQ(c.next_key(fd, &key, &next), 0);
		EXPECT_EQ(next, 3u);
		key = 3;
		EXPECT_EQ(c.next_key(fd, &key, &next), -ENOENT);
		key = 9;
		EXPECT_EQ(c.next_key(fd, &key, &next), 0);
		EXPECT_EQ(next, 0u);

		u64 imm;
		struct bpf_map *map = map_of(fd);
		EXPECT_EQ(map->ops->map_direct_value_addr(map, &imm, 0), -ENOTSUPP);
		close_fd(fd);

		fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 12, 1);
		map = map_of(fd);
		// imm receives the address of the value. Offsets are checked against its 12 bytes here,
		// but the reverse call accepts the 16 bytes that the element occupies: imm + 15 is inside,
		// imm + 16 is not.
		EXPECT_EQ(map->ops->map_direct_value_addr(map, &imm, 11), 0);
		EXPECT_EQ(map->ops->map_direct_value_addr(map, &imm, 12), -EINVAL);
		u32 off;
		EXPECT_EQ(map->ops->map_direct_value_meta(map, imm + 15, &off), 0);
		EXPECT_EQ(off, 15u);
		EXPECT_EQ(map->ops->map_direct_value_meta(map, imm + 16, &off), -ENOENT);
		close_fd(fd);
	});
}

TEST(BpfSyscall, SpinLockFixtureCopiesAroundTheLock)
{
	with_bpf([](bpf_call &c) {
		long fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 16, 1);
		struct bpf_map *map = map_of(fd);
		map->spin_lock_off = 4; // as type information would report it
		// Word 1 is the lock. If the all-ones value were copied there it would look like a held
		// lock, so updates must step over it.
		u32 in[4] = {1, 0xffffffff, 3, 4};
		EXPECT_EQ(c.update(fd, 0, in, 16), 0);
		u32 *stored = (u32 *)container_of(map, struct bpf_array, map)->value;
		EXPECT_EQ(stored[1], 0u);
		EXPECT_EQ(stored[2], 3u);
		stored[1] = 0; // free
		u32 out[4] = {9, 9, 9, 9};
		EXPECT_EQ(c.lookup(fd, 0, out, 16, BPF_F_LOCK), 0);
		EXPECT_EQ(out[0], 1u);
		EXPECT_EQ(out[1], 0u);
		EXPECT_EQ(out[3], 4u);
		// This update takes the lock inside the stored value, so the word must be 0 again
		// afterwards.
		EXPECT_EQ(c.update(fd, 0, in, 16, BPF_F_LOCK), 0);
		EXPECT_EQ(stored[1], 0u);
		map->spin_lock_off = -EINVAL;
		close_fd(fd);
	});
}

TEST(BpfSyscall, PercpuArrayRoundTrips)
{
	with_bpf([](bpf_call &c) {
		// Each CPU's 12 bytes round up to 16, so one element is 4 * 16 = 64 bytes in the user's
		// buffer. The sizes below depend on four CPUs.
		ASSERT_EQ(num_possible_cpus(), 4u);
		long fd = c.create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 12, 2);
		ASSERT_GE(fd, 0);
		u8 in[64], out[64];
		for (int i = 0; i < 64; i++)
			in[i] = (u8)(i + 1);
		EXPECT_EQ(c.update(fd, 1, in, 64), 0);
		memset(out, 0, sizeof(out));
		EXPECT_EQ(c.lookup(fd, 1, out, 64), 0);
		EXPECT_EQ(memcmp(in, out, 64), 0);
		struct bpf_map *map = map_of(fd);
		// A program-side update on CPU 2 writes CPU 2's slice only.
		u8 mine[12];
		memset(mine, 0xee, 12);
		u32 key = 1;
		unsigned int cpu = host_cpu_id;
		host_cpu_id = 2;
		preempt_disable();
		EXPECT_EQ(map->ops->map_update_elem(map, &key, mine, BPF_ANY), 0);
		preempt_enable();
		host_cpu_id = cpu;
		EXPECT_EQ(c.lookup(fd, 1, out, 64), 0);
		for (int i = 0; i < 64; i++) {
			// CPU 2's slice starts at 2 * 16 = 32 and the program's value is 12 bytes long, so
			// bytes 32 to 43 change and the padding at 44 to 47 stays.
			u8 want = (i >= 32 && i < 44) ? 0xee : in[i];
			EXPECT_EQ(out[i], want) << i;
		}
		close_fd(fd);
	});
}

TEST(BpfSyscall, UnprivilegedArrayMasksAndInlineLookup)
{
	with_bpf([](bpf_call &c) {
		long fd;
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 24, 5);
		}
		ASSERT_GE(fd, 0);
		struct bpf_map *map = map_of(fd);
		auto *array = container_of(map, struct bpf_array, map);
		EXPECT_TRUE(map->unpriv_array);
		// For a creator without the capability the storage is rounded up to a power of two, 5 to
		// 8, so an index masked with 7 lands inside it whatever its value. max_entries stays 5.
		EXPECT_EQ(array->index_mask, 7u);
		EXPECT_EQ(map->max_entries, 5u);
		// Index 5 has storage behind it but is outside the map's 5 entries. Index 4 is the last,
		// at 4 * 24 = 96.
		u32 key = 5;
		EXPECT_EQ(map->ops->map_lookup_elem(map, &key), nullptr);
		key = 4;
		EXPECT_EQ(map->ops->map_lookup_elem(map, &key), array->value + 96);
		struct bpf_insn insn[16];
		ASSERT_EQ(map->ops->map_gen_lookup(map, insn), 8u);
		// The mask comes before the scaling. As 24 is not a power of two, the index is multiplied
		// and not shifted.
		EXPECT_EQ(insn[3].code, BPF_ALU | BPF_AND | BPF_K);
		EXPECT_EQ(insn[3].imm, 7);
		EXPECT_EQ(insn[4].code, BPF_ALU64 | BPF_MUL | BPF_K);
		EXPECT_EQ(insn[4].imm, 24);
		close_fd(fd);

		// Storage for 8 values of 4096 bytes (9 pages with the header) against 5 (6 pages)
		// for a creator with CAP_SYS_ADMIN.
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 4096, 5);
		}
		EXPECT_EQ(map_of(fd)->memory.pages, 9u);
		close_fd(fd);
		fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 4096, 5);
		EXPECT_EQ(map_of(fd)->memory.pages, 6u);
		close_fd(fd);

		// Here 12 rounds up to 16, so a shift by 4 replaces the multiplication, and without the
		// mask seven instructions do. The jump at 2 skips three and lands on 6, the last, for an
		// index out of range.
		fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 12, 5);
		map = map_of(fd);
		ASSERT_EQ(map->ops->map_gen_lookup(map, insn), 7u);
		EXPECT_EQ(insn[2].code, BPF_JMP | BPF_JGE | BPF_K);
		EXPECT_EQ(insn[2].imm, 5);
		EXPECT_EQ(insn[2].off, 3);
		EXPECT_EQ(insn[3].code, BPF_ALU64 | BPF_LSH | BPF_K);
		EXPECT_EQ(insn[3].imm, 4);
		close_fd(fd);
	});
}

// The inline lookup as a program runs it: the key on the stack, the map in r1, the element's
// address or 0 in r0.
u64 run_inline_lookup(struct bpf_map *map, u32 key)
{
	struct bpf_insn buf[32];
	u32 n = 0;
	// The key lies at r10 - 8, and r2 is made to point at it. The cast to s32 keeps its 32 bits,
	// so 0xffffffff arrives whole.
	buf[n++] = BPF_ST_MEM(BPF_W, BPF_REG_10, -8, (s32)key);
	buf[n++] = BPF_MOV64_REG(BPF_REG_2, BPF_REG_10);
	buf[n++] = BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -8);
	struct bpf_insn ld[2] = {BPF_LD_IMM64(BPF_REG_1, (u64)(uintptr_t)map)};
	buf[n++] = ld[0];
	buf[n++] = ld[1];
	// The map writes its lookup right after the setup and returns the number of instructions, so n
	// goes on counting the whole program.
	n += map->ops->map_gen_lookup(map, buf + n);
	buf[n++] = BPF_EXIT_INSN();
	struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(n), 0);
	memcpy(p->insnsi, buf, n * sizeof(struct bpf_insn));
	p->len = n;
	bpf_test::interp in;
	u64 r0 = in.run(p, nullptr);
	EXPECT_EQ(in.error, nullptr);
	bpf_prog_free(p);
	return r0;
}

TEST(BpfSyscall, InlineLookupRunsAsTheLookup)
{
	with_bpf([](bpf_call &c) {
		for (bool unpriv : {true, false})
			for (u32 value_size : {24u, 12u}) {
				long fd;
				if (unpriv) {
					cred_test::without_capability no(CAP_SYS_ADMIN);
					fd = c.create(BPF_MAP_TYPE_ARRAY, 4, value_size, 5);
				} else {
					fd = c.create(BPF_MAP_TYPE_ARRAY, 4, value_size, 5);
				}
				struct bpf_map *map = map_of(fd);
				char *base = container_of(map, struct bpf_array, map)->value;
				u32 stride = value_size == 24 ? 24 : 16;
				for (u32 key : {0u, 4u})
					EXPECT_EQ(run_inline_lookup(map, key), (u64)(uintptr_t)(base + key * stride));
				// The mask alone would bring these into the storage: 5 stays 5, 8 becomes 0,
				// 0xffffffff becomes 7. They must be refused by the bounds check, and an unsigned
				// one, since the last would pass as -1.
				for (u32 key : {5u, 8u, 0xffffffffu})
					EXPECT_EQ(run_inline_lookup(map, key), 0u) << key;
				close_fd(fd);
			}
	});
}

TEST(BpfSyscall, DescriptorArraysAndMapsOfMaps)
{
	with_bpf([](bpf_call &c) {
		long pa = c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2);
		ASSERT_GE(pa, 0);
		u32 v = (u32)pa;
		// A slot takes no BPF_NOEXIST, even while it is empty. Index 2 is one past the two slots.
		EXPECT_EQ(c.update(pa, 0, &v, 4, BPF_NOEXIST), -EINVAL);
		EXPECT_EQ(c.update(pa, 2, &v, 4), -E2BIG);
		// No program exists yet: a map descriptor is another kind, a closed one nothing.
		EXPECT_EQ(c.update(pa, 0, &v, 4), -EINVAL);
		v = 999;
		EXPECT_EQ(c.update(pa, 0, &v, 4), -EBADF);
		u32 key = 0;
		EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, pa, &key, 4, nullptr, 0), -ENOENT);
		key = 2;
		EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, pa, &key, 4, nullptr, 0), -E2BIG);
		EXPECT_EQ(c.lookup(pa, 0, &v, 4), -ENOENT);

		EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, 2, 0, (u32)pa), -ENOTSUPP);
		// The model sets the shape an inner map must have. other differs from it only in having 4
		// entries instead of 3 and is refused; same matches and is stored.
		long model = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 3);
		long aom = c.create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, 2, 0, (u32)model);
		ASSERT_GE(aom, 0);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, 2, 0, (u32)aom), -EINVAL);
		long other = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 4);
		long same = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 3);
		v = (u32)other;
		EXPECT_EQ(c.update(aom, 0, &v, 4), -EINVAL);
		struct bpf_map *inner = map_of(same);
		v = (u32)same;
		EXPECT_EQ(c.update(aom, 1, &v, 4), 0);
		// One reference belongs to the descriptor and one to the slot, which does not count as a
		// user.
		EXPECT_EQ(atomic_read(&inner->refcnt), 2);
		EXPECT_EQ(atomic_read(&inner->usercnt), 1);
		u32 id = 0;
		// User space reads back the inner map's id, not the descriptor it stored, while the map's
		// own lookup returns the pointer.
		EXPECT_EQ(c.lookup(aom, 1, &id, 4), 0);
		EXPECT_EQ(id, inner->id);
		key = 1;
		EXPECT_EQ(map_of(aom)->ops->map_lookup_elem(map_of(aom), &key), inner);
		struct bpf_insn insn[16];
		EXPECT_EQ(map_of(aom)->ops->map_gen_lookup(map_of(aom), insn), 9u);

		// Closing the last descriptor of the outer map drops its hold on the inner one.
		close_fd(aom);
		// The slot is emptied by the scheduled free, so the inner count is read after the flush.
		flush_scheduled_work();
		EXPECT_EQ(atomic_read(&inner->refcnt), 1);
		for (long f : {pa, model, other, same})
			close_fd(f);
	});
}

// Four CPUs store and remove one inner map in one slot: the exchange releases every old
// pointer once, so the inner map's count ends where it started.
TEST(BpfSyscall, ConcurrentSlotUpdatesReleaseEachPointerOnce)
{
	with_bpf([](bpf_call &c) {
		long model = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 3);
		long aom = c.create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, 2, 0, (u32)model);
		long same = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 3);
		ASSERT_GE(aom, 0);
		struct bpf_map *outer = map_of(aom), *inner = map_of(same);
		struct file *outer_file = fget((unsigned int)aom);
		struct files_struct *files = current->files;
		atomic_inc(&files->count); // each CPU's fdget takes its own reference
		std::vector<std::thread> cpus;
		long stored[4] = {}, removed[4] = {};
		std::atomic<int> ready{0};
		for (unsigned int i = 0; i < 4; i++)
			cpus.emplace_back([&, i] {
				host_play_cpu(i);
				current->files = files;
				// All four start together, so that their exchanges overlap.
				ready++;
				while (ready.load() < 4)
					;
				u32 key = 1, ufd = (u32)same;
				for (int n = 0; n < 100000; n++) {
					rcu_read_lock();
					if (bpf_fd_array_map_update_elem(outer, outer_file, &key, &ufd, BPF_ANY) == 0)
						stored[i]++;
					// A delete counts only when it took a pointer out. Failing because another CPU
					// emptied the slot first is normal here.
					if (outer->ops->map_delete_elem(outer, &key) == 0)
						removed[i]++;
					rcu_read_unlock();
				}
			});
		for (auto &t : cpus)
			t.join();
		put_files_struct(files);
		u32 key = 1;
		// Takes out the pointer that the last store may have left in the slot, at most one.
		long left = outer->ops->map_delete_elem(outer, &key) == 0;
		long s_total = 0, r_total = 0;
		for (int i = 0; i < 4; i++) {
			s_total += stored[i];
			r_total += removed[i];
		}
		EXPECT_EQ(s_total, 400000);
		// Each stored pointer is released once: by a delete or by its replacement.
		EXPECT_LE(r_total + left, s_total);
		// Only the descriptor's reference may be left. A pointer released twice would give less
		// than 1, one never released more.
		EXPECT_EQ(atomic_read(&inner->refcnt), 1);
		fput(outer_file);
		for (long f : {model, aom, same})
			close_fd(f);
	});
}

// Two CPUs add to one value under its lock a million times each; between lock and unlock
// interrupts are off.
TEST(BpfHelpers, SpinLockSerialisesTwoCpus)
{
	struct {
		struct bpf_spin_lock lock;
		u32 pad;
		u64 count;
	} value = {};
	// A plain bool is enough, since it is written only under the lock and read after the joins.
	bool irqs_on_inside = false;
	std::vector<std::thread> cpus;
	for (unsigned int i = 1; i <= 2; i++)
		cpus.emplace_back([&, i] {
			host_play_cpu(i);
			for (int n = 0; n < 1000000; n++) {
				bpf_spin_lock((u64)(uintptr_t)&value.lock, 0, 0, 0, 0);
				if (!irqs_disabled())
					irqs_on_inside = true;
				// A plain addition: if both CPUs got in at once, some additions would be lost and
				// the total would fall below 2000000.
				value.count++;
				bpf_spin_unlock((u64)(uintptr_t)&value.lock, 0, 0, 0, 0);
			}
			EXPECT_FALSE(irqs_disabled());
		});
	for (auto &t : cpus)
		t.join();
	EXPECT_EQ(value.count, 2000000u);
	EXPECT_FALSE(irqs_on_inside);
	EXPECT_EQ(value.lock.val, 0u);
}

TEST(BpfHelpers, Strtol)
{
	// The flags hold the base, and 0 lets the prefix decide: "0x1f" is 31, "017" is 15. Base 11 is
	// not accepted, nor is the extra bit 0x20. ret counts the bytes used, with blanks, sign and
	// prefix: " -12ab" gives 1 + 1 + 2 = 4. The unsigned form refuses a minus sign.
	struct {
		const char *s;
		u64 flags;
		bool is_signed;
		long ret;
		long long value;
	} cases[] = {
		{" -12ab", 0, true, 4, -12},
		{"-1", 0, false, -EINVAL, 0},
		{"12", 11, true, -EINVAL, 0},
		{"12", 0x20 | 10, true, -EINVAL, 0},
		{"0x1f", 16, false, 4, 31},
		{"0x1f", 0, true, 4, 31},
		{"017", 0, true, 3, 15},
		{"-0", 10, true, 2, 0},
		{"-9223372036854775808", 10, true, 20, (long long)(1ULL << 63)},
		{"-9223372036854775809", 10, true, -ERANGE, 0},
		{"9223372036854775807", 10, true, 19, 9223372036854775807LL},
		{"9223372036854775808", 10, true, -ERANGE, 0},
		{"18446744073709551615", 10, false, 20, -1},
		{"18446744073709551616", 10, false, -ERANGE, 0},
		{"   ", 0, true, -EINVAL, 0},
		{"-", 0, true, -EINVAL, 0},
		{"x", 0, true, -EINVAL, 0},
	};
	for (auto &t : cases) {
		long long out = 0x5a5a;
		u64 (*fn)(u64, u64, u64, u64, u64) = t.is_signed ? bpf_strtol : bpf_strtoul;
		long r = (long)fn((u64)(uintptr_t)t.s, strlen(t.s), t.flags, (u64)(uintptr_t)&out, 0);
		EXPECT_EQ(r, t.ret) << t.s;
		if (r >= 0)
			EXPECT_EQ(out, t.value) << t.s;
	}
	// The length bounds the parse: "123" seen as two bytes.
	long long out = 0;
	EXPECT_EQ((long)bpf_strtol((u64)(uintptr_t)"123", 2, 10, (u64)(uintptr_t)&out, 0), 2);
	EXPECT_EQ(out, 12);
	EXPECT_EQ((long)bpf_strtol(0, 2, 10, (u64)(uintptr_t)&out, 0), -EINVAL);
}

TEST(BpfHelpers, CurrentTaskIdentity)
{
	// The name is changed in place on the running task, so its 16 bytes are saved here and put
	// back after the check.
	char saved[16];
	memcpy(saved, current->comm, 16);
	memset(current->comm, 0, 16);
	memcpy(current->comm, "kworker", 7);
	char buf[8];
	memset(buf, 0x7f, sizeof(buf));
	// Size 4 leaves room for three letters and the terminating zero. The 0x7f after them shows
	// that nothing is written past the size.
	EXPECT_EQ(bpf_get_current_comm((u64)(uintptr_t)buf, 4, 0, 0, 0), 0u);
	EXPECT_EQ(memcmp(buf, "kwo\0\x7f", 5), 0);
	memcpy(current->comm, saved, 16);

	pid_t pid = current->pid, tgid = current->tgid;
	// Two different numbers tell the halves of the result apart: tgid in the upper 32 bits, pid in
	// the lower.
	current->pid = 0x1234;
	current->tgid = 0x99;
	EXPECT_EQ(bpf_get_current_pid_tgid(0, 0, 0, 0, 0), 0x0000009900001234ULL);
	current->pid = pid;
	current->tgid = tgid;
}

} // namespace
