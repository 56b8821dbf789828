// The access vector cache in front of a loaded policy: permissive grants that log a denial
// once, enforcing denials with and without a record, checks that may not block, the record
// of permissions without names, reclaim past the target, decisions of an older policy,
// and per-command decisions of ioctl drivers.
#include "server_fixture.h"

#include <regex>

namespace {

using namespace policy_test;

const auto *memory = ::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

constexpr u16 K_FILE = 7, K_CHR_FILE = 11, K_NODE = 19;
constexpr u32 FILE_IOCTL = 1u << 0, FILE_READ = 1u << 1, FILE_WRITE = 1u << 2;

class Cache : public Loaded {
protected:
	void SetUp() override
	{
		Loaded::SetUp();
		ASSERT_EQ(load("decide"), 0);
		user_ = sid("user_u:user_r:user_t");
		perm_ = sid("user_u:user_r:perm_t");
		init_ = sid("system_u:system_r:init_t");
		records();
	}
	u32 user_, perm_, init_;
};

const char *const denial_re =
	"avc:  denied  \\{ write \\} for  pid=[0-9]+ comm=\"?[^ ]*\"? scontext=%s tcontext=system_u:system_r:file_t "
	"tclass=file permissive=%d";

std::regex denial(const char *scontext, int permissive)
{
	char buf[512];
	snprintf(buf, sizeof(buf), denial_re, scontext, permissive);
	return std::regex(buf);
}

TEST_F(Cache, PermissiveDomainLogsADenialOnce)
{
	EXPECT_EQ(avc_check_access(&state_, perm_, 27, K_FILE, FILE_WRITE, nullptr), 0);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, AUDIT_AVC);
	EXPECT_TRUE(std::regex_match(recs[0].text, denial("user_u:user_r:perm_t", 1))) << recs[0].text;
	EXPECT_EQ(avc_check_access(&state_, perm_, 27, K_FILE, FILE_WRITE, nullptr), 0);
	EXPECT_TRUE(records().empty()) << "the entry allows it now";
	// Until the next reset.
	int values[2] = {0, 1};
	ASSERT_EQ(security_commit_bools(&state_, 2, values), 0);
	EXPECT_EQ(avc_check_access(&state_, perm_, 27, K_FILE, FILE_WRITE, nullptr), 0);
	EXPECT_EQ(records().size(), 1u);
}

TEST_F(Cache, EnforcingDenials)
{
	EXPECT_EQ(avc_check_access(&state_, user_, 27, K_FILE, FILE_WRITE, nullptr), -EACCES);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_TRUE(std::regex_match(recs[0].text, denial("user_u:user_r:user_t", 0))) << recs[0].text;
	EXPECT_EQ(avc_check_access(&state_, user_, 27, K_FILE, FILE_WRITE, nullptr), -EACCES);
	EXPECT_EQ(records().size(), 1u) << "an enforced denial is logged every time";
	// A dontaudit rule: denied, no record.
	EXPECT_EQ(avc_check_access(&state_, user_, init_, K_FILE, FILE_WRITE, nullptr), -EACCES);
	EXPECT_TRUE(records().empty());
	// Allowed without a record.
	EXPECT_EQ(avc_check_access(&state_, user_, 27, K_FILE, FILE_READ, nullptr), 0);
	EXPECT_TRUE(records().empty());
	// Strict ignores permissive domains.
	struct seombri_av_decision avd;
	EXPECT_EQ(avc_check_access_noaudit(&state_, perm_, 27, K_FILE, FILE_WRITE, AVC_STRICT, &avd), -EACCES);
	state_.enforcing = false;
	EXPECT_EQ(avc_check_access(&state_, user_, init_, K_FILE, FILE_READ, nullptr), 0);
	EXPECT_EQ(records().size(), 1u) << "permissive mode logs and allows";
}

TEST_F(Cache, MayNotBlockWithARecordDue)
{
	EXPECT_EQ(avc_check_access_flags(&state_, user_, 27, K_FILE, FILE_WRITE, nullptr, MAY_NOT_BLOCK), -ECHILD);
	EXPECT_TRUE(records().empty());
	EXPECT_EQ(avc_check_access_flags(&state_, user_, 27, K_FILE, FILE_READ, nullptr, MAY_NOT_BLOCK), 0)
		<< "nothing to log: the real answer";
	EXPECT_EQ(avc_check_access_flags(&state_, user_, 27, K_FILE, FILE_WRITE, nullptr, 0), -EACCES);
	EXPECT_EQ(records().size(), 1u);
}

TEST_F(Cache, PermissionsWithoutNames)
{
	EXPECT_EQ(avc_emit_audit(&state_, 1, 1, K_NODE, 0x31, 0x31, 0x31, -EACCES, nullptr), 0);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text.substr(0, 32), "avc:  denied  { recvfrom 0x30 } ");
	EXPECT_EQ(avc_emit_audit(&state_, 1, 1, K_NODE, 0, 0, 0, 0, nullptr), 0);
	recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text.substr(0, 21), "avc:  granted  null f");
	testing::internal::CaptureStderr();
	EXPECT_EQ(avc_emit_audit(&state_, 1, 1, 0, 1, 1, 1, 0, nullptr), -EINVAL);
	EXPECT_EQ(avc_emit_audit(&state_, 1, 1, 94, 1, 1, 1, 0, nullptr), -EINVAL);
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(records().empty());
}

TEST_F(Cache, ReclaimPastTheTarget)
{
	struct seombri_av_decision avd;
	struct avc_cache_stats before, after;
	for (u32 i = 0; i < 512; i++)
		avc_check_access_noaudit(&state_, user_, 100000 + i, K_FILE, FILE_READ, 0, &avd);
	EXPECT_EQ(atomic_read(&state_.avc->active_nodes), 512);
	// Reclaim starts at the chain after the last one it took from: point it before a chain
	// holding a few entries and see that chain go, its neighbour before it stay.
	auto chain_len = [&](u32 c) {
		unsigned n = 0;
		struct hlist_node *pos;
		for (pos = state_.avc->slots[c].first; pos; pos = pos->next)
			n++;
		return n;
	};
	// A chain of a few entries (target) with a filled one four places behind it (keeper);
	// the hint is the chain just before the target.
	u32 target = 0;
	while (target < 512 && (chain_len(target) == 0 || chain_len(target) > 8 || chain_len((target + 508) & 511) == 0))
		target++;
	ASSERT_LT(target, 512u);
	u32 keeper = (target + 508) & 511;
	unsigned in_target = chain_len(target), in_keeper = chain_len(keeper);
	atomic_set(&state_.avc->lru_hint, (int)((target + 511) & 511));
	avc_cache_stats_sum(&before);
	avc_check_access_noaudit(&state_, user_, 200000, K_FILE, FILE_READ, 0, &avd);
	avc_cache_stats_sum(&after);
	unsigned reclaimed = after.reclaims - before.reclaims;
	EXPECT_GE(reclaimed, in_target);
	EXPECT_LE(reclaimed, 16u);
	EXPECT_EQ(atomic_read(&state_.avc->active_nodes), (int)(513 - reclaimed));
	u32 new_chain = (u32)(user_ ^ (200000u << 2) ^ (K_FILE << 4)) & 511;
	if (new_chain != target)
		EXPECT_EQ(chain_len(target), 0u) << "the chain after the hint is emptied first";
	if (new_chain != keeper)
		EXPECT_EQ(chain_len(keeper), in_keeper) << "chains behind the hint are not touched";
	// Each further allocation deletes at most 16 more.
	for (u32 i = 0; i < 40; i++) {
		avc_cache_stats_sum(&before);
		avc_check_access_noaudit(&state_, user_, 300000 + i, K_FILE, FILE_READ, 0, &avd);
		avc_cache_stats_sum(&after);
		EXPECT_LE(after.reclaims - before.reclaims, 16u);
	}
	char page[4096];
	avc_hash_stats_show(state_.avc, page);
	EXPECT_EQ(std::string(page).find("entries: "), 0u);
}

TEST_F(Cache, DecisionOfAnOlderPolicyIsNotCached)
{
	state_.avc->latest_notif = 5;
	int nodes = atomic_read(&state_.avc->active_nodes);
	log_capture cap;
	EXPECT_EQ(avc_check_access(&state_, user_, 27, K_FILE, FILE_READ, nullptr), 0);
	EXPECT_NE(cap.text().find("SEOmbri: avc:  seqno 1 < latest_notif 5\n"), std::string::npos);
	EXPECT_EQ(atomic_read(&state_.avc->active_nodes), nodes);
}

TEST_F(Cache, IoctlDriverDecisionComputedOnceThenCached)
{
	// Driver 0x54 has per-command rules: command 1 allowed, command 2 silenced.
	EXPECT_EQ(avc_check_ioctl_access(&state_, user_, 27, K_CHR_FILE, FILE_IOCTL, 0x54, 1, nullptr), 0);
	// Without a policy the server would allow every command: a cached decision answers.
	state_.initialized = false;
	EXPECT_EQ(avc_check_ioctl_access(&state_, user_, 27, K_CHR_FILE, FILE_IOCTL, 0x54, 2, nullptr), -EACCES);
	state_.initialized = true;
	EXPECT_TRUE(records().empty()) << "command 2 is dontaudit";
	EXPECT_EQ(avc_check_ioctl_access(&state_, user_, 27, K_CHR_FILE, FILE_IOCTL, 0x54, 3, nullptr), -EACCES);
	EXPECT_EQ(records().size(), 1u);
	// A driver without rules when the key has some: not allowed.
	EXPECT_EQ(avc_check_ioctl_access(&state_, user_, 27, K_CHR_FILE, FILE_IOCTL, 0x10, 1, nullptr), -EACCES);
	records();
	// A key without extended rules decides on the class permission alone.
	EXPECT_EQ(avc_check_ioctl_access(&state_, 1, 1, K_FILE, FILE_IOCTL, 0x54, 1, nullptr), -EACCES);
}

} // namespace
