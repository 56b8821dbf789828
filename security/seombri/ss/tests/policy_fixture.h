// What the security server's host tests share: memory and the slab allocator, the server's
// caches, the test policies the policy tool wrote at build time, a count of the objects a
// case leaves allocated, and the kernel log of a case.
#ifndef SEOMBRI_SS_TESTS_POLICY_FIXTURE_H
#define SEOMBRI_SS_TESTS_POLICY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "../../../../mm/tests/page_alloc_fixture.h"
#include "../policy_file.h"
#include "../policydb.h"
#include <ombri/slab.h>
#include <trace/events/kmem.h>

namespace policy_test {

// Objects allocated and not yet freed since the last reset, seen through the allocator's
// tracepoints.
class live_objects {
public:
	static live_objects &get()
	{
		static live_objects *one = [] {
			auto *l = new live_objects;
			register_trace_kmalloc(note_alloc, l);
			register_trace_kmem_cache_alloc(note_alloc, l);
			register_trace_kfree(note_free, l);
			register_trace_kmem_cache_free(note_free, l);
			return l;
		}();
		return *one;
	}
	void reset()
	{
		std::lock_guard<std::mutex> g(lock_);
		live_.clear();
	}
	size_t count()
	{
		std::lock_guard<std::mutex> g(lock_);
		return live_.size();
	}

private:
	static void note_alloc(void *data, unsigned long, const void *ptr, size_t, size_t, gfp_t)
	{
		auto *l = (live_objects *)data;
		if (ptr && !ZERO_OR_NULL_PTR(ptr)) {
			std::lock_guard<std::mutex> g(l->lock_);
			l->live_.insert(ptr);
		}
	}
	static void note_free(void *data, unsigned long, const void *ptr)
	{
		auto *l = (live_objects *)data;
		if (ptr && !ZERO_OR_NULL_PTR(ptr)) {
			std::lock_guard<std::mutex> g(l->lock_);
			l->live_.erase(ptr);
		}
	}
	std::mutex lock_;
	std::unordered_set<const void *> live_;
};

inline std::string policy_dir()
{
	const char *b = getenv("OMBRI_BINARY_DIR");
	return std::string(b ? b : ".") + "/seombri-policies/";
}

inline std::vector<char> image(const std::string &name)
{
	std::ifstream f(policy_dir() + name + ".bin", std::ios::binary);
	EXPECT_TRUE(f.good()) << "missing test policy " << name;
	return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// The kernel log written while it lives, without the console's prefixes.
class log_capture {
public:
	log_capture() { ::testing::internal::CaptureStderr(); }
	std::string text()
	{
		if (!done_) {
			text_ = std::regex_replace(::testing::internal::GetCapturedStderr(),
						   std::regex(R"(^\[[ 0-9.]+\]\[ *[TC][0-9]+\] )", std::regex::multiline), "");
			done_ = true;
		}
		return text_;
	}
	~log_capture() { text(); }

private:
	bool done_ = false;
	std::string text_;
};

class Server : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(policydb_caches_init(), 0); }

	// Reads a test policy into db; its return value.
	int parse(const std::string &name, struct policydb *db)
	{
		buf_ = image(name);
		struct policy_file fp = {buf_.data(), buf_.size()};
		return policydb_parse_image(db, &fp);
	}

	std::vector<char> buf_;
};

} // namespace policy_test

#endif
