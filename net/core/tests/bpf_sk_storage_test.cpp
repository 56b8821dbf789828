// Socket-local storage on the host: maps made through the bpf call with type information
// for key and value, values reached by socket descriptor from user space and through the
// helpers, option-memory charges, clones of a listener's child and the map's end.
#include <gtest/gtest.h>

#include <vector>

#include "../../../kernel/bpf/tests/bpf_call.h"
#include "../../../kernel/bpf/tests/btf_blob.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "sock_fixture.h"

#include <ombri/bpf.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/filter_skb.h>
#include <ombri/net.h>
#include <ombri/net_core.h>
#include <ombri/sock.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/btf.h>
#include <uapi/ombri/capability.h>

using bpf_call_test::bpf_call;

extern "C" {
u64 bpf_sk_storage_get(u64, u64, u64, u64, u64);
u64 bpf_sk_storage_delete(u64, u64, u64, u64, u64);
}

namespace {

// Type information of an int key and byte-array values of the sizes asked for.
struct types {
	// Holds -1 until load_types() stores the result of the load. The test that receives the struct
	// closes the descriptor itself, as there is no destructor.
	long btf_fd = -1;
	u32 int_id = 0, long_id = 0;
	std::vector<std::pair<u32, u32>> arrays; // (size, id)
	// A search by exact size. A size that load_types() was not given yields 0, which is void in
	// type information, so a test has to list its value sizes up front.
	u32 value_id(u32 size) const
	{
		for (auto &a : arrays)
			if (a.first == size)
				return a.second;
		return 0;
	}
};

// Builds one blob with int, long, char and a char array per requested size, copies it into user
// memory because the call takes a user pointer, and loads it. The ids are noted while the blob is
// built, and create() uses them with the descriptor.
types load_types(bpf_call &c, const std::vector<u32> &sizes)
{
	btf_test::blob b;
	types t;
	t.int_id = b.int_("int", 4, 32);
	t.long_id = b.int_("long", 8, 64);
	u32 byte = b.int_("char", 1, 8);
	// The elements are one byte wide, so an array of s elements is s bytes long and matches a map
	// whose value_size is s.
	for (u32 s : sizes)
		t.arrays.push_back({s, b.array(byte, t.int_id, s)});
	auto v = b.build();
	auto data = c.um.alloc<u8>(v.size());
	memcpy(data.k, v.data(), v.size());
	union bpf_attr la = {};
	la.btf = (u64)(uintptr_t)data.u;
	la.btf_size = (u32)v.size();
	t.btf_fd = c.run(BPF_BTF_LOAD, la);
	// A fatal assertion needs a function that returns void, so a failed load is only recorded here
	// and the negative result travels on in the struct.
	EXPECT_GE(t.btf_fd, 0);
	return t;
}

// The defaults give a map that is accepted, so a caller names just the attributes it wants to
// vary. Returns a descriptor the caller must close, or a negative error.
long create(bpf_call &c, const types &t, u32 value_size, u32 flags = BPF_F_NO_PREALLOC, u32 key_size = 4,
	    u32 key_id = ~0U, u32 max_entries = 0)
{
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_SK_STORAGE;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max_entries;
	a.map_flags = flags;
	a.btf_fd = (u32)t.btf_fd;
	// ~0U selects the int type. Zero could not serve as that marker, because it is itself a type
	// id.
	a.btf_key_type_id = key_id == ~0U ? t.int_id : key_id;
	a.btf_value_type_id = t.value_id(value_size);
	return c.run(BPF_MAP_CREATE, a);
}

// A socket of the test family with a descriptor of its own.
struct sock_fd {
	struct socket *sock = nullptr, *peer = nullptr;
	int fd = -1;
	sock_fd()
	{
		EXPECT_EQ(test_family::pair(&init_net, test_family::PROTO_PLAIN, &sock, &peer), 0);
		// From here the file owns sock: closing the descriptor releases it. That is why the
		// destructor calls sock_release() on the peer alone.
		struct file *f = sock_alloc_file(sock, 0, nullptr);
		fd = get_unused_fd_flags(0);
		fd_install((unsigned)fd, f);
	}
	~sock_fd()
	{
		bpf_call_test::close_fd(fd);
		sock_release(peer);
		// Waits for the RCU callbacks queued by the two releases, so they have run before a test
		// goes on to close its map.
		rcu_barrier();
	}
	struct sock *sk() const { return sock->sk; }
};

u64 ptr(const void *p) { return (u64)(unsigned long)p; }

// The sockets come up before the bpf environment. The barrier runs inside with_bpf(), so callbacks
// queued by a test's last closes finish before that environment ends.
void with_storage(const std::function<void(bpf_call &)> &fn)
{
	sock_test::machine_up();
	bpf_call_test::with_bpf([&](bpf_call &c) {
		fn(c);
		rcu_barrier();
	});
}

TEST(SkStorage, MapCreationRules)
{
	with_storage([](bpf_call &c) {
		// Both 65407 and 65408 get an array type, so the refusal of the larger one comes from its
		// size and not from a missing value type.
		types t = load_types(c, {8, 65407, 65408});
		const struct {
			const char *what;
			u32 value, flags, key;
			u32 max_entries;
			bool no_key_type;
			long want;
		} rows[] = {
			{"the largest value", 65407, BPF_F_NO_PREALLOC, 4, 0, false, 0},
			{"one byte more", 65408, BPF_F_NO_PREALLOC, 4, 0, false, -E2BIG},
			{"an 8-byte key", 8, BPF_F_NO_PREALLOC, 8, 0, false, -EINVAL},
			{"preallocated", 8, 0, 4, 0, false, -EINVAL},
			{"cloned values", 8, BPF_F_NO_PREALLOC | BPF_F_CLONE, 4, 0, false, 0},
			{"another flag", 8, BPF_F_NO_PREALLOC | BPF_F_RDONLY, 4, 0, false, -EINVAL},
			{"a bounded count", 8, BPF_F_NO_PREALLOC, 4, 1, false, -EINVAL},
			{"a key that is no 32-bit int", 8, BPF_F_NO_PREALLOC, 4, 0, true, -EINVAL},
		};
		for (const auto &row : rows) {
			// The id of the 8-byte char array is a valid type, just no int, so this row reaches
			// the check of the key's type and not that of an unknown id.
			u32 key_id = row.no_key_type ? t.value_id(8) : ~0U;
			long fd = create(c, t, row.value, row.flags, row.key, key_id, row.max_entries);
			// A descriptor of whatever number folds to 0, while an error stays as it is: 5 becomes
			// 0 and -EINVAL remains -EINVAL.
			EXPECT_EQ(fd >= 0 ? 0 : fd, row.want) << row.what;
			if (fd >= 0)
				bpf_call_test::close_fd(fd);
		}
		{
			// The capability is missing only inside this block. The attributes are the accepted
			// defaults, so -EPERM can come from nothing else.
			cred_test::without_capability no(CAP_SYS_ADMIN);
			EXPECT_EQ(create(c, t, 8), -EPERM);
		}
		bpf_call_test::close_fd(t.btf_fd);
	});
}

TEST(SkStorage, UserUpdatesByDescriptorAndTheirFlags)
{
	with_storage([](bpf_call &c) {
		types t = load_types(c, {8});
		long map = create(c, t, 8);
		ASSERT_GE(map, 0);
		{
			// The block ends the socket before the map is closed, so the values still on it are
			// torn down from the socket's side.
			sock_fd s;
			u64 v = 0x1122334455667788ULL, out = 0;
			// From user space the key is the number of a descriptor, and the value hangs on the
			// socket behind it.
			int key = s.fd;
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &v, 8, BPF_EXIST), -ENOENT);
			EXPECT_EQ(c.elem(BPF_MAP_LOOKUP_ELEM, map, &key, 4, &out, 8), -ENOENT);
			// The level before the first value. That value brings the charge for the element and
			// for the socket's storage, and deleting it has to lead back to exactly this number.
			int omem = atomic_read(&s.sk()->sk_omem_alloc);
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &v, 8, BPF_NOEXIST), 0);
			EXPECT_GT(atomic_read(&s.sk()->sk_omem_alloc), omem);
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &v, 8, BPF_NOEXIST), -EEXIST);
			EXPECT_EQ(c.elem(BPF_MAP_LOOKUP_ELEM, map, &key, 4, &out, 8), 0);
			EXPECT_EQ(out, v);
			u64 w = 7;
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &w, 8, BPF_EXIST), 0);
			EXPECT_EQ(c.elem(BPF_MAP_LOOKUP_ELEM, map, &key, 4, &out, 8), 0);
			EXPECT_EQ(out, 7u);
			// 3 is BPF_NOEXIST and BPF_EXIST together, which contradict each other.
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &w, 8, 3), -EINVAL);
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &w, 8, BPF_F_LOCK), -EINVAL) << "no lock in the value";
			u32 next = 0;
			EXPECT_EQ(c.elem(BPF_MAP_GET_NEXT_KEY, map, &key, 4, &next, 4), -ENOTSUPP);
			EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, map, &key, 4, nullptr, 0), 0);
			EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, map, &key, 4, nullptr, 0), -ENOENT);
			// The last value took the storage's charge with it.
			EXPECT_EQ(atomic_read(&s.sk()->sk_omem_alloc), omem);
			int bad = 1000;
			EXPECT_EQ(c.elem(BPF_MAP_LOOKUP_ELEM, map, &bad, 4, &out, 8), -EBADF);
		}
		bpf_call_test::close_fd(map);
		bpf_call_test::close_fd(t.btf_fd);
	});
}

TEST(SkStorage, TheGetHelperCreatesOnceAndFindsAgain)
{
	with_storage([](bpf_call &c) {
		types t = load_types(c, {8});
		long map_fd = create(c, t, 8);
		ASSERT_GE(map_fd, 0);
		// The helpers take the map itself, not its descriptor. The pointer stays good while map_fd
		// is open.
		struct bpf_map *map = bpf_call_test::map_of(map_fd);
		{
			sock_fd s;
			u64 sk = ptr(s.sk()), m = ptr(map);
			// The helper returns a pointer into storage protected by RCU, so the read lock covers
			// the lookups and the load through v.
			rcu_read_lock();
			EXPECT_EQ(bpf_sk_storage_get(m, sk, 0, 2, 0), 0u) << "an unknown flag";
			EXPECT_EQ(bpf_sk_storage_get(m, sk, 0, 0, 0), 0u) << "nothing made without the create flag";
			u64 init = 42;
			u64 v = bpf_sk_storage_get(m, sk, ptr(&init), BPF_SK_STORAGE_GET_F_CREATE, 0);
			ASSERT_NE(v, 0u);
			EXPECT_EQ(*(u64 *)(unsigned long)v, 42u);
			// With a value present the create flag makes nothing new: the same address comes back,
			// and no initial value is needed.
			EXPECT_EQ(bpf_sk_storage_get(m, sk, 0, BPF_SK_STORAGE_GET_F_CREATE, 0), v);
			EXPECT_EQ(bpf_sk_storage_get(m, sk, 0, 0, 0), v);
			rcu_read_unlock();
			// The helper returns u64, so an error such as -ENOENT compares correctly only after
			// the cast to long.
			EXPECT_EQ((long)bpf_sk_storage_delete(m, sk, 0, 0, 0), 0);
			EXPECT_EQ((long)bpf_sk_storage_delete(m, sk, 0, 0, 0), -ENOENT);
		}
		bpf_call_test::close_fd(map_fd);
		bpf_call_test::close_fd(t.btf_fd);
	});
}

TEST(SkStorage, ANewValueBeyondTheOptionMemoryChargesNothing)
{
	with_storage([](bpf_call &c) {
		types t = load_types(c, {8});
		long map = create(c, t, 8);
		ASSERT_GE(map, 0);
		{
			sock_fd s;
			int key = s.fd;
			u64 v = 1;
			// Room for less than the element and its storage.
			int fill = READ_ONCE(sysctl_optmem_max) - 100;
			// Raising the counter by hand leaves 100 bytes below the limit without making real
			// allocations.
			atomic_add(fill, &s.sk()->sk_omem_alloc);
			int before = atomic_read(&s.sk()->sk_omem_alloc);
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &v, 8, BPF_ANY), -ENOMEM);
			EXPECT_EQ(atomic_read(&s.sk()->sk_omem_alloc), before);
			// The failed update must not leave an empty storage attached, or the next one would
			// start from a half-made state.
			EXPECT_EQ(s.sk()->sk_bpf_storage, nullptr);
			// The made-up charge has to come off before the socket is freed, and with it gone the
			// same update succeeds.
			atomic_sub(fill, &s.sk()->sk_omem_alloc);
			EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 4, &v, 8, BPF_ANY), 0);
		}
		bpf_call_test::close_fd(map);
		bpf_call_test::close_fd(t.btf_fd);
	});
}

TEST(SkStorage, SeventeenMapsShareTheCacheAndAChildCopiesOnlyCloneMaps)
{
	with_storage([](bpf_call &c) {
		types t = load_types(c, {8});
		std::vector<long> maps;
		for (int i = 0; i < 17; i++) {
			// Odd indices get the clone flag: 8 maps (1, 3 up to 15) are copied to a child and the
			// 9 even ones are not.
			maps.push_back(create(c, t, 8, BPF_F_NO_PREALLOC | (i % 2 ? BPF_F_CLONE : 0)));
			ASSERT_GE(maps.back(), 0);
		}
		{
			sock_fd s;
			int key = s.fd;
			for (int i = 0; i < 17; i++) {
				// The values run from 1000 to 1016, one per map, so a lookup that lands on another
				// map's value shows in the number.
				u64 v = 1000 + i;
				ASSERT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, maps[i], &key, 4, &v, 8, BPF_NOEXIST), 0);
			}
			// Two rounds: the second finds every value through a cache its neighbours share.
			for (int round = 0; round < 2; round++)
				for (int i = 0; i < 17; i++) {
					u64 out = 0;
					EXPECT_EQ(c.elem(BPF_MAP_LOOKUP_ELEM, maps[i], &key, 4, &out, 8), 0);
					EXPECT_EQ(out, 1000u + i) << "map " << i;
				}
			struct sock *parent = s.sk();
			// The child comes back locked and belongs to the test, which ends it with
			// sk_free_unlock_clone() below.
			struct sock *child = sk_clone_lock(parent, GFP_KERNEL);
			ASSERT_NE(child, nullptr);
			rcu_read_lock();
			for (int i = 0; i < 17; i++) {
				u64 m = ptr(bpf_call_test::map_of(maps[i]));
				// Without the create flag the helper can only find, so a value the clone failed to
				// copy is not made here by accident.
				u64 v = bpf_sk_storage_get(m, ptr(child), 0, 0, 0);
				if (i % 2) {
					EXPECT_NE(v, 0u) << "map " << i;
					if (v)
						EXPECT_EQ(*(u64 *)(unsigned long)v, 1000u + i);
				} else {
					EXPECT_EQ(v, 0u) << "map " << i;
				}
			}
			rcu_read_unlock();
			int charged = atomic_read(&child->sk_omem_alloc);
			EXPECT_GT(charged, 0);
			// Freeing a map takes its values off both sockets and uncharges them.
			int parent_before = atomic_read(&parent->sk_omem_alloc);
			bpf_call_test::close_fd(maps[1]);
			// Closing the last descriptor leaves the freeing to a work item, which in turn queues
			// RCU callbacks. The work must be flushed first, or the barrier could pass before
			// those callbacks exist.
			flush_scheduled_work();
			rcu_barrier();
			EXPECT_LT(atomic_read(&parent->sk_omem_alloc), parent_before);
			EXPECT_LT(atomic_read(&child->sk_omem_alloc), charged);
			// Marks the map as closed, so the loop at the end does not close a descriptor twice.
			maps[1] = -1;
			sk_free_unlock_clone(child);
		}
		for (long m : maps)
			if (m >= 0)
				bpf_call_test::close_fd(m);
		bpf_call_test::close_fd(t.btf_fd);
	});
}

} // namespace
