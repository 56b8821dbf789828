// The registry and the manager on the simulated machine: lookup by name and priority, the
// module requests of a miss, failed verdicts, internal algorithms, name limits;
// registration clashes and rollbacks, instances torn down by better implementations and
// by their inner algorithm's removal; the manager's name parser; and the start-up order.
#include <gtest/gtest.h>

#include "crypto_fixture.h"

#include <ombri/errno.h>

using namespace crypto_test;

namespace {

// Only SetUp is defined, so nothing here takes back what a test registered. Each test unregisters
// its own algorithms before it ends, or their names would still answer in a later lookup.
struct Lookup : testing::Test {
	void SetUp() override { machine_up(); }
};

std::string driver_of(struct crypto_cipher *c) { return crypto_tfm_alg_driver_name(crypto_cipher_tfm(c)); }

// Allocates a single-block cipher by name: its driver name, or the error as text.
std::string alloc_driver(const std::string &name, u32 type = 0, u32 mask = 0)
{
	// The allocation runs inside a simulated task and writes to a captured local, so the result is
	// complete only because run_task waits for the task. The driver name is copied into the string
	// before the cipher is freed, since the name belongs to the algorithm that the cipher holds.
	// An error pointer becomes its negative errno as text, so -ENOENT reads "error -2".
	std::string out;
	run_task([&] {
		struct crypto_cipher *c = crypto_alloc_cipher(name.c_str(), type, mask);
		if (IS_ERR(c)) {
			out = "error " + std::to_string(PTR_ERR(c));
			return;
		}
		out = driver_of(c);
		crypto_free_cipher(c);
	});
	return out;
}

int register_in_task(struct crypto_alg *alg)
{
	// The start value 1 is neither success nor a negative errno, so a task that never reached the
	// call fails both kinds of expectation.
	int ret = 1;
	run_task([&] { ret = crypto_register_alg(alg); });
	return ret;
}

int unregister_in_task(struct crypto_alg *alg)
{
	int ret = 1;
	run_task([&] { ret = crypto_unregister_alg(alg); });
	return ret;
}

TEST_F(Lookup, HighestPriorityWinsAndDriverNamesFindTheirOwn)
{
	auto lo = test_cipher("prio-a", "prio-a-100", 100), hi = test_cipher("prio-a", "prio-a-300", 300);
	ASSERT_EQ(register_in_task(lo.get()), 0);
	ASSERT_EQ(register_in_task(hi.get()), 0);
	// The generic name matches both algorithms and priority 300 beats 100, while the driver name
	// "prio-a-100" matches one alone and ignores priority. Once the 300 is gone, the same generic
	// lookup falls back to the 100. A second removal of an algorithm no longer listed reports
	// -ENOENT.
	EXPECT_EQ(alloc_driver("prio-a"), "prio-a-300");
	EXPECT_EQ(alloc_driver("prio-a-100"), "prio-a-100");
	EXPECT_EQ(unregister_in_task(hi.get()), 0);
	EXPECT_EQ(alloc_driver("prio-a"), "prio-a-100");
	EXPECT_EQ(unregister_in_task(lo.get()), 0);
	EXPECT_EQ(unregister_in_task(lo.get()), -ENOENT);
}

TEST_F(Lookup, EqualPrioritiesGiveTheLastRegistered)
{
	auto first = test_cipher("prio-b", "prio-b-first", 200), second = test_cipher("prio-b", "prio-b-second", 200);
	ASSERT_EQ(register_in_task(first.get()), 0);
	ASSERT_EQ(register_in_task(second.get()), 0);
	// Both have priority 200, so the order of registration decides, and this depends on `second`
	// being registered after `first`.
	EXPECT_EQ(alloc_driver("prio-b"), "prio-b-second");
	EXPECT_EQ(unregister_in_task(second.get()), 0);
	EXPECT_EQ(unregister_in_task(first.get()), 0);
}

// With nobody listening, a miss asks for the provider modules and then for the manager.
TEST_F(Lookup, AMissAsksForModulesInOrderUnlessNoLoad)
{
	{
		no_manager off;
		module_requests reqs;
		// Error -2 is -ENOENT. The braces end the life of both helpers before the next block. The
		// recorded list is static, and the next block expects it empty after this one logged three
		// names, so each new module_requests has to start from a clean list.
		EXPECT_EQ(alloc_driver("nosuch"), "error -2");
		EXPECT_EQ(module_requests::seen, (std::vector<std::string>{"crypto-nosuch", "crypto-nosuch-all", "cryptomgr"}));
	}
	{
		module_requests reqs;
		// CRYPTO_NOLOAD travels in the mask argument and suppresses the module requests
		// altogether. The result is still -ENOENT, so the caller cannot tell the two misses apart
		// by the error.
		EXPECT_EQ(alloc_driver("nosuch", 0, CRYPTO_NOLOAD), "error -2");
		EXPECT_TRUE(module_requests::seen.empty());
	}
	{
		// A caller that wants an implementation without a fallback skips the "-all" module.
		module_requests reqs;
		EXPECT_EQ(alloc_driver("nosuch", 0, CRYPTO_ALG_NEED_FALLBACK), "error -2");
		EXPECT_EQ(module_requests::seen, (std::vector<std::string>{"crypto-nosuch"}));
	}
}

TEST_F(Lookup, AFailedVerdictGivesLibbad)
{
	auto bad = test_cipher("failing", "failing-generic", 100);
	scripted_listener verdicts;
	// Verdicts are keyed by driver name. The -EIO given here is not what callers see: their
	// lookups report -80, which is -ELIBBAD, by the generic name as well as by the driver name.
	verdicts.verdicts["failing-generic"] = -EIO;
	// The registrant is not told: the algorithm stays listed, untested.
	ASSERT_EQ(register_in_task(bad.get()), 0);
	EXPECT_FALSE(bad->cra_flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(alloc_driver("failing"), "error -80");
	EXPECT_EQ(alloc_driver("failing-generic"), "error -80");
	// Asking for untested algorithms finds it.
	EXPECT_EQ(alloc_driver("failing", 0, CRYPTO_ALG_TESTED), "failing-generic");
	EXPECT_EQ(unregister_in_task(bad.get()), 0);
	// With the failed algorithm unlisted the error turns from -80 to -2. The first means that an
	// implementation exists but did not pass, the second that there is none.
	EXPECT_EQ(alloc_driver("failing"), "error -2");
}

TEST_F(Lookup, InternalAlgorithmsOnlyForCallersThatAsk)
{
	auto internal = test_cipher("__hidden", "__hidden-generic", 100, CRYPTO_ALG_INTERNAL);
	ASSERT_EQ(register_in_task(internal.get()), 0);
	// Without the internal flag the lookup behaves as if the name did not exist. Setting the flag
	// in the type alone is enough to find it, and setting it in the mask too makes no difference
	// to the result.
	EXPECT_EQ(alloc_driver("__hidden"), "error -2");
	EXPECT_EQ(alloc_driver("__hidden", CRYPTO_ALG_INTERNAL), "__hidden-generic");
	EXPECT_EQ(alloc_driver("__hidden", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL), "__hidden-generic");
	EXPECT_EQ(unregister_in_task(internal.get()), 0);
}

// Registered names have at most 127 characters; a longer lookup finds none, and its larval
// carries the name cut there.
TEST_F(Lookup, LongNamesFindNothingAndTheirLarvalIsCut)
{
	// 127 characters and the terminator fill a 128-byte name buffer, so n128 is the shortest name
	// that cannot be stored whole.
	std::string n127(127, 'q'), n128(128, 'q');
	auto alg = test_cipher(n127, "long-name-generic", 100);
	ASSERT_EQ(register_in_task(alg.get()), 0);
	EXPECT_EQ(alloc_driver(n127), "long-name-generic");
	scripted_listener seen;
	EXPECT_EQ(alloc_driver(n128), "error -2");
	// The listener is created after n127 was registered and looked up, so it records only the
	// miss. Its request carries 127 characters, which equals a registered name, yet the lookup of
	// 128 still failed: the cut name must not be taken for a match.
	EXPECT_EQ(seen.requests, (std::vector<std::string>{n127}));
	EXPECT_EQ(unregister_in_task(alg.get()), 0);
}

TEST_F(Lookup, DestroyingNothingDoesNothing)
{
	// There is nothing to compare afterwards, so the test passes by returning. Null and error
	// pointers must both be ignored, which lets a caller's cleanup pass on whatever an allocation
	// returned.
	crypto_destroy_tfm(nullptr, nullptr);
	crypto_destroy_tfm(ERR_PTR(-ENOMEM), nullptr);
}

TEST_F(Lookup, ATypelessAlgorithmOfAnotherKindIsRefused)
{
	auto odd = test_cipher("odd-kind", "odd-kind-generic", 100);
	// The assignment replaces all the flags, so the cipher type is lost and the descriptor claims
	// to be an AEAD. Registration accepts that, and the refusal comes only at allocation, as
	// -EINVAL and not as a missing name.
	odd->cra_flags = CRYPTO_ALG_TYPE_AEAD;
	ASSERT_EQ(register_in_task(odd.get()), 0);
	int err = 0;
	run_task([&] { err = err_of(crypto_alloc_base("odd-kind", 0, 0)); });
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(unregister_in_task(odd.get()), 0);
}

struct Registration : Lookup {};

TEST_F(Registration, ADriverNameMayNotBeAnotherGenericName)
{
	auto generic = test_cipher("aes-like", "aes-like-generic", 100), clash = test_cipher("other", "aes-like", 100);
	auto reverse = test_cipher("aes-like-generic", "reverse-generic", 100);
	ASSERT_EQ(register_in_task(generic.get()), 0);
	// `clash` has a new generic name, but its driver name "aes-like" is the generic name of a
	// listed algorithm. `reverse` is the mirror case, with a generic name equal to a listed driver
	// name. Either would make one string mean two things in a lookup, so both directions are
	// refused.
	EXPECT_EQ(register_in_task(clash.get()), -EEXIST);
	EXPECT_EQ(register_in_task(reverse.get()), -EEXIST);
	EXPECT_EQ(register_in_task(generic.get()), -EEXIST) << "itself again";
	EXPECT_EQ(unregister_in_task(generic.get()), 0);
}

TEST_F(Registration, ADriverUnderTestCannotRegisterTwice)
{
	auto a = test_cipher("held", "held-generic", 100), b = test_cipher("held2", "held-generic", 100);
	scripted_listener verdicts;
	// A held driver gets no verdict until release() is called, which keeps the registration in its
	// waiting state for as long as the checks below need it.
	verdicts.held.push_back("held-generic");
	machine_up();
	int first = 1;
	sim_task t;
	t.start(1, [&] { first = crypto_register_alg(a.get()); });
	// Listed, with its test larval holding a reference.
	ASSERT_TRUE(wait_until([&] { return refcount_read(&a->cra_refcnt) == 2; }));
	// Gives the registering task the chance to run on if it were not blocked. Without this step,
	// done() could be false merely because the task had not got there yet.
	settle();
	EXPECT_FALSE(t.done()) << "waits for its verdict";
	// The two generic names differ, "held" and "held2", so only the shared driver name can cause
	// the clash. It has to be found although the first algorithm is still untested.
	EXPECT_EQ(register_in_task(b.get()), -EEXIST);
	verdicts.release("held-generic", 0);
	ASSERT_TRUE(t.finish());
	EXPECT_EQ(first, 0);
	EXPECT_TRUE(a->cra_flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(unregister_in_task(a.get()), 0);
}

TEST_F(Registration, ARefusedDescriptorIsInvalid)
{
	// Each entry breaks one rule on an otherwise valid cipher. An alignment mask has to be a power
	// of two minus one, which 2 is not. The last two entries also change the type to compression,
	// because a cipher is already refused beyond mask 15 or block 16 and would never reach the
	// general limits of 63 and 160.
	struct {
		const char *what;
		std::function<void(struct crypto_alg *)> spoil;
	} cases[] = {
		{"no driver name", [](struct crypto_alg *a) { a->cra_driver_name[0] = 0; }},
		{"mask 2", [](struct crypto_alg *a) { a->cra_alignmask = 2; }},
		{"cipher mask 31", [](struct crypto_alg *a) { a->cra_alignmask = 31; }},
		{"cipher block 17", [](struct crypto_alg *a) { a->cra_blocksize = 17; }},
		{"negative priority", [](struct crypto_alg *a) { a->cra_priority = -1; }},
		{"block 161", [](struct crypto_alg *a) { a->cra_blocksize = 161, a->cra_flags = CRYPTO_ALG_TYPE_COMPRESS; }},
		{"mask 127", [](struct crypto_alg *a) { a->cra_alignmask = 127, a->cra_flags = CRYPTO_ALG_TYPE_COMPRESS; }},
	};
	for (auto &c : cases) {
		// A fresh descriptor for each case keeps one case's damage out of the next. Priority 0 is
		// valid, so only the spoiled field can explain the -EINVAL.
		auto alg = test_cipher("refused", "refused-generic", 0);
		c.spoil(alg.get());
		EXPECT_EQ(register_in_task(alg.get()), -EINVAL) << c.what;
	}
	// The last values that pass.
	auto ok = test_cipher("accepted", "accepted-generic", 0);
	ok->cra_alignmask = 15;
	ok->cra_blocksize = 16;
	EXPECT_EQ(register_in_task(ok.get()), 0);
	EXPECT_EQ(unregister_in_task(ok.get()), 0);
	auto comp = test_cipher("accepted-comp", "accepted-comp-generic", 0);
	// As a compression algorithm it escapes the cipher limits, so 63 and 160 are tried as the
	// general maxima, next to the 127 and 161 refused above.
	comp->cra_flags = CRYPTO_ALG_TYPE_COMPRESS;
	comp->cra_alignmask = 63;
	comp->cra_blocksize = 160;
	EXPECT_EQ(register_in_task(comp.get()), 0);
	EXPECT_EQ(unregister_in_task(comp.get()), 0);
}

TEST_F(Registration, AFailureInAnArrayLeavesNone)
{
	struct crypto_alg *algs = (struct crypto_alg *)kzalloc(5 * sizeof(struct crypto_alg), GFP_KERNEL);
	for (int i = 0; i < 5; i++) {
		auto one = test_cipher("arr" + std::to_string(i), "arr" + std::to_string(i) + "-generic", 100);
		// The descriptor is copied by value, because `one` is destroyed at the end of each turn
		// while the array must stay valid throughout the registration.
		algs[i] = *one;
	}
	// The bad entry sits in the middle, with two good ones on either side. All five names must be
	// unknown afterwards, so those ahead of it may not stay listed. That also has to hold before
	// kfree, or the registry would point into freed memory.
	algs[2].cra_blocksize = 17;
	int ret = 1;
	run_task([&] { ret = crypto_register_algs(algs, 5); });
	EXPECT_EQ(ret, -EINVAL);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(alloc_driver("arr" + std::to_string(i), 0, CRYPTO_NOLOAD), "error -2") << i;
	kfree(algs);
}

// The instance a lookup of "tt(inner)" built, held through a transform.
struct held_instance {
	// A failed allocation is only reported by EXPECT and leaves an error pointer here, so the
	// destructor tests for it before freeing. alg() and dead() need a successful allocation.
	struct crypto_cipher *tfm = nullptr;
	explicit held_instance(const std::string &name)
	{
		run_task([&] { tfm = crypto_alloc_cipher(name.c_str(), 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
	}
	struct crypto_alg *alg() const { return crypto_cipher_tfm(tfm)->__crt_alg; }
	// Can be read even after the instance was taken out of the registry, because the held
	// transform keeps its algorithm in memory.
	bool dead() const { return alg()->cra_flags & CRYPTO_ALG_DEAD; }
	~held_instance()
	{
		if (!IS_ERR_OR_NULL(tfm))
			run_task([&] { crypto_free_cipher(tfm); });
	}
};

TEST_F(Registration, ABetterImplementationTearsDownInstancesOverTheWorseOne)
{
	test_template tt;
	auto base100 = test_cipher("inner-a", "inner-a-100", 100), base50 = test_cipher("inner-a", "inner-a-50", 50),
	     base300 = test_cipher("inner-a", "inner-a-300", 300);
	ASSERT_EQ(register_in_task(base100.get()), 0);
	{
		held_instance inst("tt(inner-a)");
		// An instance's driver name is built from the driver name of its inner algorithm, so it
		// shows which implementation was chosen: the 100, the only one registered at this point.
		EXPECT_STREQ(inst.alg()->cra_driver_name, "tt(inner-a-100)");
		EXPECT_TRUE(inst.alg()->cra_flags & CRYPTO_ALG_INSTANCE);
		ASSERT_EQ(register_in_task(base50.get()), 0);
		EXPECT_FALSE(inst.dead()) << "a worse implementation leaves it";
		ASSERT_EQ(register_in_task(base300.get()), 0);
		EXPECT_TRUE(inst.dead()) << "a better one tears it down";
	}
	// The next lookup builds a fresh instance over the best implementation.
	EXPECT_EQ(alloc_driver("tt(inner-a)"), "tt(inner-a-300)");
	// The lookup above left an instance built on the 300, and removing that algorithm must still
	// succeed.
	for (auto *a : {base300.get(), base50.get(), base100.get()})
		EXPECT_EQ(unregister_in_task(a), 0);
}

TEST_F(Registration, RemovingTheInnerAlgorithmRemovesInstancesOfInstances)
{
	test_template tt;
	auto inner = test_cipher("inner-b", "inner-b-generic", 100);
	ASSERT_EQ(register_in_task(inner.get()), 0);
	{
		// Building the outer instance needs "tt(inner-b)" as its inner algorithm, so both levels
		// exist after this line, and the next one takes a transform on the middle level. Removing
		// inner-b has to mark both dead, although the outer instance does not use it directly and
		// both transforms are still held.
		held_instance outer("tt(tt(inner-b))");
		held_instance mid("tt(inner-b)");
		EXPECT_STREQ(outer.alg()->cra_driver_name, "tt(tt(inner-b-generic))");
		EXPECT_FALSE(outer.dead());
		EXPECT_FALSE(mid.dead());
		EXPECT_EQ(unregister_in_task(inner.get()), 0);
		EXPECT_TRUE(mid.dead());
		EXPECT_TRUE(outer.dead());
	}
	EXPECT_EQ(alloc_driver("tt(tt(inner-b))"), "error -2");
}

TEST_F(Registration, ACreateAskingForARetryIsRunAgain)
{
	test_template tt;
	auto inner = test_cipher("inner-c", "inner-c-generic", 100);
	ASSERT_EQ(register_in_task(inner.get()), 0);
	// Clears the counter before the retry is armed. The expected 2 is then the create that asked
	// for a retry plus the one that succeeded, and the caller sees only the success.
	test_template::reset();
	test_template::retry_once();
	EXPECT_EQ(alloc_driver("tt(inner-c)"), "tt(inner-c-generic)");
	EXPECT_EQ(test_template::creates(), 2);
	EXPECT_EQ(unregister_in_task(inner.get()), 0);
}

// Four CPUs that want one missing instance at once share a single build.
TEST_F(Registration, ConcurrentLookupsShareOneBuild)
{
	test_template tt;
	auto inner = test_cipher("inner-d", "inner-d-generic", 100);
	ASSERT_EQ(register_in_task(inner.get()), 0);
	test_template::reset();
	// The tasks write these at the same time, hence the atomics. A failed allocation leaves its
	// slot null and `ok` below 4.
	std::atomic<int> ok{0};
	std::atomic<struct crypto_alg *> algs[4] = {};
	{
		sim_task t[4];
		for (unsigned int i = 0; i < 4; i++)
			t[i].start(i == 0 ? 1 : i, [&, i] {
				struct crypto_cipher *c = crypto_alloc_cipher("tt(inner-d)", 0, 0);
				if (IS_ERR(c))
					return;
				// Kept for comparison only. Every task must have got the same algorithm, which
				// together with a create count of 1 shows that no second instance was built and
				// thrown away.
				algs[i] = crypto_cipher_tfm(c)->__crt_alg;
				ok++;
				crypto_free_cipher(c);
			});
		for (auto &task : t)
			ASSERT_TRUE(task.finish());
	}
	EXPECT_EQ(ok.load(), 4);
	EXPECT_EQ(test_template::creates(), 1);
	for (auto &a : algs)
		EXPECT_EQ(a.load(), algs[0].load());
	EXPECT_EQ(unregister_in_task(inner.get()), 0);
}

TEST(InstanceNames, AGeneratedNameMustFitItsBuffer)
{
	// "cbc(" and ")" add 5 characters. 122 + 5 = 127 fits with its terminator in 128 bytes, while
	// 123 + 5 = 128 leaves no room for the terminator.
	for (auto [inner_len, want] : {std::pair{122u, 0}, std::pair{123u, -ENAMETOOLONG}}) {
		auto inner = test_cipher(std::string(inner_len, 'n'), "short", 100);
		struct crypto_instance *inst = (struct crypto_instance *)calloc(1, sizeof(*inst));
		EXPECT_EQ(crypto_inst_setname(inst, "cbc", inner.get()), want) << inner_len;
		if (!want)
			EXPECT_EQ(strlen(inst->alg.cra_name), 127u);
		free(inst);
	}
	// The driver name is checked as well.
	auto inner = test_cipher("short", std::string(123, 'd'), 100);
	struct crypto_instance *inst = (struct crypto_instance *)calloc(1, sizeof(*inst));
	// The generic name "cbc(short)" fits easily, so the error can come only from the driver name,
	// which would have 123 + 5 = 128 characters.
	EXPECT_EQ(crypto_inst_setname(inst, "cbc", inner.get()), -ENAMETOOLONG);
	free(inst);
}

// One parsed parameter: "alg:<name>" or "u32:<n>".
std::vector<std::string> parse(const std::string &name, int *err)
{
	auto *p = (struct cryptomgr_build_request *)calloc(1, sizeof(struct cryptomgr_build_request));
	*err = cryptomgr_parse_name(name.c_str(), p);
	std::vector<std::string> out;
	if (!*err) {
		out.push_back(p->tmpl_name);
		// Parameters start at tb[1]. The request was zeroed by calloc, so the first entry the
		// parser did not fill is null and ends the walk.
		for (int i = 1; p->tb[i]; i++) {
			auto *a = (struct cryptomgr_param_attr *)p->tb[i];
			if (a->attr.rta_type == CRYPTOA_ALG) {
				// The length counts the 4-byte attribute header: 4 + 128 for a name buffer here,
				// and 4 + 4 for a 32-bit number below.
				EXPECT_EQ(a->attr.rta_len, 132);
				out.push_back("alg:" + std::string(a->alg.name));
			} else {
				EXPECT_EQ(a->attr.rta_type, CRYPTOA_U32);
				EXPECT_EQ(a->attr.rta_len, 8);
				out.push_back("u32:" + std::to_string(a->nu32.num));
			}
		}
	}
	free(p);
	return out;
}

TEST(ManagerNames, TemplatesAndTheirParameters)
{
	// Commas separate parameters only outside inner parentheses, so "gcm(aes)" stays whole. A
	// parameter that is entirely a number becomes a u32, with C prefixes: 0x10 is 16 and 010 is 8,
	// but "1a" is a name. Text after the closing parenthesis is ignored. Empty parameters, a
	// missing template name and unbalanced parentheses give -EINVAL.
	struct {
		std::string name;
		int err;
		std::vector<std::string> want;
	} cases[] = {
		{"cbc(aes)", 0, {"cbc", "alg:aes"}},
		{"rfc4106(gcm(aes))", 0, {"rfc4106", "alg:gcm(aes)"}},
		{"ccm_base(ctr(aes),cbcmac(aes))", 0, {"ccm_base", "alg:ctr(aes)", "alg:cbcmac(aes)"}},
		{"foo(8)", 0, {"foo", "u32:8"}},
		{"foo(0x10)", 0, {"foo", "u32:16"}},
		{"foo(010)", 0, {"foo", "u32:8"}},
		{"foo(1a)", 0, {"foo", "alg:1a"}},
		{"cbc(aes)x", 0, {"cbc", "alg:aes"}},
		{"aes", -EINVAL, {}},
		{"cbc()", -EINVAL, {}},
		{"cbc(aes", -EINVAL, {}},
		{"rfc4106(gcm(aes)", -EINVAL, {}},
		{"(aes)", -EINVAL, {}},
		{"cbc(aes;des)", -EINVAL, {}},
		{"cbc(aes,)", -EINVAL, {}},
	};
	for (auto &c : cases) {
		int err;
		EXPECT_EQ(parse(c.name, &err), c.want) << c.name;
		EXPECT_EQ(err, c.err) << c.name;
	}
}

TEST(ManagerNames, ThirtyOneParametersAndNoMore)
{
	// For n = 3 this gives "t(p0,p1,p2)". The leading letter keeps the parameters from being read
	// as numbers.
	auto list_of = [](int n) {
		std::string s = "t(";
		for (int i = 0; i < n; i++)
			s += (i ? ",p" : "p") + std::to_string(i);
		return s + ")";
	};
	int err;
	// 32 strings are the template name plus 31 parameters. One parameter more is refused as a
	// whole, not cut to the first 31.
	EXPECT_EQ(parse(list_of(31), &err).size(), 32u);
	EXPECT_EQ(err, 0);
	EXPECT_TRUE(parse(list_of(32), &err).empty());
	EXPECT_EQ(err, -EINVAL);
}

// A name the manager cannot split starts nothing and keeps no reference on the larval.
TEST_F(Lookup, AnUnsplittableNameIsNotBuilt)
{
	for (const char *name : {"aes", "cbc()", "cbc(aes", "rfc4106(gcm(aes)"}) {
		struct crypto_larval *larval = crypto_larval_alloc(name, 0, 0);
		ASSERT_FALSE(IS_ERR(larval));
		// This larval was never listed, so the test sets the count itself. If it is still 1 after
		// the event, any reference the manager took for a build has been returned, and the plain
		// kfree below is right.
		refcount_set(&larval->alg.cra_refcnt, 1);
		int answer = -1;
		run_task([&] { answer = cryptomgr_on_event(&cryptomgr_listener, CRYPTO_MSG_ALG_REQUEST, larval); });
		EXPECT_EQ(answer, NOTIFY_OK) << name;
		EXPECT_EQ(refcount_read(&larval->alg.cra_refcnt), 1u) << name;
		kfree(larval);
	}
	// An event that is not a request is declined with NOTIFY_DONE. The null payload means the
	// manager has to decide on the event number before it touches the data.
	EXPECT_EQ(cryptomgr_on_event(&cryptomgr_listener, CRYPTO_MSG_ALG_LOADED, nullptr), NOTIFY_DONE);
	EXPECT_EQ(alg_test("any", "any", 0, 0), 0);
}

// The registry's oldest entries are the start-up registrations, in the kernel's fixed order.
TEST_F(Lookup, StartUpRegistersInTheFixedOrder)
{
	auto drivers = registry_drivers();
	// The first entry is rsa-generic although four steps run before rsa_init, because those add no
	// algorithm of their own to this list. Within a step the order counts too: sha256 comes ahead
	// of sha224.
	std::vector<std::string> want = {
		"rsa-generic",
		"cipher_null-generic",
		"compress_null-generic",
		"digest_null-generic",
		"ecb-cipher_null",
		"md5-generic",
		"sha1-generic",
		"sha256-generic",
		"sha224-generic",
		"sha512-generic",
		"sha384-generic",
		"blake2b-160-generic",
		"blake2b-256-generic",
		"blake2b-384-generic",
		"blake2b-512-generic",
		"nhpoly1305-generic",
		"des-generic",
		"des3_ede-generic",
		"aes-generic",
		"chacha20-generic",
		"xchacha20-generic",
		"xchacha12-generic",
		"poly1305-generic",
		"deflate-generic",
		"deflate-scomp",
		"zlib-deflate-scomp",
		"crc32c-generic",
		"crc32-generic",
		"lzo-generic",
		"lzo-scomp",
		"lzo-rle-generic",
		"lzo-rle-scomp",
		"lz4-generic",
		"lz4-scomp",
		"ansi_cprng",
		"drbg_pr_hmac_sha1",
		"drbg_pr_hmac_sha384",
		"drbg_pr_hmac_sha512",
		"drbg_pr_hmac_sha256",
		"drbg_nopr_hmac_sha1",
		"drbg_nopr_hmac_sha384",
		"drbg_nopr_hmac_sha512",
		"drbg_nopr_hmac_sha256",
		"ghash-generic",
		"zstd-generic",
		"zstd-scomp",
		"ecdh-generic",
	};
	// Algorithms or instances added later may follow the start-up ones, so only the leading part
	// is compared. The size check has to stop the test first, or the range below would run past
	// the end.
	ASSERT_GE(drivers.size(), want.size());
	EXPECT_EQ(std::vector<std::string>(drivers.begin(), drivers.begin() + (long)want.size()), want);
	std::vector<std::string> steps;
	// The step table is compared in full, unlike the drivers. It therefore also covers steps that
	// leave no driver in the list above, such as hmac_module_init.
	for (unsigned int i = 0; i < crypto_startup_steps; i++)
		steps.push_back(crypto_startup_table[i].name);
	EXPECT_EQ(steps, (std::vector<std::string>{
				 "cryptomgr_init",
				 "crypto_proc_init",
				 "seqiv_module_init",
				 "echainiv_module_init",
				 "rsa_init",
				 "crypto_cmac_module_init",
				 "hmac_module_init",
				 "crypto_xcbc_module_init",
				 "crypto_null_mod_init",
				 "md5_mod_init",
				 "sha1_generic_mod_init",
				 "sha256_generic_mod_init",
				 "sha512_generic_mod_init",
				 "blake2b_mod_init",
				 "crypto_ecb_module_init",
				 "crypto_cbc_module_init",
				 "crypto_cts_module_init",
				 "xts_module_init",
				 "crypto_ctr_module_init",
				 "adiantum_module_init",
				 "nhpoly1305_mod_init",
				 "crypto_gcm_module_init",
				 "crypto_ccm_module_init",
				 "chacha20poly1305_module_init",
				 "cryptd_init",
				 "des_generic_mod_init",
				 "aes_generic_mod_init",
				 "chacha_generic_mod_init",
				 "poly1305_mod_init",
				 "deflate_mod_init",
				 "crc32c_mod_init",
				 "crc32_mod_init",
				 "crypto_authenc_module_init",
				 "crypto_authenc_esn_module_init",
				 "lzo_mod_init",
				 "lzorle_mod_init",
				 "lz4_mod_init",
				 "prng_mod_init",
				 "drbg_init",
				 "ghash_mod_init",
				 "zstd_mod_init",
				 "essiv_module_init",
				 "ecdh_kpp_register",
				 "libcrc32c_mod_init",
				 "jent_mod_init",
				 "asym_type_init",
				 "x509_parser_init",
			 }));
}

} // namespace
