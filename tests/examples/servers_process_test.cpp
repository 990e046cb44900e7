// The whole tree across processes: a client of the service's process reaches every server a
// session hands out, and each answers for real; the files the service keeps are closed to everyone
// else, and nothing it writes (its audit lines, its call log) shows a secret it was given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "children.h"
#include "support.h"
#include "wait.h"

namespace {

using namespace examples_test;

// Keeps the last result it is handed; the checks read it as soon as addHotfolder returns, so an
// empty optional there means the reply had not arrived by then, and it fails the comparison
// instead of passing on a default value.
struct Hotfolder : aai::IHotfolderReplyHandler {
    void onHotfolderResult(aai::HotfolderResult r) override { result = r; }
    std::optional<aai::HotfolderResult> result;
};

// Serves both the e-mail address server and the domain configurator: result holds the outcome and
// found the list, which stays empty if no list is delivered.
struct Addresses : aai::IGetEmailAddressesReplyHandler {
    void onGetEmailAddressesResult(aai::DomainOperationResult r) override { result = r; }
    void onEmailAddresses(const aai::EmailRecipientList& r) override { found = r; }
    std::optional<aai::DomainOperationResult> result;
    aai::EmailRecipientList found;
};

// Keeps the permission bits plus setuid, setgid and sticky (07777) and drops the file-type bits,
// so a directory whose st_mode is 040700 compares equal to 0700. A failed stat is reported as a
// failure, and the zeroed struct then gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ExampleServiceProcess, EveryServerOfASessionAnswersForReal) {
    children::TempDir dir;
    ::setenv("ZEL_IPC_DIR", dir.Path().c_str(), 1);
    std::vector<std::string> command = ServiceCommand(dir.Path());
    // The call log is checked for at the end: without it, finding no secret in the logs would
    // prove nothing.
    command.insert(command.end(), {"--log-level", "3"});  // the call log too
    children::Program service(command, {dir.Path(), dir.Path() + "/service.out", dir.Path() + "/service.err"});
    // Waits for the socket file so that Connect does not race the service's start-up.
    ASSERT_TRUE(WaitUntil([&] { return ::access((dir.Path() + "/AAI.sock").c_str(), F_OK) == 0; }, 10s));
    auto root = aai::IAAService::Connect();
    auto session = root->registerClient("tree");

    auto passwords = session->getPasswordHandler();
    ASSERT_TRUE(passwords);
    // Two-way encryption must round-trip through decrypt and report its own type.
    const std::string sealed = passwords->encrypt("Secret#1", aai::ENCRYPTIONTYPE_TWO_WAY);
    EXPECT_EQ(passwords->decrypt(sealed), "Secret#1");
    EXPECT_EQ(passwords->getEncryptionType(sealed), aai::ENCRYPTIONTYPE_TWO_WAY);
    // A one-way result cannot be decrypted, so it is checked only through validatePassword with
    // the same clear text.
    EXPECT_TRUE(passwords->validatePassword("Secret#1", passwords->encrypt("Secret#1", aai::ENCRYPTIONTYPE_ONE_WAY)));

    auto cluster = session->getClusterSecurityServer();
    ASSERT_TRUE(cluster);
    const aai::ClusterInfo info = cluster->generateNewClusterInfo();
    EXPECT_EQ(cluster->getName(), info.getClusterName());
    const std::string signature = cluster->signData("job 42");
    EXPECT_TRUE(cluster->isSignatureValid("job 42", signature));
    // The signature is bound to the signed data: a one-character change must fail.
    EXPECT_FALSE(cluster->isSignatureValid("job 43", signature));

    auto email = session->getEmailAddressServer();
    ASSERT_TRUE(email);
    aai::EmailRecipient ann;
    ann.setEmailAdddress("ann@example.org");
    ann.setUserDisplayName("Ann");
    email->addEmailAddresses({ann});
    auto found = std::make_shared<Addresses>();
    // Searching with "ann" finds the recipient added just above, compared whole against a
    // one-element list.
    email->getEmailAddresses("ann", false, found);
    EXPECT_EQ(found->result, aai::DOMAINOPERATIONRESULT_SUCCESS);
    EXPECT_EQ(found->found, aai::EmailRecipientList({ann}));

    auto hotfolders = session->getHotfolderServer();
    ASSERT_TRUE(hotfolders);
    auto added = std::make_shared<Hotfolder>();
    hotfolders->addHotfolder("scans", "archive", false, 0, added);
    EXPECT_EQ(added->result, aai::HOTFOLDERRESULT_OK);
    auto hostile = std::make_shared<Hotfolder>();
    // A name that climbs out with "../" is refused, so no hotfolder is made outside
    // state/hotfolders; only "scans" is checked on disk below.
    hotfolders->addHotfolder("../escape", "archive", false, 0, hostile);
    EXPECT_EQ(hostile->result, aai::HOTFOLDERRESULT_INVALID_NAME);

    auto domains = session->getDomainConfigurator();
    ASSERT_TRUE(domains);
    auto none = std::make_shared<Addresses>();
    // With no domain configured the configurator answers DOMAIN_NOT_FOUND; the found list is not
    // checked here.
    domains->getEmailAddresses("ann", none);
    EXPECT_EQ(none->result, aai::DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND);

    auto users = session->getUsersAndGroupsServer();
    ASSERT_TRUE(users);
    // The result is a list of complexity errors; empty means the password is accepted.
    EXPECT_TRUE(users->checkPasswordComplexity("Long#Enough1").empty());
    // User() gives every user the password "Initial#Passw0rd", one of the secrets the logs are
    // searched for below, and this add yields the audit line "added user 'logged' (id 1)".
    users->addUser(User("logged"), std::make_shared<aai::NullEditUserReplyHandler>());
    users.reset();

    root.reset();
    session.reset();
    // Modes and logs are read only after the service has exited with status 0.
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
    const std::string state = dir.Path() + "/state";
    EXPECT_EQ(ModeOf(state), 0700u);
    // The state directory is 0700 and each of its three files is 0600.
    for (const char* file : {"aai.db", "password.key", "cluster.key"}) EXPECT_EQ(ModeOf(state + "/" + file), 0600u) << file;
    EXPECT_EQ(ModeOf(state + "/hotfolders/scans"), 0700u);

    const std::string logs =
        children::ReadFile(dir.Path() + "/service.out") + children::ReadFile(dir.Path() + "/service.err");
    // The audit line carries this process's uid, since the client is this test process.
    EXPECT_NE(logs.find("audit: uid " + std::to_string(::getuid()) + " pid "), std::string::npos) << logs;
    // The cluster's name is generated, so only its "cluster-" prefix is looked for.
    for (const char* change : {"added user 'logged' (id 1)", "added hotfolder 'scans' (id 1)",
                               "made a new cluster 'cluster-", "added 1 e-mail addresses"}) {
        EXPECT_NE(logs.find(change), std::string::npos) << change << " not in:\n" << logs;
    }
    EXPECT_NE(logs.find("IPasswordHandler.encrypt"), std::string::npos) << "the call log was on:\n" << logs;
    // The three secrets are the clear text given to encrypt, the password checked for complexity,
    // and the added user's password.
    for (const char* secret : {"Secret#1", "Long#Enough1", "Initial#Passw0rd"}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in:\n" << logs;
    }
}

}  // namespace
