// Audit on the host, with kauditd not running so that the records a case makes wait on the
// main queue for the case to read: the record text and its stamp, the untrusted-string
// forms, the backlog limit, the rate limit, the failure modes and the hold routine, rule
// conversion, listing and priorities, the system-call event and the login identity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audit_rule_req.h"
#include "cred_fixture.h"
#include "../../mm/tests/page_alloc_fixture.h"
#include "../audit_internal.h"
#include <asm/host.h>
#include <ombri/errno.h>
#include <ombri/af_unix.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/binfmts.h>
#include <ombri/jiffies.h>
#include <ombri/mm_struct.h>
#include <ombri/lsm_audit.h>
#include <ombri/sock.h>
#include <ombri/namei.h>
#include <ombri/pid.h>
#include <ombri/netlink_sock.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <uapi/ombri/capability.h>

namespace {

// Memory and the slab allocator, booted once for the binary.
const auto *memory = ::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

// One record copied off a queue, so it outlives the socket buffer it came from. The text still has
// the stamp in front; body() and stamp() split it.
struct Rec {
	int type;
	std::string text;
};

// Empties the queue and frees each buffer, so a second call returns nothing. Cases use it both to
// read what they logged and to throw away what came before.
std::vector<Rec> drain(struct sk_buff_head *q = &audit_queue)
{
	std::vector<Rec> out;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(q))) {
		struct nlmsghdr *nlh = nlmsg_hdr(skb);
		EXPECT_EQ(nlh->nlmsg_len, skb->len) << "length set when queued";
		// The text is cut by the header's length, not by a terminator, which is why that length is
		// checked against the buffer first.
		out.push_back({nlh->nlmsg_type, std::string((const char *)nlmsg_data(nlh), nlh->nlmsg_len - NLMSG_HDRLEN)});
		kfree_skb(skb);
	}
	return out;
}

// The text after the "audit(...): " stamp.
std::string body(const Rec &r)
{
	// Text without a stamp gives an empty string rather than an exception from substr. The 3 skips
	// the two marks and the space that end the stamp.
	size_t p = r.text.find("): ");
	return p == std::string::npos ? std::string() : r.text.substr(p + 3);
}

// Keeps the closing mark and its space, so a stamp ends exactly where body() begins. Two records
// of one event compare equal here because time and serial are both inside.
std::string stamp(const Rec &r) { return r.text.substr(0, r.text.find("): ") + 3); }

// Lets the kernel's shared print limit allow messages again.
void fresh_print_window() { host_jiffies += 10 * HZ; }

// The queues and the audit settings are globals shared by the cases in this process, so they are
// put back to known values before each one. Rules are not cleared here: a case that adds a rule
// has to delete it, or the later cases that expect an empty list and a zero rule count fail.
class Audit : public cred_test::Creds {
protected:
	// The derived fixture inherits this, so it runs once for each of the two suites. The check on
	// the cache pointer keeps the buffer caches from being made a second time.
	static void SetUpTestSuite()
	{
		// Socket buffers come from their caches, made at boot.
		if (!skbuff_head_cache)
			skb_init();
		audit_core_init();
		// The path rules' groups, made at boot; their paths are checked before any lookup.
		audit_watch_init();
		audit_fsnotify_init();
	}
	void SetUp() override
	{
		// The base fixture comes first here and last in TearDown, so the credentials it sets up
		// are in place for as long as audit state is touched.
		cred_test::Creds::SetUp();
		drain();
		drain(&audit_hold_queue);
		drain(&audit_retry_queue);
		audit_enabled = AUDIT_ON;
		audit_default = AUDIT_ON;
		// Losses are printed in this mode, which is what the cases that capture stderr look for.
		// Cases that want panic or silence set it themselves.
		audit_failure = AUDIT_FAIL_PRINTK;
		// BacklogLimitLosesAtomicRecords and BacklogFullPanicsInPanicMode count their records
		// against this 64, so a change here has to be carried into them.
		audit_backlog_limit = 64;
		audit_rate_limit = 0;
		// Messages printed by an earlier case may have used up the print limit; moving the clock
		// on lets this case's messages through.
		fresh_print_window();
	}
	void TearDown() override
	{
		drain();
		drain(&audit_hold_queue);
		drain(&audit_retry_queue);
		cred_test::Creds::TearDown();
	}
};

// Depends on running before any other case that logs: a case placed above it, or a shuffled order,
// would move the serials away from 1 and 2.
TEST_F(Audit, FirstRecordStampAndText)
{
	// No record was made in this process before: the serial counter starts at 1.
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "state=%s res=%d", "x", 1);
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "second");
	auto recs = drain();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].type, AUDIT_KERNEL);
	unsigned long long sec = 0;
	// The milliseconds start out of range, so only a value really parsed from the stamp can pass
	// the check below 1000.
	unsigned int ms = 99999, serial = 0;
	char tail[64] = {};
	// Four conversions mean that seconds, milliseconds, serial and text were all found. The width
	// 63 leaves room in tail for the terminator.
	ASSERT_EQ(sscanf(recs[0].text.c_str(), "audit(%llu.%u:%u): %63[^\n]", &sec, &ms, &serial, tail), 4)
		<< recs[0].text;
	EXPECT_EQ(serial, 1u);
	EXPECT_LT(ms, 1000u);
	// Parsing with %u would accept "34" for 034, so the width is checked by position: in
	// "audit(12.034:5)" the dot is at index 8 and the colon at 12.
	EXPECT_EQ(recs[0].text.find('.') + 4, recs[0].text.find(':')) << "three digits of milliseconds";
	EXPECT_STREQ(tail, "state=x res=1");
	EXPECT_NE(recs[1].text.find(":2): second"), std::string::npos) << recs[1].text;
}

// One record takes 5000 bytes through a single format call. The other grows over two calls, by
// 3002 characters for the quoted string and 6000 for the hexadecimal one. Neither may be cut.
TEST_F(Audit, LongTextGrowsTheRecord)
{
	std::string big(5000, 'q');
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "a=%s b=%s", big.c_str(), "end");
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_KERNEL);
	ASSERT_NE(ab, nullptr);
	std::string s(3000, 'z');
	audit_log_n_string(ab, s.c_str(), s.size());
	audit_log_n_hex(ab, (const unsigned char *)s.c_str(), s.size());
	audit_log_end(ab);
	auto recs = drain();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(body(recs[0]), "a=" + big + " b=end");
	std::string hex;
	// The letter z is 0x7a, and the digits are written in upper case.
	for (int i = 0; i < 3000; i++)
		hex += "7A";
	EXPECT_EQ(body(recs[1]), "\"" + s + "\"" + hex);
}

// The length is carried beside the pointer because one input holds a NUL, where strlen would stop
// early.
struct UntrustedCase {
	const char *in;
	size_t len;
	const char *out;
};

TEST_F(Audit, UntrustedStrings)
{
	// A string is quoted only if each byte lies from 0x21 to 0x7e and is not a quote. One byte
	// outside that turns the whole string into hexadecimal without quotes: "a b" becomes 61 20 62.
	// A reader can therefore tell the two forms apart by the first character.
	static const UntrustedCase cases[] = {
		{"abc", 3, "\"abc\""},
		{"a b", 3, "612062"},
		{"!", 1, "\"!\""},      // 0x21, the first plain byte
		{"\x20", 1, "20"},      // one below
		{"~", 1, "\"~\""},      // 0x7e, the last plain byte
		{"\x7f", 1, "7F"},      // one above
		{"a\"b", 3, "612262"},  // a quote would end the field
		{"\xff", 1, "FF"},
		{"a\0b", 3, "610062"},  // a NUL inside a counted string
	};
	for (const auto &c : cases) {
		struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_KERNEL);
		ASSERT_NE(ab, nullptr);
		audit_log_n_untrustedstring(ab, c.in, c.len);
		audit_log_end(ab);
		auto recs = drain();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(body(recs[0]), c.out) << "input of " << c.len << " bytes";
	}
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_KERNEL);
	// A null key is written as a bare (null), without the quotes a real key gets, and each key
	// brings its own leading space.
	audit_log_key(ab, nullptr);
	audit_log_key(ab, (char *)"k1");
	audit_log_end(ab);
	EXPECT_EQ(body(drain()[0]), " key=(null) key=\"k1\"");
}

TEST_F(Audit, BacklogLimitLosesAtomicRecords)
{
	// An atomic caller may not sleep, so a full queue costs it the record instead of a wait. These
	// 64 records bring the queue exactly to the limit.
	for (int i = 0; i < 64; i++)
		audit_log(nullptr, GFP_ATOMIC, AUDIT_KERNEL, "n=%d", i);
	// The lost count is never reset between cases, so it is compared with its value at this point
	// and not with zero.
	u32 lost = audit_lost_count();
	// 64 waiting is not over the limit: one more may start.
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_KERNEL);
	ASSERT_NE(ab, nullptr);
	audit_log_end(ab);
	// The limit is tested when a record is started, and only "more than" refuses: 64 > 64 is
	// false, so a 65th record is queued, while 65 > 64 turns the next one away.
	EXPECT_EQ(skb_queue_len(&audit_queue), 65u);
	EXPECT_EQ(audit_lost_count(), lost);

	fresh_print_window();
	testing::internal::CaptureStderr();
	EXPECT_EQ(audit_log_start(nullptr, GFP_ATOMIC, AUDIT_KERNEL), nullptr);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("audit: audit_backlog=65 > audit_backlog_limit=64"), std::string::npos) << log;
	EXPECT_NE(log.find("audit: backlog limit exceeded"), std::string::npos) << log;
	EXPECT_EQ(audit_lost_count(), lost + 1);
	EXPECT_EQ(skb_queue_len(&audit_queue), 65u);

	// No limit: nothing waits or is lost.
	audit_backlog_limit = 0;
	// The queue still holds 65 records here, so this start succeeds only because a limit of 0
	// switches the test off.
	ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_KERNEL);
	EXPECT_NE(ab, nullptr);
	audit_log_end(ab);
	EXPECT_EQ(audit_lost_count(), lost + 1);
}

TEST_F(Audit, BacklogFullPanicsInPanicMode)
{
	// One more than the limit of 64, so that the next start is the first to be refused.
	for (int i = 0; i < 65; i++)
		audit_log(nullptr, GFP_ATOMIC, AUDIT_KERNEL, "n=%d", i);
	audit_failure = AUDIT_FAIL_PANIC;
	// The death check runs the statement in a child process, so the full queue is still there in
	// this process for the silent mode below.
	EXPECT_DEATH(audit_log_start(nullptr, GFP_ATOMIC, AUDIT_KERNEL), "audit: backlog limit exceeded");
	audit_failure = AUDIT_FAIL_SILENT;
	fresh_print_window();
	testing::internal::CaptureStderr();
	// Silent mode takes away only the message: the start still fails and the caller still gets
	// null.
	EXPECT_EQ(audit_log_start(nullptr, GFP_ATOMIC, AUDIT_KERNEL), nullptr);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(log.find("audit: backlog limit exceeded"), std::string::npos) << "silent mode: " << log;
}

TEST_F(Audit, RateLimitDropsTheSixthRecordOfASecond)
{
	// The limiter's own count carries over from earlier cases. The loop below watches the queue
	// length, which equals i as long as nothing was dropped, and stops at the first record that is
	// missing.
	audit_rate_limit = 5;
	// Run into the limit once, whatever the counter held, then start a new second.
	for (int i = 0; i < 20 && skb_queue_len(&audit_queue) == (u32)i; i++)
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "warm=%d", i);
	drain();
	// Two seconds rather than one, so that the limiter's current second is over wherever in it the
	// loop stopped.
	host_jiffies += 2 * HZ;
	u32 lost = audit_lost_count();
	testing::internal::CaptureStderr();
	for (int i = 0; i < 6; i++)
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "n=%d", i);
	std::string log = testing::internal::GetCapturedStderr();
	auto recs = drain();
	// With a limit of 5 the records n=0 to n=4 are kept and n=5 is lost and counted once.
	ASSERT_EQ(recs.size(), 5u);
	EXPECT_EQ(body(recs[4]), "n=4");
	EXPECT_EQ(audit_lost_count(), lost + 1);
	EXPECT_NE(log.find("audit: rate limit exceeded"), std::string::npos) << log;
	// The next second takes records again.
	host_jiffies += 2 * HZ;
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "later");
	EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Audit, HoldRoutinePrintsThenKeepsOrDrops)
{
	// A null kept_on means that the record is on neither queue afterwards. boot_default is put
	// into audit_default, and error is the send failure handed to the hold routine.
	struct Case {
		u32 boot_default;
		int type;
		int error;
		bool printed;
		struct sk_buff_head *kept_on;
	};
	// With auditing off at boot the record is printed and not kept. With it on, -EAGAIN sends it
	// to the retry queue and -ECONNREFUSED to the hold queue. The end-of-event record carries no
	// information of its own to print, but is kept like the others.
	const Case cases[] = {
		{AUDIT_OFF, AUDIT_KERNEL, -ECONNREFUSED, true, nullptr},
		{AUDIT_ON, AUDIT_KERNEL, -ECONNREFUSED, true, &audit_hold_queue},
		{AUDIT_ON, AUDIT_KERNEL, -EAGAIN, true, &audit_retry_queue},
		{AUDIT_ON, AUDIT_EOE, -ECONNREFUSED, false, &audit_hold_queue},
	};
	for (const auto &c : cases) {
		audit_default = c.boot_default;
		audit_log(nullptr, GFP_KERNEL, c.type, "held=%d", c.type);
		// The case plays the part of kauditd: it takes the record off the main queue and hands it
		// to the hold routine, which owns it from then on, so it is not freed here.
		struct sk_buff *skb = skb_dequeue(&audit_queue);
		ASSERT_NE(skb, nullptr);
		fresh_print_window();
		testing::internal::CaptureStderr();
		kauditd_hold_skb_for(skb, c.error);
		std::string log = testing::internal::GetCapturedStderr();
		// Both the type in front of the stamp and the text up to its newline have to appear, so a
		// cut or unlabelled line does not count as printed.
		bool printed = log.find("audit: type=" + std::to_string(c.type) + " audit(") != std::string::npos &&
			       log.find("): held=" + std::to_string(c.type) + "\n") != std::string::npos;
		EXPECT_EQ(printed, c.printed) << log;
		// Both queues are checked for each case, so a record put on the wrong one, or on both, is
		// noticed.
		EXPECT_EQ(skb_queue_len(&audit_hold_queue), c.kept_on == &audit_hold_queue ? 1u : 0u);
		EXPECT_EQ(skb_queue_len(&audit_retry_queue), c.kept_on == &audit_retry_queue ? 1u : 0u);
		drain(&audit_hold_queue);
		drain(&audit_retry_queue);
	}

	// A full hold queue drops the record and counts it.
	audit_default = AUDIT_ON;
	// The bound is stricter than on the main queue: with a limit of 2 the third record finds two
	// waiting and is dropped, whereas the main queue takes a 65th record at a limit of 64.
	audit_backlog_limit = 2;
	for (int i = 0; i < 3; i++) {
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "i=%d", i);
		kauditd_hold_skb_for(skb_dequeue(&audit_queue), -ECONNREFUSED);
	}
	EXPECT_EQ(skb_queue_len(&audit_hold_queue), 2u);
}

// A size of 0 stands for the request's true size. The refusal cases pass another one to claim
// fewer bytes than the request holds.
int add(RuleReq &r, size_t size = 0) { return audit_rule_change(AUDIT_ADD_RULE, 0, r.rule(), size ? size : r.size()); }
// A rule is found by its contents, not by a handle, so the caller has to send a request equal to
// the stored rule.
int del(RuleReq &r) { return audit_rule_change(AUDIT_DEL_RULE, 0, r.rule(), r.size()); }

std::vector<std::vector<char>> list_rules()
{
	std::vector<std::vector<char>> out;
	audit_list_rules_each(
		[](void *arg, const struct audit_rule_data *rule, size_t size) {
			// A lambda without captures is needed to pass as a plain function pointer, so the
			// result vector travels through the argument. The bytes are copied, so the result does
			// not depend on the rule's memory after the callback returns.
			auto *v = static_cast<std::vector<std::vector<char>> *>(arg);
			v->emplace_back((const char *)rule, (const char *)rule + size);
			return 0;
		},
		&out);
	return out;
}

TEST_F(Audit, RuleRefusals)
{
	// A null message means that only the error code is checked. size_delta is added to the size
	// claimed for the request, so -1 hides its last byte.
	struct Case {
		const char *what;
		RuleReq req;
		int expect;
		const char *message;
		long size_delta;
	};
	std::vector<Case> cases;
	cases.push_back({"entry list", RuleReq(AUDIT_FILTER_ENTRY), -EINVAL, "auditfilter: AUDIT_FILTER_ENTRY is deprecated", 0});
	cases.push_back({"watch list", RuleReq(AUDIT_FILTER_WATCH), -EINVAL, nullptr, 0});
	cases.push_back({"list 7", RuleReq(7), -EINVAL, nullptr, 0});
	cases.push_back({"possible", RuleReq(AUDIT_FILTER_EXIT, AUDIT_POSSIBLE), -EINVAL, "auditfilter: AUDIT_POSSIBLE is deprecated", 0});
	cases.push_back({"action 3", RuleReq(AUDIT_FILTER_EXIT, 3), -EINVAL, nullptr, 0});
	{
		RuleReq r(AUDIT_FILTER_EXIT);
		// Set by hand because the request's arrays hold 64 entries, and a 65th call of field()
		// would write past them.
		r.rule()->field_count = 65;
		cases.push_back({"65 fields", r, -EINVAL, nullptr, 0});
	}
	// The fixed part is four single words and four arrays of 64 words, 16 + 1024 = 1040 bytes, so
	// this claims one byte too few.
	cases.push_back({"1039 bytes", RuleReq(AUDIT_FILTER_EXIT), -EINVAL, nullptr, -1});
	{
		RuleReq r(AUDIT_FILTER_EXIT);
		r.str(AUDIT_FILTERKEY, "k");
		// buflen says 1, but with the last byte hidden no string bytes are left after the fixed
		// part.
		cases.push_back({"buflen past the payload", r, -EINVAL, nullptr, -1});
	}
	// A field can be known and still be refused on the wrong list. RuleBoundariesAccepted sends
	// the message type on the exclude list and the file system type on the fs list, where both are
	// taken.
	cases.push_back({"msgtype on exit", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_MSGTYPE, AUDIT_EQUAL, 1300), -EINVAL, nullptr, 0});
	cases.push_back({"fstype on exit", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_FSTYPE, AUDIT_EQUAL, 0x1021994), -EINVAL, nullptr, 0});
	cases.push_back({"pid on fs list", RuleReq(AUDIT_FILTER_FS, AUDIT_NEVER).field(AUDIT_PID, AUDIT_EQUAL, 1), -EINVAL, nullptr, 0});
	// The comparisons run from 1 to 25; these two lie just outside, and the accepted ones below
	// are the two ends.
	cases.push_back({"compare 26", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, 26), -EINVAL, nullptr, 0});
	cases.push_back({"compare 0", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, 0), -EINVAL, nullptr, 0});
	cases.push_back({"key 257", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_FILTERKEY, std::string(257, 'k')), -EINVAL, nullptr, 0});
	cases.push_back({"two keys", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_FILTERKEY, "a").str(AUDIT_FILTERKEY, "b"), -EINVAL, nullptr, 0});
	cases.push_back({"relative watch", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, "a/b"), -EINVAL, nullptr, 0});
	cases.push_back({"watch with slash", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, "/a/"), -EINVAL, nullptr, 0});
	// This key also breaks the limit of 256 but gets another error than the key of 257 bytes, so
	// the general string length is checked before the limit for keys.
	cases.push_back({"string 4097", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_FILTERKEY, std::string(4097, 'k')), -ENAMETOOLONG, nullptr, 0});
	// The length says 3 but a C string would end after 1, so the rest of the key would be lost
	// without notice.
	cases.push_back({"key holding a NUL", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_FILTERKEY, std::string("k\0x", 3)), -EINVAL, nullptr, 0});
	// A string field's value is its length. Added with field() instead of str(), it has no bytes
	// behind it, and the huge length must be refused before anything is read.
	cases.push_back({"module string past the buffer", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_OBJ_LEV_HIGH, AUDIT_EQUAL, 0xc00000b7), -EINVAL, nullptr, 0});
	cases.push_back({"empty string", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_FILTERKEY, AUDIT_EQUAL, 0), -EINVAL, nullptr, 0});
	cases.push_back({"bad operator", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_PID, 0x70000000, 1), -EINVAL, nullptr, 0});
	cases.push_back({"bit mask on pid", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_PID, AUDIT_BIT_MASK, 1), -EINVAL, nullptr, 0});
	cases.push_back({"less than on arch", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_ARCH, AUDIT_LESS_THAN, 1), -EINVAL, nullptr, 0});
	cases.push_back({"unknown field", RuleReq(AUDIT_FILTER_EXIT).field(27, AUDIT_EQUAL, 1), -EINVAL, nullptr, 0});
	cases.push_back({"loginuid_set 2", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_LOGINUID_SET, AUDIT_EQUAL, 2), -EINVAL, nullptr, 0});
	// The permission bits are 1, 2, 4 and 8, so 15 is the largest mask and 16 the first bit
	// outside it.
	cases.push_back({"perm 16", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_PERM, AUDIT_EQUAL, 16), -EINVAL, nullptr, 0});
	cases.push_back({"filetype bits", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_FILETYPE, AUDIT_EQUAL, 0x8001), -EINVAL, nullptr, 0});
	cases.push_back({"family 45", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_SADDR_FAM, AUDIT_EQUAL, 45), -EINVAL, nullptr, 0});
	// All bits set is the invalid id. The value one below is accepted in RuleBoundariesAccepted,
	// and the login uid field takes even this one, as the test for "unset".
	cases.push_back({"uid -1", RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_UID, AUDIT_EQUAL, 0xffffffff), -EINVAL, nullptr, 0});
	for (auto &c : cases) {
		fresh_print_window();
		testing::internal::CaptureStderr();
		EXPECT_EQ(add(c.req, c.req.size() + c.size_delta), c.expect) << c.what;
		std::string log = testing::internal::GetCapturedStderr();
		if (c.message)
			EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
	}
	// A refused rule must leave nothing behind, neither on a list nor in the count. This also
	// fails if an earlier case left a rule in place.
	EXPECT_TRUE(list_rules().empty());
	EXPECT_EQ(audit_n_rules, 0);
}

TEST_F(Audit, RuleBoundariesAccepted)
{
	std::vector<RuleReq> ok;
	{
		RuleReq r(AUDIT_FILTER_EXIT);
		// Fills the field arrays to the last entry, the largest count allowed.
		for (u32 i = 0; i < 64; i++)
			r.field(AUDIT_ARG0, AUDIT_NOT_EQUAL, i);
		ok.push_back(r);
	}
	ok.push_back(RuleReq(AUDIT_FILTER_EXCLUDE, AUDIT_NEVER).field(AUDIT_MSGTYPE, AUDIT_EQUAL, 1234));
	ok.push_back(RuleReq(AUDIT_FILTER_FS, AUDIT_NEVER).field(AUDIT_FSTYPE, AUDIT_EQUAL, 0x1021994));
	ok.push_back(RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, 25).syscall(1));
	ok.push_back(RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, 1).syscall(2));
	ok.push_back(RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_FILTERKEY, std::string(256, 'k')));
	ok.push_back(RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_ARG1, AUDIT_BIT_TEST, 6));
	ok.push_back(RuleReq(AUDIT_FILTER_EXIT).field(AUDIT_SADDR_FAM, AUDIT_EQUAL, 44));
	ok.push_back(RuleReq(AUDIT_FILTER_TASK).field(AUDIT_UID, AUDIT_EQUAL, 4294967294u));
	for (auto &r : ok)
		EXPECT_EQ(add(r), 0) << "rule on list " << r.rule()->flags;
	EXPECT_EQ(list_rules().size(), ok.size());
	// Exit and task rules count as system-call rules; exclude and fs rules do not.
	EXPECT_EQ(audit_n_rules, (int)ok.size() - 2);
	// A copy at another address is still refused, since rules are compared by content.
	RuleReq dup = ok[0];
	EXPECT_EQ(add(dup), -EEXIST);
	for (auto &r : ok)
		EXPECT_EQ(del(r), 0);
	EXPECT_EQ(del(ok[0]), -ENOENT);
	EXPECT_TRUE(list_rules().empty());
	EXPECT_EQ(audit_n_rules, 0);
}

TEST_F(Audit, LoginUidTestListsBackAsSent)
{
	RuleReq r(AUDIT_FILTER_EXIT);
	// The value is the unset login uid. However the kernel keeps this test, it has to list it in
	// the form the daemon sent, down to the byte.
	r.field(AUDIT_LOGINUID, AUDIT_NOT_EQUAL, 4294967295u).str(AUDIT_FILTERKEY, "lk").syscall(56).syscall(63);
	ASSERT_EQ(add(r), 0);
	auto listed = list_rules();
	ASSERT_EQ(listed.size(), 1u);
	ASSERT_EQ(listed[0].size(), r.size());
	EXPECT_EQ(memcmp(listed[0].data(), r.rule(), r.size()), 0);
	// The listed form converts back to the same rule.
	RuleReq again = r;
	// Fits only because the listed size was asserted equal to the request's size above.
	memcpy(again.rule(), listed[0].data(), listed[0].size());
	EXPECT_EQ(add(again), -EEXIST);
	EXPECT_EQ(del(again), 0);
}

TEST_F(Audit, ClassesExpandInTheMask)
{
	// The list of calls ends at ~0U. Nothing here undoes a registration, so the classes stay for
	// the rest of the process and the case cannot be run twice in it.
	static const unsigned int calls[] = {5, 40, ~0U};
	ASSERT_EQ(audit_register_class(12, calls), 0);
	EXPECT_EQ(audit_register_class(12, calls), -EINVAL) << "registered once";
	EXPECT_EQ(audit_register_class(16, calls), -EINVAL);
	// The mask has 64 words, 2048 bits. The top 16, from 2032 to 2047, stand for the classes,
	// which makes 2031 the highest call number and 15 the highest class.
	static const unsigned int too_high[] = {2032, ~0U};
	static const unsigned int highest[] = {2031, ~0U};
	EXPECT_EQ(audit_register_class(13, too_high), -EINVAL);
	EXPECT_EQ(audit_register_class(13, highest), 0);
	EXPECT_EQ(audit_class_has_syscall(13, 2031), 1);
	EXPECT_EQ(audit_class_has_syscall(12, 40), 1);
	EXPECT_EQ(audit_class_has_syscall(12, 41), 0);

	RuleReq r(AUDIT_FILTER_EXIT);
	// Class c is bit 2047 - c, so class 12 is bit 2035, in word 63. Adding the rule replaces it by
	// calls 5 and 40: bit 5 of word 0 and bit 8 of word 1. Class 14 adds nothing, and its bit is
	// cleared all the same.
	r.syscall(2047 - 12).syscall(2047 - 14).syscall(7); // class 14 is not registered
	ASSERT_EQ(add(r), 0);
	auto listed = list_rules();
	ASSERT_EQ(listed.size(), 1u);
	auto *lr = reinterpret_cast<const struct audit_rule_data *>(listed[0].data());
	EXPECT_EQ(lr->mask[0], (1U << 5) | (1U << 7));
	EXPECT_EQ(lr->mask[1], 1U << 8);
	EXPECT_EQ(lr->mask[63], 0u) << "class bits are cleared";
	RuleReq d(AUDIT_FILTER_EXIT);
	// The stored rule holds the expanded mask, so a request with that mask, and no class bits,
	// finds it.
	memcpy(d.rule()->mask, lr->mask, sizeof(lr->mask));
	EXPECT_EQ(del(d), 0);
}

struct CompareCase {
	u32 left, op, right;
	int expect;
};

TEST_F(Audit, Operators)
{
	// The bit mask asks for any common bit (6 & 2 is 2, 6 & 1 is 0), the bit test for all of them
	// (4 & 6 is 4, not 6). An invalid operator never matches, even on equal values.
	static const CompareCase cases[] = {
		{5, Audit_equal, 5, 1},      {5, Audit_equal, 6, 0},     {5, Audit_not_equal, 6, 1},
		{5, Audit_lt, 6, 1},         {6, Audit_lt, 6, 0},        {6, Audit_le, 6, 1},
		{7, Audit_le, 6, 0},         {7, Audit_gt, 6, 1},        {6, Audit_gt, 6, 0},
		{6, Audit_ge, 6, 1},         {5, Audit_ge, 6, 0},        {6, Audit_bitmask, 2, 1},
		{6, Audit_bitmask, 1, 0},    {6, Audit_bittest, 6, 1},   {4, Audit_bittest, 6, 0},
		{0xffffffff, Audit_gt, 1, 1}, // unsigned
		{1, Audit_bad, 1, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_compare_value(c.left, c.op, c.right), c.expect) << c.left << " op " << c.op << " " << c.right;
}

TEST_F(Audit, NameComparisons)
{
	struct Case {
		const char *path;
		int parent_len;
	};
	// The length covers the parent with its slash: "/a/b" gives 3 for "/a/". A trailing slash is
	// passed over first, so "/a/b/" gives 3 too, and a path without any slash gives 0.
	static const Case parents[] = {{"/a/b", 3}, {"/a/b/", 3}, {"b", 0}, {"/", 1}, {"a/bc", 2}, {"", 0}};
	for (const auto &c : parents)
		EXPECT_EQ(audit_parent_len(c.path), c.parent_len) << c.path;
	// A parent length of -1 has the function work it out; 3 is the same answer given beforehand.
	// The whole last component must match, so "b" does not fit "cb" although the path ends in it.
	EXPECT_EQ(audit_compare_last_name("b", "/a/b", -1), 0);
	EXPECT_NE(audit_compare_last_name("b", "/a/cb", -1), 0);
	EXPECT_NE(audit_compare_last_name("bb", "/a/b", -1), 0);
	EXPECT_EQ(audit_compare_last_name("b", "/a/b", 3), 0);
	EXPECT_NE(audit_compare_last_name("longer", "b", -1), 0);
}

TEST_F(Audit, ExcludeListDropsTypes)
{
	RuleReq r(AUDIT_FILTER_EXCLUDE, AUDIT_ALWAYS);
	r.field(AUDIT_MSGTYPE, AUDIT_EQUAL, AUDIT_KERNEL);
	ASSERT_EQ(add(r), 0);
	// Anything queued before this point would spoil the count of one record below.
	drain();
	EXPECT_EQ(audit_log_start(nullptr, GFP_KERNEL, AUDIT_KERNEL), nullptr);
	audit_log(nullptr, GFP_KERNEL, AUDIT_AVC, "kept");
	// The result reads the other way round from the name: 0 means that the type is to be dropped,
	// 1 that it is kept.
	EXPECT_EQ(audit_filter_list_match(AUDIT_KERNEL, AUDIT_FILTER_EXCLUDE), 0);
	EXPECT_EQ(audit_filter_list_match(AUDIT_AVC, AUDIT_FILTER_EXCLUDE), 1);
	auto recs = drain();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, AUDIT_AVC);
	// Left in place, this rule would swallow the AUDIT_KERNEL records that other cases log.
	ASSERT_EQ(del(r), 0);
	drain();
}


// The common part of a security module's record, with a module's own text around it.
std::string lsm_record(struct common_audit_data *a)
{
	drain();
	// The first callback writes before the common part and the second after it, so each expected
	// text shows where the common part begins and ends.
	common_lsm_audit(
		a, [](struct audit_buffer *ab, void *) { audit_log_format(ab, "pre"); },
		[](struct audit_buffer *ab, void *) { audit_log_format(ab, " post"); });
	auto recs = drain();
	EXPECT_EQ(recs.size(), 1u);
	if (recs.empty())
		return "";
	EXPECT_EQ(recs[0].type, AUDIT_AVC);
	std::string b = body(recs[0]);
	// What follows " pid=N comm=\"...\"".
	std::string head = "pre pid=" + std::to_string(task_tgid_nr(current)) + " comm=";
	EXPECT_EQ(b.rfind(head, 0), 0u) << b;
	// The first space after the head ends the task's name, because a name with a space in it is
	// written in hexadecimal. Only the common part and " post" are returned.
	size_t end = b.find(' ', head.size());
	return end == std::string::npos ? "" : b.substr(end);
}

TEST_F(Audit, LsmCommonPartByType)
{
	// One structure serves the whole case: the type selects which union member is read, so each
	// step sets both.
	struct common_audit_data a = {};
	a.type = LSM_AUDIT_DATA_CAP;
	a.u.cap = 21;
	// The two spaces are right: the number is followed by one of its own and the module's text
	// starts with another.
	EXPECT_EQ(lsm_record(&a), " capability=21  post");
	a.type = LSM_AUDIT_DATA_IPC;
	a.u.ipc_id = -3;
	EXPECT_EQ(lsm_record(&a), " key=-3  post");
	a.type = LSM_AUDIT_DATA_NONE;
	EXPECT_EQ(lsm_record(&a), " post");

	struct task_struct t0 = {};
	t0.tgid = 0;
	a.type = LSM_AUDIT_DATA_TASK;
	a.u.tsk = &t0;
	EXPECT_EQ(lsm_record(&a), " post") << "a task without a group id";
	struct task_struct t1 = {};
	t1.tgid = 77;
	memcpy(t1.comm, "a b", 4);
	// A task's name is read under this lock, so a task built on the stack has to have it
	// initialised.
	spin_lock_init(&t1.alloc_lock);
	a.u.tsk = &t1;
	EXPECT_EQ(lsm_record(&a), " opid=77 ocomm=612062 post");

	a.type = LSM_AUDIT_DATA_KEY;
	a.u.key_struct.key = 0x12345678;
	a.u.key_struct.key_desc = (char *)"user:x";
	EXPECT_EQ(lsm_record(&a), " key_serial=305419896 key_desc=\"user:x\" post");
	a.u.key_struct.key_desc = nullptr;
	EXPECT_EQ(lsm_record(&a), " key_serial=305419896 post");
	a.type = LSM_AUDIT_DATA_KMOD;
	a.u.kmod_name = (char *)"fs-ext4";
	EXPECT_EQ(lsm_record(&a), " kmod=\"fs-ext4\" post");

	// A dentry and its inode: the name, the file system's id and the inode number.
	struct super_block sb = {};
	memcpy(sb.s_id, "ram0", 5);
	struct inode inode = {};
	inode.i_sb = &sb;
	inode.i_ino = 4242;
	struct dentry d = {};
	d.d_name.name = (const unsigned char *)"file";
	d.d_name.len = 4;
	d.d_inode = &inode;
	spin_lock_init(&d.d_lock);
	a.type = LSM_AUDIT_DATA_DENTRY;
	a.u.dentry = &d;
	EXPECT_EQ(lsm_record(&a), " name=\"file\" dev=\"ram0\" ino=4242 post");

	a.type = 99;
	EXPECT_EQ(lsm_record(&a), " post") << "an unknown type adds nothing";
	// Without data the call has to return before it touches the callbacks, which are null as well.
	EXPECT_NO_FATAL_FAILURE(common_lsm_audit(nullptr, nullptr, nullptr));
	EXPECT_TRUE(drain().empty());
}

TEST_F(Audit, LsmAbstractUnixNameInHex)
{
	auto *u = static_cast<struct unix_sock *>(kzalloc(sizeof(struct unix_sock), GFP_KERNEL));
	ASSERT_NE(u, nullptr);
	u->sk.__sk_common.skc_family = AF_UNIX;
	// The leading NUL marks a name in the abstract namespace, which has no file behind it.
	const char name[] = "\0srv";
	auto *addr = static_cast<struct unix_address *>(kzalloc(sizeof(struct unix_address) + sizeof(struct sockaddr_un), GFP_KERNEL));
	// The length counts the two bytes of the family and four of the name. There is no terminator,
	// so the reader has to go by this length.
	addr->len = (int)(sizeof(short) + 4);
	addr->name->sun_family = AF_UNIX;
	memcpy(addr->name->sun_path, name, 4);
	u->addr = addr;
	struct lsm_network_audit net = {};
	net.sk = &u->sk;
	net.family = AF_UNIX;
	struct common_audit_data a = {};
	a.type = LSM_AUDIT_DATA_NET;
	a.u.net = &net;
	EXPECT_EQ(lsm_record(&a), " path=00737276 post");
	// The length stays the same; only the first byte is no longer NUL, and that alone changes how
	// the name is written.
	memcpy(addr->name->sun_path, "sock", 4);
	EXPECT_EQ(lsm_record(&a), " path=\"sock\" post") << "a name in the file-system form";
	u->addr = nullptr;
	EXPECT_EQ(lsm_record(&a), " post") << "an unbound socket";
	kfree(addr);
	kfree(u);
}

// An IPv4 packet: the 20-byte header, then `extra` bytes of transport header; the rest of
// the buffer is filled with 0xab so that a read past the packet shows as ports.
struct sk_buff *ipv4_packet(u8 proto, u16 frag, const std::vector<u8> &transport)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	// Filled before any header is written, since the fill covers the whole buffer.
	memset(skb->head, 0xab, (size_t)(skb->end));
	skb_reset_network_header(skb);
	// 0x45 is version 4 with a header of five words, 20 bytes. The fragment field is in network
	// order in bytes 6 and 7, and the two addresses begin at bytes 12 and 16.
	u8 ih[20] = {0x45, 0, 0, 0, 0, 0, (u8)(frag >> 8), (u8)frag, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	memcpy(skb_put(skb, 20), ih, 20);
	// Set even when no transport bytes follow, so the code under test has to go by the packet's
	// length and not by this offset.
	skb_set_transport_header(skb, 20);
	if (!transport.empty())
		memcpy(skb_put(skb, (unsigned int)transport.size()), transport.data(), transport.size());
	return skb;
}

TEST_F(Audit, LsmIpv4Packets)
{
	struct Case {
		const char *what;
		u8 proto;
		u16 frag;
		std::vector<u8> transport;
		int result;
		const char *text;
	};
	// Ports in network order: 0x04d2 is 1234 and 0x0050 is 80.
	const std::vector<u8> ports = {0x04, 0xd2, 0x00, 0x50, 1, 2, 3, 4};
	// Only the first fragment carries the ports. 0x0001 is a nonzero offset, so what follows is
	// payload; 0x2000 is the "more fragments" flag at offset 0, so the ports are there. Missing
	// port bytes are no error, the record just leaves the ports out, while an unsupported protocol
	// is refused.
	const Case cases[] = {
		{"tcp", 6, 0, ports, 0, " saddr=10.0.0.1 src=1234 daddr=10.0.0.2 dest=80 post"},
		{"udp", 17, 0, ports, 0, " saddr=10.0.0.1 src=1234 daddr=10.0.0.2 dest=80 post"},
		{"sctp", 132, 0, {0, 7, 0, 9}, 0, " saddr=10.0.0.1 src=7 daddr=10.0.0.2 dest=9 post"},
		{"later fragment", 6, 0x0001, ports, 0, " saddr=10.0.0.1 daddr=10.0.0.2 post"},
		{"fragment flags only", 6, 0x2000, ports, 0, " saddr=10.0.0.1 src=1234 daddr=10.0.0.2 dest=80 post"},
		{"cut after the IP header", 6, 0, {}, 0, " saddr=10.0.0.1 daddr=10.0.0.2 post"},
		{"three port bytes", 17, 0, {0x04, 0xd2, 0x00}, 0, " saddr=10.0.0.1 daddr=10.0.0.2 post"},
		{"icmp", 1, 0, ports, -EINVAL, nullptr},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ipv4_packet(c.proto, c.frag, c.transport);
		struct lsm_network_audit net = {};
		net.family = AF_INET;
		struct common_audit_data a = {};
		a.type = LSM_AUDIT_DATA_NET;
		a.u.net = &net;
		u8 proto = 0;
		EXPECT_EQ(ipv4_skb_to_auditdata(skb, &a, &proto), c.result) << c.what;
		// The protocol is reported even when the packet is refused.
		EXPECT_EQ(proto, c.proto) << c.what;
		if (c.text)
			EXPECT_EQ(lsm_record(&a), c.text) << c.what;
		kfree_skb(skb);
	}
	// Too short for an IP header at all.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_reset_network_header(skb);
	// Ten bytes cannot hold the 20-byte header. The call below also passes a null protocol
	// pointer.
	skb_put(skb, 10);
	struct lsm_network_audit net = {};
	struct common_audit_data a = {};
	a.u.net = &net;
	EXPECT_EQ(ipv4_skb_to_auditdata(skb, &a, nullptr), -EINVAL);
	kfree_skb(skb);
}

TEST_F(Audit, LsmIpv6Packets)
{
	auto packet = [](u8 next, const std::vector<u8> &rest) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		memset(skb->head, 0xab, (size_t)(skb->end));
		skb_reset_network_header(skb);
		u8 h[40] = {0x60, 0, 0, 0, 0, 0, next, 64};
		h[8] = 0x20; h[9] = 0x01; h[23] = 1;  // 2001::1
		h[24] = 0x20; h[25] = 0x01; h[39] = 2; // 2001::2
		memcpy(skb_put(skb, 40), h, 40);
		if (!rest.empty())
			memcpy(skb_put(skb, (unsigned int)rest.size()), rest.data(), rest.size());
		return skb;
	};
	// A TCP header without options is 20 bytes; the case that passes 19 of them must give no
	// ports, although the port bytes themselves are present.
	std::vector<u8> tcp(20, 0);
	tcp[0] = 0x04; tcp[1] = 0xd2; tcp[3] = 0x50;
	// An eight-byte hop-by-hop header that names 17, UDP, as the next one, then a UDP header with
	// ports 53 and 54. The ports are found only if the extension header is stepped over.
	std::vector<u8> hop_then_udp = {17, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x35, 0x00, 0x36, 0, 8, 0, 0};
	struct Case {
		const char *what;
		u8 next;
		std::vector<u8> rest;
		int result;
		u8 proto;
		const char *text;
	};
	const Case cases[] = {
		{"tcp", 6, tcp, 0, 6, " saddr=2001::1 src=1234 daddr=2001::2 dest=80 post"},
		{"tcp cut short", 6, std::vector<u8>(tcp.begin(), tcp.begin() + 19), 0, 6, " saddr=2001::1 daddr=2001::2 post"},
		{"hop-by-hop then udp", 0, hop_then_udp, 0, 17, " saddr=2001::1 src=53 daddr=2001::2 dest=54 post"},
		{"no next header", 59, {}, 0, 0, " saddr=2001::1 daddr=2001::2 post"},
		{"options past the end", 60, {}, 0, 0, " saddr=2001::1 daddr=2001::2 post"},
		{"icmpv6", 58, {0, 0, 0, 0}, -EINVAL, 58, nullptr},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(c.next, c.rest);
		struct lsm_network_audit net = {};
		net.family = AF_INET6;
		struct common_audit_data a = {};
		a.type = LSM_AUDIT_DATA_NET;
		a.u.net = &net;
		// Starts at 0, so the two cases that reach no transport header show that the value is not
		// overwritten with 59 or 60.
		u8 proto = 0;
		EXPECT_EQ(ipv6_skb_to_auditdata(skb, &a, &proto), c.result) << c.what;
		EXPECT_EQ(proto, c.proto) << c.what;
		if (c.text)
			EXPECT_EQ(lsm_record(&a), c.text) << c.what;
		kfree_skb(skb);
	}
}

// A system call of the test's task through the context, as the entry and exit path drive it.
class AuditCall : public Audit {
protected:
	void SetUp() override
	{
		Audit::SetUp();
		audit_ever_enabled = true;
		// Each case gets a fresh context for the test's task; TearDown frees it before the base
		// fixture takes its state down.
		ASSERT_EQ(audit_alloc(current), 0);
		ASSERT_NE(current->audit_context, nullptr);
	}
	void TearDown() override
	{
		__audit_free(current);
		Audit::TearDown();
	}
	// Runs one system call from entry to exit and returns the records it made; an empty result
	// means that it was not recorded. The arguments are fixed and show up as a0 to a3. A negative
	// ret is passed on as a failure.
	std::vector<Rec> call(int nr, long ret, const char *name = nullptr)
	{
		drain();
		__audit_syscall_entry(nr, 0xffffff9c, 0x1000, 0x2, 0x3);
		// The test owns the name; the context's reference is dropped at exit.
		alignas(struct filename) unsigned char store[sizeof(struct filename)] = {};
		auto *f = reinterpret_cast<struct filename *>(store);
		if (name) {
			f->name = name;
			// The test's own reference keeps the count from reaching zero at exit, so the name,
			// which lives on the stack, is never freed by the context.
			f->refcnt = 1;
			__audit_getname(f);
			EXPECT_EQ(f->refcnt, 2);
		}
		__audit_syscall_exit(ret >= 0, ret);
		if (name)
			EXPECT_EQ(f->refcnt, 1);
		return drain();
	}
};

TEST_F(AuditCall, ExitRuleRecordsTheEvent)
{
	RuleReq r(AUDIT_FILTER_EXIT);
	r.str(AUDIT_FILTERKEY, "k1").syscall(56);
	ASSERT_EQ(add(r), 0);

	auto recs = call(56, -2, "/nonexist");
	// System call, path, title and end of event, in this order. The name was handed over without a
	// lookup, so the path record has a name but no inode, and its type is unknown.
	ASSERT_EQ(recs.size(), 4u);
	EXPECT_EQ(recs[0].type, AUDIT_SYSCALL);
	std::string sys = body(recs[0]);
	EXPECT_EQ(sys.rfind("arch=c00000b7 syscall=56 success=no exit=-2 a0=ffffff9c a1=1000 a2=2 a3=3 items=1 ppid=", 0), 0u) << sys;
	EXPECT_NE(sys.find(" tty=(none) ses=4294967295 comm="), std::string::npos) << sys;
	// Nine characters: the space, key= and the quoted k1.
	EXPECT_EQ(sys.substr(sys.size() - 9), " key=\"k1\"") << sys;
	EXPECT_EQ(recs[1].type, AUDIT_PATH);
	EXPECT_EQ(body(recs[1]), "item=0 name=\"/nonexist\" nametype=UNKNOWN cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0");
	EXPECT_EQ(recs[2].type, AUDIT_PROCTITLE);
	EXPECT_EQ(body(recs[2]), "proctitle=(null)") << "no user memory on the host";
	EXPECT_EQ(recs[3].type, AUDIT_EOE);
	EXPECT_EQ(body(recs[3]), "");
	for (const auto &rec : recs)
		EXPECT_EQ(stamp(rec), stamp(recs[0])) << "one time and serial for the event";

	// Another call is not recorded; a success reads as one.
	EXPECT_TRUE(call(57, 0).empty());
	recs = call(56, 3);
	ASSERT_FALSE(recs.empty());
	EXPECT_NE(body(recs[0]).find("success=yes exit=3 "), std::string::npos);
	EXPECT_NE(stamp(recs[0]), stamp(call(56, 0)[0])) << "a new serial per event";
	ASSERT_EQ(del(r), 0);
}

// An execve's arguments as the new program's memory holds them, read back at the call's exit.
TEST_F(AuditCall, ExecveArgumentsInPieces)
{
	RuleReq r(AUDIT_FILTER_EXIT);
	r.syscall(221);
	ASSERT_EQ(add(r), 0);
	auto *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
	ASSERT_NE(mm, nullptr);
	struct Case {
		std::vector<std::string> args;
		std::vector<std::string> bodies;
	};
	std::string big(10000, 'x');
	std::string hex;
	for (int i = 0; i < 10000; i++)
		hex += "78";
	const Case cases[] = {
		{{"ls", "-l", "a b"}, {"argc=3 a0=\"ls\" a1=\"-l\" a2=612062"}},
		{{""}, {"argc=1 a0=\"\""}},
		{{big}, {}},
	};
	for (const auto &c : cases) {
		// The strings lie back to back, each with its NUL, as in a process's argument area. The
		// context is told only how many there are, so it finds each start from the end of the one
		// before.
		std::string area;
		for (const auto &a : c.args)
			area += a + std::string(1, '\0');
		auto u = um.alloc<char>(area.size());
		memcpy(u.k, area.data(), area.size());
		mm->arg_start = (unsigned long)u.u;
		mm->arg_end = (unsigned long)u.u + area.size();
		// The arguments are read at exit, so the memory has to stay in place until then. It is
		// taken away right after, because it is the test's own structure and is freed at the end.
		current->mm = mm;
		drain();
		__audit_syscall_entry(221, 0, 0, 0, 0);
		struct ombri_binprm bprm = {};
		bprm.argc = (int)c.args.size();
		__audit_bprm(&bprm);
		__audit_syscall_exit(1, 0);
		current->mm = nullptr;
		std::vector<std::string> bodies;
		for (const auto &rec : drain())
			if (rec.type == AUDIT_EXECVE)
				bodies.push_back(body(rec));
		// An empty list of expected texts marks the long argument, which is checked piece by piece
		// below.
		if (!c.bodies.empty()) {
			EXPECT_EQ(bodies, c.bodies);
			continue;
		}
		// One long plain argument: too long for one copy, so it is written in hexadecimal,
		// its reported length doubled, in three pieces of three records.
		ASSERT_EQ(bodies.size(), 3u);
		std::string joined;
		for (int i = 0; i < 3; i++) {
			// 10000 bytes make 20000 digits, more than two records of 7500 can hold, so a third is
			// needed. Only the first piece carries the count and the total length; the others
			// continue the index.
			std::string head = i == 0 ? "argc=1 a0_len=20000 a0[0]=" : " a0[" + std::to_string(i) + "]=";
			ASSERT_EQ(bodies[i].rfind(head, 0), 0u) << bodies[i].substr(0, 40);
			// The budget of 7500 counts the labels and the data, not the "argc=1" before them.
			EXPECT_LE(bodies[i].size(), i == 0 ? 7506u : 7500u);
			joined += bodies[i].substr(head.size());
		}
		// Joining the pieces shows that no digit was lost or repeated where the text was split.
		EXPECT_EQ(joined, hex);
	}
	kfree(mm);
	ASSERT_EQ(del(r), 0);
}

TEST_F(AuditCall, RestartCodesReadAsInterrupted)
{
	RuleReq r(AUDIT_FILTER_EXIT);
	r.syscall(63);
	ASSERT_EQ(add(r), 0);
	struct Case {
		long ret;
		const char *exit;
	};
	// The restart codes never reach user space, so 512 and 516 are written as -4, interrupted. 515
	// lies between them but is no restart code and stays as it is, as do the neighbours 511 and
	// 517. The space after each number keeps -4 from matching a longer one.
	static const Case cases[] = {
		{-ERESTARTSYS, "exit=-4 "},           {-ERESTART_RESTARTBLOCK, "exit=-4 "},
		{-ENOIOCTLCMD, "exit=-515 "},         {-(ERESTARTSYS - 1), "exit=-511 "},
		{-(ERESTART_RESTARTBLOCK + 1), "exit=-517 "},
	};
	for (const auto &c : cases) {
		auto recs = call(63, c.ret);
		ASSERT_FALSE(recs.empty());
		EXPECT_NE(body(recs[0]).find(std::string("success=no ") + c.exit), std::string::npos)
			<< c.ret << ": " << body(recs[0]);
	}
	ASSERT_EQ(del(r), 0);
}

// Each target of the signals a recorded call sends: the first kept in the context, the
// others in blocks of 16, written in the order sent before the call's path records.
TEST_F(AuditCall, SignalTargetsOnePidRecordEach)
{
	static const unsigned int signal_calls[] = {129, ~0U};
	// A class can be registered only once in a process, so one that is already there is left
	// alone.
	if (!audit_class_has_syscall(AUDIT_CLASS_SIGNAL, 129))
		ASSERT_EQ(audit_register_class(AUDIT_CLASS_SIGNAL, signal_calls), 0);
	RuleReq r(AUDIT_FILTER_EXIT);
	r.syscall(129).str(AUDIT_FILTERKEY, "sig");
	ASSERT_EQ(add(r), 0);
	EXPECT_EQ(audit_signals, 1) << "a rule of the signal class";

	drain();
	__audit_syscall_entry(129, 1, 10, 0, 0);
	// Eighteen targets are one in the context, sixteen in a full block and one in a second block,
	// so both steps from one store to the next are crossed.
	for (int i = 0; i < 18; i++)
		ASSERT_EQ(audit_signal_info(SIGUSR1, current), 0);
	__audit_syscall_exit(1, 0);
	auto recs = drain();
	ASSERT_GE(recs.size(), 20u);
	EXPECT_EQ(recs[0].type, AUDIT_SYSCALL);
	std::string want = "opid=" + std::to_string(task_tgid_nr(current)) + " oauid=-1 ouid=" +
			   std::to_string(from_kuid(&init_user_ns, current_uid())) + " oses=-1";
	size_t pids = 0;
	// Stops at the first record of another type, so the count also shows that the target records
	// stand together right after the system call's.
	for (size_t i = 1; i < recs.size() && recs[i].type == AUDIT_OBJ_PID; i++, pids++) {
		std::string b = body(recs[i]);
		EXPECT_EQ(b.rfind(want, 0), 0u) << b;
		EXPECT_NE(b.find(" ocomm=\""), std::string::npos) << b;
	}
	EXPECT_EQ(pids, 18u) << "the first target and two blocks, in order";
	EXPECT_EQ(recs.back().type, AUDIT_EOE);

	// The next call starts without targets.
	recs = call(129, 0);
	ASSERT_FALSE(recs.empty());
	for (auto &rec : recs)
		EXPECT_NE(rec.type, AUDIT_OBJ_PID);
	ASSERT_EQ(del(r), 0);
	EXPECT_EQ(audit_signals, 0);
}

TEST_F(AuditCall, PrependedRuleDecidesFirst)
{
	RuleReq never(AUDIT_FILTER_EXIT, AUDIT_NEVER);
	never.syscall(64);
	RuleReq always(AUDIT_FILTER_EXIT | AUDIT_FILTER_PREPEND, AUDIT_ALWAYS);
	always.str(AUDIT_FILTERKEY, "first").syscall(64);
	ASSERT_EQ(add(never), 0);
	EXPECT_TRUE(call(64, 0).empty()) << "the never rule decides";
	ASSERT_EQ(add(always), 0);
	auto *e = list_first_entry(&audit_filter_list[AUDIT_FILTER_EXIT], struct audit_entry, list);
	// The higher priority decides, and a prepended rule gets a higher one than a rule added at the
	// end.
	EXPECT_EQ(e->rule.prio, 0x7fffffffffffffffULL) << "the first prepended rule";
	auto *last = list_last_entry(&audit_filter_list[AUDIT_FILTER_EXIT], struct audit_entry, list);
	EXPECT_LT(last->rule.prio, e->rule.prio);
	auto recs = call(64, 0);
	ASSERT_FALSE(recs.empty());
	EXPECT_NE(body(recs[0]).find(" key=\"first\""), std::string::npos);
	// The listing shows the prepended rule first, without its prepend bit.
	auto listed = list_rules();
	ASSERT_EQ(listed.size(), 2u);
	EXPECT_EQ(reinterpret_cast<const struct audit_rule_data *>(listed[0].data())->flags, (u32)AUDIT_FILTER_EXIT);
	EXPECT_EQ(reinterpret_cast<const struct audit_rule_data *>(listed[0].data())->action, (u32)AUDIT_ALWAYS);
	// The prepend bit only says where to add a rule and is not kept as part of it, so the request
	// to delete leaves it out.
	RuleReq always_del(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	always_del.str(AUDIT_FILTERKEY, "first").syscall(64);
	EXPECT_EQ(del(always_del), 0);
	EXPECT_EQ(del(never), 0);
}

TEST_F(AuditCall, NoSyscallRulesNoEvent)
{
	EXPECT_EQ(audit_n_rules, 0);
	EXPECT_TRUE(call(56, -2, "/x").empty());
	// A rule that matches another call leaves this one alone too.
	RuleReq r(AUDIT_FILTER_EXIT);
	r.syscall(1);
	ASSERT_EQ(add(r), 0);
	EXPECT_TRUE(call(56, -2, "/x").empty());
	ASSERT_EQ(del(r), 0);
}

TEST_F(AuditCall, TaskNeverRuleLeavesNoContext)
{
	RuleReq r(AUDIT_FILTER_TASK, AUDIT_NEVER);
	r.field(AUDIT_UID, AUDIT_EQUAL, 0);
	ASSERT_EQ(add(r), 0);
	// Set aside so that audit_alloc starts from a task without a context, and put back at the end
	// so that TearDown frees the right one.
	struct audit_context *mine = current->audit_context;
	current->audit_context = nullptr;
	EXPECT_EQ(audit_alloc(current), 0);
	EXPECT_EQ(current->audit_context, nullptr);
	// The flag sends a task's system calls through the audit path, so without a context it has to
	// stay clear.
	EXPECT_FALSE(test_ti_thread_flag(&current->thread_info, TIF_SYSCALL_AUDIT));
	current->audit_context = mine;
	ASSERT_EQ(del(r), 0);
}

TEST_F(Audit, LoginUidOnceThenNeedsTheRight)
{
	// The login identity belongs to the task that all cases share, so it is put back at the end.
	kuid_t saved_uid = current->loginuid;
	unsigned int saved_ses = current->sessionid;
	current->loginuid = INVALID_UID;
	current->sessionid = AUDIT_SID_UNSET;

	ASSERT_EQ(audit_set_loginuid(KUIDT_INIT(1000)), 0);
	unsigned int ses = audit_get_sessionid(current);
	EXPECT_NE(ses, AUDIT_SID_UNSET);
	EXPECT_EQ(__kuid_val(audit_get_loginuid(current)), 1000u);
	auto recs = drain();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, AUDIT_LOGIN);
	// 4294967295 is the unset value of both the login uid and the session, printed as an unsigned
	// number.
	std::string want = " old-auid=4294967295 auid=1000 tty=(none) old-ses=4294967295 ses=" + std::to_string(ses) + " res=1";
	EXPECT_EQ(body(recs[0]), "pid=" + std::to_string(task_tgid_nr(current)) + " uid=0" + want);

	{
		// The capability is missing only until the end of this block; the change to 1002 below
		// needs it again.
		cred_test::without_capability no(CAP_AUDIT_CONTROL);
		EXPECT_EQ(audit_set_loginuid(KUIDT_INIT(1001)), -EPERM);
	}
	recs = drain();
	ASSERT_EQ(recs.size(), 1u);
	// A refused attempt is recorded too, with a result of 0, and leaves the login uid as it was.
	EXPECT_EQ(body(recs[0]).substr(body(recs[0]).size() - 6), " res=0") << body(recs[0]);
	EXPECT_EQ(__kuid_val(audit_get_loginuid(current)), 1000u);

	// With the right a change is allowed and makes a new session.
	ASSERT_EQ(audit_set_loginuid(KUIDT_INIT(1002)), 0);
	EXPECT_NE(audit_get_sessionid(current), ses);
	// Back to unset: the session is unset too.
	ASSERT_EQ(audit_set_loginuid(INVALID_UID), 0);
	EXPECT_EQ(audit_get_sessionid(current), AUDIT_SID_UNSET);
	drain();
	current->loginuid = saved_uid;
	current->sessionid = saved_ses;
}

} // namespace
