// The host tests' exchange with a python3-scapy script of net/ipv4/tests: "<script> build
// FILE" writes "pkt <name> <hex>" lines of what the test injects; the test writes "want
// <name>" for each request it made and "frame <name> <hex>" for each frame sent in answer,
// and "<script> check FILE" decodes and checks them, exiting 0 when all is well.
#pragma once

#include "ip_fixture.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace scapy_io {

inline std::string command(const std::string &script)
{
	const char *src = std::getenv("OMBRI_SOURCE_DIR");
	return std::string("/usr/bin/python3 ") + (src ? src : "../..") + "/net/ipv4/tests/" + script;
}

// What the script builds, by name.
inline std::map<std::string, std::vector<u8>> build(const std::string &script)
{
	std::map<std::string, std::vector<u8>> out;
	std::string file = script + ".in.txt";
	EXPECT_EQ(std::system((command(script) + " build " + file).c_str()), 0);
	std::ifstream in(file);
	std::string kind, name, hex;
	while (in >> kind >> name >> hex) {
		std::vector<u8> v;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			v.push_back((u8)std::stoi(hex.substr(i, 2), nullptr, 16));
		out[name] = v;
	}
	return out;
}

// The requests a test made and the frames sent in answer, checked by the script at the
// end of the scope.
struct check {
	std::string script;
	std::ostringstream out;
	explicit check(std::string s) : script(std::move(s)) {}
	void add(const std::string &name, const std::vector<ip_test::sent_frame> &frames, size_t from = 0)
	{
		out << "want " << name << "\n";
		for (size_t i = from; i < frames.size(); i++) {
			out << "frame " << name << " ";
			for (u8 b : frames[i].bytes) {
				static const char *d = "0123456789abcdef";
				out << d[b >> 4] << d[b & 15];
			}
			out << "\n";
		}
	}
	~check()
	{
		std::string file = script + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
		std::ofstream(file) << out.str();
		EXPECT_EQ(std::system((command(script) + " check " + file).c_str()), 0);
	}
};

} // namespace scapy_io
