// The command's output files: written in full under a temporary name, then renamed into place.
#include "cli/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace brovatil::cli {
namespace {

namespace fs = std::filesystem;

std::string systemError(int error) { return std::strerror(error); }

// ---- temporary files and their removal on a signal ---------------------------------------------

constexpr int cleanupSlots = 16;
constexpr size_t cleanupPathLength = 4096;
char cleanupPaths[cleanupSlots][cleanupPathLength];
std::atomic<bool> cleanupUsed[cleanupSlots];

int registerCleanup(const std::string& path) {
    if (path.size() >= cleanupPathLength) return -1;
    for (int slot = 0; slot < cleanupSlots; ++slot) {
        if (!cleanupUsed[slot].load()) {
            std::memcpy(cleanupPaths[slot], path.c_str(), path.size() + 1);
            cleanupUsed[slot].store(true);
            return slot;
        }
    }
    return -1;
}

void unregisterCleanup(int slot) {
    if (slot >= 0) cleanupUsed[slot].store(false);
}

extern "C" void removeTemporariesAndExit(int signalNumber) {
    for (int slot = 0; slot < cleanupSlots; ++slot) {
        if (cleanupUsed[slot].load()) unlink(cleanupPaths[slot]);
    }
    // Die of the same signal, so the parent sees why: it is blocked until the handler returns.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// The file that writing to `path` would write: `path` itself unless it is a symbolic link, else
// the end of its chain of links (which need not exist yet).
std::string followLinks(const std::string& path) {
    fs::path current(path);
    for (int hops = 0;; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) return current.string();
        if (hops == 40) throw FileError(path + ": cannot write: " + systemError(ELOOP));
        const fs::path next = fs::read_symlink(current, error);
        if (error) throw FileError(path + ": cannot write: " + error.message());
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}

fs::path directoryOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

}  // namespace

PendingFile::PendingFile(std::string path) : path_(std::move(path)), target_(followLinks(path_)) {
    if (!codeFileKindOfPath(path_)) {
        throw FileError(path_ + ": unknown file type; expected a name ending in .npy or .csv, or for codes .hex, .mem, "
                                ".bin, .coe, .mif, .c or .h");
    }
    std::error_code error;
    if (fs::is_directory(target_, error)) throw FileError(path_ + ": is a directory; expected a file name");
    // Replacing a file goes by the rights on its directory; writing it, which is what the user asked
    // for, by the rights on the file.
    struct stat existing {};
    const bool replaces = stat(target_.c_str(), &existing) == 0;
    if (replaces && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        throw FileError(path_ + ": cannot write: " + systemError(errno));
    }
    const fs::path directory = directoryOf(target_);
    // A short name, so that any name the file system takes for the output can have a temporary file.
    static int serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".brovatil.";
        name += std::to_string(getpid());
        name += '.';
        name += std::to_string(serial++);
        name += ".tmp";
        temporaryPath_ = (directory / name).string();
        // Mode 0666 under the umask: a new output gets the permissions of a plain new file.
        descriptor_ = open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ >= 0 || errno != EEXIST) break;
    }
    if (descriptor_ < 0) throw FileError(path_ + ": cannot create output file: " + systemError(errno));
    cleanupSlot_ = registerCleanup(temporaryPath_);
    if (replaces) {
        // As the file was: its permissions and, where we may set them, its owner and group.
        const int failed = fchmod(descriptor_, existing.st_mode & 0777);
        if (failed != 0) {
            const int reason = errno;
            discard();
            throw FileError(path_ + ": cannot keep the file's permissions: " + systemError(reason));
        }
        // Fails, harmlessly, unless we may give the file that owner and group (root may).
        const int ownerKept = fchown(descriptor_, existing.st_uid, existing.st_gid);
        static_cast<void>(ownerKept);
    }
}

PendingFile::~PendingFile() {
    if (!committed_) discard();
}

void PendingFile::discard() noexcept {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    if (!temporaryPath_.empty()) unlink(temporaryPath_.c_str());
    unregisterCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
}

void PendingFile::failWrite(int error) const { throw FileError(path_ + ": cannot write: " + systemError(error)); }

void PendingFile::write(std::string_view content) {
    if (descriptor_ < 0) throw FileError(path_ + ": output file is already closed");
    if (ftruncate(descriptor_, 0) != 0) failWrite(errno);
    writeAt(0, content);
}

void PendingFile::writeAt(uint64_t offset, std::string_view content) {
    if (descriptor_ < 0) throw FileError(path_ + ": output file is already closed");
    while (!content.empty()) {
        const ssize_t written = pwrite(descriptor_, content.data(), content.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            failWrite(errno);
        }
        content.remove_prefix(static_cast<size_t>(written));
        offset += static_cast<uint64_t>(written);
    }
}

void PendingFile::write(const NumericArray& array) {
    write(format() == FileFormat::npy ? formatNpy(array) : formatCsv(array));
}

void PendingFile::commit() {
    if (descriptor_ < 0) throw FileError(path_ + ": output file is already closed");
    if (fsync(descriptor_) != 0) failWrite(errno);
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0) failWrite(errno);
    if (std::rename(temporaryPath_.c_str(), target_.c_str()) != 0) failWrite(errno);
    committed_ = true;
    unregisterCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
    // The rename lasts only once the directory is on the disk too. Some file systems cannot flush
    // a directory (EINVAL); the file itself is then all we can make sure of.
    const int directory = open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) failWrite(errno);
    const int flushed = fsync(directory);
    const int reason = errno;
    close(directory);
    if (flushed != 0 && reason != EINVAL) failWrite(reason);
}

void writeArray(const std::string& path, const NumericArray& array) {
    PendingFile file(path);
    file.write(array);
    file.commit();
}

// ---- arrays written a block of columns at a time -------------------------------------------------

namespace {

// The widest text appendCsvField writes: a sign, 17 digits, a point and a 3-digit exponent for
// each part, the imaginary part's own sign and its 'j'.
constexpr size_t realFieldWidth = 24;
constexpr size_t complexFieldWidth = 2 * realFieldWidth + 1;

}  // namespace

ColumnStreamWriter::ColumnStreamWriter(PendingFile& file, int64_t rows, int64_t columns, bool complex)
    : file_(file), rows_(rows), columns_(columns), complex_(complex) {
    if (file_.format() == FileFormat::npy) {
        const std::string header = formatNpyHeader({rows, columns}, complex, true);
        file_.write(header);
        dataStart_ = header.size();
    } else {
        fieldWidth_ = complex ? complexFieldWidth : realFieldWidth;
        file_.write(std::string_view());
    }
}

void ColumnStreamWriter::append(const NumericArray& block) {
    if (block.rows != rows_ || written_ + block.columns > columns_ || (block.complex && !complex_)) {
        throw std::logic_error(file_.path() + ": a block that does not fit the array being written");
    }
    NumericArray widened;
    const NumericArray* values = &block;
    if (complex_ && !block.complex) {
        widened = block;
        widened.complex = true;
        widened.imag.assign(widened.real.size(), 0.0);
        values = &widened;
    }
    const auto rows = static_cast<uint64_t>(rows_);
    const auto first = static_cast<uint64_t>(written_);
    if (file_.format() == FileFormat::npy) {
        const size_t itemSize = complex_ ? 16 : 8;
        std::string data;
        data.reserve(values->real.size() * itemSize);
        for (size_t i = 0; i < values->real.size(); ++i) {
            const auto re = std::bit_cast<uint64_t>(values->real[i]);
            for (int b = 0; b < 8; ++b) data.push_back(static_cast<char>((re >> (8 * b)) & 0xff));
            if (!complex_) continue;
            const auto im = std::bit_cast<uint64_t>(values->imag[i]);
            for (int b = 0; b < 8; ++b) data.push_back(static_cast<char>((im >> (8 * b)) & 0xff));
        }
        file_.writeAt(dataStart_ + first * rows * itemSize, data);
    } else {
        // Line r holds columns_ fields of fieldWidth_ characters, each followed by ',' or the newline.
        const uint64_t cell = fieldWidth_ + 1;
        const uint64_t line = static_cast<uint64_t>(columns_) * cell;
        std::string part, field;
        for (uint64_t r = 0; r < rows; ++r) {
            part.clear();
            for (int64_t c = 0; c < block.columns; ++c) {
                field.clear();
                appendCsvField(field, *values, static_cast<size_t>(static_cast<uint64_t>(c) * rows + r));
                part.append(fieldWidth_ - field.size(), ' ');
                part += field;
                part += written_ + c + 1 == columns_ ? '\n' : ',';
            }
            file_.writeAt(r * line + first * cell, part);
        }
    }
    written_ += block.columns;
}

void installInterruptCleanup() {
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndExit;
    sigemptyset(&action.sa_mask);
    // Every signal whose default action ends the process (the real-time ones included); the
    // faults too, so that even a crash leaves no temporary file.
    for (const int ending : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                             SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                             SIGSYS}) {
        sigaction(ending, &action, nullptr);
    }
    for (int realTime = SIGRTMIN; realTime <= SIGRTMAX; ++realTime) sigaction(realTime, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace brovatil::cli
