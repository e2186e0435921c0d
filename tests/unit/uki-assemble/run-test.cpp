/*
 * Runs the whole tool, from option paths to the output file, inside a fresh temporary directory
 * per test. The fixture writes a valid stub and two payload files, and the tests then change or
 * remove inputs before calling run_uki_assemble(). Besides the status, they compare the directory
 * listing, because a leftover temporary file would show up there. A failed run must leave the
 * directory as it was, including an output from before.
 */
#include "run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>

#include "test-support.h"

namespace uki_test {
namespace {

namespace fs = std::filesystem;

// Members are public because the setup functions in Failure reach them through a RunInDirectory
// reference, which protected access would not allow from the test's derived class.
class RunInDirectory : public testing::Test {
 public:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "uki-assemble-test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and dir holds the real name only afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    write("stub.efi", build_stub());
    write("os-release", std::vector<uint8_t>{'I', 'D', '=', 'x', '\n'});
    write("cmdline", std::vector<uint8_t>{'q', 'u', 'i', 'e', 't'});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  void write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the caller goes on. An existing file is truncated.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  // A file that cannot be opened reads as an empty vector, not as an error.
  std::vector<uint8_t> read(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  // Section paths are given relative to the test directory and made absolute here, so "." becomes
  // the directory itself. The image kind keeps its default.
  uki::Options options(std::vector<uki::SectionArgument> sections) const {
    for (auto &s : sections) s.path = path(s.path);
    return {.stub_path = path("stub.efi"), .output_path = path("out.efi"), .sections = sections};
  }

  fs::path dir_;
};

TEST_F(RunInDirectory, WritesTheAssembledImage) {
  write("out.efi", std::vector<uint8_t>(10, 0xAA));  // replaced
  ASSERT_TRUE(uki::run_uki_assemble(options({{".osrel", "os-release"}, {".cmdline", "cmdline"}})).ok());

  // The same inputs assembled in memory give the expected bytes, so this test covers file handling
  // and not the layout.
  std::vector<uint8_t> expected =
      *assemble(build_stub(), {{".osrel", read("os-release")}, {".cmdline", read("cmdline")}});
  EXPECT_EQ(read("out.efi"), expected);
  EXPECT_EQ(entries(), (std::set<std::string>{"stub.efi", "os-release", "cmdline", "out.efi"}));
}

// One failing run: the sections to request, the start of the expected message, and an optional
// change to the directory, where nullptr keeps the default files.
struct Failure {
  const char *what;
  std::vector<uki::SectionArgument> sections;
  std::string message;  // after the temporary directory's path is put in for "@"
  std::function<void(RunInDirectory &)> setup;
};

TEST_F(RunInDirectory, FailuresLeaveNoOutputAndKeepAnExistingOne) {
  const Failure failures[] = {
      {"missing payload", {{".osrel", "os-release"}, {".initrd", "missing.img"}},
       "section '.initrd': cannot read '@/missing.img': No such file or directory", nullptr},
      {"payload is a directory", {{".initrd", "."}}, "section '.initrd': cannot read '@/.': Is a directory", nullptr},
      {"missing stub", {}, "cannot read '@/stub.efi': No such file or directory",
       [](RunInDirectory &t) { fs::remove(t.path("stub.efi")); }},
      {"broken stub, checked before the payloads", {{".initrd", "missing.img"}},
       "stub is not a usable PE32+ image: no 'MZ' signature",
       [](RunInDirectory &t) { t.write("stub.efi", std::vector<uint8_t>(0x400, 0)); }},
      {"bad name, checked before the payloads", {{".payload", "missing.img"}},
       "section '.payload' is not allowed in a unified kernel image", nullptr},
      {"name too long", {{".toolongname", "cmdline"}}, "section name '.toolongname' is longer than 8 bytes", nullptr},
      {"duplicate", {{".cmdline", "cmdline"}, {".cmdline", "cmdline"}},
       "section '.cmdline' appears more than once in the base group", nullptr},
      {"signed stub", {{".cmdline", "cmdline"}}, "stub is signed; assemble before signing",
       [](RunInDirectory &t) {
         std::vector<uint8_t> stub = build_stub();
         // The security directory holds a file offset, not an RVA. It is set before the resize, so
         // stub.size() is still the old end, where the 8 appended bytes begin.
         write_directory(stub, pe::kDirectorySecurity, {uint32_t(stub.size()), 8});
         stub.resize(stub.size() + 8);
         t.write("stub.efi", stub);
       }},
  };
  const std::vector<uint8_t> existing = {'o', 'l', 'd'};
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.what);
    // Earlier cases delete or overwrite the stub, so each one starts from a good copy before its
    // own setup runs.
    write("stub.efi", build_stub());
    if (f.setup) f.setup(*this);
    std::string message = f.message;
    if (size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, dir_.string());

    // Removes the "old" output that the previous round left behind, so the first run starts
    // without one.
    fs::remove(path("out.efi"));
    // Taken after setup, so a stub deleted on purpose is not counted as a difference.
    std::set<std::string> before = entries();
    uki::Status status = uki::run_uki_assemble(options(f.sections));
    ASSERT_FALSE(status.ok());
    // Compares only the beginning, since some messages go on, for example with the list of allowed
    // names.
    EXPECT_EQ(status.error().message.substr(0, message.size()), message) << status.error().message;
    EXPECT_EQ(entries(), before);  // no output, no temporary file

    // Second run with an output already in place: its content must survive, and it is the one
    // extra entry in the listing.
    write("out.efi", existing);
    EXPECT_FALSE(uki::run_uki_assemble(options(f.sections)).ok());
    EXPECT_EQ(read("out.efi"), existing);
    EXPECT_EQ(entries().size(), before.size() + 1);
  }
}

// The temporary file is created in the output's own directory, so a missing directory is reported
// there and not at the rename.
TEST_F(RunInDirectory, UnwritableOutputDirectoryIsReported) {
  uki::Options o = options({{".cmdline", "cmdline"}});
  o.output_path = path("no-such-dir/out.efi");
  uki::Status status = uki::run_uki_assemble(o);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "cannot create a temporary file in '" + path("no-such-dir") + "': No such file or directory");
}

// A regular file cannot be renamed over a directory, so the run fails at its last step, when the
// temporary file already exists and has to be removed again.
TEST_F(RunInDirectory, OutputOverADirectoryFailsCleanly) {
  fs::create_directory(path("out.efi"));
  uki::Status status = uki::run_uki_assemble(options({{".cmdline", "cmdline"}}));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("cannot rename the output to"), std::string::npos) << status.error().message;
  EXPECT_TRUE(fs::is_directory(path("out.efi")));
  EXPECT_EQ(entries(), (std::set<std::string>{"stub.efi", "os-release", "cmdline", "out.efi"}));
}

}  // namespace
}  // namespace uki_test
