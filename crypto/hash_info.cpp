// The crypto API names of the kernel's hash algorithm numbers.
#include <ombri/crypto/hash_info.h>
#include <ombri/export.h>

// In the order of enum hash_algo.
const char *const hash_algo_name[HASH_ALGO__LAST] = {
	"md4",
	"md5",
	"sha1",
	"rmd160",
	"sha256",
	"sha384",
	"sha512",
	"sha224",
	"rmd128",
	"rmd256",
	"rmd320",
	"wp256",
	"wp384",
	"wp512",
	"tgr128",
	"tgr160",
	"tgr192",
	"sm3",
	"streebog256",
	"streebog512",
};
EXPORT_SYMBOL_GPL(hash_algo_name);
