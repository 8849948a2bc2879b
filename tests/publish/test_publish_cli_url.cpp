// The command line's publish with the server given as a URL: a publish over IPv6 to
// pyftpdlib on ::1, the separate options winning over the URL, Config.txt's password kept
// from another host, and bad addresses refused with exit status 2.
#include "app/config.h"
#include "cli_program.h"
#include "support/fixtures.h"
#include "support/loopback.h"
#include "support/pyftpd.h"
#include "support/tls_ftp_server.h"
#include "support/tls_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrel;
using namespace kestrel::test;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> FilesUnder(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() != ".kestrelftp-manifest")
            files[fs::relative(entry.path(), root).string()] = ReadFileBytes(entry.path());
    return files;
}

void MakeSite(const fs::path& site) {
    fs::create_directories(site / "images");
    WriteFileBytes(site / "index.htm", "<html>home</html>");
    RandomFile(site / "images/photo.jpg", 150000, 5);
}

void SaveConfig(const fs::path& folder, const std::string& host, int port, const std::string& user,
                const std::string& password) {
    ConfigRecord config{};
    SetConfigField(config.Host, host);
    SetConfigField(config.Port, std::to_string(port));
    SetConfigField(config.UserID, user);
    SetConfigField(config.Password, password);
    ASSERT_TRUE(WriteConfigFile(folder.string(), config));
}

} // namespace

TEST(PublishUrl, APublishOverIpv6ByUrlInBothDataModesArrivesByteForByte) {
    if (!kestrel::test::HasIpv6Loopback())
        GTEST_SKIP() << "cannot bind ::1 here (no IPv6 on this machine)";
    PyFtpdOptions options;
    options.host = "::1";
    PyFtpd server(options);
    TempDir here("kestrel-cli");
    MakeSite(here / "site");
    const std::string base = "ftp://" + server.user() + "@[::1]:" + std::to_string(server.port());
    Result active = RunProgram(here.path(), {"publish", "site", base + "/active"}, "s3cret");
    EXPECT_EQ(active.status, 0) << active.err;
    EXPECT_EQ(FilesUnder(server.root() / "active"), FilesUnder(here / "site"));
    Result passive =
        RunProgram(here.path(), {"publish", "--passive", "site", base + "/%2Fpassive"}, "s3cret");
    EXPECT_EQ(passive.status, 0) << passive.err;
    EXPECT_EQ(FilesUnder(server.root() / "passive"), FilesUnder(here / "site"));
}

TEST(PublishUrl, TheSeparateOptionsWinOverTheUrl) {
    PyFtpd server;
    TempDir here("kestrel-cli");
    MakeSite(here / "site");
    // The URL's port and user are wrong; --port and --user put them right.
    Result result = RunProgram(here.path(),
                               {"publish", "--port", std::to_string(server.port()), "--user",
                                server.user(), "site", "ftp://nobody@127.0.0.1:1/www"},
                               "s3cret");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(FilesUnder(server.root() / "www"), FilesUnder(here / "site"));
    // ftpes:// asks for TLS, which this server does not offer: refused, nothing sent.
    Result tls = RunProgram(
        here.path(),
        {"publish", "site",
         "ftpes://" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) + "/tls"},
        "s3cret");
    EXPECT_EQ(tls.status, 1) << tls.err;
    EXPECT_FALSE(fs::exists(server.root() / "tls"));
}

TEST(PublishUrl, ConfigPasswordGoesOnlyToItsOwnHost) {
    if (!kestrel::test::HasIpv6Loopback())
        GTEST_SKIP() << "cannot bind ::1 here (no IPv6 on this machine)";
    PyFtpdOptions options;
    options.host = "::1";
    PyFtpd server(options);
    TempDir here("kestrel-cli");
    MakeSite(here / "site");
    const std::string url = "ftp://[::1]:" + std::to_string(server.port()) + "/www";
    // Config.txt is for 127.0.0.1: its user and password are not sent to ::1.
    SaveConfig(here.path(), "127.0.0.1", server.port(), server.user(), server.password());
    Result other = RunProgram(here.path(), {"publish", "site", url}, nullptr);
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("no user"), std::string::npos) << other.err;
    other = RunProgram(here.path(), {"publish", "--user", server.user(), "site", url}, nullptr);
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("no password"), std::string::npos) << other.err;
    EXPECT_FALSE(fs::exists(server.root() / "www"));
    // Config.txt for [::1] itself: used.
    SaveConfig(here.path(), "[::1]", server.port(), server.user(), server.password());
    Result same = RunProgram(here.path(), {"publish", "site", url}, nullptr);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(FilesUnder(server.root() / "www"), FilesUnder(here / "site"));
}

TEST(PublishUrl, BadAddressesAreUsageErrors) {
    TempDir here("kestrel-cli");
    MakeSite(here / "site");
    struct Case {
        const char* url;
        const char* says;
    };
    for (const Case& c : {
             Case{"ftp://jsmith:hunter2@example.invalid/", "a password in the address is refused"},
             Case{"ftp://example.invalid:70000/", "a port is a number from 1 to 65535"},
             Case{"sftp://example.invalid/", "unknown scheme sftp://"},
             Case{"ftp://[::1/", "lacks its closing ']'"},
             Case{"ftp://example.invalid/a%0D%0ADELE%20x", "the path holds a control character"},
         }) {
        SCOPED_TRACE(c.url);
        Result result = RunProgram(here.path(), {"publish", "site", c.url}, "pw");
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.rfind("kestrelftp publish: the address is refused: ", 0), 0u)
            << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << "the password is not shown";
    }
}

TEST(PublishUrl, FtpsIsImplicitTlsAndTlsCannotMakeItExplicit) {
    const TestCertificates& certs = TrustedTestCertificates();
    TlsFtpServer server(certs, {.implicit = true});
    TempDir here("kestrel-cli");
    MakeSite(here / "site");
    const std::string url = "ftps://webuser@127.0.0.1:" + std::to_string(server.port()) + "/site";
    // The program runs on its own: the test CA is not trusted there, the fingerprint is.
    const std::string fingerprint = FingerprintOf(certs.certFile);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "with --tls" : "alone");
        for (const std::string& name : server.files()->names())
            server.files()->remove(name);
        std::vector<std::string> args = {"publish", "--trust-fingerprint", fingerprint};
        if (tls)
            args.push_back("--tls");
        args.insert(args.end(), {"site", url});
        Result result = RunProgram(here.path(), args, "s3cret");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(server.files()->get("/site/index.htm"), "<html>home</html>");
        EXPECT_EQ(server.files()->get("/site/images/photo.jpg"),
                  ReadFileBytes(here / "site/images/photo.jpg"));
    }
}
