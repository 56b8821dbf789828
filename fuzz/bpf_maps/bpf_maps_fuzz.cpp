// The keyed and keyless maps under a stream of element operations: an input picks a map type
// with its attributes, then updates with flags, deletes, lookups, key walks, pushes and pops,
// each run on the map and on a plain model of it. Results and contents agree with the model
// (an LRU hash may have evicted what the model still holds, never more than that), a walk of
// the unchanged map visits every key once, and freeing the map gives back every object and
// every charged page.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "../../fs/tests/event_files_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "fuzz_kernel.h"

#include <asm/host.h>
#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/signal_struct.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/resource.h>

extern "C" long sys_bpf(int, union bpf_attr *, unsigned int);
extern "C" long sys_close(unsigned int);
extern "C" void *__htab_map_lookup_elem(struct bpf_map *map, void *key);

namespace {

enum kind { HASH, PERCPU_HASH, LRU_HASH, LRU_PERCPU_HASH, LPM, QUEUE, STACK, NR_KINDS };
constexpr u32 kTypes[NR_KINDS] = {BPF_MAP_TYPE_HASH,      BPF_MAP_TYPE_PERCPU_HASH, BPF_MAP_TYPE_LRU_HASH,
				  BPF_MAP_TYPE_LRU_PERCPU_HASH, BPF_MAP_TYPE_LPM_TRIE,    BPF_MAP_TYPE_QUEUE,
				  BPF_MAP_TYPE_STACK};

using bytes = std::vector<u8>;

struct input {
	const uint8_t *data;
	size_t size, at = 0;
	u8 next() { return at < size ? data[at++] : 0; }
	bool more() const { return at < size; }
};

// The longest stored prefix that contains the key, by brute force.
const bytes *lpm_model_match(const std::map<bytes, bytes> &stored, const bytes &key, u32 data_bytes)
{
	const bytes *best = nullptr;
	u32 best_len = 0;
	u32 key_len = *(const u32 *)key.data();
	for (auto &[prefix, value] : stored) {
		u32 plen = *(const u32 *)prefix.data();
		if (plen > key_len || (best && plen <= best_len))
			continue;
		bool match = true;
		for (u32 bit = 0; bit < plen && match; bit++) {
			u32 byte = 4 + bit / 8, shift = 7 - bit % 8;
			match = ((prefix[byte] ^ key[byte]) >> shift & 1) == 0;
		}
		if (match) {
			best = &value;
			best_len = plen;
		}
	}
	(void)data_bytes;
	return best;
}

// A key of the trie: a length up to the data's bits, the bits past it cleared.
bytes lpm_key(input &in, u32 data_bytes)
{
	bytes k(4 + data_bytes);
	u32 plen = in.next() % (data_bytes * 8 + 2); // one past the maximum too
	memcpy(k.data(), &plen, 4);
	for (u32 i = 0; i < data_bytes; i++)
		k[4 + i] = in.next() & 0xc3;
	return k;
}

void canonical(bytes &k, u32 data_bytes)
{
	u32 plen = *(u32 *)k.data();
	for (u32 i = 0; i < data_bytes; i++) {
		u32 keep = plen > i * 8 ? min(8u, plen - i * 8) : 0;
		k[4 + i] &= (u8)(0xff00 >> keep);
	}
}

struct bpf_map *map_of(long fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	FUZZ_CHECK(!IS_ERR(map));
	fdput(f);
	return map;
}

void run(const uint8_t *data, size_t size, cred_test::user_memory &um, bool warm = false)
{
	input in{data, size};
	kind k = (kind)(in.next() % NR_KINDS);
	u8 fl = in.next();
	u32 key_size = 1 + in.next() % 12, value_size = 1 + in.next() % 24, entries = 1 + in.next() % 24;
	u32 flags = 0;
	if (k == HASH || k == PERCPU_HASH)
		flags |= (fl & 1) ? BPF_F_NO_PREALLOC : 0;
	if (k == LRU_HASH || k == LRU_PERCPU_HASH)
		flags |= (fl & 2) ? BPF_F_NO_COMMON_LRU : 0;
	flags |= (fl & 4) ? BPF_F_ZERO_SEED : 0;
	u32 data_bytes = 1 + key_size % 4;
	if (k == LPM) {
		flags = BPF_F_NO_PREALLOC;
		key_size = 4 + data_bytes;
	}
	if (k == QUEUE || k == STACK)
		key_size = 0;
	if (flags & BPF_F_ZERO_SEED && (k == LPM || k == QUEUE || k == STACK))
		flags &= ~BPF_F_ZERO_SEED;

	struct user_struct *user = current_user();
	long locked_before = atomic_long_read(&user->locked_vm);
	auto attr = um.alloc<union bpf_attr>();
	memset(attr.k, 0, sizeof(union bpf_attr));
	attr->map_type = kTypes[k];
	attr->key_size = key_size;
	attr->value_size = value_size;
	attr->max_entries = entries;
	attr->map_flags = flags;
	// What earlier inputs still free late is freed before the watch opens, so that it
	// cannot stand in for an object this input leaks.
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	rcu_barrier();
	std::optional<fuzz::heap_watch> watch;
	if (!warm)
		watch.emplace();
	long fd = sys_bpf(BPF_MAP_CREATE, attr.u, sizeof(union bpf_attr));
	FUZZ_CHECK_MSG(fd >= 0, "map kind %d flags %#x: %ld", k, flags, fd);
	struct bpf_map *map = map_of(fd);
	entries = map->max_entries; // the per-CPU LRU rounds it
	bool percpu = k == PERCPU_HASH || k == LRU_PERCPU_HASH;
	bool lru = k == LRU_HASH || k == LRU_PERCPU_HASH;

	std::map<bytes, bytes> model;
	std::deque<bytes> ring;
	bytes out(value_size);
	while (in.more()) {
		u8 op = in.next();
		u64 uflags = (op >> 4) & 7;
		bytes key;
		if (k == LPM) {
			key = lpm_key(in, data_bytes);
		} else {
			key.resize(key_size);
			// Few distinct keys, so that updates meet present keys.
			for (u32 i = 0; i < key_size; i++)
				key[i] = i == 0 ? in.next() % 8 : 0;
		}
		bytes value(value_size, in.next());
		preempt_disable();
		rcu_read_lock();
		long r;
		switch (op % 5) {
		case 0: { // update or push
			if (k == QUEUE || k == STACK) {
				r = map->ops->map_push_elem(map, value.data(), uflags);
				long want = uflags > BPF_EXIST || (uflags & BPF_NOEXIST) ? -EINVAL
					    : ring.size() == entries && !(uflags & BPF_EXIST) ? -E2BIG
											      : 0;
				FUZZ_CHECK_MSG(r == want, "push %ld, model %ld", r, want);
				if (!r) {
					if (ring.size() == entries)
						ring.pop_front();
					ring.push_back(value);
				}
				break;
			}
			r = map->ops->map_update_elem(map, key.data(), value.data(), uflags);
			if (k == LPM) {
				u32 plen = *(u32 *)key.data();
				long want = uflags > BPF_EXIST || plen > data_bytes * 8 ? -EINVAL
					    : model.size() == entries		  ? -ENOSPC
										  : 0;
				FUZZ_CHECK_MSG(r == want, "trie update %ld, model %ld", r, want);
				if (!r) {
					canonical(key, data_bytes);
					model[key] = value;
				}
				break;
			}
			// What an LRU hash evicted meanwhile leaves the model first.
			if (lru && model.count(key) && !__htab_map_lookup_elem(map, key.data()))
				model.erase(key);
			bool present = model.count(key);
			long want = (uflags & ~BPF_F_LOCK) > BPF_EXIST || (uflags & BPF_F_LOCK) ? -EINVAL
				    : present && uflags == BPF_NOEXIST				    ? -EEXIST
				    : !present && uflags == BPF_EXIST				    ? -ENOENT
				    : !present && !lru && model.size() == entries		    ? -E2BIG
												    : 0;
			// The LRU hands out the new element first, and may take it from this very key.
			if (lru && present && r != want && ((uflags == BPF_NOEXIST && r == 0) || (uflags == BPF_EXIST && r == -ENOENT))) {
				model.erase(key);
				want = r;
			}
			FUZZ_CHECK_MSG(r == want, "kind %d update flags %llu: %ld, model %ld", k, (unsigned long long)uflags, r,
				       want);
			if (!r)
				model[key] = value;
			break;
		}
		case 1: { // delete or pop
			if (k == QUEUE || k == STACK) {
				memset(out.data(), 0x5a, value_size);
				r = map->ops->map_pop_elem(map, out.data());
				if (ring.empty()) {
					FUZZ_CHECK(r == -ENOENT);
					FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0; }));
				} else {
					FUZZ_CHECK(r == 0);
					bytes want = k == QUEUE ? ring.front() : ring.back();
					FUZZ_CHECK(out == want);
					if (k == QUEUE)
						ring.pop_front();
					else
						ring.pop_back();
				}
				break;
			}
			r = map->ops->map_delete_elem(map, key.data());
			if (k == LPM) {
				// Bits past the prefix length do not matter.
				u32 plen = *(u32 *)key.data();
				canonical(key, data_bytes);
				long want = plen > data_bytes * 8 ? -EINVAL : model.count(key) ? 0 : -ENOENT;
				FUZZ_CHECK_MSG(r == want, "trie delete %ld, model %ld", r, want);
				if (!r)
					model.erase(key);
				break;
			}
			bool present = model.erase(key);
			FUZZ_CHECK_MSG(r == (present ? 0 : -ENOENT) || (lru && present && r == -ENOENT), "delete %ld", r);
			break;
		}
		case 2: { // lookup or peek
			if (k == QUEUE || k == STACK) {
				r = map->ops->map_peek_elem(map, out.data());
				FUZZ_CHECK(r == (ring.empty() ? -ENOENT : 0));
				if (!r)
					FUZZ_CHECK(out == (k == QUEUE ? ring.front() : ring.back()));
				break;
			}
			if (k == LPM) {
				u32 plen = data_bytes * 8;
				memcpy(key.data(), &plen, 4);
			}
			auto *v = (u8 *)map->ops->map_lookup_elem(map, key.data());
			const bytes *want = nullptr;
			if (k == LPM) {
				want = lpm_model_match(model, key, data_bytes);
			} else {
				auto it = model.find(key);
				want = it == model.end() ? nullptr : &it->second;
				if (lru && want && !v) {
					model.erase(it);
					break;
				}
			}
			FUZZ_CHECK_MSG((v != nullptr) == (want != nullptr), "kind %d lookup %p, model %p", k, v, want);
			if (v)
				FUZZ_CHECK(!memcmp(v, want->data(), value_size));
			break;
		}
		case 3: { // all-CPUs copies of a per-CPU value
			if (!percpu)
				break;
			u32 stride = round_up(value_size, 8U), ncpus = num_possible_cpus();
			bytes all(stride * ncpus, value[0]);
			rcu_read_unlock();
			preempt_enable();
			r = bpf_percpu_hash_update(map, key.data(), all.data(), uflags & 3);
			if (!r)
				model[key] = value;
			bytes copy(stride * ncpus);
			long c = bpf_percpu_hash_copy(map, key.data(), copy.data());
			FUZZ_CHECK_MSG(r || c == 0, "stored %ld, copied %ld", r, c);
			if (!c && !r)
				FUZZ_CHECK(!memcmp(copy.data(), all.data(), copy.size()));
			preempt_disable();
			rcu_read_lock();
			break;
		}
		default: { // key walk from this key
			bytes next(key_size ? key_size : 1);
			r = map->ops->map_get_next_key(map, key_size ? key.data() : nullptr, next.data());
			if (k == QUEUE || k == STACK)
				FUZZ_CHECK(r == -EINVAL);
			else
				FUZZ_CHECK(r == 0 || r == -ENOENT);
			break;
		}
		}
		rcu_read_unlock();
		preempt_enable();
	}

	// A walk of the unchanged map visits each key once, and the model's keys (less what an
	// LRU hash evicted) are what it visits.
	if (k != QUEUE && k != STACK) {
		std::set<bytes> seen;
		bytes cur(key_size), next(key_size);
		rcu_read_lock();
		long r = map->ops->map_get_next_key(map, nullptr, next.data());
		while (r == 0) {
			FUZZ_CHECK_MSG(seen.insert(next).second, "a key twice in one walk");
			FUZZ_CHECK(seen.size() <= entries);
			cur = next;
			r = map->ops->map_get_next_key(map, cur.data(), next.data());
		}
		rcu_read_unlock();
		FUZZ_CHECK(r == -ENOENT);
		for (auto key : seen) {
			if (k == LPM)
				canonical(key, data_bytes);
			FUZZ_CHECK_MSG(model.count(key), "the walk gave a key the model lacks");
		}
		if (!lru)
			FUZZ_CHECK_MSG(seen.size() == model.size(), "walked %zu keys, model %zu", seen.size(), model.size());
	}

	FUZZ_CHECK(sys_close((unsigned int)fd) == 0);
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	rcu_barrier();
	vm_unmap_aliases();
	if (watch)
		watch->check();
	FUZZ_CHECK_MSG(atomic_long_read(&user->locked_vm) == locked_before, "locked_vm %ld, was %ld",
		       atomic_long_read(&user->locked_vm), locked_before);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	fuzz::watch_allocations();
	// One map made and closed first fills the id allocator's per-CPU node reserve, which
	// outlives every input.
	event_files_test::run_with_event_files([](cred_test::user_memory &um) {
		static const uint8_t warm[] = {0, 0, 3, 7, 4};
		run(warm, sizeof(warm), um, true);
	});
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return -1;
	event_files_test::run_with_event_files([&](cred_test::user_memory &um) { run(data, size, um); });
	return 0;
}
