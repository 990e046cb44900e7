// The secret keys' files: made private, read back only when nobody else could have read or put
// them there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <functional>
#include <stdexcept>
#include <string>

#include "key_file.h"
#include "password_handler.h"
#include "support.h"

namespace {

using servers_test::ModeOf;

// The refusal texts "has 16 bytes" and "has 33 bytes" come from half of this size and one more
// than it.
constexpr std::size_t kKeySize = 32;

// Copies the key's bytes into a string so they can be compared and printed on failure.
std::string Contents(const example::SecretBytes& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// The text of the std::runtime_error `load` throws; empty when it throws none.
std::string Refusal(const std::function<void()>& load) {
    // Only std::runtime_error is caught; any other exception escapes and fails the test.
    try {
        load();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST(KeyFile, IsMadeOwnerOnlyOnceAndReadBackTheSame) {
    testsupport::TempDir dir("aai-key");
    const std::string path = dir.File("secret.key");
    // The first call creates the file; the second call below must read back the same bytes.
    const auto made = example::LoadOrCreateKey(path, kKeySize);
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_EQ(made.size(), kKeySize);
    EXPECT_EQ(Contents(example::LoadOrCreateKey(path, kKeySize)), Contents(made));
    EXPECT_NE(Contents(made), std::string(kKeySize, '\0'));
}

// One refused case: `name` labels the test through PrintTo and the instantiation, `make` builds
// the bad file, and `reason` must appear in the refusal.
struct Untrusted {
    const char* name;
    // Puts something untrustworthy at `path`, with `good` a key file of the right kind beside it.
    std::function<void(const std::string& path, const std::string& good)> make;
    const char* reason;  // words the refusal's text holds
};

// The stream is closed at the end of its block, so the bytes are written before chmod. chmod sets
// the exact mode whatever the umask.
void WriteKeyFile(const std::string& path, std::size_t size, mode_t mode) {
    { std::ofstream(path) << std::string(size, 'k'); }
    ::chmod(path.c_str(), mode);
}

// Covers group or other permission bits, a link to a valid key (so the link itself is what is
// refused), wrong sizes, a directory and a FIFO.
const Untrusted kUntrusted[] = {
    {"GroupReadable", [](auto& p, auto&) { WriteKeyFile(p, kKeySize, 0640); }, "mode is 0640"},
    {"OthersReadable", [](auto& p, auto&) { WriteKeyFile(p, kKeySize, 0604); }, "mode is 0604"},
    {"GroupWritable", [](auto& p, auto&) { WriteKeyFile(p, kKeySize, 0620); }, "mode is 0620"},
    {"ASymbolicLink", [](auto& p, auto& good) { ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0); }, "symbolic link"},
    {"TooShort", [](auto& p, auto&) { WriteKeyFile(p, kKeySize / 2, 0600); }, "has 16 bytes"},
    {"TooLong", [](auto& p, auto&) { WriteKeyFile(p, kKeySize + 1, 0600); }, "has 33 bytes"},
    {"ADirectory", [](auto& p, auto&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
    {"AFifo", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
};

void PrintTo(const Untrusted& untrusted, std::ostream* os) { *os << untrusted.name; }

class UntrustedKeyFile : public ::testing::TestWithParam<Untrusted> {};

// A valid key is made beside the path first, so the symbolic-link case points at a real key of the
// right kind.
TEST_P(UntrustedKeyFile, IsRefusedNamingTheFileAndTheReason) {
    testsupport::TempDir dir("aai-key");
    const std::string good = dir.File("good.key");
    example::LoadOrCreateKey(good, kKeySize);
    const std::string path = dir.File("password.key");
    GetParam().make(path, good);

    const std::string refusal = Refusal([&] { example::LoadOrCreateKey(path, kKeySize); });
    EXPECT_NE(refusal.find(path), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(GetParam().reason), std::string::npos) << refusal;
    // The service that would use it refuses to start.
    EXPECT_THROW(example::PasswordHandler(dir.Path(), example::HashCost::Minimal()), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(KeyFile, UntrustedKeyFile, ::testing::ValuesIn(kUntrusted),
                         [](const auto& info) { return std::string(info.param.name); });

// Skipped unless running as root, since chown to another user needs it.
TEST(KeyFile, OfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    testsupport::TempDir dir("aai-key");
    const std::string path = dir.File("password.key");
    WriteKeyFile(path, kKeySize, 0600);
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    const std::string refusal = Refusal([&] { example::LoadOrCreateKey(path, kKeySize); });
    EXPECT_NE(refusal.find("belongs to user 4242"), std::string::npos) << refusal;
}

TEST(KeyFile, ReplacedKeyIsReadBackOwnerOnly) {
    testsupport::TempDir dir("aai-key");
    const std::string path = dir.File("cluster.key");
    example::LoadOrCreateKey(path, kKeySize);
    example::SecretBytes next(kKeySize);
    randombytes_buf(next.data(), next.size());
    // The replacement must keep mode 0600 and leave no `path`.tmp behind, as the checks below
    // require.
    example::ReplaceKeyFile(path, next);
    EXPECT_EQ(ModeOf(path), 0600);
    // ReadKeyFile's result is dereferenced, so a key that fails to load would fail this test.
    EXPECT_EQ(Contents(*example::ReadKeyFile(path, kKeySize)), Contents(next));
    EXPECT_EQ(ModeOf(path + ".tmp"), -1) << "no temporary file is left behind";
}

}  // namespace
