// The security server's answers: before any policy, decisions in kernel permission bits
// (unknown permissions, dontaudit masks, role changes, bounds), labels of new objects,
// contexts as text with and without MLS, installing and replacing policies, booleans, the
// status page, the labelling lookups, reachable user contexts and audit rules.
#include "server_fixture.h"

#include <regex>
#include <set>

namespace {

using namespace policy_test;

// Runs the security server on real policy images: a case loads an image by name into the shared
// state_, turns context text into SIDs with sid(), puts a question to the server and compares the
// answer bit by bit or as text. The load comes first because names, types and rules mean nothing
// until a policy is installed; the cases that ask earlier do so on purpose. SIDs 1 to 27 are fixed
// and the table hands out the rest from 28, so literals such as 1 and 27 can be used without a
// lookup. Calling records() empties the audit queue, so a bare call marks the point from which
// later records are counted. Sequence numbers count policy changes, which is why exact values can
// be expected after a known number of loads and commits.
const auto *memory = ::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

// Class numbers as kernel callers pass them. Decisions come back in the kernel's permission bits
// for that class, whatever order the loaded policy uses.
constexpr u16 K_PROCESS = 2, K_FILE = 7, K_DIR = 8, K_NODE = 19;
// Bit 3 is left out because no case expects it. FILE_READ and FILE_WRITE are also compared with
// K_DIR answers, where the same bit positions are used.
constexpr u32 FILE_IOCTL = 1u << 0, FILE_READ = 1u << 1, FILE_WRITE = 1u << 2, FILE_GETATTR = 1u << 4;
constexpr u32 PROC_FORK = 1u << 0, PROC_TRANSITION = 1u << 1, PROC_DYNTRANSITION = 1u << 23;

using Services = Loaded;

// No load() here: every answer comes from the fallback paths taken while no policy is installed.
TEST_F(Services, BeforeAnyPolicy)
{
	struct seombri_av_decision avd;
	security_compute_av(&state_, 1, 2, K_FILE, &avd, nullptr);
	// All 32 bits are granted, so nothing is blocked before a policy exists.
	EXPECT_EQ(avd.allowed, 0xffffffffu);
	u32 out = 0;
	EXPECT_EQ(security_compute_create_sid(&state_, 5, 9, K_PROCESS, nullptr, &out), 0);
	EXPECT_EQ(out, 5u) << "a process keeps the source's SID";
	EXPECT_EQ(security_compute_create_sid(&state_, 5, 9, K_FILE, nullptr, &out), 0);
	EXPECT_EQ(out, 9u) << "a file keeps the target's SID";
	// The two directions differ: text(27) below gives this name, but looking the name up falls
	// back to SID 1, the same result as for a name that does not exist.
	EXPECT_EQ(sid("devnull"), 1u) << "only initial SIDs 1 to 26 are found by name";
	EXPECT_EQ(sid("unlabeled"), 3u);
	EXPECT_EQ(sid("no such thing"), 1u);
	EXPECT_EQ(text(27), "devnull");
	EXPECT_EQ(text(1), "kernel");
	char *t;
	u32 len;
	// 28 is the first number past the initial SIDs. Without a policy it has no context to print,
	// so the call fails rather than falling back to unlabeled.
	EXPECT_EQ(security_sid_to_string(&state_, 28, &t, &len), -EINVAL);
	char page[4096];
	EXPECT_EQ(security_sidtab_hash_stats(&state_, page), -EINVAL);
}

// Pairs with the next case: same class and SIDs, but an image that treats unknown permissions the
// other way.
TEST_F(Services, UnknownPermissionsAndAuditBitsAboveTheClass)
{
	struct seombri_av_decision avd;
	ASSERT_EQ(load("decide"), 0);
	// The policy's node class lacks sendto (kernel bit 1); a rule silences every known one.
	security_compute_av(&state_, 1, 1, K_NODE, &avd, nullptr);
	// Bit 1 has no counterpart in the policy, and this image does not grant what it does not know,
	// so the mask stays empty.
	EXPECT_EQ(avd.allowed, 0u);
	// Bit 0 is the one permission the rule can silence: 0xffffffff without bit 0 is 0xfffffffe.
	EXPECT_EQ(avd.auditdeny, 0xfffffffeu) << "unknown bit 1 and bits 2-31 stay audited";
}

TEST_F(Services, UnknownPermissionsAllowedWhenThePolicySaysSo)
{
	struct seombri_av_decision avd;
	ASSERT_EQ(load("decide-unknown"), 0);
	security_compute_av(&state_, 1, 1, K_NODE, &avd, nullptr);
	// 0x2 is bit 1 alone, granted only because the policy does not know it. Bit 0 is known and has
	// no allow rule, so it stays off.
	EXPECT_EQ(avd.allowed, 0x2u);
	// A granted unknown permission also leaves the audit mask. Bit 0 goes by the dontaudit rule
	// and bit 1 by being allowed: 0xffffffff without 0x3 is 0xfffffffc.
	EXPECT_EQ(avd.auditdeny, 0xfffffffcu);
}

TEST_F(Services, DecisionsInKernelBits)
{
	ASSERT_EQ(load("decide"), 0);
	// The two SIDs differ in role as well as type, which the process decision below depends on.
	u32 user = sid("user_u:user_r:user_t"), init = sid("system_u:system_r:init_t");
	struct seombri_av_decision avd;
	security_compute_av(&state_, user, 27, K_FILE, &avd, nullptr);
	EXPECT_EQ(avd.allowed, FILE_READ | FILE_GETATTR) << "through the attribute";
	EXPECT_EQ(avd.auditdeny, 0xfffffffeu) << "a dontaudit of bit 0 only";
	EXPECT_EQ(avd.flags, 0u);
	// The first load moves the sequence number from 0 to 1. A decision carries it so that an
	// answer made under an older policy can be told apart.
	EXPECT_EQ(avd.seqno, 1u);
	// A role change without its allow rule loses transition and dyntransition.
	security_compute_av(&state_, user, init, K_PROCESS, &avd, nullptr);
	EXPECT_EQ(avd.allowed, PROC_FORK);
	// With the rule (system_r to r3b) it keeps them.
	security_compute_av(&state_, 1, sid("two_u:r3b:e_t"), K_PROCESS, &avd, nullptr);
	EXPECT_EQ(avd.allowed, PROC_TRANSITION);
	// Unchanged role: nothing to allow.
	security_compute_av(&state_, 1, 1, K_PROCESS, &avd, nullptr);
	// Source and target are the same SID, so the role filter that cut the user_r to system_r
	// answer down to fork does not apply and all three bits survive.
	EXPECT_EQ(avd.allowed, PROC_FORK | PROC_TRANSITION | PROC_DYNTRANSITION);
	u32 perm = sid("user_u:user_r:perm_t");
	security_compute_av(&state_, perm, 27, K_FILE, &avd, nullptr);
	// A permissive type is reported through the flag; it is for the caller to act on it.
	EXPECT_EQ(avd.flags, (u32)SEOMBRI_AVD_FLAGS_PERMISSIVE);
}

// user_t is the bound of bounded_t, as the transition case also shows. On SID 27 user_t holds read
// and getattr but not write, so a write rule for bounded_t has no effect.
TEST_F(Services, BoundedTypeLosesWhatItsBoundLacks)
{
	ASSERT_EQ(load("decide"), 0);
	u32 bounded = sid("user_u:user_r:bounded_t");
	// Drops whatever the load and the lookup queued, so the count of one below belongs to this
	// decision alone.
	records();
	struct seombri_av_decision avd;
	security_compute_av(&state_, bounded, 27, K_FILE, &avd, nullptr);
	// Read is held by both types and stays; write is masked out of the answer, and the record
	// below names just that lost permission.
	EXPECT_EQ(avd.allowed, FILE_READ);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, AUDIT_SEOMBRI_ERR);
	EXPECT_EQ(recs[0].text, "op=security_compute_av reason=bounds scontext=user_u:user_r:bounded_t "
				"tcontext=system_u:system_r:file_t tclass=file perms=write");
}

// The same gap in two images: one rejects the load, the other accepts it and allows what is
// unknown.
TEST_F(Services, MissingKernelClass)
{
	{
		// The inner block ends this capture before the second one starts, so the refusal's log
		// cannot mix with the output searched later.
		log_capture cap;
		EXPECT_EQ(load("no-bpf-reject"), -EINVAL);
		EXPECT_NE(cap.text().find("SEOmbri:  Class bpf not defined in policy.\n"), std::string::npos);
	}
	// A refused first load must leave the state as it was; the load that follows is then still a
	// first load.
	EXPECT_FALSE(state_.initialized);
	log_capture cap;
	ASSERT_EQ(load("no-bpf"), 0);
	std::string log = cap.text();
	const std::string line = "SEOmbri: the above unknown classes and permissions will be allowed\n";
	size_t at = log.find(line);
	ASSERT_NE(at, std::string::npos) << log;
	// Searching from at + 1 finds a second copy if there is one, so npos means exactly one.
	EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "printed once";
}

TEST_F(Services, ContextTextWithoutMls)
{
	ASSERT_EQ(load("decide"), 0);
	u32 init = sid("system_u:system_r:init_t");
	EXPECT_GE(init, 28u);
	EXPECT_EQ(text(init), "system_u:system_r:init_t");
	EXPECT_EQ(sid("system_u:system_r:init_t"), init) << "the same text, the same SID";
	// Without MLS a fourth field is an error in a plain parse.
	sid("system_u:system_r:init_t:s0", -EINVAL);
	u32 d = 0;
	// With a default SID supplied the extra field is ignored instead. The result is init_t's own
	// SID and not the default 27, so the rest of the text was really parsed.
	EXPECT_EQ(security_parse_context_default(&state_, "system_u:system_r:init_t:s0", 27, &d, 1, GFP_KERNEL), 0);
	EXPECT_EQ(d, init);
	sid("system_u:system_r", -EINVAL);
	sid("system_u:system_r:domain", -EINVAL);
	sid("system_u:user_r:init_t", -EINVAL); // init_t is not a type of user_r
	sid("nobody:system_r:init_t", -EINVAL);
	// The length argument decides what is read: zero is refused even though the string holds a
	// character.
	EXPECT_EQ(security_parse_context(&state_, "x", 0, &d, GFP_KERNEL), -EINVAL);
	// Two initial SIDs share file_t's context: the one set first is found.
	EXPECT_EQ(sid("system_u:system_r:file_t"), 27u);
	// Sharing a context matters only from text to SID. From SID to text, 5 and 27 each resolve on
	// their own.
	EXPECT_EQ(text(5), "system_u:system_r:file_t");
	// Forced: kept as text the policy does not know.
	u32 f = 0;
	// 17 is the length of the text without its terminator. The parse succeeds and hands out a SID
	// although none of the three names exists.
	EXPECT_EQ(security_parse_context_force(&state_, "bogus:bogus:bogus", 17, &f), 0);
	EXPECT_EQ(text(f), "system_u:system_r:unlabeled_t") << "an unmapped context reads as unlabeled";
	char *t;
	u32 len;
	// The force form returns the stored text where the plain one shows the unlabeled context. The
	// string belongs to the caller, hence the kfree.
	ASSERT_EQ(security_sid_to_string_force(&state_, f, &t, &len), 0);
	EXPECT_STREQ(t, "bogus:bogus:bogus");
	kfree(t);
}

TEST_F(Services, MlsText)
{
	ASSERT_EQ(load("decide-mls"), 0);
	// Output is a normal form, not an echo. Three or more neighbouring categories become a dotted
	// run and two stay a comma pair, so c0,c1,c2,c5,c7,c8 gives c0.c2,c5,c7,c8 while c0.c1 gives
	// c0,c1. A range with equal ends shrinks to one level.
	const struct {
		const char *in, *out;
	} cases[] = {
		{"system_u:object_r:file_t:s0:c0,c1,c2,c5,c7,c8", "system_u:object_r:file_t:s0:c0.c2,c5,c7,c8"},
		{"system_u:object_r:file_t:s0:c0,c1", "system_u:object_r:file_t:s0:c0,c1"},
		{"system_u:object_r:file_t:s0:c0.c1", "system_u:object_r:file_t:s0:c0,c1"},
		{"system_u:object_r:file_t:s0:c0.c2", "system_u:object_r:file_t:s0:c0.c2"},
		{"system_u:object_r:file_t:s0-s0", "system_u:object_r:file_t:s0"},
		{"system_u:object_r:file_t:s0-s1:c0.c3", "system_u:object_r:file_t:s0-s1:c0.c3"},
		{"system_u:object_r:file_t:s0:c15", "system_u:object_r:file_t:s0:c15"},
	};
	for (auto c : cases)
		EXPECT_EQ(text(sid(c.in)), c.out) << c.in;
	u32 s = sid("system_u:object_r:file_t:s0-s1:c0.c3");
	// ctx points into the live table, so the lock is held until its last use; a policy change
	// could otherwise replace the table underneath. The categories are copied out to be compared
	// after the unlock.
	read_lock(&state_.ss->policy_lock);
	struct seombri_context *ctx = sidtab_search(state_.ss->sidtab, s);
	EXPECT_EQ(ctx->range.level[0].cat.node, nullptr) << "the low level has no categories";
	std::vector<u32> high;
	ebitmap_for_each_bit(&ctx->range.level[1].cat, b) high.push_back(b);
	read_unlock(&state_.ss->policy_lock);
	EXPECT_EQ(high, (std::vector<u32>{0, 1, 2, 3}));
	// In order: a run going backwards, a run of one, an unknown sensitivity, a category past the
	// last one (c15 was accepted above), a high level that does not dominate the low one, and a
	// missing level, which MLS requires.
	for (const char *bad : {"system_u:object_r:file_t:s0:c3.c1", "system_u:object_r:file_t:s0:c1.c1",
				"system_u:object_r:file_t:s2", "system_u:object_r:file_t:s0:c16",
				"system_u:object_r:file_t:s1-s0", "system_u:object_r:file_t"})
		sid(bad, -EINVAL);
}

TEST_F(Services, NewLabels)
{
	ASSERT_EQ(load("decide-mls"), 0);
	// Low level s0, high level s1:c0. The two differ so that the results show which one was
	// copied.
	u32 src = sid("system_u:system_r:init_t:s0-s1:c0"), out = 0;
	// A member label takes the source's low level for both levels.
	ASSERT_EQ(security_compute_member_sid(&state_, src, 27, 7, &out), 0);
	EXPECT_EQ(text(out), "system_u:object_r:file_t:s0");
	// A type rule names the new file's type.
	ASSERT_EQ(security_compute_create_sid(&state_, src, 27, K_FILE, nullptr, &out), 0);
	// User and low level come from the source and the role is object_r; without the rule the type
	// would be the target's file_t.
	EXPECT_EQ(text(out), "system_u:object_r:port_t:s0");
	// A process keeps its role and range and takes the rule's type.
	ASSERT_EQ(security_compute_create_sid(&state_, 1, 27, K_PROCESS, nullptr, &out), 0);
	EXPECT_EQ(text(out), "system_u:system_r:init_t:s0");
}

TEST_F(Services, ReloadKeepsBooleansAndSids)
{
	ASSERT_EQ(load("decide"), 0);
	// Taken before the reload and compared after it: holders of a SID keep the number across
	// policies, so it must go on naming the same context.
	u32 init = sid("system_u:system_r:init_t");
	ASSERT_EQ(load("decide-reload"), 0);
	EXPECT_EQ(text(init), "system_u:system_r:init_t") << "a SID keeps its meaning";
	EXPECT_EQ(sid("system_u:system_r:init_t"), init);
	u32 n;
	char **names;
	int *values;
	// The caller owns the array of names, every string in it and the array of values, so each is
	// freed separately below.
	ASSERT_EQ(security_list_bools(&state_, &n, &names, &values), 0);
	ASSERT_EQ(n, 2u);
	// A map makes the comparison independent of the order in which booleans are listed.
	std::map<std::string, int> got;
	for (u32 i = 0; i < n; i++) {
		got[names[i]] = values[i];
		kfree(names[i]);
	}
	kfree(names);
	kfree(values);
	// b_keep was 0 under the first policy and is still 0; b_new exists only after the reload and
	// starts at 1.
	EXPECT_EQ(got, (std::map<std::string, int>{{"b_keep", 0}, {"b_new", 1}}));
	EXPECT_EQ(avc_latest_seqno(state_.avc), 2u);
}

TEST_F(Services, BooleansAndTheirRecords)
{
	ASSERT_EQ(load("decide"), 0);
	u32 init = sid("system_u:system_r:init_t"), user = sid("user_u:user_r:user_t");
	struct seombri_av_decision avd;
	// The first policy keeps the stored states: the false list of b_keep and the
	// eleven-term node's true list are on.
	security_compute_av(&state_, init, user, K_FILE, &avd, nullptr);
	// b_keep is 0, so its false list applies and gives write. Once it is set, the true list gives
	// read instead.
	EXPECT_EQ(avd.allowed, FILE_WRITE);
	security_compute_av(&state_, init, user, K_DIR, &avd, nullptr);
	EXPECT_EQ(avd.allowed, FILE_READ);
	records();
	// Three values for a policy with two booleans: the count must match exactly.
	int wrong[3] = {1, 1, 1};
	EXPECT_EQ(security_commit_bools(&state_, 3, wrong), -EFAULT);
	EXPECT_TRUE(records().empty());
	EXPECT_EQ(avc_latest_seqno(state_.avc), 1u) << "a refused commit changes nothing";
	// Any nonzero value counts as 1, so 7 is recorded as val=1. The second boolean already is 1
	// and gets no record, which leaves one record for two values.
	int values[2] = {7, 1};
	log_capture cap;
	ASSERT_EQ(security_commit_bools(&state_, 2, values), 0);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, AUDIT_MAC_CONFIG_CHANGE);
	// The login and session numbers depend on who runs the test, so only their form is checked.
	EXPECT_TRUE(std::regex_match(recs[0].text, std::regex("bool=b_keep val=1 old_val=0 auid=[0-9]+ ses=[0-9]+")))
		<< recs[0].text;
	EXPECT_EQ(avc_latest_seqno(state_.avc), 2u);
	EXPECT_EQ(security_bool_value(&state_, 0), 1);
	// Valid indexes are 0 and 1; the first one past the end is refused.
	EXPECT_EQ(security_bool_value(&state_, 2), -EFAULT);
	security_compute_av(&state_, init, user, K_FILE, &avd, nullptr);
	EXPECT_EQ(avd.allowed, FILE_READ);
	// Eleven terms overflow the evaluation: both lists go off.
	security_compute_av(&state_, init, user, K_DIR, &avd, nullptr);
	EXPECT_EQ(avd.allowed, 0u);
	EXPECT_NE(cap.text().find("SEOmbri: expression result was undefined - disabling all rules.\n"),
		  std::string::npos);
	ASSERT_EQ(security_commit_bools(&state_, 2, values), 0);
	EXPECT_TRUE(records().empty()) << "the same values again: no record";
	EXPECT_EQ(avc_latest_seqno(state_.avc), 3u) << "but a new sequence number";
}

TEST_F(Services, StatusPage)
{
	// Fetched before any policy and kept: the later checks read updates through this same pointer,
	// as a mapped reader would.
	auto *st = (struct seombri_policy_status *)seombri_status_page_get(&state_);
	ASSERT_TRUE(st);
	EXPECT_EQ(st->version, 1u);
	EXPECT_EQ(st->sequence, 0u);
	EXPECT_EQ(st->enforcing, 1u);
	EXPECT_EQ(st->policyload, 0u);
	ASSERT_EQ(load("decide"), 0);
	ASSERT_EQ(load("decide-reload"), 0);
	EXPECT_EQ(st->sequence % 2, 0u) << "even when no update runs";
	// An update raises the counter once at its start and once at its end, so two loads take it
	// from 0 to 4. An odd value tells a reader to try again.
	EXPECT_EQ(st->sequence, 4u);
	EXPECT_EQ(st->policyload, avc_latest_seqno(state_.avc));
	EXPECT_EQ(st->policyload, 2u);
	EXPECT_EQ(st->deny_unknown, 1u);
	seombri_status_publish_enforcing(&state_, 0);
	EXPECT_EQ(st->enforcing, 0u);
	// Changing the mode is one more update, 4 to 6, and leaves policyload alone.
	EXPECT_EQ(st->sequence, 6u);
	EXPECT_EQ(seombri_status_page_get(&state_), st);
}

TEST_F(Services, LabellingLookups)
{
	ASSERT_EQ(load("decide"), 0);
	u32 port_t = sid("system_u:system_r:port_t"), file_t = 27, out = 0;
	// Protocol and port must both match. The neighbours 79 and 81 show the entry covers port 80
	// only, and 17/80 shows it is for TCP and not UDP; misses give the default SID 9.
	const struct {
		u8 proto;
		u16 port;
		u32 want;
	} ports[] = {{6, 80, port_t}, {6, 79, 9}, {6, 81, 9}, {17, 80, 9}};
	for (auto c : ports) {
		ASSERT_EQ(security_lookup_port_sid(&state_, c.proto, c.port, &out), 0);
		EXPECT_EQ(out, c.want) << (int)c.proto << "/" << c.port;
	}
	// One address inside the labelled network and one outside it; the miss gives the default node
	// SID 12 with success.
	const u8 in_net[4] = {10, 1, 2, 3}, off_net[4] = {11, 0, 0, 1};
	ASSERT_EQ(security_lookup_node_sid(&state_, 2, in_net, 4, &out), 0);
	EXPECT_EQ(out, port_t);
	ASSERT_EQ(security_lookup_node_sid(&state_, 2, off_net, 4, &out), 0);
	EXPECT_EQ(out, 12u);
	// An IPv4 address must be exactly 4 bytes, or the lookup fails instead of reading a partial
	// address.
	EXPECT_EQ(security_lookup_node_sid(&state_, 2, in_net, 3, &out), -EINVAL);
	u8 v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
	ASSERT_EQ(security_lookup_node_sid(&state_, 10, v6, 16, &out), 0);
	EXPECT_EQ(out, port_t);
	// fe80 becomes fe81, a change inside the part of the address the entry compares, so the match
	// is lost.
	v6[1] = 0x81;
	ASSERT_EQ(security_lookup_node_sid(&state_, 10, v6, 16, &out), 0);
	EXPECT_EQ(out, 12u);
	ASSERT_EQ(security_lookup_node_sid(&state_, 1, v6, 16, &out), 0);
	EXPECT_EQ(out, 12u) << "other families";
	ASSERT_EQ(security_lookup_netif_sid(&state_, "eth0", &out), 0);
	EXPECT_EQ(out, port_t);
	ASSERT_EQ(security_lookup_netif_sid(&state_, "eth1", &out), 0);
	EXPECT_EQ(out, 10u);
	ASSERT_EQ(security_lookup_pkey_sid(&state_, 0xfe80000000000000ull, 0x7fff, &out), 0);
	EXPECT_EQ(out, port_t);
	// 0x7fff matched and the next key up does not: the result is SID 3, unlabeled, with no error.
	ASSERT_EQ(security_lookup_pkey_sid(&state_, 0xfe80000000000000ull, 0x8000, &out), 0);
	EXPECT_EQ(out, 3u);
	ASSERT_EQ(security_lookup_endport_sid(&state_, "mlx0", 1, &out), 0);
	EXPECT_EQ(out, port_t);
	ASSERT_EQ(security_lookup_endport_sid(&state_, "mlx0", 2, &out), 0);
	EXPECT_EQ(out, 3u);
	ASSERT_EQ(security_lookup_genfs_sid(&state_, "proc", "//sys/kernel", K_FILE, &out), 0);
	EXPECT_EQ(out, port_t) << "two leading slashes read as one";
	// No closer entry covers /self, so it takes the label the filesystem's root has.
	ASSERT_EQ(security_lookup_genfs_sid(&state_, "proc", "/self", K_FILE, &out), 0);
	EXPECT_EQ(out, file_t);
	// The filesystem name has to match in full; having an entry for proc does not help procfs.
	// Unlike the port and node lookups this one reports a miss as an error.
	EXPECT_EQ(security_lookup_genfs_sid(&state_, "procfs", "/", K_FILE, &out), -ENOENT);
	unsigned short behavior;
	ASSERT_EQ(security_fs_use_lookup(&state_, "ext4", &behavior, &out), 0);
	EXPECT_EQ(behavior, SEOMBRI_FS_USE_XATTR);
	// proc has no fs_use rule, so the lookup falls back to the genfs entries and returns the
	// root's label along with the behaviour.
	ASSERT_EQ(security_fs_use_lookup(&state_, "proc", &behavior, &out), 0);
	EXPECT_EQ(behavior, SEOMBRI_FS_USE_GENFS);
	EXPECT_EQ(out, file_t);
	// A filesystem without labelling rules is still a success, and the behaviour value is what
	// says so.
	ASSERT_EQ(security_fs_use_lookup(&state_, "tmpfs", &behavior, &out), 0);
	EXPECT_EQ(behavior, SEOMBRI_FS_USE_NONE);
}

// Lists the contexts user two_u can enter from SID 1. two_u:r3b:e_t is among them because system_r
// may change to r3b, the same rule the process decision relies on.
TEST_F(Services, ReachableUserContexts)
{
	ASSERT_EQ(load("decide"), 0);
	u32 *sids = nullptr, n = 0;
	ASSERT_EQ(security_list_user_sids(&state_, 1, "two_u", &sids, &n), 0);
	// Collected as text in a set, since neither the SID numbers nor their order are fixed.
	std::set<std::string> got;
	for (u32 i = 0; i < n; i++)
		got.insert(text(sids[i]));
	kfree(sids);
	EXPECT_EQ(got, (std::set<std::string>{"two_u:r3a:a_t", "two_u:r3a:c_t", "two_u:r3b:e_t"}));
	EXPECT_EQ(security_list_user_sids(&state_, 1, "nobody", &sids, &n), -EINVAL);
}

TEST_F(Services, AuditRuleGoesStaleAtReload)
{
	void *rule = nullptr;
	// Without a policy there is no role table to resolve the name in, so creation is refused with
	// its own error code.
	EXPECT_EQ(seombri_audit_rule_create(AUDIT_SUBJ_ROLE, AUDIT_EQUAL, (char *)"system_r", &rule), -EOPNOTSUPP);
	ASSERT_EQ(load("decide"), 0);
	// Roles have no order, so only equal and not-equal make sense for them.
	EXPECT_EQ(seombri_audit_rule_create(AUDIT_SUBJ_ROLE, AUDIT_LESS_THAN, (char *)"system_r", &rule), -EINVAL);
	EXPECT_EQ(seombri_audit_rule_create(AUDIT_SUBJ_ROLE, AUDIT_EQUAL, (char *)"no_r", &rule), -EINVAL);
	ASSERT_EQ(seombri_audit_rule_create(AUDIT_SUBJ_ROLE, AUDIT_EQUAL, (char *)"system_r", &rule), 0);
	EXPECT_EQ(seombri_audit_rule_match(1, AUDIT_SUBJ_ROLE, AUDIT_EQUAL, rule), 1);
	u32 user = sid("user_u:user_r:user_t");
	EXPECT_EQ(seombri_audit_rule_match(user, AUDIT_SUBJ_ROLE, AUDIT_EQUAL, rule), 0);
	// Each row is tried on SID 1 (system_u, system_r, kernel_t) and on user_t's context (user_u,
	// user_r), with opposite answers expected, so a match that ignores the context would fail.
	const struct {
		u32 field, op;
		const char *name;
		int on_kernel, on_user;
	} fields[] = {{AUDIT_SUBJ_TYPE, AUDIT_NOT_EQUAL, "kernel_t", 0, 1},
		      {AUDIT_OBJ_USER, AUDIT_EQUAL, "user_u", 0, 1},
		      {AUDIT_OBJ_ROLE, AUDIT_NOT_EQUAL, "system_r", 0, 1},
		      {AUDIT_SUBJ_USER, AUDIT_EQUAL, "system_u", 1, 0}};
	for (auto f : fields) {
		void *r = nullptr;
		ASSERT_EQ(seombri_audit_rule_create(f.field, f.op, (char *)f.name, &r), 0) << f.name;
		EXPECT_EQ(seombri_audit_rule_match(1, f.field, f.op, r), f.on_kernel) << f.name;
		EXPECT_EQ(seombri_audit_rule_match(user, f.field, f.op, r), f.on_user) << f.name;
		seombri_audit_rule_free(r);
	}
	ASSERT_EQ(load("decide-reload"), 0);
	// A rule keeps the numbers its names had in the policy it was made under. After a reload these
	// could mean something else, so matching reports the rule as stale; it must still be freed.
	EXPECT_EQ(seombri_audit_rule_match(1, AUDIT_SUBJ_ROLE, AUDIT_EQUAL, rule), -ESTALE);
	seombri_audit_rule_free(rule);
}

// Argument order is old context, new context, task. Since records() empties the queue, each count
// below covers only the calls made since the previous one.
TEST_F(Services, TransitionChecks)
{
	ASSERT_EQ(load("decide"), 0);
	u32 user = sid("user_u:user_r:user_t"), bounded = sid("user_u:user_r:bounded_t"),
	    init = sid("system_u:system_r:init_t");
	records();
	// Relabelling a file: only a kernel_t task may.
	EXPECT_EQ(security_validate_transition(&state_, 27, init, 1, K_FILE), 0);
	EXPECT_TRUE(records().empty());
	EXPECT_EQ(security_validate_transition(&state_, 27, init, user, K_FILE), -EPERM);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, AUDIT_SEOMBRI_ERR);
	EXPECT_EQ(recs[0].text, "op=security_validate_transition seresult=denied oldcontext=system_u:system_r:file_t "
				"newcontext=system_u:system_r:init_t taskcontext=user_u:user_r:user_t tclass=file");
	EXPECT_EQ(security_validate_transition_user(&state_, 27, init, user, 7), -EPERM);
	EXPECT_TRUE(records().empty()) << "the user form writes no record";
	// The same three SIDs that were refused for a file: the constraint is tied to the class.
	EXPECT_EQ(security_validate_transition(&state_, 27, init, user, K_DIR), 0) << "no constraint for dir";
	EXPECT_EQ(security_validate_transition(&state_, 27, init, 1000000, K_FILE), -EPERM)
		<< "an unknown task SID reads as unlabeled";
	EXPECT_EQ(records().size(), 1u);
	// Permissive mode changes the return value but not the logging, so the count after this call
	// is one again.
	state_.enforcing = false;
	EXPECT_EQ(security_validate_transition(&state_, 27, init, user, K_FILE), 0) << "permissive: logged only";
	EXPECT_EQ(records().size(), 1u);
	state_.enforcing = true;
	// Bounded transitions: to a type bounded by the old one, or the same type.
	EXPECT_EQ(security_bounded_transition(&state_, user, bounded), 0);
	EXPECT_EQ(security_bounded_transition(&state_, user, user), 0);
	// The order matters: bounded_t is bounded by user_t and not by init_t. The two granted calls
	// before this one log nothing, which leaves this refusal as the only record.
	EXPECT_EQ(security_bounded_transition(&state_, init, bounded), -EPERM);
	recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, "op=security_bounded_transition seresult=denied oldcontext=system_u:system_r:init_t "
				"newcontext=user_u:user_r:bounded_t");
}

TEST_F(Services, MlsCopyAndPeerLabels)
{
	ASSERT_EQ(load("decide-mls"), 0);
	u32 a = sid("system_u:system_r:init_t:s0"), b = sid("system_u:object_r:file_t:s0-s1:c0.c3"), out = 0;
	// User, role and type come from the first SID and the whole range from the second.
	ASSERT_EQ(security_sid_mls_copy(&state_, a, b, &out), 0);
	EXPECT_EQ(text(out), "system_u:system_r:init_t:s0-s1:c0.c3");
	// Arguments are the network label, its type and the transform label. SID 0 stands for no
	// label, and the one that is present is returned unchanged.
	EXPECT_EQ(security_net_peersid_resolve(&state_, a, 0, 0, &out), 0);
	EXPECT_EQ(out, a) << "no transform label";
	EXPECT_EQ(security_net_peersid_resolve(&state_, 0, 0, b, &out), 0);
	EXPECT_EQ(out, b) << "no network label";
	// a has range s0 and b has s0-s1:c0.c3. With both labels present their ranges must agree, or
	// no peer label is given.
	EXPECT_EQ(security_net_peersid_resolve(&state_, a, 1, b, &out), -EACCES) << "ranges differ";
	u32 c = sid("system_u:object_r:file_t:s0");
	EXPECT_EQ(security_net_peersid_resolve(&state_, a, 1, c, &out), 0);
	// Equal ranges are enough even though the types differ, and the transform label wins.
	EXPECT_EQ(out, c);
}

TEST_F(Services, AuditRuleLevels)
{
	ASSERT_EQ(load("decide-mls"), 0);
	u32 s = sid("system_u:system_r:init_t:s0-s1:c0.c3");
	void *r = nullptr;
	// A rule compares against a single level, so a range is refused even when both its ends are
	// valid.
	EXPECT_EQ(seombri_audit_rule_create(AUDIT_SUBJ_SEN, AUDIT_EQUAL, (char *)"s0-s1", &r), -EINVAL);
	EXPECT_EQ(seombri_audit_rule_create(AUDIT_SUBJ_SEN, AUDIT_EQUAL, (char *)"s7", &r), -EINVAL);
	// The context's low level is s0 and its high level s1:c0.c3. The SEN and LEV_LOW fields use
	// the low one, CLR and LEV_HIGH the high one. Less and greater are strict dominance: s0 is
	// below s1:c0 but not below s0, and s1:c0.c3 is at least itself but not greater.
	const struct {
		u32 field, op;
		const char *level;
		int match;
	} cases[] = {
		{AUDIT_SUBJ_SEN, AUDIT_EQUAL, "s0", 1},
		{AUDIT_SUBJ_SEN, AUDIT_NOT_EQUAL, "s0", 0},
		{AUDIT_SUBJ_SEN, AUDIT_LESS_THAN, "s1:c0", 1},
		{AUDIT_SUBJ_SEN, AUDIT_LESS_THAN, "s0", 0},
		{AUDIT_SUBJ_SEN, AUDIT_LESS_THAN_OR_EQUAL, "s0", 1},
		{AUDIT_SUBJ_SEN, AUDIT_GREATER_THAN, "s0", 0},
		{AUDIT_SUBJ_CLR, AUDIT_GREATER_THAN, "s0", 1},
		{AUDIT_SUBJ_CLR, AUDIT_EQUAL, "s1:c0.c3", 1},
		{AUDIT_OBJ_LEV_HIGH, AUDIT_GREATER_THAN_OR_EQUAL, "s1:c0.c3", 1},
		{AUDIT_OBJ_LEV_HIGH, AUDIT_GREATER_THAN, "s1:c0.c3", 0},
		{AUDIT_OBJ_LEV_LOW, AUDIT_LESS_THAN_OR_EQUAL, "s1", 1},
	};
	for (auto c : cases) {
		ASSERT_EQ(seombri_audit_rule_create(c.field, c.op, (char *)c.level, &r), 0) << c.level;
		EXPECT_EQ(seombri_audit_rule_match(s, c.field, c.op, r), c.match) << c.field << " " << c.level;
		seombri_audit_rule_free(r);
	}
}

TEST_F(Services, EmittedPolicyLoadsAgain)
{
	// A mapping made and freed leaves a record of the address allocator's own behind; the
	// case may leave as many as one such pair does, and nothing of its own.
	vfree(vmalloc_user(image("decide").size()));
	// Freed mappings are purged lazily. Purging here keeps the first, warm-up pair from reaching
	// into the count that starts with the reset.
	vm_unmap_aliases();
	live_objects::get().reset();
	vfree(vmalloc_user(image("decide").size()));
	vm_unmap_aliases();
	// The second pair is the measured one: what it leaves is the amount the leak check at the end
	// may tolerate.
	residue_ = live_objects::get().count();
	ASSERT_EQ(load("decide"), 0);
	void *data;
	size_t len;
	ASSERT_EQ(security_emit_policy(&state_, &data, &len), 0);
	EXPECT_EQ(len, image("decide").size()) << "as long as the image it was read from";
	// Installing over the running policy is a reload from the emitted bytes. The buffer stays the
	// caller's and is freed right after, so the lookup at the end also shows that the installed
	// policy does not depend on it.
	EXPECT_EQ(security_install_policy(&state_, data, len), 0);
	vfree(data);
	// The mapping's records go in the lazy purge: purge now so the leak count is exact.
	vm_unmap_aliases();
	EXPECT_EQ(text(sid("system_u:system_r:init_t")), "system_u:system_r:init_t");
}

} // namespace
