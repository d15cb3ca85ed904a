// Writing a file whole or not at all.
#ifndef QUORLIN_PLOT_OUTPUT_H
#define QUORLIN_PLOT_OUTPUT_H

#include <cstdio>
#include <stdexcept>
#include <string>

namespace quorlin::plot {

/// A file that cannot be written; what() names it and gives the reason.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A new file under a temporary name in the folder of `path`, which takes the
/// place of `path` on commit(). Until then nothing is at `path` that was not
/// there before, and the destructor removes the temporary file, so an error
/// never leaves a partial file behind.
class AtomicFile {
public:
    /// Creates the temporary file; throws OutputError when it cannot.
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    /// The stream to write to; owned by this object.
    std::FILE* stream() const noexcept { return stream_; }

    /// Flushes and closes the stream, gives the file the usual permissions
    /// (0666 less the umask) and renames it to `path`. Throws OutputError when
    /// any of it fails, and the temporary file is removed.
    void commit();

    /// Throws OutputError about `path` with the given reason.
    [[noreturn]] void fail(const std::string& reason) const;

private:
    std::string path_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
};

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_OUTPUT_H
