// The "#!" line of a script: the interpreter, its one argument, and the lines refused.
#include <gtest/gtest.h>

#include <string>

#include <ombri/binfmt_script.h>
#include <ombri/binfmts.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {

struct parsed {
	int result;
	std::string interp;
	std::string arg; // "(none)" without one
};

// The header as exec hands it over: the file's first bytes, zero-padded.
parsed parse(const std::string &head)
{
	char buf[BINPRM_BUF_SIZE] = {};
	memcpy(buf, head.data(), head.size() < sizeof(buf) ? head.size() : sizeof(buf));
	const char *interp = nullptr, *arg = nullptr;
	int r = script_exec_parse_line(buf, &interp, &arg);
	if (r)
		return {r, "", ""};
	return {0, interp, arg ? arg : "(none)"};
}

TEST(BinfmtScript, Lines)
{
	const std::string path250 = "/" + std::string(249, 'p');
	struct {
		std::string head;
		parsed want;
		const char *why;
	} rows[] = {
		{"#!/usr/args -e -x\nrest", {0, "/usr/args", "-e -x"}, "one argument, blanks inside kept"},
		{"#!/bin/sh\n", {0, "/bin/sh", "(none)"}, "no argument"},
		{"#! \t/bin/sh \t a  b \t \necho", {0, "/bin/sh", "a  b"}, "blanks around are dropped"},
		{"#!/bin/sh", {0, "/bin/sh", "(none)"}, "a short file without a newline"},
		{"#!\n", {-ENOEXEC, "", ""}, "no interpreter"},
		{"#!  \t \n/bin/sh", {-ENOEXEC, "", ""}, "only blanks on the line"},
		{"#!" + std::string(254, ' '), {-ENOEXEC, "", ""}, "blanks to the end of the header"},
		// 256 bytes without a newline: the path must end inside them.
		{"#!/" + std::string(253, 'p'), {-ENOEXEC, "", ""}, "a path cut by the header's end"},
		{"#!/" + std::string(253, 'p') + "more", {-ENOEXEC, "", ""}, "the file goes on"},
		{"#!" + path250 + " abc", {0, path250, "ab"}, "a blank ends the path: the line ends at the last byte"},
		{"#!" + path250 + "   " + "x", {0, path250, "(none)"}, "the last byte is the line end, so it is lost"},
	};
	for (auto &r : rows) {
		parsed got = parse(r.head);
		EXPECT_EQ(got.result, r.want.result) << r.why;
		EXPECT_EQ(got.interp, r.want.interp) << r.why;
		EXPECT_EQ(got.arg, r.want.arg) << r.why;
	}
}

} // namespace
