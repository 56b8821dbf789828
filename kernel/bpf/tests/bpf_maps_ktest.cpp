// Hash, LRU hash, per-CPU hash, prefix-trie and queue maps from a real user program of both
// ABIs (usr/bpf_maps.c): each answer of the program against the table below.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/bpf_maps_slots.h"

// Each case runs one embedded user image, 64-bit or AArch32, which makes the map calls itself and
// leaves its answers in numbered slots. The exit status, the completion slot and one table of
// answers are then checked, so both ABIs must give the same results. Both cases fill the same
// results object, so they must not overlap.
KTEST_INCBIN(bpf_maps_a64, OMBRI_USR_DIR "/bpf_maps.a64.exec");
KTEST_INCBIN(bpf_maps_a32, OMBRI_USR_DIR "/bpf_maps.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/bpf_maps.a32" : "/bpf_maps.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(BM_DONE), 0x600d);
	static const struct {
		unsigned slot;
		// Signed, so that one column holds values and negative errnos: 222 for BM_HASH_VALUE,
		// -E2BIG for BM_HASH_FULL.
		s64 want;
	} answers[] = {
		{BM_HASH_FD, 1},	  {BM_HASH_FILL, 4},	     {BM_HASH_FULL, -E2BIG},	{BM_HASH_REPLACE, 0},
		{BM_HASH_VALUE, 222},	  {BM_HASH_NOEXIST, -EEXIST}, {BM_HASH_EXIST, -ENOENT},	{BM_HASH_FLAGS3, -EINVAL},
		{BM_HASH_NEXT_ABSENT, 1}, {BM_HASH_WALK, 4},	     {BM_HASH_DELETE, -ENOENT}, {BM_LRU_FD, 1},
		{BM_LRU_SECOND, 0},	  {BM_LRU_FIRST_GONE, -ENOENT}, {BM_PERCPU_FD, 1},	{BM_PERCPU_UPDATE, 0},
		{BM_PERCPU_SAME, 1},	  {BM_TRIE_FD, 1},	     {BM_TRIE_SLASH16, 16},	{BM_TRIE_SLASH8, 8},
		{BM_TRIE_NONE, -ENOENT},  {BM_QUEUE_FD, 1},	     {BM_QUEUE_THIRD, -E2BIG},	{BM_QUEUE_POPS, 23},
		{BM_QUEUE_EMPTY, -ENOENT}, {BM_STACKMAP_12, -EINVAL},
	};
	// A mismatch does not end the loop, so one run reports each differing slot with its ABI.
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, bpf_maps_a64, bpf_maps_a64_end, false); }

void program_32(struct ktest *t)
{
	// Without AArch32 at EL0 the image cannot execute, so the case skips before starting it.
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, bpf_maps_a32, bpf_maps_a32_end, true);
}

const struct ktest_case bpf_maps_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(bpf_maps, bpf_maps_cases);
