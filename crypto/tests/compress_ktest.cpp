// The compressors on the real processor, where the arm64 libraries run inside kernel-mode
// NEON sections behind their trampolines: fixtures compressed on the build machine by the
// real tools are restored, and four CPUs at once round-trip random and zero pages through
// every synchronous compressor.
#include <ombri/completion.h>
#include <ombri/crypto.h>
#include <ombri/crypto/acompress.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/random.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// One stream and the algorithm that must restore it. Every entry is expected to restore to the
// same compress_fixture_input.
struct compress_fixture {
	const char *alg;
	const unsigned char *data;
	unsigned int len;
};
#include OMBRI_COMPRESS_FIXTURES

constexpr unsigned int input_len = sizeof(compress_fixture_input);
// The expected round-trip total is computed from this array's size, so adding a name here raises
// it with no other edit.
const char *const algs[] = {"deflate", "zlib-deflate", "lzo", "lzo-rle", "lz4", "zstd"};

// One acomp operation over flat buffers; the produced length or a negative error.
int acomp_run(struct crypto_acomp *tfm, bool compress, const void *src, unsigned int slen, void *dst,
	      unsigned int dlen)
{
	struct acomp_req *req = acomp_request_alloc(tfm);
	if (!req)
		return -ENOMEM;
	struct scatterlist in, out;
	sg_init_one(&in, src, slen);
	sg_init_one(&out, dst, dlen);
	acomp_request_set_params(req, &in, &out, slen, dlen);
	// No callback is set and nothing waits, so the operation has to be finished when this call
	// returns: req is freed just below, and in and out live on this stack.
	int ret = compress ? crypto_acomp_compress(req) : crypto_acomp_decompress(req);
	// The produced length is kept in the request, so it is read before the request is freed.
	if (!ret)
		ret = (int)req->dlen;
	acomp_request_free(req);
	return ret;
}

void fixtures_restore(struct ktest *t)
{
	u8 *out = (u8 *)kmalloc(input_len + 64, GFP_KERNEL);
	KTEST_EXPECT(t, out);
	if (!out)
		return;
	for (const struct compress_fixture &f : compress_fixtures) {
		// Through acomp over the synchronous compressor...
		struct crypto_acomp *acomp = crypto_alloc_acomp(f.alg, 0, 0);
		KTEST_EXPECT(t, !IS_ERR(acomp));
		if (IS_ERR(acomp))
			continue;
		// The buffer is reused for every pass, so the fill stops bytes restored by an earlier pass
		// from satisfying the memcmp.
		memset(out, 0xa5, input_len + 64);
		// The 64 spare bytes let a stream that restores too much show up as a length above
		// input_len.
		int n = acomp_run(acomp, false, f.data, f.len, out, input_len + 64);
		if (n != (int)input_len || memcmp(out, compress_fixture_input, input_len))
			ktest_fail(t, __FILE__, __LINE__, "%s: the tool's stream came back as %d bytes", f.alg, n);
		crypto_free_acomp(acomp);
		// ...and through the legacy front end, which "zlib-deflate" lacks.
		if (!strcmp(f.alg, "zlib-deflate"))
			continue;
		struct crypto_comp *comp = crypto_alloc_comp(f.alg, 0, 0);
		KTEST_EXPECT(t, !IS_ERR(comp));
		if (IS_ERR(comp))
			continue;
		// dlen carries the room in and the produced length out. Here the room is exactly
		// input_len, so a decompressor that needs slack at the end fails.
		unsigned int dlen = input_len;
		memset(out, 0xa5, input_len + 64);
		KTEST_EXPECT_EQ(t, crypto_comp_decompress(comp, f.data, f.len, out, &dlen), 0);
		KTEST_EXPECT_EQ(t, dlen, input_len);
		KTEST_EXPECT(t, !memcmp(out, compress_fixture_input, input_len));
		// One byte of room too few.
		dlen = input_len - 1;
		KTEST_EXPECT_EQ(t, crypto_comp_decompress(comp, f.data, f.len, out, &dlen), -EINVAL);
		crypto_free_comp(comp);
	}
	kfree(out);
}

constexpr unsigned int rounds = 24;

struct cpu_worker {
	struct task_struct *task;
	struct completion done;
	int failures;
	int round_trips;
};
// Holds the workers back until all four have been created, so that their loops overlap.
struct completion start_all;

int round_trip_pages(void *arg)
{
	auto *w = (struct cpu_worker *)arg;
	u8 *page = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	u8 *z = (u8 *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	u8 *back = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	wait_for_completion(&start_all);
	for (const char *alg : algs) {
		struct crypto_acomp *tfm = crypto_alloc_acomp(alg, 0, 0);
		// A failed allocation costs one failure per algorithm, and the loop still runs on to
		// complete(), so the waiting test doesn't hang.
		if (!page || !z || !back || IS_ERR(tfm)) {
			w->failures++;
			continue;
		}
		for (unsigned int i = 0; i < rounds; i++) {
			// Even rounds use random data, which hardly compresses and may grow, hence the two
			// pages at z; odd rounds use zeros, the other extreme.
			if (i & 1)
				memset(page, 0, PAGE_SIZE);
			else
				get_random_bytes(page, PAGE_SIZE);
			int n = acomp_run(tfm, true, page, PAGE_SIZE, z, 2 * PAGE_SIZE);
			// A compression error, or a length of 0, is passed on as m, so the single check below
			// catches failures in either direction.
			int m = n > 0 ? acomp_run(tfm, false, z, (unsigned int)n, back, PAGE_SIZE) : n;
			if (m != (int)PAGE_SIZE || memcmp(page, back, PAGE_SIZE)) {
				pr_err("compress suite: %s round %u on CPU %d: %d then %d\n", alg, i, smp_processor_id(), n, m);
				w->failures++;
			} else {
				w->round_trips++;
			}
		}
		crypto_free_acomp(tfm);
	}
	kfree(page);
	kfree(z);
	kfree(back);
	// Comes after the last counter update, because the test reads failures and round_trips once
	// this completes.
	complete(&w->done);
	return 0;
}

void four_cpus_round_trip(struct ktest *t)
{
	// The array is static, so counts from an earlier run would persist; they are zeroed before
	// each thread starts.
	static struct cpu_worker workers[4];
	init_completion(&start_all);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		struct cpu_worker *w = &workers[cpu];
		w->failures = 0;
		w->round_trips = 0;
		init_completion(&w->done);
		w->task = kthread_create_on_cpu(round_trip_pages, w, cpu, "comp-trip/%u");
		KTEST_EXPECT(t, !IS_ERR(w->task));
		if (IS_ERR(w->task))
			return;
		wake_up_process(w->task);
	}
	// complete_all leaves the completion done, so a worker that reaches its wait late passes
	// straight through.
	complete_all(&start_all);
	for (auto &w : workers)
		wait_for_completion(&w.done);
	for (auto &w : workers) {
		KTEST_EXPECT_EQ(t, w.failures, 0);
		// With 24 rounds and six algorithms, each worker must report 144.
		KTEST_EXPECT_EQ(t, w.round_trips, (int)(rounds * (sizeof(algs) / sizeof(algs[0]))));
		kthread_stop(w.task);
	}
}

const struct ktest_case compress_cases[] = {
	KTEST_CASE(fixtures_restore),
	KTEST_CASE(four_cpus_round_trip),
	{},
};

} // namespace

KTEST_SUITE(crypto_compress, compress_cases);
