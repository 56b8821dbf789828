// The verifier against clang-14: every corpus object is accepted by a privileged run, and
// those without loops or function calls by an unprivileged run too; each variant broken in
// one place is refused with the message its row names.
#include <cstdlib>

#include "bpf_object.h"

using namespace verifier_test;

namespace {

std::string corpus_path(const std::string &name)
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	return std::string(dir ? dir : ".") + "/bpf-corpus/" + name + ".o";
}

} // namespace

TEST(BpfVerifierCorpus, CleanObjectsAreAccepted)
{
	struct {
		const char *name;
		bool unprivileged_too;
	} rows[] = {
		// Comparing with the packet end compares pointers, which only CAP_SYS_ADMIN may.
		{"lookup", true}, {"loop", false}, {"stackbuf", true}, {"packet", false},
		{"calls", false}, {"global", true}, {"object", true},
	};
	with_env([&](env &e) {
		for (auto &r : rows) {
			bpf_object::object o = bpf_object::load(e, corpus_path(r.name));
			ASSERT_EQ(o.error, "") << r.name;
			for (bool priv : {true, false}) {
				if (!priv && !r.unprivileged_too)
					continue;
				run_opts opts;
				opts.priv = priv;
				verdict v = e.check(o.insns, opts);
				EXPECT_EQ(v.ret, 0) << r.name << (priv ? " privileged\n" : " unprivileged\n") << v.log;
			}
		}
	});
}

TEST(BpfVerifierCorpus, BrokenVariantsAreRefused)
{
	struct {
		const char *name;
		bool priv;
		int ret;
		const char *want;
	} rows[] = {
		{"lookup.break_null_check", true, -EACCES, "invalid mem access 'map_value_or_null'\n"},
		{"lookup.break_leak", false, -EACCES, "leaks addr into map\n"},
		{"loop.break_bound", true, -EACCES, "is outside of the array range\n"},
		{"stackbuf.break_uninit", true, -EACCES, "invalid indirect read from stack off -"},
		{"packet.break_packet_check", true, -EACCES, "offset is outside of the packet\n"},
		{"object.break_release", true, -EINVAL, "Unreleased reference id="},
		// What an unprivileged loader may not have at all.
		{"loop", false, -EINVAL, "back-edge from insn "},
		{"calls", false, -EPERM, "function calls to other bpf functions are allowed for root only\n"},
		{"packet", false, -EACCES, "pointer comparison prohibited\n"},
	};
	with_env([&](env &e) {
		for (auto &r : rows) {
			bpf_object::object o = bpf_object::load(e, corpus_path(r.name));
			ASSERT_EQ(o.error, "") << r.name;
			run_opts opts;
			opts.priv = r.priv;
			verdict v = e.check(o.insns, opts);
			EXPECT_EQ(v.ret, r.ret) << r.name << "\n" << v.log;
			EXPECT_NE(v.log.find(r.want), std::string::npos) << r.name << "\n" << v.log;
		}
	});
}

// Precision lets states that differ only in values no decision used prune each other: over
// the corpus a privileged walk processes fewer instructions than one comparing every scalar
// exactly (the counts of that walk, taken before precision existed, are the table's).
TEST(BpfVerifierCorpus, PrecisionShortensTheWalks)
{
	struct {
		const char *name;
		u32 exact_walk;
	} rows[] = {
		{"lookup", 18}, {"loop", 124}, {"stackbuf", 29}, {"packet", 35}, {"calls", 53}, {"global", 13}, {"object", 19},
		{"diamonds", 159},
	};
	with_env([&](env &e) {
		u32 total = 0, exact_total = 0;
		for (auto &r : rows) {
			bpf_object::object o = bpf_object::load(e, corpus_path(r.name));
			ASSERT_EQ(o.error, "") << r.name;
			run_opts opts;
			opts.priv = true;
			opts.level = 4;
			verdict v = e.check(o.insns, opts);
			ASSERT_EQ(v.ret, 0) << r.name << "\n" << v.log;
			size_t at = v.log.find("processed ");
			ASSERT_NE(at, std::string::npos) << v.log;
			u32 processed = (u32)strtoul(v.log.c_str() + at + 10, nullptr, 10);
			EXPECT_LE(processed, r.exact_walk) << r.name;
			total += processed;
			exact_total += r.exact_walk;
		}
		EXPECT_LT(total, exact_total);
	});
}
