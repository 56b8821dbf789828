// The stack-trace map and the stack helpers on the host, where a call chain is the sampled
// user address alone: creation checks, ids of equal and colliding stacks, the copy for user
// space, the helpers' refusals, a depth setting lowered after creation, and build ids read
// from ELF files that lld linked, held to what llvm-readelf prints.
#include <cstdio>
#include <string>
#include <vector>

#include "bpf_call.h"

#include <asm/ptrace.h>
#include <ombri/jhash.h>
#include <ombri/perf_event.h>
#include <ombri/rcupdate.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/elf.h>

using namespace bpf_call_test;

namespace {

constexpr u32 kStackTrace = BPF_MAP_TYPE_STACK_TRACE;

// Everything but the program counter stays zero, so the chain sampled from these registers has
// exactly one frame, pc. The expected sizes and zero tails in these tests rest on that.
struct pt_regs user_regs(u64 pc)
{
	struct pt_regs regs = {};
	regs.pc = pc;
	return regs;
}

// Calls the helper as a program would, each argument a 64-bit register value. BPF_F_USER_STACK is
// added here, so callers pass only the remaining flags; the result is an id or a negative error.
long stackid(struct bpf_map *map, u64 pc, u64 flags)
{
	struct pt_regs regs = user_regs(pc);
	preempt_disable();
	long r = (long)bpf_get_stackid((u64)(uintptr_t)&regs, (u64)(uintptr_t)map, flags | BPF_F_USER_STACK, 0, 0);
	preempt_enable();
	return r;
}

// Unlike stackid, this adds no flag, so a case can leave BPF_F_USER_STACK out. The result is a
// byte count or a negative error.
long get_stack(u64 pc, void *buf, u32 size, u64 flags)
{
	struct pt_regs regs = user_regs(pc);
	preempt_disable();
	long r = (long)bpf_get_stack((u64)(uintptr_t)&regs, (u64)(uintptr_t)buf, size, flags, 0);
	preempt_enable();
	return r;
}

TEST(BpfStackMap, CreationChecks)
{
	with_bpf([](bpf_call &c) {
		// A plain value is a row of 8-byte addresses, so 12 and 4 fail and 127 * 8 is the deepest
		// one taken. With BPF_F_STACK_BUILD_ID a frame is a 32-byte record: 40 divides by 8 but
		// not by 32. The last four rows each spoil one argument: key size, entry count or flags.
		struct {
			u32 key, value, entries, flags;
			long want;
		} cases[] = {
			{4, 12, 4, 0, -EINVAL},
			{4, 8, 4, 0, 0},
			{4, 4, 4, 0, -EINVAL},
			{4, 127 * 8, 4, 0, 0},
			{4, 128 * 8, 4, 0, -EINVAL},
			{4, 40, 4, BPF_F_STACK_BUILD_ID, -EINVAL},
			{4, 32, 4, BPF_F_STACK_BUILD_ID, 0},
			{4, 127 * 32, 4, BPF_F_STACK_BUILD_ID, 0},
			{4, 128 * 32, 4, BPF_F_STACK_BUILD_ID, -EINVAL},
			{8, 8, 4, 0, -EINVAL},
			{4, 8, 0, 0, -EINVAL},
			{4, 8, 4, BPF_F_NO_PREALLOC, -EINVAL},
			{4, 8, 4, BPF_F_RDONLY_PROG, -EINVAL},
		};
		ASSERT_EQ(sysctl_perf_event_max_stack, 127);
		for (auto &t : cases) {
			long fd = c.create(kStackTrace, t.key, t.value, t.entries, t.flags);
			if (t.want)
				EXPECT_EQ(fd, t.want) << t.key << " " << t.value << " " << t.flags;
			else
				EXPECT_GE(fd, 0) << t.key << " " << t.value << " " << t.flags;
			if (fd >= 0)
				close_fd(fd);
		}
		// Closed maps are freed by scheduled work, which is made to run here, before the
		// capability is dropped.
		flush_scheduled_work();
		cred_test::without_capability no(CAP_SYS_ADMIN);
		EXPECT_EQ(c.create(kStackTrace, 4, 8, 4), -EPERM);
	});
}

TEST(BpfStackMap, IdsCollisionsAndCopies)
{
	with_bpf([](bpf_call &c) {
		// Four ids for three stacks; a second address whose stack hashes to the first's id.
		long fd = c.create(kStackTrace, 4, 4 * 8, 3);
		ASSERT_GE(fd, 0);
		struct bpf_map *map = map_of(fd);
		// Predicts the id: the 8-byte address is hashed as two 32-bit words, and three entries
		// round up to four ids, hence the mask 3.
		auto id_of = [](u64 pc) { return jhash2((const u32 *)&pc, 2, 0) & 3; };
		u64 pc1 = 0x400100, pc2 = 0x400108;
		while (id_of(pc2) != id_of(pc1))
			pc2 += 8;
		long id = stackid(map, pc1, 0);
		ASSERT_GE(id, 0);
		EXPECT_EQ(stackid(map, pc1, 0), id);
		EXPECT_EQ(stackid(map, pc2, 0), -EEXIST);
		u64 out[4];
		// Two rounds, since the copy must leave the stack in the map. The 0x5a fill shows that
		// unused frames are written as zero and not merely left alone.
		for (int i = 0; i < 2; i++) {
			memset(out, 0x5a, sizeof(out));
			EXPECT_EQ(c.lookup(fd, (u32)id, out, sizeof(out)), 0);
			EXPECT_EQ(out[0], pc1);
			EXPECT_EQ(out[1], 0u);
			EXPECT_EQ(out[3], 0u);
		}
		EXPECT_EQ(stackid(map, pc2, BPF_F_REUSE_STACKID), id);
		EXPECT_EQ(c.lookup(fd, (u32)id, out, sizeof(out)), 0);
		EXPECT_EQ(out[0], pc2);
		// The fast comparison trusts an equal hash.
		EXPECT_EQ(stackid(map, pc2, BPF_F_FAST_STACK_CMP), id);
		EXPECT_EQ(stackid(map, pc2, 1), -EFAULT) << "skipping the only frame";
		// Bit 12 is no flag of this helper, and BPF_F_USER_BUILD_ID belongs to bpf_get_stack: for
		// ids, the record form is fixed when the map is created.
		EXPECT_EQ(stackid(map, pc2, 1ULL << 12), -EINVAL);
		EXPECT_EQ(stackid(map, pc2, BPF_F_USER_BUILD_ID), -EINVAL);

		// next starts outside the four ids, so a value from 0 to 3 must come from the call.
		u32 key = (u32)id, next = 9;
		EXPECT_EQ(c.next_key(fd, nullptr, &next), 0);
		EXPECT_EQ(next, (u32)id);
		EXPECT_EQ(c.next_key(fd, &key, &next), -ENOENT);
		EXPECT_EQ(c.update(fd, key, out, sizeof(out)), -EINVAL);
		// Ids run from 0 to 3, so 4 is out of range; an id in range without a stack gives -ENOENT
		// instead, as the repeated delete shows.
		EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, fd, (u32[]){4}, 4, nullptr, 0), -E2BIG);
		EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, fd, &key, 4, nullptr, 0), 0);
		EXPECT_EQ(c.elem(BPF_MAP_DELETE_ELEM, fd, &key, 4, nullptr, 0), -ENOENT);
		EXPECT_EQ(c.lookup(fd, key, out, sizeof(out)), -ENOENT);
		EXPECT_EQ(c.next_key(fd, nullptr, &next), -ENOENT);
		rcu_read_lock();
		EXPECT_EQ(PTR_ERR(map->ops->map_lookup_elem(map, &key)), -EOPNOTSUPP);
		rcu_read_unlock();
		close_fd(fd);

		// Without memory to read build ids from, each frame is its address.
		fd = c.create(kStackTrace, 4, 2 * 32, 8, BPF_F_STACK_BUILD_ID);
		ASSERT_GE(fd, 0);
		id = stackid(map_of(fd), 0x400300, 0);
		ASSERT_GE(id, 0);
		EXPECT_EQ(stackid(map_of(fd), 0x400300, 0), id);
		struct bpf_stack_build_id rec[2];
		memset(rec, 0x5a, sizeof(rec));
		EXPECT_EQ(c.lookup(fd, (u32)id, rec, sizeof(rec)), 0);
		EXPECT_EQ(rec[0].status, BPF_STACK_BUILD_ID_IP);
		EXPECT_EQ(rec[0].ip, 0x400300u);
		EXPECT_EQ(rec[0].build_id[19], 0);
		EXPECT_EQ(rec[1].status, BPF_STACK_BUILD_ID_EMPTY);
		close_fd(fd);
	});
}

TEST(BpfStackMap, GetStack)
{
	// No stack map is created in this test, so it takes the call-chain buffers itself; the put at
	// the end pairs with this.
	ASSERT_EQ(get_callchain_buffers(sysctl_perf_event_max_stack), 0);
	// The low bits of the flags are a skip count: skipping 1 of one frame leaves 0 bytes, skipping
	// 2 goes past the chain and fails. Build ids need the user stack flag too. Sizes must be whole
	// frames, 8 bytes or 32 with build ids, so 12 and 40 fail.
	struct {
		u32 size;
		u64 flags;
		long want;
	} cases[] = {
		{12, BPF_F_USER_STACK, -EINVAL},
		{16, BPF_F_USER_BUILD_ID, -EINVAL},
		{16, BPF_F_USER_STACK | 2, -EFAULT},
		{16, BPF_F_USER_STACK | (1ULL << 9), -EINVAL},
		{16, BPF_F_USER_STACK, 8},
		{16, BPF_F_USER_STACK | 1, 0},
		{64, BPF_F_USER_STACK | BPF_F_USER_BUILD_ID, 32},
		{40, BPF_F_USER_STACK | BPF_F_USER_BUILD_ID, -EINVAL},
	};
	for (auto &t : cases) {
		// Eight bytes more than the largest size, so that buf[t.size] is a guard byte in each
		// case.
		u8 buf[72];
		memset(buf, 0x5a, sizeof(buf));
		long r = get_stack(0x400400, buf, t.size, t.flags);
		EXPECT_EQ(r, t.want) << t.size << " " << t.flags;
		// A failed call keeps nothing, so the whole buffer must then be zero. After 8 bytes of 16,
		// bytes 8 to 15 must be.
		u32 kept = r > 0 ? (u32)r : 0;
		for (u32 i = kept; i < t.size; i++)
			EXPECT_EQ(buf[i], 0) << "byte " << i << " of " << t.size << " " << t.flags;
		EXPECT_EQ(buf[t.size], 0x5a);
		if (r == 8)
			EXPECT_EQ(*(u64 *)buf, 0x400400u);
		if (r == 32) {
			auto *rec = (struct bpf_stack_build_id *)buf;
			EXPECT_EQ(rec->status, BPF_STACK_BUILD_ID_IP);
			EXPECT_EQ(rec->ip, 0x400400u);
		}
	}
	put_callchain_buffers();
}

// The depth setting lowered below a map's depth after its creation: the map's id still
// comes from at most its own number of frames, and nothing is written before the chain.
TEST(BpfStackMap, DepthLoweredAfterCreation)
{
	with_bpf([](bpf_call &c) {
		long fd = c.create(kStackTrace, 4, 100 * 8, 4);
		ASSERT_GE(fd, 0);
		int saved = sysctl_perf_event_max_stack;
		// The setting is now far below the map's 100 frames: an offset formed as setting minus
		// depth would be -97, in front of the chain.
		sysctl_perf_event_max_stack = 3;
		long id = stackid(map_of(fd), 0x400500, 0);
		// Put back before the first check that can leave the test, since the setting is global.
		sysctl_perf_event_max_stack = saved;
		ASSERT_GE(id, 0);
		std::vector<u64> out(100, 7);
		EXPECT_EQ(c.lookup(fd, (u32)id, out.data(), 800), 0);
		EXPECT_EQ(out[0], 0x400500u);
		for (int i = 1; i < 100; i++)
			EXPECT_EQ(out[i], 0u) << i;
		close_fd(fd);
		flush_scheduled_work();
	});
}

// Returns the command's standard output. The exit status is dropped and a failed popen gives an
// empty string, so callers judge by the text or the files made.
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	char buf[512];
	while (p && fgets(buf, sizeof(buf), p))
		out += buf;
	if (p)
		pclose(p);
	return out;
}

// Files that lld linked: with a build-id note of 20 bytes (SHA-1) or 8 bytes (the fast
// form), without one, and of the 32-bit class.
TEST(BpfStackMap, BuildIdsOfLinkedFiles)
{
	char dir[] = "/tmp/bpf_build_id_XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string d = dir;
	FILE *f = fopen((d + "/p.c").c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("void _start(void) { for (;;) ; }\n", f);
	fclose(f);
	struct {
		const char *name, *target, *ld;
		bool has_id;
		size_t id_len;
	} files[] = {
		{"sha1", "aarch64-none-elf", "-Wl,--build-id=sha1", true, 20},
		{"fast", "aarch64-none-elf", "-Wl,--build-id=fast", true, 8},
		{"none", "aarch64-none-elf", "-Wl,--build-id=none", false, 0},
		{"arm32", "armv7a-none-eabi", "-Wl,--build-id=sha1", true, 20},
		{"shared", "aarch64-none-elf", "-shared -Wl,--build-id=sha1", true, 20},
	};
	for (auto &t : files) {
		std::string out = d + "/" + t.name;
		// With -fPIC the one source also links as a shared object. Standard error joins the log,
		// which is shown if no output file appears.
		std::string cc = std::string("clang-14 -target ") + t.target + " -O2 -nostdlib -fuse-ld=lld -fPIC " + t.ld +
				 " -o " + out + " " + d + "/p.c 2>&1";
		std::string log = run(cc);
		FILE *elf = fopen(out.c_str(), "rb");
		ASSERT_NE(elf, nullptr) << log;
		std::vector<u8> page(4096, 0);
		(void)fread(page.data(), 1, page.size(), elf);
		fclose(elf);
		// llvm-readelf's "Build ID: <hex>" line.
		std::string notes = run("llvm-readelf-14 -n " + out);
		size_t at = notes.find("Build ID: ");
		unsigned char id[BPF_BUILD_ID_SIZE];
		// The fill makes the tail of a short id visible: with 8 bytes, bytes 8 to 19 must have
		// been cleared.
		memset(id, 0x5a, sizeof(id));
		int r = stack_map_parse_build_id(page.data(), id);
		if (!t.has_id) {
			EXPECT_EQ(at, std::string::npos) << notes;
			EXPECT_EQ(r, -EINVAL) << t.name;
			continue;
		}
		ASSERT_NE(at, std::string::npos) << notes;
		std::string hex = notes.substr(at + 10, t.id_len * 2);
		ASSERT_EQ(r, 0) << t.name;
		std::string got;
		for (size_t i = 0; i < t.id_len; i++) {
			char b[3];
			snprintf(b, sizeof(b), "%02x", id[i]);
			got += b;
		}
		EXPECT_EQ(got, hex) << t.name;
		for (size_t i = t.id_len; i < BPF_BUILD_ID_SIZE; i++)
			EXPECT_EQ(id[i], 0) << t.name << " " << i;
	}
	run("rm -rf " + d);
}

// Pages that are not what the reader takes: each refused.
TEST(BpfStackMap, BuildIdRefusals)
{
	// Builds an ELF64 page by offsets: type at 16, header table offset at 32, count at 56; in each
	// 56-byte program header, file offset at 8 and file size at 32. The note is written after the
	// headers, so it wins where the two overlap.
	auto page64 = [](u16 type, u16 phnum, u64 note_off, u32 note_size, u32 namesz, u32 descsz, u32 ntype) {
		std::vector<u8> p(4096, 0);
		memcpy(p.data(), "\177ELF", 4);
		p[4] = 2;
		memcpy(&p[16], &type, 2);
		u64 phoff = 64;
		memcpy(&p[32], &phoff, 8);
		memcpy(&p[56], &phnum, 2);
		// 72 headers end at 64 + 72 * 56 = 4096 and fill the page exactly. A 73rd is not written,
		// though phnum still claims it.
		for (u16 i = 0; i < phnum && 64 + (i + 1) * 56 <= 4096; i++) {
			u8 *ph = &p[64 + i * 56];
			u32 pt = i == 0 ? PT_NOTE : PT_LOAD;
			memcpy(ph, &pt, 4);
			memcpy(ph + 8, &note_off, 8);
			u64 sz = note_size;
			memcpy(ph + 32, &sz, 8);
		}
		if (note_off + 12 <= 4096) {
			memcpy(&p[note_off], &namesz, 4);
			memcpy(&p[note_off + 4], &descsz, 4);
			memcpy(&p[note_off + 8], &ntype, 4);
			if (note_off + 16 <= 4096)
				memcpy(&p[note_off + 12], "GNU", 4);
			for (u32 i = 0; i < descsz && note_off + 16 + i < 4096; i++)
				p[note_off + 16 + i] = (u8)(0xa0 + i);
		}
		return p;
	};
	// A note is a 12-byte header, a 4-byte name and the id padded to 4: 36 bytes for an id of 20,
	// 40 for 21. At 4096 - 20, those 36 run past the page. In the wrapping row, 12 + 0xfffffffc +
	// 20 is 28 in 32 bits, which would seem to fit in 36.
	struct {
		const char *what;
		std::vector<u8> page;
		int want;
	} cases[] = {
		{"good", page64(ET_EXEC, 1, 1024, 36, 4, 20, 3), 0},
		{"one byte", page64(ET_DYN, 1, 1024, 20, 4, 1, 3), 0},
		{"relocatable", page64(ET_REL, 1, 1024, 36, 4, 20, 3), -EINVAL},
		{"72 headers", page64(ET_EXEC, 72, 4096 - 40, 36, 4, 20, 3), 0},
		{"73 headers", page64(ET_EXEC, 73, 4096 - 40, 36, 4, 20, 3), -EINVAL},
		{"21 bytes", page64(ET_EXEC, 1, 1024, 40, 4, 21, 3), -EINVAL},
		{"empty id", page64(ET_EXEC, 1, 1024, 16, 4, 0, 3), -EINVAL},
		{"name size 5", page64(ET_EXEC, 1, 1024, 40, 5, 20, 3), -EINVAL},
		{"other type", page64(ET_EXEC, 1, 1024, 36, 4, 20, 1), -EINVAL},
		{"past the page", page64(ET_EXEC, 1, 4096 - 20, 36, 4, 20, 3), -EINVAL},
		{"huge size", page64(ET_EXEC, 1, 1024, 0xffffffffu, 4, 20, 3), -EINVAL},
		{"wrapping sizes", page64(ET_EXEC, 1, 1024, 36, 0xfffffffcu, 20, 3), -EINVAL},
	};
	for (auto &t : cases) {
		unsigned char id[BPF_BUILD_ID_SIZE];
		EXPECT_EQ(stack_map_parse_build_id(t.page.data(), id), t.want) << t.what;
		if (!t.want)
			EXPECT_EQ(id[0], 0xa0) << t.what;
	}
	std::vector<u8> p = page64(ET_EXEC, 1, 1024, 36, 4, 20, 3);
	// These two pages each spoil one byte of the good one: first the magic, then the class, where
	// 3 is neither 32-bit nor 64-bit.
	p[0] = 0x7e;
	unsigned char id[BPF_BUILD_ID_SIZE];
	EXPECT_EQ(stack_map_parse_build_id(p.data(), id), -EINVAL);
	p = page64(ET_EXEC, 1, 1024, 36, 4, 20, 3);
	p[4] = 3;
	EXPECT_EQ(stack_map_parse_build_id(p.data(), id), -EINVAL);
}

} // namespace
