// The misc format's file system: registration strings, the entry and status files and
// their commands, and which rule a file matches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vfs_fixture.h"
#include "binfmt_misc_mount.h"
#include "../binfmt_misc_internal.h"

#include <ombri/binfmt_misc.h>
#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/file.h>
#include <ombri/mount.h>
#include <ombri/namei.h>

using vfs_test::run_in_task;

namespace {

// The file system type registered as at boot, before the first mount.
struct misc_registered {
	// The static flag is shared by all fixtures of the process, so the first one registers the
	// type and the later ones find it done. It is set before the call: a registration that failed
	// is reported once and not tried again.
	misc_registered()
	{
		static bool registered;
		if (!registered) {
			registered = true;
			EXPECT_EQ(register_filesystem(&misc_exec_fs_type), 0);
		}
	}
};

// The order of the bases matters: misc_registered is constructed first, so the type is registered
// by the time misc_exec_mount mounts it. The mount's destructor removes the rules, which lets each
// test begin with none and reuse names such as m and x. The read and write below hide the base's,
// hence the qualified calls.
struct misc_mount : misc_registered, misc_exec_mount {
	misc_mount() { EXPECT_NE(mnt, nullptr); }
	// Any failed open counts as absent, not just -ENOENT.
	bool exists(const char *name)
	{
		struct file *f = open(name, O_RDONLY);
		if (IS_ERR(f))
			return false;
		fput(f);
		return true;
	}
	std::string read(const char *name)
	{
		// One buffer serves all calls, so the text is copied into a string before returning. The
		// base read keeps a byte for the NUL, which leaves 4095 for text.
		static char buf[4096];
		ssize_t n = misc_exec_mount::read(name, buf, sizeof(buf));
		// An error comes back as text, so that a caller can compare it like contents: a missing
		// file reads as "error -2", which is -ENOENT.
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
	}
	ssize_t write(const char *name, const std::string &text)
	{
		return misc_exec_mount::write(name, text.data(), text.size());
	}
	// Gives the length of the rule, a trailing newline included, when it is accepted, and a
	// negative errno when it is refused.
	ssize_t add(const std::string &rule) { return write("register", rule); }
};

// Each escape is four characters of rule text for one byte of magic: 256 of them take 1024
// characters, well inside the 1920 a rule may have.
std::string hex_escapes(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += "\\x41";
	return s;
}

TEST(BinfmtMisc, RegistrationStrings)
{
	run_in_task([] {
		misc_mount fs;
		// 1920 bytes at most: the interpreter's path makes up the length.
		std::string longest = ":long:E::ext::/" + std::string(1920 - 16, 'i') + ":";
		// The fixed text is 15 bytes before the filler and one after, so 1904 filler bytes give
		// 1920. The row that adds a P, itself a known flag, then fails for its length alone.
		ASSERT_EQ(longest.size(), 1920u);
		const std::string magic256 = hex_escapes(256);
		// The rows run in order on one mount, and accepted rules stay. The name a is therefore
		// taken when the -EEXIST row comes, while y is still free after its first rule was
		// refused. Magic must end within the 256-byte header: 0 + 256 and 255 + 1 fit, 1 + 256 and
		// 256 + 1 do not.
		struct row {
			std::string text;
			ssize_t result; // 0: the whole count
			const char *why;
		} rows[] = {
			{":a:E::b::c", -EINVAL, "10 bytes is too short"},
			{":a:E::b::c:", 0, "11 bytes is the shortest rule"},
			{longest, 0, "the longest rule"},
			{longest + "P", -EINVAL, "one byte more"},
			{"::E::b::c:", -EINVAL, "no name"},
			{":.:E::b::c:", -EINVAL, "the name ."},
			{":..:E::b::c:", -EINVAL, "the name .."},
			{":a/b:E::b::c:", -EINVAL, "a name with a slash"},
			{":x:Q::b::c:", -EINVAL, "unknown type"},
			{":x:EM::b::c:", -EINVAL, "a type of two letters"},
			{":x:M:-1:\\x7f::/i:", -EINVAL, "negative offset"},
			{":x:M:4a:\\x7f::/i:", -EINVAL, "offset not decimal"},
			{":x:M:0:::/i:", -EINVAL, "empty magic"},
			{":x:M::\\x7::/i:", -EINVAL, "an escape with one digit"},
			{":x:M::\\xzz::/i:", -EINVAL, "an escape without digits"},
			{":x:M::ab:\\xff:/i:", -EINVAL, "a mask shorter than the magic"},
			{":x:M::ab:\\xff\\xff\\xff:/i:", -EINVAL, "a mask longer than the magic"},
			{":x:M::" + magic256 + "::/i:", 0, "256 bytes of magic at offset 0"},
			{":y:M:1:" + magic256 + "::/i:", -EINVAL, "the same at offset 1"},
			{":y:M:255:a::/i:", 0, "one byte at the last offset"},
			{":z:M:256:a::/i:", -EINVAL, "one byte past it"},
			{":x:E::a/b::/i:", -EINVAL, "an extension with a slash"},
			{":x:E::::/i:", -EINVAL, "empty extension"},
			{":x:E::b:::", -EINVAL, "no interpreter"},
			{":x:E::b::/i:PQ", -EINVAL, "an unknown flag"},
			{":x:E::b::/i:P\n\n", -EINVAL, "a second newline"},
			{":x:E::b::/i:P:", -EINVAL, "a delimiter behind the flags"},
			{":abcdefghijk:", -EINVAL, "only a name: the padding is no field"},
			{":x:M::\\x7f::", -EINVAL, "the interpreter would be padding"},
			{":a:E::c::d:", -EEXIST, "a name taken"},
			{"|p|E||q||/i|O\n", 0, "another delimiter, a flag and a newline"},
		};
		for (auto &r : rows) {
			ssize_t want = r.result ? r.result : (ssize_t)r.text.size();
			EXPECT_EQ(fs.add(r.text), want) << r.why;
		}
		EXPECT_TRUE(fs.exists("long"));
		EXPECT_TRUE(fs.exists("p"));
		EXPECT_FALSE(fs.exists("z"));
	});
}

TEST(BinfmtMisc, EntryFileShowsTheRule)
{
	run_in_task([] {
		misc_mount fs;
		struct {
			std::string rule;
			const char *name;
			// Flags are shown in a fixed order whatever the order given, and C brings O with it:
			// CP reads back as POC. A mask line appears when the rule has a mask. An extension
			// rule shows neither its offset field nor its mask field, here 7 and junk.
			const char *shown;
		} rows[] = {
			{":m:M::\\x7fOMB::/usr/args:", "m", "enabled\ninterpreter /usr/args\nflags: \noffset 0\nmagic 7f4f4d42\n"},
			{":k:M:3:\\x01\\x02:\\xff\\x0f:/i:CP\n", "k",
			 "enabled\ninterpreter /i\nflags: POC\noffset 3\nmagic 0102\nmask ff0f\n"},
			{":py:E:7:py:junk:/usr/bin/py:", "py", "enabled\ninterpreter /usr/bin/py\nflags: \nextension .py\n"},
			// The delimiter is an ordinary byte once escaped.
			{":c:M::\\x3a\\x00::/i:", "c", "enabled\ninterpreter /i\nflags: \noffset 0\nmagic 3a00\n"},
		};
		for (auto &r : rows) {
			ASSERT_EQ(fs.add(r.rule), (ssize_t)r.rule.size()) << r.rule;
			EXPECT_EQ(fs.read(r.name), r.shown);
		}
		EXPECT_EQ(fs.read("status"), "enabled\n");
	});
}

TEST(BinfmtMisc, Commands)
{
	run_in_task([] {
		misc_mount fs;
		ASSERT_GT(fs.add(":m:M::\\x7fOMB::/usr/args:"), 0);
		// This rule is the bystander: it must outlive the removal of m and go with the removal of
		// all.
		ASSERT_GT(fs.add(":n:E::n::/usr/args:"), 0);
		// Each step starts from the state the one before left, and a refused command must change
		// nothing. An accepted one returns its byte count, so "1\n" gives 2.
		struct {
			const char *file;
			const char *command;
			ssize_t result;
			const char *entry_m; // what "m" shows first (its first line), or "gone"
			const char *status;
		} steps[] = {
			{"m", "0", 1, "disabled", "enabled\n"},
			{"m", "1\n", 2, "enabled", "enabled\n"},
			{"m", "2", -EINVAL, "enabled", "enabled\n"},
			{"m", "1\n\n", -EINVAL, "enabled", "enabled\n"},
			{"m", "0000", -EINVAL, "enabled", "enabled\n"},
			{"m", "", 0, "enabled", "enabled\n"},
			{"status", "0", 1, "enabled", "disabled\n"},
			{"status", "1", 1, "enabled", "enabled\n"},
			{"status", "2", -EINVAL, "enabled", "enabled\n"},
			{"m", "-1", 2, "gone", "enabled\n"},
		};
		for (auto &s : steps) {
			EXPECT_EQ(fs.write(s.file, s.command), s.result) << s.file << " <- " << s.command;
			// The entry is read after status commands too: switching the whole format off leaves
			// the rule's own first line at "enabled".
			std::string shown = fs.read("m");
			if (!strcmp(s.entry_m, "gone"))
				EXPECT_EQ(shown, "error -2") << s.command;
			else
				EXPECT_EQ(shown.substr(0, shown.find('\n')), s.entry_m) << s.command;
			EXPECT_EQ(fs.read("status"), s.status) << s.command;
		}
		EXPECT_TRUE(fs.exists("n"));
		// Written to status, the command removes every rule, where the same text written to an
		// entry removed that one.
		EXPECT_EQ(fs.write("status", "-1\n"), 3);
		EXPECT_FALSE(fs.exists("n"));
		// A name is free again once its rule is gone.
		EXPECT_EQ(fs.add(":m:E::x::/i:"), 12);
	});
}

// A removed rule's file, still open, reads it until the last close.
TEST(BinfmtMisc, OpenEntrySurvivesRemoval)
{
	run_in_task([] {
		misc_mount fs;
		ASSERT_EQ(fs.add(":m:E::x::/i:"), 12);
		// Opened for both directions, because the same file is read and then written after its
		// rule is gone.
		struct file *f = fs.open("m", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(fs.write("status", "-1"), 2);
		char buf[128];
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
		EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "enabled\ninterpreter /i\nflags: \nextension .x\n");
		// The read moved pos past the text, and the command is to be written from offset 0.
		pos = 0;
		EXPECT_EQ(kernel_write(f, "-1", 2, &pos), 2) << "no longer listed: nothing to do";
		fput(f);
	});
}

// Which rule claims a file: the newest enabled one that matches.
TEST(BinfmtMisc, Matching)
{
	run_in_task([] {
		misc_mount fs;
		// The order of registration decides the ties below: magic comes after py and so wins for a
		// file that fits both, and newer wins over older, which has the same magic and offset.
		ASSERT_GT(fs.add(":py:E::py::/i:"), 0);
		ASSERT_GT(fs.add(":magic:M:2:AB::/i:"), 0);
		// The header byte is masked before it is compared: 0x4f & 0xf0 is 0x40 and matches, 0x50 &
		// 0xf0 is 0x50 and does not.
		ASSERT_GT(fs.add(":masked:M:8:\\x40\\x01:\\xf0\\xff:/i:"), 0);
		ASSERT_GT(fs.add(":off:M::CDE::/i:"), 0);
		ASSERT_EQ(fs.write("off", "0"), 1);
		ASSERT_GT(fs.add(":tail:M:254:YZ::/i:"), 0);
		ASSERT_GT(fs.add(":older:M:16:Q::/i:"), 0);
		ASSERT_GT(fs.add(":newer:M:16:Q::/i:"), 0);

		struct {
			const char *path;
			// Pairs of an offset and the bytes placed there; the rest of the header stays zero.
			std::vector<std::pair<int, std::string>> bytes;
			const char *rule; // nullptr: none
			const char *why;
		} rows[] = {
			{"/x/run.py", {}, "py", "the extension after the last dot"},
			{"/a.py/b", {}, nullptr, "the extension is py/b"},
			{"/d.x/run.py", {}, "py", "the last dot, not the first"},
			{"/x/run.pyc", {}, nullptr, "the whole extension is compared"},
			{"/x/run.PY", {}, nullptr, "case counts"},
			{"/x/run", {}, nullptr, "no dot"},
			{"/x/run", {{2, "AB"}}, "magic", "magic at its offset"},
			{"/x/run", {{1, "AB"}}, nullptr, "magic elsewhere"},
			{"/x/run", {{2, "AC"}}, nullptr, "one byte differs"},
			{"/x/run", {{8, "\x4f\x01"}}, "masked", "the mask hides the low bits"},
			{"/x/run", {{8, "\x50\x01"}}, nullptr, "but not the high ones"},
			{"/x/run", {{0, "CDE"}}, nullptr, "a disabled rule"},
			{"/x/run", {{254, "YZ"}}, "tail", "the last two bytes of the header"},
			{"/x/run", {{16, "Q"}}, "newer", "of two that match, the later registered"},
			{"/x/run.py", {{2, "AB"}}, "magic", "the newer of an extension and a magic rule"},
		};
		for (auto &r : rows) {
			// Cleared for each row, so that bytes of an earlier row cannot match.
			struct ombri_binprm bprm = {};
			bprm.interp = bprm.filename = r.path;
			for (auto &b : r.bytes)
				memcpy(bprm.buf + b.first, b.second.data(), b.second.size());
			struct misc_exec_entry *e = misc_exec_match(&bprm);
			// Two null pointers compare equal here, which covers the rows where no rule may match.
			EXPECT_STREQ(e ? e->name : nullptr, r.rule) << r.why;
			// A match comes with a reference on the entry's dentry, dropped once the name has been
			// compared.
			if (e)
				dput(e->dentry);
		}
		// Shows that older could match all along: with newer disabled the search goes on to it.
		ASSERT_EQ(fs.write("newer", "0"), 1);
		struct ombri_binprm bprm = {};
		bprm.interp = bprm.filename = "/x/run";
		bprm.buf[16] = 'Q';
		struct misc_exec_entry *e = misc_exec_match(&bprm);
		ASSERT_NE(e, nullptr);
		EXPECT_STREQ(e->name, "older") << "the newer one disabled";
		dput(e->dentry);
	});
}

} // namespace
