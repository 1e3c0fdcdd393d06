/*
 * Covers the helpers that the store's files rest on: the rule for file names, the hex forms of ids
 * and tokens, SHA-256 digests, secret comparison, and reading and writing in a folder. The text
 * tests are tables of input and expected answer. The file tests share a fixture with a fresh
 * folder for each test and compare content, permission bits and the full list of entries, so a
 * leftover temporary file is noticed. Failures are checked by errno or by status, since callers
 * tell a missing file from a damaged one that way.
 */
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

using namespace ostrane;

namespace {

// The limit of 240 counts bytes, not characters. Broken UTF-8 is refused along with control
// characters, separators and a leading dot; the overlong forms matter because a lax decoder would
// read them as "." or "/".
TEST(ValidName, FileNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"report 2024.pdf", true},
      {"Café Müller.txt", true},
      {"照片.jpg", true},
      {"a.", true},
      {"😀", true},
      {"\xc2\xa0x", true},  // U+00A0 is no control character
      {std::string(240, 'x'), true},
      {std::string(241, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {"a\xc2\x9f", false},  // U+009F
      {"a\xff", false},
      {"\xe7\x85", false},          // cut sequence
      {"\xc0\xae", false},          // overlong "."
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate half
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(validName(c.name), c.ok) << c.name;

  std::string chinese80;
  // Each character takes three bytes in UTF-8, so 80 of them make exactly 240, and one more ASCII
  // letter is too long.
  for (int i = 0; i < 80; ++i) chinese80 += "文";
  ASSERT_EQ(chinese80.size(), 240u);
  EXPECT_TRUE(validName(chinese80));
  EXPECT_FALSE(validName(chinese80 + "a"));
}

TEST(Patterns, WholeTextLowercaseHex) {
  const std::string id(32, 'a');
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(idPattern(id));
  EXPECT_TRUE(idPattern("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(tokenPattern(token));
  // The line feeds catch a match that stops at the end of a line instead of the end of the text.
  // The text ending in a zero byte has the right length, so it must be refused for its content.
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), id + "\n", "\n" + id, std::string(31, 'a') + "A",
        std::string(31, 'a') + "g", std::string(), std::string(31, 'a') + std::string(1, '\0'), token}) {
    EXPECT_FALSE(idPattern(bad)) << bad;
  }
  for (const std::string& bad : {token.substr(1), token + "0", token + "\n", id, "A" + token.substr(1)}) {
    EXPECT_FALSE(tokenPattern(bad)) << bad;
  }
  // The second argument is the number of hex digits expected, not of bytes.
  EXPECT_TRUE(hexPattern("0a1b2c", 6));
  EXPECT_FALSE(hexPattern("0a1b2C", 6));
}

// The argument counts random bytes and each gives two digits: 16 make an id of 32 characters, 32 a
// token of 64.
TEST(RandomHex, LengthsAndAlphabet) {
  EXPECT_EQ(randomHex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = randomHex(16);
    EXPECT_TRUE(idPattern(id)) << id;
    const auto token = randomHex(32);
    EXPECT_TRUE(tokenPattern(token)) << token;
    seen.insert(id);
    seen.insert(token);
  }
  // 50 rounds with two values each; a repeated value would make the set smaller than 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Digest, Sha256Hex) {
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These 56 bytes leave no room for SHA-256's padding and length in one 64-byte block, so the
  // digest has to run over a second one.
  EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A token's hash is taken over its hex text, not the bytes it spells.
  const std::string token(64, 'a');
  EXPECT_NE(digest(token), digest(std::string(32, '\xaa')));
  // The length is given because the text starts with a zero byte. 0xf0 and 0xff would come out
  // wrong if a signed char were widened before formatting.
  EXPECT_EQ(toHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

// The last pair differs only after a zero byte; a comparison that stops there, as strcmp does,
// would call the two equal.
TEST(SameSecret, LengthThenBytes) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},         {"abc", "abc", true},
      {"", "a", false},       {"abc", "abcd", false},
      {"abcd", "abc", false}, {"abc", "abd", false},
      {"xbc", "abc", false},  {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSecret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A private scratch folder per test.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrane-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp has replaced the X's in tmpl, which now holds the real name; dir_ is set only after
    // that succeeded.
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Hidden names are included, so a temporary file with a leading dot would show up. A folder that
  // cannot be opened gives the same empty set as an empty one.
  std::set<std::string> entries(const std::string& folder) const {
    std::set<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (!d) return out;
    while (auto* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
  }
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    // A missing path gives 0, which matches none of the modes the tests expect.
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

using WriteJSON = ScratchDir;

TEST_F(WriteJSON, ReplacesTargetAndLeavesOnlyIt) {
  const auto target = path("devices.json");
  // The old text is longer than the new one: writing over it without truncating would leave its
  // tail behind the new JSON.
  put(target, "{\"old\":true,\"padding\":\"longer than the new text\"}\n");
  // The wider mode shows that the result's 0600 is not taken over from the file being replaced.
  chmod(target.c_str(), 0644);

  jsonWriter w;
  w.beginObject().key("name").string("A & B").endObject();
  ASSERT_TRUE(writeJSON(target, w.text()));
  // writeJSON adds the line feed that w.text() lacks; the writer itself has escaped the "&".
  EXPECT_EQ(readFile(target).value(), "{\"name\":\"A \\u0026 B\"}\n");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"devices.json"});
  EXPECT_EQ(mode(target), 0600u);

  // An encoding that already carries its line feed gets no second one.
  ASSERT_TRUE(writeJSON(target, w.finish()));
  EXPECT_EQ(readFile(target).value(), "{\"name\":\"A \\u0026 B\"}\n");

  const auto fresh = path("new.json");
  ASSERT_TRUE(writeJSON(fresh, "[]"));
  EXPECT_EQ(readFile(fresh).value(), "[]\n");
  EXPECT_EQ(mode(fresh), 0600u);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"devices.json", "new.json"}));
}

TEST_F(WriteJSON, FailedRenameKeepsTargetAndRemovesTemporary) {
  const auto target = path("task.json");
  // A folder stands where the file should go. A file cannot be renamed onto a folder, so the write
  // fails at its last step, when the temporary file already exists.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  put(target + "/inside", "kept");

  const auto st = writeJSON(target, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(statusOf(st.error()), 500);
  // The temporary file must be gone after the failure, and the folder and its content untouched.
  EXPECT_EQ(entries(dir_), std::set<std::string>{"task.json"});
  EXPECT_EQ(entries(target), std::set<std::string>{"inside"});
  EXPECT_EQ(readFile(target + "/inside").value(), "kept");
}

// writeJSON does not create parent folders; that is left to makeDirs. ENOENT stays readable in the
// error.
TEST_F(WriteJSON, MissingFolderFails) {
  const auto st = writeJSON(path("none/task.json"), "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isErrno(ENOENT));
  EXPECT_TRUE(entries(dir_).empty());
}

using ReadFiles = ScratchDir;

TEST_F(ReadFiles, MissingFileKeepsEnoent) {
  const auto f = readFile(path("missing"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().isErrno(ENOENT));
  // readJSON passes on the errno of the failed read, so a caller can tell "no file yet" from
  // content that does not parse.
  const auto j = readJSON(path("missing.json"));
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().isErrno(ENOENT));
  EXPECT_FALSE(syncDir(path("missing")));
}

TEST_F(ReadFiles, JsonContent) {
  put(path("ok.json"), "{\"Cert\":\"x\",\"n\":[1,2]}\n");
  const auto j = readJSON(path("ok.json"));
  ASSERT_TRUE(j);
  // Keys keep the case they have on disk, unlike the keys of a phone's update, which are accepted
  // in any case.
  EXPECT_EQ((*j)["Cert"], "x");
  EXPECT_EQ((*j)["n"].size(), 2u);

  // Damaged files are the engine's own failure (500), never a client's 400.
  for (const char* bad : {"", "{\"a\":", "{}{}", "{} trailing"}) {
    // The same file is rewritten for each text: empty, cut off, two values in a row, and a value
    // followed by other text.
    put(path("bad.json"), bad);
    const auto b = readJSON(path("bad.json"));
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(statusOf(b.error()), 500) << bad;
  }

  // A zero byte, an invalid UTF-8 byte, a line feed and a carriage return: readFile must hand back
  // bytes unchanged, without text conversion.
  const std::string binary("\x00\xff\n\r", 4);
  put(path("bin"), binary);
  EXPECT_EQ(readFile(path("bin")).value(), binary);
  ASSERT_TRUE(syncDir(dir_));
}

using MakeDirs = ScratchDir;

TEST_F(MakeDirs, CreatesPrivateFoldersAndKeepsExistingModes) {
  // With a known mask the 0755 below comes out exactly. 022 leaves the read and execute bits for
  // others alone, so the 0700 of the new folders must come from makeDirs and not from the mask.
  // The mask belongs to the whole process, hence the restore.
  const mode_t old = umask(022);
  ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
  const auto deep = path("shared/a/b/c");
  ASSERT_TRUE(makeDirs(deep));
  umask(old);

  // makeDirs passed through this folder without tightening it; only the levels it created are
  // private.
  EXPECT_EQ(mode(path("shared")), 0755u);
  EXPECT_EQ(mode(path("shared/a")), 0700u);
  EXPECT_EQ(mode(path("shared/a/b")), 0700u);
  EXPECT_EQ(mode(deep), 0700u);
  // A path that already exists as a folder is a success, with or without a trailing slash, so
  // callers need not check first.
  ASSERT_TRUE(makeDirs(deep));
  ASSERT_TRUE(makeDirs(deep + "/"));

  put(path("file"), "x");
  // An existing file is not taken for a folder, neither as the last element nor as a parent.
  EXPECT_FALSE(makeDirs(path("file")));
  EXPECT_FALSE(makeDirs(path("file/sub")));
}

}  // namespace
