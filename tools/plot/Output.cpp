/*
 * Writes to a temporary file beside the target and renames it over the target in commit(), so the
 * target is replaced in one step. Whether stream_ is set tells who cleans up: while it is, the
 * destructor closes and removes the temporary file; once commit() has taken it, commit() does so
 * itself on failure.
 */
#include "Output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace quorlin::plot {

namespace {

std::string describe(int error) { return std::strerror(error); }

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    const auto slash = path_.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A hidden name beside the target, so that the rename stays in one file
    // system and cannot fail half way.
    temporary_ = folder + "." + base + ".XXXXXX";
    // mkstemp overwrites the X's in place, so it needs a writable, terminated copy; the name it
    // chose is copied back below.
    std::vector<char> name(temporary_.begin(), temporary_.end());
    name.push_back('\0');
    const int descriptor = mkstemp(name.data());
    if (descriptor < 0) {
        fail(describe(errno));
    }
    temporary_ = name.data();
    stream_ = fdopen(descriptor, "wb");
    if (stream_ == nullptr) {
        // Saved first, because close and remove may change errno.
        const int error = errno;
        close(descriptor);
        std::remove(temporary_.c_str());
        fail(describe(error));
    }
}

AtomicFile::~AtomicFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        std::remove(temporary_.c_str());
    }
}

void AtomicFile::commit() {
    std::FILE* stream = std::exchange(stream_, nullptr);
    const bool written = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    int error = errno;
    // The mask can be read only by setting it, so it is put back at once. mkstemp creates the file
    // for its owner alone; a mask of 022 turns that into 0644.
    const mode_t mask = umask(0);
    umask(mask);
    const bool permitted = fchmod(fileno(stream), 0666 & ~mask) == 0;
    if (written && !permitted) {
        error = errno;
    }
    const bool closed = std::fclose(stream) == 0;
    // Keeps the error of the first step that failed.
    if (written && permitted && !closed) {
        error = errno;
    }
    if (!written || !permitted || !closed) {
        std::remove(temporary_.c_str());
        fail(describe(error));
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = errno;
        std::remove(temporary_.c_str());
        fail(describe(error));
    }
}

void AtomicFile::fail(const std::string& reason) const {
    throw OutputError("cannot write '" + path_ + "': " + reason);
}

}  // namespace quorlin::plot
