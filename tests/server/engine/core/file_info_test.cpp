// The FILEINFO look-up below the virtual roots: a host path below a root resolves inside that
// root as the FTP server serves it, the deepest root wins, and nothing outside the roots is
// ever described.
#include "server/engine/core/file_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "tests/support/temp_dir.h"

namespace telvo::server {
namespace {
namespace fs = std::filesystem;

// A lookup is "host path;file", where the host path is a virtual folder as a client names it.
struct LookupCase {
  const char* name;
  const char* lookup;
  char kind;          // 'F', 'D' or 'N'
  long long size;     // for 'F'
};

// Gives each parameterised case its readable name in gtest output.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// <tmp>/root is "/", <tmp>/pub is "/pub"; <tmp>/outside is reachable only by escaping.
class FileInfoLookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  // The tree is built once for the whole suite. The two symlinks below root/sub point into
  // outside, which no root covers.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>("fileinfo");
    const fs::path root = *dir_ / "root", pub = *dir_ / "pub", outside = *dir_ / "outside";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "public");
    fs::create_directories(pub);
    fs::create_directories(outside);
    test::WriteFile(root / "sub" / "nested.bin", std::string(5, 'n'));
    test::WriteFile(root / "sub" / "deeper" / "x.bin", std::string(7, 'x'));
    test::WriteFile(root / "public" / "q.bin", std::string(3, 'q'));
    test::WriteFile(root / "top.bin", std::string(2, 't'));
    test::WriteFile(pub / "p.bin", std::string(11, 'p'));
    test::WriteFile(outside / "secret", std::string(13, 's'));
    fs::create_symlink(outside / "secret", root / "sub" / "link");
    fs::create_directory_symlink(outside, root / "sub" / "dirlink");
    // Each root maps a virtual path to its host folder, followed by a comma and a further field.
    roots_ = {{"/", root.string() + ","}, {"/pub", pub.string() + ",rest"}};
  }
  static void TearDownTestSuite() {
    dir_.reset();
  }
  inline static std::unique_ptr<test::TempDir> dir_;
  inline static TVirtualRoots roots_;
};

TEST_P(FileInfoLookup, Answers) {
  const LookupCase& c = GetParam();
  const std::string reply = FileInfoReply(roots_, c.lookup);
  // Every reply is 30 characters: the kind in the first, and for a file the size as 12 zero-padded
  // digits from offset 18, so 5 bytes reads "000000000005".
  ASSERT_EQ(reply.size(), 30u);
  EXPECT_EQ(reply[0], c.kind) << reply;
  if (c.kind == 'F') {
    char size[13];
    std::snprintf(size, sizeof size, "%012lld", c.size);
    EXPECT_EQ(reply.substr(18), size);
  } else if (c.kind == 'N') {
    // A refused or missing name answers all 'N', the same as a name that does not exist.
    EXPECT_EQ(reply, std::string(30, 'N'));
  }
}

// "/public" must fall under the "/" root and not "/pub", because a root prefix only matches whole
// folders. Escapes by "..", symlinks or an absolute file name must all resolve to 'N'.
constexpr LookupCase kCases[] = {
    {"FolderBelowRoot", "/sub;nested.bin", 'F', 5},
    {"FolderWithTrailingSlash", "/sub/;nested.bin", 'F', 5},
    {"FolderWithoutLeadingSlash", "sub;nested.bin", 'F', 5},
    {"TwoFoldersDown", "/sub/deeper;x.bin", 'F', 7},
    {"FolderInTheFileName", "/sub;deeper/x.bin", 'F', 7},
    {"RootItself", "/;top.bin", 'F', 2},
    {"EmptyHostPathIsRoot", ";/sub/nested.bin", 'F', 5},
    {"FolderItself", "/sub;", 'D', 0},
    {"DeepestRootWins", "/pub;p.bin", 'F', 11},
    {"DeepestRootWithSlash", "/pub/;p.bin", 'F', 11},
    {"PrefixIsWholeFolders", "/public;q.bin", 'F', 3},
    {"MissingBelowRoot", "/sub;none.bin", 'N', 0},
    {"ParentEscapeRefused", "/sub/../..;outside/secret", 'N', 0},
    {"ParentEscapeInFileRefused", "/sub;../../outside/secret", 'N', 0},
    {"SymlinkOutRefused", "/sub;link", 'N', 0},
    {"SymlinkedFolderOutRefused", "/sub/dirlink;secret", 'N', 0},
    {"AbsolutePathStaysInside", "/sub;/etc/passwd", 'N', 0},
    {"EscapeFromDeeperRootRefused", "/pub/..;outside/secret", 'N', 0},
};

INSTANTIATE_TEST_SUITE_P(Roots, FileInfoLookup, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileInfoMapping, WithoutRootsOnlyTheFileIsLookedUp) {
  // With no roots, only the file part of the lookup is kept, and nothing is described.
  EXPECT_EQ(MapVirtualRoot({}, "/sub;f.bin"), "f.bin");
  EXPECT_EQ(FileInfoReply({}, "/sub;f.bin"), std::string(30, 'N'));
}

}  // namespace
}  // namespace telvo::server
