// What llvm-mc makes of assembly lines: the tests of generated A64 code hold each word
// they produce to the assembler's encoding of the instruction it should be.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <ombri/types.h>

struct Encoded {
	const char *text; // what the assembler is given
	u32 ours;
};

// One assembler run over every line; the encodings come back in order.
inline std::vector<u32> assemble(const std::vector<Encoded> &rows, const char *mattr = "+lse")
{
	char path[] = "/tmp/insn_test_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	FILE *f = fdopen(fd, "w");
	for (const auto &r : rows)
		fprintf(f, "%s\n", r.text);
	fclose(f);
	std::string cmd = std::string("llvm-mc-14 -triple=aarch64 -mattr=") + mattr + " -show-encoding " + path + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(p, nullptr);
	std::vector<u32> words;
	std::string all;
	char line[512];
	while (fgets(line, sizeof(line), p)) {
		all += line;
		std::string l(line);
		size_t e = l.find("encoding: [");
		if (e == std::string::npos)
			continue;
		u32 word = 0;
		size_t at = e + 11;
		for (int i = 0; i < 4; i++) {
			size_t used = 0;
			word |= (u32)std::stoul(l.substr(at), &used, 16) << (8 * i);
			at += used + 1;
		}
		words.push_back(word);
	}
	EXPECT_EQ(0, pclose(p)) << all;
	unlink(path);
	EXPECT_EQ(words.size(), rows.size()) << all;
	return words;
}

