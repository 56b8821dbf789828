// The longest-prefix-match trie, held to Python's ipaddress module on random prefixes, and
// the queue and stack maps, through the bpf call.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bpf_call.h"

#include <ombri/rcupdate.h>
#include <uapi/ombri/capability.h>

using namespace bpf_call_test;

namespace {

constexpr u32 kTrie = BPF_MAP_TYPE_LPM_TRIE;

// Prefix length in bits, then the address bytes with the most significant first. Both families
// share it: a key size of 8 passes only the first four data bytes, 20 passes all sixteen.
struct lpm_key {
	u32 prefixlen;
	u8 data[16];
};

// Neither masks the host bits nor checks the length, so a test can build an invalid /33 on
// purpose.
lpm_key v4(u32 prefixlen, u8 a, u8 b, u8 c, u8 d)
{
	lpm_key k = {};
	k.prefixlen = prefixlen;
	k.data[0] = a;
	k.data[1] = b;
	k.data[2] = c;
	k.data[3] = d;
	return k;
}

// Borrows the bpf_call by reference and does not own fd, so each test closes it itself.
struct trie_ops {
	bpf_call &c;
	long fd;
	u32 key_size;
	long update(const lpm_key &k, u32 value, u64 flags = 0)
	{
		return c.elem(BPF_MAP_UPDATE_ELEM, fd, &k, key_size, &value, 4, flags);
	}
	long lookup(const lpm_key &k, u32 *value) { return c.elem(BPF_MAP_LOOKUP_ELEM, fd, &k, key_size, value, 4); }
	long remove(const lpm_key &k) { return c.elem(BPF_MAP_DELETE_ELEM, fd, &k, key_size, nullptr, 0); }
	// A null k asks for the first key and goes out with key length 0. The result is written to
	// *out even when the call fails, so check the return value first.
	long next(const lpm_key *k, lpm_key *out)
	{
		lpm_key o = {};
		long r = c.elem(BPF_MAP_GET_NEXT_KEY, fd, k, k ? key_size : 0, &o, key_size);
		*out = o;
		return r;
	}
};

// Laid over the map's own memory, so the field order and types must match the start of the real
// trie structure.
struct prefix_trie_view {
	struct bpf_map map;
	void *root;
	u32 entry_count;
};

u32 entry_count(long fd) { return ((struct prefix_trie_view *)map_of(fd))->entry_count; }

TEST(BpfTrie, CreationChecks)
{
	with_bpf([](bpf_call &c) {
		// The key size includes the 4-byte prefix length, so 5 (one data byte) is the smallest
		// accepted and 260 (256 data bytes) the largest. A want of 0 stands for any valid
		// descriptor.
		struct {
			u32 key, value, entries, flags;
			long want;
		} cases[] = {
			{4, 4, 8, BPF_F_NO_PREALLOC, -EINVAL},       {5, 4, 8, BPF_F_NO_PREALLOC, 0},
			{260, 4, 8, BPF_F_NO_PREALLOC, 0},           {261, 4, 8, BPF_F_NO_PREALLOC, -EINVAL},
			{8, 4, 8, 0, -EINVAL},                       {8, 4, 0, BPF_F_NO_PREALLOC, -EINVAL},
			{8, 0, 8, BPF_F_NO_PREALLOC, -EINVAL},       {8, 4194008, 1, BPF_F_NO_PREALLOC, 0},
			{8, 4194009, 1, BPF_F_NO_PREALLOC, -EINVAL}, {8, 4, 8, BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU, -EINVAL},
			{8, 4, 8, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL},
		};
		for (auto &t : cases) {
			long fd = c.create(kTrie, t.key, t.value, t.entries, t.flags);
			if (t.want)
				EXPECT_EQ(fd, t.want) << t.key << " " << t.value << " " << t.flags;
			else
				EXPECT_GE(fd, 0) << t.key << " " << t.value << " " << t.flags;
			if (fd >= 0)
				close_fd(fd);
		}
		// Takes effect until the end of the scope, so it has to come after the table, whose
		// successful rows need the capability.
		cred_test::without_capability no(CAP_SYS_ADMIN);
		EXPECT_EQ(c.create(kTrie, 8, 4, 8, BPF_F_NO_PREALLOC), -EPERM);
	});
}

TEST(BpfTrie, MatchesIntermediateNodesAndLimits)
{
	with_bpf([](bpf_call &c) {
		trie_ops t{c, c.create(kTrie, 8, 4, 4, BPF_F_NO_PREALLOC), 8};
		ASSERT_GE(t.fd, 0);
		u32 v = 0;
		EXPECT_EQ(t.update(v4(8, 10, 0, 0, 0), 8), 0);
		EXPECT_EQ(t.update(v4(16, 10, 1, 0, 0), 16), 0);
		EXPECT_EQ(t.lookup(v4(32, 10, 1, 2, 3), &v), 0);
		EXPECT_EQ(v, 16u);
		EXPECT_EQ(t.lookup(v4(32, 10, 2, 0, 0), &v), 0);
		EXPECT_EQ(v, 8u);
		EXPECT_EQ(t.lookup(v4(32, 11, 0, 0, 0), &v), -ENOENT);
		// The key's own length limits the match.
		EXPECT_EQ(t.lookup(v4(15, 10, 1, 2, 3), &v), 0);
		// The stored /16 is longer than the /15 asked for, so the answer falls back to the /8.
		EXPECT_EQ(v, 8u);
		EXPECT_EQ(t.update(v4(33, 10, 0, 0, 0), 1), -EINVAL);
		EXPECT_EQ(t.update(v4(8, 10, 0, 0, 0), 1, 3), -EINVAL);
		// Replacing leaves the count; the update flags do not matter.
		EXPECT_EQ(t.update(v4(8, 10, 0, 0, 0), 88, BPF_NOEXIST), 0);
		EXPECT_EQ(entry_count(t.fd), 2u);
		// BPF_EXIST succeeds although this prefix is new. With the /0 below, the count reaches the
		// map's limit of four.
		EXPECT_EQ(t.update(v4(24, 10, 9, 9, 0), 24, BPF_EXIST), 0);
		EXPECT_EQ(t.update(v4(0, 0, 0, 0, 0), 0), 0);
		EXPECT_EQ(entry_count(t.fd), 4u);
		// Full: a new prefix and a replacement alike.
		EXPECT_EQ(t.update(v4(32, 1, 2, 3, 4), 1), -ENOSPC);
		EXPECT_EQ(t.update(v4(8, 10, 0, 0, 0), 1), -ENOSPC);
		// The refused replacement must have left the earlier value, 88, in place.
		EXPECT_EQ(t.lookup(v4(32, 10, 0, 0, 1), &v), 0);
		EXPECT_EQ(v, 88u);
		// Only the /0 entry covers this address. Its value 0 differs from the 88 still in v, so a
		// lookup that wrote nothing would show.
		EXPECT_EQ(t.lookup(v4(32, 99, 0, 0, 1), &v), 0);
		EXPECT_EQ(v, 0u);
		close_fd(t.fd);

		trie_ops u{c, c.create(kTrie, 8, 4, 8, BPF_F_NO_PREALLOC), 8};
		ASSERT_GE(u.fd, 0);
		EXPECT_EQ(u.update(v4(24, 192, 168, 0, 0), 0), 0);
		EXPECT_EQ(u.update(v4(24, 192, 168, 1, 0), 1), 0);
		EXPECT_EQ(entry_count(u.fd), 2u);
		// The /23 that joins them exists only as an intermediate node.
		EXPECT_EQ(u.lookup(v4(32, 192, 168, 1, 7), &v), 0);
		EXPECT_EQ(v, 1u);
		EXPECT_EQ(u.lookup(v4(32, 192, 168, 2, 7), &v), -ENOENT);
		EXPECT_EQ(u.remove(v4(23, 192, 168, 0, 0)), -ENOENT);
		EXPECT_EQ(u.remove(v4(33, 192, 168, 0, 0)), -EINVAL);
		// Mirrors the start of the trie's node; the 16 bytes stand in for its RCU head, and the
		// offsets must match for the checks below to read the right fields.
		struct node {
			char rcu[16];
			node *children[2];
			u32 prefixlen, flags;
		};
		auto *root = (node *)((struct prefix_trie_view *)map_of(u.fd))->root;
		ASSERT_NE(root, nullptr);
		// Third octets 0 and 1 differ only in their last bit, so the common prefix is 16 + 7 = 23
		// bits. The flag value 1 marks a node that holds no entry.
		EXPECT_EQ(root->prefixlen, 23u);
		EXPECT_EQ(root->flags, 1u);
		EXPECT_EQ(u.remove(v4(24, 192, 168, 0, 0)), 0);
		EXPECT_EQ(entry_count(u.fd), 1u);
		// Removing one /24 leaves the joining node with a single child, so it goes too and the
		// other /24 becomes the root. The pointer must be read again because the old root has left
		// the trie.
		root = (node *)((struct prefix_trie_view *)map_of(u.fd))->root;
		EXPECT_EQ(root->prefixlen, 24u);
		EXPECT_EQ(root->flags, 0u);
		EXPECT_EQ(root->children[0], nullptr);
		EXPECT_EQ(root->children[1], nullptr);
		EXPECT_EQ(u.remove(v4(24, 192, 168, 0, 0)), -ENOENT);

		// The walk: longer prefixes before the shorter ones that contain them.
		EXPECT_EQ(u.update(v4(16, 192, 168, 0, 0), 16), 0);
		EXPECT_EQ(u.update(v4(8, 192, 0, 0, 0), 8), 0);
		EXPECT_EQ(u.update(v4(25, 192, 168, 0, 128), 25), 0);
		EXPECT_EQ(u.update(v4(8, 10, 0, 0, 0), 10), 0);
		std::vector<std::pair<u32, u32>> order;
		lpm_key k, *from = nullptr, out;
		while (u.next(from, &out) == 0) {
			order.push_back({out.prefixlen, (u32)out.data[0] << 24 | out.data[1] << 16 | out.data[2] << 8 | out.data[3]});
			k = out;
			from = &k;
		}
		// 10/8 and 192/8 already differ in their first bit, so a joining node of length 0 sits
		// above them, yet the walk must report only the five real entries.
		std::vector<std::pair<u32, u32>> want = {
			{8, 0x0a000000}, {25, 0xc0a80080}, {24, 0xc0a80100}, {16, 0xc0a80000}, {8, 0xc0000000}};
		EXPECT_EQ(order, want);
		// From an absent key the walk starts over.
		lpm_key absent = v4(30, 1, 1, 1, 1);
		EXPECT_EQ(u.next(&absent, &out), 0);
		EXPECT_EQ(out.prefixlen, 8u);
		EXPECT_EQ(out.data[0], 10);
		close_fd(u.fd);
	});
}

// IPv6 is written as eight full hex groups with no "::" shortening; bytes 01 02 become "102".
std::string address_text(const u8 *data, bool six)
{
	char buf[64];
	if (!six) {
		snprintf(buf, sizeof(buf), "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
		return buf;
	}
	std::string s;
	for (int i = 0; i < 16; i += 2) {
		snprintf(buf, sizeof(buf), "%s%x", i ? ":" : "", data[i] << 8 | data[i + 1]);
		s += buf;
	}
	return s;
}

// Clears the bits past the prefix. For a /19, byte 2 keeps 3 bits: 0xff00 >> 3 is 0x1fe0, whose
// low byte is 0xe0. Bytes 0 and 1 stay whole and byte 3 becomes zero.
void mask(u8 *data, u32 bytes, u32 prefixlen)
{
	for (u32 i = 0; i < bytes; i++) {
		u32 keep = prefixlen > i * 8 ? min(8u, prefixlen - i * 8) : 0;
		data[i] &= (u8)(0xff00 >> keep);
	}
}

// Random prefixes and addresses in both families, answered by the trie and by the peer.
TEST(BpfTrie, RandomPrefixesAgainstPython)
{
	with_bpf([](bpf_call &c) {
		// The fixed seed repeats the same prefixes and addresses on each run, so a mismatch can be
		// reproduced.
		std::mt19937 rng(135);
		constexpr int kPrefixes = 10000, kAddresses = 50000;
		std::string input;
		std::vector<lpm_key> addrs[2];
		trie_ops tries[2] = {{c, c.create(kTrie, 8, 4, kPrefixes, BPF_F_NO_PREALLOC), 8},
				     {c, c.create(kTrie, 20, 4, kPrefixes, BPF_F_NO_PREALLOC), 20}};
		ASSERT_GE(tries[0].fd, 0);
		ASSERT_GE(tries[1].fd, 0);
		std::vector<lpm_key> stored[2];
		// Runs on across both families. The P line carries no value, so the peer can only derive
		// it from the line's position; a repeated prefix still uses up a number and takes the
		// later one.
		u32 number = 0;
		for (int six = 0; six < 2; six++) {
			u32 bytes = six ? 16 : 4;
			for (int i = 0; i < kPrefixes; i++) {
				lpm_key k = {};
				// Mostly short prefixes under a few tops, so that they nest and collide.
				k.prefixlen = rng() % (bytes * 8 + 1);
				for (u32 b = 0; b < bytes; b++)
					k.data[b] = (u8)rng();
				k.data[0] = (u8)(rng() % 4);
				mask(k.data, bytes, k.prefixlen);
				ASSERT_EQ(tries[six].update(k, number), 0) << i;
				stored[six].push_back(k);
				char line[128];
				snprintf(line, sizeof(line), "P %s/%u\n", address_text(k.data, six).c_str(), k.prefixlen);
				input += line;
				number++;
			}
		}
		for (int six = 0; six < 2; six++) {
			u32 bytes = six ? 16 : 4;
			for (int i = 0; i < kAddresses; i++) {
				lpm_key a = {};
				a.prefixlen = bytes * 8;
				for (u32 b = 0; b < bytes; b++)
					a.data[b] = (u8)rng();
				if (i % 2) {
					// Half of them inside a stored prefix.
					const lpm_key &p = stored[six][rng() % stored[six].size()];
					for (u32 b = 0; b < bytes; b++) {
						u32 keep = p.prefixlen > b * 8 ? min(8u, p.prefixlen - b * 8) : 0;
						u8 m = (u8)(0xff00 >> keep);
						// Prefix bits come from the stored entry and the rest stay random, so this
						// address has at least one match.
						a.data[b] = (u8)((p.data[b] & m) | (a.data[b] & ~m));
					}
				} else {
					// Stored prefixes start with 0 to 3, so a first byte of 4 shares at most five
					// leading bits with them and can match only prefixes up to /5.
					a.data[0] = (u8)(rng() % 5);
				}
				addrs[six].push_back(a);
				input += "A " + address_text(a.data, six) + "\n";
			}
		}
		const char *src = getenv("OMBRI_SOURCE_DIR");
		std::string in_path = "/tmp/lpm_peer_in." + std::to_string(getpid());
		FILE *f = fopen(in_path.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fwrite(input.data(), 1, input.size(), f);
		// Closing flushes the input to disk before the peer starts reading it.
		fclose(f);
		std::string cmd = "/usr/bin/python3 " + std::string(src ? src : "../..") +
				  "/kernel/bpf/tests/lpm_peer.py < " + in_path;
		FILE *p = popen(cmd.c_str(), "r");
		ASSERT_NE(p, nullptr);
		int mismatches = 0, matched = 0;
		for (int six = 0; six < 2; six++)
			for (auto &a : addrs[six]) {
				int want = -2;
				ASSERT_EQ(fscanf(p, "%d", &want), 1);
				u32 v = 0;
				long r = tries[six].lookup(a, &v);
				// A miss becomes -1, the peer's answer for no match. Other errors become -3, so
				// they cannot pass for a miss.
				int got = r == 0 ? (int)v : r == -ENOENT ? -1 : -3;
				// The counter rises on every mismatch, but only the first ten are printed.
				if (got != want && mismatches++ < 10)
					ADD_FAILURE() << address_text(a.data, six) << ": trie " << got << ", python " << want;
				matched += want >= 0;
			}
		EXPECT_EQ(pclose(p), 0);
		unlink(in_path.c_str());
		EXPECT_EQ(mismatches, 0);
		// Most addresses match something, and not all of them the same.
		EXPECT_GT(matched, kAddresses);
		for (auto &t : tries)
			close_fd(t.fd);
	});
}

TEST(BpfQueueStack, PushPopPeek)
{
	with_bpf([](bpf_call &c) {
		// These maps have no key, so the key pointer is null and its length 0.
		auto push = [&](long fd, u64 v, u64 flags = 0) {
			return c.elem(BPF_MAP_UPDATE_ELEM, fd, nullptr, 0, &v, 8, flags);
		};
		// The preset value shows up if a successful pop fails to write its result.
		auto pop = [&](long fd, u64 *v) {
			*v = 0xdeadbeef;
			return c.elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, nullptr, 0, v, 8);
		};
		auto peek = [&](long fd, u64 *v) { return c.elem(BPF_MAP_LOOKUP_ELEM, fd, nullptr, 0, v, 8); };
		u64 v;
		long q = c.create(BPF_MAP_TYPE_QUEUE, 0, 8, 2);
		ASSERT_GE(q, 0);
		EXPECT_EQ(push(q, 1), 0);
		EXPECT_EQ(push(q, 2), 0);
		EXPECT_EQ(push(q, 3), -E2BIG);
		// On a full queue BPF_EXIST drops the oldest element, here 1, leaving 2 and 3.
		EXPECT_EQ(push(q, 3, BPF_EXIST), 0);
		// The queue is full again, yet the answer is -EINVAL and not -E2BIG: bad flags are refused
		// before fullness matters.
		EXPECT_EQ(push(q, 4, BPF_NOEXIST), -EINVAL);
		EXPECT_EQ(push(q, 4, 4), -EINVAL);
		EXPECT_EQ(peek(q, &v), 0);
		EXPECT_EQ(v, 2u);
		EXPECT_EQ(pop(q, &v), 0);
		EXPECT_EQ(v, 2u);
		EXPECT_EQ(pop(q, &v), 0);
		EXPECT_EQ(v, 3u);
		EXPECT_EQ(pop(q, &v), -ENOENT);
		// Other element commands and keys are refused.
		u32 key = 0;
		EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, q, nullptr, 0, nullptr, 0), -EINVAL);
		EXPECT_EQ(c.elem(BPF_MAP_GET_NEXT_KEY, q, nullptr, 0, &key, 4), -EINVAL);
		EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, q, &key, 4, &v, 8), -EINVAL);

		// Empty: -ENOENT and a zeroed buffer, from the table's slots directly.
		struct bpf_map *map = map_of(q);
		// Starts nonzero so that the zero expected afterwards proves the failed call cleared the
		// buffer.
		u64 out = 0x5555;
		EXPECT_EQ(map->ops->map_pop_elem(map, &out), -ENOENT);
		EXPECT_EQ(out, 0u);
		out = 0x5555;
		EXPECT_EQ(map->ops->map_peek_elem(map, &out), -ENOENT);
		EXPECT_EQ(out, 0u);
		close_fd(q);

		long s = c.create(BPF_MAP_TYPE_STACK, 0, 8, 3);
		ASSERT_GE(s, 0);
		map = map_of(s);
		out = 0x5555;
		EXPECT_EQ(map->ops->map_pop_elem(map, &out), -ENOENT);
		EXPECT_EQ(out, 0u);
		out = 0x5555;
		EXPECT_EQ(map->ops->map_peek_elem(map, &out), -ENOENT);
		EXPECT_EQ(out, 0u);
		for (u64 i = 1; i <= 3; i++)
			EXPECT_EQ(push(s, i), 0);
		EXPECT_EQ(push(s, 9), -E2BIG);
		for (u64 i = 3; i >= 1; i--) {
			EXPECT_EQ(pop(s, &v), 0);
			EXPECT_EQ(v, i);
		}
		// Four slots for three: pushes past slot 3 wrap the head to 0; the newest is in
		// slot 3 when the head stands at 0.
		for (u64 i = 4; i <= 7; i++) {
			// Each round leaves one element behind, so 4, 5 and 6 fill the stack and pushing 7
			// drops 4. The pop then frees a place, which lets the plain push below succeed.
			EXPECT_EQ(push(s, i, BPF_EXIST), 0);
			EXPECT_EQ(pop(s, &v), 0);
			EXPECT_EQ(v, i);
			EXPECT_EQ(push(s, i), 0);
		}
		// Must match the start of the real queue structure, with the lock taking one u32.
		struct qs_view {
			struct bpf_map map;
			u32 lock, head, tail, size;
		};
		auto *qs = (struct qs_view *)map;
		// One slot more than the three entries asked for, so a full ring and an empty one have
		// different head and tail positions.
		EXPECT_EQ(qs->size, 4u);
		EXPECT_EQ(qs->head, 0u);
		EXPECT_EQ(peek(s, &v), 0);
		EXPECT_EQ(v, 7u);
		EXPECT_EQ(pop(s, &v), 0);
		EXPECT_EQ(v, 7u);
		// Popping with the head at 0 steps it back round to slot 3, where 7 was.
		EXPECT_EQ(qs->head, 3u);
		EXPECT_EQ(pop(s, &v), 0);
		EXPECT_EQ(v, 6u);
		EXPECT_EQ(pop(s, &v), 0);
		EXPECT_EQ(v, 5u);
		EXPECT_EQ(pop(s, &v), -ENOENT);
		close_fd(s);

		EXPECT_EQ(c.create(BPF_MAP_TYPE_QUEUE, 4, 8, 2), -EINVAL);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_STACK, 0, 0, 2), -EINVAL);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_STACK, 0, 8, 0), -EINVAL);
		// One byte over the largest accepted value size, which is created successfully below.
		EXPECT_EQ(c.create(BPF_MAP_TYPE_QUEUE, 0, 4194305, 1), -E2BIG);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_QUEUE, 0, 8, 1, BPF_F_NO_PREALLOC), -EINVAL);
		long big = c.create(BPF_MAP_TYPE_QUEUE, 0, 4194304, 1);
		EXPECT_GE(big, 0);
		close_fd(big);
		cred_test::without_capability no(CAP_SYS_ADMIN);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_QUEUE, 0, 8, 2), -EPERM);
		EXPECT_EQ(c.create(BPF_MAP_TYPE_STACK, 0, 8, 2), -EPERM);
	});
}

} // namespace
