// Rule requests as a daemon sends them: the input is the request itself (header, 64
// fields and the string buffer), offered for addition. A refusal is one of the errors of
// a bad request; an accepted rule lists back into a request that converts to the same rule
// (adding it again is a duplicate), and deleting every listed rule empties the lists and
// the rule counters again and gives all memory back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include "../../kernel/audit_internal.h"
#include <ombri/errno.h>
#include <ombri/rcupdate.h>

namespace {

int collect(void *arg, const struct audit_rule_data *rule, size_t size)
{
	auto *v = static_cast<std::vector<std::vector<char>> *>(arg);
	v->emplace_back((const char *)rule, (const char *)rule + size);
	return 0;
}

std::vector<std::vector<char>> listed()
{
	std::vector<std::vector<char>> out;
	int n = audit_list_rules_each(collect, &out);
	FUZZ_CHECK(n >= 0 && (size_t)n == out.size());
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	fuzz::heap_watch watch;
	// The request in a buffer of exactly its size, so that a read past it is caught.
	auto *req = static_cast<char *>(malloc(size ? size : 1));
	memcpy(req, data, size);
	int err = audit_rule_change(AUDIT_ADD_RULE, 0, req, size);
	FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -ENAMETOOLONG || err == -EEXIST || err == -ENOENT ||
			       err == -ENOMEM || err == -EOPNOTSUPP,
		       "refused with %d", err);
	free(req);

	auto rules = listed();
	FUZZ_CHECK(rules.size() == (err == 0 ? 1u : 0u));
	for (auto &r : rules) {
		// The listed form is a request for the very same rule.
		int again = audit_rule_change(AUDIT_ADD_RULE, 0, r.data(), r.size());
		FUZZ_CHECK_MSG(again == -EEXIST, "the listed rule added again: %d", again);
		FUZZ_CHECK(audit_rule_change(AUDIT_DEL_RULE, 0, r.data(), r.size()) == 0);
		FUZZ_CHECK(audit_rule_change(AUDIT_DEL_RULE, 0, r.data(), r.size()) == -ENOENT);
	}
	FUZZ_CHECK(listed().empty());
	FUZZ_CHECK(audit_n_rules == 0);
	FUZZ_CHECK(audit_signals == 0);
	// Deleted rules are freed after a grace period: then all the input made is gone.
	rcu_barrier();
	watch.check();
	return 0;
}
