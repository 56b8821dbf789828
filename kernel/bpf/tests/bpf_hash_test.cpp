// Hash maps on the host through the bpf call and their operation tables: creation checks,
// the update flags, full tables with and without preallocation, the key walk, per-CPU
// values, the per-CPU free list and the LRU lists on their own, and four CPUs at once.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bpf_call.h"
#include "../bpf_lru_list.h"
#include "../percpu_freelist.h"

#include <ombri/rcupdate.h>
#include <ombri/signal_struct.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/resource.h>

#include <asm/host.h>

using namespace bpf_call_test;

extern "C" void *__htab_map_lookup_elem(struct bpf_map *map, void *key);

namespace {

constexpr u32 kHash = BPF_MAP_TYPE_HASH;
constexpr u32 kPercpuHash = BPF_MAP_TYPE_PERCPU_HASH;
constexpr u32 kLru = BPF_MAP_TYPE_LRU_HASH;
constexpr u32 kLruPercpu = BPF_MAP_TYPE_LRU_PERCPU_HASH;

long upd(bpf_call &c, long fd, u32 key, u64 value, u64 flags = 0) { return c.update(fd, key, &value, 8, flags); }

long get(bpf_call &c, long fd, u32 key, u64 *value) { return c.lookup(fd, key, value, 8); }

long del(bpf_call &c, long fd, u32 key) { return c.elem(BPF_MAP_DELETE_ELEM, fd, &key, 4, nullptr, 0); }

// Every key of the map, by the key walk from no key; fails the test on a repeated key.
std::vector<u32> walk(bpf_call &c, long fd)
{
	std::vector<u32> keys;
	std::set<u32> seen;
	u32 next;
	long r = c.next_key(fd, nullptr, &next);
	while (r == 0) {
		EXPECT_TRUE(seen.insert(next).second) << "key " << next << " twice";
		keys.push_back(next);
		u32 key = next;
		r = c.next_key(fd, &key, &next);
	}
	EXPECT_EQ(r, -ENOENT);
	return keys;
}

// A value as one CPU's program writes it, on that CPU.
long update_on_cpu(struct bpf_map *map, unsigned int cpu, u32 key, u64 value, u64 flags = BPF_ANY)
{
	unsigned int saved = host_cpu_id;
	host_cpu_id = cpu;
	preempt_disable();
	rcu_read_lock();
	u64 buf[2] = {value, 0}; // room for a 12-byte value
	long r = map->ops->map_update_elem(map, &key, buf, flags);
	rcu_read_unlock();
	preempt_enable();
	host_cpu_id = saved;
	return r;
}

TEST(BpfHash, CreationChecks)
{
	with_bpf([](bpf_call &c) {
		struct {
			u32 type, key, value, entries, flags;
			long want; // 0: created
			bool unprivileged;
		} cases[] = {
			{kLru, 4, 8, 4, 0, -EPERM, true},
			{kLruPercpu, 4, 8, 4, 0, -EPERM, true},
			{kHash, 4, 8, 4, 0, 0, true},
			{kHash, 4, 8, 4, BPF_F_ZERO_SEED, -EPERM, true},
			{kHash, 4, 8, 4, BPF_F_ZERO_SEED, 0, false},
			{kLru, 4, 8, 4, BPF_F_NO_PREALLOC, -ENOTSUPP, false},
			{kHash, 513, 8, 4, 0, -E2BIG, false},
			{kHash, 512, 8, 4, 0, 0, false},
			{kHash, 4, 4193744, 1, BPF_F_NO_PREALLOC, -E2BIG, false},
			{kHash, 4, 4193743, 1, BPF_F_NO_PREALLOC, 0, false},
			{kHash, 4, 8, 4, BPF_F_NO_COMMON_LRU, -EINVAL, false},
			{kPercpuHash, 4, 8, 4, BPF_F_NO_COMMON_LRU, -EINVAL, false},
			{kLru, 4, 8, 4, BPF_F_NO_COMMON_LRU, 0, false},
			{kPercpuHash, 4, 8, 4, BPF_F_NUMA_NODE, -EINVAL, false},
			{kLru, 4, 8, 4, BPF_F_NO_COMMON_LRU | BPF_F_NUMA_NODE, -EINVAL, false},
			{kHash, 4, 8, 4, BPF_F_NUMA_NODE, 0, false},
			{kHash, 4, 8, 4, BPF_F_STACK_BUILD_ID, -EINVAL, false},
			{kHash, 4, 8, 4, 0x200, -EINVAL, false},
			{kHash, 4, 8, 4, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL, false},
			{kHash, 0, 8, 4, 0, -EINVAL, false},
			{kHash, 4, 0, 4, 0, -EINVAL, false},
			{kHash, 4, 8, 0, 0, -EINVAL, false},
			{BPF_MAP_TYPE_HASH_OF_MAPS, 4, 8, 4, 0, -EINVAL, false},
		};
		for (auto &t : cases) {
			// The map's file holds the creator's credentials: it goes while they exist.
			auto check = [&] {
				long fd = c.create(t.type, t.key, t.value, t.entries, t.flags);
				if (t.want)
					EXPECT_EQ(fd, t.want) << t.type << " " << t.key << " " << t.value << " " << t.flags;
				else
					EXPECT_GE(fd, 0) << t.type << " " << t.key << " " << t.value << " " << t.flags;
				if (fd >= 0)
					close_fd(fd);
				rcu_barrier();
			};
			if (t.unprivileged) {
				cred_test::without_capability no(CAP_SYS_ADMIN);
				check();
			} else {
				check();
			}
		}

		// With every CPU owning a share, 10 entries become 12 on 4 possible CPUs.
		ASSERT_EQ(num_possible_cpus(), 4u);
		long fd = c.create(kLruPercpu, 4, 8, 10, BPF_F_NO_COMMON_LRU);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(map_of(fd)->max_entries, 12u);
		// Three elements for each CPU's updates.
		for (u32 k = 0; k < 12; k++)
			EXPECT_EQ(update_on_cpu(map_of(fd), k % 4, k, k, BPF_NOEXIST), 0) << k;
		EXPECT_EQ(walk(c, fd).size(), 12u);
		close_fd(fd);
		fd = c.create(kLruPercpu, 4, 8, 12, BPF_F_NO_COMMON_LRU);
		EXPECT_EQ(map_of(fd)->max_entries, 12u);
		close_fd(fd);
		// Past the largest multiple the count rounds down instead.
		fd = c.create(kLruPercpu, 4, 8, 0xfffffffe, BPF_F_NO_COMMON_LRU | BPF_F_NO_PREALLOC);
		EXPECT_EQ(fd, -ENOTSUPP);
	});
}

TEST(BpfHash, FullTablesAndFlags)
{
	with_bpf([](bpf_call &c) {
		for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC}) {
			long fd = c.create(kHash, 4, 8, 4, flags);
			ASSERT_GE(fd, 0);
			for (u32 k = 1; k <= 4; k++)
				EXPECT_EQ(upd(c, fd, k, k * 10), 0) << flags;
			EXPECT_EQ(upd(c, fd, 5, 50), -E2BIG) << flags;
			// Replacing a key of a full table needs no free element.
			for (int round = 0; round < 10; round++)
				EXPECT_EQ(upd(c, fd, 2, 200 + round), 0) << flags;
			u64 v = 0;
			EXPECT_EQ(get(c, fd, 2, &v), 0);
			EXPECT_EQ(v, 209u);
			EXPECT_EQ(get(c, fd, 5, &v), -ENOENT);
			EXPECT_EQ(upd(c, fd, 3, 1, BPF_NOEXIST), -EEXIST);
			EXPECT_EQ(upd(c, fd, 3, 1, BPF_EXIST), 0);
			EXPECT_EQ(del(c, fd, 4), 0);
			EXPECT_EQ(del(c, fd, 4), -ENOENT);
			EXPECT_EQ(upd(c, fd, 4, 1, BPF_EXIST), -ENOENT);
			EXPECT_EQ(upd(c, fd, 4, 1, 3), -EINVAL);
			EXPECT_EQ(upd(c, fd, 4, 1, BPF_F_LOCK), -EINVAL);
			EXPECT_EQ(upd(c, fd, 4, 44, BPF_NOEXIST), 0);
			EXPECT_EQ(get(c, fd, 4, &v), 0);
			EXPECT_EQ(v, 44u);
			EXPECT_EQ(get(c, fd, 1, &v), 0);
			EXPECT_EQ(v, 10u);

			// The walk: each key once; from an absent key the first key; after the last none.
			std::vector<u32> keys = walk(c, fd);
			EXPECT_EQ(std::set<u32>(keys.begin(), keys.end()), (std::set<u32>{1, 2, 3, 4}));
			u32 absent = 77, next = 0;
			EXPECT_EQ(c.next_key(fd, &absent, &next), 0);
			EXPECT_EQ(next, keys[0]);
			u32 last = keys.back();
			EXPECT_EQ(c.next_key(fd, &last, &next), -ENOENT);
			// Lookup-and-delete pops only keyless maps.
			EXPECT_EQ(c.elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, &last, 4, &v, 8), -ENOTSUPP);
			close_fd(fd);
		}
	});
}

TEST(BpfHash, KeysOfManySizesAndLongChains)
{
	with_bpf([](bpf_call &c) {
		// One bucket per power of two: 3 entries share 4 buckets, keys of odd sizes.
		for (u32 key_size : {1u, 3u, 12u, 13u, 512u})
			for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC, (u32)BPF_F_ZERO_SEED}) {
				long fd = c.create(kHash, key_size, 16, 3, flags);
				ASSERT_GE(fd, 0);
				std::vector<u8> key(key_size);
				u8 value[16], out[16];
				for (u8 k = 0; k < 3; k++) {
					memset(key.data(), 0, key_size);
					key[key_size - 1] = k;
					memset(value, k + 1, sizeof(value));
					EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, fd, key.data(), key_size, value, 16), 0);
				}
				for (u8 k = 0; k < 4; k++) {
					memset(key.data(), 0, key_size);
					key[key_size - 1] = k;
					long r = c.elem(BPF_MAP_LOOKUP_ELEM, fd, key.data(), key_size, out, 16);
					if (k == 3) {
						EXPECT_EQ(r, -ENOENT);
						continue;
					}
					ASSERT_EQ(r, 0) << key_size << " " << flags;
					EXPECT_EQ(out[0], k + 1);
					EXPECT_EQ(out[15], k + 1);
				}
				close_fd(fd);
			}
	});
}

TEST(BpfHash, PercpuValues)
{
	with_bpf([](bpf_call &c) {
		ASSERT_EQ(num_possible_cpus(), 4u);
		for (u32 type : {kPercpuHash, kLruPercpu})
			for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC, (u32)BPF_F_NO_COMMON_LRU}) {
				if ((type == kLruPercpu) == (flags == BPF_F_NO_PREALLOC) ||
				    (type == kPercpuHash && flags == BPF_F_NO_COMMON_LRU))
					continue;
				// One element: the new key takes the element the first key had, whose
				// copies on the other CPUs must not show through.
				u32 entries = type == kLruPercpu && flags ? 4 : 1;
				long fd = c.create(type, 4, 12, entries, flags);
				ASSERT_GE(fd, 0) << type << " " << flags;
				u8 all[64], out[64];
				memset(all, 0xaa, sizeof(all));
				EXPECT_EQ(c.update(fd, 1, all, 64), 0);
				EXPECT_EQ(c.lookup(fd, 1, out, 64), 0);
				EXPECT_EQ(memcmp(all, out, 64), 0);
				EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, fd, (u32[]){1}, 4, nullptr, 0), 0);
				struct bpf_map *map = map_of(fd);
				u64 mine = 0x1122334455667788ULL;
				ASSERT_EQ(update_on_cpu(map, 1, 2, mine), 0) << type << " " << flags;
				memset(out, 0x55, sizeof(out));
				ASSERT_EQ(c.lookup(fd, 2, out, 64), 0);
				u8 want[64] = {};
				memcpy(want + 16, &mine, 8);
				if (flags != BPF_F_NO_PREALLOC)
					EXPECT_EQ(memcmp(want, out, 64), 0) << type << " " << flags;
				else
					EXPECT_EQ(memcmp(want + 16, out + 16, 8), 0);
				// An update of a present key on CPU 3 leaves CPU 1's copy.
				ASSERT_EQ(update_on_cpu(map, 3, 2, 7, BPF_EXIST), 0);
				ASSERT_EQ(c.lookup(fd, 2, out, 64), 0);
				EXPECT_EQ(memcmp(want + 16, out + 16, 8), 0);
				EXPECT_EQ(out[48], 7);
				close_fd(fd);
			}
	});
}

TEST(BpfHash, HashOfMaps)
{
	with_bpf([](bpf_call &c) {
		long model = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 3);
		long inner = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 3);
		long other = c.create(BPF_MAP_TYPE_ARRAY, 4, 16, 3);
		ASSERT_GE(other, 0);
		for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC}) {
			long hom = c.create(BPF_MAP_TYPE_HASH_OF_MAPS, 4, 4, 2, flags, (u32)model);
			ASSERT_GE(hom, 0);
			struct bpf_map *in = map_of(inner);
			u32 ufd = (u32)inner, id = 0;
			EXPECT_EQ(c.update(hom, 7, &ufd, 4), 0);
			EXPECT_EQ(c.update(hom, 7, &ufd, 4), 0);
			EXPECT_EQ(atomic_read(&in->refcnt), 2);
			ufd = (u32)other;
			EXPECT_EQ(c.update(hom, 8, &ufd, 4), -EINVAL);
			EXPECT_EQ(c.lookup(hom, 7, &id, 4), 0);
			EXPECT_EQ(id, in->id);
			struct bpf_map *outer = map_of(hom);
			u32 key = 7;
			rcu_read_lock();
			EXPECT_EQ(outer->ops->map_lookup_elem(outer, &key), in);
			rcu_read_unlock();
			EXPECT_EQ(del(c, hom, 7), 0);
			flush_scheduled_work();
			EXPECT_EQ(atomic_read(&in->refcnt), 1);
			ufd = (u32)inner;
			EXPECT_EQ(c.update(hom, 9, &ufd, 4), 0);
			close_fd(hom);
			flush_scheduled_work();
			EXPECT_EQ(atomic_read(&in->refcnt), 1) << flags;
		}
		for (long f : {model, inner, other})
			close_fd(f);
	});
}

// The free list alone, on nodes of a plain array.
struct freelist_fixture {
	struct node {
		u64 pad;
		struct elem_free_node fnode;
	} nodes[10];
	struct elem_free_list list;

	freelist_fixture()
	{
		EXPECT_EQ(elem_free_list_init(&list), 0);
		elem_free_list_populate(&list, &nodes[0].fnode, sizeof(struct node), 10);
	}
	~freelist_fixture() { elem_free_list_destroy(&list); }
	int index(struct elem_free_node *n) { return n ? (int)(container_of(n, struct node, fnode) - nodes) : -1; }
	int pop_on(unsigned int cpu)
	{
		unsigned int saved = host_cpu_id;
		host_cpu_id = cpu;
		int i = index(elem_free_list_pop_irqsave(&list));
		host_cpu_id = saved;
		return i;
	}
	void push_on(unsigned int cpu, int i)
	{
		unsigned int saved = host_cpu_id;
		host_cpu_id = cpu;
		elem_free_list_push_irqsave(&list, &nodes[i].fnode);
		host_cpu_id = saved;
	}
};

TEST(BpfFreeList, DealsAndSteals)
{
	ASSERT_EQ(num_possible_cpus(), 4u);
	freelist_fixture f;
	// 10 on 4 CPUs: 3, 3, 3 and 1, each CPU's last pushed on top.
	int dealt[4][3] = {{2, 1, 0}, {5, 4, 3}, {8, 7, 6}, {9, -1, -1}};
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		auto *head = per_cpu_ptr(f.list.freelist, cpu);
		int n = 0;
		for (struct elem_free_node *p = head->first; p; p = p->next, n++)
			EXPECT_EQ(f.index(p), dealt[cpu][n]) << cpu;
		EXPECT_EQ(n, cpu == 3 ? 1 : 3) << cpu;
	}
	// CPU 3 has one, then takes from CPU 0 (past the last CPU).
	EXPECT_EQ(f.pop_on(3), 9);
	EXPECT_EQ(f.pop_on(3), 2);
	// CPU 1 empties its own list, then takes from CPU 2.
	EXPECT_EQ(f.pop_on(1), 5);
	EXPECT_EQ(f.pop_on(1), 4);
	EXPECT_EQ(f.pop_on(1), 3);
	EXPECT_EQ(f.pop_on(1), 8);
	// A node pushed on CPU 3 comes back first there, and can be popped anywhere.
	f.push_on(3, 5);
	EXPECT_EQ(f.pop_on(3), 5);
	int rest = 0;
	while (f.pop_on(2) >= 0)
		rest++;
	EXPECT_EQ(rest, 4); // 7, 6, then 1, 0 from CPU 0
	EXPECT_EQ(f.pop_on(0), -1);
	EXPECT_EQ(f.pop_on(3), -1);

	// A preallocated table reports the empty free list as a full map.
	with_bpf([](bpf_call &c) {
		long fd = c.create(kHash, 4, 8, 10);
		struct bpf_map *map = map_of(fd);
		for (u32 k = 0; k < 10; k++)
			EXPECT_EQ(update_on_cpu(map, k % 4, k, k), 0) << k;
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			EXPECT_EQ(update_on_cpu(map, cpu, 100 + cpu, 1), -E2BIG) << cpu;
		close_fd(fd);
	});
}

// The LRU lists alone: 8 nodes of a plain array, evicted at will.
struct lru_fixture {
	struct node {
		struct map_lru_node lru;
		u32 hash;
		bool in_map;
	} nodes[8];
	struct map_lru lru;
	int evictions = 0;

	static bool evict(void *arg, struct map_lru_node *n)
	{
		auto *f = (lru_fixture *)arg;
		auto *nd = container_of(n, struct node, lru);
		if (!nd->in_map)
			return false;
		nd->in_map = false;
		f->evictions++;
		return true;
	}
	explicit lru_fixture(bool percpu, u32 count = 8)
	{
		memset(nodes, 0, sizeof(nodes));
		EXPECT_EQ(map_lru_init(&lru, percpu, __builtin_offsetof(struct node, hash), evict, this), 0);
		map_lru_populate(&lru, nodes, 0, sizeof(struct node), count);
	}
	~lru_fixture() { map_lru_destroy(&lru); }
	int index(struct map_lru_node *n) { return n ? (int)(container_of(n, struct node, lru) - nodes) : -1; }
	int pop_on(unsigned int cpu, u32 hash)
	{
		unsigned int saved = host_cpu_id;
		host_cpu_id = cpu;
		int i = index(map_lru_pop_free(&lru, hash));
		host_cpu_id = saved;
		if (i >= 0)
			nodes[i].in_map = true;
		return i;
	}
	void push_on(unsigned int cpu, int i)
	{
		unsigned int saved = host_cpu_id;
		host_cpu_id = cpu;
		nodes[i].in_map = false;
		map_lru_push_free(&lru, &nodes[i].lru);
		host_cpu_id = saved;
	}
};

size_t list_len(struct list_head *h)
{
	size_t n = 0;
	for (struct list_head *p = h->next; p != h; p = p->next)
		n++;
	return n;
}

TEST(BpfLru, PercpuModeDealsAndStaysOnItsCpu)
{
	lru_fixture f(true);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		struct map_lru_list *l = per_cpu_ptr(f.lru.percpu_lru, cpu);
		EXPECT_EQ(list_len(&l->lists[MAP_LRU_LIST_FREE]), 2u) << cpu;
		for (int i = 0; i < 2; i++)
			EXPECT_EQ(f.nodes[cpu * 2 + i].lru.cpu, cpu);
	}
	// CPU 2's two nodes, then its own least recently used one again; never another CPU's.
	int a = f.pop_on(2, 0x10), b = f.pop_on(2, 0x20);
	EXPECT_EQ(std::set<int>({a, b}), (std::set<int>{4, 5}));
	EXPECT_EQ(f.nodes[a].hash, 0x10u);
	// The empty free list shrinks by up to 4 unreferenced nodes: both go.
	int c = f.pop_on(2, 0x30);
	EXPECT_TRUE(c == 4 || c == 5) << c;
	EXPECT_EQ(f.evictions, 2);
	EXPECT_EQ(f.nodes[c].hash, 0x30u);
	EXPECT_EQ(list_len(&per_cpu_ptr(f.lru.percpu_lru, 2)->lists[MAP_LRU_LIST_FREE]), 1u);
	// Pushed from CPU 0, a node goes back to its own CPU's free list.
	f.push_on(0, c);
	EXPECT_EQ(list_len(&per_cpu_ptr(f.lru.percpu_lru, 2)->lists[MAP_LRU_LIST_FREE]), 2u);
	EXPECT_EQ(list_len(&per_cpu_ptr(f.lru.percpu_lru, 0)->lists[MAP_LRU_LIST_FREE]), 2u);
}

TEST(BpfLru, CommonModePendingStealsAndDoubleFree)
{
	lru_fixture f(false);
	EXPECT_EQ(list_len(&f.lru.common_lru.lists[MAP_LRU_LIST_FREE]), 8u);
	// CPU 1's first pop takes all 8 into its cache and hands out one.
	int a = f.pop_on(1, 1);
	ASSERT_GE(a, 0);
	EXPECT_EQ(f.nodes[a].lru.type, MAP_LRU_LOCAL_LIST_PENDING);
	EXPECT_EQ(f.nodes[a].lru.cpu, 1);
	struct map_lru_local_list *l1 = per_cpu_ptr(f.lru.local_list, 1);
	EXPECT_EQ(list_len(&l1->lists[0]), 7u);
	// Pushed back from CPU 2 while still pending on CPU 1: CPU 1's local free list again.
	f.push_on(2, a);
	EXPECT_EQ(f.nodes[a].lru.type, MAP_LRU_LOCAL_LIST_FREE);
	EXPECT_EQ(list_len(&l1->lists[0]), 8u);
	EXPECT_EQ(list_len(&f.lru.common_lru.lists[MAP_LRU_LIST_FREE]), 0u);

	// A free node pushed again: one warning, and nothing moves.
	std::string log = vfs_test::captured([&] {
		map_lru_push_free(&f.lru, &f.nodes[a].lru);
		map_lru_push_free(&f.lru, &f.nodes[a].lru);
	});
	EXPECT_EQ(vfs_test::count_of(log, "WARNING: CPU:"), 1u) << log;
	EXPECT_EQ(list_len(&l1->lists[0]), 8u);
	EXPECT_EQ(f.nodes[a].lru.type, MAP_LRU_LOCAL_LIST_FREE);

	// CPU 3 finds nothing shared and steals from CPU 1's cache: its own (CPU 3) and CPU 0's
	// are empty, and the next theft starts at CPU 2.
	int s3 = f.pop_on(3, 33);
	ASSERT_GE(s3, 0);
	EXPECT_EQ(f.nodes[s3].lru.cpu, 3);
	EXPECT_EQ(f.nodes[s3].hash, 33u);
	EXPECT_EQ(per_cpu_ptr(f.lru.local_list, 3)->steal_cursor, 2);
	EXPECT_EQ(list_len(&l1->lists[0]), 7u);
	for (int i = 0; i < 7; i++)
		ASSERT_GE(f.pop_on(1, 10 + i), 0) << i;
	EXPECT_EQ(f.evictions, 0);
	// Everything in use and referenced: a pop still succeeds, by evicting one.
	for (auto &n : f.nodes)
		n.lru.ref = 1;
	int e = f.pop_on(2, 999);
	EXPECT_GE(e, 0);
	EXPECT_EQ(f.evictions, 1);
	EXPECT_EQ(f.nodes[e].hash, 999u);
	EXPECT_EQ(f.nodes[e].lru.cpu, 2);
}

TEST(BpfLru, HashEvictsAndSurvivesReferences)
{
	with_bpf([](bpf_call &c) {
		for (u32 flags : {0u, (u32)BPF_F_NO_COMMON_LRU}) {
			long fd = c.create(kLru, 4, 8, flags ? 4 : 1, flags);
			ASSERT_GE(fd, 0);
			EXPECT_EQ(upd(c, fd, 1, 11), 0);
			EXPECT_EQ(upd(c, fd, 2, 22), 0);
			// The per-CPU mode gives each CPU one of the 4: the second key takes CPU 0's.
			u64 v = 0;
			EXPECT_EQ(get(c, fd, 1, &v), -ENOENT) << flags;
			EXPECT_EQ(get(c, fd, 2, &v), 0);
			EXPECT_EQ(v, 22u);
			close_fd(fd);
		}
		// A full table whose every element was just looked up still takes a new key.
		long fd = c.create(kLru, 4, 8, 256);
		struct bpf_map *map = map_of(fd);
		for (u32 k = 0; k < 256; k++)
			ASSERT_EQ(upd(c, fd, k, k), 0);
		for (u32 k = 256; k < 1024; k++) {
			ASSERT_EQ(update_on_cpu(map, 1 + k % 3, k, k), 0) << k;
			rcu_read_lock();
			for (u32 j = k - 255; j <= k; j++)
				map->ops->map_lookup_elem(map, &j);
			rcu_read_unlock();
		}
		std::vector<u32> keys = walk(c, fd);
		EXPECT_LE(keys.size(), 256u);
		EXPECT_NE(std::find(keys.begin(), keys.end(), 1023u), keys.end());
		// The system-call lookup leaves the reference bit alone; the program lookup sets it.
		u32 key = walk(c, fd)[0];
		auto *elem = (u8 *)__htab_map_lookup_elem(map, &key);
		ASSERT_NE(elem, nullptr);
		elem[35] = 0;
		u64 v;
		EXPECT_EQ(get(c, fd, key, &v), 0);
		EXPECT_EQ(elem[35], 0);
		rcu_read_lock();
		EXPECT_EQ(map->ops->map_lookup_elem(map, &key), elem + 48 + 8);
		rcu_read_unlock();
		EXPECT_EQ(elem[35], 1);
		close_fd(fd);
	});
}

} // namespace

namespace {

// One CPU's share of the race: its own keys, so that a plain model says what the map must
// hold, while the buckets and the preallocated elements are shared with the other CPUs.
struct cpu_run {
	std::map<u64, u64> model;
	long bad_lookups = 0, walks = 0, unfinished_walks = 0;
	u64 seq = 0;
	std::string first_error;
};

constexpr u32 kRaceKeysPerCpu = 16;
constexpr long kRaceOps = 1000000;

void race_on_cpu(struct bpf_map *map, unsigned int cpu, cpu_run &run, long from, long to)
{
	std::mt19937_64 rng(1000 + cpu + 7 * from);
	u64 &seq = run.seq;
	for (long n = from; n < to; n++) {
		u64 key = (u64)cpu << 32 | (rng() % kRaceKeysPerCpu);
		u32 op = (u32)(rng() % 3);
		preempt_disable();
		rcu_read_lock();
		if (op == 0) {
			u64 value[2] = {key, ++seq};
			long r = map->ops->map_update_elem(map, &key, value, BPF_ANY);
			if (r == 0)
				run.model[key] = seq;
			else if (run.first_error.empty())
				run.first_error = "update " + std::to_string(r) + " after " + std::to_string(n);
		} else if (op == 1) {
			long r = map->ops->map_delete_elem(map, &key);
			bool had = run.model.erase(key);
			if ((r == 0) != had && run.first_error.empty())
				run.first_error = "delete " + std::to_string(r) + " for a key the model " + (had ? "has" : "lacks");
		} else {
			auto *value = (u64 *)map->ops->map_lookup_elem(map, &key);
			auto it = run.model.find(key);
			// Never another key's element, and exactly what this CPU stored last.
			if (value ? (value[0] != key || it == run.model.end() || value[1] != it->second) : it != run.model.end())
				run.bad_lookups++;
		}
		rcu_read_unlock();
		preempt_enable();
		if (n % 50000 == 0) {
			// A walk while the other CPUs change the buckets under it.
			u64 k, next;
			rcu_read_lock();
			long r = map->ops->map_get_next_key(map, nullptr, &next);
			long steps = 0;
			while (r == 0 && ++steps < 1000000) {
				k = next;
				r = map->ops->map_get_next_key(map, &k, &next);
			}
			rcu_read_unlock();
			run.walks++;
			if (r != -ENOENT)
				run.unfinished_walks++;
		}
	}
}

TEST(BpfHashRace, FourCpusAgainstAModel)
{
	with_bpf([](bpf_call &c) {
		struct user_struct *user = current_user();
		long before = atomic_long_read(&user->locked_vm);
		struct {
			u32 type, flags, entries;
		} maps[] = {{kHash, 0, 4 * kRaceKeysPerCpu}, {kHash, BPF_F_NO_PREALLOC, 4 * kRaceKeysPerCpu}, {kLru, 0, 16384}};
		for (auto &m : maps) {
			long fd = c.create(m.type, 8, 16, m.entries, m.flags);
			ASSERT_GE(fd, 0);
			struct bpf_map *map = map_of(fd);
			cpu_run runs[4];
			// In rounds, between which the grace periods end and deferred frees run.
			constexpr long kRound = 50000;
			for (long from = 0; from < kRaceOps; from += kRound) {
				std::vector<std::thread> cpus;
				for (unsigned int i = 0; i < 4; i++)
					cpus.emplace_back([&, i] {
						host_play_cpu(i);
						race_on_cpu(map, i, runs[i], from, from + kRound);
					});
				for (auto &t : cpus)
					t.join();
				rcu_barrier();
			}
			std::map<u64, u64> all;
			for (auto &r : runs) {
				EXPECT_EQ(r.first_error, "") << m.type << " " << m.flags;
				EXPECT_EQ(r.bad_lookups, 0) << m.type << " " << m.flags;
				EXPECT_EQ(r.unfinished_walks, 0) << m.type << " " << m.flags;
				EXPECT_EQ(r.walks, kRaceOps / 50000);
				all.insert(r.model.begin(), r.model.end());
			}
			// The map holds what the replay of each CPU's operations holds.
			std::map<u64, u64> held;
			u64 k, next;
			rcu_read_lock();
			for (long r = map->ops->map_get_next_key(map, nullptr, &next); r == 0;
			     r = map->ops->map_get_next_key(map, &k, &next)) {
				k = next;
				auto *value = (u64 *)map->ops->map_lookup_elem(map, &k);
				EXPECT_TRUE(held.emplace(k, value ? value[1] : 0).second);
			}
			rcu_read_unlock();
			EXPECT_EQ(held.size(), all.size()) << m.type << " " << m.flags;
			EXPECT_TRUE(held == all) << m.type << " " << m.flags;
			close_fd(fd);
			flush_scheduled_work();
			// Every charged page comes back; the leak checker sees the elements at exit.
			EXPECT_EQ(atomic_long_read(&user->locked_vm), before) << m.type << " " << m.flags;
		}
	});
}

} // namespace
