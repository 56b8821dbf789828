// The real peer of the ACL value format: for ten list texts, the acl package's setfacl
// writes a list on a file in /dev/shm, attr's getfattr reads its value in hexadecimal, and
// our decoder must give exactly the entries getfacl prints, and our encoder the same bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "vfs_fixture.h"

#include <ombri/posix_acl.h>
#include <ombri/posix_acl_xattr.h>
#include <ombri/user_namespace.h>

using namespace vfs_test;

namespace {

// Holds the ACL value codec against the system's own tools, in both directions. run executes the
// shell commands, hex_value turns getfattr's dump into bytes, and posix_acl_from_xattr decodes
// them into a list that getfacl_text prints for comparison with getfacl's output, cleaned by
// entries_only. The list is then encoded again and must give the bytes setfacl stored. The cases
// share one path named after the process id, removed at the end of each pass because it is a file
// for some cases and a directory for others.
std::string run(const std::string &cmd, int *status = nullptr)
{
	std::string out;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	if (!p)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	if (status)
		*status = st;
	return out;
}

// Returns an empty vector when the attribute is not in the output, which the caller's size check
// then reports. The offset of 3 skips "=0x"; digits are taken in pairs up to the first character
// that is not a lower-case hex digit, so "=0x0200" and a newline give the bytes 2 and 0.
std::vector<unsigned char> hex_value(const std::string &getfattr_out, const std::string &name)
{
	std::vector<unsigned char> bytes;
	size_t at = getfattr_out.find(name + "=0x");
	if (at == std::string::npos)
		return bytes;
	for (size_t i = at + name.size() + 3; i + 1 < getfattr_out.size() && std::string("0123456789abcdef").find(getfattr_out[i]) != std::string::npos; i += 2)
		bytes.push_back((unsigned char)std::stoul(getfattr_out.substr(i, 2), nullptr, 16));
	return bytes;
}

// Our list in getfacl's numeric form, one entry a line.
std::string getfacl_text(const struct posix_acl *acl)
{
	std::string s;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry &e = acl->a_entries[i];
		switch (e.e_tag) {
		case ACL_USER_OBJ:
			s += "user::";
			break;
		case ACL_USER:
			s += "user:" + std::to_string(__kuid_val(e.e_uid)) + ":";
			break;
		case ACL_GROUP_OBJ:
			s += "group::";
			break;
		case ACL_GROUP:
			s += "group:" + std::to_string(__kgid_val(e.e_gid)) + ":";
			break;
		case ACL_MASK:
			s += "mask::";
			break;
		case ACL_OTHER:
			s += "other::";
			break;
		// An unknown tag gets a text meant to match no line of getfacl, so the comparison shows
		// it.
		default:
			s += "?::";
		}
		s += (e.e_perm & ACL_READ) ? 'r' : '-';
		s += (e.e_perm & ACL_WRITE) ? 'w' : '-';
		s += (e.e_perm & ACL_EXECUTE) ? 'x' : '-';
		s += "\n";
	}
	return s;
}

// getfacl's output without blank lines.
std::string entries_only(const std::string &out)
{
	std::string s;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t nl = out.find('\n', pos);
		std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		if (!line.empty())
			s += line + "\n";
		if (nl == std::string::npos)
			break;
		pos = nl + 1;
	}
	return s;
}

struct peer_case {
	const char *text;
	bool is_default; // a directory's default list
};

// 4294967294 is the largest usable id, as the next value stands for no id. The row with users
// 1002, 1000 and 1001 sets no order of its own: the expected order is whatever getfacl prints.
const peer_case cases[] = {
	{"u::rw-,u:1000:rwx,g::r--,m::rwx,o::r--", false},
	{"u::rwx,g::r-x,g:50:rwx,m::r-x,o::---", false},
	{"u::rw-,u:0:r--,u:65534:rw-,g::---,m::rw-,o::---", false},
	{"u::r--,g::r--,m::---,o::r--", false},
	{"u::rwx,u:1:--x,u:2:-w-,u:3:r--,g::rwx,g:4:r-x,g:5:-wx,m::rwx,o::rwx", false},
	{"u::rw-,u:4294967294:rwx,g::r--,m::r--,o::r--", false},
	{"u::---,g::---,g:100:rwx,m::rwx,o::---", false},
	{"u::rwx,u:1002:rwx,u:1000:rwx,u:1001:rwx,g::rwx,m::---,o::---", false},
	{"u::rwx,g::r-x,o::r-x", true},
	{"u::rwx,u:1000:rwx,g::r-x,g:7:-w-,m::rwx,o::---", true},
};

TEST(PosixAclPeer, SetfaclValuesDecodeToGetfaclEntries)
{
	ASSERT_EQ(access("/usr/bin/setfacl", X_OK), 0) << "tools/install-deps installs acl";
	ASSERT_EQ(access("/usr/bin/getfattr", X_OK), 0) << "tools/install-deps installs attr";
	run_in_task([] {
		const std::string path = "/dev/shm/ombri-acl-peer-" + std::to_string(getpid());
		for (const peer_case &c : cases) {
			int st = 0;
			if (c.is_default)
				run("mkdir -p " + path, &st);
			else
				run("rm -rf " + path + " && touch " + path, &st);
			ASSERT_EQ(st, 0);
			std::string out = run(std::string("setfacl ") + (c.is_default ? "-d " : "") + "--set '" + c.text +
						      "' " + path,
					      &st);
			ASSERT_EQ(st, 0) << c.text << ": " << out;
			const std::string name = c.is_default ? "system.posix_acl_default" : "system.posix_acl_access";
			std::vector<unsigned char> value = hex_value(run("getfattr -e hex -n " + name + " " + path), name);
			ASSERT_GE(value.size(), 4u) << c.text;
			// -n keeps ids numeric and -c drops the header. -E drops the "#effective" remarks that
			// getfacl adds where the mask cuts an entry, which getfacl_text does not produce.
			std::string printed =
				entries_only(run(std::string("getfacl -p -n -c -E ") + (c.is_default ? "-d " : "-a ") + path));

			struct posix_acl *acl = posix_acl_from_xattr(&init_user_ns, value.data(), value.size());
			ASSERT_FALSE(IS_ERR_OR_NULL(acl)) << c.text;
			EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), 0) << c.text;
			EXPECT_EQ(getfacl_text(acl), printed) << c.text;
			// The buffer is one byte larger than needed, so the call must return the encoded size
			// and not the size of the buffer.
			std::vector<unsigned char> ours(value.size() + 1, 0xAA);
			EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, ours.data(), ours.size()), (int)value.size());
			ours.resize(value.size());
			EXPECT_EQ(ours, value) << c.text;
			posix_acl_release(acl);
			run("rm -rf " + path);
		}
	});
}

} // namespace
