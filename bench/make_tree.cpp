// Makes a local tree for the benchmarks: `files` files spread evenly over
// `dirs` folders, which sit in parent folders of at most 100 each:
//   ROOT/g00/d0000/f000000.dat ...
// File sizes vary from 1 to 1500 bytes. The tree is built under ROOT.partial
// and renamed to ROOT at the end, so an interrupted run never leaves a tree
// that looks complete.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_make_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + path);
}

std::string numbered(const char* prefix, long n, int width) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%0*ld", prefix, width, n);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_make_tree ROOT FILES DIRS\n");
        return 2;
    }
    const std::string root = argv[1];
    const long files = std::atol(argv[2]);
    const long dirs = std::atol(argv[3]);
    if (files < 0 || dirs <= 0) {
        std::fprintf(stderr, "bench_make_tree: FILES must be >= 0 and DIRS > 0\n");
        return 2;
    }
    const std::string partial = root + ".partial";
    if (std::system(("rm -rf '" + partial + "'").c_str()) != 0) fail("rm " + partial);
    makeDir(partial);

    std::string content(1500, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    content.back() = '\n';

    long made = 0;
    for (long d = 0; d < dirs; ++d) {
        const std::string group = partial + "/" + numbered("g", d / 100, 2);
        if (d % 100 == 0) makeDir(group);
        const std::string dir = group + "/" + numbered("d", d, 4);
        makeDir(dir);
        // Files of this folder: an even share, the first folders take the rest.
        const long count = files / dirs + (d < files % dirs ? 1 : 0);
        for (long f = 0; f < count; ++f, ++made) {
            const std::string path = dir + "/" + numbered("f", made, 6) + ".dat";
            const size_t size = 1 + static_cast<size_t>(made * 37 % 1500);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) fail("create " + path);
            if (::write(fd, content.data(), size) != static_cast<ssize_t>(size)) fail("write " + path);
            ::close(fd);
        }
    }
    if (std::system(("rm -rf '" + root + "'").c_str()) != 0) fail("rm " + root);
    if (::rename(partial.c_str(), root.c_str()) != 0) fail("rename to " + root);
    std::printf("made %ld files in %ld folders under %s\n", made, dirs, root.c_str());
    return 0;
}
