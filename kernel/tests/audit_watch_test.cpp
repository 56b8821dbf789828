// Rules that name files by path, over a tmpfs mounted for each test and driven through the
// system calls inside an audit context: a watch set before its file exists, following the
// file's creation and deletion; the records of the call that removes a watched name; the
// rules a removed directory takes with it; duplicates sharing a watch; a program's mark
// following its name through renames and leaving with its directory.
#include "audit_fs_fixture.h"

using namespace audit_fs;

TEST(AuditWatch, WatchBeforeTheFileExistsFollowsItsCreationAndDeletion)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_follow");
		fs.mkdir("a");
		const std::string path = fs.full("a/b");
		RuleReq r = watch_rule(path, "w");
		// The rule is accepted although a/b does not exist yet; only its directory has to be
		// there. An identical second add is refused with -EEXIST.
		ASSERT_EQ(add(r), 0);
		auto rules = listed();
		ASSERT_EQ(rules.size(), 1u);
		EXPECT_EQ(rules[0], r.bytes_) << "listed back as sent";
		EXPECT_EQ(add(r), -EEXIST);

		EXPECT_TRUE(fs.open_call("a/b", -ENOENT).empty()) << "no file: nothing to match";
		fs.touch("a/b");
		// A sibling in the same directory, so the later empty result shows that the rule matches
		// one name and not whatever its directory holds.
		fs.touch("a/other");
		auto recs = fs.open_call("a/b", 0);
		ASSERT_FALSE(recs.empty()) << "the watch took the new file's inode";
		EXPECT_EQ(recs[0].type, AUDIT_SYSCALL);
		EXPECT_NE(recs[0].body.find("syscall=56 success=yes exit=0 "), std::string::npos) << recs[0].body;
		EXPECT_NE(recs[0].body.find(" key=\"w\""), std::string::npos) << recs[0].body;
		auto paths = of_type(recs, AUDIT_PATH);
		ASSERT_EQ(paths.size(), 1u);
		std::string want = "item=0 name=\"" + path + "\" inode=" + std::to_string(fs.ino("a/b"));
		// rfind with position 0 can match only at the start, so this is a prefix test; the fields
		// after the inode are checked separately.
		EXPECT_EQ(paths[0].body.rfind(want, 0), 0u) << paths[0].body;
		EXPECT_NE(paths[0].body.find(" mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL"), std::string::npos)
			<< paths[0].body;
		EXPECT_TRUE(fs.open_call("a/other", 0).empty()) << "another name of the directory";

		// The call that deletes the name is still recorded, with the directory and the name.
		recs = fs.call(kUnlinkat, 0, [&] { return sys_unlinkat(AT_FDCWD, fs.p("a/b"), 0); });
		ASSERT_FALSE(recs.empty());
		EXPECT_NE(recs[0].body.find("syscall=35 success=yes"), std::string::npos) << recs[0].body;
		paths = of_type(recs, AUDIT_PATH);
		// Opening gave one path record; removing a name gives two, the directory as item 0 and the
		// removed entry as item 1.
		ASSERT_EQ(paths.size(), 2u);
		EXPECT_EQ(paths[0].body.rfind("item=0 name=\"" + fs.full("a/") + "\" inode=" + std::to_string(fs.ino("a")), 0),
			  0u)
			<< paths[0].body;
		EXPECT_NE(paths[0].body.find(" nametype=PARENT"), std::string::npos) << paths[0].body;
		// The directory's inode can still be looked up after the call, but the file's name is
		// gone, so this prefix stops at "inode=" and leaves the number unchecked.
		EXPECT_EQ(paths[1].body.rfind("item=1 name=\"" + path + "\" inode=", 0), 0u) << paths[1].body;
		EXPECT_NE(paths[1].body.find(" nametype=DELETE"), std::string::npos) << paths[1].body;

		// Gone: a file made under another name and renamed there is matched again.
		EXPECT_TRUE(fs.open_call("a/b", -ENOENT).empty());
		fs.touch("a/c");
		// Unmatched under its own name first, so the match after the rename can only come from the
		// name it was moved to.
		EXPECT_TRUE(fs.open_call("a/c", 0).empty());
		ASSERT_EQ(fs.rename("a/c", "a/b"), 0);
		EXPECT_FALSE(fs.open_call("a/b", 0).empty()) << "moved in under the watched name";
		// A rename keeps the inode. Were the rule still holding the inode it took under a/b,
		// opening a/d would leave records.
		ASSERT_EQ(fs.rename("a/b", "a/d"), 0);
		EXPECT_TRUE(fs.open_call("a/d", 0).empty()) << "moved away: the watch lets it go";

		ASSERT_EQ(listed().size(), 1u) << "updates keep one rule";
		EXPECT_EQ(del(r), 0);
		EXPECT_EQ(del(r), -ENOENT);
	});
}

TEST(AuditWatch, RemovedDirectoryTakesItsRulesWithRecords)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_rmdir");
		fs.mkdir("d");
		fs.touch("d/x");
		// d/y is never created: its rule waits on the directory alone and must still go when the
		// directory does.
		RuleReq r1 = watch_rule(fs.full("d/x"), "k1"), r2 = watch_rule(fs.full("d/x"), "k2"),
			r3 = watch_rule(fs.full("d/y"), "k3");
		ASSERT_EQ(add(r1), 0);
		ASSERT_EQ(add(r2), 0);
		ASSERT_EQ(add(r3), 0);
		// Two rules on one path share its watch: both match, the first listed decides.
		auto recs = fs.open_call("d/x", 0);
		ASSERT_FALSE(recs.empty());
		EXPECT_NE(recs[0].body.find(" key=\"k1\""), std::string::npos) << recs[0].body;
		ASSERT_EQ(del(r1), 0);
		recs = fs.open_call("d/x", 0);
		ASSERT_FALSE(recs.empty()) << "the other rule keeps the watch";
		EXPECT_NE(recs[0].body.find(" key=\"k2\""), std::string::npos) << recs[0].body;
		// Put back so that three rules, two on d/x and one on d/y, are present when the directory
		// is removed.
		ASSERT_EQ(add(r1), 0);

		// The directory must be empty before AT_REMOVEDIR can succeed. Losing the file does not
		// remove its rules: both d/x rules are still reported by the rmdir below.
		ASSERT_EQ(sys_unlinkat(AT_FDCWD, fs.p("d/x"), 0), 0);
		// Discards the records made so far, so that the count of three below belongs to the rmdir
		// alone.
		drain();
		ASSERT_EQ(sys_unlinkat(AT_FDCWD, fs.p("d"), AT_REMOVEDIR), 0);
		auto changes = of_type(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 3u);
		for (int i = 0; i < 3; i++) {
			std::string name = i < 2 ? "d/x" : "d/y";
			// i = 0 and 1 give d/x with k1 and k2, i = 2 gives d/y with k3. 4294967295 is -1 as an
			// unsigned 32-bit number, audit's value for a login uid or session that was never set.
			std::string want = "auid=4294967295 ses=4294967295 op=remove_rule path=\"" + fs.full(name) + "\" key=\"k" +
					   std::to_string(i + 1) + "\" list=4 res=1";
			// Counting equal bodies leaves the order of the records open; three records and three
			// different texts, each seen once, leave no room for a stray or repeated one.
			int seen = 0;
			for (auto &c : changes)
				seen += c.body == want;
			EXPECT_EQ(seen, 1) << want;
		}
		EXPECT_TRUE(listed().empty());
		EXPECT_EQ(audit_n_rules, 0);
		EXPECT_EQ(del(r1), -ENOENT);
	});
}

// Each row is a rule request with the error its add must return. -EINVAL marks a rule whose form
// is wrong, -ENOENT a well-formed one whose path cannot be resolved. A missing a/b is not itself
// an error for a watch, but a tree rule needs the named directory itself to exist.
TEST(AuditWatch, PathRulesRefusedWhereTheyCannotBe)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_refuse");
		fs.mkdir("a");
		struct {
			const char *what;
			RuleReq req;
			int want;
		} cases[] = {
			{"relative", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, "a/b"), -EINVAL},
			{"trailing slash", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/")), -EINVAL},
			{"task list", RuleReq(AUDIT_FILTER_TASK).str(AUDIT_WATCH, fs.full("a/b")), -EINVAL},
			{"not equal", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/b"), AUDIT_NOT_EQUAL), -EINVAL},
			{"two watches", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/b")).str(AUDIT_WATCH, fs.full("a/c")),
			 -EINVAL},
			{"inode after watch", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/b")).field(AUDIT_INODE, AUDIT_EQUAL, 5),
			 -EINVAL},
			{"no directory", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("none/b")), -ENOENT},
			{"program relative", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_EXE, "bin/x"), -EINVAL},
			{"two programs", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_EXE, fs.full("a/x")).str(AUDIT_EXE, fs.full("a/y")),
			 -EINVAL},
			{"program without directory", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_EXE, fs.full("none/x")), -ENOENT},
			{"tree on the task list", RuleReq(AUDIT_FILTER_TASK).str(AUDIT_DIR, fs.full("a")), -EINVAL},
			{"relative tree", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_DIR, "a"), -EINVAL},
			{"tree without its directory", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_DIR, fs.full("none")), -ENOENT},
			{"two trees", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_DIR, fs.full("a")).str(AUDIT_DIR, fs.full("a")),
			 -EINVAL},
			{"watch and tree", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/b")).str(AUDIT_DIR, fs.full("a")),
			 -EINVAL},
			{"tree not equal", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_DIR, fs.full("a"), AUDIT_NOT_EQUAL), -EINVAL},
		};
		for (auto &c : cases)
			EXPECT_EQ(add(c.req), c.want) << c.what;
		// A refused request must leave nothing behind, even when an earlier field of it was
		// acceptable, as in the rows with two watches or two trees.
		EXPECT_TRUE(listed().empty());
	});
}

TEST(AuditWatch, ProgramMarkFollowsItsNameAndLeavesWithItsDirectory)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_exe");
		fs.mkdir("bin");
		fs.touch("bin/prog");
		const std::string prog = fs.full("bin/prog");
		RuleReq r(AUDIT_FILTER_EXIT);
		r.syscall(kOpenat).str(AUDIT_EXE, prog).str(AUDIT_FILTERKEY, "x");
		ASSERT_EQ(add(r), 0);
		auto rules = listed();
		ASSERT_EQ(rules.size(), 1u);
		EXPECT_EQ(rules[0], r.bytes_) << "listed back as sent";

		// The listing above showed a single rule, so the first entry of the exit list is the one
		// just added.
		struct audit_entry *e = list_first_entry(&audit_filter_list[AUDIT_FILTER_EXIT], struct audit_entry, list);
		// Borrowed from the live rule: m may be used only until the directory move below removes
		// that rule.
		const struct audit_fsnotify_mark *m = e->rule.exe;
		ASSERT_NE(m, nullptr);
		dev_t dev;
		{
			struct path path;
			ASSERT_EQ(kern_path(prog.c_str(), 0, &path), 0);
			// Read before path_put, which drops the reference that keeps the dentry and its
			// superblock in place.
			dev = path.dentry->d_sb->s_dev;
			path_put(&path);
		}
		// Taken while the name still leads to the file; after the rename this number serves to
		// show that the mark has let the old inode go.
		unsigned long first = fs.ino("bin/prog");
		EXPECT_TRUE(audit_exe_mark_matches(m, first, dev));
		// The inode number alone is not enough, since another filesystem can use the same one; the
		// device must agree too.
		EXPECT_FALSE(audit_exe_mark_matches(m, first, dev + 1));

		// The program's file renamed away: the name is empty; another file renamed to it.
		ASSERT_EQ(fs.rename("bin/prog", "bin/prog.old"), 0);
		EXPECT_FALSE(audit_exe_mark_matches(m, first, dev));
		fs.touch("bin/next");
		// Read under the temporary name: the rename carries the inode along, so the mark must end
		// up with this number.
		unsigned long next = fs.ino("bin/next");
		ASSERT_EQ(fs.rename("bin/next", "bin/prog"), 0);
		EXPECT_TRUE(audit_exe_mark_matches(m, next, dev));
		// A task without a program never matches.
		EXPECT_FALSE(audit_task_exe_matches(current, m));

		// The directory moved away: the rule goes, with its record.
		drain();
		// The program keeps its inode inside bin2, but the rule's path no longer leads to it. The
		// record says autoremove_rule, where the watch rules of a removed directory say
		// remove_rule.
		ASSERT_EQ(fs.rename("bin", "bin2"), 0);
		auto changes = of_type(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_EQ(changes[0].body,
			  "auid=4294967295 ses=4294967295 op=autoremove_rule path=\"" + prog + "\" key=\"x\" list=4 res=1");
		EXPECT_TRUE(listed().empty());
		EXPECT_EQ(del(r), -ENOENT) << "a deletion request after it: no such rule";
	});
}
