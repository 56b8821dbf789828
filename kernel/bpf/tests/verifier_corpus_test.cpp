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
