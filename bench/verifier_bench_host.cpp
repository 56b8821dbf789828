// The peer's side of the verifier benchmark, in a file of its own because it calls the host
// C library: clang-14 compiling the corpus sources to BPF objects.
#include <cstdlib>
#include <string>

bool host_compile_bpf_corpus(const char *src_dir, const char *out_dir)
{
	static const char *const names[] = {"lookup", "loop", "stackbuf", "packet", "calls", "global", "object"};
	for (const char *n : names) {
		std::string cmd = std::string("clang-14 -target bpf -O2 -c ") + src_dir + "/" + n + ".c -o " + out_dir +
				  "/" + n + ".o";
		if (std::system(cmd.c_str()) != 0)
			return false;
	}
	return true;
}
