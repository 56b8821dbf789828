// /proc/crypto through a mount of proc: a lookup in flight shows as a larval block with
// its flags, an algorithm that failed its test shows "unknown", built-in code shows
// "kernel", and every block, the last included, ends with an empty line.
#include <gtest/gtest.h>

#include "crypto_fixture.h"

#include <ombri/errno.h>

using namespace crypto_test;

namespace {

struct ProcCrypto : testing::Test {
	void SetUp() override { machine_up(); }
};

// The file's blocks, each as its lines.
std::vector<std::vector<std::string>> blocks_of(const std::string &text)
{
	std::vector<std::vector<std::string>> out(1);
	for (const std::string &line : proc_test::lines_of(text)) {
		if (line.empty())
			out.emplace_back();
		else
			out.back().push_back(line);
	}
	EXPECT_TRUE(out.back().empty()) << "the last block ends with an empty line too";
	out.pop_back();
	return out;
}

std::vector<std::string> block_named(const std::string &text, const std::string &driver)
{
	for (auto &b : blocks_of(text))
		if (b.size() > 1 && b[1] == "driver       : " + driver)
			return b;
	return {};
}

std::string read_proc_crypto()
{
	std::string text;
	proc_test::run_in_task([&] {
		proc_test::proc_mount m;
		ASSERT_EQ(m.error, 0);
		text = m.read("crypto");
	});
	return text;
}

TEST_F(ProcCrypto, BlocksOfAlgorithmsAndLarvals)
{
	std::string text = read_proc_crypto();
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
	for (auto &b : blocks_of(text))
		for (auto &line : b)
			EXPECT_TRUE(line.size() >= 15 && line[13] == ':' && line[14] == ' ') << line;
	EXPECT_EQ(block_named(text, "cipher_null-generic"),
		  (std::vector<std::string>{"name         : cipher_null", "driver       : cipher_null-generic",
					    "module       : kernel", "priority     : 0", "refcnt       : 1",
					    "selftest     : passed", "internal     : no", "type         : cipher",
					    "blocksize    : 1", "min keysize  : 0", "max keysize  : 0"}));
	EXPECT_EQ(block_named(text, "compress_null-generic").back(), "type         : compression");
	auto crc = block_named(text, "crc32c-generic");
	ASSERT_EQ(crc.size(), 10u);
	EXPECT_EQ(crc[4], "refcnt       : 2") << "the registration and the library's transform";
}

TEST_F(ProcCrypto, AFailedTestShowsUnknownAndALookupInFlightShowsItsLarval)
{
	auto bad = test_cipher("proc-failing", "proc-failing-generic", 100);
	scripted_listener verdicts;
	verdicts.verdicts["proc-failing-generic"] = -EIO;
	run_task([&] { ASSERT_EQ(crypto_register_alg(bad.get()), 0); });
	EXPECT_EQ(block_named(read_proc_crypto(), "proc-failing-generic")[5], "selftest     : unknown");

	// A larval a test lists as a lookup would, for the length of one read.
	struct crypto_larval *larval = crypto_larval_alloc("wanted(thing)", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(larval));
	refcount_set(&larval->alg.cra_refcnt, 1);
	run_task([&] {
		down_write(&crypto_alg_sem);
		list_add(&larval->alg.cra_list, &crypto_alg_list);
		up_write(&crypto_alg_sem);
	});
	std::string text = read_proc_crypto();
	EXPECT_EQ(block_named(text, ""),
		  (std::vector<std::string>{"name         : wanted(thing)", "driver       : ", "module       : kernel",
					    "priority     : -1", "refcnt       : 1", "selftest     : unknown",
					    "internal     : no", "type         : larval", "flags        : 0x11"}));
	run_task([&] {
		down_write(&crypto_alg_sem);
		list_del(&larval->alg.cra_list);
		up_write(&crypto_alg_sem);
	});
	kfree(larval);
	run_task([&] { EXPECT_EQ(crypto_unregister_alg(bad.get()), 0); });
}

} // namespace
