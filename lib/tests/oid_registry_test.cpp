// The OID registry: lookups of encoded identifiers and the dotted form, with every entry
// checked against OpenSSL's encoder of the same dotted text.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <string>
#include <vector>

#include <ombri/errno.h>
#include <ombri/oid_registry.h>
#include <ombri/string.h>

using bytes = std::vector<unsigned char>;

TEST(OidRegistry, LooksUpEncodedIdentifiers)
{
	// The lookup takes the content octets alone, without the DER tag and length. OID__NR, one past
	// the last entry, stands for not found.
	struct {
		bytes encoded;
		enum OID want;
	} cases[] = {
		{ { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01 }, OID_rsaEncryption },
		{ { 0x55, 0x04, 0x03 }, OID_commonName },
		{ { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b }, OID_sha256WithRSAEncryption },
		{ { 0x2b, 0x0e, 0x03, 0x02, 0x1a }, OID_sha1 },
		{ { 0x55, 0x1d, 0x25 }, OID_extKeyUsage },
		// One octet more or less, or another last octet, is someone else.
		{ { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01 }, OID__NR },
		{ { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x01 }, OID__NR },
		{ { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0f }, OID__NR },
		{ { 0x55, 0x04, 0x05 }, OID__NR },
		{ {}, OID__NR },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, look_up_OID(c.encoded.data(), c.encoded.size()));
}

TEST(OidRegistry, EveryEntryAgreesWithOpenssl)
{
	// The identifiers the registry is known by.
	struct {
		enum OID oid;
		const char *dotted;
	} telling[] = {
		{ OID_id_dsa_with_sha1, "1.2.840.10040.4.3" },
		{ OID_rsaEncryption, "1.2.840.113549.1.1.1" },
		{ OID_sha256WithRSAEncryption, "1.2.840.113549.1.1.11" },
		{ OID_smimeAuthenticatedAttrs, "1.2.840.113549.1.9.16.2.11" },
		{ OID_msIndirectData, "1.3.6.1.4.1.311.2.1.4" },
		{ OID_sha1, "1.3.14.3.2.26" },
		{ OID_sha256, "2.16.840.1.101.3.4.2.1" },
		{ OID_commonName, "2.5.4.3" },
		{ OID_extKeyUsage, "2.5.29.37" },
		{ OID_gostTC26Sign512C, "1.2.643.7.1.2.1.2.3" },
	};
	char buf[64];
	for (const auto &t : telling) {
		ASSERT_GT(sprint_OID(t.oid, buf, sizeof(buf)), 0);
		EXPECT_STREQ(t.dotted, buf);
	}

	// Each entry printed, encoded again by OpenSSL, and looked up gives itself back.
	size_t total = 0;
	// Walks the enum as a dense range from 0, so a new entry is covered without changing this
	// loop.
	for (int i = 0; i < OID__NR; i++) {
		int n = sprint_OID((enum OID)i, buf, sizeof(buf));
		ASSERT_EQ((int)strlen(buf), n);
		// The 1 restricts OpenSSL to the numeric form, so its own table of names plays no part.
		ASN1_OBJECT *obj = OBJ_txt2obj(buf, 1);
		ASSERT_TRUE(obj) << buf;
		// i2d_ASN1_OBJECT moves p past what it wrote, so the start has to be kept in der.
		unsigned char der[64], *p = der;
		int len = i2d_ASN1_OBJECT(obj, &p);
		ASN1_OBJECT_free(obj);
		ASSERT_GT(len, 2);
		// Skips the tag octet and the length octet; a single length octet is enough for contents
		// below 128 octets.
		EXPECT_EQ((enum OID)i, look_up_OID(der + 2, len - 2)) << buf;
		total += len - 2;
	}
	// The sum of all encoded lengths. It has to be updated when entries are added or removed.
	EXPECT_EQ(513u, total);
}

TEST(OidRegistry, DottedForm)
{
	// The first octet holds two numbers: 0x2a is 42 = 1 * 40 + 2. Later numbers use seven bits per
	// octet, with the top bit set on all but the last: 0x86 0x48 is 6 * 128 + 72 = 840. An
	// encoding that ends on a set top bit is incomplete and prints as bad. "1.2.840" has seven
	// characters, so it needs a buffer of 8.
	struct {
		bytes encoded;
		size_t bufsize;
		int want;
		const char *text;
	} cases[] = {
		{ { 0x2a, 0x86, 0x48 }, 64, 7, "1.2.840" },
		{ { 0x2a, 0x86, 0x48 }, 8, 7, "1.2.840" }, // just fits
		{ { 0x2a, 0x86, 0x48 }, 7, -ENOBUFS, nullptr },
		{ { 0x2a, 0x86, 0x48 }, 4, -ENOBUFS, nullptr },
		{ { 0x2a, 0x86, 0x48 }, 3, -ENOBUFS, nullptr },
		{ { 0x2a, 0x86 }, 64, -EBADMSG, "1.2(bad)" },
		{ {}, 64, -EBADMSG, "(bad)" },
		{ { 0x55, 0x1d, 0x25 }, 64, 9, "2.5.29.37" },
		{ { 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01 }, 64, 22, "2.16.840.1.101.3.4.2.1" },
		{ { 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02 }, 64, 17, "1.3.6.1.4.1.311.2" },
		{ { 0x2a, 0xff, 0xff, 0xff, 0x7f }, 64, 13, "1.2.268435455" },
	};
	for (const auto &c : cases) {
		char buf[64];
		// The fill contains no zero byte, so a terminator found afterwards must have been written
		// by sprint_oid, even when it returned an error.
		memset(buf, 'x', sizeof(buf));
		int ret = sprint_oid(c.encoded.data(), c.encoded.size(), buf, c.bufsize);
		EXPECT_EQ(c.want, ret) << c.bufsize;
		if (c.text)
			EXPECT_STREQ(c.text, buf);
		EXPECT_NE(nullptr, memchr(buf, 0, c.bufsize)) << "always terminated";
	}
}
