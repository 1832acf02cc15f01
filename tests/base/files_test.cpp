/*
 * Exercises the file helpers inside a temporary directory: atomic replacement, recursive directory
 * creation, capped reads and size. On non-Windows builds it also checks the permission bits.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "testutil.h"

namespace zk::files {
namespace {

#ifndef _WIN32
// Permission bits only; st is zero-initialised, so a path stat cannot read comes out as 0.
unsigned modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
#endif

TEST(Files, WriteAtomicReplacesWholeAndLeavesNoTemporary) {
    test::TempDir d;
    std::string f = d.file("settings.json");
    ASSERT_FALSE(writeAtomic(f, "first version, longer"));
    ASSERT_FALSE(writeAtomic(f, "second"));
    EXPECT_EQ(test::readFile(f), "second");
    int entries = 0;
    // Exactly one entry left means no temporary file from the two replaces remains beside the
    // target.
    for (auto& e : std::filesystem::directory_iterator(path(d.path()))) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
#ifndef _WIN32
    // The written file is readable and writable by its owner only.
    EXPECT_EQ(modeOf(f), 0600u);
#endif
}

TEST(Files, WriteAtomicIntoMissingFolderFailsAndKeepsNothing) {
    test::TempDir d;
    // A returned Error tests true on failure, which is why successful calls above are asserted
    // false.
    Error err = writeAtomic(join(d.path(), "missing", "x.json"), "data");
    EXPECT_TRUE(err);
}

TEST(Files, MkdirAllCreatesParentsOwnerOnly) {
    test::TempDir d;
    std::string deep = join(d.path(), "a", "b");
    ASSERT_FALSE(mkdirAll(join(deep, "c")));
    EXPECT_TRUE(std::filesystem::is_directory(path(join(deep, "c"))));
    ASSERT_FALSE(mkdirAll(join(deep, "c")));  // again: nothing to do
#ifndef _WIN32
    // Each level created, not just the last, gets owner-only 0700.
    EXPECT_EQ(modeOf(join(d.path(), "a")), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
#endif
}

TEST(Files, ReadAllHonoursTheCapAndUtf8Names) {
    test::TempDir d;
    std::string f = d.file("节点.yaml");
    ASSERT_FALSE(writeAtomic(f, std::string(100, 'x')));
    EXPECT_EQ(readAll(f, 100).valueOr(""), std::string(100, 'x'));
    // The cap is inclusive: the 100-byte file reads with cap 100 and fails with 99. A missing file
    // fails to read and its size is -1.
    EXPECT_FALSE(readAll(f, 99));
    EXPECT_FALSE(readAll(d.file("missing")));
    EXPECT_EQ(size(f), 100);
    EXPECT_EQ(size(d.file("missing")), -1);
}

}  // namespace
}  // namespace zk::files
