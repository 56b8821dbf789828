// Security-module start-up over module tables of a test's own: each round forgets what the
// last one registered, points the table bounds at the test's modules, takes the boot
// options and runs the two start-up calls, capturing what they print.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../lib/tests/console_text.h"
#include <ombri/lsm_hooks.h>

namespace lsm_test {

// The modules that ran their init, in order.
inline std::vector<std::string> &inits()
{
	static std::vector<std::string> v;
	return v;
}

struct boot_options {
	const char *lsm = nullptr;      // "lsm="
	const char *security = nullptr; // "security="
	bool debug = false;             // "lsm.debug"
};

// Runs start-up over table; returns the log without its line prefixes.
inline std::string boot(std::vector<struct lsm_info *> table, boot_options opts = {})
{
	static std::vector<struct lsm_info *> table_now;
	static char lsm_buf[256], security_buf[256];
	lsm_reset_for_test();
	inits().clear();
	table_now = std::move(table);
	lsm_table_start = table_now.data();
	lsm_table_end = table_now.data() + table_now.size();
	early_lsm_table_start = early_lsm_table_end = nullptr;
	if (opts.lsm) {
		snprintf(lsm_buf, sizeof(lsm_buf), "%s", opts.lsm);
		choose_lsm_order(lsm_buf);
	}
	if (opts.security) {
		snprintf(security_buf, sizeof(security_buf), "%s", opts.security);
		choose_major_lsm(security_buf);
	}
	if (opts.debug)
		enable_lsm_debug(nullptr);
	testing::internal::CaptureStderr();
	early_security_init();
	security_init();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

inline std::string names() { return lsm_names ? lsm_names : ""; }

// The build's capability module, as the first entry of a test table.
extern "C" struct lsm_info lsm_info_capability;
inline struct lsm_info *capability_module()
{
	lsm_info_capability.enabled = nullptr;
	return &lsm_info_capability;
}

// A module record whose init records its name and, when hooks are given, registers them.
struct test_module {
	struct lsm_info info = {};
	struct lsm_blob_sizes blobs = {};
	struct security_hook_list *hooks = nullptr;
	int nhooks = 0;
	int result = 0;

	test_module(const char *name, enum lsm_order order, unsigned long flags)
	{
		info.name = name;
		info.order = order;
		info.flags = flags;
	}
	// A fresh record for each round: start-up rewrites enable cells and blob needs.
	struct lsm_info *fresh(struct lsm_blob_sizes needs = {})
	{
		info.enabled = nullptr;
		blobs = needs;
		info.blobs = &blobs;
		return &info;
	}
};

// Back to the capability module alone, so that later work (tasks a test starts) meets no
// test module's answers.
inline void restore() { boot({capability_module()}); }

} // namespace lsm_test

// Each test module's init: a table of them finds its record by name.
#define LSM_TEST_INIT(var) \
	int var##_init() \
	{ \
		lsm_test::inits().push_back(var.info.name); \
		if (var.nhooks) \
			security_add_hooks(var.hooks, var.nhooks, var.info.name); \
		return var.result; \
	}
