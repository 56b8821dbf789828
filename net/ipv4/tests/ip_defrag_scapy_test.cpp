// Reassembly against scapy: fragment sets that scapy builds (in order, reversed, shuffled,
// with repeats, in 8-byte pieces, overlapping, with two last fragments, of 65535 and 65536
// bytes) arrive through ip_rcv; each valid set delivers exactly what scapy's own defragment
// rebuilds, and each invalid one delivers nothing and counts what it should.
#include <gtest/gtest.h>

#include "ip_fixture.h"
#include "../../../fs/tests/vfs_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace ip_test;

namespace {

struct frag_set {
	std::string name, verdict;
	std::vector<u8> expect;
	std::vector<std::vector<u8>> frags;
};

std::vector<u8> unhex(const std::string &h)
{
	std::vector<u8> v;
	if (h == "-")
		return v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((u8)std::stoi(h.substr(i, 2), nullptr, 16));
	return v;
}

std::vector<frag_set> load()
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::ifstream in(std::string(dir ? dir : ".") + "/ipv4-fixtures/defrag.txt");
	std::vector<frag_set> sets;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream l(line);
		std::string kind;
		l >> kind;
		if (kind == "set") {
			frag_set s;
			std::string hex;
			l >> s.name >> s.verdict >> hex;
			s.expect = unhex(hex);
			sets.push_back(s);
		} else if (kind == "frag") {
			std::string hex;
			l >> hex;
			sets.back().frags.push_back(unhex(hex));
		}
	}
	return sets;
}


TEST(IpDefragScapy, SetsReassembleAsScapyDoes)
{
	auto sets = load();
	ASSERT_EQ(sets.size(), 9u) << "the fixture file is missing or short";
	ip_test::run([&](client &, devices &d, struct net_device *) {
		handler<253> h;
		for (auto &s : sets) {
			delivery_recorder got;
			u64 oks = ip_stat(IPSTATS_MIB_REASMOKS), ovl = ip_stat(IPSTATS_MIB_REASM_OVERLAPS);
			u64 fails = ip_stat(IPSTATS_MIB_REASMFAILS), reqds = ip_stat(IPSTATS_MIB_REASMREQDS);
			std::string log = vfs_test::captured([&] {
				for (auto &f : s.frags)
					inject(ip_from_bytes(d.t0, f));
			});
			EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMREQDS) - reqds, s.frags.size()) << s.name;
			if (s.verdict == "ok") {
				ASSERT_EQ(got.got.size(), 1u) << s.name;
				EXPECT_EQ(got.got[0].payload.size(), s.expect.size()) << s.name;
				EXPECT_TRUE(got.got[0].payload == s.expect) << s.name;
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMOKS) - oks, 1u) << s.name;
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMFAILS), fails) << s.name;
				continue;
			}
			EXPECT_TRUE(got.got.empty()) << s.name;
			EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMOKS), oks) << s.name;
			if (s.verdict == "overlap") {
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASM_OVERLAPS) - ovl, 1u) << s.name;
			} else if (s.verdict == "conflict") {
				EXPECT_GE(ip_stat(IPSTATS_MIB_REASMFAILS) - fails, 1u) << s.name;
			} else {
				ASSERT_EQ(s.verdict, "oversize");
				EXPECT_NE(log.find("IPv4: Oversized IP packet from 10.0.0.2"), std::string::npos) << log;
				EXPECT_GE(ip_stat(IPSTATS_MIB_REASMFAILS) - fails, 1u) << s.name;
			}
		}
	});
}

} // namespace
