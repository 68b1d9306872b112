// Tests of the command's output files: atomic replacement that keeps what the user set up, and
// the column stream writer.
#include "cli/output_file.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/file_test_support.hpp"

// The order of the calls that make a committed file last: each fsync (of a file or of a
// directory) and rename of this test executable passes through here while `recording` is set.
namespace {
// Writes real files in the fixture's directory and checks what is left there: names, contents,
// permissions and links. A pending file collects its data under a temporary name and takes the
// target's name on commit, so the tests look at the directory before commit, after commit and
// after a file is dropped without one. The replacements for fsync and rename log into a shared
// list while the flag is set, then pass the call on. A test that reads the log must clear it and
// set the flag around just the write it studies.
bool recording = false;
std::vector<std::string> durabilityCalls;

template <class Function>
Function* next(const char* name) {
    // RTLD_NEXT looks past this executable to the next definition, the C library's; calling the
    // function by its name would enter the replacement again without end.
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int descriptor) {
    if (recording) {
        struct stat status {};
        // A descriptor does not show what it refers to, so its mode decides between file and
        // directory.
        fstat(descriptor, &status);
        durabilityCalls.push_back(S_ISDIR(status.st_mode) ? "fsync directory" : "fsync file");
    }
    return next<int(int)>("fsync")(descriptor);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    if (recording) durabilityCalls.push_back("rename");
    return next<int(const char*, const char*)>("rename")(from, to);
}

namespace brovatil::cli {
namespace {

using namespace testing_files;

TEST_F(FileTest, PendingFileAppearsOnlyOnCommit) {
    {
        PendingFile file(path("y.npy"));
        file.write(std::string_view("first"));
        file.write(std::string_view("second"));
        EXPECT_FALSE(fs::exists(path("y.npy")));
        // Both writes went to one temporary file, which lies in the target's own directory, where
        // a rename needs no copy between file systems.
        ASSERT_EQ(entries().size(), 1u);
        EXPECT_TRUE(entries()[0].starts_with(".brovatil.")) << entries()[0];
        file.commit();
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"y.npy"});
    // A later write replaces the earlier text and does not add to it.
    EXPECT_EQ(content(path("y.npy")), "second");
}

TEST_F(FileTest, UncommittedPendingFileLeavesTheOldFileAndNoTemporary) {
    put(path("y.csv"), "old\n");
    {
        PendingFile file(path("y.csv"));
        file.write(std::string_view("new\n"));
    }
    // The block above ended without commit, so the destructor has already run and must have
    // removed the temporary.
    EXPECT_EQ(entries(), std::vector<std::string>{"y.csv"});
    EXPECT_EQ(content(path("y.csv")), "old\n");
}

TEST_F(FileTest, CommittedFileHasThePermissionsOfAPlainNewFile) {
    // The mask belongs to the whole process, so it is put back right after the write. With 022 a
    // plain new file gets 0666 less the group and other write bits, which is 0644.
    const mode_t mask = umask(022);
    writeArray(path("p.npy"), realArray(1, 1, {1}));
    umask(mask);
    EXPECT_EQ(fs::status(path("p.npy")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(FileTest, UnwritablePlacesAreRefusedBeforeAnyWrite) {
    // The directory has an accepted ending, so its refusal can come only from its being a
    // directory.
    fs::create_directory(path("sub.npy"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {path("missing/y.npy"), path("missing/y.npy") + ": cannot create output file: No such file or directory"},
        {path("sub.npy"), path("sub.npy") + ": is a directory; expected a file name"},
        {path("y.txt"), path("y.txt") + ": unknown file type; expected a name ending in .npy or .csv, or for codes "
                                        ".hex, .mem, .bin, .coe, .mif, .c or .h"},
    };
    for (const auto& [target, message] : cases) {
        SCOPED_TRACE(target);
        try {
            PendingFile file(target);
            FAIL() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"sub.npy"});
}

TEST_F(FileTest, CommitFlushesTheFileBeforeTheRenameAndTheDirectoryAfterIt) {
    durabilityCalls.clear();
    recording = true;
    writeArray(path("y.npy"), realArray(1, 1, {1}));
    recording = false;
    // Renaming before the data is flushed could leave the final name on an incomplete file after a
    // crash, and without the directory flush the new name itself might be lost.
    EXPECT_EQ(durabilityCalls, (std::vector<std::string>{"fsync file", "rename", "fsync directory"}));
}

TEST_F(FileTest, TheLongestNameAFileSystemTakesCanBeWritten) {
    // 251 letters and the 4 of .npy make 255, the usual limit for one name. A temporary name
    // formed by lengthening the target's name would be refused here.
    const std::string name = std::string(255 - 4, 'y') + ".npy";
    writeArray(path(name), realArray(1, 1, {1}));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(FileTest, ReplacingAFileKeepsItsPermissions) {
    for (const mode_t mode : {0600, 0640, 0755, 0604}) {
        SCOPED_TRACE(std::to_string(mode));
        put(path("y.csv"), "old\n");
        ASSERT_EQ(chmod(path("y.csv").c_str(), mode), 0);
        writeArray(path("y.csv"), realArray(1, 1, {2}));
        struct stat status {};
        ASSERT_EQ(stat(path("y.csv").c_str(), &status), 0);
        // The mask drops the file type bits that st_mode also carries, leaving permissions to
        // compare with mode.
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(content(path("y.csv")), "2\n");
    }
}

TEST_F(FileTest, ASymbolicLinkIsWrittenThroughToTheFileItNames) {
    fs::create_directory(path("data"));
    put(path("data/y.npy"), "old");
    // A relative link is resolved from the directory that holds the link, not from the working
    // directory of the test.
    fs::create_symlink("data/y.npy", path("direct.npy"));
    fs::create_symlink("direct.npy", path("chained.npy"));
    fs::create_symlink("data/new.npy", path("dangling.npy"));
    const NumericArray array = realArray(2, 1, {1, 2});
    for (const char* link : {"direct.npy", "chained.npy", "dangling.npy"}) {
        SCOPED_TRACE(link);
        writeArray(path(link), array);
        EXPECT_TRUE(fs::is_symlink(path(link)));
        expectSameArray(readArray(path(link)), array);
    }
    expectSameArray(readArray(path("data/y.npy")), array);
    expectSameArray(readArray(path("data/new.npy")), array);
    // The links are still links, new.npy was created inside data, and no temporary remains beside
    // them.
    EXPECT_EQ(entries(), (std::vector<std::string>{"chained.npy", "dangling.npy", "data", "direct.npy"}));

    fs::create_symlink("loop.npy", path("loop.npy"));
    try {
        PendingFile file(path("loop.npy"));
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.what(), path("loop.npy") + ": cannot write: Too many levels of symbolic links");
    }
}

// A file the user may not write is refused, even where its directory would let the rename
// replace it. Root may write any file, so as root the test takes another user's identity in a
// child process.
TEST_F(FileTest, AFileTheUserMayNotWriteIsNotReplaced) {
    put(path("theirs.npy"), "theirs");
    ASSERT_EQ(chmod(path("theirs.npy").c_str(), 0444), 0);
    // With the directory open to all users a rename over the file would succeed, so the refusal
    // has to come from the file's own mode.
    ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
    const auto attempt = [&]() -> std::string {
        try {
            PendingFile file(path("theirs.npy"));
            return "accepted";
        } catch (const FileError& error) {
            return error.what();
        }
    };
    std::string outcome;
    if (geteuid() != 0) {
        outcome = attempt();
    } else {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The change of user stays in the child, and the parent keeps the rights it needs to clean
        // up.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ends[0]);
            // The group is changed first, because after giving up the root user the process may no
            // longer change it.
            const std::string result = setegid(65534) == 0 && seteuid(65534) == 0 ? attempt() : "no other user";
            const ssize_t written = ::write(ends[1], result.data(), result.size());
            // _exit skips exit handlers and destructors, which belong to the parent's test run.
            _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
        }
        // While the parent holds the write end open, its read loop would not see the end of the
        // data.
        close(ends[1]);
        char buffer[512];
        ssize_t got = 0;
        while ((got = read(ends[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, static_cast<size_t>(got));
        close(ends[0]);
        int status = 0;
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(outcome, path("theirs.npy") + ": cannot write: Permission denied");
    EXPECT_EQ(content(path("theirs.npy")), "theirs");
    EXPECT_EQ(entries(), std::vector<std::string>{"theirs.npy"});
}

// A 3 by 5 array in blocks of 2, 1 and 2 columns reads back as the whole array, in both formats,
// real and complex, and a real block of a complex array gets zero imaginary parts.
TEST_F(FileTest, ColumnStreamWriterGivesTheArrayOfAllItsBlocks) {
    const NumericArray real = realArray(3, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -0.0, 1e-300, -1.5e300});
    NumericArray complex = real;
    complex.complex = true;
    complex.imag = {-1, 0.5, 0, 3, 2, 1, -7, 8, 9, 0.1, 0.2, 0.3, 4, 5, 6};
    const auto columns = [](const NumericArray& array, int64_t first, int64_t count) {
        NumericArray block = array;
        block.columns = count;
        // Values lie column after column, so with 3 rows the block of 1 column from column 2
        // covers elements 6 up to but not including 9.
        const auto begin = static_cast<ptrdiff_t>(first * array.rows), end = begin + count * array.rows;
        block.real.assign(array.real.begin() + begin, array.real.begin() + end);
        if (array.complex) block.imag.assign(array.imag.begin() + begin, array.imag.begin() + end);
        return block;
    };
    // The .csv name and the complex array come last, so the file left for the check after the
    // loops is the complex .csv.
    for (const char* name : {"s.npy", "s.csv"}) {
        for (const NumericArray* array : std::vector<const NumericArray*>{&real, &complex}) {
            SCOPED_TRACE(std::string(name) + (array->complex ? " complex" : " real"));
            {
                PendingFile file(path(name));
                ColumnStreamWriter writer(file, 3, 5, array->complex);
                writer.append(columns(*array, 0, 2));
                // The middle block of the complex array comes real, as a plug-in may return it.
                writer.append(columns(array == &complex ? real : *array, 2, 1));
                writer.append(columns(*array, 3, 2));
                EXPECT_EQ(writer.columnsWritten(), 5);
                file.commit();
            }
            NumericArray expected = *array;
            // Column 2 was appended as real, so its three imaginary parts, elements 6 to 8, read
            // back as zero.
            if (array->complex) std::fill_n(expected.imag.begin() + 6, 3, 0.0);
            expectSameArray(readArray(path(name)), expected);
        }
    }
    // Every line of the .csv has the same length, each field padded to one width.
    EXPECT_EQ(content(path("s.csv")).substr(0, 2 * 50), std::string(49 - 4, ' ') + "1-1j," +
                                                            std::string(49 - 4, ' ') + "4+3j,");
}

}  // namespace
}  // namespace brovatil::cli
